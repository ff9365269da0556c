// The vendor's skills catalogue as the service reads it: entries and how one matches an installed
// skill, pages and the cached index, downloads whole or file by file, and the revision each
// download or manifest names, remembered for an hour.
import { SkillsApiError, findBundle, findFile, findList, unexpectedText, type BundleAnswer } from './catalogApi';
import { textOrNull as text } from './skillEncoding';
import { kIndexKey, kLegacyIndexKey, type SkillsContext } from './skillsContext';
import { isExcludedHere, isKebab, kSourcePrefix, slugFromSourceUrl, titleOf } from './skillText';
import type { CatalogSkill, InstalledSkill, InstallProgress, ProgressCallback, Revision } from './types';

export const kFreshMs = 300_000;
export const kFallbackMs = 3_600_000;
export const kRevisionCacheMs = 3_600_000;
const kIndexPageSize = 100;
const kSplitWorkers = 4;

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

// ---- Catalogue entries ----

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

export const progressOf = (patch: Partial<InstallProgress> & { message: string }): InstallProgress => ({
  stage: 'downloading',
  downloadedBytes: 0,
  totalBytes: null,
  progressPercent: null,
  filesCompleted: 0,
  filesTotal: 0,
  currentFile: null,
  ...patch,
});

export type SkillCatalog = ReturnType<typeof createSkillCatalog>;

export function createSkillCatalog(ctx: SkillsContext) {
  const { call, storage, now, log, profileKeyOf } = ctx;
  const revisionCache = new Map<string, { revision: Revision; at: number }>();
  const manifestFetches = new Map<string, Promise<BundleAnswer>>();

  // ---- Pages and the index ----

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

  function clearCache() {
    storage.removeAll(kIndexKey);
    storage.removeAll(kLegacyIndexKey);
  }

  // ---- Revisions and downloads ----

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

  return {
    fetchCatalogPage,
    fetchIndex,
    fetchOwnedSkills: () => fetchAllPages(true),
    clearCache,
    remoteRevision,
    downloadBundle,
    fetchContent,
  };
}
