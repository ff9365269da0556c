// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { render } from '../test/render';
import type { WorkerLike } from '../chat/screen/useMarkdownWorker';
import { AgentThreadView } from './AgentChat';
import type { AgentStore } from './agentStore';
import { AgentThreadHeader, pairedStateText, type HeaderPorts } from './AgentThreadHeader';
import type { AgentMessage } from './types';

const msg = (id: string, type: AgentMessage['type']): AgentMessage => ({ id, type, content: `${type} ${id}`, timestamp: 1 });
const buttonByText = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text);
const click = async (element: Element | undefined) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};

const fakeStore = (agentType: string, messages: AgentMessage[]) => {
  const compact = vi.fn(async () => ({ outcome: 'succeeded' }));
  const agents = {
    store: createStore(() => ({})),
    getSessionForConversation: () => ({ info: { id: 'session-1', agentType }, usage: null, paired: { state: 'executing' } }),
    getMessagesForConversation: () => messages,
    isCompacting: () => false,
    compactAgentConversation: compact,
    agentAccountsForConversation: () => ({}),
    accounts: { load: async () => undefined, refreshIdentity: async () => undefined, identity: () => undefined, displayName: () => 'Default sign-in', accountsFor: () => [], defaultIdFor: () => 'default' },
  } as unknown as AgentStore;
  return { agents, compact };
};

const ports = (confirmed: boolean) => {
  const alerts: string[] = [];
  const confirms: string[] = [];
  const value: HeaderPorts = {
    alert: (text) => void alerts.push(text),
    confirm: async (text, options) => {
      confirms.push(`${options.title}: ${text}`);
      return confirmed;
    },
    preserveCount: () => 2,
    mcp: { createTerminalThread: vi.fn(), openUrl: vi.fn() },
  };
  return { value, alerts, confirms };
};

describe('the thread header', () => {
  it('"Compact" with no more messages than it keeps only says so', async () => {
    const { agents, compact } = fakeStore('lmstudio', [msg('a', 'user'), msg('b', 'assistant')]);
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Compact'));
    expect(p.alerts).toEqual(['Not enough messages to compact']);
    expect(compact).not.toHaveBeenCalled();
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('"Compact" asks first (confirmed: %s) and compacts keeping the setting\'s count', async (confirmed, calls) => {
    const { agents, compact } = fakeStore('lmstudio', [msg('a', 'user'), msg('b', 'assistant'), msg('c', 'user')]);
    const p = ports(confirmed);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Compact'));
    expect(p.confirms).toEqual(['Compact Conversation: Compact older messages, preserving the most recent 2?']);
    expect(compact).toHaveBeenCalledTimes(calls);
    if (calls > 0) expect(compact).toHaveBeenCalledWith('session-1', 2, { mode: 'reactive' });
  });

  it('a paired thread has its header line and no "Compact"', async () => {
    const { agents } = fakeStore('planner-runner', [msg('a', 'user')]);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={ports(true).value} />);
    expect(container.querySelector('[data-testid="agent-paired-header"]')?.textContent).toBe('🧭 Planner + RunnerCodex editing');
    expect(buttonByText(container, 'Compact')).toBeUndefined();
    expect(pairedStateText({ state: 'waiting-approval' })).toBe('Waiting for approval');
    expect(pairedStateText({ state: 'planning', planner: { label: 'Opus' } })).toBe('Opus planning');
  });
});

describe('forking from the transcript', () => {
  const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });
  it('user and assistant messages offer "Fork", which names the message', async () => {
    const onFork = vi.fn();
    const messages = [msg('u1', 'user'), msg('a1', 'assistant'), msg('n1', 'notice')];
    const { container } = await render(
      <AgentThreadView
        messages={messages}
        streamingContent=""
        streamingThinking=""
        turnInFlight={false}
        promptStartTime={null}
        plan={[]}
        subagents={[]}
        descendantsActive={false}
        agentType="codex"
        startWorker={idleWorker}
        actions={{ onFork }}
      />,
    );
    const forks = [...container.querySelectorAll('button[title="Fork conversation from here"]')];
    expect(forks.map((b) => b.closest('[data-message-id]')!.getAttribute('data-message-id'))).toEqual(['u1', 'a1']);
    await click(forks[1]);
    expect(onFork).toHaveBeenCalledWith('a1');
  });
});

describe('the compacted-summary card', () => {
  const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });
  it('shows how many messages were compacted and opens to the summary', async () => {
    const { container } = await render(
      <AgentThreadView
        messages={[]}
        streamingContent=""
        streamingThinking=""
        turnInFlight={false}
        promptStartTime={null}
        plan={[]}
        subagents={[]}
        descendantsActive={false}
        agentType="codex"
        startWorker={idleWorker}
        compactedSummary={{ content: 'ACTIVE_TASK: ship it', originalMessageCount: 12, compactedAt: Date.UTC(2026, 0, 2, 3, 4) }}
      />,
    );
    expect(container.textContent).not.toContain('Agent Ready');
    const card = container.querySelector('[data-testid="agent-compacted-summary"]')!;
    expect(card.textContent).toContain('12 messages compacted');
    expect(card.textContent).not.toContain('ACTIVE_TASK');
    await click(card.querySelector('button') ?? undefined);
    expect(card.textContent).toContain('Summary of previous conversation');
    expect(card.textContent).toContain('ACTIVE_TASK: ship it');
  });
});
