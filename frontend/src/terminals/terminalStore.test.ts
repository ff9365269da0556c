import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EventCallback } from '../bridge/invoke';
import { memoryStorage } from './testTerminals';
import { createTerminalStore, kCliLaunchModeKey, type TerminalStoreDeps } from './terminalStore';
import type { TerminalAgentDescriptor, TerminalBufferInfo } from './types';

function info(id: string, extra: Partial<TerminalBufferInfo> = {}): TerminalBufferInfo {
  return {
    id,
    profileId: 'p1',
    instanceId: `${id}-i1`,
    title: 'Terminal',
    cwd: '/work',
    command: null,
    cliKind: null,
    inferCliKind: true,
    launchMode: 'normal',
    sessionId: null,
    sessionResumable: false,
    cols: 100,
    rows: 28,
    status: 'running',
    createdAt: 1,
    updatedAt: 1,
    ...extra,
  };
}

// A backend that answers the buffer commands from a table and records every call.
function setup(options: { storage?: Storage; active?: () => string | null; desktop?: boolean } = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, EventCallback<unknown>>();
  const answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  let created = 0;
  const live = new Map<string, TerminalBufferInfo>();
  answers.set('terminal_list_buffers', () => [...live.values()]);
  answers.set('terminal_create_buffer', (args) => {
    const request = args.request as Record<string, unknown>;
    created += 1;
    const made = info((request.id as string) ?? `b${created}`, {
      title: (request.title as string) ?? 'Terminal',
      cliKind: (request.cliKind as TerminalBufferInfo['cliKind']) ?? null,
      launchMode: request.launchMode as TerminalBufferInfo['launchMode'],
      createdAt: created,
    });
    live.set(made.id, made);
    return made;
  });
  const deps: TerminalStoreDeps = {
    invoke: (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      const answer = answers.get(command);
      if (answer === undefined) throw `no answer for ${command}`;
      return answer(args);
    }) as TerminalStoreDeps['invoke'],
    listen: async (event, callback) => {
      listeners.set(event, callback as EventCallback<unknown>);
      return () => listeners.delete(event);
    },
    desktop: () => options.desktop ?? true,
    activeProfileId: options.active ?? (() => 'p1'),
    requireActiveProfileId: () => (options.active ?? (() => 'p1'))() ?? 'none',
    profileInitialized: () => true,
    projectRoot: () => '/project',
    storage: options.storage ?? memoryStorage(),
    now: () => 500,
  };
  const store = createTerminalStore(deps);
  const sent = (command: string) => calls.filter((call) => call.command === command).map((call) => call.args);
  return { store, calls, answers, listeners, sent };
}

describe('terminal store', () => {
  it.each([
    ['yolo', 'yolo'],
    ['YOLO', 'normal'],
    ['normal', 'normal'],
    [null, 'normal'],
  ])('reads the stored launch mode %s as %s', (value, expected) => {
    const storage = memoryStorage();
    if (value !== null) storage.setItem(kCliLaunchModeKey, value);
    expect(setup({ storage }).store.defaultCliLaunchMode()).toBe(expected);
  });

  it('reads "normal" when local storage throws, and ignores a failed write', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    } as unknown as Storage;
    const { store } = setup({ storage: broken });
    expect(store.defaultCliLaunchMode()).toBe('normal');
    store.setDefaultCliLaunchMode('yolo');
    expect(store.defaultCliLaunchMode()).toBe('yolo');
  });

  it('creates a buffer of 100 × 28 in the open project, a CLI terminal in the default mode with its title', async () => {
    const { store, sent } = setup();
    store.setDefaultCliLaunchMode('yolo');
    await store.createBuffer({ title: 'Terminal', command: 'bash' });
    await store.createBuffer({ cliKind: 'claude', command: 'ignored' });
    const [shell, claude] = sent('terminal_create_buffer');
    expect(shell).toEqual({
      profileId: 'p1',
      request: { title: 'Terminal', command: 'bash', cliKind: null, launchMode: 'normal', resume: false, inferCliKind: true, cwd: '/project', cols: 100, rows: 28 },
    });
    expect(claude!.request).toEqual({
      title: 'Claude Code CLI',
      cliKind: 'claude',
      launchMode: 'yolo',
      resume: false,
      inferCliKind: true,
      cwd: '/project',
      cols: 100,
      rows: 28,
    });
    expect(store.buffers().map((buffer) => buffer.id)).toEqual(['b2', 'b1']);
  });

  it('fails write, resize, signal, kill and capture for an unknown id without calling the backend', async () => {
    const { store, calls } = setup();
    await expect(store.write('nope', 'x')).rejects.toThrow('Terminal buffer not found: nope');
    await expect(store.resize('nope', 10, 10)).rejects.toThrow('Terminal buffer not found: nope');
    await expect(store.signal('nope', 'interrupt')).rejects.toThrow('Terminal buffer not found: nope');
    await expect(store.kill('nope')).rejects.toThrow('Terminal buffer not found: nope');
    await expect(store.captureSessionId('nope')).rejects.toThrow('Terminal buffer not found: nope');
    expect(calls).toEqual([]);
  });

  it("sends the buffer's own profile, keeps a killed buffer as exited until removed locally", async () => {
    const { store, answers, sent } = setup();
    answers.set('terminal_list_buffers', () => [info('t1', { profileId: 'p-old' })]);
    answers.set('terminal_write', () => null);
    answers.set('terminal_kill', () => null);
    await store.init();
    await store.sendLine('t1', 'echo hi');
    expect(sent('terminal_write')).toEqual([{ profileId: 'p-old', bufferId: 't1', data: 'echo hi\r' }]);
    await store.kill('t1');
    expect(store.getBuffer('t1')).toMatchObject({ status: 'exited', updatedAt: 500 });
    store.requestFocus('t1');
    store.removeLocal('t1');
    expect(store.buffers()).toEqual([]);
    expect(store.getFocusRequest('t1')).toBe(0);
  });

  it('marks a stored buffer exited on the exit event and drops a listing for a profile no longer active', async () => {
    let active: string | null = 'p1';
    const { store, answers, listeners } = setup({ active: () => active });
    answers.set('terminal_list_buffers', () => [info('t1')]);
    await store.init();
    listeners.get('terminal://exit')!({ event: 'terminal://exit', payload: { bufferId: 't1' } });
    listeners.get('terminal://exit')!({ event: 'terminal://exit', payload: { bufferId: 'other' } });
    expect(store.getBuffer('t1')?.status).toBe('exited');
    expect(store.getBuffer('other')).toBeUndefined();
    answers.set('terminal_list_buffers', () => {
      active = 'p2';
      return [info('t9')];
    });
    await store.init();
    expect(store.getBuffer('t9')).toBeUndefined();
    expect(store.getBuffer('t1')).toBeDefined();
  });

  it('restarts a CLI terminal with its CLI title, the stored instance id and focus', async () => {
    const { store, answers, sent } = setup();
    answers.set('terminal_list_buffers', () => [
      info('t1', { cliKind: 'claude', title: 'renamed by the screen', launchMode: 'normal', sessionId: 's-1', instanceId: 'inst-7' }),
    ]);
    answers.set('terminal_restart_buffer', () => info('t1', { cliKind: 'claude', instanceId: 'inst-8' }));
    await store.init();
    await store.restartBuffer('t1', { launchMode: 'yolo' });
    expect(sent('terminal_restart_buffer')).toEqual([
      {
        profileId: 'p1',
        bufferId: 't1',
        request: {
          title: 'Claude Code CLI',
          cliKind: 'claude',
          inferCliKind: true,
          launchMode: 'yolo',
          sessionId: 's-1',
          expectedInstanceId: 'inst-7',
          cwd: '/work',
        },
      },
    ]);
    expect(store.getBuffer('t1')?.instanceId).toBe('inst-8');
    expect(store.getFocusRequest('t1')).toBe(1);
  });

  it('changes the title locally only when it differs', async () => {
    const { store, answers } = setup();
    answers.set('terminal_list_buffers', () => [info('t1', { title: 'bash', updatedAt: 7 })]);
    await store.init();
    store.setBufferTitle('t1', 'bash');
    expect(store.getBuffer('t1')?.updatedAt).toBe(7);
    store.setBufferTitle('t1', 'vim');
    expect(store.getBuffer('t1')).toMatchObject({ title: 'vim', updatedAt: 500 });
  });

  it('asks for the Claude version once per page life, keeping a failure as nothing', async () => {
    const { store, answers, sent } = setup();
    answers.set('terminal_claude_version', () => {
      throw 'spawn failed';
    });
    expect(await store.getClaudeCliVersion()).toBeNull();
    expect(await store.getClaudeCliVersion()).toBeNull();
    expect(sent('terminal_claude_version')).toHaveLength(1);
  });

  it('does nothing outside the desktop shell', async () => {
    const { store, calls } = setup({ desktop: false });
    await store.init();
    await store.restoreAgents();
    expect(await store.listAgentDescriptors()).toEqual([]);
    expect(calls).toEqual([]);
  });

  describe('Codex session capture', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('retries 10 times 3 s apart and then leaves the terminal alone', async () => {
      const { store, answers, sent } = setup();
      answers.set('terminal_capture_session_id', () => {
        throw 'not yet';
      });
      await store.createBuffer({ cliKind: 'codex' });
      await vi.advanceTimersByTimeAsync(2_999);
      expect(sent('terminal_capture_session_id')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(sent('terminal_capture_session_id')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(27_000);
      expect(sent('terminal_capture_session_id')).toHaveLength(10);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(sent('terminal_capture_session_id')).toHaveLength(10);
    });

    it('stops once an id is captured and stores it as resumable', async () => {
      const { store, answers, sent } = setup();
      let tries = 0;
      answers.set('terminal_capture_session_id', () => (++tries < 3 ? null : '0199aa00-0000-7000-8000-000000000001'));
      const created = await store.createBuffer({ cliKind: 'codex' });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(sent('terminal_capture_session_id')).toHaveLength(3);
      expect(store.getBuffer(created.id)).toMatchObject({ sessionId: '0199aa00-0000-7000-8000-000000000001', sessionResumable: true });
    });

    it('stops when the terminal no longer runs', async () => {
      const { store, answers, listeners, sent } = setup();
      answers.set('terminal_capture_session_id', () => null);
      const created = await store.createBuffer({ cliKind: 'codex' });
      await vi.advanceTimersByTimeAsync(3_000);
      listeners.get('terminal://exit')!({ event: 'terminal://exit', payload: { bufferId: created.id } });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(sent('terminal_capture_session_id')).toHaveLength(1);
    });
  });

  it('reopens resumable agents once, forgets the rest, skips those not restored and goes on after a failure', async () => {
    const { store, answers, sent } = setup();
    const descriptor = (id: string, extra: Partial<TerminalAgentDescriptor>): TerminalAgentDescriptor => ({
      id,
      profileId: 'p1',
      title: `agent ${id}`,
      cliKind: 'claude',
      launchMode: 'yolo',
      cwd: '/repo',
      sessionId: `s-${id}`,
      sessionResumable: true,
      autoRestore: true,
      createdAt: 1,
      updatedAt: 1,
      ...extra,
    });
    answers.set('terminal_list_buffers', () => [info('open')]);
    answers.set('terminal_list_agent_descriptors', () => [
      descriptor('stale', { sessionResumable: false }),
      descriptor('manual', { autoRestore: false }),
      descriptor('open', {}),
      descriptor('broken', {}),
      descriptor('good', {}),
    ]);
    answers.set('terminal_forget_agent', () => {
      throw 'forget failed';
    });
    const create = answers.get('terminal_create_buffer')!;
    answers.set('terminal_create_buffer', (args) => {
      if ((args.request as { id: string }).id === 'broken') throw 'spawn failed';
      return create(args);
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.init();
    await store.restoreAgents();
    expect(sent('terminal_forget_agent')).toEqual([{ profileId: 'p1', bufferId: 'stale' }]);
    expect(sent('terminal_create_buffer').map((args) => args.request)).toEqual([
      expect.objectContaining({ id: 'broken' }),
      {
        id: 'good',
        title: 'agent good',
        cliKind: 'claude',
        launchMode: 'yolo',
        resume: true,
        sessionId: 's-good',
        sessionResumable: true,
        inferCliKind: true,
        cwd: '/repo',
        cols: 100,
        rows: 28,
      },
    ]);
    expect(errors).toHaveBeenCalledWith('Failed to restore terminal agent broken', 'spawn failed');
    errors.mockRestore();
  });
});

describe('a new terminal before start-up has read the profiles', () => {
  it('fails with the failed read and files the next one under the real profile, never the placeholder', async () => {
    // The profile store before start-up: reads get the placeholder, a new record waits for the registry.
    const profile = { active: null as string | null, initialized: false };
    const readProfile = vi.fn<() => Promise<string>>();
    readProfile.mockRejectedValueOnce(new Error('database locked'));
    readProfile.mockImplementationOnce(async () => {
      Object.assign(profile, { active: 'a', initialized: true });
      return 'a';
    });
    const calls: { command: string; args: Record<string, unknown> }[] = [];
    const store = createTerminalStore({
      invoke: (async (command: string, args: Record<string, unknown> = {}) => {
        calls.push({ command, args });
        if (command === 'terminal_list_buffers') return [];
        return info('b1', { profileId: String(args.profileId) });
      }) as TerminalStoreDeps['invoke'],
      listen: async () => () => {},
      desktop: () => true,
      activeProfileId: () => profile.active,
      requireActiveProfileId: () => profile.active ?? 'profile-inaugural-migration',
      profileIdForNewRecord: readProfile,
      profileInitialized: () => profile.initialized,
      projectRoot: () => null,
      storage: memoryStorage(),
    });
    await expect(store.createBuffer()).rejects.toThrow('database locked');
    expect(calls).toEqual([]);
    await store.createBuffer();
    expect(calls.map((call) => [call.command, call.args.profileId])).toEqual([
      ['terminal_list_buffers', 'a'],
      ['terminal_create_buffer', 'a'],
    ]);
  });
});
