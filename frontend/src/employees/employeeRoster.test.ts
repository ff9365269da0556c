import { describe, expect, it, vi } from 'vitest';
import { createArchivedEmployeeService, type ArchivedEmployeeService } from './archivedEmployees';
import { kOrderKey, readOrder, sortByOrder } from './employeeOrder';
import { createEmployeeRoster, type RosterDeps } from './employeeRoster';
import { mapEmployee, type Employee } from './records';

const employee = (id: string, name: string): Employee =>
  mapEmployee({ id, skill_slug: `${id}-slug`, name, mode: 'always_on', status: 'running', created_at: '', updated_at: '' });

function memoryStorage(seed: Record<string, string> = {}) {
  const items = new Map(Object.entries(seed));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

// The archive as the backend commands see it, over a recording invoke.
function archiveOver(invoke = vi.fn(async (_command: string, _args?: unknown): Promise<unknown> => null)) {
  const archive: ArchivedEmployeeService = createArchivedEmployeeService({ invoke: invoke as never, requireActiveProfileId: () => 'p1', now: () => 5_000 });
  return { invoke, archive };
}

function roster(overrides: Partial<RosterDeps> = {}, list: Employee[] = [employee('a', 'Ada'), employee('b', 'Bo')]) {
  const storage = memoryStorage();
  const remove = vi.fn(async () => {});
  const { invoke, archive } = archiveOver(vi.fn(async (command: string) => (command === 'list_archived_employees' ? [] : null)));
  const deps: RosterDeps = {
    service: { list: async () => list, get: async () => Promise.reject(new Error('unused')), remove },
    archive,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage,
    now: () => 9_000,
    log: () => {},
    ...overrides,
  };
  return { roster: createEmployeeRoster(deps), invoke, remove, storage };
}

describe('roster order', () => {
  const server = [employee('c', 'Cy'), employee('a', 'Ada'), employee('b', 'Bo'), employee('d', 'Al')];

  it('keeps the server order without a saved one, else saved first and the rest by name', () => {
    expect(sortByOrder(server, []).map((item) => item.id)).toEqual(['c', 'a', 'b', 'd']);
    expect(sortByOrder(server, ['b', 'gone', 'c']).map((item) => item.id)).toEqual(['b', 'c', 'a', 'd']);
  });

  it('moves the older unscoped order to the only profile once', () => {
    const storage = memoryStorage({ [kOrderKey]: JSON.stringify(['b', 7, 'a']) });
    expect(readOrder(storage, 'p1', 1)).toEqual(['b', 'a']);
    expect(storage.items.has(kOrderKey)).toBe(false);
    expect(storage.items.get(`${kOrderKey}:p1`)).toBe(JSON.stringify(['b', 7, 'a']));
    const shared = memoryStorage({ [kOrderKey]: '["b"]' });
    expect(readOrder(shared, 'p1', 2)).toEqual([]);
    expect(shared.items.has(kOrderKey)).toBe(true);
    expect(readOrder(memoryStorage({ [`${kOrderKey}:p1`]: '{"not":"a list"}' }), 'p1', 1)).toEqual([]);
  });

  it('saves a drag and keeps it over the next load', async () => {
    const { roster: store, storage } = roster();
    await store.refresh();
    store.reorder('b', 'a', 'before');
    expect(storage.items.get(`${kOrderKey}:p1`)).toBe('["b","a"]');
    await store.refresh();
    expect(store.employees().map((item) => item.id)).toEqual(['b', 'a']);
  });
});

describe('roster refresh', () => {
  it('drops a load started before clear', async () => {
    let release: (value: Employee[]) => void = () => {};
    const { roster: store } = roster({ service: { list: () => new Promise((resolve) => (release = resolve)), get: vi.fn(), remove: vi.fn() } });
    const loading = store.refresh();
    store.clear();
    release([employee('a', 'Ada')]);
    await loading;
    expect(store.employees()).toEqual([]);
    expect(store.rosterLoaded()).toBe(false);
  });

  it('keeps a loaded roster and shows no error when a background load fails', async () => {
    let fail = false;
    const { roster: store } = roster({
      service: { list: async () => (fail ? Promise.reject(new Error('Failed to list employees: Bad Gateway (502)')) : [employee('a', 'Ada')]), get: vi.fn(), remove: vi.fn() },
    });
    await store.refresh();
    fail = true;
    await store.refresh({ background: true });
    expect(store.employees()).toHaveLength(1);
    expect(store.view.getState().error).toBeNull();
    await store.refresh();
    expect(store.view.getState().error).toBe('Failed to list employees: Bad Gateway (502)');
  });
});

describe('delete with archive', () => {
  it('archives first and rolls the row back when the deployment deletion fails', async () => {
    const { invoke } = archiveOver();
    const failing = createEmployeeRoster({
      service: { list: async () => [employee('a', 'Ada')], get: vi.fn(), remove: async () => Promise.reject(new Error('Failed to delete employee: Conflict (409)')) },
      archive: createArchivedEmployeeService({ invoke: invoke as never, requireActiveProfileId: () => 'p1', now: () => 5_000 }),
      activeProfileId: () => 'p1',
      profileCount: () => 1,
      storage: memoryStorage(),
      log: () => {},
    });
    await failing.refresh();
    invoke.mockClear();
    await expect(failing.deleteEmployee('a', { wipeChats: false })).rejects.toThrow('Failed to delete employee: Conflict (409)');
    expect(invoke.mock.calls).toEqual([
      ['archive_employee', { profileId: 'p1', id: 'a', slug: 'a-slug', name: 'Ada', mode: 'always_on', avatarSeed: 'a-slug', archivedAt: 5_000 }],
      ['delete_archived_employee', { profileId: 'p1', id: 'a' }],
    ]);
    expect(failing.archived()).toEqual([]);
    expect(failing.employees()).toHaveLength(1);
  });

  it('on success shows the archived row and drops the roster entry', async () => {
    const { roster: store, invoke, remove } = roster();
    await store.refresh();
    await store.deleteEmployee('a', { wipeChats: false });
    expect(remove).toHaveBeenCalledWith('a');
    expect(store.employees().map((item) => item.id)).toEqual(['b']);
    expect(store.archived()).toEqual([{ id: 'a', slug: 'a-slug', name: 'Ada', mode: 'always_on', avatarSeed: 'a-slug', archivedAt: new Date(9_000).toISOString() }]);
    expect(invoke).toHaveBeenCalledWith('archive_employee', expect.objectContaining({ id: 'a' }));
  });

  it('wipes the chats only after the deployment is gone, then drops the archived row', async () => {
    const forgetChats = vi.fn();
    const { roster: store, invoke } = roster({ forgetChats });
    await store.refresh();
    invoke.mockClear();
    expect(await store.deleteEmployee('b', { wipeChats: true })).toEqual({ chatsKept: false });
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(['archive_employee', 'delete_conversations_by_employee', 'delete_archived_employee']);
    expect(forgetChats).toHaveBeenCalledWith('b');
    expect(store.archived()).toEqual([]);
  });

  it('refuses a delete of an id not on the roster and touches nothing', async () => {
    const { roster: store, invoke, remove } = roster();
    await store.refresh();
    invoke.mockClear();
    await expect(store.deleteEmployee('nobody', { wipeChats: true })).rejects.toThrow('Employee nobody not found');
    expect(invoke).not.toHaveBeenCalled();
    expect(remove).not.toHaveBeenCalled();
    expect(store.employees().map((item) => item.id)).toEqual(['a', 'b']);
  });

  it('leaves no archived row that a refresh read while the delete with the wipe ran', async () => {
    let stored: unknown[] = [];
    let release: () => void = () => {};
    const invoke = vi.fn(async (command: string) => {
      if (command === 'archive_employee') stored = [{ id: 'b', slug: 'b-slug', name: 'Bo', mode: 'always_on', avatar_seed: 'b-slug', archived_at: 5_000 }];
      if (command === 'delete_archived_employee') stored = [];
      if (command === 'list_archived_employees') return stored;
      if (command === 'delete_conversations_by_employee') await new Promise<void>((resolve) => (release = resolve));
      return null;
    });
    const { roster: store } = roster({ archive: archiveOver(invoke).archive });
    await store.refresh();
    const deleting = store.deleteEmployee('b', { wipeChats: true });
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('delete_conversations_by_employee', expect.anything()));
    // The sidebar's refresh lands while the row stands; its answer comes after the wipe.
    const refreshing = store.refresh({ background: true });
    await vi.waitFor(() => expect(invoke.mock.calls.filter(([command]) => command === 'list_archived_employees')).toHaveLength(2));
    release();
    expect(await deleting).toEqual({ chatsKept: false });
    await refreshing;
    expect(store.archived()).toEqual([]);
  });

  it('keeps every chat when the deployment deletion fails with the wipe asked for', async () => {
    const { invoke } = archiveOver();
    const forgetChats = vi.fn();
    const failing = createEmployeeRoster({
      service: { list: async () => [employee('a', 'Ada')], get: vi.fn(), remove: async () => Promise.reject(new Error('Failed to delete employee: Forbidden (403)')) },
      archive: createArchivedEmployeeService({ invoke: invoke as never, requireActiveProfileId: () => 'p1', now: () => 5_000 }),
      activeProfileId: () => 'p1',
      profileCount: () => 1,
      storage: memoryStorage(),
      forgetChats,
      log: () => {},
    });
    await failing.refresh();
    invoke.mockClear();
    await expect(failing.deleteEmployee('a', { wipeChats: true })).rejects.toThrow('Forbidden (403)');
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(['archive_employee', 'delete_archived_employee']);
    expect(forgetChats).not.toHaveBeenCalled();
    expect(failing.employees()).toHaveLength(1);
  });

  it('keeps the archived row when the wipe fails, so the removal can be finished later', async () => {
    const { roster: store, invoke } = roster();
    await store.refresh();
    invoke.mockImplementation(async (command: string) => {
      if (command === 'delete_conversations_by_employee') throw new Error('disk full');
      return command === 'list_archived_employees' ? [] : null;
    });
    invoke.mockClear();
    expect(await store.deleteEmployee('a', { wipeChats: true })).toEqual({ chatsKept: true });
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(['archive_employee', 'delete_conversations_by_employee']);
    expect(store.employees().map((item) => item.id)).toEqual(['b']);
    expect(store.archived().map((row) => row.id)).toEqual(['a']);
  });

  it('lists archived rows with the page names and ISO times', async () => {
    const { archive } = archiveOver(vi.fn(async () => [{ id: 'x', slug: 's', name: 'N', mode: 'cron', avatar_seed: 'seed', archived_at: 3_000 }]));
    expect(await archive.list()).toEqual([{ id: 'x', slug: 's', name: 'N', mode: 'cron', avatarSeed: 'seed', archivedAt: '1970-01-01T00:00:03.000Z' }]);
  });
});
