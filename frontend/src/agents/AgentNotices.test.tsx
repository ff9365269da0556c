// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { AgentChat } from './AgentChat';
import { folderList } from './AgentNotices';
import { DiffProposalCard, type RequestAnswers } from './RequestCards';
import { languageForPath, proposalCounts, sideBySideRows } from './diffProposal';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });
const byId = (root: HTMLElement, id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const button = (root: HTMLElement, label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label || b.title === label || b.getAttribute('aria-label') === label);
const click = async (element: Element | undefined | null) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};

describe('a proposed edit', () => {
  it.each([
    ['src/a.tsx', 'typescript'],
    ['lib.rs', 'rust'],
    ['conf.YML', 'yaml'],
    ['run.bash', 'shell'],
    ['Makefile', 'plaintext'],
    ['.env', 'plaintext'],
    ['notes.txt', 'plaintext'],
  ])('%s shows as %s', (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });

  it('counts new lines found nowhere in the old text and old lines found nowhere in the new', () => {
    // A moved line is neither added nor removed.
    expect(proposalCounts('a\nb\nc', 'c\na\nB\nd')).toEqual({ added: 2, removed: 1 });
    expect(proposalCounts('', 'x')).toEqual({ added: 1, removed: 0 });
  });

  it('lines the two sides up around the unchanged lines', () => {
    const rows = sideBySideRows('keep\nold\nend', 'keep\nnew\nextra\nend');
    expect(rows.map((r) => [r.kind, r.left?.text ?? null, r.right?.text ?? null])).toEqual([
      ['same', 'keep', 'keep'],
      ['changed', 'old', 'new'],
      ['added', null, 'extra'],
      ['same', 'end', 'end'],
    ]);
  });

  it('the card answers accept and reject with the proposal id', async () => {
    const respondToDiffProposal = vi.fn<NonNullable<RequestAnswers['respondToDiffProposal']>>().mockResolvedValue(undefined);
    const answers = { respondToDiffProposal } as unknown as RequestAnswers;
    const proposal = { sessionId: 's', proposalId: 'p1', path: '/w/src/app.ts', oldText: 'a\nb', newText: 'a\nc\nd' };
    const { container } = await render(<DiffProposalCard proposal={proposal} answers={answers} />);
    expect(container.textContent).toContain('Review Edit');
    expect(container.querySelector('[title="/w/src/app.ts"]')?.textContent).toBe('app.ts');
    expect(byId(container, 'agent-diff-proposal-counts')?.textContent).toBe('+2 / -1');
    expect(container.querySelector('.diff-editor')?.getAttribute('data-language')).toBe('typescript');
    await click(button(container, 'Reject'));
    await click(button(container, 'Accept'));
    expect(respondToDiffProposal.mock.calls).toEqual([
      ['p1', false],
      ['p1', true],
    ]);
  });
});

describe('the folder names of a folder-access notice', () => {
  it.each([
    [[], 'protected folders'],
    [['Desktop'], 'Desktop'],
    [['Desktop', 'Documents'], 'Desktop and Documents'],
    [['Desktop', 'Documents', 'Downloads'], 'Desktop, Documents, and Downloads'],
  ])('folders %j read "%s"', (labels, text) => {
    expect(folderList(labels)).toBe(text);
  });
});

describe('notices under the transcript', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const start = async (agentType = 'claude-code') => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, agentType);
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' });
  };
  const patchSession = async (fields: Record<string, unknown>) =>
    act(async () => {
      const state = harness.store.getState();
      harness.store.store.setState({ sessions: { ...state.sessions, 'thread-1': { ...state.sessions['thread-1']!, ...fields } } });
    });

  it('a prompt held for folder access shows the recovery notice, and its retry sends the prompt', async () => {
    await start();
    harness.bridge.handlers.set('folder_access_preflight_prompt', () => ({ checks: [{ label: 'Documents', status: 'denied' }, { label: 'Downloads', status: 'denied' }] }));
    const opened: string[] = [];
    const { container } = await render(
      <AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} openPermissionSettings={async () => void opened.push('settings')} />,
    );
    await act(async () => harness.store.sendPrompt('read ~/Documents'));
    const notice = byId(container, 'folder-access-recovery')!;
    expect(notice.textContent).toContain('Allow access to Documents and Downloads');
    await click(button(notice, 'Open System Settings'));
    expect(opened).toEqual(['settings']);
    harness.bridge.handlers.set('folder_access_preflight_prompt', () => ({ checks: [] }));
    harness.runtime.handle('provider_prompt', () => ({}));
    await click(button(notice, 'Retry message'));
    await vi.waitFor(() => expect(harness.runtime.frames.filter((f) => f.method === 'provider_prompt')).toHaveLength(1));
    expect(byId(container, 'folder-access-recovery')).toBeNull();
  });

  it('a failed settings opening tells the user where to go', async () => {
    await start();
    harness.bridge.handlers.set('folder_access_preflight_prompt', () => {
      throw new Error('unreachable');
    });
    const { container } = await render(
      <AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} openPermissionSettings={async () => Promise.reject(new Error('no'))} />,
    );
    await act(async () => harness.store.sendPrompt('x'));
    expect(byId(container, 'folder-access-recovery')?.textContent).toContain('Folder access could not be verified');
    await click(button(container, 'Open System Settings'));
    expect(container.textContent).toContain('System Settings could not be opened automatically.');
  });

  it('the chat fallback notice names the agent, the reason and the chat model, and dismisses', async () => {
    await start();
    harness.store.setActiveSession('thread-1');
    const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
    expect(byId(container, 'agent-fallback-notice')).toBeNull();
    await patchSession({ rateLimitHit: true, currentModelId: 'claude-opus-4-1' });
    expect(byId(container, 'agent-fallback-notice')?.textContent).toContain('Claude Code hit its rate limit');
    expect(byId(container, 'agent-fallback-notice')?.textContent).toContain('Automatically switching to Chat mode with Claude Opus 4.5.');
    await patchSession({ promptTooLong: true });
    expect(byId(container, 'agent-fallback-notice')?.textContent).toContain("Claude Code's context window is full");
    await click(button(container, 'Dismiss'));
    expect(byId(container, 'agent-fallback-notice')).toBeNull();
  });

  it('shows the Codex safe copy, the session error with its restart, and the working folder', async () => {
    await start('codex');
    const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
    expect(byId(container, 'agent-cwd')?.textContent).toContain('/projects/a');
    const state = harness.store.getState().sessions['thread-1']!;
    await patchSession({ info: { ...state.info, resumeRecovery: { reason: 'active-writer', strategy: 'fork' } }, title: '' });
    const copy = byId(container, 'codex-active-writer-recovery')!;
    expect(copy.textContent).toContain('Thread Untitled conversation');
    expect(copy.textContent).toContain('Folder /projects/a');
    await click(button(copy, 'Dismiss Codex recovery notice'));
    expect(byId(container, 'codex-active-writer-recovery')).toBeNull();

    await patchSession({ error: 'The agent crashed' });
    expect(byId(container, 'agent-session-error')?.textContent).toContain('The agent crashed');
    expect(button(container, 'Restart Session')).toBeUndefined();
    const now = harness.store.getState().sessions['thread-1']!;
    await patchSession({ info: { ...now.info, status: 'error' } });
    expect(button(container, 'Restart Session')).toBeDefined();
    await patchSession({ error: 'Please run /login' });
    expect(byId(container, 'agent-session-auth-error')?.textContent).toContain('Authentication expired. Please log in again to continue.');
  });

  it('after Login the thread waits for the user to start a new session', async () => {
    await start();
    const logins: string[] = [];
    const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} onLogin={() => void logins.push('login')} />);
    await patchSession({ error: 'OAuth token has expired' });
    await click(button(container, 'Login'));
    expect(logins).toEqual(['login']);
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('thread-1')).toBeUndefined());
    await act(async () => undefined);
    expect(byId(container, 'agent-after-login')?.textContent).toContain('Complete authentication in the opened window, then start a new session.');
  });

  it('"Retry" under a prompt that could not be sent sends it again', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => ({}));
    const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
    await act(async () => harness.store.sendPrompt('try this'));
    await act(async () => harness.store.setTurnError('thread-1', 'crash_ceiling', 'Session died and could not be restarted.'));
    expect(container.textContent).toContain("Couldn't send.");
    await click(button(container, 'Retry'));
    await vi.waitFor(() => expect(harness.runtime.frames.filter((f) => f.method === 'provider_prompt').map((f) => f.params.prompt)).toEqual(['try this', 'try this']));
  });

  it('"Allow anyway" on a blocked action asks the runtime, then has the agent retry it once the user reviewed it', async () => {
    await start('codex');
    harness.runtime.handle('provider_approve_guardian_denied_action', () => ({ userReview: { decision: 'approved' } }));
    harness.runtime.handle('provider_prompt', () => ({}));
    harness.store.appendMessage('thread-1', {
      id: 'tool-1',
      type: 'tool',
      content: 'rm -rf dist',
      timestamp: 1,
      toolCallId: 'c1',
      toolCall: { toolCallId: 'c1', title: 'rm -rf dist', status: 'failed', guardianReview: { reviewId: 'r1', status: 'denied', canOverride: true, overrideEvent: { id: 'e1' } } },
    });
    const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
    await click(button(container, 'Allow anyway'));
    await vi.waitFor(() => expect(harness.runtime.frames.map((f) => f.method)).toContain('provider_approve_guardian_denied_action'));
    await vi.waitFor(() => expect(harness.runtime.frames.filter((f) => f.method === 'provider_prompt').map((f) => f.params.prompt)).toEqual(['Retry the action I just approved.']));
    expect(harness.runtime.frames.find((f) => f.method === 'provider_approve_guardian_denied_action')?.params).toEqual({
      sessionId: 'thread-1',
      reviewId: 'r1',
      event: { id: 'e1' },
      overrideEvent: { id: 'e1' },
    });
    expect(container.textContent).toContain('One retry approved');
  });
});
