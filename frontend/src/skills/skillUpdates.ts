// Update detection: which installed skills are managed against the vendor's repository (their
// ".tavro-sync.json"), and, from the hashes of the managed files as they are now and the upstream
// revision, whether a skill is current, needs its first sync, has an update or carries local edits.
import type { SkillCatalog } from './skillCatalog';
import { base64ToBytes, utf8 } from './skillEncoding';
import type { SkillsContext } from './skillsContext';
import { kSourcePrefix, kUpstreamOrganization, slugFromSourceUrl } from './skillText';
import type { InstalledSkill, SyncState, SyncStatus } from './types';

// A ".tavro-sync.json" text in its canonical "tavro" form, or null when it is not a valid state of
// the vendor's skills repository.
export function readSyncState(raw: string | null | undefined): SyncState | null {
  if (typeof raw !== 'string') return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const state = value as Record<string, unknown>;
  const revision = state.syncedRevision === undefined ? null : state.syncedRevision;
  const managed = state.managedFiles;
  if (
    state.version !== 1 ||
    typeof state.upstreamSource !== 'string' ||
    typeof state.upstreamSourceUrl !== 'string' ||
    state.upstreamSourceUrl.trim() === '' ||
    !(revision === null || typeof revision === 'string') ||
    typeof state.syncedAt !== 'number' ||
    typeof managed !== 'object' ||
    managed === null ||
    Array.isArray(managed) ||
    !Object.values(managed).every((hash) => typeof hash === 'string')
  ) {
    return null;
  }
  const source = state.upstreamSource;
  if (source !== 'tavro' && source !== kUpstreamOrganization && source !== `${kUpstreamOrganization}/tavro-skills`) return null;
  const slug = slugFromSourceUrl(state.upstreamSourceUrl);
  if (slug === null) return null;
  return {
    version: 1,
    upstreamSource: 'tavro',
    upstreamSourceUrl: `${kSourcePrefix}${slug}`,
    syncedRevision: revision as string | null,
    syncedAt: state.syncedAt,
    managedFiles: managed as Record<string, string>,
    ...(state.upstreamDeleted === true ? { upstreamDeleted: true } : {}),
  };
}

export const upstreamSlugOf = (skill: Pick<InstalledSkill, 'syncState'>) =>
  skill.syncState === undefined ? null : slugFromSourceUrl(skill.syncState.upstreamSourceUrl);

export const isManaged = (skill: Pick<InstalledSkill, 'syncState'>) => upstreamSlugOf(skill) !== null;

export const syncStateJson = (state: SyncState) => JSON.stringify(state);

// Each managed file's hash now (null: it cannot be read) against the hash the sync state recorded.
export function managedFileChanges(recorded: Readonly<Record<string, string>>, local: Readonly<Record<string, string | null>>) {
  const paths = Object.keys(local);
  return {
    changed: paths.filter((path) => local[path] !== null && local[path] !== recorded[path]),
    missing: paths.filter((path) => local[path] === null),
  };
}

// Two readings of the managed files are the same when every path has the same hash, in any order.
export function sameLocalState(a: Readonly<Record<string, string | null>>, b: Readonly<Record<string, string | null>>): boolean {
  const lines = (state: Readonly<Record<string, string | null>>) =>
    Object.entries(state)
      .map(([path, hash]) => `${path}:${hash ?? 'missing'}`)
      .sort()
      .join('\n');
  return lines(a) === lines(b);
}

type SkillFileReads = {
  readContent: (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>) => Promise<string | null>;
  readFileB64: (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, relativePath: string) => Promise<string | null>;
};

export type SkillUpdateDetection = ReturnType<typeof createSkillUpdateDetection>;

export function createSkillUpdateDetection(ctx: SkillsContext, files: SkillFileReads, catalog: Pick<SkillCatalog, 'remoteRevision'>) {
  const { sha256Hex } = ctx;

  // Each managed file's hash as it is on disk now: SKILL.md by its text, the rest by their bytes.
  async function localManagedState(skill: InstalledSkill): Promise<Record<string, string | null>> {
    const paths = Object.keys(skill.syncState?.managedFiles ?? {});
    const entries = await Promise.all(
      paths.map(async (path): Promise<[string, string | null]> => {
        try {
          if (path === 'SKILL.md') {
            const content = await files.readContent(skill);
            return [path, typeof content === 'string' ? await sha256Hex(utf8(content)) : null];
          }
          const b64 = await files.readFileB64(skill, path);
          return [path, typeof b64 === 'string' ? await sha256Hex(base64ToBytes(b64)) : null];
        } catch {
          return [path, null];
        }
      }),
    );
    return Object.fromEntries(entries);
  }

  async function inspectSyncStatus(skill: InstalledSkill, fresh = false): Promise<SyncStatus | null> {
    const slug = upstreamSlugOf(skill);
    const state = skill.syncState;
    if (slug === null || state === undefined) return null;
    const empty: SyncStatus = {
      state: 'current',
      updateAvailable: false,
      hasLocalChanges: false,
      syncedRevision: state.syncedRevision,
      remoteRevision: null,
      changedLocalFiles: [],
      localManagedState: {},
      missingManagedFiles: [],
    };
    try {
      const local = await localManagedState(skill);
      const { changed, missing } = managedFileChanges(state.managedFiles, local);
      const remote = await catalog.remoteRevision(slug, fresh);
      const hasLocalChanges = changed.length > 0 || missing.length > 0;
      const updateAvailable = remote.sha !== '' && state.syncedRevision !== null && remote.sha !== state.syncedRevision;
      const bootstrap = remote.sha !== '' && state.syncedRevision === null && !hasLocalChanges && Object.keys(state.managedFiles).length > 0;
      return {
        ...empty,
        state: hasLocalChanges ? 'local-changes' : bootstrap ? 'bootstrap-required' : updateAvailable ? 'update-available' : 'current',
        updateAvailable,
        hasLocalChanges,
        remoteRevision: remote,
        changedLocalFiles: changed,
        localManagedState: local,
        missingManagedFiles: missing,
      };
    } catch (error) {
      return { ...empty, state: 'error', error: error instanceof Error ? error.message : String(error) };
    }
  }

  return { localManagedState, inspectSyncStatus };
}
