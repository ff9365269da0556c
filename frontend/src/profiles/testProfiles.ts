// For tests only: profile records and an in-memory registry behind the service interface.
import { vi } from 'vitest';
import type { ProfileService } from './profileService';
import type { Profile, UpdateProfileInput } from './types';

export function profile(id: string, fields: Partial<Profile> = {}): Profile {
  return {
    id,
    accountUserId: `user-${id}`,
    email: `${id}@example.test`,
    displayName: `Name ${id}`,
    orgId: `org-${id}`,
    orgName: `Org ${id}`,
    avatarUrl: null,
    avatarUpdatedAt: 0,
    pinned: false,
    state: 'ready',
    createdAt: 1,
    lastActiveAt: 1,
    activeSessions: 0,
    hasPreciseSession: true,
    pendingRevocation: false,
    ...fields,
  };
}

export function memoryRegistry(initial: Profile[], activeId: string | null = initial[0]?.id ?? null) {
  const state: { profiles: Profile[]; activeId: string | null } = { profiles: [...initial], activeId };
  const registry = Object.assign(state, {
    service: {
      list: vi.fn(async () => state.profiles.map((p) => ({ ...p }))),
      getActive: vi.fn(async () => state.profiles.find((p) => p.id === state.activeId) ?? null),
      setActive: vi.fn(async (id: string) => {
        const found = state.profiles.find((p) => p.id === id);
        if (found === undefined) throw 'Profile not found';
        state.activeId = id;
        return found;
      }),
      create: vi.fn(async () => {
        throw 'not used';
      }),
      update: vi.fn(async (input: UpdateProfileInput) => {
        const index = state.profiles.findIndex((p) => p.id === input.id);
        const next = { ...state.profiles[index]!, ...input };
        state.profiles[index] = next;
        return next;
      }),
      beginRemoval: vi.fn(async () => {
        throw 'not used';
      }),
      removeFromDevice: vi.fn(async (id: string) => {
        state.profiles = state.profiles.filter((p) => p.id !== id);
        // The backend picks the next active profile, or none.
        if (state.activeId === id) state.activeId = state.profiles[0]?.id ?? null;
      }),
      runInauguralMigration: vi.fn(async () => {}),
      purgeBrowserState: vi.fn(),
      sweepBrowserState: vi.fn((_kept: readonly string[]) => {}),
    } satisfies ProfileService,
  });
  return registry;
}
