// Numbered workspaces, each a tiling of up to 16 panes that follows the active thread.
// Lives in page memory only: a reload starts again with workspace 1 alone.
import { createStore } from 'zustand/vanilla';
import type { ThreadKind, ThreadState, ThreadStore, ThreadSummary } from '../core/threadStore';
import {
  insertBeside,
  keepWindows,
  neighbourInDirection,
  paneNode,
  removeWindow,
  resizeTowards,
  setSizes,
  sizeOfWindow,
  windowIdsOf,
  type LayoutNode,
  type Side,
  type SplitDirection,
} from './layoutTree';

export const kMaxPanes = 16;

// Asks the workspace view to move keyboard focus into the focused pane.
export const kFocusPaneEvent = 'tavro:focus-pane';

export type PaneKind = ThreadKind | null;

export interface Pane {
  id: string;
  threadId: string | null;
  kind: PaneKind;
  editorFilePath: string | null;
  size: number;
}

export interface Workspace {
  number: number;
  // Creation and insertion order: the order focus cycles through.
  windows: Pane[];
  focusedWindowId: string | null;
  layout: LayoutNode | null;
  hasHadContent: boolean;
  needsAttention: boolean;
  zoomedWindowId: string | null;
}

export interface WorkspaceState {
  workspaces: Workspace[];
  activeNumber: number;
  switchTo: (number: number) => void;
  addWorkspace: () => void;
  switchOrCreate: (number: number) => void;
  cycleWorkspace: (step: 1 | -1) => void;
  splitFocusedPane: (direction: SplitDirection) => void;
  closeWindow: (id: string) => void;
  closeFocusedWindow: () => void;
  focusWindow: (id: string) => void;
  focusNextPane: () => void;
  focusPreviousPane: () => void;
  focusPaneInDirection: (side: Side) => void;
  toggleZoomFocusedPane: () => void;
  resizeFocusedPane: (side: Side) => void;
  resizePanes: (sizes: { id: string; size: number }[]) => void;
  bindThreadToWindow: (paneId: string, threadId: string) => void;
  bindEditorToWorkspace: (path: string | null) => void;
  reset: () => void;
  onWorkspaceRemoved: (listener: (number: number) => void) => () => void;
  // Keeps the workspaces in step with the thread store; returns the disconnection.
  connectThreads: () => () => void;
}

export function emptyWorkspace(number: number): Workspace {
  return {
    number,
    windows: [],
    focusedWindowId: null,
    layout: null,
    hasHadContent: false,
    needsAttention: false,
    zoomedWindowId: null,
  };
}

export function selectActiveWorkspace(state: Pick<WorkspaceState, 'workspaces' | 'activeNumber'>): Workspace {
  return (state.workspaces.find((w) => w.number === state.activeNumber) ?? state.workspaces[0]) as Workspace;
}

export function focusedPane(workspace: Workspace): Pane | null {
  return workspace.windows.find((pane) => pane.id === workspace.focusedWindowId) ?? null;
}

export function selectActiveWindow(state: Pick<WorkspaceState, 'workspaces' | 'activeNumber'>): Pane | null {
  return focusedPane(selectActiveWorkspace(state));
}

export function selectCanSplitFocusedPane(state: Pick<WorkspaceState, 'workspaces' | 'activeNumber'>): boolean {
  return selectActiveWorkspace(state).windows.length < kMaxPanes;
}

// Terminal-only key aliases apply while no pane, an empty pane or a terminal has the focus.
export function selectTerminalFocus(state: Pick<WorkspaceState, 'workspaces' | 'activeNumber'>): boolean {
  const pane = selectActiveWindow(state);
  return pane === null || pane.kind === null || pane.kind === 'terminal';
}

function withPaneSizes(workspace: Workspace): Workspace {
  return {
    ...workspace,
    windows: workspace.windows.map((pane) => ({ ...pane, size: sizeOfWindow(workspace.layout, pane.id) ?? pane.size })),
  };
}

function focusOn(workspace: Workspace, id: string | null): Workspace {
  const zoomedWindowId = workspace.zoomedWindowId === id ? workspace.zoomedWindowId : null;
  return { ...workspace, focusedWindowId: id, zoomedWindowId };
}

function replacePane(workspace: Workspace, id: string, change: Partial<Pane>): Workspace {
  return { ...workspace, windows: workspace.windows.map((pane) => (pane.id === id ? { ...pane, ...change } : pane)) };
}

export const createWorkspaceStore = (threads: ThreadStore) =>
  createStore<WorkspaceState>()((set, get) => {
    // Shared by all workspaces and never reused while the page lives, so a pane id seen once
    // (by a view, a drag, a test) never names another pane.
    let paneCounter = 0;
    let splitCounter = 0;
    const removalListeners = new Set<(number: number) => void>();
    const lastStatus = new Map<string, string>();

    const threadState = (): ThreadState => threads.getState();
    const findThread = (id: string | null): ThreadSummary | undefined =>
      id === null ? undefined : threadState().threads.find((thread) => thread.id === id);
    const newSplitId = () => `layout-${++splitCounter}`;
    const newPaneId = (workspace: Workspace) => `workspace-${workspace.number}-pane-${++paneCounter}`;
    const primaryId = (workspace: Workspace) => `workspace-${workspace.number}-primary`;

    const emptyPane = (id: string): Pane => ({ id, threadId: null, kind: null, editorFilePath: null, size: 1 });

    const updateWorkspace = (number: number, change: (workspace: Workspace) => Workspace) => {
      set({ workspaces: get().workspaces.map((w) => (w.number === number ? change(w) : w)) });
    };
    const active = () => selectActiveWorkspace(get());
    const updateActive = (change: (workspace: Workspace) => Workspace) => updateWorkspace(active().number, change);

    // The new pane goes right after the focused one (in the list and in the layout).
    const insertPane = (workspace: Workspace, pane: Pane, direction: SplitDirection): Workspace => {
      if (workspace.layout === null) {
        return { ...workspace, windows: [pane], layout: paneNode(pane.id, pane.size), focusedWindowId: pane.id };
      }
      const anchor = focusedPane(workspace) ?? workspace.windows[workspace.windows.length - 1];
      const at = anchor === undefined ? workspace.windows.length : workspace.windows.indexOf(anchor) + 1;
      const windows = [...workspace.windows.slice(0, at), pane, ...workspace.windows.slice(at)];
      const anchorId = anchor?.id ?? (windowIdsOf(workspace.layout).at(-1) as string);
      const layout = insertBeside(workspace.layout, anchorId, paneNode(pane.id, pane.size), direction, newSplitId);
      return withPaneSizes({ ...workspace, windows, layout });
    };

    const setActiveThread = (id: string | null) => {
      if (threadState().activeThreadId !== id) threadState().setActiveThread(id);
    };

    const bindEditor = (workspace: Workspace, path: string | null, threadId: string | null): Workspace => {
      const existing = workspace.windows.find((pane) => pane.kind === 'editor');
      let next: Workspace;
      let editorId: string;
      if (existing !== undefined) {
        editorId = existing.id;
        next = replacePane(workspace, existing.id, {
          ...(path !== null && path !== existing.editorFilePath ? { editorFilePath: path } : {}),
          ...(threadId !== null ? { threadId } : {}),
        });
      } else {
        const focused = focusedPane(workspace);
        const editor = { kind: 'editor' as const, threadId, editorFilePath: path };
        if (focused !== null && focused.kind === null) {
          editorId = focused.id;
          next = replacePane(workspace, focused.id, editor);
        } else if (workspace.windows.length === 0) {
          editorId = primaryId(workspace);
          next = insertPane(workspace, { ...emptyPane(editorId), ...editor }, 'row');
        } else if (workspace.windows.length >= kMaxPanes) {
          // At the limit the editor takes the focused pane rather than breaking the limit.
          editorId = (focused ?? (workspace.windows[0] as Pane)).id;
          next = replacePane(workspace, editorId, editor);
        } else {
          editorId = newPaneId(workspace);
          next = insertPane(workspace, { ...emptyPane(editorId), ...editor }, 'row');
        }
      }
      return { ...focusOn(next, editorId), hasHadContent: true };
    };

    const clearNonEditorThread = () => {
      const { activeThreadId, activeThreadKind } = threadState();
      if (activeThreadId !== null && activeThreadKind !== 'editor') setActiveThread(null);
    };

    // Puts a thread on screen in this workspace, reusing the pane that already shows it.
    const placeThread = (workspace: Workspace, threadId: string | null, changed: boolean): Workspace => {
      const thread = findThread(threadId);
      if (thread === undefined) return workspace;
      if (thread.kind === 'editor') return bindEditor(workspace, thread.filePath ?? null, thread.id);
      const showing = workspace.windows.find((pane) => pane.threadId === thread.id);
      if (showing !== undefined) {
        return { ...(changed ? focusOn(workspace, showing.id) : workspace), hasHadContent: true };
      }
      const content = { threadId: thread.id, kind: thread.kind, editorFilePath: null };
      if (workspace.windows.length === 0) {
        const pane = { ...emptyPane(primaryId(workspace)), ...content };
        return { ...insertPane(workspace, pane, 'row'), hasHadContent: true };
      }
      const windows = workspace.windows;
      const focused = focusedPane(workspace) ?? (windows[0] as Pane);
      let target: Pane | undefined = focused;
      if (focused.kind === 'editor') {
        const at = windows.indexOf(focused);
        target =
          windows.slice(at + 1).find((pane) => pane.kind !== 'editor') ??
          [...windows.slice(0, at)].reverse().find((pane) => pane.kind !== 'editor');
      }
      if (target === undefined) {
        const pane = { ...emptyPane(newPaneId(workspace)), ...content };
        return { ...focusOn(insertPane(workspace, pane, 'row'), pane.id), hasHadContent: true };
      }
      return { ...focusOn(replacePane(workspace, target.id, content), target.id), hasHadContent: true };
    };

    const closeIn = (workspace: Workspace, id: string): Workspace => {
      const index = workspace.windows.findIndex((pane) => pane.id === id);
      if (index < 0) return workspace;
      const closed = workspace.windows[index] as Pane;
      const windows = workspace.windows.filter((pane) => pane.id !== id);
      const layout = removeWindow(workspace.layout, id);
      const hadFocus = workspace.focusedWindowId === id;
      const focusedWindowId = hadFocus
        ? (windows[index] ?? windows[windows.length - 1])?.id ?? null
        : workspace.focusedWindowId;
      const next = withPaneSizes({
        ...workspace,
        windows,
        layout,
        focusedWindowId,
        zoomedWindowId: workspace.zoomedWindowId === id ? null : workspace.zoomedWindowId,
      });
      set({ workspaces: get().workspaces.map((w) => (w.number === workspace.number ? next : w)) });
      const showedActive = closed.threadId !== null && closed.threadId === threadState().activeThreadId;
      if (closed.kind !== 'editor' && (hadFocus || showedActive)) {
        setActiveThread(focusedPane(next)?.threadId ?? null);
      }
      return next;
    };

    const switchTo = (number: number) => {
      const state = get();
      const target = state.workspaces.find((w) => w.number === number);
      if (number === state.activeNumber || target === undefined) return;
      const leaving = active();
      const placed = placeThread(leaving, threadState().activeThreadId, false);
      const removeLeaving = leaving.number !== 1 && !placed.hasHadContent;
      set({
        workspaces: state.workspaces
          .filter((w) => !(removeLeaving && w.number === leaving.number))
          .map((w) => (w.number === number ? { ...w, needsAttention: false } : w.number === leaving.number ? placed : w)),
        activeNumber: number,
      });
      setActiveThread(focusedPane(target)?.threadId ?? null);
      if (removeLeaving) for (const listener of [...removalListeners]) listener(leaving.number);
    };

    const createWorkspace = (number: number) => {
      const workspaces = [...get().workspaces, emptyWorkspace(number)].sort((a, b) => a.number - b.number);
      set({ workspaces });
    };

    const focusWindow = (id: string) => {
      const workspace = active();
      const pane = workspace.windows.find((candidate) => candidate.id === id);
      if (pane === undefined) return;
      updateActive((w) => focusOn(w, id));
      setActiveThread(pane.threadId);
    };

    const cycleFocus = (step: 1 | -1) => {
      const workspace = active();
      const count = workspace.windows.length;
      if (count === 0) return;
      const at = workspace.windows.findIndex((pane) => pane.id === workspace.focusedWindowId);
      const next = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
      focusWindow((workspace.windows[next] as Pane).id);
    };

    const onThreadsChanged = (current: ThreadState, previous: ThreadState) => {
      if (current.threads !== previous.threads) {
        const existing = new Set(current.threads.map((thread) => thread.id));
        // Panes whose thread was deleted go; empty panes and the editor stay.
        const pruned = get().workspaces.map((workspace) => {
          const windows = workspace.windows.filter(
            (pane) => pane.threadId === null || pane.kind === 'editor' || existing.has(pane.threadId),
          );
          if (windows.length === workspace.windows.length) return workspace;
          const keep = new Set(windows.map((pane) => pane.id));
          const focusSurvived = workspace.focusedWindowId !== null && keep.has(workspace.focusedWindowId);
          return withPaneSizes({
            ...workspace,
            windows,
            layout: keepWindows(workspace.layout, keep),
            focusedWindowId: focusSurvived ? workspace.focusedWindowId : (windows[0]?.id ?? null),
            zoomedWindowId:
              workspace.zoomedWindowId !== null && keep.has(workspace.zoomedWindowId) ? workspace.zoomedWindowId : null,
          });
        });
        // A thread that stopped running while another workspace is in front flags its workspaces.
        const finished = current.threads
          .filter((thread) => lastStatus.get(thread.id) === 'running' && thread.status !== 'running')
          .map((thread) => thread.id);
        lastStatus.clear();
        for (const thread of current.threads) lastStatus.set(thread.id, thread.status);
        const activeNumber = get().activeNumber;
        const flagged = pruned.map((workspace) =>
          workspace.number !== activeNumber &&
          workspace.windows.some((pane) => pane.threadId !== null && finished.includes(pane.threadId))
            ? { ...workspace, needsAttention: true }
            : workspace,
        );
        set({ workspaces: flagged });
      }
      // A thread selected before its row reached the list (a chat made while the list loads) is
      // placed when the row comes: nothing else would place it, its id no longer changing.
      const id = current.activeThreadId;
      const appeared =
        id !== null &&
        current.threads !== previous.threads &&
        !previous.threads.some((thread) => thread.id === id) &&
        current.threads.some((thread) => thread.id === id);
      if (id !== previous.activeThreadId || appeared) {
        updateActive((workspace) => placeThread(workspace, id, true));
      }
    };

    return {
      workspaces: [emptyWorkspace(1)],
      activeNumber: 1,

      switchTo,

      addWorkspace: () => {
        const highest = Math.max(...get().workspaces.map((w) => w.number));
        createWorkspace(highest + 1);
        switchTo(highest + 1);
      },

      switchOrCreate: (number) => {
        if (!Number.isInteger(number) || number < 1) return;
        if (!get().workspaces.some((w) => w.number === number)) createWorkspace(number);
        switchTo(number);
      },

      cycleWorkspace: (step) => {
        const { workspaces, activeNumber } = get();
        if (workspaces.length < 2) return;
        const at = workspaces.findIndex((w) => w.number === activeNumber);
        switchTo((workspaces[(at + step + workspaces.length) % workspaces.length] as Workspace).number);
      },

      splitFocusedPane: (direction) => {
        const workspace = active();
        if (workspace.windows.length >= kMaxPanes) return;
        let next = workspace;
        if (workspace.windows.length === 0) next = insertPane(next, emptyPane(primaryId(workspace)), direction);
        const added = emptyPane(newPaneId(workspace));
        next = insertPane(next, added, direction);
        updateActive(() => ({ ...next, focusedWindowId: added.id, zoomedWindowId: null, hasHadContent: true }));
        setActiveThread(null);
      },

      closeWindow: (id) => {
        closeIn(active(), id);
      },

      closeFocusedWindow: () => {
        const workspace = active();
        if (workspace.focusedWindowId !== null) closeIn(workspace, workspace.focusedWindowId);
      },

      focusWindow,
      focusNextPane: () => cycleFocus(1),
      focusPreviousPane: () => cycleFocus(-1),

      focusPaneInDirection: (side) => {
        const workspace = active();
        if (workspace.focusedWindowId === null) return;
        const target = neighbourInDirection(workspace.layout, workspace.focusedWindowId, side);
        if (target !== null) focusWindow(target);
      },

      toggleZoomFocusedPane: () => {
        updateActive((workspace) => {
          if (workspace.focusedWindowId === null || workspace.windows.length < 2) {
            return { ...workspace, zoomedWindowId: null };
          }
          const zoomed = workspace.zoomedWindowId === workspace.focusedWindowId ? null : workspace.focusedWindowId;
          return { ...workspace, zoomedWindowId: zoomed };
        });
      },

      resizeFocusedPane: (side) => {
        const workspace = active();
        if (workspace.focusedWindowId === null) return;
        const layout = resizeTowards(workspace.layout, workspace.focusedWindowId, side);
        if (layout !== null) updateActive((w) => withPaneSizes({ ...w, layout }));
      },

      resizePanes: (sizes) => {
        const workspace = active();
        if (workspace.layout === null) return;
        const layout = setSizes(workspace.layout, new Map(sizes.map(({ id, size }) => [id, size])));
        updateActive((w) => withPaneSizes({ ...w, layout }));
      },

      bindThreadToWindow: (paneId, threadId) => {
        const thread = findThread(threadId);
        const workspace = active();
        let target = workspace.windows.find((pane) => pane.id === paneId);
        if (target === undefined) {
          // A pane of another workspace: the drop was on that thread's shared view.
          const shown = get()
            .workspaces.flatMap((w) => w.windows)
            .find((pane) => pane.id === paneId)?.threadId;
          target = workspace.windows.find((pane) => shown != null && pane.threadId === shown);
        }
        if (thread === undefined || target === undefined) return;
        if (thread.kind === 'editor') {
          const editor = workspace.windows.find((pane) => pane.kind === 'editor');
          const next = editor
            ? focusOn(workspace, editor.id)
            : focusOn(replacePane(workspace, target.id, { kind: 'editor', threadId: thread.id }), target.id);
          updateActive(() => ({ ...next, hasHadContent: true }));
          threadState().selectThread(thread.id, 'editor');
          return;
        }
        const other = workspace.windows.find((pane) => pane.threadId === thread.id);
        const next = other
          ? focusOn(workspace, other.id)
          : focusOn(
              replacePane(workspace, target.id, { threadId: thread.id, kind: thread.kind, editorFilePath: null }),
              target.id,
            );
        updateActive(() => ({ ...next, hasHadContent: true }));
        threadState().selectThread(thread.id, thread.kind);
      },

      bindEditorToWorkspace: (path) => {
        updateActive((workspace) => bindEditor(workspace, path, null));
        clearNonEditorThread();
      },

      reset: () => {
        lastStatus.clear();
        set({ workspaces: [emptyWorkspace(1)], activeNumber: 1 });
      },

      onWorkspaceRemoved: (listener) => {
        removalListeners.add(listener);
        return () => removalListeners.delete(listener);
      },

      connectThreads: () => {
        for (const thread of threadState().threads) lastStatus.set(thread.id, thread.status);
        return threads.subscribe(onThreadsChanged);
      },
    };
  });

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;
