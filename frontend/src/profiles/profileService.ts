// One operation per backend profile command. Outside the desktop shell the same operations keep
// the list in local storage, so the page still works in a plain browser.
import { invoke, isDesktop, needsDesktopError } from '../bridge/invoke';
import type { CreateProfileInput, Profile, UpdateProfileInput } from './types';

export interface ProfileService {
  list: () => Promise<Profile[]>;
  getActive: () => Promise<Profile | null>;
  setActive: (id: string) => Promise<Profile>;
  create: (input: CreateProfileInput) => Promise<Profile>;
  update: (input: UpdateProfileInput) => Promise<Profile>;
  beginRemoval: (id: string) => Promise<Profile>;
  removeFromDevice: (id: string, options?: { removeAnyway?: boolean }) => Promise<void>;
  runInauguralMigration: () => Promise<void>;
  purgeBrowserState: (id: string) => void;
  // Deletes the profile-scoped keys of every id not in `kept`: what a removal finished while no
  // page was listening left behind.
  sweepBrowserState?: (kept: readonly string[]) => void;
  uploadAvatar?: (id: string, file: File) => Promise<Profile>;
  updateRemoteProfile?: (id: string, changes: RemoteProfileChanges) => Promise<Profile>;
  listIdentityAudit?: (id: string | null) => Promise<IdentityAuditEntry[]>;
}

export interface RemoteProfileChanges {
  displayName?: string | null;
  clearAvatar?: boolean;
}

export interface IdentityAuditEntry {
  ts: string; // RFC 3339, UTC
  profileId: string;
  event: string;
  detail: string;
}

// Per-profile page state that a removal deletes ("{key}:{profileId}").
export const kProfileScopedLocalKeys = [
  'tavro:activeProjectId',
  'tavro.oauth.thread-connection-selections.v1',
  'tavro.oauth.gmail-send-confirmations.v1',
  'tavro:enabled_skills',
  'tavro:hidden_skills',
  'tavro:skills_index:v2',
  'tavro:lastActiveThread',
  'tavro:projectOrder',
  'tavro:folderLastActivity',
  'tavro:employeeOrder',
  'tavro_provider_settings',
  'tavro_toolsets_settings',
  'tavro:profile-unseen-completions:v1',
  'tavro:editor_sessions:v1',
] as const;

export const kProfileNotFound = 'Profile not found';
export const kDuplicateProfile = 'That account and workspace already exist on this device';
const kListKey = 'tavro:profiles:v1';
const kActiveKey = 'tavro:activeProfileId:v1';

function purgeBrowserState(id: string): void {
  for (const key of kProfileScopedLocalKeys) {
    try {
      localStorage.removeItem(`${key}:${id}`);
    } catch {
      // storage unavailable: nothing to purge
    }
  }
}

// The id a stored key names, by the longest scoped key it starts with; null for other keys.
function scopedKeyProfileId(name: string): string | null {
  let longest = '';
  for (const key of kProfileScopedLocalKeys) {
    if (name.startsWith(`${key}:`) && key.length > longest.length) longest = key;
  }
  return longest === '' ? null : name.slice(longest.length + 1);
}

export function sweepBrowserState(kept: readonly string[]): void {
  const keep = new Set(kept);
  try {
    const doomed: string[] = [];
    for (let index = 0; index < localStorage.length; index += 1) {
      const name = localStorage.key(index);
      if (name === null) continue;
      const id = scopedKeyProfileId(name);
      if (id !== null && !keep.has(id)) doomed.push(name);
    }
    for (const name of doomed) localStorage.removeItem(name);
  } catch {
    // storage unavailable: nothing to sweep
  }
}

export function desktopProfileService(): ProfileService {
  return {
    list: () => invoke<Profile[]>('profiles_list'),
    getActive: () => invoke<Profile | null>('profiles_get_active'),
    setActive: (profileId) => invoke<Profile>('profiles_set_active', { profileId }),
    create: (input) => invoke<Profile>('profiles_create', { input }),
    update: (input) => invoke<Profile>('profiles_update', { input }),
    beginRemoval: (profileId) => invoke<Profile>('profiles_begin_removal', { profileId }),
    removeFromDevice: async (profileId, options) => {
      await invoke('profiles_remove_from_device', { profileId, removeAnyway: options?.removeAnyway ?? false });
    },
    runInauguralMigration: async () => {
      await invoke('profiles_run_inaugural_migration');
    },
    purgeBrowserState,
    sweepBrowserState,
    uploadAvatar: async (profileId, file) =>
      invoke<Profile>('profiles_upload_avatar', {
        profileId,
        fileName: file.name,
        contentType: file.type,
        bytes: [...new Uint8Array(await file.arrayBuffer())],
      }),
    updateRemoteProfile: (profileId, changes) =>
      invoke<Profile>('profiles_update_remote_profile', {
        profileId,
        displayName: changes.displayName ?? null,
        clearAvatar: changes.clearAvatar ?? false,
      }),
    listIdentityAudit: (profileId) => invoke<IdentityAuditEntry[]>('list_identity_audit', { profileId }),
  };
}

export function localProfileService(given?: Storage): ProfileService {
  // Looked up on use: the page's modules load where no storage exists (tests, workers).
  const storage = {
    getItem: (key: string) => (given ?? globalThis.localStorage).getItem(key),
    setItem: (key: string, value: string) => (given ?? globalThis.localStorage).setItem(key, value),
    removeItem: (key: string) => (given ?? globalThis.localStorage).removeItem(key),
  };
  const read = (): Profile[] => {
    try {
      const parsed: unknown = JSON.parse(storage.getItem(kListKey) ?? '[]');
      return Array.isArray(parsed) ? (parsed as Profile[]) : [];
    } catch {
      return [];
    }
  };
  const write = (profiles: Profile[]) => storage.setItem(kListKey, JSON.stringify(profiles));
  const find = (id: string): Profile => {
    const found = read().find((profile) => profile.id === id);
    if (found === undefined) throw kProfileNotFound;
    return found;
  };
  const replace = (next: Profile): Profile => {
    write(read().map((profile) => (profile.id === next.id ? next : profile)));
    return next;
  };
  return {
    list: async () => read(),
    getActive: async () => {
      const id = storage.getItem(kActiveKey);
      return read().find((profile) => profile.id === id) ?? null;
    },
    setActive: async (id) => {
      const profile = { ...find(id), lastActiveAt: Math.floor(Date.now() / 1000) };
      storage.setItem(kActiveKey, id);
      return replace(profile);
    },
    create: async (input) => {
      const profiles = read();
      if (profiles.some((p) => p.accountUserId === input.accountUserId && p.orgId === input.orgId)) {
        throw kDuplicateProfile;
      }
      const now = Math.floor(Date.now() / 1000);
      const profile: Profile = {
        id: crypto.randomUUID(),
        accountUserId: input.accountUserId,
        email: input.email,
        displayName: input.displayName,
        orgId: input.orgId,
        orgName: input.orgName,
        avatarUrl: input.avatarUrl ?? null,
        avatarUpdatedAt: 0,
        pinned: false,
        state: input.state ?? 'provisioning',
        createdAt: now,
        lastActiveAt: now,
        activeSessions: 0,
        hasPreciseSession: false,
        pendingRevocation: false,
      };
      write([...profiles, profile]);
      return profile;
    },
    update: async (input) => {
      const profile = find(input.id);
      return replace({ ...profile, pinned: input.pinned ?? profile.pinned, state: input.state ?? profile.state });
    },
    beginRemoval: async (id) => replace({ ...find(id), state: 'removing' }),
    removeFromDevice: async (id) => {
      find(id);
      write(read().filter((profile) => profile.id !== id));
      if (storage.getItem(kActiveKey) === id) storage.removeItem(kActiveKey);
    },
    runInauguralMigration: async () => {},
    purgeBrowserState,
  };
}

function unsupported<A extends unknown[], R>(
  operation: ((...args: A) => Promise<R>) | undefined,
  what: string,
): (...args: A) => Promise<R> {
  return operation ?? (async () => Promise.reject(new Error(needsDesktopError(what))));
}

// Chooses per call: the desktop bridge can appear after the page's modules have loaded.
export function defaultProfileService(): ProfileService {
  const desktop = desktopProfileService();
  const local = localProfileService();
  const pick = () => (isDesktop() ? desktop : local);
  return {
    list: () => pick().list(),
    getActive: () => pick().getActive(),
    setActive: (id) => pick().setActive(id),
    create: (input) => pick().create(input),
    update: (input) => pick().update(input),
    beginRemoval: (id) => pick().beginRemoval(id),
    removeFromDevice: (id, options) => pick().removeFromDevice(id, options),
    runInauguralMigration: () => pick().runInauguralMigration(),
    purgeBrowserState,
    sweepBrowserState,
    uploadAvatar: (id, file) => unsupported(pick().uploadAvatar, 'Changing the photo')(id, file),
    updateRemoteProfile: (id, changes) => unsupported(pick().updateRemoteProfile, 'Editing the profile')(id, changes),
    listIdentityAudit: (id) => unsupported(pick().listIdentityAudit, 'Identity activity')(id),
  };
}
