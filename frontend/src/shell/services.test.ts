// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createServices } from './services';
import { memoryArea } from '../test/memoryArea';
import { memoryRegistry, profile } from '../profiles/testProfiles';

// The window as the shell builds it, on an in-memory profile registry. Outside the desktop shell
// no credential is ever found, so every session the auth store checks is missing.
function shellWindow(profiles = [profile('a'), profile('b')]) {
  const registry = memoryRegistry(profiles, 'a');
  const services = createServices({
    platform: 'non-mac',
    keybindingArea: memoryArea(),
    appearanceArea: memoryArea(),
    legacySettingsArea: memoryArea(),
    windowWidth: 1400,
    profileService: registry.service,
  });
  return { registry, services };
}

describe('the auth area in the shell', () => {
  beforeEach(() => localStorage.clear());

  it('checks the new profile’s session when the switcher activates it', async () => {
    const { registry, services } = shellWindow();
    await services.profiles.store.initialize();
    await services.profiles.store.setActive('b');
    // No stored session for "b": it is marked and the sign-in dialog is asked for.
    expect(registry.service.update).toHaveBeenCalledWith({ id: 'b', state: 'needs_reauth' });
    expect(services.auth.get()).toMatchObject({ signInModalRequested: true, isProfileSwitching: false, isLoading: false });
  });

  it('signs the window out when the last profile is removed', async () => {
    const { services } = shellWindow([profile('a')]);
    await services.profiles.store.initialize();
    services.auth.store.setState({ isAuthenticated: true, user: { id: 'u', email: 'e', name: 'n' } });
    await services.profiles.store.removeFromDevice('a');
    expect(services.auth.get()).toMatchObject({ isAuthenticated: false, user: null, isLoading: false });
  });

  it('still finishes a sign-in whose profile migration cannot run yet', async () => {
    const { registry, services } = shellWindow([]);
    registry.service.runInauguralMigration.mockRejectedValueOnce('not available');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await services.account.completeSignIn();
    expect(warn).toHaveBeenCalledWith('[profiles] Inaugural migration deferred:', 'not available');
    warn.mockRestore();
    expect(services.auth.get()).toMatchObject({ isAuthenticated: true, isLoading: false });
    expect(registry.service.list).toHaveBeenCalled();
  });
});
