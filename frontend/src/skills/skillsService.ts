// The page side of skills, one service for the page. It composes the parts: the catalogue with its
// cached index and downloads (`skillCatalog`), the folders and installed listing (`skillFolders`),
// installs, updates and backfill (`skillInstall`), update detection (`skillUpdates`), authoring and
// publishing (`skillPublishing`), over the shared context and encodings (`skillsContext`,
// `skillEncoding`); the prompt text is made here.
import { createSkillCatalog } from './skillCatalog';
import { createSkillFolders } from './skillFolders';
import type { SkillInstaller } from './skillInstall';
import type { SkillPublishing } from './skillPublishing';
import { createSkillsContext, type SkillsServiceDeps } from './skillsContext';
import { activeSkillsText } from './skillText';
import { createSkillUpdateDetection } from './skillUpdates';
import type { InstalledSkill } from './types';

export {
  kEnabledKey,
  kIndexKey,
  kLegacyIndexKey,
  profileStorage,
  type KeyValueStore,
  type SkillsAccount,
  type SkillsOrganization,
  type SkillsServiceDeps,
} from './skillsContext';
export { base64ToBytes, bytesToBase64, webCryptoSha256Hex } from './skillEncoding';
export {
  catalogEntry,
  catalogMatches,
  kFallbackMs,
  kFreshMs,
  kRevisionCacheMs,
  pickCatalogMatch,
  type DownloadedBundle,
  type InstallableSkill,
} from './skillCatalog';
export { isManaged, readSyncState, syncStateJson, upstreamSlugOf } from './skillUpdates';

export type SkillsService = ReturnType<typeof createSkillsService>;

export function createSkillsService(deps: SkillsServiceDeps) {
  const ctx = createSkillsContext(deps);
  const catalog = createSkillCatalog(ctx);
  const folders = createSkillFolders(ctx);
  const updates = createSkillUpdateDetection(ctx, folders, catalog);
  // Installing and publishing load with the first skill installed, refreshed or published.
  let installing: Promise<{ installer: SkillInstaller; publishing: SkillPublishing }> | null = null;
  const installCode = () => {
    installing ??= Promise.all([import('./skillInstall'), import('./skillPublishing')]).then(
      ([{ createSkillInstaller }, { createSkillPublishing }]) => {
        const installer = createSkillInstaller(ctx, folders, catalog, updates);
        return { installer, publishing: createSkillPublishing(ctx, folders, installer) };
      },
      (error: unknown) => {
        installing = null;
        throw error;
      },
    );
    return installing;
  };
  const installer = {
    install: async (...args: Parameters<SkillInstaller['install']>) => (await installCode()).installer.install(...args),
    refreshInstalledSkill: async (...args: Parameters<SkillInstaller['refreshInstalledSkill']>) => (await installCode()).installer.refreshInstalledSkill(...args),
    backfillSyncState: async (...args: Parameters<SkillInstaller['backfillSyncState']>) => (await installCode()).installer.backfillSyncState(...args),
  };
  const publishing = {
    createSkillFolder: async (...args: Parameters<SkillPublishing['createSkillFolder']>) => (await installCode()).publishing.createSkillFolder(...args),
    publishLocalSkill: async (...args: Parameters<SkillPublishing['publishLocalSkill']>) => (await installCode()).publishing.publishLocalSkill(...args),
    installPublishedSkill: async (...args: Parameters<SkillPublishing['installPublishedSkill']>) => (await installCode()).publishing.installPublishedSkill(...args),
    publishNewVersion: async (...args: Parameters<SkillPublishing['publishNewVersion']>) => (await installCode()).publishing.publishNewVersion(...args),
    updatePublishedMetadata: async (...args: Parameters<SkillPublishing['updatePublishedMetadata']>) => (await installCode()).publishing.updatePublishedMetadata(...args),
    deletePublishedSkill: async (...args: Parameters<SkillPublishing['deletePublishedSkill']>) => (await installCode()).publishing.deletePublishedSkill(...args),
  };

  async function getEnabledSkillsContent(skills: readonly InstalledSkill[], mode?: 'full' | 'summary'): Promise<string> {
    const enabled = skills.filter((skill) => skill.enabled);
    const withContent = await Promise.all(
      enabled.map(async (skill) => {
        const content = await folders.readContent(skill).catch(() => null);
        const folder = skill.path.replace(/[\\/]SKILL\.md$/, '');
        return { name: skill.displayName, description: skill.description, folder, path: skill.path, content: content ?? '', includes: skill.includes };
      }),
    );
    return activeSkillsText(withContent, mode);
  }

  return {
    fetchIndex: catalog.fetchIndex,
    fetchCatalogPage: (limit: number, offset: number, search = '') => catalog.fetchCatalogPage(limit, offset, search),
    fetchOwnedSkills: catalog.fetchOwnedSkills,
    fetchContent: catalog.fetchContent,
    downloadBundle: catalog.downloadBundle,
    listInstalled: folders.listInstalled,
    listAllInstalled: folders.listAllInstalled,
    install: installer.install,
    validatePayload: folders.validatePayload,
    remove: folders.remove,
    readContent: folders.readContent,
    renameSkillDir: folders.renameSkillDir,
    readFile: folders.readFile,
    readFileB64: folders.readFileB64,
    writeSyncState: folders.writeSyncState,
    inspectSyncStatus: updates.inspectSyncStatus,
    refreshInstalledSkill: installer.refreshInstalledSkill,
    getEnabledSkillsContent,
    createSkillFolder: publishing.createSkillFolder,
    publishLocalSkill: publishing.publishLocalSkill,
    installPublishedSkill: publishing.installPublishedSkill,
    publishNewVersion: publishing.publishNewVersion,
    updatePublishedMetadata: publishing.updatePublishedMetadata,
    deletePublishedSkill: publishing.deletePublishedSkill,
    backfillSyncState: installer.backfillSyncState,
    clearCache: catalog.clearCache,
    enabledMap: folders.enabledMap,
    writeEnabledMap: folders.writeEnabledMap,
    getUserSkillsDir: folders.getUserSkillsDir,
    getClaudeSkillsDir: folders.getClaudeSkillsDir,
    getAuthoringDir: folders.getAuthoringDir,
    getProjectSkillsDir: folders.getProjectSkillsDir,
    readProjectConfig: folders.readProjectConfig,
    writeProjectConfig: folders.writeProjectConfig,
    clearProjectConfig: folders.clearProjectConfig,
    getThreadSkills: folders.getThreadSkills,
    setThreadSkills: folders.setThreadSkills,
    clearThreadSkills: folders.clearThreadSkills,
  };
}
