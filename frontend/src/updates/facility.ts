// The updater store's ports in the desktop shell: the shell's updater plug-in (its progress comes
// as "updater://download-progress" events carrying the id the download was started with), the
// backend's pre-install commands, the web view's data clear, the relaunch and the message dialog.
import { invoke, isDesktop, listen, validationRuntimeInfo } from '../bridge/invoke';
import { message } from '../bridge/dialog';
import { relaunch } from '../bridge/process';
import { reportError } from '../support/report';
import type { DownloadEvent, PendingUpdate, UpdaterFacility } from './updaterStore';

interface CheckReply {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

type ProgressMessage = DownloadEvent & { progressId: string };

export const kProgressEvent = 'updater://download-progress';

let downloads = 0;

export function pendingUpdate(reply: CheckReply): PendingUpdate {
  return {
    version: reply.version,
    downloadAndInstall: async (onEvent) => {
      downloads += 1;
      const progressId = `download-${Date.now()}-${downloads}`;
      const unlisten = await listen<ProgressMessage>(kProgressEvent, ({ payload }) => {
        if (payload?.progressId !== progressId) return;
        const { progressId: _id, ...event } = payload;
        onEvent(event as DownloadEvent);
      });
      try {
        await invoke('plugin:updater|download_and_install', { rid: reply.rid, progressId });
      } finally {
        unlisten();
      }
    },
  };
}

function verboseConsole(): boolean {
  try {
    const flag = globalThis.localStorage?.getItem('tavro.debug.verboseConsole')?.toLowerCase() ?? '';
    return ['1', 'true', 'yes', 'on'].includes(flag);
  } catch {
    return false;
  }
}

export function desktopUpdaterFacility(): UpdaterFacility {
  return {
    desktop: isDesktop,
    validationBuild: async () => (await validationRuntimeInfo()).isValidation,
    invoke: (command) => invoke(command),
    check: async () => {
      const reply = await invoke<CheckReply | null>('plugin:updater|check');
      return reply === null ? null : pendingUpdate(reply);
    },
    clearBrowsingData: async () => {
      await invoke('plugin:webview|clear_all_browsing_data');
    },
    relaunch,
    acknowledge: async (title, text) => {
      await message(text, { title, kind: 'info', okLabel: 'OK' });
    },
    report: (kind, text, cause) => reportError(kind, text, cause),
    now: () => Date.now(),
    verbose: verboseConsole,
  };
}
