// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../../test/render';
import { createTestBridge } from '../../test/testBridge';
import { createTestChatStores } from '../../conversations/testStores';
import type { WorkerLike } from '../../conversations/views/useMarkdownWorker';
import { kWorkingWords } from '../../conversations/views/workingViews';
import { kLargeInputText, kStallText, StreamingRow } from './StreamingRow';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const idleWorker = (): WorkerLike => ({ postMessage: () => undefined, terminate: () => undefined, onmessage: null, onerror: null });

async function setup() {
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  const fake = createTestBridge();
  const { conversations } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 'c1', title: 'c1', created_at: 1, selected_model: 'auto' });
  const view = await render(<StreamingRow conversations={conversations} conversationId="c1" startWorker={idleWorker} />);
  // A store change reaches the row on the next frame.
  const change = async (apply: () => void) => {
    await act(async () => apply());
    await act(async () => frames.splice(0).forEach((callback) => callback(0)));
  };
  return { conversations, container: view.container, change };
}

const waitingText = (container: HTMLElement) => container.querySelector('.streaming-waiting-text')?.textContent ?? null;

describe('StreamingRow', () => {
  it('waits with a working word that moves on every 3 s, then gives way to the streamed text', async () => {
    vi.useFakeTimers();
    const { conversations, container, change } = await setup();
    expect(container.textContent).toBe('');
    await change(() => conversations.setLoading(true, 'c1'));
    const first = waitingText(container)!;
    const word = first.replace(/\.\.\.$/, '');
    expect(first).toBe(`${word}...`);
    expect(kWorkingWords).toContain(word);
    await act(async () => vi.advanceTimersByTime(2_999));
    expect(waitingText(container)).toBe(first);
    await act(async () => vi.advanceTimersByTime(1));
    const next = kWorkingWords[(kWorkingWords.indexOf(word) + 1) % kWorkingWords.length];
    expect(waitingText(container)).toBe(`${next}...`);
    await change(() => conversations.appendStreamingContent('Hello', 'c1'));
    expect(container.querySelector('.streaming-waiting')).toBeNull();
    expect(container.querySelector('.message-row.streaming')?.textContent).toContain('Hello');
    expect(container.querySelector('.streaming-cursor')).not.toBeNull();
  });

  it('says the large input is being processed while sectioned processing runs', async () => {
    vi.useFakeTimers();
    const { conversations, container, change } = await setup();
    await change(() => {
      conversations.setLoading(true, 'c1');
      conversations.setRLMProcessing(true, 'c1');
    });
    expect(waitingText(container)).toBe(kLargeInputText);
    expect(container.querySelectorAll('.streaming-dots > span')).toHaveLength(3);
    await act(async () => vi.advanceTimersByTime(9_000));
    expect(waitingText(container)).toBe(kLargeInputText);
  });

  it('draws a row per segment, each with its open thinking block, then the turn its own, all escaped', async () => {
    const { conversations, container, change } = await setup();
    await change(() => {
      conversations.setLoading(true, 'c1');
      conversations.appendStreamingThinking('first <b>plan</b>', 'c1', 's1');
      conversations.appendStreamingContent('first <script>x()</script> answer', 'c1', 's1');
      conversations.appendStreamingThinking('second plan', 'c1', 's2');
      conversations.appendStreamingContent('second answer', 'c1', 's2');
    });
    const segments = [...container.querySelectorAll('.streaming-segment')];
    expect(segments).toHaveLength(2);
    for (const [index, segment] of segments.entries()) {
      const thinking = segment.querySelector('.chat-thinking')!;
      expect(thinking.querySelector('button')?.textContent).toContain('Thinking…');
      expect(thinking.querySelector('button')?.getAttribute('aria-expanded')).toBe('true');
      expect(thinking.querySelector('.chat-thinking-text')?.textContent).toBe(index === 0 ? 'first <b>plan</b>' : 'second plan');
    }
    expect(container.querySelector('script, b')).toBeNull();
    expect(segments[0]!.textContent).toContain('first <script>x()</script> answer');
    await change(() => conversations.appendStreamingThinking('whole turn', 'c1'));
    const own = container.querySelector('.message-row.streaming:not(.streaming-segment)')!;
    expect(own.querySelector('.chat-thinking-text')?.textContent).toBe('whole turn');
  });

  it('shows the stall text while the stream is stalled and takes it away when it moves again', async () => {
    const { conversations, container, change } = await setup();
    await change(() => {
      conversations.setLoading(true, 'c1');
      conversations.appendStreamingContent('partial', 'c1');
    });
    expect(container.textContent).not.toContain(kStallText);
    await change(() => conversations.setStreamingStalled(true, 'c1'));
    expect(container.querySelectorAll('.streaming-stalled')).toHaveLength(1);
    expect(container.textContent).toContain(kStallText);
    await change(() => conversations.setStreamingStalled(false, 'c1'));
    expect(container.textContent).not.toContain(kStallText);
    // A turn stalled before anything came shows it under the waiting row.
    await change(() => {
      conversations.clearStreamingContent('c1');
      conversations.setLoading(true, 'c1');
      conversations.setStreamingStalled(true, 'c1');
    });
    expect(container.querySelector('.streaming-waiting')).not.toBeNull();
    expect(container.textContent).toContain(kStallText);
  });

  it('reads the store once a frame, however many tokens came', async () => {
    const { conversations, container, change } = await setup();
    await change(() => conversations.setLoading(true, 'c1'));
    const reads = vi.spyOn(conversations, 'getStreamingContentFor');
    await change(() => {
      for (let index = 0; index < 50; index += 1) conversations.appendStreamingContent(`t${index} `, 'c1');
    });
    expect(reads.mock.calls.length).toBeLessThanOrEqual(2);
    expect(container.textContent).toContain('t49');
  });
});
