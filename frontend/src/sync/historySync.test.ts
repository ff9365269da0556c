import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TavroDbClient } from '../api/tavroDb';
import {
  chooseBranch,
  createHistorySync,
  jittered,
  kSyncFailedText,
  nextSyncDelayMs,
  resolveHistorySyncDestination,
  type HistorySyncDeps,
} from './historySync';
import { createPrivacyStore } from '../conversations/privacyStore';
import { createChatCommands } from '../conversations/commands';
import { createTestBridge } from '../test/testBridge';
import { memoryArea } from '../test/memoryArea';
import { deferred } from '../test/deferred';

const quiet = { info: () => {}, warn: () => {}, error: () => {}, debug: () => {} };
const destinationOf = (projectId: string) => ({ projectId, branchId: 'br', databaseName: 'tavro_desktop_history' });

type Settings = Record<string, unknown>;

function harness(
  options: {
    settings?: Settings;
    profiles?: string[];
    active?: string;
    client?: Partial<TavroDbClient>;
    excludedConversationIds?: HistorySyncDeps['excludedConversationIds'];
  } = {},
) {
  const settings: Settings = {
    historySyncEnabled: true,
    historySyncDestinations: {},
    historySyncProjectId: null,
    historySyncBranchId: null,
    historySyncDatabaseName: null,
    historySyncLastSyncedAt: null,
    ...options.settings,
  };
  const state = { active: options.active ?? 'A', profiles: options.profiles ?? ['A'], visible: true };
  // What each run of a profile answers: a queued count (one row pushed), the counts, or an error.
  const answers = new Map<string, Array<number | Error | { pushed: number; queued: number }>>();
  const pending = new Map<string, number>();
  const runs: string[] = [];
  const holds = new Map<string, () => void>();
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const profileId = String(args?.profileId);
    if (command === 'history_sync_pending_count') return pending.get(profileId) ?? 0;
    if (command === 'history_sync_run_now') {
      runs.push(profileId);
      const hold = holds.get(profileId);
      if (hold !== undefined) await new Promise<void>((resolve) => holds.set(profileId, resolve));
      const next = answers.get(profileId)?.shift() ?? 0;
      if (next instanceof Error) throw next;
      const counts = typeof next === 'number' ? { pushed: 1, queued: next } : next;
      return { pushed: counts.pushed, pulled: 2, backfilled: 3, queued: counts.queued, conflicts: 0 };
    }
    return null;
  });
  const client: TavroDbClient = {
    profileId: null,
    listOrganizations: vi.fn(async () => []),
    listProjects: vi.fn(async () => []),
    createProject: vi.fn(async (name: string) => ({ id: 'p-new', name, default_branch_id: null })),
    getProject: vi.fn(),
    deleteProject: vi.fn(),
    listBranches: vi.fn(async () => []),
    createBranch: vi.fn(async (_project: string, name: string) => ({ id: 'b-new', name, is_default: false })),
    getBranch: vi.fn(),
    getConnectionString: vi.fn(),
    listDatabases: vi.fn(async () => []),
    createDatabase: vi.fn(async (_p: string, branchId: string, name: string) => ({ id: 'd', name, branch_id: branchId })),
    getDatabase: vi.fn(),
    runSql: vi.fn(async () => ({ columns: [], row_count: 1, rows: [] })),
    ...options.client,
  } as TavroDbClient;
  const clientsFor: string[] = [];
  const deps: HistorySyncDeps = {
    desktop: true,
    invoke: invoke as never,
    settings: {
      get: ((key: string) => settings[key]) as never,
      set: (async (key: string, value: unknown) => {
        settings[key] = value;
      }) as never,
    },
    activeProfileId: () => state.active,
    requireActiveProfileId: () => state.active,
    profileIds: () => state.profiles,
    excludedConversationIds: options.excludedConversationIds ?? (() => ['private-1']),
    databaseClient: (profileId) => {
      clientsFor.push(profileId);
      return client;
    },
    pageVisible: () => state.visible,
    random: () => 0.5,
    now: () => 1_700_000_000_000,
    sleep: async () => {},
    log: quiet,
  };
  const sync = createHistorySync(deps);
  const hold = (profileId: string) => holds.set(profileId, () => {});
  const release = (profileId: string) => {
    const resolve = holds.get(profileId);
    holds.delete(profileId);
    resolve?.();
  };
  return { sync, settings, state, answers, pending, runs, invoke, client, clientsFor, hold, release };
}

const runCount = (runs: string[], profileId: string) => runs.filter((entry) => entry === profileId).length;

describe('the schedule', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('doubles from 15 s to the 300 s cap and jitters within ±20 %', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map((failures) => nextSyncDelayMs(15_000, failures))).toEqual([
      15_000, 30_000, 60_000, 120_000, 240_000, 300_000, 300_000, 300_000,
    ]);
    expect(nextSyncDelayMs(1, 40, Number.MAX_SAFE_INTEGER)).toBe(2 ** 16);
    expect(jittered(15_000, () => 0)).toBe(12_000);
    expect(jittered(15_000, () => 0.999999)).toBe(18_000);
    for (let sample = 0; sample < 200; sample += 1) {
      const delay = jittered(60_000);
      expect(delay).toBeGreaterThanOrEqual(48_000);
      expect(delay).toBeLessThanOrEqual(72_000);
    }
  });

  it('with sync off nothing starts; turning it on runs at once', async () => {
    const h = harness({ settings: { historySyncEnabled: false, historySyncDestinations: { A: destinationOf('pa') } } });
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    h.sync.startHistorySync();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.runs).toEqual([]);
    h.settings.historySyncEnabled = true;
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.runs).toEqual(['A']);
    expect(h.invoke).toHaveBeenCalledWith('history_sync_run_now', {
      profileId: 'A',
      ...destinationOf('pa'),
      excludedConversationIds: ['private-1'],
    });
    expect(h.settings.historySyncLastSyncedAt).toBe(1_700_000_000_000);
  });

  it('backs off after failures and returns to 15 s after a success', async () => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') } } });
    h.answers.set('A', [new Error('down'), new Error('down'), new Error('down'), 0]);
    h.sync.startHistorySync();
    await vi.advanceTimersByTimeAsync(0);
    // Between each pair of runs: 30 s, 60 s, 120 s (the fixed random gives the middle of the band), then 15 s.
    for (const gap of [30_000, 60_000, 120_000, 15_000]) {
      const before = h.runs.length;
      await vi.advanceTimersByTimeAsync(gap - 1);
      expect(h.runs.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(h.runs.length).toBe(before + 1);
    }
  });

  it('tells the settings screen a run is in flight, why the last one failed and when it tries again', async () => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') } } });
    h.answers.set('A', [new Error('HTTP 503 {"error":"down"}'), 0]);
    h.hold('A');
    h.sync.startHistorySync();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.sync.status.getState().A).toEqual({ running: true, failure: null, retryAt: null });
    h.release('A');
    await vi.advanceTimersByTimeAsync(0);
    // The raw answer stays in the log; the screen gets the plain sentence and the next attempt.
    expect(h.sync.status.getState().A).toEqual({ running: false, failure: kSyncFailedText, retryAt: 1_700_000_000_000 + 30_000 });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.sync.status.getState().A).toEqual({ running: false, failure: null, retryAt: null });
  });

  it.each([
    ['its summary', 2, null],
    ['its error', new Error('remote unreachable'), 'remote unreachable'],
  ] as const)('a second run while one is in flight starts nothing and gets %s', async (_what, answer, failure) => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') } } });
    h.answers.set('A', [answer]);
    h.hold('A');
    const first = h.sync.runHistorySyncNow('A');
    await vi.advanceTimersByTimeAsync(0);
    const second = h.sync.runHistorySyncNow('A');
    h.release('A');
    if (failure !== null) {
      await expect(first).rejects.toThrow(failure);
      await expect(second).rejects.toThrow(failure);
    } else {
      expect(await second).toEqual({ pushed: 1, pulled: 2, backfilled: 3, queued: 2, conflicts: 0 });
      expect(await first).toEqual(await second);
    }
    expect(h.runs).toEqual(['A']);
  });

  it('a background worker whose run pushed nothing stops: what is left is held back or parked', async () => {
    const h = harness({
      profiles: ['A', 'B'],
      settings: { historySyncDestinations: { A: destinationOf('pa'), B: destinationOf('pb') } },
    });
    h.pending.set('B', 1);
    h.answers.set('B', [{ pushed: 0, queued: 1 }]);
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(runCount(h.runs, 'B')).toBe(1);
    expect(h.sync.workerProfiles()).toEqual(['A']);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(runCount(h.runs, 'B')).toBe(1);
  });

  it('no run sends its exclusions before the privacy records are read', async () => {
    const area = memoryArea(JSON.stringify({ hidden: { excludeHistorySync: true }, secret: { privileged: true } }));
    const read = deferred<void>();
    const realRead = area.read;
    area.read = async () => {
      await read.promise;
      return realRead();
    };
    const privacy = createPrivacyStore({ area, commands: createChatCommands(createTestBridge().bridge) });
    const h = harness({
      settings: { historySyncDestinations: { A: destinationOf('pa') } },
      excludedConversationIds: async () => {
        await privacy.ready();
        return privacy.excludedHistorySyncIds();
      },
    });
    // The sign-in check starts the worker before the chat state loads the records.
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    const manual = h.sync.runHistorySyncNow('A');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.runs).toEqual([]);
    const loading = privacy.load();
    read.resolve();
    await loading;
    await manual;
    const sent = h.invoke.mock.calls.filter(([command]) => command === 'history_sync_run_now').map(([, args]) => (args as { excludedConversationIds: string[] }).excludedConversationIds);
    expect(sent).toEqual([['hidden', 'secret']]);
  });

  it('a privacy read that fails starts no run, and the next tick reads again', async () => {
    const area = memoryArea(JSON.stringify({ hidden: { excludeHistorySync: true } }));
    area.failReads = true;
    const privacy = createPrivacyStore({ area, commands: createChatCommands(createTestBridge().bridge) });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await privacy.load();
    const h = harness({
      settings: { historySyncDestinations: { A: destinationOf('pa') } },
      excludedConversationIds: async () => {
        await privacy.ready();
        return privacy.excludedHistorySyncIds();
      },
    });
    await expect(h.sync.runHistorySyncNow('A')).rejects.toThrow('The privacy settings could not be read.');
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.runs).toEqual([]);
    area.failReads = false;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.runs.length).toBeGreaterThan(0);
    expect(h.invoke.mock.calls.find(([command]) => command === 'history_sync_run_now')?.[1]).toMatchObject({ excludedConversationIds: ['hidden'] });
  });

  it('a background profile with queued rows keeps a 60 s worker until a run reports 0', async () => {
    const h = harness({
      profiles: ['A', 'B'],
      settings: { historySyncDestinations: { A: destinationOf('pa'), B: destinationOf('pb') } },
    });
    h.pending.set('B', 5);
    h.answers.set('B', [5, 3, 0]);
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.sync.workerProfiles().sort()).toEqual(['A', 'B']);
    expect(runCount(h.runs, 'B')).toBe(1);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(runCount(h.runs, 'B')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(runCount(h.runs, 'B')).toBe(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runCount(h.runs, 'B')).toBe(3);
    expect(h.sync.workerProfiles()).toEqual(['A']);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(runCount(h.runs, 'B')).toBe(3);
  });

  it.each([
    [5, ['A', 'B']],
    [0, ['B']],
  ])('switching A to B with %i queued for A keeps %j', async (queued, kept) => {
    const h = harness({
      profiles: ['A', 'B'],
      settings: { historySyncDestinations: { A: destinationOf('pa'), B: destinationOf('pb') } },
    });
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    h.pending.set('A', queued);
    h.state.active = 'B';
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(runCount(h.runs, 'B')).toBe(1);
    expect(h.sync.workerProfiles().sort()).toEqual(kept);
  });

  it('signing out or turning sync off stops every worker', async () => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') } } });
    h.sync.reconcile({ settingsLoaded: true, signedIn: true });
    await vi.advanceTimersByTimeAsync(0);
    h.sync.reconcile({ settingsLoaded: true, signedIn: false });
    expect(h.sync.workerProfiles()).toEqual([]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.runs).toEqual(['A']);
  });

  it('outside the desktop shell calls nothing', async () => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') } } });
    const browser = createHistorySync({
      desktop: false,
      invoke: h.invoke as never,
      settings: { get: ((key: string) => h.settings[key]) as never, set: vi.fn() as never },
      activeProfileId: () => 'A',
      requireActiveProfileId: () => 'A',
      profileIds: () => ['A'],
      excludedConversationIds: () => [],
      databaseClient: () => h.client,
      log: quiet,
    });
    browser.reconcile({ settingsLoaded: true, signedIn: true });
    expect(await browser.runHistorySyncNow()).toEqual({ pushed: 0, pulled: 0, backfilled: 0, queued: 0, conflicts: 0 });
    expect(await browser.historySyncPendingCount('A')).toBe(0);
    await browser.wipeHistorySyncRemote('tavro_desktop_history');
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.invoke).not.toHaveBeenCalled();
  });
});

describe('destinations', () => {
  const legacy = { projectId: 'lp', branchId: 'lb', databaseName: 'ld' };

  it('adopts the legacy destination with one profile only', () => {
    expect(resolveHistorySyncDestination('A', {}, legacy, 1)).toEqual({
      destination: { projectId: 'lp', branchId: 'lb', databaseName: 'ld' },
      adoptedFromLegacy: true,
    });
    expect(resolveHistorySyncDestination('A', {}, legacy, 2)).toBeNull();
    expect(resolveHistorySyncDestination('A', {}, { ...legacy, branchId: '' }, 1)).toBeNull();
    expect(resolveHistorySyncDestination('A', { A: destinationOf('own') }, legacy, 1)).toEqual({
      destination: destinationOf('own'),
      adoptedFromLegacy: false,
    });
    expect(resolveHistorySyncDestination('A', { A: { projectId: 7 } }, legacy, 2)).toBeNull();
  });

  it('stores an adopted destination without provisioning', async () => {
    const h = harness({ settings: { historySyncProjectId: 'lp', historySyncBranchId: 'lb', historySyncDatabaseName: 'ld' } });
    expect(await h.sync.ensureHistorySyncProvisioned('A')).toEqual({ projectId: 'lp', branchId: 'lb', databaseName: 'ld' });
    expect(h.settings.historySyncDestinations).toEqual({ A: { projectId: 'lp', branchId: 'lb', databaseName: 'ld' } });
    expect(h.client.listProjects).not.toHaveBeenCalled();
  });

  it('prefers "production", then the default, then the project default id, then the first', () => {
    const branch = (id: string, name: string, isDefault = false) => ({ id, name, is_default: isDefault });
    const project = { default_branch_id: 'b3' };
    expect(chooseBranch([branch('b1', 'x'), branch('b2', 'main', true), branch('b4', 'production')], project)?.id).toBe('b4');
    expect(chooseBranch([branch('b1', 'x'), branch('b3', 'y'), branch('b2', 'main', true)], project)?.id).toBe('b2');
    expect(chooseBranch([branch('b1', 'x'), branch('b3', 'y')], project)?.id).toBe('b3');
    expect(chooseBranch([branch('b1', 'x'), branch('b5', 'y')], project)?.id).toBe('b1');
    expect(chooseBranch([], project)).toBeNull();
  });
});

describe('provisioning', () => {
  it('reuses the project and branch, creates the database and probes as the provisioned profile', async () => {
    const h = harness({
      active: 'A',
      profiles: ['A', 'B'],
      client: {
        listProjects: vi.fn(async () => [
          { id: 'other', name: 'other', default_branch_id: null },
          { id: 'p1', name: 'speech-text', default_branch_id: 'b-default' },
        ]),
        listBranches: vi.fn(async () => [
          { id: 'b-default', name: 'main', is_default: true },
          { id: 'b-prod', name: 'production', is_default: false },
        ]),
      },
    });
    expect(await h.sync.ensureHistorySyncProvisioned('B')).toEqual({ projectId: 'p1', branchId: 'b-prod', databaseName: 'tavro_desktop_history' });
    expect(h.client.createProject).not.toHaveBeenCalled();
    expect(h.client.createDatabase).toHaveBeenCalledWith('p1', 'b-prod', 'tavro_desktop_history');
    expect(h.client.runSql).toHaveBeenCalledWith('p1', 'b-prod', 'tavro_desktop_history', 'SELECT 1', true);
    expect(new Set(h.clientsFor)).toEqual(new Set(['B']));
    expect(h.settings.historySyncDestinations).toEqual({ B: { projectId: 'p1', branchId: 'b-prod', databaseName: 'tavro_desktop_history' } });
  });

  it('creates the project and its branch when there are none, and waits on an existing database too', async () => {
    const listBranches = vi.fn().mockResolvedValueOnce([]).mockResolvedValueOnce([]);
    const h = harness({
      client: {
        listBranches,
        listDatabases: vi.fn(async () => [{ id: 'd', name: 'tavro_desktop_history', branch_id: 'b-new' }]),
      },
    });
    expect(await h.sync.ensureHistorySyncProvisioned('A')).toEqual({ projectId: 'p-new', branchId: 'b-new', databaseName: 'tavro_desktop_history' });
    expect(h.client.createProject).toHaveBeenCalledWith('speech-text');
    expect(h.client.createBranch).toHaveBeenCalledWith('p-new', 'production');
    expect(h.client.createDatabase).not.toHaveBeenCalled();
    expect(h.client.runSql).toHaveBeenCalledTimes(1);
  });

  it('retries "database not ready" and fails at once on another text, storing nothing', async () => {
    const notReady = vi.fn().mockRejectedValueOnce(new Error('TavroDB query returned HTTP 400: database not ready')).mockResolvedValue({});
    const h = harness({ client: { runSql: notReady } });
    await h.sync.ensureHistorySyncProvisioned('A');
    expect(notReady).toHaveBeenCalledTimes(2);

    const refused = vi.fn().mockRejectedValue(new Error('TavroDB query returned HTTP 401: no'));
    const other = harness({ client: { runSql: refused } });
    await expect(other.sync.ensureHistorySyncProvisioned('A')).rejects.toThrow('TavroDB query returned HTTP 401: no');
    expect(refused).toHaveBeenCalledTimes(1);
    expect(other.settings.historySyncDestinations).toEqual({});
  });

  it('gives the exact message after 180 s of a database that never comes up', async () => {
    const h = harness({ client: { runSql: vi.fn().mockRejectedValue(new Error('connection refused')) } });
    await expect(h.sync.runHistorySyncNow('A')).rejects.toThrow(
      'TavroDB database "tavro_desktop_history" did not become ready after 90 attempts (180s total). This can happen on first ' +
        'run when the database backend is still provisioning. Last error: connection refused',
    );
    expect(h.client.runSql).toHaveBeenCalledTimes(90);
    expect(h.runs).toEqual([]);
  });

  it('a wipe uses the destination and clears the last sync time', async () => {
    const h = harness({ settings: { historySyncDestinations: { A: destinationOf('pa') }, historySyncLastSyncedAt: 5 } });
    await h.sync.wipeHistorySyncRemote('tavro_desktop_history');
    expect(h.invoke).toHaveBeenCalledWith('history_sync_wipe_remote', {
      profileId: 'A',
      ...destinationOf('pa'),
      confirmation: 'tavro_desktop_history',
    });
    expect(h.settings.historySyncLastSyncedAt).toBeNull();
  });
});
