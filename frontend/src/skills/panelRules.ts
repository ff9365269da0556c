// The skills panel's rules that need no screen: list filters, the header texts, the drag payload,
// the run target and its two deliveries.
import { catalogMatches } from './skillsService';
import { needsSync } from './skillsStore';
import { terminalPrompt } from './skillText';
import type { CatalogSkill, InstalledSkill, SyncStatus } from './types';

export const kSkillDragType = 'application/x-tavro-skill';
export const kRunSkillEvent = 'tavro:run-skill';
export const kTerminalPasteEvent = 'tavro:terminal-paste-text';
export const kCatalogPageSize = 40;

export type PanelTab = 'all' | 'installed' | 'needs-sync';

// The display name of an installed skill: the catalogue's for a managed catalogue skill.
export function displayNameOf(skill: InstalledSkill, available: readonly CatalogSkill[]): string {
  if (skill.syncState !== undefined) {
    const match = available.find((entry) => catalogMatches(entry, skill));
    if (match !== undefined) return match.name;
  }
  return skill.displayName;
}

const matchesSearch = (search: string, fields: (string | null | undefined)[], tags: readonly string[]) => {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return [...fields, ...tags].some((field) => typeof field === 'string' && field.toLowerCase().includes(needle));
};

export function installedList(
  installed: readonly InstalledSkill[],
  available: readonly CatalogSkill[],
  statuses: Record<string, SyncStatus | null>,
  tab: PanelTab,
  search: string,
): InstalledSkill[] {
  return installed
    .filter((skill) => matchesSearch(search, [displayNameOf(skill, available), skill.name, skill.slug, skill.description, skill.author], skill.tags))
    .filter((skill) => tab !== 'needs-sync' || needsSync(statuses[skill.path]))
    .sort((a, b) => displayNameOf(a, available).localeCompare(displayNameOf(b, available)));
}

export function catalogList(available: readonly CatalogSkill[], installed: readonly InstalledSkill[], search: string): CatalogSkill[] {
  return available.filter(
    (entry) =>
      matchesSearch(search, [entry.name, entry.slug, entry.description, entry.author], entry.tags) &&
      !installed.some((skill) => catalogMatches(entry, skill)),
  );
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? '' : 's'}`;

export function attentionLines(statuses: readonly (SyncStatus | null | undefined)[]): string[] {
  const updates = statuses.filter((status) => status?.state === 'update-available' || status?.state === 'bootstrap-required').length;
  const edits = statuses.filter((status) => status?.hasLocalChanges === true).length;
  const lines: string[] = [];
  if (updates > 0) lines.push(`${plural(updates, 'upstream update')} available.`);
  if (edits > 0) lines.push(`${plural(edits, 'installed skill')} ha${edits === 1 ? 's' : 've'} local edits.`);
  return lines;
}

export function refreshSummary(counts: { updated: number; failed: number }): string {
  if (counts.updated > 0) return `${plural(counts.updated, 'skill')} updated`;
  if (counts.failed > 0) return `Refresh failed for ${plural(counts.failed, 'skill')}`;
  return 'All skills up to date';
}

export const statusBadge = (status: SyncStatus | null | undefined): string | null => {
  switch (status?.state) {
    case 'bootstrap-required':
      return 'Sync required';
    case 'update-available':
      return 'Update available';
    case 'local-changes':
      return 'Local edits';
    case 'error':
      return 'Check failed';
    default:
      return null;
  }
};

export const scopeLetter = { tavro: ['S', 'Tavro scope'], claude: ['C', 'Claude scope'], project: ['P', 'Project scope'] } as const;

// ---- Drag payload ----

export interface SkillDragPayload {
  id: string;
  displayName: string;
  name: string;
  slug: string;
  sourceUrl: string | null;
}

let currentDrag: SkillDragPayload | null = null;

export const currentSkillDrag = () => currentDrag;

export function startSkillDrag(transfer: DataTransfer | null, payload: SkillDragPayload) {
  currentDrag = payload;
  if (transfer === null) return;
  const text = JSON.stringify(payload);
  transfer.effectAllowed = 'copy';
  transfer.setData(kSkillDragType, text);
  transfer.setData('text/plain', `tavro-skill:${text}`);
}

// The drag in memory ends with every drag of the window.
export function installDragReset(target: Window): () => void {
  const clear = () => {
    currentDrag = null;
  };
  target.addEventListener('dragend', clear, true);
  target.addEventListener('drop', clear, true);
  return () => {
    target.removeEventListener('dragend', clear, true);
    target.removeEventListener('drop', clear, true);
  };
}

// ---- Running a skill ----

export interface RunTarget {
  kind: 'chat' | 'agent' | 'terminal';
  threadId: string;
  projectRoot: string;
}

export function runTargetOf(
  thread: { id: string; kind: string; projectRoot?: string | null; cwd?: string | null } | undefined,
  openProject: string | null,
): RunTarget | null {
  if (thread === undefined || (thread.kind !== 'chat' && thread.kind !== 'agent' && thread.kind !== 'terminal')) return null;
  const root = thread.projectRoot || (thread.kind === 'terminal' ? thread.cwd : null) || openProject;
  return root ? { kind: thread.kind, threadId: thread.id, projectRoot: root } : null;
}

export const runTooltip = (target: RunTarget | null) =>
  target === null
    ? 'Select a chat, agent, or terminal thread first'
    : target.kind === 'terminal'
      ? 'Paste the SKILL.md prompt into the active terminal'
      : 'Insert /slug into the active chat composer';

export function dispatchRunSkill(target: EventTarget, kind: 'chat' | 'agent', threadId: string, skill: InstalledSkill) {
  target.dispatchEvent(new CustomEvent(kRunSkillEvent, { detail: { kind, threadId, skill } }));
}

// Pastes the terminal prompt into the view showing `bufferId`; fails when no view answers or the
// terminal refuses.
export async function pasteIntoTerminal(target: EventTarget, bufferId: string, name: string, content: string): Promise<void> {
  let answer: Promise<boolean> | null = null;
  target.dispatchEvent(
    new CustomEvent(kTerminalPasteEvent, {
      detail: {
        bufferId,
        text: terminalPrompt(name, content),
        respond: (pasted: Promise<boolean>) => {
          answer = pasted;
        },
      },
    }),
  );
  if (answer === null) throw new Error('No active terminal pane accepted the paste request');
  if (!(await answer)) throw new Error('Terminal is not running');
}

// ---- A skill dropped on a terminal ----

export function readSkillDrag(transfer: DataTransfer | null): SkillDragPayload | null {
  const parse = (text: string | undefined) => {
    if (!text) return null;
    try {
      const value = JSON.parse(text) as Partial<SkillDragPayload>;
      return typeof value.slug === 'string' && value.slug !== ''
        ? { id: String(value.id ?? ''), displayName: String(value.displayName ?? value.slug), name: String(value.name ?? value.slug), slug: value.slug, sourceUrl: typeof value.sourceUrl === 'string' ? value.sourceUrl : null }
        : null;
    } catch {
      return null;
    }
  };
  const plain = transfer?.getData('text/plain') ?? '';
  return parse(transfer?.getData(kSkillDragType)) ?? (plain.startsWith('tavro-skill:') ? parse(plain.slice(12)) : null) ?? currentDrag;
}

export const carriesSkill = (transfer: DataTransfer | null) =>
  currentDrag !== null || [...(transfer?.types ?? [])].includes(kSkillDragType);

export interface DropSources {
  installed: () => readonly InstalledSkill[];
  available: () => readonly CatalogSkill[];
  readContent: (skill: InstalledSkill) => Promise<string | null>;
  fetchContent: (skill: CatalogSkill) => Promise<string>;
}

// The terminal prompt of a dropped skill: from disk when a skill of that identity is installed
// (slug, upstream slug or folder name, in any case), else from the catalogue; null when empty.
export async function droppedSkillPrompt(payload: SkillDragPayload, sources: DropSources): Promise<string | null> {
  const wanted = payload.slug.toLowerCase();
  const upstream = (skill: InstalledSkill) => skill.syncState?.upstreamSourceUrl.replace(/^tavro-skills:/, '').toLowerCase();
  const installed = sources
    .installed()
    .find((skill) => skill.slug.toLowerCase() === wanted || upstream(skill) === wanted || skill.dirName.toLowerCase() === wanted);
  let content: string | null = null;
  let name = payload.name;
  if (installed !== undefined) {
    content = await sources.readContent(installed).catch(() => null);
    name = installed.name;
  } else {
    const entry = sources.available().find((skill) => skill.slug === payload.slug || skill.id === payload.id);
    const catalog: CatalogSkill = entry ?? {
      id: `tavro:${payload.slug}`,
      slug: payload.slug,
      skillFolderName: null,
      folderSlug: null,
      name: payload.displayName,
      description: '',
      source: 'tavro',
      sourceUrl: payload.sourceUrl ?? `tavro-skills:${payload.slug}`,
      tags: [],
      version: null,
      lastModified: null,
      publisher: { createdByUserId: null, ownerUserId: null, visibility: null, discoverability: null, publishStatus: null },
    };
    content = await sources.fetchContent(catalog).catch(() => null);
  }
  return content === null || content.trim() === '' ? null : terminalPrompt(name, content);
}
