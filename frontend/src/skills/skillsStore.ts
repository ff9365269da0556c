// The page's skills: what is installed and available, per installed skill its sync status, the
// loaded project and thread selections, and the store's own refresh that updates managed skills
// without local edits.
import { createStore } from 'zustand/vanilla';
import { isSignedOutError } from './catalogApi';
import { compactSkillManifest, isExcludedHere } from './skillText';
import { catalogMatches, isManaged, upstreamSlugOf, type InstallableSkill, type SkillsService } from './skillsService';
import type { CatalogSkill, InstalledSkill, ProgressCallback, RefreshCounts, SkillScope, SyncStatus } from './types';

export interface ConfirmOptions {
  title: string;
  kind: 'info' | 'warning';
}

export interface SkillsStoreDeps {
  service: SkillsService;
  projectRoot: () => string | null;
  activeProfileId: () => string | null;
  signedIn: () => boolean;
  confirm: (message: string, options: ConfirmOptions) => Promise<boolean>;
  log?: (message: string, detail?: unknown) => void;
}

export type SyncOutcome =
  | { outcome: 'synced'; skill: InstalledSkill }
  | { outcome: 'cancelled' }
  | { outcome: 'untracked'; message: string }
  | { outcome: 'error'; message: string };

export interface SkillsState {
  installed: InstalledSkill[];
  available: CatalogSkill[];
  availableByProfile: Record<string, CatalogSkill[]>;
  availableError: string | null;
  selectedId: string | null;
  isLoading: boolean;
  error: string | null;
  projectSelections: Record<string, string[] | null>;
  threadSelections: Record<string, string[] | null>;
  syncStatuses: Record<string, SyncStatus | null>;
  checking: Record<string, boolean>;
}

const threadKey = (projectRoot: string, threadId: string) => `${projectRoot}\n${threadId}`;
const profileKey = (id: string | null) => id ?? 'no-profile';
export const skillRef = (skill: Pick<InstalledSkill, 'scope' | 'slug'>) => `${skill.scope}:${skill.slug}`;

// Trimmed, without empties, first occurrence kept.
export function cleanRefs(refs: readonly unknown[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const ref of refs) {
    if (typeof ref !== 'string') continue;
    const trimmed = ref.trim();
    if (trimmed === '' || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

export function projectSelectionOf(text: string | null): string[] | null {
  if (text === null) return null;
  try {
    const config = JSON.parse(text) as { version?: unknown; skills?: { enabled?: unknown } };
    if (typeof config.version !== 'number' || typeof config.skills !== 'object' || config.skills === null) return null;
    return Array.isArray(config.skills.enabled) ? cleanRefs(config.skills.enabled) : null;
  } catch {
    return null;
  }
}

export function resolveRefs(refs: readonly string[], installed: readonly InstalledSkill[]): InstalledSkill[] {
  const out: InstalledSkill[] = [];
  for (const ref of refs) {
    const found = installed.find((skill) => skillRef(skill) === ref || skill.path === ref);
    if (found !== undefined && !out.includes(found)) out.push(found);
  }
  return out;
}

export const needsSync = (status: SyncStatus | null | undefined) =>
  status != null && (status.state === 'update-available' || status.state === 'local-changes' || status.state === 'bootstrap-required');

const revisionLabel = (revision: string | null | undefined) => (revision ? revision.slice(0, 12) : 'current');

// The question a manual sync asks, by the status it found.
export function syncQuestion(name: string, status: SyncStatus): { title: string; kind: 'info' | 'warning'; message: string } {
  if (status.hasLocalChanges) {
    const paths = [...status.changedLocalFiles, ...status.missingManagedFiles];
    const shown = paths.slice(0, 8);
    const lines = [`Local changes were detected in ${name}.`, '', ...shown];
    if (paths.length > shown.length) lines.push(`...and ${paths.length - shown.length} more`);
    lines.push('', 'Overwrite local skill files with upstream?');
    return { title: 'Overwrite local skill changes?', kind: 'warning', message: lines.join('\n') };
  }
  if (status.state === 'bootstrap-required') {
    return { title: 'Sync skill?', kind: 'info', message: `${name} needs an initial sync to download its skill files. Sync now?` };
  }
  if (status.state === 'update-available') {
    return {
      title: 'Sync skill?',
      kind: 'info',
      message: `An update is available for ${name} (${revisionLabel(status.syncedRevision)} → ${revisionLabel(status.remoteRevision?.sha)}).\n\nSync now to update to the latest published version?`,
    };
  }
  return { title: 'Sync skill?', kind: 'info', message: `${name} is already up to date. Re-download the latest skill files anyway?` };
}

export type SkillsStore = ReturnType<typeof createSkillsStore>;

export function createSkillsStore(deps: SkillsStoreDeps) {
  const { service } = deps;
  const log = deps.log ?? ((message: string, detail?: unknown) => console.warn(message, detail ?? ''));
  let refreshing: Promise<RefreshCounts> | null = null;
  const installing = new Map<string, Promise<InstalledSkill>>();

  const store = createStore<SkillsState>()(() => ({
    installed: [],
    available: [],
    availableByProfile: {},
    availableError: null,
    selectedId: null,
    isLoading: false,
    error: null,
    projectSelections: {},
    threadSelections: {},
    syncStatuses: {},
    checking: {},
  }));
  const get = store.getState;
  const set = store.setState;

  const visible = (skills: InstalledSkill[]) => skills.filter((skill) => !isExcludedHere(skill.excludeHosts));

  function applyEnabled(skills: InstalledSkill[]): InstalledSkill[] {
    const map = service.enabledMap();
    return skills.map((skill) => ({ ...skill, enabled: map[skill.path] !== false }));
  }

  async function refreshInstalled(): Promise<InstalledSkill[]> {
    set({ isLoading: true });
    try {
      const listed = visible(applyEnabled(await service.listAllInstalled(deps.projectRoot())));
      // A fresh listing keeps what the last install learnt about each skill's payload.
      const previous = new Map(get().installed.map((skill) => [skill.path, skill]));
      const merged = listed.map((skill) => {
        const known = previous.get(skill.path);
        return known?.payloadStatus === undefined ? skill : { ...skill, payloadStatus: known.payloadStatus, missingPayloadFiles: known.missingPayloadFiles ?? [] };
      });
      set({ installed: merged, isLoading: false, error: null });
      return merged;
    } catch (error) {
      const message = error instanceof Error && error.message !== '' ? error.message : 'Failed to load installed skills';
      set({ installed: [], isLoading: false, error: message });
      return [];
    }
  }

  function storeAvailable(skills: CatalogSkill[]) {
    const key = profileKey(deps.activeProfileId());
    set((state) => ({ available: skills, availableByProfile: { ...state.availableByProfile, [key]: skills } }));
  }

  function setAvailableCatalog(skills: CatalogSkill[]) {
    storeAvailable(skills);
    set({ availableError: null });
  }

  const setAvailableError = (message: string | null) => set({ availableError: message });

  function mergeAvailable(extra: CatalogSkill[]) {
    const bySlug = new Map(get().available.map((skill) => [skill.slug, skill]));
    for (const skill of extra) bySlug.set(skill.slug, skill);
    // The user's own skills join the list; a catalogue failure stays on show.
    storeAvailable([...bySlug.values()]);
  }

  async function refreshAvailable(force = false): Promise<CatalogSkill[]> {
    try {
      const skills = await service.fetchIndex(force);
      setAvailableCatalog(skills);
      return skills;
    } catch (error) {
      const message = error instanceof Error && error.message !== '' ? error.message : 'Failed to load skills';
      setAvailableError(message);
      throw error;
    }
  }

  async function refreshOwnedSkills(): Promise<void> {
    if (!deps.signedIn()) return;
    try {
      mergeAvailable(await service.fetchOwnedSkills());
    } catch (error) {
      if (isSignedOutError(error)) return;
      log('[SkillsStore] Failed to load your own skills', error);
    }
  }

  const replaceInstalled = (skill: InstalledSkill) =>
    set((state) => {
      const at = state.installed.findIndex((candidate) => candidate.path === skill.path);
      const installed = [...state.installed];
      if (at >= 0) installed[at] = skill;
      else installed.push(skill);
      return { installed };
    });

  const setStatus = (path: string, status: SyncStatus | null) =>
    set((state) => ({ syncStatuses: { ...state.syncStatuses, [path]: status }, checking: { ...state.checking, [path]: false } }));

  async function loadSyncStatus(skill: InstalledSkill, fresh = false): Promise<SyncStatus | null> {
    if (!isManaged(skill)) {
      setStatus(skill.path, null);
      return null;
    }
    set((state) => ({ checking: { ...state.checking, [skill.path]: true } }));
    const status = await service.inspectSyncStatus(skill, fresh);
    setStatus(skill.path, status);
    return status;
  }

  const refreshAllSyncStatuses = async (fresh = false) => {
    await Promise.all(get().installed.map((skill) => loadSyncStatus(skill, fresh)));
  };

  const skillNeedsSync = (skill: InstalledSkill) => needsSync(get().syncStatuses[skill.path]);

  function install(skill: InstallableSkill, content: string | null, scope: SkillScope, onProgress?: ProgressCallback) {
    const key = `${scope}:${skill.slug}`;
    const running = installing.get(key);
    if (running !== undefined) return running;
    const made = service
      .install(skill, content, scope, deps.projectRoot(), onProgress)
      .then((installed) => {
        const map = service.enabledMap();
        if (map[installed.path] === false) {
          delete map[installed.path];
          service.writeEnabledMap(map);
        }
        const entry = { ...installed, enabled: true };
        replaceInstalled(entry);
        return entry;
      })
      .finally(() => installing.delete(key));
    installing.set(key, made);
    return made;
  }

  const isInstalled = (entry: CatalogSkill) => get().installed.some((skill) => catalogMatches(entry, skill));

  // ---- Selections ----

  async function loadProjectConfig(projectRoot: string, force = false): Promise<string[] | null> {
    const known = get().projectSelections;
    if (!force && projectRoot in known) return known[projectRoot] ?? null;
    let selection: string[] | null = null;
    try {
      selection = projectSelectionOf(await service.readProjectConfig(projectRoot));
    } catch (error) {
      log('[SkillsStore] Failed to read the project skill selection', error);
    }
    set((state) => ({ projectSelections: { ...state.projectSelections, [projectRoot]: selection } }));
    return selection;
  }

  async function loadThreadSkills(projectRoot: string, threadId: string, force = false): Promise<string[] | null> {
    const key = threadKey(projectRoot, threadId);
    const known = get().threadSelections;
    if (!force && key in known) return known[key] ?? null;
    let selection: string[] | null = null;
    try {
      const refs = await service.getThreadSkills(projectRoot, threadId);
      selection = Array.isArray(refs) ? cleanRefs(refs) : null;
    } catch (error) {
      log('[SkillsStore] Failed to read the thread skill selection', error);
    }
    set((state) => ({ threadSelections: { ...state.threadSelections, [key]: selection } }));
    return selection;
  }

  async function ensureContextLoaded(projectRoot: string | null, threadId: string | null) {
    if (projectRoot === null) return;
    await loadProjectConfig(projectRoot);
    if (threadId !== null) await loadThreadSkills(projectRoot, threadId);
  }

  const usable = (skills: InstalledSkill[]) => skills.filter((skill) => !isExcludedHere(skill.excludeHosts) && skill.payloadStatus !== 'failed');

  function getProjectSkills(projectRoot: string | null): InstalledSkill[] {
    if (projectRoot === null) return [];
    const { installed, projectSelections } = get();
    const selection = projectSelections[projectRoot];
    return usable(Array.isArray(selection) ? resolveRefs(selection, installed) : installed.filter((skill) => skill.enabled));
  }

  function getThreadSkills(projectRoot: string | null, threadId: string | null): InstalledSkill[] {
    if (projectRoot === null || threadId === null) return [];
    const selection = get().threadSelections[threadKey(projectRoot, threadId)];
    if (Array.isArray(selection)) return usable(resolveRefs(selection, get().installed));
    return getProjectSkills(projectRoot);
  }

  async function getThreadSkillsContent(projectRoot: string | null, threadId: string | null, options: { mode?: 'full' | 'summary' } = {}) {
    await ensureContextLoaded(projectRoot, threadId);
    const skills = getThreadSkills(projectRoot, threadId).map((skill) => ({ ...skill, enabled: true }));
    return service.getEnabledSkillsContent(skills, options.mode);
  }

  // The thread's skills a line each, for a prompt the full text would make too long.
  async function getThreadSkillsManifest(projectRoot: string | null, threadId: string | null): Promise<string | null> {
    await ensureContextLoaded(projectRoot, threadId);
    return compactSkillManifest(
      getThreadSkills(projectRoot, threadId).map((skill) => ({ slug: skill.slug, name: skill.displayName, description: skill.description, path: skill.path })),
    );
  }

  async function remove(skill: InstalledSkill): Promise<void> {
    await service.remove(skill);
    const ref = skillRef(skill);
    const map = service.enabledMap();
    if (skill.path in map) {
      delete map[skill.path];
      service.writeEnabledMap(map);
    }
    const syncStatuses = { ...get().syncStatuses };
    delete syncStatuses[skill.path];
    set((state) => ({
      installed: state.installed.filter((candidate) => candidate.path !== skill.path),
      syncStatuses,
      selectedId: state.selectedId === skill.id ? null : state.selectedId,
    }));
    const dropped = (refs: string[]) => refs.filter((candidate) => candidate !== ref && candidate !== skill.path);
    const enabledRefs = new Set(get().installed.filter((candidate) => candidate.enabled).map(skillRef));
    for (const [projectRoot, selection] of Object.entries(get().projectSelections)) {
      if (!Array.isArray(selection)) continue;
      const remaining = dropped(selection);
      if (remaining.length === selection.length) continue;
      const sameAsEnabled = remaining.length === enabledRefs.size && remaining.every((candidate) => enabledRefs.has(candidate));
      try {
        if (sameAsEnabled) await service.clearProjectConfig(projectRoot);
        else await service.writeProjectConfig(projectRoot, remaining);
        set((state) => ({ projectSelections: { ...state.projectSelections, [projectRoot]: sameAsEnabled ? null : remaining } }));
      } catch (error) {
        log('[SkillsStore] Failed to update the project skill selection', error);
      }
    }
    for (const [key, selection] of Object.entries(get().threadSelections)) {
      if (!Array.isArray(selection)) continue;
      const remaining = dropped(selection);
      if (remaining.length === selection.length) continue;
      const [projectRoot, threadId] = key.split('\n') as [string, string];
      try {
        await service.setThreadSkills(projectRoot, threadId, remaining);
        set((state) => ({ threadSelections: { ...state.threadSelections, [key]: remaining } }));
      } catch (error) {
        log('[SkillsStore] Failed to update the thread skill selection', error);
      }
    }
  }

  // ---- Sync ----

  async function syncInstalledSkill(skill: InstalledSkill): Promise<SyncOutcome> {
    const cached = get().syncStatuses[skill.path];
    const status = cached != null && cached.state !== 'error' ? cached : await loadSyncStatus(skill, true);
    if (status === null) {
      return {
        outcome: 'untracked',
        message: `${skill.name} is not tracked against an upstream Tavro skill revision, so Tavro will not refresh it automatically.`,
      };
    }
    if (status.state === 'error') {
      const parts = [`Tavro could not verify the current sync state for ${skill.name}.`];
      if (status.error) parts.push(status.error, 'Sync has been blocked to avoid overwriting local files without a verified baseline.');
      return { outcome: 'error', message: parts.join('\n\n') };
    }
    const question = syncQuestion(skill.name, status);
    if (!(await deps.confirm(question.message, { title: question.title, kind: question.kind }))) return { outcome: 'cancelled' };
    try {
      const { skill: updated, status: fresh } = await service.refreshInstalledSkill(skill, status.localManagedState);
      replaceInstalled({ ...updated, enabled: skill.enabled });
      setStatus(updated.path, fresh);
      return { outcome: 'synced', skill: updated };
    } catch (error) {
      await loadSyncStatus(skill, true);
      throw error;
    }
  }

  async function doRefresh(force: boolean): Promise<RefreshCounts> {
    const counts: RefreshCounts = { updated: 0, alreadyCurrent: 0, failed: 0 };
    set({ isLoading: true });
    const [catalog, listed] = await Promise.all([
      service.fetchIndex(force).then(
        (skills) => {
          setAvailableCatalog(skills);
          return skills;
        },
        (error: unknown) => {
          setAvailableError(error instanceof Error && error.message !== '' ? error.message : 'Failed to load skills');
          log('[SkillsStore] Catalog refresh failed', error);
          return null;
        },
      ),
      refreshInstalled(),
    ]);
    await refreshOwnedSkills();
    let installed = listed;
    if (catalog !== null) {
      const lacking = installed.some((skill) => {
        const match = catalog.find((entry) => catalogMatches(entry, skill));
        return match !== undefined && skill.syncState?.upstreamSourceUrl !== match.sourceUrl;
      });
      if (lacking && (await service.backfillSyncState(installed, catalog)) > 0) installed = await refreshInstalled();
    }
    let changed = false;
    for (const skill of installed) {
      if (!isManaged(skill) || skill.syncState?.upstreamDeleted === true) continue;
      const status = await service.inspectSyncStatus(skill, force);
      setStatus(skill.path, status);
      if (status === null) continue;
      if (status.state === 'error') {
        if (status.error?.includes(': 404') && skill.syncState !== undefined) {
          try {
            await service.writeSyncState(skill, { ...skill.syncState, upstreamDeleted: true });
            changed = true;
          } catch (error) {
            log('[SkillsStore] Failed to mark a deleted upstream skill', error);
          }
        } else {
          counts.failed += 1;
        }
        continue;
      }
      if (status.hasLocalChanges) continue;
      if (status.state === 'update-available' || status.state === 'bootstrap-required') {
        try {
          const { skill: updated, status: fresh } = await service.refreshInstalledSkill(skill, status.localManagedState);
          setStatus(updated.path, fresh);
          counts.updated += 1;
          changed = true;
        } catch (error) {
          log(`[SkillsStore] Automatic update of ${skill.slug} failed`, error);
          counts.failed += 1;
        }
      } else {
        counts.alreadyCurrent += 1;
      }
    }
    if (changed) installed = await refreshInstalled();
    let moved = false;
    for (const skill of installed) {
      const slug = upstreamSlugOf(skill);
      if (slug === null || skill.dirName === slug) continue;
      try {
        await service.renameSkillDir(skill.skillsDir, skill.dirName, slug);
        moved = true;
      } catch (error) {
        log(`[SkillsStore] Could not move ${skill.dirName} to ${slug}`, error);
      }
    }
    if (moved) await refreshInstalled();
    set({ isLoading: false });
    return counts;
  }

  function refresh(force = false): Promise<RefreshCounts> {
    refreshing ??= doRefresh(force).finally(() => {
      refreshing = null;
      set({ isLoading: false });
    });
    return refreshing;
  }

  async function clearCacheAndRefresh() {
    service.clearCache();
    return refresh(true);
  }

  // A profile switch shows that profile's catalogue and enabled map.
  function profileChanged() {
    const key = profileKey(deps.activeProfileId());
    set((state) => ({ available: state.availableByProfile[key] ?? [], installed: applyEnabled(state.installed) }));
  }

  return {
    store,
    refresh,
    refreshAvailable,
    refreshInstalled,
    refreshOwnedSkills,
    setAvailableCatalog,
    setAvailableError,
    install,
    remove,
    isInstalled,
    loadProjectConfig,
    loadThreadSkills,
    ensureContextLoaded,
    getProjectSkills,
    getThreadSkills,
    getThreadSkillsContent,
    getThreadSkillsManifest,
    loadSyncStatus,
    refreshAllSyncStatuses,
    skillNeedsSync,
    syncInstalledSkill,
    replaceInstalled,
    clearCacheAndRefresh,
    profileChanged,
    select: (id: string | null) => set({ selectedId: id }),
  };
}
