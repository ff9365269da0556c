// @vitest-environment happy-dom
// The thread store's request to scroll to a message of the shown thread: met (the row, or the tool
// group a message sits in, is marked and the request cleared) or, once the transcript is loaded,
// cleared with the reason. Where the view comes to rest is covered in the real window
// (tests/e2e/agent_scroll.test.mjs).
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { createListPositions } from '../conversations/views/listPositions';
import { AgentThreadView } from './AgentChat';
import type { AgentMessage } from './types';

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });

function requests(initial: { conversationId: string; messageId: string } | null) {
  let pending = initial;
  const listeners = new Set<() => void>();
  return {
    subscribe: (listener: () => void) => (listeners.add(listener), () => void listeners.delete(listener)),
    pending: () => pending,
    clear: vi.fn(() => {
      pending = null;
      for (const listener of listeners) listener();
    }),
  };
}

const tool = (i: number): AgentMessage => ({
  id: `t${i}`,
  type: 'tool',
  content: '',
  timestamp: i,
  toolCall: { toolCallId: `call-${i}`, name: 'Read', title: 'Read', kind: 'read', status: 'completed', parameters: {} },
});
const messages: AgentMessage[] = [
  { id: 'u1', type: 'user', content: 'look around', timestamp: 0 },
  tool(1),
  tool(2),
  tool(3),
  { id: 'a1', type: 'assistant', content: 'Looked.', timestamp: 4 },
];

const view = (scroll: ReturnType<typeof requests>, loaded = true) => (
  <AgentThreadView
    messages={messages}
    streamingContent=""
    streamingThinking=""
    turnInFlight={false}
    promptStartTime={null}
    plan={[]}
    subagents={[]}
    descendantsActive={false}
    agentType="claude-code"
    startWorker={idleWorker}
    threadId="thread-1"
    messageScroll={scroll}
    listPositions={createListPositions(undefined)}
    transcriptLoaded={loaded}
  />
);

describe('a scroll request on an agent thread', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['a message of its own row', 'u1', '[data-message-id="u1"]'],
    ['a message inside a tool group', 't2', '[data-testid="agent-tool-group"]'],
  ])('brings %s into view, marks it for 1.6 s and clears the request', async (_name, messageId, marked) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    const scroll = requests({ conversationId: 'thread-1', messageId });
    const { container } = await render(view(scroll));
    expect(scroll.clear).toHaveBeenCalledTimes(1);
    expect((scrolled[0] as HTMLElement | undefined)?.dataset.messageId).toBe(messageId);
    expect(container.querySelector(marked)?.getAttribute('data-highlighted')).toBe('true');
    await act(async () => void vi.advanceTimersByTime(1_700));
    expect(container.querySelector('[data-highlighted]')).toBeNull();
  });

  it('leaves a request for another thread alone', async () => {
    const scroll = requests({ conversationId: 'thread-2', messageId: 'u1' });
    await render(view(scroll));
    expect(scroll.clear).not.toHaveBeenCalled();
  });

  it('clears a request for a message the loaded transcript lacks, with the reason, but waits while it loads', async () => {
    const scroll = requests({ conversationId: 'thread-1', messageId: 'gone' });
    const shown = await render(view(scroll, false));
    expect(scroll.clear).not.toHaveBeenCalled();
    await act(async () => shown.root.render(view(scroll, true)));
    expect(scroll.clear).toHaveBeenCalledTimes(1);
    expect(shown.container.querySelector('[data-testid="agent-scroll-notice"]')?.textContent).toBe('That message is not in the loaded history.');
  });
});
