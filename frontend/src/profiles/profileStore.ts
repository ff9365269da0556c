// The window's one view of the profile registry: the list and the active profile that every page
// area reads, kept current by "profiles:changed" and by a refresh after each of its own changes.
import { createStore } from 'zustand/vanilla';
import { isNotAvailableYet, type EventCallback, type UnlistenFn } from '../bridge/invoke';
import type { ProfileService, RemoteProfileChanges } from './profileService';
import type { Profile, UpdateProfileInput } from './types';

export const kMigrationPlaceholderProfileId = 'profile-inaugural-migration';
export const kProfileTexts = {
  migrationPending: 'Finishing account setup — retrying in the background; check your connection',
  noActiveProfile: 'Choose an account and workspace before starting this work',
} as const;

export const kInauguralMigrationCommand = 'profiles_run_inaugural_migration';

export interface ProfileStoreDeps {
  service: ProfileService;
  desktop: () => boolean;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  // Rebinding the window's sign-in state belongs to the auth area; absent until it registers.
  switchAuthenticatedProfile?: (profileId: string) => Promise<void>;
  // What must end before another profile becomes active (the memory interceptor runs as the old one).
  beforeProfileSwitch?: () => Promise<void>;
  signOutAfterLastProfileRemoved?: () => Promise<void>;
  // Other areas' page state for one profile (OAuth selections, caches, session state).
  purgeProfileState?: (profileId: string) => void;
  random?: () => number;
}

export interface ProfileState {
  profiles: Profile[];
  activeProfileId: string | null;
  initialized: boolean;
  loading: boolean;
  error: string | null;
  migrationPending: boolean;
}

export function migrationRetryDelay(attempts: number, random: () => number = Math.random): number {
  const base = Math.min(30_000 * 2 ** Math.min(attempts, 16), 300_000);
  return base + Math.floor(random() * (base / 4));
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function createProfileStore(deps: ProfileStoreDeps) {
  const store = createStore<ProfileState>()(() => ({
    profiles: [],
    activeProfileId: null,
    initialized: false,
    loading: false,
    error: null,
    migrationPending: false,
  }));
  const random = deps.random ?? Math.random;
  let initializing: Promise<void> | null = null;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let attempts = 0;
  let retrying = false;
  let unlistenChanged: UnlistenFn | null = null;
  // The profile the window's sign-in state is bound to; undefined until start-up has read it.
  let bound: string | null | undefined;

  // Rebinds the sign-in state when the active profile is no longer the bound one.
  const bindTo = async (target: string | null) => {
    if (bound === undefined || target === bound) return;
    bound = target;
    if (target === null) await deps.signOutAfterLastProfileRemoved?.();
    else await deps.switchAuthenticatedProfile?.(target);
  };
  const purgeGone = (profileId: string) => {
    deps.service.purgeBrowserState(profileId);
    deps.purgeProfileState?.(profileId);
  };
  // The backend changed the registry on its own (a resumed removal, its replacement): what is gone
  // leaves the page, and the sign-in follows the active profile.
  const followBackend = async () => {
    const before = store.getState().profiles.map((profile) => profile.id);
    await api.refresh();
    const { profiles, activeProfileId } = store.getState();
    for (const id of before) if (!profiles.some((profile) => profile.id === id)) purgeGone(id);
    await bindTo(activeProfileId);
  };

  const clearPendingMigration = () => {
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
    attempts = 0;
    store.setState({ migrationPending: false });
  };
  const scheduleRetry = () => {
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = setTimeout(() => {
      retryTimer = null;
      void api.retryPendingMigration();
    }, migrationRetryDelay(attempts, random));
  };

  const api = {
    store,
    get: () => store.getState(),
    activeProfile: (): Profile | null => {
      const { profiles, activeProfileId } = store.getState();
      return profiles.find((profile) => profile.id === activeProfileId) ?? null;
    },

    async refresh(): Promise<void> {
      const [profiles, active] = await Promise.all([deps.service.list(), deps.service.getActive()]);
      store.setState({ profiles, activeProfileId: active?.id ?? null, error: null });
      if (store.getState().migrationPending && (profiles.length > 0 || active !== null)) clearPendingMigration();
    },

    initialize(): Promise<void> {
      initializing ??= (async () => {
        store.setState({ loading: true, error: null });
        try {
          // Before the first list is read, so no change of the registry falls between the two.
          if (deps.desktop() && unlistenChanged === null) {
            unlistenChanged = await deps.listen('profiles:changed', () => {
              followBackend().catch((error: unknown) => store.setState({ error: messageOf(error) }));
            });
          }
          try {
            await deps.service.runInauguralMigration();
          } catch (error) {
            // A backend without the migration has nothing to finish: no retries, and no
            // "finishing account setup" for work that needs a profile.
            if (!isNotAvailableYet(error, kInauguralMigrationCommand)) {
              console.warn('[profiles] Inaugural migration deferred:', error);
              store.setState({ migrationPending: true });
              scheduleRetry();
            }
          }
          await api.refresh();
          bound ??= store.getState().activeProfileId;
          // A removal the backend finished before anyone listened (resumed at start) named no id
          // this page knew: the first list says which ids are gone. The placeholder's stay.
          if (deps.desktop()) {
            const kept = store.getState().profiles.map((profile) => profile.id);
            deps.service.sweepBrowserState?.([...kept, kMigrationPlaceholderProfileId]);
          }
          store.setState({ initialized: true, loading: false });
        } catch (error) {
          // Forgotten, so a later call tries again.
          initializing = null;
          store.setState({ loading: false, error: messageOf(error) });
          throw error;
        }
      })();
      return initializing;
    },

    async retryPendingMigration(): Promise<void> {
      if (!store.getState().migrationPending || retrying) return;
      retrying = true;
      try {
        await deps.service.runInauguralMigration();
      } catch (error) {
        attempts += 1;
        console.warn('[profiles] Inaugural migration still deferred:', error);
        scheduleRetry();
        return;
      } finally {
        retrying = false;
      }
      clearPendingMigration();
      try {
        await api.refresh();
        const target = store.getState().activeProfileId ?? store.getState().profiles[0]?.id;
        if (target !== undefined) await api.setActive(target);
      } catch (error) {
        console.warn('[profiles] Migration completed but rebinding the session failed:', error);
      }
    },

    async setActive(profileId: string): Promise<void> {
      const current = store.getState().activeProfileId;
      if (current !== null && current !== profileId)
        await deps.beforeProfileSwitch?.().catch((error: unknown) => console.warn('[profiles] Stopping before the switch failed:', error));
      const activated = await deps.service.setActive(profileId);
      const { profiles } = store.getState();
      const known = profiles.some((profile) => profile.id === activated.id);
      store.setState({
        profiles: known ? profiles.map((p) => (p.id === activated.id ? activated : p)) : [...profiles, activated],
        activeProfileId: activated.id,
      });
      bound = activated.id;
      await deps.switchAuthenticatedProfile?.(activated.id);
      await api.refresh();
    },

    async activateByIndex(index: number): Promise<void> {
      const { profiles, activeProfileId } = store.getState();
      const profile = profiles[index];
      if (profile === undefined || profile.id === activeProfileId) return;
      if (profile.state === 'provisioning' || profile.state === 'removing') return;
      await api.setActive(profile.id);
    },

    async update(input: UpdateProfileInput): Promise<Profile> {
      const updated = await deps.service.update(input);
      store.setState({ profiles: store.getState().profiles.map((p) => (p.id === updated.id ? updated : p)) });
      return updated;
    },

    async uploadAvatar(profileId: string, file: File): Promise<void> {
      if (deps.service.uploadAvatar === undefined) throw new Error('Changing the photo is not available here.');
      await deps.service.uploadAvatar(profileId, file);
      await api.refresh();
    },

    async updateRemoteProfile(profileId: string, changes: RemoteProfileChanges): Promise<void> {
      if (deps.service.updateRemoteProfile === undefined) throw new Error('Editing the profile is not available here.');
      await deps.service.updateRemoteProfile(profileId, changes);
      await api.refresh();
    },

    async removeFromDevice(profileId: string, options: { removeAnyway?: boolean } = {}): Promise<void> {
      const wasActive = store.getState().activeProfileId === profileId;
      await deps.service.removeFromDevice(profileId, options);
      purgeGone(profileId);
      await api.refresh();
      if (!wasActive) return;
      const next = store.getState().activeProfileId;
      await bindTo(next);
      if (next !== null) await api.refresh();
    },

    // The profile new records are filed under. Before start-up has read the registry it waits
    // for it (the placeholder id would file them under an owner that the next start purges); a
    // read that failed fails the call with its error, and the next call reads again.
    async profileIdForNewRecord(): Promise<string> {
      if (!store.getState().initialized) await api.initialize();
      return api.requireActiveProfileId();
    },

    // The profile a piece of work belongs to, named when the work starts. Before start-up it
    // answers a placeholder, good for reads only (see profileIdForNewRecord).
    requireActiveProfileId(): string {
      const { activeProfileId, initialized, migrationPending } = store.getState();
      if (activeProfileId !== null) return activeProfileId;
      if (!initialized) return kMigrationPlaceholderProfileId;
      if (migrationPending) throw new Error(kProfileTexts.migrationPending);
      throw new Error(kProfileTexts.noActiveProfile);
    },

    dispose(): void {
      unlistenChanged?.();
      unlistenChanged = null;
      if (retryTimer !== null) clearTimeout(retryTimer);
      retryTimer = null;
    },
  };
  return api;
}

export type ProfileStore = ReturnType<typeof createProfileStore>;
