// The installed skills as the chat composer sees them: listed from the four skill folders, named
// from their SKILL.md, filtered by the profile's enabled map, and read when one is invoked. A skill
// command whose handler is not built yet answers like an empty folder.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { isNotAvailableYet } from '../bridge/invoke';
import type { SkillEntry } from '../conversations/views/composer';

export interface ChatSkill extends SkillEntry {
  // The folder name inside its skills directory ("group-name" for a nested skill).
  folder: string;
  skillsDir: string;
  path: string;
}

export interface ChatSkillsDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  desktop: () => boolean;
  projectRoot: () => string | null;
  // The profile's "tavro:enabled_skills" map: SKILL.md path → false for a disabled skill.
  enabledMap: () => Record<string, unknown>;
  log?: (message: string, error?: unknown) => void;
}

const kHostName = 'tavro-desktop';
const kKebab = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

interface FrontMatter {
  values: Record<string, string>;
  excludeHosts: string[];
  body: string;
}

const unquote = (value: string) => value.trim().replace(/^(['"])(.*)\1$/, '$2');

function frontMatter(text: string): FrontMatter {
  const match = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  if (match === null) return { values: {}, excludeHosts: [], body: text };
  const values: Record<string, string> = {};
  const excludeHosts: string[] = [];
  let listKey: string | null = null;
  for (const line of match[1]!.split(/\r?\n/)) {
    const item = /^\s*-\s+(.*)$/.exec(line);
    if (item !== null && listKey !== null) {
      if (listKey === 'exclude-hosts' || listKey === 'excludeHosts') excludeHosts.push(unquote(item[1]!));
      continue;
    }
    const pair = /^([A-Za-z][\w-]*):\s*(.*)$/.exec(line);
    if (pair === null) continue;
    const [, key, raw] = pair as unknown as [string, string, string];
    listKey = raw.trim() === '' ? key : null;
    if ((key === 'exclude-hosts' || key === 'excludeHosts') && raw.trim().startsWith('[')) {
      excludeHosts.push(...raw.trim().slice(1, -1).split(',').map(unquote).filter((host) => host !== ''));
    } else if (!(key in values) && raw.trim() !== '') values[key] = unquote(raw);
  }
  return { values, excludeHosts, body: text.slice(match[0].length) };
}

const kebabOf = (name: string) =>
  name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');

const titleOf = (name: string) =>
  name
    .split(/[-_\s]+/)
    .filter((word) => word !== '')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');

// The slug and display name a SKILL.md gives its folder; null for a skill hidden from this host.
export function skillNames(folder: string, text: string | null): { slug: string; displayName: string } | null {
  if (text === null) return { slug: folder, displayName: titleOf(folder) || 'Unnamed Skill' };
  const { values, excludeHosts, body } = frontMatter(text);
  if (excludeHosts.includes(kHostName)) return null;
  const name = values.name;
  const fromName = name === undefined ? '' : kebabOf(name);
  const slug = values.slug !== undefined && kKebab.test(values.slug) ? values.slug : kKebab.test(fromName) ? fromName : folder;
  const heading = /^# (.+)$/m.exec(body)?.[1]?.trim();
  const displayName =
    heading || (name !== undefined ? (kKebab.test(name) ? titleOf(name) : name) : '') || titleOf(slug) || 'Unnamed Skill';
  return { slug, displayName };
}

// The prompt a "/slug args" invocation sends in place of the typed text.
export function skillInvocationBlock(slug: string, args: string, content: string): string {
  return [
    `<skill-invocation name="${slug}">`,
    `The user has invoked the /${slug} skill. Execute it by following the skill instructions below.`,
    ...(args !== '' ? ['', `User request: ${args}`] : []),
    '',
    content,
    '</skill-invocation>',
  ].join('\n');
}

export interface ChatSkills {
  store: StoreApi<{ installed: ChatSkill[] }>;
  refresh: () => Promise<ChatSkill[]>;
  // The enabled skill a typed command name invokes; the list is read again once when none does.
  match: (name: string) => Promise<ChatSkill | null>;
  readContent: (skill: ChatSkill) => Promise<string | null>;
}

export function createChatSkills(deps: ChatSkillsDeps): ChatSkills {
  const log = deps.log ?? ((message: string, error?: unknown) => console.warn(message, error));
  const store = createStore<{ installed: ChatSkill[] }>(() => ({ installed: [] }));

  // A command that is not built yet is treated as an answer of nothing.
  const ask = async <T>(command: string, args: Record<string, unknown>, absent: T): Promise<T> => {
    try {
      return await deps.invoke<T>(command, args);
    } catch (error) {
      if (isNotAvailableYet(error, command)) return absent;
      throw error;
    }
  };

  const listFolder = async (skillsDir: string | null): Promise<ChatSkill[]> => {
    if (skillsDir === null || skillsDir === '') return [];
    try {
      const folders = (await ask<string[] | null>('list_skill_dirs', { skillsDir }, [])) ?? [];
      const enabled = deps.enabledMap();
      const found = await Promise.all(
        folders.map(async (folder): Promise<ChatSkill | null> => {
          const text = await ask<string | null | undefined>('read_skill_content', { skillsDir, slug: folder }, undefined);
          if (text === null) return null;
          const names = skillNames(folder, text ?? null);
          if (names === null) return null;
          const path = (await ask<string | null>('resolve_skill_path', { skillsDir, slug: folder }, null)) ?? `${skillsDir}/${folder}/SKILL.md`;
          return { ...names, commandName: names.slug, folder, skillsDir, path, enabled: enabled[path] !== false };
        }),
      );
      return found.filter((skill): skill is ChatSkill => skill !== null);
    } catch (error) {
      log('[ChatContent] Failed to list skills:', error);
      return [];
    }
  };

  const dir = (command: string, args: Record<string, unknown> = {}) =>
    ask<string | null>(command, args, null).catch((error: unknown) => {
      log('[ChatContent] Failed to find a skills folder:', error);
      return null;
    });

  const refresh = async (): Promise<ChatSkill[]> => {
    if (!deps.desktop()) return [];
    const root = deps.projectRoot();
    const [authoringDir, userDir, claudeDir, projectDir] = await Promise.all([
      dir('get_tavro_skill_authoring_dir'),
      dir('get_tavro_skills_dir'),
      dir('get_claude_skills_dir'),
      root === null ? Promise.resolve(null) : dir('get_project_skills_dir', { projectRoot: root }),
    ]);
    const [authoring, user, claude, project] = await Promise.all([authoringDir, userDir, claudeDir, projectDir].map(listFolder));
    const userSlugs = new Set(user!.map((skill) => skill.slug));
    const seen = new Set<string>();
    const installed = [...authoring!.filter((skill) => !userSlugs.has(skill.slug)), ...user!, ...claude!, ...project!].filter((skill) => {
      if (seen.has(skill.path)) return false;
      seen.add(skill.path);
      return true;
    });
    store.setState({ installed });
    return installed;
  };

  const find = (name: string) => {
    const wanted = name.toLowerCase();
    return (
      store
        .getState()
        .installed.find((skill) => skill.enabled && (skill.commandName.toLowerCase() === wanted || skill.folder.toLowerCase() === wanted)) ??
      null
    );
  };

  return {
    store,
    refresh,
    async match(name) {
      if (name === '') return null;
      const known = find(name);
      if (known !== null) return known;
      await refresh();
      return find(name);
    },
    readContent: (skill) => ask<string | null>('read_skill_content', { skillsDir: skill.skillsDir, slug: skill.folder }, null),
  };
}
