// Installing and updating skills: a catalogue skill's bundle written with its sync state, the
// payload check with its one retry and install log, the update of a managed skill (refused when
// its files changed since the user was asked), and the backfill that gives installed copies of
// catalogue skills the catalogue's source.
import { kSourcePrefix, slugFromSourceUrl } from './skillText';
import { progressOf, pickCatalogMatch, type DownloadedBundle, type InstallableSkill, type SkillCatalog } from './skillCatalog';
import { base64ToBytes, utf8 } from './skillEncoding';
import type { SkillFolders } from './skillFolders';
import type { SkillsContext } from './skillsContext';
import { sameLocalState, syncStateJson, upstreamSlugOf, type SkillUpdateDetection } from './skillUpdates';
import type { CatalogSkill, InstalledSkill, ProgressCallback, SkillScope, SyncState, SyncStatus } from './types';

export type SkillInstaller = ReturnType<typeof createSkillInstaller>;

export function createSkillInstaller(
  ctx: SkillsContext,
  folders: SkillFolders,
  catalog: Pick<SkillCatalog, 'downloadBundle'>,
  updates: Pick<SkillUpdateDetection, 'inspectSyncStatus'>,
) {
  const { invoke, log, now, sha256Hex, requireDesktop } = ctx;
  const { downloadBundle } = catalog;
  const { entryAt } = folders;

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
    const skillsDir = await folders.folderForScope(scope, projectRoot);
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

  async function refreshInstalledSkill(
    skill: InstalledSkill,
    expected?: Record<string, string | null>,
  ): Promise<{ skill: InstalledSkill; status: SyncStatus | null }> {
    requireDesktop('Skills can only be installed in the desktop app');
    const slug = upstreamSlugOf(skill);
    if (slug === null) throw new Error('Skill is not managed by an upstream source');
    const bundle = await downloadBundle(slug);
    if (expected !== undefined) {
      const again = await updates.inspectSyncStatus(skill, false);
      if (again === null || again.state === 'error') throw new Error(`Tavro could not re-verify ${skill.name} immediately before refresh.`);
      if (!sameLocalState(again.localManagedState, expected)) {
        throw new Error(`${skill.name} changed after the overwrite check. Review the latest local edits and retry refresh.`);
      }
    }
    const path = await writeBundle(skill.skillsDir, skill.dirName, bundle);
    const check = await payloadCheck(skill.skillsDir, skill.dirName, 'refresh', async () => {
      await writeBundle(skill.skillsDir, skill.dirName, bundle);
    });
    const updated = { ...(await entryAt(skill.skillsDir, skill.dirName, skill.scope, path)), ...check };
    return { skill: updated, status: await updates.inspectSyncStatus(updated, true) };
  }

  // Gives installed copies of catalogue skills the catalogue's source; one without a state gets
  // a baseline of its SKILL.md alone, so the next refresh downloads the payload.
  async function backfillSyncState(installed: readonly InstalledSkill[], catalogSkills: readonly CatalogSkill[]): Promise<number> {
    let written = 0;
    for (const skill of installed) {
      const match = pickCatalogMatch(skill, catalogSkills);
      if (match === null) continue;
      try {
        if (skill.syncState !== undefined) {
          if (skill.syncState.upstreamSourceUrl === match.sourceUrl) continue;
          const { upstreamDeleted: _dropped, ...rest } = skill.syncState;
          await folders.writeSyncState(skill, { ...rest, upstreamSource: 'tavro', upstreamSourceUrl: match.sourceUrl });
        } else {
          const content = await folders.readContent(skill);
          if (typeof content !== 'string') continue;
          await folders.writeSyncState(skill, {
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

  return { install, refreshInstalledSkill, backfillSyncState };
}
