// The rules that work on a skill's text alone: reading SKILL.md's front matter and names, the
// slugs, host exclusion, the "# Active Skills" prompt text, the terminal prompt, versions, sizes,
// which files publishing leaves out, and the slug a source URL names.

export const kHostName = 'tavro-desktop';
export const kUpstreamOrganization = 'tavro-ai';
export const kUpstreamRawHost = 'raw.githubusercontent.com';
export const kSourcePrefix = 'tavro-skills:';

const kKebab = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

export const isKebab = (text: string) => kKebab.test(text);

export interface SkillFrontMatter {
  values: Record<string, string>;
  tags: string[];
  requires: string[];
  globs: string[];
  alwaysAllow: string[];
  includes: string[];
  excludeHosts: string[];
}

export interface ParsedSkillMd {
  hasFrontMatter: boolean;
  frontMatter: SkillFrontMatter;
  body: string;
}

const kScalarKeys = new Set(['name', 'slug', 'display-name', 'description', 'version', 'author']);
const kListKeys: Record<string, keyof Omit<SkillFrontMatter, 'values'>> = {
  tags: 'tags',
  requires: 'requires',
  globs: 'globs',
  alwaysAllow: 'alwaysAllow',
  includes: 'includes',
  'exclude-hosts': 'excludeHosts',
  excludeHosts: 'excludeHosts',
};

const unquote = (value: string) => value.trim().replace(/^(['"])(.*)\1$/, '$2').trim();

function inlineList(raw: string): string[] | null {
  const text = raw.trim();
  if (!text.startsWith('[') || !text.endsWith(']')) return null;
  return text
    .slice(1, -1)
    .split(',')
    .map(unquote)
    .filter((item) => item !== '');
}

export function parseSkillMd(text: string): ParsedSkillMd {
  const frontMatter: SkillFrontMatter = { values: {}, tags: [], requires: [], globs: [], alwaysAllow: [], includes: [], excludeHosts: [] };
  const match = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  if (match === null) return { hasFrontMatter: false, frontMatter, body: text };
  let listKey: keyof Omit<SkillFrontMatter, 'values'> | null = null;
  let inMetadata = false;
  for (const line of match[1]!.split(/\r?\n/)) {
    const indented = /^\s+/.test(line);
    const item = /^\s*-\s+(.*)$/.exec(line);
    if (item !== null) {
      if (listKey !== null) frontMatter[listKey].push(unquote(item[1]!));
      continue;
    }
    const pair = /^(\s*)([A-Za-z][\w-]*):\s*(.*)$/.exec(line);
    if (pair === null) continue;
    const [, indent, key, raw] = pair as unknown as [string, string, string, string];
    if (indent === '') inMetadata = key === 'metadata' && raw.trim() === '';
    listKey = null;
    // Inside a "metadata:" block only its tags count.
    const target = indented ? (inMetadata && key === 'tags' ? 'tags' : null) : (kListKeys[key] ?? null);
    if (target !== null) {
      const inline = inlineList(raw);
      if (inline !== null) frontMatter[target].push(...inline);
      else if (raw.trim() === '') listKey = target;
      else frontMatter[target].push(unquote(raw));
      continue;
    }
    if (!indented && kScalarKeys.has(key) && !(key in frontMatter.values) && raw.trim() !== '') frontMatter.values[key] = unquote(raw);
  }
  frontMatter.tags = [...new Set(frontMatter.tags.filter((tag) => tag !== ''))];
  return { hasFrontMatter: true, frontMatter, body: text.slice(match[0].length) };
}

export const kebabOf = (name: string) =>
  name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');

export const titleOf = (name: string) =>
  name
    .split(/[-_\s]+/)
    .filter((word) => word !== '')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');

const firstHeading = (body: string) => /^# (.+)$/m.exec(body)?.[1]?.trim() ?? '';

export interface SkillNames {
  slug: string;
  name: string;
  displayName: string;
  description: string;
}

// The names of an installed skill found in the folder `folder`.
export function skillNamesOf(folder: string, parsed: ParsedSkillMd): SkillNames {
  const values = parsed.frontMatter.values;
  const heading = firstHeading(parsed.body);
  let name = values.name ?? '';
  let description = values.description ?? '';
  if (!parsed.hasFrontMatter) {
    // The "Unnamed Skill" placeholder never becomes a slug: every such skill would share it.
    name = heading;
    const lines = parsed.body.split(/\r?\n/);
    const at = lines.findIndex((line) => line.startsWith('# '));
    description = at < 0 ? '' : (lines.slice(at + 1).find((line) => line.trim() !== '')?.trim() ?? '');
  }
  const fromName = kebabOf(name);
  const slug =
    values.slug !== undefined && isKebab(values.slug) ? values.slug : isKebab(fromName) && fromName !== folder ? fromName : folder;
  const displayName =
    heading || (values.name !== undefined ? (isKebab(values.name) ? titleOf(values.name) : values.name) : '') || titleOf(slug) || 'Unnamed Skill';
  return { slug, name: name || (parsed.hasFrontMatter ? displayName : 'Unnamed Skill'), displayName, description };
}

export const isExcludedHere = (excludeHosts: readonly string[]) => excludeHosts.includes(kHostName);

// The slug a newly authored skill gets from its name.
export function authoredSlug(name: string): string {
  const slug = name
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  return slug === '' ? 'skill' : slug;
}

// The slug a sync state's source URL names, or null.
export function slugFromSourceUrl(url: string | null | undefined): string | null {
  if (typeof url !== 'string') return null;
  const text = url.trim();
  if (text.startsWith(kSourcePrefix)) {
    const slug = text.slice(kSourcePrefix.length).trim();
    return slug === '' ? null : slug;
  }
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return null;
  }
  const segments = parsed.pathname.split('/').filter((segment) => segment !== '');
  if (
    parsed.host === kUpstreamRawHost &&
    segments[0] === kUpstreamOrganization &&
    segments[1] === 'tavro-skills' &&
    segments.length >= 5 &&
    segments[segments.length - 1] === 'SKILL.md'
  ) {
    return segments[segments.length - 2]!;
  }
  const tail = segments.at(-1) === 'download' ? segments.slice(0, -1) : segments;
  const at = tail.length - 4;
  if (at >= 0 && tail[at] === 'publishers' && tail[at + 1] === 'tavro-skills' && tail[at + 2] === 'skills') {
    try {
      const slug = decodeURIComponent(tail[at + 3]!);
      return slug === '' ? null : slug;
    } catch {
      return null;
    }
  }
  return null;
}

// ---- The "# Active Skills" text ----

export interface PromptSkill {
  name: string;
  description: string;
  folder: string;
  path: string;
  content: string;
  includes: readonly string[];
}

const kExcerptLength = 700;

// The body's "When to Use" section: a "##" or "###" heading up to the next heading.
export function whenToUseSection(body: string): string | null {
  const lines = body.split(/\r?\n/);
  const start = lines.findIndex((line) => /^#{2,3}\s+when to use\s*$/i.test(line.trim()));
  if (start < 0) return null;
  const rest = lines.slice(start + 1);
  const end = rest.findIndex((line) => /^#{1,6}\s/.test(line));
  const section = (end < 0 ? rest : rest.slice(0, end)).join('\n').trim();
  if (section === '') return null;
  return section.length > kExcerptLength ? `${section.slice(0, kExcerptLength)}...` : section;
}

function runtimeNote(skill: PromptSkill): string {
  const lines = [
    `> **Skill runtime directory:** \`${skill.folder}\``,
    '> Use this absolute path to reference skill files. Do not create local copies or fallback scaffolds.',
  ];
  if (skill.includes.length > 0) lines.push(`> Shared files this skill includes are in \`${skill.folder}/_deps\`.`);
  return lines.join('\n');
}

export function activeSkillsText(skills: readonly PromptSkill[], mode?: 'full' | 'summary'): string {
  if (skills.length === 0) return '';
  const sections = skills.map((skill) => {
    const body = parseSkillMd(skill.content).body.trim();
    if (mode === 'full') return [`## Skill: ${skill.name}`, runtimeNote(skill), body].join('\n\n');
    const parts = [`## Skill: ${skill.name}`, runtimeNote(skill)];
    if (skill.description !== '') parts.push(`Description: ${skill.description}`);
    const when = whenToUseSection(body);
    if (when !== null) parts.push(`When to use:\n${when}`);
    parts.push(`Before using this skill, open \`${skill.path}\` and follow its full instructions.`);
    return parts.join('\n\n');
  });
  return `\n\n# Active Skills\n\n${sections.join('\n\n---\n\n')}`;
}

// The short form of the active skills, for a prompt that would be too long with their text: a
// line per skill (its slug, name, description and SKILL.md), null with none.
export function compactSkillManifest(skills: readonly { slug: string; name: string; description: string; path: string }[]): string | null {
  if (skills.length === 0) return null;
  const oneLine = (text: string) => text.replace(/\s+/g, ' ').trim();
  const lines = skills.map((skill) => {
    const description = oneLine(skill.description);
    return `- ${oneLine(skill.slug)}: ${oneLine(skill.name)}${description ? ` — ${description}` : ''} (${skill.path})`;
  });
  return `\n\n# Active Skills\n\nBefore using one of these skills, open its SKILL.md and follow its full instructions.\n\n${lines.join('\n')}`;
}

// ---- Terminal prompt ----

export function fenceFor(text: string): string {
  const longest = Math.max(0, ...[...text.matchAll(/`+/g)].map((run) => run[0].length));
  return '`'.repeat(Math.max(3, longest + 1));
}

export function terminalPrompt(name: string, content: string): string {
  const text = content.trim();
  const fence = fenceFor(text);
  return `Use this SKILL.md as context for ${name}:\n\n${fence}markdown\n${text}\n${fence}`;
}

// ---- Versions and sizes ----

export const isSemver = (version: string) => /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?$/.test(version);

export function nextPatchVersion(current: string | null | undefined): string {
  const match = /^(\d+)\.(\d+)\.(\d+)/.exec(current ?? '');
  if (match === null) return '0.1.1';
  return `${match[1]}.${match[2]}.${Number(match[3]) + 1}`;
}

export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// ---- What publishing leaves out ----

const kNeverUserState = new Set(['.env.sample', '.env.example', '.env.template', 'config.example.json']);
const kUserStateFolders = new Set(['logs', 'state', '.venv', '__pycache__', 'node_modules', '.pytest_cache']);

// The user's own files of a skill folder (the backend's rule for what an install never replaces).
export function isUserStatePath(path: string): boolean {
  const normalized = path.replace(/\\/g, '/').replace(/^(\.\/)+/, '');
  const parts = normalized.split('/').filter((part) => part !== '' && part !== '.');
  const last = parts.at(-1) ?? '';
  if (kNeverUserState.has(last)) return false;
  if (last === '.env' || last === '.DS_Store' || last === 'config.json') return true;
  if (last.startsWith('.env.')) return true;
  if (last.endsWith('.pyc')) return true;
  return parts.some((part) => kUserStateFolders.has(part));
}

// Whether a payload file may leave the machine when its skill is published: never the user's
// own files (keys in ".env", logs, installed packages) nor a recording's working files.
export function isPublishable(path: string): boolean {
  const parts = path.replace(/\\/g, '/').split('/');
  if (parts.includes('.tavro-recording')) return false;
  return !isUserStatePath(path);
}
