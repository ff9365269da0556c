// For tests only: profile records and an in-memory registry behind the service interface.
import { vi } from 'vitest';
import type { ProfileService } from './profileService';
import type { Profile } from './types';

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
  const registry = {
    profiles: [...initial],
    activeId,
    service: {
      list: vi.fn(async () => registry.profiles.map((p) => ({ ...p }))),
      getActive: vi.fn(async () => registry.profiles.find((p) => p.id === registry.activeId) ?? null),
      setActive: vi.fn(async (id: string) => {
        const found = registry.profiles.find((p) => p.id === id);
        if (found === undefined) throw 'Profile not found';
        registry.activeId = id;
        return found;
      }),
      create: vi.fn(async () => {
        throw 'not used';
      }),
      update: vi.fn(async (input) => {
        const index = registry.profiles.findIndex((p) => p.id === input.id);
        const next = { ...registry.profiles[index]!, ...input };
        registry.profiles[index] = next;
        return next;
      }),
      beginRemoval: vi.fn(async () => {
        throw 'not used';
      }),
      removeFromDevice: vi.fn(async (id: string) => {
        registry.profiles = registry.profiles.filter((p) => p.id !== id);
        // The backend picks the next active profile, or none.
        if (registry.activeId === id) registry.activeId = registry.profiles[0]?.id ?? null;
      }),
      runInauguralMigration: vi.fn(async () => {}),
      purgeBrowserState: vi.fn(),
    } satisfies ProfileService,
  };
  return registry;
}
