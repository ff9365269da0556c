// @vitest-environment happy-dom
// The sweep of profile-scoped page keys at start-up, over the page's real local storage.
import { describe, expect, it, vi } from 'vitest';
import { sweepBrowserState } from './profileService';
import { createProfileStore } from './profileStore';
import { memoryRegistry, profile } from './testProfiles';

describe('start-up sweep', () => {
  it('sweeps the keys of ids the registry no longer holds, an event coming before the listen resolves', async () => {
    // A removal of 'b' the backend resumed at start: the page never listed 'b'.
    const kept = [
      'tavro:enabled_skills:a',
      'tavro:skills_index:v2:a',
      'tavro:enabled_skills:profile-inaugural-migration',
      'other:b',
    ];
    const swept = ['tavro:enabled_skills:b', 'tavro:skills_index:v2:b', 'tavro_provider_settings:b'];
    for (const key of [...kept, ...swept]) localStorage.setItem(key, '1');
    const registry = memoryRegistry([profile('a')], 'a');
    registry.service.sweepBrowserState.mockImplementation(sweepBrowserState);
    const listen = vi.fn(async (_event: string, callback: (event: { event: string; payload: unknown }) => void) => {
      callback({ event: 'profiles:changed', payload: null });
      return () => {};
    });
    const store = createProfileStore({ service: registry.service, desktop: () => true, listen, random: () => 0 });
    await store.initialize();
    expect(listen).toHaveBeenCalledTimes(1);
    expect(listen.mock.invocationCallOrder[0]).toBeLessThan(registry.service.list.mock.invocationCallOrder[0]!);
    expect(registry.service.sweepBrowserState).toHaveBeenCalledWith(['a', 'profile-inaugural-migration']);
    for (const key of swept) expect(localStorage.getItem(key), key).toBeNull();
    for (const key of kept) expect(localStorage.getItem(key), key).toBe('1');
    // The early event's refresh settled without an error.
    await vi.waitFor(() => expect(registry.service.list).toHaveBeenCalledTimes(2));
    expect(store.get().error).toBeNull();
  });
});
