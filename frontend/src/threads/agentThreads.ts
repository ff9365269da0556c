// The agent store as the thread list uses it: a stored agent conversation as a row of kind
// "agent", and the backend's worktree and archive commands an agent thread's life goes through.
// The agents area registers the store through this port (`ThreadList.attachAgents`), so the list
// names only what it reads of it.
import type { ThreadSummary } from '../core/threadStore';

// A stored agent conversation, as the backend lists it.
export interface AgentThreadRow {
  id: string;
  title: string;
  created_at: number;
  agent_type: string;
  agent_cwd?: string | null;
  agent_metadata?: string | null;
  project_root?: string | null;
  is_archived?: boolean | number;
  employee_id?: string | null;
}

// A live agent session of a thread.
export interface AgentThreadSession {
  info: { id: string; status?: string };
  conversationId: string;
  title: string;
}

export interface AgentThreadStoreState {
  selectedAgentType: string;
  recentAgentConversations: AgentThreadRow[];
  sessions: Record<string, AgentThreadSession>;
  threadStates: unknown;
  error: string | null;
}

export interface AgentWorktree {
  name: string;
  rootPath: string;
  baseRoot: string;
}

export interface AgentThreadStore {
  getState(): AgentThreadStoreState;
  subscribe(listener: (state: AgentThreadStoreState, previous: AgentThreadStoreState) => void): () => void;
  isTurnInFlight(conversationId: string): boolean;
  isResumeInFlight(conversationId: string): boolean;
  getSessionForConversation(conversationId: string): AgentThreadSession | undefined;
  getSessionsForConversation(conversationId: string): AgentThreadSession[];
  setSelectedAgentType(type: string): void;
  setActiveSession(sessionId: string | null): void;
  terminateSession(sessionId: string): Promise<void>;
  resumeAgentConversation(conversationId: string, cwdFallback: string | null, options: { initiatedByUser?: boolean }): Promise<unknown>;
  refreshRecentAgentConversations(limit?: number): Promise<void>;
  spawnSession(
    cwd: string,
    agentType: string,
    options: { initiatedByUser: boolean; localSessionId: string; projectRoot: string; worktree?: AgentWorktree; launchNotice?: string },
  ): Promise<string | null>;
  setLaunchError(text: string): void;
  error(): string | null;
  archiveConversation(conversationId: string): Promise<void>;
  releaseConversation(conversationId: string): void;
  archiveRegistry: { archive(conversationId: string): void };
}

export interface AgentWorktreeState {
  exists: boolean;
  dirty: boolean;
}

export interface AgentThreadPort {
  store: AgentThreadStore;
  // The runtime's live sessions (`provider_list_sessions`).
  listRuntimeSessions: () => Promise<{ id: string }[]>;
  archiveAgentConversation: (id: string) => Promise<void>;
  provisionWorktree: (
    sourcePath: string,
    conversationId: string,
    name: string,
  ) => Promise<{ rootPath: string; baseRoot: string; name: string } | null>;
  inspectWorktree: (rootPath: string) => Promise<AgentWorktreeState>;
  // Answers whether the worktree was kept because it is dirty.
  removeWorktree: (rootPath: string) => Promise<{ dirty: boolean }>;
}

export const kDefaultAgentType = 'claude-code';

// The mark of an agent thread's row, by its agent.
const kThreadGlyphs: Record<string, string> = { codex: '⚡', gemini: '✨', grok: '𝕏', 'claude-codex': '🤝', 'planner-runner': '🧭', lmstudio: '🖥️' };

export const agentThreadGlyph = (agentType: string | null | undefined) => kThreadGlyphs[agentType ?? ''] ?? '🤖';

function worktreeOf(metadata: string | null | undefined): { root: string; baseRoot: string | null; name: string | null } | null {
  if (!metadata) return null;
  try {
    const parsed = JSON.parse(metadata) as { worktree?: { rootPath?: unknown; baseRoot?: unknown; name?: unknown } } | null;
    const worktree = parsed?.worktree;
    if (!worktree || typeof worktree.rootPath !== 'string' || worktree.rootPath === '') return null;
    return {
      root: worktree.rootPath,
      baseRoot: typeof worktree.baseRoot === 'string' ? worktree.baseRoot : null,
      name: typeof worktree.name === 'string' ? worktree.name : null,
    };
  } catch {
    return null;
  }
}

function agentStatus(store: AgentThreadStore, id: string, live: AgentThreadSession | undefined): string {
  if (live === undefined) return 'idle';
  if (store.isTurnInFlight(id)) return 'running';
  switch (live.info.status) {
    case 'prompting':
    case 'initializing':
      return 'running';
    case 'error':
      return 'error';
    default:
      return 'idle';
  }
}

export function agentRow(
  row: AgentThreadRow,
  store: AgentThreadStore,
  normalize: (path: string | null | undefined) => string | null,
): ThreadSummary {
  const live = store.getSessionForConversation(row.id);
  const worktree = worktreeOf(row.agent_metadata);
  return {
    id: row.id,
    kind: 'agent',
    title: live?.title || row.title,
    status: agentStatus(store, row.id, live),
    provider: row.agent_type || kDefaultAgentType,
    projectRoot: normalize(row.project_root || row.agent_cwd),
    employeeId: row.employee_id ?? null,
    timestamp: row.created_at,
    isLive: live !== undefined,
    worktree: worktree ? { root: worktree.root, baseRoot: worktree.baseRoot } : null,
    cwd: row.agent_cwd ?? null,
  };
}

export const isArchivedRow = (row: AgentThreadRow) => row.is_archived === true || row.is_archived === 1;

// The rows change with the stored list, the live sessions and the turns in flight.
export function onAgentRowsChange(store: AgentThreadStore, listener: () => void): () => void {
  return store.subscribe((state, previous) => {
    if (
      state.recentAgentConversations !== previous.recentAgentConversations ||
      state.sessions !== previous.sessions ||
      state.threadStates !== previous.threadStates
    )
      listener();
  });
}

// A worktree name as git and the folder layout accept it.
export function sanitizeWorktreeName(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^[-.]+|[-.]+$/g, '')
    .slice(0, 60);
}

export function isInside(path: string, root: string): boolean {
  const trimmed = root.replace(/[\\/]+$/, '');
  return path === trimmed || path.startsWith(`${trimmed}/`) || path.startsWith(`${trimmed}\\`);
}

type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The port over the real runtime client and backend commands.
export function createAgentThreadPort(
  store: AgentThreadStore,
  callRuntime: (method: string, params?: Record<string, unknown>) => Promise<unknown>,
  invoke: Invoke,
): AgentThreadPort {
  return {
    store,
    listRuntimeSessions: async () => {
      const listed = await callRuntime('provider_list_sessions');
      return Array.isArray(listed)
        ? listed.filter((s): s is { id: string } => typeof (s as { id?: unknown } | null)?.id === 'string')
        : [];
    },
    archiveAgentConversation: async (id) => {
      await invoke('archive_agent_conversation', { id });
    },
    provisionWorktree: async (sourcePath, conversationId, name) => {
      const lease = await invoke<{ rootPath?: unknown; baseRoot?: unknown; name?: unknown } | null>('provision_agent_worktree', {
        sourcePath,
        conversationId,
        name,
      });
      if (!lease || typeof lease.rootPath !== 'string') return null;
      return {
        rootPath: lease.rootPath,
        baseRoot: typeof lease.baseRoot === 'string' ? lease.baseRoot : sourcePath,
        name: typeof lease.name === 'string' ? lease.name : name,
      };
    },
    inspectWorktree: async (rootPath) => {
      const state = await invoke<{ exists?: unknown; dirty?: unknown } | null>('inspect_agent_worktree', { rootPath });
      return { exists: state?.exists !== false, dirty: state?.dirty === true };
    },
    removeWorktree: async (rootPath) => {
      const answer = await invoke<{ dirty?: unknown } | null>('remove_agent_worktree', { rootPath });
      return { dirty: answer?.dirty === true };
    },
  };
}
