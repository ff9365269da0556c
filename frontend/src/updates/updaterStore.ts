// The page side of the self-update: one store that checks at start-up and every 15 minutes,
// installs an update found at start-up after telling the user, and around the shell's
// download-and-install asks the backend to check the install (preflight) and to stop its children
// (pre-install), releasing them again when the install fails. Failures go to support as
// "updater.{stage}".
import { createStore } from 'zustand/vanilla';

export type UpdaterStatus = 'idle' | 'checking' | 'available' | 'up_to_date' | 'downloading' | 'installing' | 'error' | 'unsupported';

export interface UpdaterState {
  status: UpdaterStatus;
  error: string | null;
  availableVersion?: string | undefined;
  lastChecked?: number;
  downloadedBytes: number;
  totalBytes: number;
  progressPercent: number;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface PendingUpdate {
  version: string;
  downloadAndInstall: (onEvent: (event: DownloadEvent) => void) => Promise<void>;
}

// What the store needs of the shell and the backend; the real one is in facility.ts.
export interface UpdaterFacility {
  desktop: () => boolean;
  validationBuild: () => Promise<boolean>;
  invoke: (command: string) => Promise<unknown>;
  check: () => Promise<PendingUpdate | null>;
  clearBrowsingData: () => Promise<void>;
  relaunch: () => Promise<void>;
  acknowledge: (title: string, text: string) => Promise<void>;
  report: (kind: string, message: string, cause: unknown) => void;
  now: () => number;
  verbose: () => boolean;
}

export const kCheckIntervalMs = 900_000;
const kNetworkPatterns = [
  'error sending request',
  'timed out',
  'timeout',
  'connection refused',
  'connection reset',
  'connection closed',
  'dns',
  'network is unreachable',
  'no route to host',
];

const kInitial: UpdaterState = { status: 'idle', error: null, downloadedBytes: 0, totalBytes: 0, progressPercent: 0 };

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function isUnreachable(message: string): boolean {
  const lower = message.toLowerCase();
  return kNetworkPatterns.some((pattern) => lower.includes(pattern));
}

export function updateStartingText(version: string | undefined): string {
  const first = version ? `Tavro is updating to v${version}.` : 'Tavro is installing an update.';
  return `${first}\n\nThe app will close for ~3 minutes during install, then reopen automatically. Don't worry if the window disappears — it will come back.`;
}

export function createUpdaterStore(facility: UpdaterFacility) {
  const store = createStore<UpdaterState>()(() => ({ ...kInitial }));
  let pending: PendingUpdate | null = null;
  let initialized = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  const set = (partial: Partial<UpdaterState>) => store.setState(partial);
  const debug = (...args: unknown[]) => {
    if (facility.verbose()) console.debug(...args);
  };
  const reportUpdaterFailure = (stage: string, error: unknown) => facility.report(`updater.${stage}`, messageOf(error), error);

  const isValidationBuild = async (): Promise<boolean> => {
    if (!(await facility.validationBuild())) return false;
    set({ status: 'unsupported' });
    return true;
  };

  const checkForUpdates = async (manual = false): Promise<void> => {
    if (!facility.desktop()) {
      set({ status: 'unsupported' });
      return;
    }
    if (await isValidationBuild()) return;
    const before = store.getState().status;
    set({ status: 'checking', error: null });
    debug('[Updater] Checking for updates...');
    try {
      const update = await facility.check();
      pending = update;
      if (update !== null) {
        set({ status: 'available', availableVersion: update.version, lastChecked: facility.now(), error: null });
      } else {
        set({ status: 'up_to_date', availableVersion: undefined, lastChecked: facility.now(), error: null });
      }
    } catch (error) {
      const message = messageOf(error);
      if (!manual && isUnreachable(message)) {
        console.info('[Updater] Background check could not reach the update endpoint; retrying on the next interval:', message);
        set({ status: before === 'checking' ? 'idle' : before, error: null });
        return;
      }
      console.warn('[Updater] Check failed:', error);
      reportUpdaterFailure('check', error);
      set({ status: 'error', error: message });
    }
  };

  const runInstallPreflight = async (): Promise<boolean> => {
    if (!facility.desktop()) return false;
    try {
      const report = (await facility.invoke('updater_install_preflight')) as Record<string, unknown> | null;
      if (report?.installReady !== false) return true;
      console.warn('[Updater] Install blocked by preflight:', report.reason, report.currentAppPath);
      reportUpdaterFailure('install_preflight', new Error(String(report.reason ?? 'install not ready')));
      const remediation = typeof report.remediation === 'string' ? report.remediation : 'The update cannot be installed from where Tavro runs now.';
      set({ status: 'error', error: remediation, downloadedBytes: 0, totalBytes: 0, progressPercent: 0 });
      return false;
    } catch (error) {
      console.warn('[Updater] Install preflight failed:', error);
      reportUpdaterFailure('install_preflight', error);
      return true;
    }
  };

  const runPreInstallDrain = async (): Promise<void> => {
    try {
      const report = (await facility.invoke('updater_pre_install')) as Record<string, unknown> | null;
      debug('[Updater] Pre-install report:', report);
      if (report?.handleReleased === false) {
        const path = typeof report.lockedNodePath === 'string' ? report.lockedNodePath : 'unknown';
        console.warn('[Updater] Bundled node handle did not release during pre-install drain:', report.lockedNodePath);
        reportUpdaterFailure('pre_install_handle_lock', new Error(`Updater pre-install handle lock: ${path}`));
      }
    } catch (error) {
      console.warn('[Updater] Pre-install shutdown failed:', error);
      reportUpdaterFailure('pre_install', error);
    }
  };

  const showUpdateStartingDialog = async (version: string | undefined): Promise<void> => {
    try {
      await facility.acknowledge('Update starting', updateStartingText(version));
    } catch (error) {
      console.warn('[Updater] Acknowledgement dialog failed:', error);
      reportUpdaterFailure('acknowledge', error);
    }
  };

  const installAvailableUpdate = async (options: { preflightAlreadyPassed?: boolean } = {}): Promise<void> => {
    if (!facility.desktop()) {
      console.warn('[Updater] Install skipped: the page is not running in the desktop shell');
      return;
    }
    if (await isValidationBuild()) return;
    const update = pending;
    if (update === null) {
      console.warn('[Updater] Install skipped: no pending update');
      set({ status: 'error', error: 'No pending update found. Try checking again.' });
      return;
    }
    if (!options.preflightAlreadyPassed && !(await runInstallPreflight())) return;
    set({ status: 'downloading', error: null, downloadedBytes: 0, totalBytes: 0, progressPercent: 0 });
    await runPreInstallDrain();
    debug('[Updater] Starting download and install...');
    try {
      let downloaded = 0;
      await update.downloadAndInstall((event) => {
        if (event.event === 'Started') {
          const length = event.data.contentLength ?? 0;
          if (length > 0) set({ totalBytes: length });
        } else if (event.event === 'Progress') {
          downloaded += event.data.chunkLength;
          const total = store.getState().totalBytes;
          set({ downloadedBytes: downloaded, progressPercent: total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0 });
        } else {
          set({ status: 'installing', progressPercent: 100 });
        }
      });
      try {
        await facility.clearBrowsingData();
      } catch (error) {
        console.warn('[Updater] Failed to clear webview browsing data before restart:', error);
        reportUpdaterFailure('clear_browsing_data', error);
      }
      debug('[Updater] Relaunching after install...');
      await facility.relaunch();
    } catch (error) {
      console.warn('[Updater] Install failed:', error);
      reportUpdaterFailure('install', error);
      set({ status: 'error', error: messageOf(error) });
      try {
        await facility.invoke('updater_pre_install_release');
      } catch (releaseError) {
        console.warn('[Updater] Failed to release pre-install guard after install failure:', releaseError);
      }
    }
  };

  const initUpdater = async (): Promise<void> => {
    if (initialized) return;
    initialized = true;
    if (!facility.desktop()) {
      set({ status: 'unsupported' });
      return;
    }
    if (await isValidationBuild()) return;
    await checkForUpdates(false);
    if (store.getState().status === 'available' && (await runInstallPreflight())) {
      await showUpdateStartingDialog(store.getState().availableVersion);
      await installAvailableUpdate({ preflightAlreadyPassed: true });
    }
    timer = setInterval(() => {
      const status = store.getState().status;
      if (status === 'downloading' || status === 'installing') return;
      void checkForUpdates(false);
    }, kCheckIntervalMs);
  };

  return {
    store,
    get: () => store.getState(),
    initUpdater,
    checkForUpdates,
    installAvailableUpdate,
    // For tests and page teardown.
    stop: () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}

export type UpdaterStore = ReturnType<typeof createUpdaterStore>;

const kProgressLabels = [
  'Warming up...',
  'Downloading fresh pixels...',
  'Fetching improvements...',
  'Installing awesomeness...',
  'Polishing bits...',
  'Almost there...',
  'Finalizing magic...',
  '99% done...',
];

export function progressLabel(percent: number): string {
  return kProgressLabels[Math.min(7, Math.max(0, Math.floor((percent / 100) * 7)))] ?? kProgressLabels[0]!;
}

export function formatBytes(count: number): string {
  if (count === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const power = Math.min(units.length - 1, Math.floor(Math.log(count) / Math.log(1024)));
  return `${(count / 1024 ** power).toFixed(1)} ${units[power]}`;
}
