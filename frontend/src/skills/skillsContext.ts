// What every part of the skills service shares: the service's dependencies, the page storage with
// one key per profile, the catalogue call, the clock and the log.
import { catalogCall, type CatalogRequest } from './catalogApi';
import { webCryptoSha256Hex } from './skillEncoding';

export interface KeyValueStore {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

export interface SkillsAccount {
  userId: string;
  name: string;
  email: string;
  defaultOrgId: string | null;
}

export interface SkillsOrganization {
  id: string;
  name: string;
  slug: string | null;
}

export interface SkillsServiceDeps {
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  apiBase: string;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  desktop: () => boolean;
  activeProfileId: () => string | null;
  profileCount: () => number;
  storage: KeyValueStore;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  sha256Hex?: (bytes: Uint8Array) => Promise<string>;
  account?: () => SkillsAccount | null;
  organizations?: () => Promise<SkillsOrganization[]>;
  report?: (kind: string, message: string) => void;
  log?: (message: string, detail?: unknown) => void;
}

export const kIndexKey = 'tavro:skills_index:v2';
export const kLegacyIndexKey = 'tavro:skills_index';
export const kEnabledKey = 'tavro:enabled_skills';

// ---- Page storage: one key per profile, older keys moved onto the profile's once ----

export function profileStorage(deps: Pick<SkillsServiceDeps, 'storage' | 'activeProfileId' | 'profileCount'>) {
  const suffixed = (base: string) => {
    const profile = deps.activeProfileId();
    return `${base}:${profile === null || profile === '' ? 'no-profile' : profile}`;
  };
  const get = (key: string) => {
    try {
      return deps.storage.getItem(key);
    } catch {
      return null;
    }
  };
  const remove = (key: string) => {
    try {
      deps.storage.removeItem(key);
    } catch {
      // A refused removal leaves only an older copy behind.
    }
  };
  return {
    key: suffixed,
    read(base: string): string | null {
      const profile = deps.activeProfileId();
      if (profile === null || profile === '') {
        // Written without a profile under ":no-profile"; older builds wrote the bare key.
        const value = get(`${base}:no-profile`);
        return value !== null && value !== '' ? value : get(base);
      }
      const own = get(`${base}:${profile}`);
      if (own !== null && own !== '') return own;
      if (deps.profileCount() > 1) return null;
      const noProfile = get(`${base}:no-profile`);
      const older = noProfile !== null && noProfile !== '' ? noProfile : get(base);
      if (older === null || older === '') return null;
      try {
        deps.storage.setItem(`${base}:${profile}`, older);
      } catch {
        return older;
      }
      remove(`${base}:no-profile`);
      remove(base);
      return older;
    },
    write(base: string, value: string) {
      try {
        deps.storage.setItem(suffixed(base), value);
      } catch {
        // Storage full or refused: the value lives only in memory this time.
      }
    },
    removeAll(base: string) {
      const profile = deps.activeProfileId();
      for (const key of [base, `${base}:no-profile`, ...(profile ? [`${base}:${profile}`] : [])]) remove(key);
    },
  };
}

export type SkillsContext = ReturnType<typeof createSkillsContext>;

export function createSkillsContext(deps: SkillsServiceDeps) {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const transport = { fetch: deps.fetch, apiBase: deps.apiBase, sleep };
  return {
    deps,
    now: deps.now ?? (() => Date.now()),
    sha256Hex: deps.sha256Hex ?? webCryptoSha256Hex,
    log: deps.log ?? ((message: string, detail?: unknown) => console.warn(message, detail ?? '')),
    storage: profileStorage(deps),
    call: (request: CatalogRequest, what: string) => catalogCall(transport, request, what),
    invoke: deps.invoke,
    profileKeyOf: () => deps.activeProfileId() ?? 'no-profile',
    requireDesktop: (message: string) => {
      if (!deps.desktop()) throw new Error(message);
    },
  };
}
