// @vitest-environment happy-dom
/// <reference types="node" />
// The tool cards over the real agent store: calls the runtime reported, grouped by the thread view,
// a scroll request's reveal marking the group its call sits in, and the group's open state held
// page-wide, so the group drawn again (a virtual row, another pane) is still open.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { AgentChat } from './AgentChat';
import { ThreadCardContexts, ToolGroup } from './ToolCards';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });

function scrollRequests(initial: { conversationId: string; messageId: string }) {
  let pending: typeof initial | null = initial;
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

describe('tool cards of an agent thread', () => {
  let harness: AgentHarness | null = null;
  const scrollIntoView = Element.prototype.scrollIntoView;
  afterEach(async () => {
    Element.prototype.scrollIntoView = scrollIntoView;
    await harness?.close();
    harness = null;
    vi.restoreAllMocks();
  });

  it("marks the group a reveal lands in, opens it from its header with the thread's folder, and keeps it open when drawn again", async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, 'lmstudio');
    harness.runtime.handle('provider_get_available_agents', () => []);
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' });
    const calls = [
      { toolCallId: 'reveal-t1', title: 'Read', kind: 'read', status: 'completed', parameters: { path: '/projects/a/src/a.ts' } },
      { toolCallId: 'reveal-t2', title: 'Grep', kind: 'grep', status: 'completed', parameters: { pattern: 'TODO', glob: '*.ts' } },
      { toolCallId: 'reveal-t3', title: 'Bash', kind: 'execute', status: 'running', parameters: { command: 'npm test' } },
    ];
    for (const call of calls) harness.runtime.notify('provider://tool-call', { sessionId: 'thread-1', ...call });
    await vi.waitFor(() => {
      harness!.clock.fire(50);
      expect(harness!.store.getMessagesForConversation('thread-1')).toHaveLength(3);
    });
    const messages = harness.store.getMessagesForConversation('thread-1');
    const revealed = messages[1]!.id;

    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    const scroll = scrollRequests({ conversationId: 'thread-1', messageId: revealed });
    const { container } = await render(
      <AgentChat agents={harness.store} threadId="thread-1" projectRoot="/projects/a" messageScroll={scroll} startWorker={idleWorker} />,
    );
    // The reveal reaches the call through its group's zero-height marker and marks the group.
    expect(scroll.clear).toHaveBeenCalledTimes(1);
    expect((scrolled[0] as HTMLElement | undefined)?.dataset.messageId).toBe(revealed);
    const group = container.querySelector('[data-testid="agent-tool-group"]')!;
    expect(group.getAttribute('data-highlighted')).toBe('true');
    expect(group.textContent).toContain('Working on your request... (searched 2 files and ran 1 command)');
    expect(group.querySelectorAll('[data-testid="agent-tool-card"]')).toHaveLength(0);

    await act(async () => (group.querySelector('.agent-tool-group-head button') as HTMLButtonElement).click());
    const cards = [...group.querySelectorAll('[data-testid="agent-tool-card"]')];
    expect(cards.map((card) => card.getAttribute('data-status'))).toEqual(['Completed', 'Completed', 'Running']);
    // The summary shows the path from the thread's folder.
    expect(cards[0]!.querySelector('.agent-tool-summary')?.textContent).toBe('src/a.ts');
    expect(cards[1]!.querySelector('.agent-tool-summary')?.textContent).toBe('TODO in *.ts');

    // Drawn again outside the view, with no reveal: still open, no longer marked.
    const again = await render(
      <ThreadCardContexts values={{ guardian: undefined, sessionId: 'thread-1', projectRoot: null, highlighted: null }}>
        <ToolGroup id={messages[0]!.toolCallId!} messages={messages} all={messages} />
      </ThreadCardContexts>,
    );
    const redrawn = again.container.querySelector('[data-testid="agent-tool-group"]')!;
    expect(redrawn.getAttribute('data-highlighted')).toBeNull();
    expect(redrawn.querySelectorAll('[data-testid="agent-tool-card"]')).toHaveLength(3);
    // Without a folder the path shows whole.
    expect(redrawn.querySelector('.agent-tool-summary')?.textContent).toBe('/projects/a/src/a.ts');
  });
});
