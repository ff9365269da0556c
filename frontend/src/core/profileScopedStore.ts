// Stores that keep one state per profile. Every such store joins one registry, so removing a
// profile or signing out resets it everywhere without each area knowing the others.
import { createStore, type StoreApi } from 'zustand/vanilla';

// The key of the state used while no profile is active.
export const kNoProfileKey = 'none';

export interface ScopedSlot<S> {
  state: S;
  setState: (patch: Partial<S> | ((state: S) => Partial<S>)) => void;
}

export interface ProfileScopedStore<S> {
  active: () => ScopedSlot<S>;
  forProfile: (profileId: string | null) => ScopedSlot<S>;
  entries: () => [string, S][];
  reset: (profileId: string | null) => void;
  resetAll: () => void;
  // The key of the active profile's state.
  activeKey: () => string;
  // One plain store whose state is always the active profile's: views subscribe to it.
  view: StoreApi<S>;
}

interface Resettable {
  reset: (profileId: string | null) => void;
  resetAll: () => void;
}

const gRegistry = new Set<Resettable>();

export function profileKey(profileId: string | null | undefined): string {
  return profileId === null || profileId === undefined || profileId === '' ? kNoProfileKey : profileId;
}

export function createProfileScopedStore<S extends object>(
  initial: () => S,
  activeProfileId: () => string | null,
  // Called whenever the active profile changes, so the view follows it.
  onActiveChange?: (listener: () => void) => () => void,
): ProfileScopedStore<S> {
  const states = new Map<string, S>();
  const view = createStore<S>()(() => initial());
  const stateOf = (key: string): S => {
    let state = states.get(key);
    if (state === undefined) {
      state = initial();
      states.set(key, state);
    }
    return state;
  };
  const syncView = () => {
    const current = stateOf(profileKey(activeProfileId()));
    if (view.getState() !== current) view.setState(current, true);
  };
  const slot = (key: string): ScopedSlot<S> => ({
    get state() {
      return stateOf(key);
    },
    setState: (patch) => {
      const previous = stateOf(key);
      const change = typeof patch === 'function' ? patch(previous) : patch;
      states.set(key, { ...previous, ...change });
      syncView();
    },
  });
  const store: ProfileScopedStore<S> = {
    active: () => slot(profileKey(activeProfileId())),
    forProfile: (profileId) => slot(profileKey(profileId)),
    entries: () => [...states.entries()],
    reset: (profileId) => {
      states.set(profileKey(profileId), initial());
      syncView();
    },
    resetAll: () => {
      states.clear();
      syncView();
    },
    activeKey: () => profileKey(activeProfileId()),
    view,
  };
  onActiveChange?.(syncView);
  gRegistry.add(store);
  return store;
}

// A removed profile's page state goes from every profile-scoped store.
export function purgeProfileSessionState(profileId: string): void {
  for (const store of gRegistry) store.reset(profileId);
}

// Page state kept outside a scoped store (a connection, say) joins the same purge.
export function registerProfileReset(target: Resettable): () => void {
  gRegistry.add(target);
  return () => gRegistry.delete(target);
}

// Tests make many stores; dropping one from the registry keeps purges to the live ones.
export function unregisterProfileScopedStore(store: Resettable): void {
  gRegistry.delete(store);
}
