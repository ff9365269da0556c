/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import type { AgentConversationRow } from './types';

const row = (fields: Partial<AgentConversationRow> & Pick<AgentConversationRow, 'id'>): AgentConversationRow => ({
  title: 'Thread',
  created_at: 1,
  agent_type: 'lmstudio',
  agent_cwd: '/projects/a',
  project_root: '/projects/a',
  is_archived: false,
  ...fields,
});

describe('agent session lifecycle', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const quiet = () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  };
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const scriptStartup = () => {
    harness.runtime.handle('provider_list_sessions', () => []);
    harness.runtime.handle('provider_set_claude_session_limit', (p) => ({ limit: p.limit }));
    harness.runtime.handle('provider_get_pending_cli_update_action', () => null);
    harness.runtime.handle('provider_claude_capacity', () => ({ active: [], pending: [], limit: 10 }));
  };

  it('asks for the agent list again at 1, 2 and 4 s and applies the first non-empty one', async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptStartup();
    quiet();
    let calls = 0;
    harness.runtime.handle('provider_get_available_agents', () => {
      calls += 1;
      return calls < 4 ? [] : [{ type: 'lmstudio', available: true }];
    });
    await harness.store.initialize();
    expect(calls).toBe(0);
    const started = harness.store.startRuntime();
    for (const delay of [1_000, 2_000]) {
      await vi.waitFor(() => expect(harness.clock.armed()).toContain(delay));
      harness.clock.fire(delay);
    }
    await vi.waitFor(() => expect(harness.clock.armed()).toContain(4_000));
    expect(calls).toBe(3);
    expect(harness.store.getState().availableAgents).toEqual([]);
    harness.clock.fire(4_000);
    await started;
    expect(calls).toBe(4);
    expect(harness.store.getState()).toMatchObject({
      availableAgents: [{ type: 'lmstudio', available: true }],
      providerRuntimeFailed: false,
      selectedAgentType: 'lmstudio',
    });
    expect(harness.clock.armed()).not.toContain(8_000);
    expect(methods('provider_set_claude_session_limit')[0]!.params).toEqual({ limit: 10 });
  });

  it('re-attaches once per conversation to a live session and restores its pending permission request', async () => {
    harness = await startAgentHarness();
    quiet();
    harness.conversations.set('conv-1', row({ id: 'conv-1', agent_model_id: 'qwen' }));
    harness.runtime.handle('provider_list_sessions', () => [
      {
        id: 'conv-1',
        agentType: 'lmstudio',
        cwd: '/projects/a',
        status: 'prompting',
        pendingPermissions: [
          { requestId: 'r1', options: [{ optionId: 'allow_once' }], toolCall: { name: 'Bash' } },
          { requestId: 'r2', toolCall: { name: 'no options' } },
        ],
      },
    ]);
    const [first, second] = await Promise.all([harness.store.reattachLiveSession('conv-1'), harness.store.reattachLiveSession('conv-1')]);
    expect([first, second]).toEqual(['conv-1', 'conv-1']);
    expect(methods('provider_list_sessions')).toHaveLength(1);
    expect(harness.store.pendingPermissions()).toEqual([
      { requestId: 'r1', options: [{ optionId: 'allow_once' }], toolCall: { name: 'Bash' }, sessionId: 'conv-1' },
    ]);
    expect(harness.store.isTurnInFlight('conv-1')).toBe(true);
    expect(harness.store.activeSession()?.currentModelId).toBe('qwen');
  });

  it('does not re-attach to a terminated or paired session', async () => {
    harness = await startAgentHarness();
    quiet();
    harness.conversations.set('c', row({ id: 'c' }));
    for (const found of [{ id: 'c', agentType: 'lmstudio', status: 'terminated' }, { id: 'c', agentType: 'claude-codex', status: 'ready' }]) {
      harness.runtime.handle('provider_list_sessions', () => [found]);
      expect(await harness.store.reattachLiveSession('c')).toBeNull();
    }
  });

  it('does not re-attach a live session to a thread stored as no agent thread', async () => {
    harness = await startAgentHarness();
    quiet();
    // The thread was moved to a chat by another window; the runtime still runs its old session.
    harness.runtime.handle('provider_list_sessions', () => [{ id: 'moved', agentType: 'lmstudio', cwd: '/projects/a', status: 'ready' }]);
    expect(await harness.store.reattachLiveSession('moved')).toBeNull();
    expect(harness.store.getSessionsForConversation('moved')).toEqual([]);
  });

  it('drops every session when the runtime restarts and gives their leases back', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    scriptStartup();
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    quiet();
    await harness.store.initialize();
    expect(await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's1' })).toBe('s1');
    harness.bridge.fire('provider-runtime://restarted', null);
    await vi.waitFor(() => expect(harness.leases.revoked).toEqual(['s1']));
    expect(harness.store.getState().sessions).toEqual({});
    expect(harness.store.getState().activeSessionId).toBeNull();
    // A thread without a turn in flight comes back only when it is opened again.
    expect(methods('provider_spawn')).toHaveLength(1);
  });

  it.each([
    ['ends', { status: 'terminated' }],
    ['fails', { status: 'error' }],
    ['is evicted for idling', { status: 'terminated', reason: 'idle-evicted' }],
  ])('gives the lease back when a session %s in the runtime', async (_label, status) => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    scriptStartup();
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    quiet();
    await harness.store.initialize();
    expect(await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's1' })).toBe('s1');
    expect(harness.leases.revoked).toEqual([]);
    harness.runtime.notify('provider://session-status', { sessionId: 's1', ...status });
    await vi.waitFor(() => expect(harness.leases.revoked).toEqual(['s1']));
  });

  it('marks the runtime failed and every running turn crashed when restarts run out', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    scriptStartup();
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    quiet();
    await harness.store.initialize();
    await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's1' });
    harness.store.store.setState({ threadStates: { s1: { turnInFlight: true, turnError: null, restartTimerExpiresAt: null } } });
    harness.bridge.fire('provider-runtime://failed', { attempts: 3 });
    await vi.waitFor(() => expect(harness.leases.revoked).toEqual(['s1']));
    expect(harness.store.getState()).toMatchObject({ providerRuntimeFailed: true, availableAgents: [], sessions: {} });
    expect(harness.store.getTurnError('s1')).toMatchObject({ kind: 'crash_ceiling' });
  });

  it('resumes a thread once at a time and refuses a legacy Claude id', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_list_sessions', () => []);
    quiet();
    harness.conversations.set('legacy', row({ id: 'legacy', agent_type: 'claude-code', agent_session_id: 'session-1712' }));
    await expect(harness.store.resumeAgentConversation('legacy')).resolves.toBeNull();
    expect(harness.store.getState().error).toBe('This conversation references a legacy local Claude id. Use Browse Claude Sessions and resume the real remote session.');

    harness.conversations.set('t', row({ id: 't' }));
    const first = harness.store.resumeAgentConversation('t');
    const second = harness.store.resumeAgentConversation('t');
    expect(second).toBe(first);
    await expect(first).resolves.toBe('t');
    expect(methods('provider_spawn').map((f) => f.params.localSessionId)).toEqual(['t']);
  });

  it('stops resuming after three failed spawns within 30 s', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_list_sessions', () => []);
    harness.runtime.handle('provider_check_agent_available', () => false);
    quiet();
    harness.conversations.set('t', row({ id: 't' }));
    for (let i = 0; i < 3; i++) await harness.store.resumeAgentConversation('t');
    const checks = methods('provider_check_agent_available').length;
    await expect(harness.store.resumeAgentConversation('t', null, { initiatedByUser: true })).resolves.toBeNull();
    expect(harness.store.getState().error).toBe('Agent failed to start after multiple attempts. Please try again or check Settings.');
    expect(methods('provider_check_agent_available')).toHaveLength(checks);
  });

  it('resumes a thread whose worktree is gone from its base checkout with one notice', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_list_sessions', () => []);
    quiet();
    const worktree = { name: 'agent-1a2b3c4d', rootPath: '/projects/a/.worktrees/agent-1a2b3c4d', baseRoot: '/projects/a' };
    harness.conversations.set('w', row({ id: 'w', agent_cwd: worktree.rootPath, agent_metadata: JSON.stringify({ worktree, agentAccounts: {} }) }));
    harness.bridge.handlers.set('path_exists', (args) => args.path !== worktree.rootPath);
    await expect(harness.store.resumeAgentConversation('w')).resolves.toBe('w');
    const spawn = methods('provider_spawn')[0]!.params;
    expect(spawn).toMatchObject({ cwd: '/projects/a', worktree: null });
    const notices = harness.store.messages().filter((m) => m.type === 'notice').map((m) => m.content);
    expect(notices).toEqual(['The isolated worktree agent-1a2b3c4d no longer exists. This session resumed from the main project checkout.']);
    expect(harness.bridge.callsOf('set_agent_conversation_metadata')[0]).toEqual({ id: 'w', agentMetadata: null });
  });

  it('terminates a session, moves the active one on and treats "not found" as gone', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    quiet();
    await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 'a' });
    await harness.store.spawnSession('/q', 'lmstudio', { localSessionId: 'b' });
    harness.runtime.handle('provider_terminate', (p) => {
      throw new Error(`Unknown session: ${String(p.sessionId)} not found`);
    });
    await harness.store.terminateSession('a');
    expect(harness.store.getState().activeSessionId).toBe('b');
    expect(harness.leases.revoked).toEqual(['a']);
    expect(console.warn).not.toHaveBeenCalledWith('[AgentStore] Failed to terminate session:', expect.anything());
  });

  it('starts a Claude thread fresh from its history when its session cannot be resumed', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'claude-code');
    harness.runtime.handle('provider_list_sessions', () => []);
    quiet();
    harness.conversations.set('c', row({ id: 'c', agent_type: 'claude-code', agent_session_id: '7f3c2a10-aaaa-bbbb-cccc-000000000001' }));
    harness.messages.set('c', [{ id: 'u1', conversation_id: 'c', role: 'user', content: 'earlier question', timestamp: 1, metadata: null }]);
    harness.bridge.handlers.set('claude_session_exists', () => true);
    harness.runtime.handle('provider_spawn', (params) => {
      if (params.resumeAgentSessionId) throw new Error('No conversation found with session ID');
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'claude-code', status: 'initializing' };
    });
    await expect(harness.store.resumeAgentConversation('c', null, { initiatedByUser: true })).resolves.toBe('c');
    expect(methods('provider_spawn').map((f) => f.params.resumeAgentSessionId)).toEqual(['7f3c2a10-aaaa-bbbb-cccc-000000000001', null]);
    expect(harness.store.getState().error).toBeNull();
    expect(harness.store.messages().map((m) => m.id)).toEqual(['u1']);
  });

  it('stops a ready Claude session left by an earlier page that no thread owns', async () => {
    harness = await startAgentHarness();
    quiet();
    const before = new Date(Date.now() - 60_000).toISOString();
    harness.runtime.handle('provider_list_sessions', () => [
      { id: 'orphan', agentType: 'claude-code', status: 'ready', createdAt: before },
      { id: 'owned', agentType: 'claude-code', status: 'ready', createdAt: before },
      { id: 'asking', agentType: 'claude-code', status: 'ready', createdAt: before, pendingPermissions: [{ requestId: 'r' }] },
      { id: 'paired', agentType: 'claude-code', status: 'ready', createdAt: before },
      { id: 'busy', agentType: 'claude-code', status: 'prompting', createdAt: before },
      { id: 'codex', agentType: 'codex', status: 'ready', createdAt: before },
    ]);
    harness.runtime.handle('provider_claude_capacity', () => ({ active: [{ sessionId: 'paired', pairedRole: 'planner' }], pending: [], limit: 10 }));
    harness.runtime.handle('provider_terminate', () => ({}));
    harness.bridge.handlers.set('find_agent_session_owner', (args) => (args.providerSessionId === 'owned' ? 'owned' : null));
    await harness.store.stopUnownedClaudeSessions();
    expect(methods('provider_terminate').map((f) => f.params.sessionId)).toEqual(['orphan']);
    expect(harness.leases.revoked).toEqual(['orphan']);
  });

  it('brings back the session of a thread whose turn was running when the runtime restarted', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    scriptStartup();
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    quiet();
    await harness.store.initialize();
    await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 't', initialModelId: 'qwen' });
    harness.runtime.handle('provider_set_session_model', () => ({}));
    harness.bridge.handlers.set('set_agent_conversation_model_id', () => null);
    harness.bridge.handlers.set('get_model_context_window', () => null);
    harness.store.appendMessage('t', { id: 'u1', type: 'user', content: 'build it', timestamp: 5 });
    harness.store.store.setState({ threadStates: { t: { turnInFlight: true, turnError: null, restartTimerExpiresAt: null, lastPromptText: 'build it' } } });
    harness.bridge.fire('provider-runtime://restarted', null);
    await vi.waitFor(() => expect(methods('provider_spawn')).toHaveLength(2));
    await vi.waitFor(() => expect(harness.store.getTurnError('t')).toMatchObject({ kind: 'crash_ceiling' }));
    expect(methods('provider_spawn')[1]!.params).toMatchObject({ localSessionId: 't', initialModelId: 'qwen' });
    expect(harness.store.getSessionForConversation('t')?.messages.map((m) => m.id)).toContain('u1');
    expect(harness.leases.revoked).toEqual(['t']);
  });

  it('re-attaches with the recorded worktree only while it still exists', async () => {
    harness = await startAgentHarness();
    quiet();
    const worktree = { name: 'agent-0a0b0c0d', rootPath: '/p/.worktrees/agent-0a0b0c0d', baseRoot: '/p' };
    for (const [exists, kept] of [[true, true], [false, false]] as const) {
      const id = `w-${String(exists)}`;
      harness.conversations.set(id, row({ id, agent_metadata: JSON.stringify({ worktree }) }));
      harness.runtime.handle('provider_list_sessions', () => [{ id, agentType: 'lmstudio', status: 'ready' }]);
      harness.bridge.handlers.set('inspect_agent_worktree', () => ({ exists }));
      expect(await harness.store.reattachLiveSession(id)).toBe(id);
      expect([exists, harness.store.getSessionForConversation(id)?.worktree]).toEqual([exists, kept ? worktree : undefined]);
    }
  });
});
