// The page's side of history sync: the backend runs a sync only when asked, so the page decides
// when, for which profile and toward which remote database. Each profile gets its destination
// (found or provisioned once), and a worker that asks for a run on a timer and backs off on failure;
// a profile switched away from keeps its worker only while it has queued changes.
import { createStore } from 'zustand/vanilla';
import type { Invoke } from '../bridge/invoke';
import {
  errorMessage,
  waitForDatabaseReady,
  type TavroDbBranch,
  type TavroDbClient,
  type TavroDbDestination,
  type TavroDbProject,
} from '../api/tavroDb';
import type { AppSettingKey, AppSettings } from '../settings/settingsStore';

export const kSyncProjectName = 'speech-text';
export const kSyncBranchName = 'production';
export const kSyncDatabaseName = 'tavro_desktop_history';
export const kVisibleDelayMs = 15_000;
export const kBackgroundDelayMs = 60_000;
export const kMaxDelayMs = 300_000;
const kMaxExponent = 16;

export interface HistorySyncSummary {
  pushed: number;
  pulled: number;
  backfilled: number;
  queued: number;
  conflicts: number;
}

export const kZeroSummary: Readonly<HistorySyncSummary> = Object.freeze({ pushed: 0, pulled: 0, backfilled: 0, queued: 0, conflicts: 0 });

export interface HistorySyncDeps {
  desktop: boolean;
  invoke: Invoke;
  settings: {
    get: <K extends AppSettingKey>(key: K) => AppSettings[K];
    set: <K extends AppSettingKey>(key: K, value: AppSettings[K]) => Promise<void>;
  };
  activeProfileId: () => string | null;
  // The page's profile store raises its own error when no profile is active.
  requireActiveProfileId: () => string;
  profileIds: () => string[];
  // The conversations excluded from history sync; it waits for the privacy records to be read, and
  // throws when they cannot be, so that no run sends an empty list by mistake.
  excludedConversationIds: () => string[] | Promise<string[]>;
  // The hosted-database client working for one profile.
  databaseClient: (profileId: string) => TavroDbClient;
  pageVisible?: () => boolean;
  random?: () => number;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  log?: Pick<Console, 'info' | 'warn' | 'error' | 'debug'>;
}

export interface DestinationResolution {
  destination: TavroDbDestination;
  adoptedFromLegacy: boolean;
}

function isDestination(value: unknown): value is TavroDbDestination {
  if (typeof value !== 'object' || value === null) return false;
  const fields = value as Record<string, unknown>;
  return (
    typeof fields.projectId === 'string' &&
    fields.projectId !== '' &&
    typeof fields.branchId === 'string' &&
    fields.branchId !== '' &&
    typeof fields.databaseName === 'string' &&
    fields.databaseName !== ''
  );
}

export function resolveHistorySyncDestination(
  profileId: string,
  destinations: Record<string, unknown>,
  legacy: { projectId: string | null; branchId: string | null; databaseName: string | null },
  profileCount: number,
): DestinationResolution | null {
  const stored = Object.hasOwn(destinations, profileId) ? destinations[profileId] : undefined;
  if (isDestination(stored)) {
    const { projectId, branchId, databaseName } = stored;
    return { destination: { projectId, branchId, databaseName }, adoptedFromLegacy: false };
  }
  // An installation from before profiles had one destination; it belongs to its only profile.
  if (profileCount === 1 && legacy.projectId && legacy.branchId && legacy.databaseName) {
    return {
      destination: { projectId: legacy.projectId, branchId: legacy.branchId, databaseName: legacy.databaseName },
      adoptedFromLegacy: true,
    };
  }
  return null;
}

export function nextSyncDelayMs(baseMs: number, failures: number, maxMs: number = kMaxDelayMs): number {
  if (failures <= 0) return baseMs;
  return Math.min(maxMs, baseMs * 2 ** Math.min(failures, kMaxExponent));
}

export function jittered(delayMs: number, random: () => number = Math.random): number {
  return Math.max(0, Math.round(delayMs * (0.8 + 0.4 * random())));
}

// "production", else the default branch, else the project's default branch id, else the first.
export function chooseBranch(branches: TavroDbBranch[], project: Pick<TavroDbProject, 'default_branch_id'>): TavroDbBranch | null {
  return (
    branches.find((branch) => branch.name === kSyncBranchName) ??
    branches.find((branch) => branch.is_default) ??
    branches.find((branch) => project.default_branch_id !== null && branch.id === project.default_branch_id) ??
    branches[0] ??
    null
  );
}

function summaryOf(reply: unknown): HistorySyncSummary {
  const fields = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>) : {};
  const count = (key: keyof HistorySyncSummary) => (typeof fields[key] === 'number' ? (fields[key] as number) : 0);
  return { pushed: count('pushed'), pulled: count('pulled'), backfilled: count('backfilled'), queued: count('queued'), conflicts: count('conflicts') };
}

interface Worker {
  timer: ReturnType<typeof setTimeout> | null;
  failures: number;
}

// What the settings screen says of a profile's sync: a run in flight (provisioning included), the last
// run's failure in plain words, and when the scheduled runs try again.
export interface SyncStatus {
  running: boolean;
  failure: string | null;
  retryAt: number | null;
}

export const kIdleSyncStatus: Readonly<SyncStatus> = Object.freeze({ running: false, failure: null, retryAt: null });
export const kSyncFailedText = 'The last sync did not finish: TavroDB could not be reached or refused it. Check your connection and that you are signed in.';

export function createHistorySync(deps: HistorySyncDeps) {
  const log = deps.log ?? console;
  const random = deps.random ?? Math.random;
  const now = deps.now ?? Date.now;
  const visible = deps.pageVisible ?? (() => typeof document === 'undefined' || document.visibilityState !== 'hidden');
  const workers = new Map<string, Worker>();
  // The run in flight per profile: a second caller gets its summary or its error.
  const inFlight = new Map<string, Promise<HistorySyncSummary>>();
  let remembered: string | null = null;
  const status = createStore<Record<string, SyncStatus>>()(() => ({}));
  const setStatus = (profileId: string, change: Partial<SyncStatus>) =>
    status.setState((all) => ({ ...all, [profileId]: { ...(all[profileId] ?? kIdleSyncStatus), ...change } }));

  const enabled = () => deps.settings.get('historySyncEnabled') !== false;

  const resolve = (profileId: string) =>
    resolveHistorySyncDestination(
      profileId,
      deps.settings.get('historySyncDestinations') ?? {},
      {
        projectId: deps.settings.get('historySyncProjectId'),
        branchId: deps.settings.get('historySyncBranchId'),
        databaseName: deps.settings.get('historySyncDatabaseName'),
      },
      deps.profileIds().length,
    );

  const store = async (profileId: string, destination: TavroDbDestination) => {
    const destinations = { ...(deps.settings.get('historySyncDestinations') ?? {}), [profileId]: destination };
    await deps.settings.set('historySyncDestinations', destinations);
  };

  const historySyncDestinationFor = (profileId: string): TavroDbDestination | null => resolve(profileId)?.destination ?? null;

  async function ensureHistorySyncProvisioned(profileId: string): Promise<TavroDbDestination> {
    const resolved = resolve(profileId);
    if (resolved !== null) {
      if (resolved.adoptedFromLegacy) await store(profileId, resolved.destination);
      return resolved.destination;
    }
    const client = deps.databaseClient(profileId);
    let project = (await client.listProjects()).find((entry) => entry.name === kSyncProjectName);
    if (project === undefined) {
      log.info(`[HistorySync] auto-provisioning TavroDB project "${kSyncProjectName}"`);
      project = await client.createProject(kSyncProjectName);
    }
    let branch = chooseBranch(await client.listBranches(project.id), project);
    if (branch === null) {
      log.info(`[HistorySync] auto-provisioning TavroDB branch "${kSyncBranchName}"`);
      const created = await client.createBranch(project.id, kSyncBranchName);
      branch = chooseBranch(await client.listBranches(project.id), project) ?? created;
    }
    const databases = await client.listDatabases(project.id, branch.id);
    if (!databases.some((database) => database.name === kSyncDatabaseName)) {
      log.info(`[HistorySync] auto-provisioning TavroDB database "${kSyncDatabaseName}"`);
      await client.createDatabase(project.id, branch.id, kSyncDatabaseName);
    }
    const destination = { projectId: project.id, branchId: branch.id, databaseName: kSyncDatabaseName };
    // The probe runs as the profile being provisioned, never as whichever profile is active.
    await waitForDatabaseReady(client, destination, { label: '[HistorySync]', ...(deps.sleep ? { sleep: deps.sleep } : {}) });
    await store(profileId, destination);
    return destination;
  }

  async function runHistorySyncNow(profileId?: string): Promise<HistorySyncSummary> {
    const profile = profileId ?? deps.requireActiveProfileId();
    if (!deps.desktop) return { ...kZeroSummary };
    const running = inFlight.get(profile);
    if (running !== undefined) return running;
    const run = (async () => {
      const destination = await ensureHistorySyncProvisioned(profile);
      const excludedConversationIds = await deps.excludedConversationIds();
      const reply = await deps.invoke('history_sync_run_now', {
        profileId: profile,
        projectId: destination.projectId,
        branchId: destination.branchId,
        databaseName: destination.databaseName,
        excludedConversationIds,
      });
      const summary = summaryOf(reply);
      if (profile === deps.activeProfileId()) await deps.settings.set('historySyncLastSyncedAt', now());
      return summary;
    })();
    inFlight.set(profile, run);
    setStatus(profile, { running: true });
    try {
      const summary = await run;
      setStatus(profile, { running: false, failure: null, retryAt: null });
      return summary;
    } catch (error) {
      setStatus(profile, { running: false, failure: kSyncFailedText });
      throw error;
    } finally {
      inFlight.delete(profile);
    }
  }

  async function historySyncPendingCount(profileId: string): Promise<number> {
    if (!deps.desktop) return 0;
    const reply = await deps.invoke('history_sync_pending_count', { profileId });
    return typeof reply === 'number' ? reply : 0;
  }

  function stopHistorySyncWorker(profileId: string): void {
    const worker = workers.get(profileId);
    if (worker?.timer) clearTimeout(worker.timer);
    workers.delete(profileId);
  }

  function stopAllHistorySyncWorkers(): void {
    for (const profileId of [...workers.keys()]) stopHistorySyncWorker(profileId);
  }

  const baseDelay = (profileId: string) => (profileId === deps.activeProfileId() && visible() ? kVisibleDelayMs : kBackgroundDelayMs);

  async function tick(profileId: string): Promise<void> {
    if (!enabled()) {
      stopAllHistorySyncWorkers();
      return;
    }
    const worker = workers.get(profileId);
    if (worker === undefined) return;
    worker.timer = null;
    const background = profileId !== deps.activeProfileId();
    if (background && resolve(profileId) === null) {
      stopHistorySyncWorker(profileId);
      return;
    }
    try {
      const summary = await runHistorySyncNow(profileId);
      worker.failures = 0;
      // What a run that pushed nothing leaves is held back, parked or refused: another run a minute
      // later would push nothing either.
      if (profileId !== deps.activeProfileId() && (summary.queued === 0 || summary.pushed === 0)) stopHistorySyncWorker(profileId);
    } catch (error) {
      worker.failures += 1;
      log.warn(`[HistorySync] scheduled sync failed (attempt ${worker.failures})`, errorMessage(error));
    }
    if (workers.get(profileId) !== worker || !enabled()) return;
    if (worker.timer) clearTimeout(worker.timer);
    const delay = jittered(nextSyncDelayMs(baseDelay(profileId), worker.failures), random);
    setStatus(profileId, { retryAt: worker.failures > 0 ? now() + delay : null });
    worker.timer = setTimeout(() => void tick(profileId), delay);
  }

  function startHistorySyncWorker(profileId: string): void {
    if (!deps.desktop || !enabled() || workers.has(profileId)) return;
    workers.set(profileId, { timer: null, failures: 0 });
    void tick(profileId);
  }

  function startHistorySync(): void {
    startHistorySyncWorker(deps.requireActiveProfileId());
  }

  async function retainOrStopBackgroundWorker(profileId: string): Promise<void> {
    let pending = 0;
    try {
      pending = await historySyncPendingCount(profileId);
    } catch (error) {
      log.warn('[HistorySync] pending-count probe failed', errorMessage(error));
      pending = 0;
    }
    if (pending <= 0) stopHistorySyncWorker(profileId);
  }

  async function startWorkersForBackloggedProfiles(): Promise<void> {
    if (!deps.desktop) return;
    const active = deps.activeProfileId();
    for (const profileId of deps.profileIds()) {
      if (profileId === active || workers.has(profileId) || resolve(profileId) === null) continue;
      try {
        if ((await historySyncPendingCount(profileId)) > 0) startHistorySyncWorker(profileId);
      } catch (error) {
        log.warn('[HistorySync] backlog probe failed', errorMessage(error));
      }
    }
  }

  async function wipeHistorySyncRemote(confirmation: string): Promise<void> {
    if (!deps.desktop) return;
    const profileId = deps.requireActiveProfileId();
    const destination = await ensureHistorySyncProvisioned(profileId);
    await deps.invoke('history_sync_wipe_remote', {
      profileId,
      projectId: destination.projectId,
      branchId: destination.branchId,
      databaseName: destination.databaseName,
      confirmation,
    });
    await deps.settings.set('historySyncLastSyncedAt', null);
  }

  // Erasing the local history turns sync off and stops every worker before it starts.
  async function stopSyncForErasure(): Promise<void> {
    await deps.settings.set('historySyncEnabled', false);
    stopAllHistorySyncWorkers();
  }

  // Called whenever the sign-in state, the settings' loading, the switch or the active profile changes.
  function reconcile(state: { settingsLoaded: boolean; signedIn: boolean }): void {
    if (!state.settingsLoaded || !state.signedIn || !enabled()) {
      remembered = null;
      stopAllHistorySyncWorkers();
      return;
    }
    const active = deps.activeProfileId();
    if (active === null || active === remembered) return;
    const previous = remembered;
    remembered = active;
    if (previous !== null) void retainOrStopBackgroundWorker(previous);
    startHistorySyncWorker(active);
    void startWorkersForBackloggedProfiles();
  }

  return {
    resolveHistorySyncDestination,
    historySyncDestinationFor,
    ensureHistorySyncProvisioned,
    runHistorySyncNow,
    historySyncPendingCount,
    nextSyncDelayMs,
    startHistorySyncWorker,
    startHistorySync,
    stopHistorySyncWorker,
    stopAllHistorySyncWorkers,
    retainOrStopBackgroundWorker,
    startWorkersForBackloggedProfiles,
    wipeHistorySyncRemote,
    stopSyncForErasure,
    reconcile,
    // For the settings screen and the tests.
    status,
    workerProfiles: () => [...workers.keys()],
    enabled,
  };
}

export type HistorySync = ReturnType<typeof createHistorySync>;
