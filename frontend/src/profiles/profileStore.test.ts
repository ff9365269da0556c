import { afterEach, describe, expect, it, vi } from 'vitest';
import { createProfileStore, migrationRetryDelay, type ProfileStoreDeps } from './profileStore';
import { memoryRegistry, profile } from './testProfiles';
import type { Profile } from './types';

function setup(profiles: Profile[], activeId?: string | null, deps: Partial<ProfileStoreDeps> = {}) {
  const registry = memoryRegistry(profiles, activeId === undefined ? (profiles[0]?.id ?? null) : activeId);
  const changed: (() => void)[] = [];
  const switchAuthenticatedProfile = vi.fn(async (_profileId: string) => {});
  const signOutAfterLastProfileRemoved = vi.fn(async () => {});
  const store = createProfileStore({
    service: registry.service,
    desktop: () => true,
    listen: async (_event, callback) => {
      changed.push(() => callback({ event: 'profiles:changed', payload: null }));
      return () => {};
    },
    switchAuthenticatedProfile,
    signOutAfterLastProfileRemoved,
    random: () => 0,
    ...deps,
  });
  return { registry, store, changed, switchAuthenticatedProfile, signOutAfterLastProfileRemoved };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('profile store start-up', () => {
  it('initializes once for concurrent callers and follows "profiles:changed"', async () => {
    const { registry, store, changed } = setup([profile('a'), profile('b')]);
    await Promise.all([store.initialize(), store.initialize()]);
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ initialized: true, loading: false, activeProfileId: 'a', migrationPending: false });
    registry.profiles.push(profile('c'));
    registry.activeId = 'c';
    changed[0]!();
    await vi.waitFor(() => expect(store.get().activeProfileId).toBe('c'));
    expect(changed).toHaveLength(1);
  });

  it('forgets a failed start so a later call tries again', async () => {
    const { registry, store } = setup([profile('a')]);
    registry.service.list.mockRejectedValueOnce(new Error('database locked'));
    await expect(store.initialize()).rejects.toThrow('database locked');
    expect(store.get()).toMatchObject({ initialized: false, loading: false, error: 'database locked' });
    await store.initialize();
    expect(store.get()).toMatchObject({ initialized: true, error: null });
  });

  it('keeps a deferred migration pending and retries it with a growing delay', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { registry, store, switchAuthenticatedProfile } = setup([], null);
    registry.service.runInauguralMigration.mockRejectedValue(new Error('offline'));
    await store.initialize();
    expect(store.get()).toMatchObject({ initialized: true, migrationPending: true });
    expect(() => store.requireActiveProfileId()).toThrow(
      'Finishing account setup — retrying in the background; check your connection',
    );
    await vi.advanceTimersByTimeAsync(29_999);
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(2);
    // The second retry waits twice as long.
    await vi.advanceTimersByTimeAsync(59_999);
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(2);
    registry.service.runInauguralMigration.mockImplementation(async () => {
      registry.profiles = [profile('migrated')];
    });
    await vi.advanceTimersByTimeAsync(1);
    expect(store.get()).toMatchObject({ migrationPending: false, activeProfileId: 'migrated' });
    expect(switchAuthenticatedProfile).toHaveBeenCalledWith('migrated');
    await vi.advanceTimersByTimeAsync(600_000);
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(3);
  });

  it('says nothing and never retries when the backend has no migration yet', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { registry, store } = setup([], null);
    // The backend's own answer for a command whose handler is not built.
    registry.service.runInauguralMigration.mockRejectedValue('command `profiles_run_inaugural_migration` is not available yet');
    await store.initialize();
    expect(store.get()).toMatchObject({ initialized: true, migrationPending: false });
    expect(() => store.requireActiveProfileId()).toThrow('Choose an account and workspace before starting this work');
    await vi.advanceTimersByTimeAsync(3_600_000);
    await store.retryPendingMigration();
    expect(registry.service.runInauguralMigration).toHaveBeenCalledTimes(1);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    { attempts: 0, random: 0, delay: 30_000 },
    { attempts: 1, random: 0, delay: 60_000 },
    { attempts: 3, random: 0, delay: 240_000 },
    { attempts: 4, random: 0, delay: 300_000 },
    { attempts: 40, random: 0.999, delay: 374_925 },
    { attempts: 0, random: 0.5, delay: 33_750 },
  ])('waits $delay ms after $attempts failed attempts (random $random)', ({ attempts, random, delay }) => {
    expect(migrationRetryDelay(attempts, () => random)).toBe(delay);
  });
});

describe('requireActiveProfileId', () => {
  it.each([
    { name: 'the active profile', initialize: true, profiles: [profile('a')], answer: 'a', error: null },
    { name: 'the placeholder before start-up', initialize: false, profiles: [], answer: 'profile-inaugural-migration', error: null },
    {
      name: 'a refusal with no profile chosen',
      initialize: true,
      profiles: [],
      answer: null,
      error: 'Choose an account and workspace before starting this work',
    },
  ])('answers $name', async ({ initialize, profiles, answer, error }) => {
    const { store } = setup(profiles);
    if (initialize) await store.initialize();
    if (error === null) expect(store.requireActiveProfileId()).toBe(answer);
    else expect(() => store.requireActiveProfileId()).toThrow(error);
  });
});

describe('switching profiles', () => {
  // Three pinned, then two others, as the backend orders them.
  const kList = [
    profile('pin1', { pinned: true }),
    profile('pin2', { pinned: true }),
    profile('pin3', { pinned: true, state: 'provisioning' }),
    profile('other1'),
    profile('other2', { state: 'needs_reauth' }),
  ];

  it.each([
    { name: 'switch4 activates the first unpinned profile', index: 3, active: 'other1' },
    { name: 'a profile that needs sign-in can be chosen', index: 4, active: 'other2' },
    { name: 'the active profile stays as it is', index: 0, active: 'pin1' },
    { name: 'a profile being set up is skipped', index: 2, active: 'pin1' },
    { name: 'an index past the list does nothing', index: 8, active: 'pin1' },
  ])('$name', async ({ index, active }) => {
    const { registry, store, switchAuthenticatedProfile } = setup(kList, 'pin1');
    await store.initialize();
    await store.activateByIndex(index);
    expect(store.get().activeProfileId).toBe(active);
    const switched = active !== 'pin1';
    expect(registry.service.setActive).toHaveBeenCalledTimes(switched ? 1 : 0);
    expect(switchAuthenticatedProfile).toHaveBeenCalledTimes(switched ? 1 : 0);
  });

  it('replaces the updated record in the list', async () => {
    const { store } = setup([profile('a'), profile('b')]);
    await store.initialize();
    await store.update({ id: 'b', pinned: true });
    expect(store.get().profiles.map((p) => [p.id, p.pinned])).toEqual([
      ['a', false],
      ['b', true],
    ]);
  });
});

describe('removing a profile from the device', () => {
  it.each([
    { name: 'the last profile signs the window out', list: ['a'], remove: 'a', active: null, signedOut: true, switched: [] },
    { name: 'the active one moves to the next', list: ['a', 'b'], remove: 'a', active: 'b', signedOut: false, switched: ['b'] },
    { name: 'a background one leaves the active one', list: ['a', 'b'], remove: 'b', active: 'a', signedOut: false, switched: [] },
  ])('$name', async ({ list, remove, active, signedOut, switched }) => {
    const purgeProfileState = vi.fn();
    const { registry, store, switchAuthenticatedProfile, signOutAfterLastProfileRemoved } = setup(
      list.map((id) => profile(id)),
      'a',
      { purgeProfileState },
    );
    await store.initialize();
    await store.removeFromDevice(remove, { removeAnyway: true });
    expect(registry.service.removeFromDevice).toHaveBeenCalledWith(remove, { removeAnyway: true });
    expect(registry.service.purgeBrowserState).toHaveBeenCalledWith(remove);
    expect(purgeProfileState).toHaveBeenCalledWith(remove);
    expect(store.get().activeProfileId).toBe(active);
    expect(store.get().profiles.map((p) => p.id)).not.toContain(remove);
    expect(signOutAfterLastProfileRemoved).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    expect(switchAuthenticatedProfile.mock.calls.map(([id]) => id)).toEqual(switched);
  });
});

describe('following the backend', () => {
  it('purges the page state of a profile a resumed removal took, and only of it', async () => {
    const purgeProfileState = vi.fn();
    const { registry, store, changed, switchAuthenticatedProfile } = setup(
      [profile('a'), profile('b', { state: 'removing' })],
      'a',
      { purgeProfileState },
    );
    await store.initialize();
    registry.profiles = registry.profiles.filter((p) => p.id !== 'b');
    changed[0]!();
    await vi.waitFor(() => expect(purgeProfileState).toHaveBeenCalledWith('b'));
    expect(registry.service.purgeBrowserState.mock.calls).toEqual([['b']]);
    expect(purgeProfileState.mock.calls).toEqual([['b']]);
    expect(switchAuthenticatedProfile).not.toHaveBeenCalled();
  });

  it.each<{ name: string; after: string[]; active: string | null; switched: string[]; out: number }>([
    { name: 'a replacement chosen by the backend re-binds to it', after: ['b'], active: 'b', switched: ['b'], out: 0 },
    { name: 'the last profile gone signs the window out', after: [], active: null, switched: [], out: 1 },
    { name: 'an unchanged active profile keeps its binding', after: ['a'], active: 'a', switched: [], out: 0 },
  ])('$name', async ({ after, active, switched, out }) => {
    const { registry, store, changed, switchAuthenticatedProfile, signOutAfterLastProfileRemoved } = setup(
      [profile('a'), profile('b')],
      'a',
    );
    await store.initialize();
    registry.profiles = registry.profiles.filter((p) => after.includes(p.id));
    registry.activeId = active;
    changed[0]!();
    await vi.waitFor(() => expect(store.get().profiles.map((p) => p.id)).toEqual(after));
    await vi.waitFor(() => expect(signOutAfterLastProfileRemoved).toHaveBeenCalledTimes(out));
    expect(switchAuthenticatedProfile.mock.calls.map(([id]) => id)).toEqual(switched);
    // A second event for the same state binds nothing again.
    changed[0]!();
    await vi.waitFor(() => expect(registry.service.list).toHaveBeenCalledTimes(3));
    expect(switchAuthenticatedProfile.mock.calls.map(([id]) => id)).toEqual(switched);
    expect(signOutAfterLastProfileRemoved).toHaveBeenCalledTimes(out);
  });

  it('listens before it reads the list', async () => {
    const order: string[] = [];
    const { registry, store } = setup([profile('a')], 'a', {
      listen: async () => {
        order.push('listen');
        return () => {};
      },
    });
    registry.service.list.mockImplementation(async () => {
      order.push('list');
      return registry.profiles;
    });
    await store.initialize();
    expect(order).toEqual(['listen', 'list']);
  });

  it('fails a new record waiting on a failed first read with its error, and the next one reads again', async () => {
    const { registry, store } = setup([profile('a')]);
    registry.service.list.mockRejectedValueOnce(new Error('database locked'));
    await expect(store.profileIdForNewRecord()).rejects.toThrow('database locked');
    expect(store.get()).toMatchObject({ initialized: false, error: 'database locked' });
    await expect(store.profileIdForNewRecord()).resolves.toBe('a');
    expect(registry.service.list).toHaveBeenCalledTimes(2);
  });

  it('files a record started before start-up under the real profile, not the placeholder', async () => {
    const { registry, store } = setup([profile('a')]);
    registry.service.list.mockRejectedValueOnce(new Error('database locked'));
    await expect(store.initialize()).rejects.toThrow('database locked');
    // Reads still get the placeholder; a new record waits.
    expect(store.requireActiveProfileId()).toBe('profile-inaugural-migration');
    let owner: string | null = null;
    const pending = store.profileIdForNewRecord().then((id) => {
      owner = id;
    });
    await Promise.resolve();
    expect(owner).toBeNull();
    await store.initialize();
    await pending;
    expect(owner).toBe('a');
  });
});
