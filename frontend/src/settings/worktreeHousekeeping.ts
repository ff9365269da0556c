// Worktree housekeeping, the page's side: the request built from the rules and the folders that
// must never be touched, the run with its log lines, and the schedule. The backend decides what
// to keep; the page only asks and shows the report.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Invoke } from '../bridge/invoke';
import { resolveWorktreeHousekeeping, type WorktreeHousekeeping } from './settingsStore';

export type HousekeepingAction = 'kept' | 'prune_build_folders' | 'remove_worktree';

export interface HousekeepingDecision {
  repository: string;
  path: string;
  action: HousekeepingAction;
  reason: string;
  applied: boolean;
  freedBytes: number;
}

export interface HousekeepingReport {
  dryRun: boolean;
  ranAt: string | number;
  repositories: string[];
  decisions: HousekeepingDecision[];
  freedBytes: number;
}

export interface HousekeepingRequest {
  dryRun: boolean;
  rules: Omit<WorktreeHousekeeping, 'enabled' | 'intervalHours'>;
  protectedRoots: string[];
}

export interface HousekeepingState {
  report: HousekeepingReport | null;
  busy: boolean;
  error: string | null;
}

export const kActionLabels: Record<HousekeepingAction, string> = {
  kept: 'Kept',
  prune_build_folders: 'Build folders pruned',
  remove_worktree: 'Worktree removed',
};

export const kFirstRunDelayMs = 60_000;
const kHourMs = 3_600_000;
// The longest delay a page timer takes; a longer one fires at once.
export const kMaxTimerDelayMs = 2_147_483_647;

export function formatSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 && unit > 0 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${units[unit]}`;
}

// "…/app.worktrees/agent-0a1b2c3d-2" names the repository "app".
export function repositoryDisplayName(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  const last = parts.length;
  if (last >= 2 && /^agent-[0-9a-fA-F]{8}(-\d+)?$/.test(parts[last - 1]!) && parts[last - 2]!.endsWith('.worktrees')) {
    const base = parts[last - 2]!.slice(0, -'.worktrees'.length);
    if (base !== '') return base;
    parts.splice(last - 2, 2);
    return parts[parts.length - 1] ?? path;
  }
  return parts[last - 1] ?? path;
}

export function shortPath(path: string): string {
  return path
    .split(/[\\/]/)
    .filter((part) => part !== '')
    .slice(-3)
    .join('/');
}

export function protectedRoots(paths: ReadonlyArray<string | null | undefined>): string[] {
  const roots = new Set<string>();
  for (const path of paths) {
    const trimmed = typeof path === 'string' ? path.trim() : '';
    if (trimmed !== '') roots.add(trimmed);
  }
  return [...roots].sort();
}

export function buildRequest(rules: WorktreeHousekeeping, dryRun: boolean, roots: string[]): HousekeepingRequest {
  return {
    dryRun,
    rules: {
      buildFolderIdleHours: rules.buildFolderIdleHours,
      buildFolderBusyHours: rules.buildFolderBusyHours,
      archivedWorktreeDays: rules.archivedWorktreeDays,
      orphanWorktreeDays: rules.orphanWorktreeDays,
      excludedRepositories: [...rules.excludedRepositories],
    },
    protectedRoots: protectedRoots(roots),
  };
}

export function countActions(report: HousekeepingReport) {
  const count = (action: HousekeepingAction) => report.decisions.filter((decision) => decision.action === action).length;
  return { removed: count('remove_worktree'), pruned: count('prune_build_folders'), kept: count('kept') };
}

export function decisionSuffix(report: HousekeepingReport, decision: HousekeepingDecision): string {
  if (decision.applied) return '';
  return report.dryRun ? ' (preview)' : ' (not applied)';
}

// A timer that may wait longer than a page timer can: waited in chained pieces no longer than the
// longest delay, so a huge interval never fires at once.
export function longTimeout(run: () => void, delayMs: number): () => void {
  let handle: ReturnType<typeof setTimeout> | null = null;
  let left = Math.max(0, delayMs);
  const step = () => {
    if (left <= kMaxTimerDelayMs) {
      handle = setTimeout(() => {
        handle = null;
        run();
      }, left);
      return;
    }
    left -= kMaxTimerDelayMs;
    handle = setTimeout(step, kMaxTimerDelayMs);
  };
  step();
  return () => {
    if (handle !== null) clearTimeout(handle);
    handle = null;
  };
}

export function longInterval(run: () => void, periodMs: number): () => void {
  let cancel: () => void = () => undefined;
  let stopped = false;
  const next = () => {
    cancel = longTimeout(() => {
      if (stopped) return;
      next();
      run();
    }, periodMs);
  };
  next();
  return () => {
    stopped = true;
    cancel();
  };
}

export interface HousekeepingDeps {
  invoke: Invoke;
  // Outside the desktop shell nothing runs and there is no schedule.
  desktop: boolean;
  rules: () => WorktreeHousekeeping;
  setRules: (rules: WorktreeHousekeeping) => Promise<void>;
  // Calls `listener` on every change of the rules record; answers the unsubscribe.
  watchRules: (listener: () => void) => () => void;
  // The worktree roots and working folders of every live agent session.
  sessionFolders: () => Array<string | null | undefined>;
  log?: { info: (line: string) => void; warn: (line: string, detail: string) => void };
}

export interface WorktreeHousekeepingService {
  store: StoreApi<HousekeepingState>;
  run: (dryRun: boolean) => Promise<HousekeepingReport | null>;
  startSchedule: () => () => void;
  rules: () => WorktreeHousekeeping;
  // Stores the whole record again through the normaliser.
  // A field's raw entry (a typed text) is taken as the normaliser takes it.
  updateRules: (change: Partial<Record<keyof WorktreeHousekeeping, unknown>>) => Promise<void>;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createWorktreeHousekeeping(deps: HousekeepingDeps): WorktreeHousekeepingService {
  const store = createStore<HousekeepingState>()(() => ({ report: null, busy: false, error: null }));
  const log = deps.log ?? {
    info: (line: string) => console.info(line),
    warn: (line: string, detail: string) => console.warn(line, detail),
  };

  const run = async (dryRun: boolean): Promise<HousekeepingReport | null> => {
    if (!deps.desktop || store.getState().busy) return null;
    store.setState({ busy: true });
    try {
      const request = buildRequest(deps.rules(), dryRun, protectedRoots(deps.sessionFolders()));
      const report = await deps.invoke<HousekeepingReport>('run_worktree_housekeeping', { request });
      const { removed, pruned, kept } = countActions(report);
      log.info(
        `[Housekeeping] ${dryRun ? 'preview' : 'run'}: ${report.repositories.length} repositories, ${removed} worktrees to remove, ` +
          `${pruned} build-folder prunes, ${kept} kept, ${formatSize(report.freedBytes)}`,
      );
      for (const decision of report.decisions) {
        if (decision.action === 'kept') continue;
        log.info(`[Housekeeping] ${decision.action.replaceAll('_', ' ')} ${decision.path}: ${decision.reason}${decisionSuffix(report, decision)}`);
      }
      store.setState({ report, error: null });
      return report;
    } catch (error) {
      const message = errorText(error);
      log.warn('[Housekeeping] run failed:', message);
      store.setState({ error: message });
      return null;
    } finally {
      store.setState({ busy: false });
    }
  };

  const startSchedule = () => {
    if (!deps.desktop) return () => undefined;
    let timers: Array<() => void> = [];
    const stopTimers = () => {
      for (const stop of timers) stop();
      timers = [];
    };
    const arm = () => {
      stopTimers();
      const rules = deps.rules();
      if (!rules.enabled) {
        log.info('[Housekeeping] schedule off');
        return;
      }
      log.info(`[Housekeeping] schedule on, every ${rules.intervalHours} h`);
      // A due run while one is busy is skipped by run() itself.
      const due = () => void run(false);
      timers = [longTimeout(due, kFirstRunDelayMs), longInterval(due, rules.intervalHours * kHourMs)];
    };
    arm();
    const unwatch = deps.watchRules(arm);
    return () => {
      unwatch();
      stopTimers();
    };
  };

  return {
    store,
    run,
    startSchedule,
    rules: deps.rules,
    updateRules: (change) => deps.setRules(resolveWorktreeHousekeeping({ ...deps.rules(), ...change })),
  };
}
