import { describe, expect, it } from 'vitest';
import { createTerminalArea } from './area';
import { createTerminalStore } from './terminalStore';
import { memoryStorage } from './testTerminals';
import type { TerminalBufferInfo } from './types';

function setup(active: () => string | null = () => 'p1') {
  const calls: string[] = [];
  const selected: string[] = [];
  const live = new Map<string, TerminalBufferInfo>();
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push(command);
    if (command === 'terminal_list_buffers') return [...live.values()];
    if (command === 'terminal_create_buffer') {
      const made: TerminalBufferInfo = {
        id: 't1',
        profileId: 'p1',
        instanceId: 'i1',
        title: (args.request as { title: string }).title,
        cwd: '/repo',
        command: null,
        cliKind: null,
        inferCliKind: true,
        launchMode: 'normal',
        sessionId: null,
        sessionResumable: false,
        cols: 100,
        rows: 28,
        status: 'running',
        createdAt: 9,
        updatedAt: 9,
      };
      live.set(made.id, made);
      return made;
    }
    if (command === 'terminal_kill') return null;
    if (command === 'terminal_list_agent_descriptors') return [];
    throw 'forget failed';
  };
  const deps = {
    invoke: invoke as never,
    listen: async () => () => {},
    activeProfileId: active,
    profileInitialized: () => true,
  };
  const store = createTerminalStore({
    ...deps,
    desktop: () => true,
    requireActiveProfileId: () => active() ?? 'none',
    projectRoot: () => null,
    storage: memoryStorage(),
  });
  const area = createTerminalArea({ ...deps, store, selectThread: (id) => void selected.push(id), requireProfileId: () => 'p1' });
  return { area, store, calls, selected };
}

describe('terminal threads', () => {
  it('opens a shell as the active, focused thread and lists it as a terminal row', async () => {
    const { area, store, selected } = setup();
    await area.createTerminalThread({ title: 'Terminal' });
    expect(selected).toEqual(['t1']);
    expect(store.getFocusRequest('t1')).toBe(1);
    expect(area.rows()).toEqual([
      { id: 't1', kind: 'terminal', title: 'Terminal', status: 'running', isLive: true, timestamp: 9, projectRoot: '/repo', cwd: '/repo' },
    ]);
  });

  it('archiving kills the buffer, drops it and forgets its agent, a failed forget ignored', async () => {
    const { area, store, calls } = setup();
    await area.createTerminalThread({ title: 'Terminal' });
    await area.archive(area.rows()[0]!);
    expect(calls.slice(-2)).toEqual(['terminal_kill', 'terminal_forget_agent']);
    expect(store.buffers()).toEqual([]);
  });

  it('empties the store on refresh without an active profile', async () => {
    let active: string | null = 'p1';
    const { area, store, calls } = setup(() => active);
    await area.createTerminalThread({ title: 'Terminal' });
    active = null;
    const before = calls.length;
    await area.refresh();
    expect(store.buffers()).toEqual([]);
    expect(calls.length).toBe(before);
  });
});
