// The page side of skills: the vendor's catalogue (pages, the cached index, downloads whole or split,
// publishing), the skills installed in four folders, installs and updates with their sync state and
// payload check, update detection by content hashes, backfill, and the prompt text.
import {
  SkillsApiError,
  catalogCall,
  findBundle,
  findFile,
  findList,
  unexpectedText,
  type BundleAnswer,
  type CatalogRequest,
} from './catalogApi';
import {
  activeSkillsText,
  isExcludedHere,
  isKebab,
  isPublishable,
  kSourcePrefix,
  kUpstreamOrganization,
  parseSkillMd,
  skillNamesOf,
  slugFromSourceUrl,
  titleOf,
} from './skillText';
import type {
  CatalogSkill,
  InstalledSkill,
  InstallProgress,
  ProgressCallback,
  Revision,
  SkillScope,
  SyncState,
  SyncStatus,
} from './types';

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
export const kFreshMs = 300_000;
export const kFallbackMs = 3_600_000;
export const kRevisionCacheMs = 3_600_000;
const kIndexPageSize = 100;
const kSplitWorkers = 4;

export async function webCryptoSha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes as unknown as ArrayBuffer);
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

const utf8 = (text: string) => new TextEncoder().encode(text);

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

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

// ---- Catalogue entries ----

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

export function catalogEntry(item: Record<string, unknown>): CatalogSkill | null {
  const slug = text(item.slug);
  if (slug === null) return null;
  const hosts = item.exclude_hosts ?? item.excludeHosts;
  if (Array.isArray(hosts) && isExcludedHere(hosts.filter((host): host is string => typeof host === 'string'))) return null;
  const rawName = text(item.name);
  const tags = [
    ...(Array.isArray(item.tags) ? item.tags : []),
    item.visibility,
    item.discoverability,
    item.status,
  ].filter((tag): tag is string => typeof tag === 'string' && tag.trim() !== '');
  return {
    id: `tavro:${slug}`,
    slug,
    skillFolderName: text(item.skill_folder_name),
    folderSlug: text(item.folder_slug),
    name: rawName === null || rawName === slug || isKebab(rawName) ? titleOf(slug) : rawName,
    description: text(item.description) ?? '',
    source: 'tavro',
    sourceUrl: `${kSourcePrefix}${slug}`,
    tags: [...new Set(tags)],
    version: text(item.current_version),
    lastModified: text(item.updated_at),
    author: text(item.author) ?? text(item.author_name),
    publisher: {
      createdByUserId: text(item.created_by_user_id),
      ownerUserId: text(item.owner_user_id),
      visibility: text(item.visibility),
      discoverability: text(item.discoverability),
      publishStatus: text(item.status),
    },
  };
}

// A catalogue skill matches an installed one by slug or folder name, either way round.
export function catalogMatches(entry: CatalogSkill, skill: Pick<InstalledSkill, 'slug' | 'dirName'>): boolean {
  return (
    entry.slug === skill.slug ||
    entry.slug === skill.dirName ||
    (entry.skillFolderName !== null && (entry.skillFolderName === skill.dirName || entry.skillFolderName === skill.slug))
  );
}

const normalizedName = (name: string) => name.toLowerCase().replace(/[^a-z0-9]+/g, '');

export function pickCatalogMatch(skill: InstalledSkill, catalog: readonly CatalogSkill[]): CatalogSkill | null {
  const matches = catalog.filter((entry) => catalogMatches(entry, skill));
  if (matches.length <= 1) return matches[0] ?? null;
  const exact = matches.filter((entry) => entry.slug === skill.slug || entry.skillFolderName === skill.dirName);
  if (exact.length === 1) return exact[0]!;
  const named = matches.filter(
    (entry) => normalizedName(entry.name) === normalizedName(skill.displayName) || normalizedName(entry.name) === normalizedName(skill.name),
  );
  return named.length === 1 ? named[0]! : null;
}

// ---- Sync states ----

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

const localStateLines = (state: Record<string, string | null>) =>
  Object.entries(state)
    .map(([path, hash]) => `${path}:${hash ?? 'missing'}`)
    .sort()
    .join('\n');

// ---- The service ----

export interface InstallableSkill {
  id: string;
  slug: string;
  name: string;
  description?: string;
  source: 'tavro' | 'local';
  sourceUrl?: string | null;
}

export interface DownloadedBundle {
  slug: string;
  skillMd: string;
  files: { path: string; contentB64: string }[];
  revision: Revision;
}

export type SkillsService = ReturnType<typeof createSkillsService>;

export function createSkillsService(deps: SkillsServiceDeps) {
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const sha256Hex = deps.sha256Hex ?? webCryptoSha256Hex;
  const log = deps.log ?? ((message: string, detail?: unknown) => console.warn(message, detail ?? ''));
  const storage = profileStorage(deps);
  const transport = { fetch: deps.fetch, apiBase: deps.apiBase, sleep };
  const call = (request: CatalogRequest, what: string) => catalogCall(transport, request, what);
  const invoke = deps.invoke;

  const revisionCache = new Map<string, { revision: Revision; at: number }>();
  const manifestFetches = new Map<string, Promise<BundleAnswer>>();
  const profileKeyOf = () => deps.activeProfileId() ?? 'no-profile';

  const requireDesktop = (message: string) => {
    if (!deps.desktop()) throw new Error(message);
  };

  // ---- Catalogue ----

  async function fetchCatalogPage(limit: number, offset: number, search = '', mine = false) {
    const q = search.trim();
    const { json } = await call(
      { path: '/skills', query: { limit, offset, q: q === '' ? undefined : q, mine: mine ? true : undefined } },
      'Failed to list tavro-skills catalog',
    );
    const list = findList(json);
    if (list === null) throw new SkillsApiError(unexpectedText('Unexpected tavro-skills catalog response', json, 5), null);
    const skills = list.items
      .map(catalogEntry)
      .filter((entry): entry is CatalogSkill => entry !== null);
    const reached = offset + list.items.length >= list.total;
    return {
      skills,
      total: list.total,
      nextOffset: list.items.length === 0 || reached ? null : offset + list.items.length,
    };
  }

  async function fetchAllPages(mine: boolean): Promise<CatalogSkill[]> {
    const all: CatalogSkill[] = [];
    let offset = 0;
    for (;;) {
      const page = await fetchCatalogPage(kIndexPageSize, offset, '', mine);
      all.push(...page.skills);
      if (page.nextOffset === null) {
        if (page.skills.length === 0 && offset < page.total) log(`[Skills] Catalog page at offset ${offset} came back empty before the total of ${page.total}`);
        break;
      }
      offset = page.nextOffset;
    }
    return all;
  }

  function cachedIndex(): { timestamp: number; data: CatalogSkill[] } | null {
    const raw = storage.read(kIndexKey);
    if (raw === null) return null;
    try {
      const parsed = JSON.parse(raw) as { timestamp?: unknown; data?: unknown };
      if (typeof parsed.timestamp !== 'number' || !Array.isArray(parsed.data)) return null;
      return { timestamp: parsed.timestamp, data: parsed.data as CatalogSkill[] };
    } catch {
      return null;
    }
  }

  async function fetchIndex(force = false): Promise<CatalogSkill[]> {
    const cached = cachedIndex();
    if (!force && cached !== null && now() - cached.timestamp < kFreshMs) return cached.data;
    try {
      const data = await fetchAllPages(false);
      if (data.length > 0) storage.write(kIndexKey, JSON.stringify({ timestamp: now(), data }));
      return data;
    } catch (error) {
      if (cached !== null && now() - cached.timestamp < kFallbackMs) {
        log('[Skills] Catalog unreachable; serving the cached copy', error);
        return cached.data;
      }
      if (error instanceof Error && error.message !== '') throw error;
      throw new Error('Failed to load tavro-skills catalog');
    }
  }

  const fetchOwnedSkills = () => fetchAllPages(true);

  function clearCache() {
    storage.removeAll(kIndexKey);
    storage.removeAll(kLegacyIndexKey);
  }

  // ---- Downloads ----

  function revisionOf(bundle: BundleAnswer): Revision {
    const manifest = (typeof bundle.manifest === 'object' && bundle.manifest !== null ? bundle.manifest : bundle) as Record<string, unknown>;
    const files = Array.isArray(manifest.files) ? manifest.files : Array.isArray(bundle.files) ? bundle.files : [];
    return {
      sha: bundle.content_hash,
      shortSha: bundle.content_hash.slice(0, 10),
      committedAt: text(bundle.skill.updated_at),
      message: text(manifest.version) ?? text(bundle.version),
      changedFiles: files.map((file) => (file as { path?: unknown }).path).filter((path): path is string => typeof path === 'string'),
    };
  }

  const rememberRevision = (slug: string, revision: Revision) =>
    revisionCache.set(`${profileKeyOf()}:${slug}`, { revision, at: now() });

  function fetchManifest(slug: string): Promise<BundleAnswer> {
    const key = `${profileKeyOf()}:${slug}`;
    const running = manifestFetches.get(key);
    if (running !== undefined) return running;
    const made = (async () => {
      const { json } = await call(
        { path: `/skills/${encodeURIComponent(slug)}/download/manifest` },
        `Failed to download manifest for skill ${slug}`,
      );
      const bundle = findBundle(json);
      if (bundle === null) throw new SkillsApiError(unexpectedText(`Unexpected tavro-skills manifest response for ${slug}`, json), null);
      rememberRevision(slug, revisionOf(bundle));
      return bundle;
    })().finally(() => manifestFetches.delete(key));
    manifestFetches.set(key, made);
    return made;
  }

  async function remoteRevision(slug: string, fresh: boolean): Promise<Revision> {
    const cached = revisionCache.get(`${profileKeyOf()}:${slug}`);
    if (!fresh && cached !== undefined && now() - cached.at < kRevisionCacheMs) return cached.revision;
    return revisionOf(await fetchManifest(slug));
  }

  const progressOf = (patch: Partial<InstallProgress> & { message: string }): InstallProgress => ({
    stage: 'downloading',
    downloadedBytes: 0,
    totalBytes: null,
    progressPercent: null,
    filesCompleted: 0,
    filesTotal: 0,
    currentFile: null,
    ...patch,
  });

  async function splitDownload(slug: string, onProgress?: ProgressCallback): Promise<DownloadedBundle> {
    const manifest = await fetchManifest(slug);
    const revision = revisionOf(manifest);
    const version = text((manifest.manifest as Record<string, unknown> | undefined)?.version) ?? text(manifest.version);
    const listed = (Array.isArray(manifest.files) ? manifest.files : []) as { path?: unknown; size_bytes?: unknown }[];
    const entries = listed.filter((file): file is { path: string; size_bytes?: unknown } => typeof file.path === 'string');
    const sizes = entries.map((file) => (typeof file.size_bytes === 'number' ? file.size_bytes : null));
    const totalBytes = sizes.every((size) => size !== null) ? sizes.reduce<number>((sum, size) => sum + (size ?? 0), 0) : null;
    const results: ({ path: string; contentB64: string } | undefined)[] = new Array(entries.length);
    let next = 0;
    let reported = 0;
    let downloadedBytes = 0;
    const done = new Set<number>();
    const report = () => {
      // Completed files are announced in manifest order.
      while (done.has(reported)) {
        downloadedBytes += sizes[reported] ?? 0;
        reported += 1;
        onProgress?.(
          progressOf({
            downloadedBytes,
            totalBytes,
            progressPercent: totalBytes ? Math.round((downloadedBytes / totalBytes) * 100) : null,
            filesCompleted: reported,
            filesTotal: entries.length,
            currentFile: entries[reported - 1]!.path,
            message: `Downloading ${reported} of ${entries.length} payload files`,
          }),
        );
      }
    };
    const worker = async () => {
      while (next < entries.length) {
        const index = next++;
        const path = entries[index]!.path;
        const { json } = await call(
          { path: `/skills/${encodeURIComponent(slug)}/download/file`, query: { path } },
          `Failed to download file ${path} of skill ${slug}`,
        );
        const file = findFile(json);
        if (file === null) throw new SkillsApiError(unexpectedText(`Unexpected tavro-skills file response for ${slug} ${path}`, json), null);
        const fileVersion = text(file.version);
        if (fileVersion !== version) {
          throw new Error(
            `Skill ${slug} was republished during download (manifest version ${version}, file ${path} is ${fileVersion}). Retry the install.`,
          );
        }
        results[index] = { path: file.path, contentB64: file.content_b64 };
        done.add(index);
        report();
      }
    };
    await Promise.all(Array.from({ length: Math.min(kSplitWorkers, entries.length) }, worker));
    return { slug, skillMd: manifest.skill_md, files: results.filter((file) => file !== undefined), revision };
  }

  async function downloadBundle(slug: string, onProgress?: ProgressCallback): Promise<DownloadedBundle> {
    let json: unknown;
    try {
      ({ json } = await call({ path: `/skills/${encodeURIComponent(slug)}/download` }, `Failed to download skill ${slug}`));
    } catch (error) {
      if (error instanceof SkillsApiError && error.status === 500) {
        log(`[Skills] Single download of ${slug} failed with 500; downloading file by file`);
        const bundle = await splitDownload(slug, onProgress);
        rememberRevision(slug, bundle.revision);
        return bundle;
      }
      throw error;
    }
    const bundle = findBundle(json);
    if (bundle === null) throw new SkillsApiError(unexpectedText(`Unexpected tavro-skills bundle response for ${slug}`, json), null);
    const files = (Array.isArray(bundle.files) ? bundle.files : [])
      .map((file) => findFile(file))
      .filter((file): file is NonNullable<typeof file> => file !== null)
      .map((file) => ({ path: file.path, contentB64: file.content_b64 }));
    const revision = revisionOf(bundle);
    rememberRevision(slug, revision);
    return { slug, skillMd: bundle.skill_md, files, revision };
  }

  async function fetchContent(skill: Pick<InstallableSkill, 'slug' | 'source' | 'sourceUrl'>): Promise<string> {
    const slug = slugFromSourceUrl(skill.sourceUrl) ?? skill.slug;
    try {
      // The text alone: when the whole bundle fails, the manifest carries it too.
      const { json } = await call({ path: `/skills/${encodeURIComponent(slug)}/download` }, `Failed to download skill ${slug}`).catch(
        async (error: unknown) => {
          if (!(error instanceof SkillsApiError) || error.status !== 500) throw error;
          return { status: 200, json: await fetchManifest(slug) };
        },
      );
      const text = findBundle(json)?.skill_md ?? '';
      if (text !== '') return text;
    } catch (error) {
      log(`[Skills] Failed to fetch SKILL.md of ${slug}`, error);
      throw error instanceof Error ? error : new Error('Unable to fetch upstream skill content');
    }
    throw new Error('Unable to fetch upstream skill content');
  }

  // ---- Folders and listing ----

  const getUserSkillsDir = () => invoke<string>('get_tavro_skills_dir');
  const getClaudeSkillsDir = () => invoke<string>('get_claude_skills_dir');
  const getAuthoringDir = () => invoke<string>('get_tavro_skill_authoring_dir');
  const getProjectSkillsDir = (projectRoot: string | null) =>
    invoke<string | null>('get_project_skills_dir', { projectRoot });

  async function folderForScope(scope: SkillScope, projectRoot: string | null): Promise<string> {
    if (scope === 'tavro') return getUserSkillsDir();
    if (scope === 'claude') return getClaudeSkillsDir();
    const dir = projectRoot === null ? null : await getProjectSkillsDir(projectRoot);
    if (dir === null || dir === '') throw new Error('No skills directory available for project scope');
    return dir;
  }

  function enabledMap(): Record<string, boolean> {
    try {
      const parsed = JSON.parse(storage.read(kEnabledKey) ?? '{}') as unknown;
      return typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, boolean>) : {};
    } catch {
      return {};
    }
  }

  function writeEnabledMap(map: Record<string, boolean>) {
    storage.write(kEnabledKey, JSON.stringify(map));
  }

  async function buildInstalled(skillsDir: string, dirName: string, scope: SkillScope, enabled: Record<string, boolean>) {
    const [content, resolved, rawState] = await Promise.all([
      invoke<string | null>('read_skill_content', { skillsDir, slug: dirName }),
      invoke<string | null>('resolve_skill_path', { skillsDir, slug: dirName }),
      invoke<string | null>('read_skill_sync_state', { skillsDir, slug: dirName }).catch(() => null),
    ]);
    if (typeof content !== 'string' || content === '') return null;
    const parsed = parseSkillMd(content);
    if (isExcludedHere(parsed.frontMatter.excludeHosts)) return null;
    const names = skillNamesOf(dirName, parsed);
    const separator = skillsDir.includes('\\') ? '\\' : '/';
    const path = resolved ?? [skillsDir, dirName, 'SKILL.md'].join(separator);
    const syncState = readSyncState(rawState);
    const skill: InstalledSkill = {
      id: `local:${names.slug}`,
      slug: names.slug,
      name: names.name,
      displayName: names.displayName,
      description: names.description,
      tags: parsed.frontMatter.tags,
      excludeHosts: parsed.frontMatter.excludeHosts,
      includes: parsed.frontMatter.includes,
      version: parsed.frontMatter.values.version ?? null,
      author: parsed.frontMatter.values.author ?? null,
      source: 'local',
      scope,
      skillsDir,
      dirName,
      path,
      installedAt: syncState?.syncedAt ?? null,
      enabled: enabled[path] !== false,
      contentHash: await sha256Hex(utf8(content)),
      ...(syncState === null
        ? {}
        : { syncState, upstreamSource: syncState.upstreamSource, upstreamSourceUrl: syncState.upstreamSourceUrl }),
    };
    return skill;
  }

  async function listInstalled(skillsDir: string | null, scope: SkillScope): Promise<InstalledSkill[]> {
    if (skillsDir === null || skillsDir === '' || !deps.desktop()) return [];
    try {
      const folders = (await invoke<string[] | null>('list_skill_dirs', { skillsDir })) ?? [];
      const enabled = enabledMap();
      const found = await Promise.all(folders.map((dirName) => buildInstalled(skillsDir, dirName, scope, enabled)));
      return found.filter((skill): skill is InstalledSkill => skill !== null);
    } catch (error) {
      log(`[Skills] Failed to list skills in ${skillsDir}`, error);
      return [];
    }
  }

  async function listAllInstalled(projectRoot: string | null): Promise<InstalledSkill[]> {
    if (!deps.desktop()) return [];
    const quiet = (dir: Promise<string | null>) =>
      dir.catch((error: unknown) => {
        log('[Skills] Failed to find a skills folder', error);
        return null;
      });
    const [authoringDir, userDir, claudeDir, projectDir] = await Promise.all([
      quiet(getAuthoringDir()),
      quiet(getUserSkillsDir()),
      quiet(getClaudeSkillsDir()),
      projectRoot === null ? Promise.resolve(null) : quiet(getProjectSkillsDir(projectRoot)),
    ]);
    const [authoring, user, claude, project] = await Promise.all([
      listInstalled(authoringDir, 'tavro'),
      listInstalled(userDir, 'tavro'),
      listInstalled(claudeDir, 'claude'),
      listInstalled(projectDir, 'project'),
    ]);
    const authoringBySlug = new Map(authoring.map((skill) => [skill.slug, skill]));
    const userSlugs = new Set(user.map((skill) => skill.slug));
    const users = user.map((skill) => {
      const authored = authoringBySlug.get(skill.slug);
      return authored === undefined ? skill : { ...skill, authoringPath: authored.path };
    });
    const seen = new Set<string>();
    return [...authoring.filter((skill) => !userSlugs.has(skill.slug)), ...users, ...claude, ...project].filter((skill) => {
      if (seen.has(skill.path)) return false;
      seen.add(skill.path);
      return true;
    });
  }

  // ---- Install, payload check, update ----

  async function payloadCheck(
    skillsDir: string,
    slug: string,
    phase: 'install' | 'refresh',
    retry: (() => Promise<void>) | null,
  ): Promise<{ payloadStatus: 'ready' | 'failed'; missingPayloadFiles: string[] }> {
    const check = async () => {
      try {
        return (await invoke<string[]>('validate_skill_payload', { skillsDir, slug })) ?? [];
      } catch (error) {
        log(`[Skills] Payload check of ${slug} failed to run`, error);
        return [];
      }
    };
    const logFailure = async (missing: string[]) => {
      log(`[Skills] ${slug} is missing payload files after ${phase}`, missing);
      const logPath = `${skillsDir.replace(/[\\/]+$/, '')}/.install-log.jsonl`;
      await invoke('log_skill_install_failure', { logPath, slug, phase, missingFiles: missing }).catch((error: unknown) =>
        log('[Skills] Failed to write the install log', error),
      );
    };
    let missing = await check();
    if (missing.length > 0) {
      await logFailure(missing);
      if (retry !== null) {
        await retry();
        missing = await check();
        if (missing.length > 0) await logFailure(missing);
      }
    }
    return { payloadStatus: missing.length > 0 ? 'failed' : 'ready', missingPayloadFiles: missing };
  }

  async function newSyncState(bundle: DownloadedBundle): Promise<SyncState> {
    const managedFiles: Record<string, string> = { 'SKILL.md': await sha256Hex(utf8(bundle.skillMd)) };
    for (const file of bundle.files) managedFiles[file.path] = await sha256Hex(base64ToBytes(file.contentB64));
    return {
      version: 1,
      upstreamSource: 'tavro',
      upstreamSourceUrl: `${kSourcePrefix}${bundle.slug}`,
      syncedRevision: bundle.revision.sha || null,
      syncedAt: now(),
      managedFiles,
    };
  }

  async function writeBundle(skillsDir: string, folder: string, bundle: DownloadedBundle, onProgress?: ProgressCallback) {
    const state = await newSyncState(bundle);
    onProgress?.(progressOf({ stage: 'installing', message: 'Installing skill files', filesTotal: bundle.files.length, filesCompleted: bundle.files.length }));
    return invoke<string>('install_skill', {
      skillsDir,
      slug: folder,
      content: bundle.skillMd,
      extraFiles: bundle.files.length === 0 ? null : JSON.stringify(bundle.files),
      syncStateJson: syncStateJson(state),
    });
  }

  async function entryAt(skillsDir: string, folder: string, scope: SkillScope, path: string): Promise<InstalledSkill> {
    const listed = await listInstalled(skillsDir, scope);
    const found = listed.find((skill) => skill.path === path) ?? listed.find((skill) => skill.dirName === folder);
    if (found === undefined) throw new Error(`Could not read SKILL.md for ${folder}`);
    return found;
  }

  const isCatalogSkill = (skill: InstallableSkill) =>
    skill.source === 'tavro' && slugFromSourceUrl(skill.sourceUrl ?? `${kSourcePrefix}${skill.slug}`) !== null;

  async function install(
    skill: InstallableSkill,
    content: string | null,
    scope: SkillScope,
    projectRoot: string | null,
    onProgress?: ProgressCallback,
  ): Promise<InstalledSkill> {
    requireDesktop('Skills can only be installed in the desktop app');
    const skillsDir = await folderForScope(scope, projectRoot);
    if (!isCatalogSkill(skill)) {
      if (content === null || content === '') throw new Error(`No SKILL.md content available for ${skill.slug}`);
      onProgress?.(progressOf({ stage: 'installing', message: 'Installing skill files' }));
      const path = await invoke<string>('install_skill', { skillsDir, slug: skill.slug, content, extraFiles: null, syncStateJson: null });
      const check = await payloadCheck(skillsDir, skill.slug, 'install', null);
      return { ...(await entryAt(skillsDir, skill.slug, scope, path)), ...check };
    }
    const slug = slugFromSourceUrl(skill.sourceUrl ?? `${kSourcePrefix}${skill.slug}`)!;
    const bundle = await downloadBundle(slug, onProgress);
    const path = await writeBundle(skillsDir, slug, bundle, onProgress);
    const check = await payloadCheck(skillsDir, slug, 'install', async () => {
      const again = await downloadBundle(slug);
      await writeBundle(skillsDir, slug, again);
    });
    return { ...(await entryAt(skillsDir, slug, scope, path)), ...check };
  }

  async function readContent(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<string | null> {
    return invoke<string | null>('read_skill_content', { skillsDir: skill.skillsDir, slug: skill.dirName });
  }

  const readFile = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, relativePath: string) =>
    invoke<string | null>('read_skill_file', { skillsDir: skill.skillsDir, slug: skill.dirName, relativePath });
  const readFileB64 = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, relativePath: string) =>
    invoke<string | null>('read_skill_file_b64', { skillsDir: skill.skillsDir, slug: skill.dirName, relativePath });

  // Each managed file's hash as it is on disk now: SKILL.md by its text, the rest by their bytes.
  async function localManagedState(skill: InstalledSkill): Promise<Record<string, string | null>> {
    const files = Object.keys(skill.syncState?.managedFiles ?? {});
    const entries = await Promise.all(
      files.map(async (path): Promise<[string, string | null]> => {
        try {
          if (path === 'SKILL.md') {
            const content = await readContent(skill);
            return [path, typeof content === 'string' ? await sha256Hex(utf8(content)) : null];
          }
          const b64 = await readFileB64(skill, path);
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
      const missing = Object.keys(local).filter((path) => local[path] === null);
      const changed = Object.keys(local).filter((path) => local[path] !== null && local[path] !== state.managedFiles[path]);
      const remote = await remoteRevision(slug, fresh);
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

  async function refreshInstalledSkill(
    skill: InstalledSkill,
    expected?: Record<string, string | null>,
  ): Promise<{ skill: InstalledSkill; status: SyncStatus | null }> {
    requireDesktop('Skills can only be installed in the desktop app');
    const slug = upstreamSlugOf(skill);
    if (slug === null) throw new Error('Skill is not managed by an upstream source');
    const bundle = await downloadBundle(slug);
    if (expected !== undefined) {
      const again = await inspectSyncStatus(skill, false);
      if (again === null || again.state === 'error') throw new Error(`Tavro could not re-verify ${skill.name} immediately before refresh.`);
      if (localStateLines(again.localManagedState) !== localStateLines(expected)) {
        throw new Error(`${skill.name} changed after the overwrite check. Review the latest local edits and retry refresh.`);
      }
    }
    const path = await writeBundle(skill.skillsDir, skill.dirName, bundle);
    const check = await payloadCheck(skill.skillsDir, skill.dirName, 'refresh', async () => {
      await writeBundle(skill.skillsDir, skill.dirName, bundle);
    });
    const updated = { ...(await entryAt(skill.skillsDir, skill.dirName, skill.scope, path)), ...check };
    return { skill: updated, status: await inspectSyncStatus(updated, true) };
  }

  async function validatePayload(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<string[]> {
    return (await invoke<string[]>('validate_skill_payload', { skillsDir: skill.skillsDir, slug: skill.dirName })) ?? [];
  }

  async function remove(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<void> {
    requireDesktop('Skills can only be removed in the desktop app');
    await invoke('remove_skill', { skillsDir: skill.skillsDir, slug: skill.dirName });
  }

  const renameSkillDir = (skillsDir: string, oldDirName: string, newDirName: string) =>
    invoke<string>('rename_skill_dir', { skillsDir, oldDirName, newDirName });

  const writeSyncState = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, state: SyncState) =>
    invoke('write_skill_sync_state', { skillsDir: skill.skillsDir, slug: skill.dirName, stateJson: syncStateJson(state) });

  // Gives installed copies of catalogue skills the catalogue's source; one without a state gets
  // a baseline of its SKILL.md alone, so the next refresh downloads the payload.
  async function backfillSyncState(installed: readonly InstalledSkill[], catalog: readonly CatalogSkill[]): Promise<number> {
    let written = 0;
    for (const skill of installed) {
      const match = pickCatalogMatch(skill, catalog);
      if (match === null) continue;
      try {
        if (skill.syncState !== undefined) {
          if (skill.syncState.upstreamSourceUrl === match.sourceUrl) continue;
          const { upstreamDeleted: _dropped, ...rest } = skill.syncState;
          await writeSyncState(skill, { ...rest, upstreamSource: 'tavro', upstreamSourceUrl: match.sourceUrl });
        } else {
          const content = await readContent(skill);
          if (typeof content !== 'string') continue;
          await writeSyncState(skill, {
            version: 1,
            upstreamSource: 'tavro',
            upstreamSourceUrl: match.sourceUrl,
            syncedRevision: null,
            syncedAt: now(),
            managedFiles: { 'SKILL.md': await sha256Hex(utf8(content)) },
          });
        }
        written += 1;
      } catch (error) {
        log(`[Skills] Failed to backfill the sync state of ${skill.slug}`, error);
      }
    }
    return written;
  }

  // ---- Prompt text ----

  async function getEnabledSkillsContent(skills: readonly InstalledSkill[], mode?: 'full' | 'summary'): Promise<string> {
    const enabled = skills.filter((skill) => skill.enabled);
    const withContent = await Promise.all(
      enabled.map(async (skill) => {
        const content = await readContent(skill).catch(() => null);
        const folder = skill.path.replace(/[\\/]SKILL\.md$/, '');
        return { name: skill.displayName, description: skill.description, folder, path: skill.path, content: content ?? '', includes: skill.includes };
      }),
    );
    return activeSkillsText(withContent, mode);
  }

  // ---- Authoring and publishing ----

  async function createSkillFolder(name: string, description: string | null, slug: string) {
    requireDesktop('Skills can only be created in the desktop app');
    const skillsDir = await getAuthoringDir();
    return invoke<string>('create_skill_folder', { skillsDir, slug, name, description });
  }

  const kebabFolder = (text: string) =>
    text
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 96)
      .replace(/-+$/g, '');

  async function prerequisite<T>(step: () => Promise<T>, failure: string, kind: string): Promise<T> {
    try {
      return await step();
    } catch (error) {
      if (error instanceof SkillsApiError && error.status !== null && ![401, 403, 404, 409].includes(error.status)) {
        const message = `${failure} (status=${error.status})`;
        deps.report?.(kind, message);
        throw new Error(message);
      }
      throw error;
    }
  }

  async function ensurePublicPrerequisites() {
    const account = deps.account?.() ?? null;
    const orgId = account?.defaultOrgId ?? null;
    if (orgId === null || orgId === '') throw new Error('Public or paid skills require a default organization before publishing.');
    let hasFolder = false;
    try {
      await prerequisite(
        () => call({ path: `/organizations/${encodeURIComponent(orgId)}/folder` }, 'Failed to load organization folder details'),
        'Failed to load organization folder details',
        'SkillPublishOrgFolderLoadFailure',
      );
      hasFolder = true;
    } catch (error) {
      if (!(error instanceof SkillsApiError)) throw error;
      if (error.status === 403) {
        throw new Error('You do not have permission to inspect the organization skill folder. Ask an organization admin before publishing publicly.');
      }
      if (error.status !== 404 && error.status !== 409) throw error;
    }
    if (!hasFolder) {
      const organizations = (await deps.organizations?.()) ?? [];
      const org = organizations.find((candidate) => candidate.id === orgId);
      if (org === undefined) throw new Error('Public or paid skills require the default organization to be available before publishing.');
      const folder = kebabFolder(org.slug ?? org.name) || `org-${orgId.slice(0, 8)}`;
      try {
        await prerequisite(
          () => call({ method: 'POST', path: `/organizations/${encodeURIComponent(orgId)}/folder`, body: { folder_slug: folder } }, 'Failed to create organization skill folder'),
          'Failed to create organization skill folder',
          'SkillPublishOrgFolderCreateFailure',
        );
      } catch (error) {
        if (error instanceof SkillsApiError && error.status === 403) {
          throw new Error('You do not have permission to create the organization skill folder. Ask an organization admin before publishing publicly.');
        }
        if (error instanceof SkillsApiError && error.status === 409) {
          throw new Error(`The organization skill folder "${folder}" is already used. Configure a different organization folder before publishing.`);
        }
        throw error;
      }
      await prerequisite(
        () => call({ path: `/organizations/${encodeURIComponent(orgId)}/folder` }, 'Failed to verify organization skill folder'),
        'Failed to verify organization skill folder',
        'SkillPublishOrgFolderVerifyFailure',
      );
    }
    try {
      await prerequisite(
        () => call({ path: '/git-identity' }, 'Failed to load Git author identity details'),
        'Failed to load Git author identity details',
        'SkillPublishAuthorIdentityLoadFailure',
      );
      return;
    } catch (error) {
      if (!(error instanceof SkillsApiError) || error.status !== 404) throw error;
    }
    const email = account?.email ?? '';
    const displayName = account?.name || email;
    if (email === '' || displayName === '') throw new Error('Public or paid skills require an account name and email for Git author attribution.');
    await prerequisite(
      () => call({ method: 'PUT', path: '/git-identity', body: { display_name: displayName, git_email: email } }, 'Failed to configure Git author identity'),
      'Failed to configure Git author identity',
      'SkillPublishAuthorIdentityUpsertFailure',
    );
    await prerequisite(
      () => call({ path: '/git-identity' }, 'Failed to verify Git author identity'),
      'Failed to verify Git author identity',
      'SkillPublishAuthorIdentityVerifyFailure',
    );
  }

  // What a publish sends: the SKILL.md text and the payload files, never the user's own files.
  async function publishPayload(skill: InstalledSkill) {
    const content = await readContent(skill);
    if (typeof content !== 'string' || content === '') throw new Error(`Could not read SKILL.md for ${skill.slug}`);
    const listed = (await invoke<{ path: string; contentB64: string }[]>('list_skill_payload_files', {
      skillsDir: skill.skillsDir,
      slug: skill.dirName,
    })) ?? [];
    const files = listed.filter((file) => isPublishable(file.path)).map((file) => ({ path: file.path, content_b64: file.contentB64 }));
    return { content, files };
  }

  async function publishLocalSkill(skill: InstalledSkill, options: { visibility: string; version?: string; discoverability?: string }) {
    requireDesktop('Skills can only be published from the desktop app');
    if (options.visibility === 'public' || options.visibility === 'paid') await ensurePublicPrerequisites();
    const { content, files } = await publishPayload(skill);
    const { json } = await call(
      {
        method: 'POST',
        path: '/skills',
        body: {
          slug: skill.slug,
          name: skill.displayName,
          description: skill.description,
          visibility: options.visibility,
          discoverability: options.discoverability ?? 'listed',
          skill_md: content,
          files: files.length === 0 ? null : files,
          version: options.version ?? '0.1.0',
          publish_now: true,
        },
      },
      `Failed to publish skill ${skill.slug}`,
    );
    return json;
  }

  async function publishNewVersion(skill: InstalledSkill, options: { version: string; changelog?: string }) {
    requireDesktop('Skills can only be published from the desktop app');
    const slug = upstreamSlugOf(skill) ?? skill.slug;
    const { content, files } = await publishPayload(skill);
    const { json } = await call(
      {
        method: 'POST',
        path: `/skills/${encodeURIComponent(slug)}/versions`,
        body: { version: options.version, skill_md: content, files, changelog: options.changelog ?? '' },
      },
      `Failed to publish version of ${slug}`,
    );
    return json;
  }

  async function installPublishedSkill(skill: Pick<InstalledSkill, 'slug' | 'displayName' | 'description'>, onProgress?: ProgressCallback) {
    return install(
      { id: `tavro:${skill.slug}`, slug: skill.slug, name: skill.displayName, description: skill.description, source: 'tavro', sourceUrl: `${kSourcePrefix}${skill.slug}` },
      null,
      'tavro',
      null,
      onProgress,
    );
  }

  async function updatePublishedMetadata(slug: string, patch: { visibility: string }) {
    const { json } = await call({ method: 'PATCH', path: `/skills/${encodeURIComponent(slug)}`, body: patch }, `Failed to update skill ${slug}`);
    return json;
  }

  async function deletePublishedSkill(slug: string) {
    await call({ method: 'DELETE', path: `/skills/${encodeURIComponent(slug)}` }, `Failed to delete skill ${slug}`);
  }

  // ---- Selections ----

  const readProjectConfig = (projectRoot: string) => invoke<string | null>('read_project_config', { projectRoot });
  const writeProjectConfig = (projectRoot: string, refs: string[]) =>
    invoke('write_project_config', { projectRoot, config: JSON.stringify({ version: 1, skills: { enabled: refs } }) });
  const clearProjectConfig = (projectRoot: string) => invoke('clear_project_config', { projectRoot });
  const getThreadSkills = (projectRoot: string, threadId: string) => invoke<string[] | null>('get_thread_skills', { projectRoot, threadId });
  const setThreadSkills = (projectRoot: string, threadId: string, skillRefs: string[]) =>
    invoke('set_thread_skills', { projectRoot, threadId, skillRefs });
  const clearThreadSkills = (projectRoot: string, threadId: string) => invoke('clear_thread_skills', { projectRoot, threadId });

  return {
    fetchIndex,
    fetchCatalogPage: (limit: number, offset: number, search = '') => fetchCatalogPage(limit, offset, search),
    fetchOwnedSkills,
    fetchContent,
    downloadBundle,
    listInstalled,
    listAllInstalled,
    install,
    validatePayload,
    remove,
    readContent,
    renameSkillDir,
    readFile,
    readFileB64,
    writeSyncState,
    inspectSyncStatus,
    refreshInstalledSkill,
    getEnabledSkillsContent,
    createSkillFolder,
    publishLocalSkill,
    installPublishedSkill,
    publishNewVersion,
    updatePublishedMetadata,
    deletePublishedSkill,
    backfillSyncState,
    clearCache,
    enabledMap,
    writeEnabledMap,
    getUserSkillsDir,
    getClaudeSkillsDir,
    getAuthoringDir,
    getProjectSkillsDir,
    readProjectConfig,
    writeProjectConfig,
    clearProjectConfig,
    getThreadSkills,
    setThreadSkills,
    clearThreadSkills,
  };
}
