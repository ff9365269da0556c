/// <reference types="node" />
// Agent threads in the thread list, over the real agent store, runtime client and a scripted
// runtime on loopback.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import type { AgentConversationRow } from './types';
import { createAgentThreadPort, type AgentThreadPort } from '../threads/agentThreads';
import { conv, dropThreadFixtures, setup } from '../threads/testThreads';
import { registerWalletPorts } from '../conversations/walletPort';

const agentConv = (fields: Partial<AgentConversationRow> & Pick<AgentConversationRow, 'id'>): AgentConversationRow => ({
  title: `A ${fields.id}`,
  created_at: 10,
  agent_type: 'lmstudio',
  agent_cwd: '/w/repo',
  project_root: '/w/repo',
  is_archived: false,
  ...fields,
});

describe('agent threads in the thread list', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    registerWalletPorts(null);
    dropThreadFixtures();
    vi.restoreAllMocks();
    await harness.close();
  });

  const start = async (
    agentRows: AgentConversationRow[],
    worktrees: Partial<Pick<AgentThreadPort, 'inspectWorktree' | 'removeWorktree' | 'provisionWorktree'>> = {},
  ) => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    harness = await startAgentHarness();
    for (const row of agentRows) harness.conversations.set(row.id, row);
    harness.bridge.handlers.set('list_conversations', () => [...harness.conversations.values()]);
    harness.bridge.handlers.set('archive_agent_conversation', (args) => {
      const row = harness.conversations.get(String(args.id));
      if (row) row.is_archived = true;
      return null;
    });
    scriptReadySpawns(harness);
    // By default the runtime holds what the store holds.
    harness.runtime.handle('provider_list_sessions', () => Object.keys(harness.store.getState().sessions).map((id) => ({ id })));
    const fixture = setup([conv('chat', { created_at: 5 })]);
    const real = createAgentThreadPort(harness.store, (method, params) => harness.client.callAgentRuntime(method, params), harness.bridge.bridge.invoke);
    const port = { ...real, ...worktrees };
    fixture.inspect.resolve(true);
    fixture.list.attachAgents(port);
    await fixture.list.refresh();
    return { ...fixture, port };
  };
  const spawns = () => harness.runtime.frames.filter((f) => f.method === 'provider_spawn').map((f) => f.params);
  const until = async (check: () => boolean, what: string) => {
    for (let i = 0; i < 200 && !check(); i += 1) await new Promise((resolve) => setTimeout(resolve, 10));
    if (!check()) throw new Error(`timed out waiting for ${what}`);
  };

  it('lists stored agent threads with the chats, grouped by repository, archived ones left out', async () => {
    const { list, view } = await start([
      agentConv({ id: 'wt', agent_cwd: '/w/repo/.worktrees/agent-0123abcd-2', project_root: null, created_at: 30, agent_type: '' }),
      agentConv({ id: 'gone', is_archived: true }),
      agentConv({
        id: 'iso',
        created_at: 20,
        agent_metadata: JSON.stringify({ worktree: { rootPath: '/w/repo/.worktrees/agent-deadbeef', baseRoot: '/w/repo', name: 'x' } }),
      }),
    ]);
    expect(harness.bridge.callsOf('list_conversations').at(-1)).toMatchObject({ kind: 'agent', limit: 200 });
    expect(list.groupedThreads().map((g) => [g.name, g.threads.map((t) => t.id)])).toEqual([
      ['repo', ['wt', 'iso']],
      ['No project', ['chat']],
    ]);
    const [wt, iso] = list.groupedThreads()[0]!.threads;
    expect(wt).toMatchObject({ kind: 'agent', provider: 'claude-code', status: 'idle', isLive: false, projectRoot: '/w/repo' });
    expect(iso!.worktree).toEqual({ root: '/w/repo/.worktrees/agent-deadbeef', baseRoot: '/w/repo' });
    expect(view.getState().threads.map((t) => t.id)).toEqual(['wt', 'iso', 'chat']);
  });

  it('resumes a thread without a session on selection, and only resumes again when the runtime lost it', async () => {
    const { list, view } = await start([agentConv({ id: 'a1' })]);
    await list.selectThread('a1', 'agent', { initiatedByUser: true });
    await until(() => harness.store.getSessionForConversation('a1') !== undefined, 'the resumed session');
    expect(spawns()).toMatchObject([{ localSessionId: 'a1', cwd: '/w/repo', agentType: 'lmstudio' }]);
    expect(harness.store.getState().activeSessionId).toBe('a1');
    expect(view.getState().threads.find((t) => t.id === 'a1')).toMatchObject({ isLive: true, status: 'idle' });

    // The runtime still holds it: selecting again only makes it active.
    harness.runtime.handle('provider_list_sessions', () => [{ id: 'a1', status: 'ready' }]);
    await list.selectThread('chat', 'chat');
    expect(harness.store.getState().activeSessionId).toBe('a1');
    const terminates = () => harness.runtime.frames.filter((f) => f.method === 'provider_terminate').length;
    const before = terminates();
    await list.selectThread('a1', 'agent');
    expect(terminates()).toBe(before);
    expect(spawns()).toHaveLength(1);

    // It does not: the stale session goes and the thread is resumed.
    harness.runtime.handle('provider_list_sessions', () => []);
    await list.selectThread('a1', 'agent');
    await until(() => spawns().length === 2, 'the second spawn');
    expect(terminates()).toBeGreaterThan(before);
  });

  it('clears the active agent session when a terminal or nothing is selected', async () => {
    const { list } = await start([agentConv({ id: 'a1' })]);
    await list.selectThread('a1', 'agent');
    await until(() => harness.store.getState().activeSessionId === 'a1', 'the active session');
    await list.setActiveThread(null);
    expect(harness.store.getState().activeSessionId).toBeNull();
  });

  it('archives: fence first, sessions stopped, the row archived, a clean worktree removed and the root moved out of it', async () => {
    const removed: string[] = [];
    const { list, projectRoot } = await start(
      [agentConv({ id: 'iso', agent_metadata: JSON.stringify({ worktree: { rootPath: '/w/repo/.worktrees/agent-deadbeef', baseRoot: '/w/repo' } }) })],
      {
        inspectWorktree: async () => ({ exists: true, dirty: false }),
        removeWorktree: async (root) => {
          removed.push(root);
          return { dirty: false };
        },
      },
    );
    await list.selectThread('iso', 'agent');
    await until(() => harness.store.getSessionForConversation('iso') !== undefined, 'the session');
    projectRoot.getState().setRootPath('/w/repo/.worktrees/agent-deadbeef/src');
    const fencedAtStop: boolean[] = [];
    harness.runtime.handle('provider_terminate', () => {
      fencedAtStop.push(harness.store.archiveRegistry.isArchived('iso'));
      return {};
    });
    await list.archiveThread('iso', 'agent');
    expect(fencedAtStop).toEqual([true]);
    expect(harness.bridge.callsOf('archive_agent_conversation')).toEqual([{ id: 'iso' }]);
    expect(harness.store.getSessionForConversation('iso')).toBeUndefined();
    expect(removed).toEqual(['/w/repo/.worktrees/agent-deadbeef']);
    expect(projectRoot.getState().rootPath).toBe('/w/repo');
    expect(list.threads().map((t) => t.id)).toEqual(['chat']);
    expect(list.activeThreadId()).toBe('chat');
  });

  it('keeps a dirty worktree, and a failed archive lowers the fence and keeps the thread', async () => {
    const remove = vi.fn(async () => ({ dirty: false }));
    const { list, dialogs } = await start(
      [agentConv({ id: 'iso', agent_metadata: JSON.stringify({ worktree: { rootPath: '/w/repo/.worktrees/agent-deadbeef', baseRoot: '/w/repo' } }) })],
      { inspectWorktree: async () => ({ exists: true, dirty: true }), removeWorktree: remove },
    );
    harness.bridge.handlers.set('archive_agent_conversation', () => {
      throw new Error('database is locked');
    });
    await list.archiveThread('iso', 'agent');
    expect(dialogs.message).toHaveBeenCalledWith('Close thread failed: database is locked', expect.objectContaining({ kind: 'error' }));
    expect(harness.store.archiveRegistry.isArchived('iso')).toBe(false);
    expect(list.threads().map((t) => t.id)).toContain('iso');

    harness.bridge.handlers.set('archive_agent_conversation', () => null);
    await list.archiveThread('iso', 'agent');
    expect(remove).not.toHaveBeenCalled();
  });

  it('deletes with the fence up and lowers it when the backend refuses', async () => {
    const { list, dialogs, fake } = await start([agentConv({ id: 'a1' })]);
    fake.handlers.set('delete_conversation', () => {
      throw new Error('not available yet');
    });
    await list.deleteThread('a1', 'agent');
    expect(dialogs.message).toHaveBeenCalledWith('Permanent delete failed: not available yet', expect.anything());
    expect(harness.store.archiveRegistry.isArchived('a1')).toBe(false);
  });

  it('creates an agent thread: spawned in its worktree, listed and selected', async () => {
    const { list } = await start([], {
      provisionWorktree: async (source, id) => ({ rootPath: `${source}/.worktrees/agent-${id.slice(0, 8)}`, baseRoot: source, name: 'n' }),
    });
    const engaged: string[] = [];
    registerWalletPorts({ openTopUp: () => undefined, balance: () => null, threadEngaged: (thread) => void engaged.push(thread) });
    const id = await list.createAgentThread('lmstudio', '/w/repo', { isolate: true });
    expect(id).not.toBeNull();
    expect(engaged).toEqual([id]);
    expect(spawns()).toMatchObject([{ localSessionId: id, cwd: `/w/repo/.worktrees/agent-${id!.slice(0, 8)}`, worktree: { baseRoot: '/w/repo' } }]);
    expect(harness.conversations.get(id!)).toMatchObject({ project_root: '/w/repo', agent_type: 'lmstudio' });
    expect(list.activeThreadId()).toBe(id);
    expect(list.threads().find((t) => t.id === id)).toMatchObject({ kind: 'agent', isLive: true, projectRoot: '/w/repo' });
  });

  it('a launch that fails releases its worktree, and a failed release is added to the launch error', async () => {
    const { list } = await start([], {
      provisionWorktree: async (source) => ({ rootPath: `${source}/.worktrees/agent-00000000`, baseRoot: source, name: 'n' }),
      removeWorktree: async () => {
        throw new Error('busy');
      },
    });
    harness.runtime.handle('provider_check_agent_available', () => false);
    const engaged: string[] = [];
    registerWalletPorts({ openTopUp: () => undefined, balance: () => null, threadEngaged: (thread) => void engaged.push(thread) });
    expect(await list.createAgentThread('lmstudio', '/w/repo', { isolate: true })).toBeNull();
    expect(engaged).toEqual([]);
    expect(harness.store.error()).toBe(
      'LM Studio is not available in this runtime. The launch also left a worktree behind at /w/repo/.worktrees/agent-00000000.',
    );
  });

  it('stops isolating a project that is no git repository, and says so in the thread', async () => {
    const provision = vi.fn(async () => null);
    const { list } = await start([], { provisionWorktree: provision });
    const id = await list.createAgentThread('lmstudio', '/w/plain', { isolate: true });
    expect(harness.store.getState().sessions[id!]!.messages.map((m) => m.content)).toEqual([
      'This folder is not a Git repository, so the agent started without a worktree.',
    ]);
    await list.createAgentThread('lmstudio', '/w/plain');
    expect(provision).toHaveBeenCalledTimes(1);
  });
});
