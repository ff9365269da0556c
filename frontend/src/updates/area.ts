// The updates area as the shell takes it: the store, its title-bar control and the About view's
// entry points (ShellAreas.updates).
import { createUpdaterStore, type UpdaterFacility, type UpdaterStore } from './updaterStore';

export interface UpdatesArea {
  updater: UpdaterStore;
  shellEntry: {
    supported: () => boolean;
    availableVersion: () => string | null;
    check: () => Promise<'up-to-date' | 'available' | 'failed'>;
    install: () => void;
  };
}

export function createUpdatesArea(facility: UpdaterFacility): UpdatesArea {
  const updater = createUpdaterStore(facility);
  return {
    updater,
    shellEntry: {
      supported: () => updater.get().status !== 'unsupported',
      availableVersion: () => (updater.get().status === 'available' ? (updater.get().availableVersion ?? null) : null),
      check: async () => {
        await updater.checkForUpdates(true);
        const status = updater.get().status;
        return status === 'up_to_date' ? 'up-to-date' : status === 'available' ? 'available' : 'failed';
      },
      install: () => void updater.installAvailableUpdate(),
    },
  };
}
