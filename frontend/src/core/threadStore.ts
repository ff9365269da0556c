// The part of the thread store that the shell and the workspaces rely on: which threads exist,
// their kind and run status, and which one is active. The chat, agent and terminal areas load
// and create threads into it.
import { createStore } from 'zustand/vanilla';

export type ThreadKind = 'chat' | 'agent' | 'terminal' | 'editor';

export interface ThreadSummary {
  id: string;
  kind: ThreadKind;
  title: string;
  // "running" while a response or an agent turn is in progress.
  status: string;
  // Editor threads: the file they show.
  filePath?: string;
  projectRoot?: string | null;
  provider?: string | null;
  employeeId?: string | null;
  folderId?: string | null;
  folderName?: string | null;
  timestamp?: number;
  isLive?: boolean;
  worktree?: { root: string; baseRoot: string | null } | null;
  cwd?: string | null;
}

export interface ThreadState {
  threads: ThreadSummary[];
  activeThreadId: string | null;
  activeThreadKind: ThreadKind | null;
  // The active thread was put back by the start-up restore, not chosen: views opened meanwhile stay.
  restoredSelection?: boolean;
  setThreads: (threads: ThreadSummary[]) => void;
  setActiveThread: (id: string | null) => void;
  selectThread: (id: string, kind: ThreadKind) => void;
}

export const createThreadStore = () =>
  createStore<ThreadState>()((set, get) => ({
    threads: [],
    activeThreadId: null,
    activeThreadKind: null,
    setThreads: (threads) => set({ threads }),
    setActiveThread: (id) => {
      const thread = id === null ? undefined : get().threads.find((candidate) => candidate.id === id);
      set({ activeThreadId: id, activeThreadKind: thread?.kind ?? null });
    },
    selectThread: (id, kind) => set({ activeThreadId: id, activeThreadKind: kind }),
  }));

export type ThreadStore = ReturnType<typeof createThreadStore>;
