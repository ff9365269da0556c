// @vitest-environment happy-dom
// The sweep of profile-scoped page keys at start-up, over the page's real local storage.
import { describe, expect, it, vi } from 'vitest';
import { defaultProfileService } from './profileService';
import { createProfileStore } from './profileStore';
import { profile } from './testProfiles';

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
    // The page's own service; outside the shell it lists what local storage holds.
    localStorage.setItem('tavro:profiles:v1', JSON.stringify([profile('a')]));
    localStorage.setItem('tavro:activeProfileId:v1', 'a');
    const service = defaultProfileService();
    const list = vi.spyOn(service, 'list');
    const listen = vi.fn(async (_event: string, callback: (event: { event: string; payload: unknown }) => void) => {
      callback({ event: 'profiles:changed', payload: null });
      return () => {};
    });
    const store = createProfileStore({ service, desktop: () => true, listen, random: () => 0 });
    await store.initialize();
    expect(listen).toHaveBeenCalledTimes(1);
    expect(listen.mock.invocationCallOrder[0]).toBeLessThan(list.mock.invocationCallOrder[0]!);
    expect(store.get().profiles.map((p) => p.id)).toEqual(['a']);
    for (const key of swept) expect(localStorage.getItem(key), key).toBeNull();
    for (const key of kept) expect(localStorage.getItem(key), key).toBe('1');
    // The early event's refresh settled without an error.
    await vi.waitFor(() => expect(list).toHaveBeenCalledTimes(2));
    expect(store.get().error).toBeNull();
  });
});
