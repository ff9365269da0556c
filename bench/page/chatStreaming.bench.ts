// A chat reply streaming for five seconds (one frame per 50 ms flush, 100 flushes) with its thinking
// first and then 100,000 characters of text, through the chat's streaming rows (the turn read from
// the store once a frame: waiting row, thinking block, text, cursor), against the same stream
// through the row the chat had before them, which drew the text alone. Both rows follow the
// conversation store themselves and render into a DOM through React's reconciler, as the window
// does; a frame is the animation-frame callbacks the store's changes asked for, committed at once.
import './withDom';
import { createElement, memo, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { describe } from 'vitest';
import { bench, size } from './bench';
import { StreamingRow } from '../../frontend/src/chat/screen/StreamingRow';
import type { ConversationStore } from '../../frontend/src/conversations/conversationStore';
import { codeLike, renderMarkdown } from '../../frontend/src/conversations/views/markdown';
import { SettledBlocks } from '../../frontend/src/conversations/views/SettledBlocks';
import { useSettledHighlights } from '../../frontend/src/conversations/views/settledHighlights';
import { createStreamingRenderer } from '../../frontend/src/conversations/views/streamingMarkdown';
import type { WorkerLike } from '../../frontend/src/conversations/views/useMarkdownWorker';
import { createTestChatStores } from '../../frontend/src/conversations/testStores';
import { createTestBridge } from '../../frontend/src/test/testBridge';

// A fifth in the smoke run, thinking first and then text as in the full stream.
const kFlushes = size(100, 20);
const kThinkingFlushes = size(20, 4);
const kChunk = 1_000;
const kFlushMs = 50;

const section = [
  'The totals come from the rows the filter keeps, so the fix goes in the filter:',
  '',
  '```ts',
  'export const total = (rows: Row[]) => rows.filter((row) => row.kept).reduce((sum, row) => sum + row.amount, 0);',
  '```',
  '',
  '- the **filter** runs once per render',
  '- `total` no longer counts the dropped rows',
  '',
].join('\n');
const text = section.repeat(Math.ceil((kChunk * kFlushes) / section.length)).slice(0, kChunk * kFlushes);
const thought = 'Reading the rows and the filter before touching the totals. '.repeat(10);

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });

// The frames the rows asked for, run and committed together.
const frames: FrameRequestCallback[] = [];
globalThis.requestAnimationFrame = (callback) => frames.push(callback);
globalThis.cancelAnimationFrame = () => {};
const runFrame = () => flushSync(() => frames.splice(0).forEach((callback) => callback(0)));

// The row before the streaming rows: the turn's text alone, read from the store once a frame.
const StreamingBlock = memo(function StreamingBlock({ html }: { html: string }) {
  return createElement('div', { className: 'streaming-block', dangerouslySetInnerHTML: { __html: html } });
});
const escapedMarkdown = (markdown: string) => renderMarkdown(markdown, { highlight: false });
function ContentOnlyRow(props: { conversations: ConversationStore; conversationId: string; startWorker: () => WorkerLike }) {
  const { conversations, conversationId } = props;
  const renderer = useRef<ReturnType<typeof createStreamingRenderer> | null>(null);
  renderer.current ??= createStreamingRenderer(escapedMarkdown, codeLike, escapedMarkdown);
  const highlights = useSettledHighlights(props.startWorker);
  const [blocks, setBlocks] = useState(() => {
    const first = renderer.current!.update(conversations.getStreamingContentFor(conversationId));
    highlights.show(first.settled, renderer.current!.sources());
    return { tail: first.tail };
  });
  useEffect(() => {
    let frame: number | null = null;
    const schedule = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        const next = renderer.current!.update(conversations.getStreamingContentFor(conversationId));
        highlights.show(next.settled, renderer.current!.sources());
        setBlocks({ tail: next.tail });
      });
    };
    schedule();
    const unsubscribe = conversations.view.subscribe(schedule);
    return () => {
      unsubscribe();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [conversations, conversationId]);
  const shown = highlights.shown();
  return createElement(
    'div',
    { className: 'message-row streaming' },
    createElement(SettledBlocks, { blocks: shown.blocks, revisions: shown.revisions, className: 'streaming-block' }),
    createElement(StreamingBlock, { html: blocks.tail }),
  );
}

// One stream into a fresh store and a fresh root: the turn starts, thinks, writes, then ends.
function stream(row: typeof StreamingRow | typeof ContentOnlyRow) {
  const cleanups: Array<() => void> = [];
  const { conversations } = createTestChatStores(createTestBridge().bridge, cleanups);
  conversations.upsertFromDb({ id: 'c1', title: 'c1', created_at: 1, selected_model: 'auto' });
  const container = document.createElement('div');
  const root = createRoot(container);
  flushSync(() => root.render(createElement(row, { conversations, conversationId: 'c1', startWorker: idleWorker })));
  conversations.setLoading(true, 'c1');
  runFrame();
  for (let flush = 0; flush < kFlushes; flush += 1) {
    if (flush < kThinkingFlushes) conversations.appendStreamingThinking(thought, 'c1');
    conversations.appendStreamingContent(text.slice(flush * kChunk, (flush + 1) * kChunk), 'c1');
    runFrame();
  }
  if ((container.textContent ?? '').length < text.length / 2) throw new Error('nothing rendered');
  conversations.clearStreamingContent('c1');
  conversations.setLoading(false, 'c1');
  runFrame();
  root.unmount();
  for (const cleanup of cleanups) cleanup();
}

describe(`a chat reply with thinking streamed in ${(kFlushes * kFlushMs) / 1000} s`, () => {
  bench('the chat streaming rows', () => stream(StreamingRow), { iterations: 5, warmupIterations: 1 });
  bench('the content-only streaming row', () => stream(ContentOnlyRow), { iterations: 5, warmupIterations: 1 });
});
