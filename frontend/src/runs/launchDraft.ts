// The launch form's draft in local storage, one per profile. Reading tolerates a damaged entry:
// whatever cannot be read falls back to the form's default.
export const kLaunchDraftPrefix = 'tavro:mission-launch-draft:v1';

export const kMissionAgentTypes = [
  'claude-code',
  'codex',
  'gemini',
  'grok',
  'tavro',
  'tavro-private',
  'claude-codex',
  'planner-runner',
  'lmstudio',
] as const;

export type WorkspaceMode = 'current' | 'worktree' | 'scratch';

export interface DraftTask {
  title: string;
  brief: string;
  dependsOnPrevious: boolean;
}

export interface StoredLaunchDraft {
  objective: string;
  tasks: DraftTask[];
  agents: Record<string, boolean>;
  models: Record<string, string>;
  permissions: Record<string, string>;
  workspaceMode: WorkspaceMode;
  maxAttempts: number;
  budgetUsd: string;
  rootPath: string | null;
  rootPathSource: 'picked' | 'workspace';
}

export interface DraftStorage {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

const kDraftRows = 3;

export function launchDraftKey(profileId: string | null): string {
  return `${kLaunchDraftPrefix}:${profileId === null || profileId === '' ? 'no-profile' : profileId}`;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function entriesOf<T>(value: unknown, keep: (entry: unknown) => entry is T): Record<string, T> {
  const out: Record<string, T> = {};
  if (!isObject(value)) return out;
  for (const [key, entry] of Object.entries(value)) if (keep(entry)) out[key] = entry;
  return out;
}

function readTask(value: unknown): DraftTask {
  const row = isObject(value) ? value : {};
  return {
    title: typeof row.title === 'string' ? row.title : '',
    brief: typeof row.brief === 'string' ? row.brief : '',
    dependsOnPrevious: row.dependsOnPrevious === true,
  };
}

export function parseLaunchDraft(text: string | null): StoredLaunchDraft | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  const rows = Array.isArray(value.tasks) ? value.tasks.slice(0, kDraftRows) : [];
  const tasks = rows.map(readTask);
  while (tasks.length < kDraftRows) tasks.push({ title: '', brief: '', dependsOnPrevious: false });
  const attempts = value.maxAttempts;
  const rootPath = value.rootPathSource === 'picked' && typeof value.rootPath === 'string' ? value.rootPath : null;
  return {
    objective: typeof value.objective === 'string' ? value.objective : '',
    tasks,
    agents: entriesOf(value.agents, (e): e is boolean => typeof e === 'boolean'),
    models: entriesOf(value.models, (e): e is string => typeof e === 'string'),
    permissions: entriesOf(value.permissions, (e): e is string => typeof e === 'string'),
    workspaceMode: value.workspaceMode === 'worktree' || value.workspaceMode === 'scratch' ? value.workspaceMode : 'current',
    maxAttempts: typeof attempts === 'number' && Number.isInteger(attempts) && attempts >= 1 && attempts <= 3 ? attempts : 2,
    budgetUsd: typeof value.budgetUsd === 'string' ? value.budgetUsd : '',
    rootPath,
    rootPathSource: rootPath === null ? 'workspace' : 'picked',
  };
}

export function readLaunchDraft(storage: DraftStorage | undefined, profileId: string | null): StoredLaunchDraft | null {
  try {
    return parseLaunchDraft(storage?.getItem(launchDraftKey(profileId)) ?? null);
  } catch {
    return null;
  }
}

export function writeLaunchDraft(storage: DraftStorage | undefined, profileId: string | null, draft: StoredLaunchDraft): void {
  try {
    storage?.setItem(launchDraftKey(profileId), JSON.stringify(draft));
  } catch {
    // A full or refused storage loses only the prefill.
  }
}

export function clearLaunchDraft(storage: DraftStorage | undefined, profileId: string | null): void {
  try {
    storage?.removeItem(launchDraftKey(profileId));
  } catch {
    // As above.
  }
}
