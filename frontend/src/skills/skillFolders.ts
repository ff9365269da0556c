// The skills on disk as the backend's commands give them: the four folders (authoring, the user's,
// Claude Code's and the open project's), the installed skills listed from them, reading a skill's
// files, the enabled map, and the project and thread selections as stored.
import { utf8 } from './skillEncoding';
import { kEnabledKey, type SkillsContext } from './skillsContext';
import { isExcludedHere, parseSkillMd, skillNamesOf } from './skillText';
import { readSyncState, syncStateJson } from './skillUpdates';
import type { InstalledSkill, SkillScope, SyncState } from './types';

export type SkillFolders = ReturnType<typeof createSkillFolders>;

export function createSkillFolders(ctx: SkillsContext) {
  const { deps, invoke, storage, log, sha256Hex } = ctx;

  // ---- Folders ----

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

  // ---- The enabled map ----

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

  // ---- Listing ----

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

  // The entry of a skill just written, found again by its path or else its folder.
  async function entryAt(skillsDir: string, folder: string, scope: SkillScope, path: string): Promise<InstalledSkill> {
    const listed = await listInstalled(skillsDir, scope);
    const found = listed.find((skill) => skill.path === path) ?? listed.find((skill) => skill.dirName === folder);
    if (found === undefined) throw new Error(`Could not read SKILL.md for ${folder}`);
    return found;
  }

  // ---- A skill's files ----

  async function readContent(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<string | null> {
    return invoke<string | null>('read_skill_content', { skillsDir: skill.skillsDir, slug: skill.dirName });
  }

  const readFile = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, relativePath: string) =>
    invoke<string | null>('read_skill_file', { skillsDir: skill.skillsDir, slug: skill.dirName, relativePath });
  const readFileB64 = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, relativePath: string) =>
    invoke<string | null>('read_skill_file_b64', { skillsDir: skill.skillsDir, slug: skill.dirName, relativePath });

  async function validatePayload(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<string[]> {
    return (await invoke<string[]>('validate_skill_payload', { skillsDir: skill.skillsDir, slug: skill.dirName })) ?? [];
  }

  async function remove(skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>): Promise<void> {
    ctx.requireDesktop('Skills can only be removed in the desktop app');
    await invoke('remove_skill', { skillsDir: skill.skillsDir, slug: skill.dirName });
  }

  const renameSkillDir = (skillsDir: string, oldDirName: string, newDirName: string) =>
    invoke<string>('rename_skill_dir', { skillsDir, oldDirName, newDirName });

  const writeSyncState = (skill: Pick<InstalledSkill, 'skillsDir' | 'dirName'>, state: SyncState) =>
    invoke('write_skill_sync_state', { skillsDir: skill.skillsDir, slug: skill.dirName, stateJson: syncStateJson(state) });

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
    getUserSkillsDir,
    getClaudeSkillsDir,
    getAuthoringDir,
    getProjectSkillsDir,
    folderForScope,
    enabledMap,
    writeEnabledMap,
    listInstalled,
    listAllInstalled,
    entryAt,
    readContent,
    readFile,
    readFileB64,
    validatePayload,
    remove,
    renameSkillDir,
    writeSyncState,
    readProjectConfig,
    writeProjectConfig,
    clearProjectConfig,
    getThreadSkills,
    setThreadSkills,
    clearThreadSkills,
  };
}
