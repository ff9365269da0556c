// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { pressKey, render, settle } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { AgentThreadView } from './AgentChat';
import type { AgentStore } from './agentStore';
import { AgentThreadHeader, pairedStateText, type HeaderPorts } from './AgentThreadHeader';
import { saveToNotes } from '../conversations/views/saveToNotes';
import type { AgentMessage } from './types';

const msg = (id: string, type: AgentMessage['type']): AgentMessage => ({ id, type, content: `${type} ${id}`, timestamp: 1 });
const buttonByText = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text);
const click = async (element: Element | undefined) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};

const fakeStore = (agentType: string, messages: AgentMessage[], session: { status?: string; isReviewing?: boolean; reviewError?: string | null } = {}) => {
  const compact = vi.fn(async () => ({ outcome: 'succeeded' }));
  const agents = {
    store: createStore(() => ({})),
    getSessionForConversation: () => ({
      info: { id: 'session-1', agentType, status: session.status ?? 'ready' },
      usage: null,
      paired: { state: 'executing' },
      isReviewing: session.isReviewing ?? false,
      reviewError: session.reviewError ?? null,
    }),
    getMessagesForConversation: () => messages,
    isCompacting: () => false,
    isTurnInFlight: () => false,
    compactAgentConversation: compact,
    clearSessionMessages: vi.fn(async () => undefined),
    startCodeReview: vi.fn(async () => undefined),
    agentAccountsForConversation: () => ({}),
    accounts: { load: async () => undefined, refreshIdentity: async () => undefined, identity: () => undefined, displayName: () => 'Default sign-in', accountsFor: () => [], defaultIdFor: () => 'default' },
  } as unknown as AgentStore;
  return { agents, compact };
};

const privacyOf = (privileged: boolean) => ({
  store: createStore(() => ({ records: {}, loading: false, error: null })),
  getConversationPrivacy: () => ({ privileged, excludeMemory: false, excludeHistorySync: false }),
  setConversationPrivacy: vi.fn(async () => undefined),
});

const ports = (confirmed: boolean, privileged = false) => {
  const alerts: string[] = [];
  const confirms: string[] = [];
  const copied: string[] = [];
  const notes: string[] = [];
  const value: HeaderPorts = {
    copyText: async (text) => void copied.push(text),
    saveToNotes: async (text) => void notes.push(text),
    privacy: privacyOf(privileged),
    now: () => new Date(Date.UTC(2026, 11, 17, 9, 30)),
    alert: (text) => void alerts.push(text),
    confirm: async (text, options) => {
      confirms.push(`${options.title}: ${text}`);
      return confirmed;
    },
    preserveCount: () => 2,
    mcp: { createTerminalThread: vi.fn(), openUrl: vi.fn() },
  };
  return { value, alerts, confirms, copied, notes };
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

describe('the header\'s history actions', () => {
  const transcript = [
    msg('u1', 'user'),
    { id: 'a1', type: 'assistant', content: '<think>private plan</think>Done: edited a.txt', timestamp: 2 },
    { id: 'u2', type: 'user', content: '# Tavro connected-account confirmation\nuse ada@x', timestamp: 3 },
    msg('t1', 'thought'),
    msg('e1', 'error'),
  ] as AgentMessage[];

  it.each([
    [false, '# Agent Chat History\n\n**You:** user u1\n\n**Assistant:** Done: edited a.txt'],
    [true, 'Privileged & Confidential. Prepared at the Direction of Counsel.\n\n---\n\n# Agent Chat History\n\n**You:** user u1\n\n**Assistant:** Done: edited a.txt'],
  ])('Copy (Privacy Mode %s) copies the said text only, without reasoning or injected context', async (privileged, expected) => {
    const { agents } = fakeStore('claude-code', transcript);
    const p = ports(true, privileged);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Copy'));
    expect(p.copied).toEqual([expected]);
    expect(p.alerts).toEqual(['Chat history copied to clipboard!']);
  });

  it('Copy says so when there is nothing to copy or the clipboard refuses', async () => {
    const { agents } = fakeStore('claude-code', [msg('t1', 'thought'), msg('n1', 'notice')]);
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Copy'));
    expect(p.alerts).toEqual(['No chat history to copy']);
    const refusing = ports(true);
    refusing.value.copyText = async () => {
      throw new Error('denied');
    };
    const again = await render(<AgentThreadHeader agents={fakeStore('claude-code', transcript).agents} threadId="t" ports={refusing.value} />);
    await click(buttonByText(again.container, 'Copy'));
    expect(refusing.alerts).toEqual(['Failed to copy chat history']);
  });

  it('Notes saves the history with its export time, and is refused in Privacy Mode', async () => {
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={fakeStore('claude-code', transcript).agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Notes'));
    expect(p.notes).toHaveLength(1);
    expect(p.notes[0]).toMatch(/^# Agent Chat History\n\n\*Exported .+\*\n\n---\n\n\*\*You:\*\* user u1/);

    const privileged = ports(true, true);
    const shown = await render(<AgentThreadHeader agents={fakeStore('claude-code', transcript).agents} threadId="t" ports={privileged.value} />);
    const notes = buttonByText(shown.container, 'Notes')!;
    expect(notes.getAttribute('title')).toBe('Cloud Notes export is disabled for Privacy Mode');
    await click(notes);
    expect(privileged.notes).toEqual([]);
    expect(privileged.alerts).toEqual(['Cloud Notes export is disabled for Privacy Mode.']);
    expect(shown.container.querySelector('[aria-label="Privacy Mode enabled"]')?.textContent).toContain('Privileged & Confidential.');
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('Clear asks first (confirmed: %s), then clears the session\'s messages', async (confirmed, calls) => {
    const { agents } = fakeStore('claude-code', transcript);
    const p = ports(confirmed);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Clear'));
    expect(p.confirms).toEqual(['Clear Agent Chat: Clear all agent chat history for this session?']);
    expect(agents.clearSessionMessages).toHaveBeenCalledTimes(calls);
    if (calls) expect(agents.clearSessionMessages).toHaveBeenCalledWith('session-1');
  });

  it('Clear shows why the history could not be cleared', async () => {
    const { agents } = fakeStore('claude-code', transcript);
    vi.mocked(agents.clearSessionMessages).mockRejectedValueOnce(new Error('the history is locked'));
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await click(buttonByText(container, 'Clear'));
    expect(p.alerts).toEqual(['Failed to clear agent chat history: the history is locked']);
  });

  it('Clear is disabled with its reason while the backend cannot clear a history', async () => {
    const { agents } = fakeStore('claude-code', transcript);
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={{ ...p.value, historyClearBuilt: async () => false }} />);
    const clear = buttonByText(container, 'Clear') as HTMLButtonElement;
    await vi.waitFor(() => expect(clear.disabled).toBe(true));
    expect(clear.title).toBe('Clearing the history is not available yet');
    expect(container.querySelector('[data-testid="agent-clear-reason"]')?.textContent).toBe('Clearing the history is not available yet');
    await click(clear);
    expect(p.confirms).toEqual([]);
  });

  it('Clear with no session is disabled and says why as text', async () => {
    const { agents } = fakeStore('claude-code', transcript);
    (agents as unknown as { getSessionForConversation: () => undefined }).getSessionForConversation = () => undefined;
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={p.value} />);
    await settle();
    expect((buttonByText(container, 'Clear') as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector('[data-testid="agent-clear-reason"]')?.textContent).toBe('There is no agent session to clear yet');
  });

  it('Privacy opens and closes the conversation controls, whose switch changes the thread\'s privacy', async () => {
    const p = ports(true);
    const { container } = await render(<AgentThreadHeader agents={fakeStore('claude-code', transcript).agents} threadId="t" ports={p.value} />);
    expect(container.textContent).not.toContain('Conversation controls');
    await click(buttonByText(container, 'Privacy'));
    expect(container.textContent).toContain('Conversation controls');
    const privacyMode = [...container.querySelectorAll('label')].find((l) => l.textContent?.includes('Privacy Mode'))!.querySelector('input')!;
    await click(privacyMode);
    expect(p.value.privacy!.setConversationPrivacy).toHaveBeenCalledWith('t', { privileged: true });
    await click(buttonByText(container, 'Privacy'));
    expect(container.textContent).not.toContain('Conversation controls');
  });

  it('an empty thread offers none of them', async () => {
    const { container } = await render(<AgentThreadHeader agents={fakeStore('claude-code', []).agents} threadId="t" ports={ports(true).value} />);
    for (const label of ['Copy', 'Notes', 'Clear', 'Privacy', 'Compact']) expect(buttonByText(container, label)).toBeUndefined();
  });
});

describe('code review from the header', () => {
  it.each([
    ['Review changes', null, { type: 'uncommittedChanges' }],
    ['Uncommitted changes', 'menu', { type: 'uncommittedChanges' }],
    ['Against main', 'menu', { type: 'baseBranch', branch: 'main' }],
    ['Last commit', 'menu', { type: 'commit', sha: 'HEAD', title: 'Last commit' }],
  ])('%s reviews %j on the thread\'s session', async (label, via, target) => {
    const { agents } = fakeStore('codex', []);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={ports(true).value} />);
    if (via) {
      const opener = container.querySelector<HTMLElement>('[aria-label="Choose code review scope"]')!;
      await act(async () => opener.focus());
      await pressKey(opener, { key: 'Enter' });
    }
    const button = via ? [...container.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent?.startsWith(label)) : buttonByText(container, label);
    await click(button);
    expect(agents.startCodeReview).toHaveBeenCalledWith(target, 'session-1');
    expect(container.querySelector('[role="menu"]')).toBeNull();
  });

  it('moves through the review scopes by the arrows and closes on Escape with the focus back on its button', async () => {
    const { agents } = fakeStore('codex', []);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={ports(true).value} />);
    const opener = container.querySelector<HTMLElement>('[aria-label="Choose code review scope"]')!;
    await act(async () => opener.focus());
    await pressKey(opener, { key: 'ArrowDown' });
    const items = [...container.querySelectorAll<HTMLElement>('.agent-review-menu [role="menuitem"]')];
    expect(items.map((item) => item.textContent?.split(' ')[0])).toEqual(['Uncommitted', 'Against', 'Last']);
    expect(document.activeElement).toBe(items[0]);
    await pressKey(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(items[1]);
    await pressKey(document.activeElement!, { key: 'Escape' });
    expect(container.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(agents.startCodeReview).not.toHaveBeenCalled();
  });

  it('shows why a review did not start, and the session\'s own review error', async () => {
    const { agents } = fakeStore('claude-code', []);
    vi.mocked(agents.startCodeReview).mockRejectedValueOnce(new Error('Wait for the current turn to finish before reviewing.'));
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={ports(true).value} />);
    await click(buttonByText(container, 'Review changes'));
    expect(container.querySelector('[data-testid="agent-review-error"]')?.textContent).toBe('Wait for the current turn to finish before reviewing.');
    const failed = await render(<AgentThreadHeader agents={fakeStore('codex', [], { reviewError: 'git is missing' }).agents} threadId="t" ports={ports(true).value} />);
    expect(failed.container.querySelector('[data-testid="agent-review-error"]')?.textContent).toBe('git is missing');
  });

  it.each([
    ['while the session reviews', { isReviewing: true }, 'Reviewing…'],
    ['while a turn runs', { status: 'prompting' }, 'Review changes'],
  ])('is disabled %s', async (_name, session, label) => {
    const { agents } = fakeStore('codex', [], session);
    const { container } = await render(<AgentThreadHeader agents={agents} threadId="t" ports={ports(true).value} />);
    expect(buttonByText(container, label)?.disabled).toBe(true);
    expect((container.querySelector('[aria-label="Choose code review scope"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it('is not offered to agents without a review', async () => {
    const { container } = await render(<AgentThreadHeader agents={fakeStore('lmstudio', []).agents} threadId="t" ports={ports(true).value} />);
    expect(buttonByText(container, 'Review changes')).toBeUndefined();
  });
});

describe('the agent history as a note', () => {
  it('goes to the notes publisher titled as an agent history, tried again after a 408, and the note opens', async () => {
    const bodies: string[] = [];
    const replies = [new Response('{}', { status: 408 }), new Response(JSON.stringify({ data: { id: 'note-7' } }), { status: 200 })];
    const opened: string[] = [];
    const sleeps: number[] = [];
    await saveToNotes(
      {
        fetch: async (_url, init) => {
          bodies.push(String(init?.body));
          return replies.shift()!;
        },
        apiBase: 'http://vendor.test',
        notesWebBase: 'http://notes.test',
        openUrl: async (url) => void opened.push(url),
        alert: () => undefined,
        sleep: async (ms) => void sleeps.push(ms),
      },
      '# Agent Chat History',
      new Date(2026, 11, 17, 9, 30),
      'Agent Chat History',
    );
    expect(bodies).toHaveLength(2);
    expect(JSON.parse(bodies[1]!)).toEqual({ title: 'Agent Chat History - 2026-12-17', content: '# Agent Chat History', format: 'markdown' });
    expect(sleeps).toEqual([10_000]);
    expect(opened).toEqual(['http://notes.test/notes/note-7']);
  });
});
