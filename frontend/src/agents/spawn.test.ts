/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/testBridge';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('spawning an agent session', () => {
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

  it('lets an archive that lands during the spawn win: null, lease revoked, session stopped, no row', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    harness.runtime.handle('provider_list_sessions', () => []);
    harness.runtime.handle('provider_set_claude_session_limit', () => ({ limit: 10 }));
    harness.runtime.handle('provider_get_pending_cli_update_action', () => null);
    quiet();
    await harness.store.initialize();
    harness.runtime.handle('provider_spawn', () => kHold);

    const spawn = harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' });
    const frame = await harness.runtime.nextFrame('provider_spawn');
    expect(frame.params).toMatchObject({ tavroCapability: 'cap-1', localSessionId: 'thread-1', lmStudioApiKey: null });
    harness.bridge.fire('dadod-bridge://conversation-archived', 'thread-1');
    harness.runtime.replyTo(frame.id!, { result: { id: 'thread-1', agentType: 'lmstudio', status: 'ready' } });

    await expect(spawn).resolves.toBeNull();
    expect(harness.leases.revoked).toContain('thread-1');
    expect(methods('provider_terminate').map((f) => f.params.sessionId)).toContain('thread-1');
    expect(harness.bridge.callsOf('create_agent_conversation')).toEqual([]);
    expect(harness.store.getState().sessions).toEqual({});
  });

  it('retries a Claude start-up crash after 350, 700 and 1,050 ms and shows the fourth failure', async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness);
    const crash = 'Claude Code process exited: server shut down unexpectedly (signal: 9)';
    harness.runtime.handle('provider_spawn', (params) => {
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'terminated', error: crash });
      return { id: params.localSessionId, agentType: 'claude-code', status: 'initializing' };
    });
    quiet();
    const spawn = harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-c' });
    for (const delay of [350, 700, 1_050]) {
      await vi.waitFor(() => expect(harness.clock.armed()).toContain(delay));
      harness.clock.fire(delay);
    }
    await expect(spawn).resolves.toBeNull();
    expect(methods('provider_spawn')).toHaveLength(4);
    expect(harness.store.getState().error).toBe(crash);
    // Every attempt gave its lease back and stopped its session.
    expect(harness.leases.created).toHaveLength(4);
    expect(harness.leases.revoked.filter((id) => id === 'thread-c')).toHaveLength(4);
    expect(methods('provider_terminate').filter((f) => f.params.sessionId === 'thread-c')).toHaveLength(4);
  });

  it('takes back one idle Claude slot when the runtime waits for one, then spawns again once', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'claude-code');
    quiet();
    // An older thread whose session is busy while the new spawn starts.
    expect(await harness.store.spawnSession('/projects/old', 'claude-code', { localSessionId: 'old' })).toBe('old');
    harness.runtime.notify('provider://session-status', { sessionId: 'old', status: 'prompting' });
    await vi.waitFor(() => expect(harness.store.getState().sessions.old?.info.status).toBe('prompting'));
    harness.store.setActiveSession(null);
    harness.runtime.handle('provider_claude_capacity', () => ({ active: [{ sessionId: 'old', ownerSessionId: 'old' }], pending: [], limit: 1 }));
    let spawns = 0;
    harness.runtime.handle('provider_spawn', (params) => {
      spawns += 1;
      if (spawns === 1) {
        harness.runtime.notify('provider://session-status', { sessionId: 'old', status: 'ready' });
        throw new Error('Claude Code is waiting for a local claude session slot');
      }
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'claude-code', status: 'initializing' };
    });

    await expect(harness.store.spawnSession('/projects/new', 'claude-code', { localSessionId: 'new' })).resolves.toBe('new');
    expect(spawns).toBe(2);
    expect(methods('provider_terminate').map((f) => f.params.sessionId)).toEqual(['old']);
    expect(Object.keys(harness.store.getState().sessions)).toEqual(['new']);
  });

  it('says every Claude session is busy when no idle slot can be taken back', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'claude-code');
    quiet();
    harness.runtime.handle('provider_spawn', () => {
      throw new Error('waiting for a local claude session slot');
    });
    await expect(harness.store.spawnSession('/projects/new', 'claude-code', { localSessionId: 'new' })).resolves.toBeNull();
    expect(harness.store.getState().error).toBe('All Claude Code sessions are busy. Finish or stop another agent thread, then try again.');
    expect(harness.leases.revoked).toEqual(['new']);
  });

  it('fails a spawn whose session id is not the requested one and stops that session', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    quiet();
    harness.runtime.handle('provider_spawn', () => ({ id: 'someone-else', agentType: 'lmstudio', status: 'ready' }));
    await expect(harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' })).resolves.toBeNull();
    expect(harness.store.getState().error).toBe('Agent spawn returned a session id that does not match its credential lease.');
    expect(harness.leases.revoked).toEqual(['thread-1']);
    expect(methods('provider_terminate').map((f) => f.params.sessionId)).toEqual(['someone-else']);
    expect(harness.bridge.callsOf('create_agent_conversation')).toEqual([]);
  });

  it('keeps a privileged thread on a loopback LM Studio', async () => {
    const cases: [string, string, boolean][] = [
      ['claude-code', 'http://localhost:1234', false],
      ['lmstudio', 'http://localhost.evil.com:1234', false],
      ['lmstudio', 'http://127.0.0.1@evil.com', false],
      ['lmstudio', 'http://[::1]:1234', true],
      ['lmstudio', 'http://localhost.:1234', true],
    ];
    for (const [agentType, baseUrl, allowed] of cases) {
      harness = await startAgentHarness({ privileged: ['secret'], settings: { lmStudioBaseUrl: baseUrl } });
      scriptReadySpawns(harness);
      quiet();
      const id = await harness.store.spawnSession('/p', agentType, { localSessionId: 'secret' });
      expect([agentType, baseUrl, id]).toEqual([agentType, baseUrl, allowed ? 'secret' : null]);
      if (!allowed) {
        expect(harness.store.getState().error).toBe(`Privacy Mode blocks ${agentType} for conversation secret. Choose a local LM Studio endpoint instead.`);
        expect(methods('provider_spawn')).toEqual([]);
      }
      await harness.close();
    }
    harness = await startAgentHarness();
  });

  it("hands the profile's LM Studio key from the credential store to the runtime", async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.bridge.handlers.set('get_provider_key', (args) => (args.provider === 'lmstudio' && args.profileId === 'p1' ? 'lm-key' : null));
    await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's' });
    expect(methods('provider_spawn')[0]!.params.lmStudioApiKey).toBe('lm-key');
  });

  it("fails without starting when the thread's account binding cannot be read", async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    quiet();
    harness.bridge.handlers.set('get_agent_conversation', () => Promise.reject(new Error('db locked')));
    await expect(harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's' })).resolves.toBeNull();
    expect(harness.store.getState().error).toBe("Tavro couldn't read which account this thread uses, so it didn't start the agent. Try again.");
    expect(methods('provider_spawn')).toEqual([]);
  });

  it("shows another profile's spawn failure on its thread, not in the store", async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    quiet();
    harness.runtime.handle('provider_check_agent_available', () => false);
    await expect(harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 't2', ownerProfileId: 'p2' })).resolves.toBeNull();
    expect(harness.store.getState().error).toBeNull();
    expect(harness.store.getTurnError('t2')).toEqual({ kind: 'spawn_failed', retryable: true, message: 'LM Studio is not available in this runtime.' });
    await expect(harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 't1' })).resolves.toBeNull();
    expect(harness.store.getState()).toMatchObject({ error: 'LM Studio is not available in this runtime.', isLoading: false });
  });

  it('refuses a second first attempt for a session id that is being spawned', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    quiet();
    const first = harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's' });
    const second = harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's' });
    await expect(second).resolves.toBeNull();
    await expect(first).resolves.toBe('s');
    expect(methods('provider_spawn')).toHaveLength(1);
  });
});

describe("Claude's memory index before a spawn", () => {
  let harness: AgentHarness;
  afterEach(async () => {
    vi.restoreAllMocks();
    await harness.close();
  });
  const kProvisioning = { projectId: 'proj', branchId: 'main', databaseName: 'memory' };
  const start = async (options: Parameters<typeof startAgentHarness>[0] = {}) => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    harness = await startAgentHarness({ ...options, ports: { memoryProvisioning: async () => kProvisioning, ...options.ports } });
    scriptReadySpawns(harness, 'claude-code');
    const renders: { args: Record<string, unknown>; spawnsBefore: number }[] = [];
    harness.bridge.handlers.set('claude_memory_render_memory_md', (args) => {
      renders.push({ args, spawnsBefore: harness.runtime.frames.filter((f) => f.method === 'provider_spawn').length });
      return '/home/u/.claude/projects/x/memory/MEMORY.md';
    });
    return renders;
  };

  it('renders it ahead of the spawn, once per folder within ten minutes, and again after', async () => {
    const renders = await start({ manualTime: true });
    expect(await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' })).toBe('s1');
    expect(renders).toEqual([{ args: { profileId: 'p1', projectCwd: '/projects/a', ...kProvisioning }, spawnsBefore: 0 }]);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's2' });
    await harness.store.spawnSession('/projects/b', 'claude-code', { localSessionId: 's3' });
    expect(renders.map((r) => r.args.projectCwd)).toEqual(['/projects/a', '/projects/b']);
    harness.clock.fire(600_000);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's4' });
    expect(renders.map((r) => r.args.projectCwd)).toEqual(['/projects/a', '/projects/b', '/projects/a']);
  });

  it('waits at most 4 s for a slow render, which a second spawn of the folder shares', async () => {
    const renders = await start({ manualTime: true });
    const slow = deferred<string>();
    harness.bridge.handlers.set('claude_memory_render_memory_md', (args) => {
      renders.push({ args, spawnsBefore: 0 });
      return slow.promise;
    });
    const first = harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' });
    await vi.waitFor(() => expect(harness.clock.armed()).toContain(4_000));
    expect(harness.runtime.frames.filter((f) => f.method === 'provider_spawn')).toEqual([]);
    harness.clock.fire(4_000);
    expect(await first).toBe('s1');
    const second = harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's2' });
    await vi.waitFor(() => expect(harness.clock.armed()).toContain(4_000));
    slow.resolve('/m.md');
    expect(await second).toBe('s2');
    expect(renders).toHaveLength(1);
  });

  it('tries again at the next spawn after a failed render', async () => {
    const renders = await start();
    let fail = true;
    harness.bridge.handlers.set('claude_memory_render_memory_md', (args) => {
      renders.push({ args, spawnsBefore: 0 });
      if (fail) throw new Error('memory database unreachable');
      return '/m.md';
    });
    expect(await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' })).toBe('s1');
    fail = false;
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's2' });
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's3' });
    expect(renders).toHaveLength(2);
  });

  it.each([
    ['another agent', 'lmstudio', {}],
    ['interception off', 'claude-code', { settings: { claudeMemoryInterceptEnabled: false } }],
    ['no lease', 'claude-code', { ports: { createLease: async () => null } }],
    ['no memory database', 'claude-code', { ports: { memoryProvisioning: async () => null } }],
  ] as const)('renders nothing with %s', async (_name, agentType, options) => {
    const renders = await start(options as Parameters<typeof startAgentHarness>[0]);
    expect(await harness.store.spawnSession('/projects/a', agentType, { localSessionId: 's1' })).toBe('s1');
    expect(renders).toEqual([]);
  });
});

describe("Claude's memory recall tool", () => {
  let harness: AgentHarness;
  afterEach(async () => {
    vi.restoreAllMocks();
    await harness.close();
  });
  const kProvisioning = { projectId: 'proj', branchId: 'main', databaseName: 'memory' };
  const start = async (options: Parameters<typeof startAgentHarness>[0] = {}) => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    harness = await startAgentHarness({ ...options, ports: { memoryProvisioning: async () => kProvisioning, ...options.ports } });
    scriptReadySpawns(harness, 'claude-code');
    harness.runtime.handle('provider_respond_to_memory_recall', () => ({}));
    harness.bridge.handlers.set('claude_memory_render_memory_md', () => '/m.md');
  };
  const spawnFrame = () => harness.runtime.frames.filter((f) => f.method === 'provider_spawn').at(-1)!.params;
  // The agent's request, and the answer the page gives back to the runtime.
  const recall = async (params: Record<string, unknown>) => {
    const answered = harness.runtime.nextFrame('provider_respond_to_memory_recall');
    harness.runtime.notify('provider://memory-recall-request', { sessionId: 's1', requestId: 'm1', ...params });
    return (await answered).params;
  };

  it("reads the entry by key for the session's own folder and profile, whatever else the request names", async () => {
    await start();
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' });
    expect(spawnFrame().memoryRecall).toBe(true);
    const asked: Record<string, unknown>[] = [];
    const saved = { pref_key: 'user_role', pref_type: 'user', description: 'who', content: 'A developer', source_file: 'user_role.md', updated_at: null };
    harness.bridge.handlers.set('claude_memory_recall_preference', (args) => {
      asked.push(args);
      return args.prefKey === 'user_role' ? saved : null;
    });
    expect(await recall({ key: 'user_role', projectCwd: '/projects/other', profileId: 'p2' })).toEqual({ sessionId: 's1', requestId: 'm1', memory: saved });
    expect(await recall({ key: 'unknown' })).toEqual({ sessionId: 's1', requestId: 'm1', memory: null });
    expect(asked).toEqual([
      { profileId: 'p1', projectCwd: '/projects/a', ...kProvisioning, prefKey: 'user_role' },
      { profileId: 'p1', projectCwd: '/projects/a', ...kProvisioning, prefKey: 'unknown' },
    ]);
  });

  const failing = (): null => {
    throw new Error('tavrodb recall SELECT failed: TavroDB query returned HTTP 503: upstream');
  };
  it.each([
    ['the database fails', {}, failing, "Tavro couldn't read memory storage just now. Try again in a moment."],
    ['no memory database', { ports: { memoryProvisioning: async () => null } }, (): null => null, 'Memory storage is not set up for this profile yet.'],
  ] as const)('answers plain words when %s', async (_name, options, backend, text) => {
    await start(options as Parameters<typeof startAgentHarness>[0]);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' });
    harness.bridge.handlers.set('claude_memory_recall_preference', backend);
    expect(await recall({ key: 'user_role' })).toEqual({ sessionId: 's1', requestId: 'm1', error: text });
  });

  it('reads nothing for a session of another profile than the active one', async () => {
    await start();
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 's1' });
    const asked = vi.fn(() => null);
    harness.bridge.handlers.set('claude_memory_recall_preference', asked);
    harness.bridge.profile.activeProfileId = 'p2';
    const answer = await recall({ key: 'user_role' });
    expect(answer.error).toMatch(/signed-in profile/);
    expect(answer).not.toHaveProperty('memory');
    expect(asked).not.toHaveBeenCalled();
  });

  it.each([
    ['another agent', 'lmstudio', {}],
    ['interception off', 'claude-code', { settings: { claudeMemoryInterceptEnabled: false } }],
  ] as const)('is not offered to %s', async (_name, agentType, options) => {
    await start(options as Parameters<typeof startAgentHarness>[0]);
    scriptReadySpawns(harness, agentType);
    await harness.store.spawnSession('/projects/a', agentType, { localSessionId: 's1' });
    expect(spawnFrame().memoryRecall).toBe(false);
  });
});

describe('a new agent thread before start-up has read the profiles', () => {
  it('starts a new thread before start-up only under the real profile: a failed read shows its error, the next spawn reads again', async () => {
    const readProfile = vi.fn<() => Promise<string | null>>();
    const harness = await startAgentHarness({ profileIdForNewThread: readProfile });
    scriptReadySpawns(harness);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    harness.bridge.profile.activeProfileId = null;
    harness.bridge.profile.initialized = false;
    readProfile.mockRejectedValueOnce(new Error('database locked'));
    await expect(harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-early' })).resolves.toBeNull();
    expect(harness.store.getState().error).toBe('database locked');
    expect(harness.runtime.frames.filter((f) => f.method === 'provider_spawn')).toEqual([]);
    expect(harness.bridge.callsOf('create_agent_conversation')).toEqual([]);

    readProfile.mockImplementationOnce(async () => {
      harness.bridge.profile.activeProfileId = 'p-real';
      harness.bridge.profile.initialized = true;
      return 'p-real';
    });
    await expect(harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-late' })).resolves.toBe('thread-late');
    expect(harness.bridge.callsOf('create_agent_conversation').map((args) => args.profileId)).toEqual(['p-real']);
    expect(readProfile).toHaveBeenCalledTimes(2);
    await harness.close();
  });
});
