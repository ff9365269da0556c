// A 200,000-character agent reply streaming into the agent thread view, one render per 50 ms
// flush (100 flushes of 2,000 characters: five seconds of stream), against rendering the finished
// reply once. The first bench's time over the stream's five seconds is the main thread's busy
// share; it does not depend on the flush size, since each flush renders the whole text so far.
// React renders to a string here: the browser's own parsing and layout of the HTML are left out.
import { createElement } from 'react';
import { renderToString } from 'react-dom/server';
import { bench, describe } from 'vitest';
import { AgentThreadView, type AgentThreadViewProps } from '../../frontend/src/agents/AgentChat';
import type { WorkerLike } from '../../frontend/src/chat/screen/useMarkdownWorker';

const kReplyLength = 200_000;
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
const view = (streamingContent: string) =>
  createElement(AgentThreadView, {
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

describe(`a ${kReplyLength.toLocaleString('en-US')}-character reply streamed in ${seconds} s`, () => {
  bench(
    'rendering the finished reply once',
    () => {
      if (renderToString(view(reply)).length === 0) throw new Error('nothing rendered');
    },
    { iterations: 5, warmupIterations: 1 },
  );

  bench(
    'rendering every 50 ms flush while it streams',
    () => {
      for (const text of flushes) renderToString(view(text));
    },
    { iterations: 1, warmupIterations: 0 },
  );
});
