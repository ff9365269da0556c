// A 200,000-character agent reply streaming into the agent thread view, one render per 50 ms
// flush (100 flushes of 2,000 characters: five seconds of stream), against rendering the finished
// reply once. The second bench's time over the stream's five seconds is the main thread's busy
// share. The view keeps a settled block's rendering for the stream (by session id), so each flush
// renders the new blocks and the unsettled tail; every run here streams under a fresh id, and the
// single render is of a fresh id too. Both render into a DOM through React's reconciler, as the
// window does, so a flush pays for what changed in the tree and the DOM, not for the whole tree;
// the browser's own layout is left out.
import './withDom';
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { describe } from 'vitest';
import { bench, size } from './bench';
import { AgentThreadView, type AgentThreadViewProps } from '../../frontend/src/agents/AgentChat';
import type { WorkerLike } from '../../frontend/src/conversations/views/useMarkdownWorker';

// A tenth in the smoke run: ten flushes still render new blocks and the unsettled tail.
const kReplyLength = size(200_000, 20_000);
const kChunk = 2_000;
const kFlushMs = 50;

const section = [
  'I read the parser and found where the tokens go wrong. Here is the fix:',
  '',
  '```ts',
  'export function next(state: Lexer): Token | null {',
  '  while (state.at < state.text.length && isSpace(state.text[state.at]!)) state.at += 1;',
  '  return state.at < state.text.length ? readToken(state) : null;',
  '}',
  '```',
  '',
  '- the **lexer** skips white space first',
  '- `readToken` keeps its position in the state',
  '',
].join('\n');
const reply = section.repeat(Math.ceil(kReplyLength / section.length)).slice(0, kReplyLength);
const flushes = Array.from({ length: kReplyLength / kChunk }, (_, i) => reply.slice(0, (i + 1) * kChunk));

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });
let runs = 0;
const view = (streamingContent: string, sessionId: string) =>
  createElement(AgentThreadView, {
    sessionId,
    messages: [{ id: 'u1', type: 'user', content: 'Fix the lexer', timestamp: 1 }],
    streamingContent,
    streamingThinking: '',
    turnInFlight: true,
    promptStartTime: 1,
    plan: [],
    subagents: [],
    descendantsActive: false,
    agentType: 'claude-code',
    startWorker: idleWorker,
  } satisfies AgentThreadViewProps);

const seconds = (flushes.length * kFlushMs) / 1000;

// One root per run, mounted into a detached container, each render committed before the next.
function mounted() {
  const container = document.createElement('div');
  const root = createRoot(container);
  return {
    render: (text: string, id: string) => flushSync(() => root.render(view(text, id))),
    text: () => container.textContent ?? '',
    unmount: () => root.unmount(),
  };
}

describe(`a ${kReplyLength.toLocaleString('en-US')}-character reply streamed in ${seconds} s`, () => {
  bench(
    'rendering the finished reply once',
    () => {
      const id = `once-${(runs += 1)}`;
      const screen = mounted();
      screen.render(reply, id);
      if (screen.text().length < kReplyLength / 2) throw new Error('nothing rendered');
      screen.render('', id);
      screen.unmount();
    },
    { iterations: 5, warmupIterations: 1 },
  );

  bench(
    'rendering every 50 ms flush while it streams',
    () => {
      const id = `stream-${(runs += 1)}`;
      const screen = mounted();
      for (const text of flushes) screen.render(text, id);
      if (screen.text().length < kReplyLength / 2) throw new Error('nothing rendered');
      screen.render('', id);
      screen.unmount();
    },
    { iterations: 3, warmupIterations: 0 },
  );
});
