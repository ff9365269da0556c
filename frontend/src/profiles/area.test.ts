import { describe, expect, it, vi } from 'vitest';
import { createProfilesArea, type ProfileSessionHooks } from './area';
import { memoryRegistry, profile } from './testProfiles';

function setUp(profiles = [profile('a'), profile('b')], activeId: string | null = 'a') {
  const registry = memoryRegistry(profiles, activeId);
  const area = createProfilesArea(registry.service, { desktop: () => false });
  const seen: (string | null)[] = [];
  const hooks = {
    // The session is rebound to whatever the store shows as active at that moment.
    switchAuthenticatedProfile: vi.fn(async () => {
      seen.push(area.store.get().activeProfileId);
      return true;
    }),
    signOutAfterLastProfileRemoved: vi.fn(async () => {}),
  } satisfies ProfileSessionHooks;
  return { registry, area, hooks, seen };
}

describe('the profile area and the sign-in state', () => {
  it('rebinds the session after the new profile became active', async () => {
    const { area, hooks, seen } = setUp();
    area.connectSession(hooks);
    await area.store.initialize();
    await area.store.setActive('b');
    expect(hooks.switchAuthenticatedProfile).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(['b']);
    expect(hooks.signOutAfterLastProfileRemoved).not.toHaveBeenCalled();
  });

  it('waits for what must end before another profile becomes active, and not for a re-selection', async () => {
    const { area, hooks, seen } = setUp();
    const before: (string | null)[] = [];
    area.connectSession({
      ...hooks,
      beforeProfileSwitch: async () => {
        await Promise.resolve();
        before.push(area.store.get().activeProfileId);
      },
    });
    await area.store.initialize();
    await area.store.setActive('b');
    expect(before).toEqual(['a']);
    expect(seen).toEqual(['b']);
    await area.store.setActive('b');
    expect(before).toEqual(['a']);
  });

  it('moves the session to the next profile when the active one is removed', async () => {
    const { area, hooks, seen } = setUp();
    area.connectSession(hooks);
    await area.store.initialize();
    await area.store.removeFromDevice('a');
    expect(seen).toEqual(['b']);
    expect(hooks.signOutAfterLastProfileRemoved).not.toHaveBeenCalled();
  });

  it('signs the window out when the last profile is removed', async () => {
    const { area, hooks } = setUp([profile('a')]);
    area.connectSession(hooks);
    await area.store.initialize();
    await area.store.removeFromDevice('a');
    expect(hooks.signOutAfterLastProfileRemoved).toHaveBeenCalledTimes(1);
    expect(hooks.switchAuthenticatedProfile).not.toHaveBeenCalled();
  });

  it('leaves the session alone when a background profile is removed', async () => {
    const { area, hooks } = setUp();
    area.connectSession(hooks);
    await area.store.initialize();
    await area.store.removeFromDevice('b');
    expect(hooks.switchAuthenticatedProfile).not.toHaveBeenCalled();
    expect(hooks.signOutAfterLastProfileRemoved).not.toHaveBeenCalled();
  });

  it('switches profiles before the sign-in state is connected without failing', async () => {
    const { area, hooks } = setUp();
    await area.store.initialize();
    await expect(area.store.setActive('b')).resolves.toBeUndefined();
    area.connectSession(hooks);
    await area.store.setActive('a');
    expect(hooks.switchAuthenticatedProfile).toHaveBeenCalledTimes(1);
  });
});
