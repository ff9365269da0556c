import { describe, expect, it, vi } from 'vitest';
import { createThreadStore, type ThreadSummary } from '../core/threadStore';
import { windowIdsOf } from './layoutTree';
import {
  createWorkspaceStore,
  kMaxPanes,
  selectActiveWindow,
  selectActiveWorkspace,
  selectCanSplitFocusedPane,
  selectTerminalFocus,
} from './workspaceStore';

const thread = (id: string, kind: ThreadSummary['kind'] = 'chat', status = 'idle'): ThreadSummary => ({
  id,
  kind,
  title: id,
  status,
});

function setup(threads: ThreadSummary[] = [thread('t1'), thread('t2'), thread('t3')]) {
  const threadStore = createThreadStore();
  threadStore.getState().setThreads(threads);
  const store = createWorkspaceStore(threadStore);
  store.getState().connectThreads();
  const ws = () => store.getState();
  const activeWs = () => selectActiveWorkspace(ws());
  const select = (id: string | null) => threadStore.getState().setActiveThread(id);
  const activeThread = () => threadStore.getState().activeThreadId;
  const paneThreads = () => activeWs().windows.map((pane) => pane.threadId);
  return { threadStore, store, ws, activeWs, select, activeThread, paneThreads };
}

describe('splitting', () => {
  it('gives an empty workspace its primary pane and a new, focused, empty one', () => {
    const { ws, activeWs, select, activeThread } = setup();
    select('t1');
    ws().closeFocusedWindow();
    expect(activeWs().windows).toHaveLength(0);

    ws().splitFocusedPane('row');
    const workspace = activeWs();
    expect(workspace.windows.map((pane) => pane.id)).toEqual(['workspace-1-primary', workspace.focusedWindowId]);
    expect(workspace.focusedWindowId).toMatch(/^workspace-1-pane-\d+$/);
    expect(workspace.windows.every((pane) => pane.threadId === null)).toBe(true);
    expect(workspace.layout).toMatchObject({ type: 'split', direction: 'row' });
    expect(activeThread()).toBeNull();
  });

  it('inserts the new pane right after the focused one and clears the active thread and zoom', () => {
    const { ws, activeWs, select, activeThread } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    ws().focusWindow('workspace-1-primary');
    ws().toggleZoomFocusedPane();
    ws().splitFocusedPane('column');
    const ids = activeWs().windows.map((pane) => pane.id);
    expect(ids[0]).toBe('workspace-1-primary');
    expect(ids[1]).toBe(activeWs().focusedWindowId);
    expect(activeWs().zoomedWindowId).toBeNull();
    expect(activeThread()).toBeNull();
    expect(activeWs().layout).toMatchObject({
      direction: 'row',
      children: [
        { type: 'split', direction: 'column', children: [{ id: 'workspace-1-primary' }, { id: ids[1] }] },
        { id: ids[2] },
      ],
    });
  });

  it(`stops at ${kMaxPanes} panes`, () => {
    const { ws, activeWs } = setup();
    for (let i = 0; i < 20; i++) ws().splitFocusedPane(i % 2 === 0 ? 'row' : 'column');
    expect(activeWs().windows).toHaveLength(kMaxPanes);
    expect(windowIdsOf(activeWs().layout)).toHaveLength(kMaxPanes);
    expect(selectCanSplitFocusedPane(ws())).toBe(false);
  });

  it('never reuses a pane id, across workspaces and after closing', () => {
    const { ws, activeWs } = setup();
    const seen = new Set<string>();
    ws().splitFocusedPane('row');
    ws().closeFocusedWindow();
    ws().splitFocusedPane('row');
    ws().switchOrCreate(2);
    ws().splitFocusedPane('row');
    for (const workspace of ws().workspaces) for (const pane of workspace.windows) seen.add(pane.id);
    const counters = [...seen].filter((id) => id.includes('-pane-')).map((id) => Number(id.split('-pane-')[1]));
    expect(new Set(counters).size).toBe(counters.length);
    expect(activeWs().windows[0]?.id).toBe('workspace-2-primary');
  });
});

describe('closing', () => {
  it('focuses the pane that takes the closed one’s place and shows its thread', () => {
    const { ws, activeWs, select, activeThread, paneThreads } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    ws().splitFocusedPane('row');
    select('t3');
    expect(paneThreads()).toEqual(['t1', 't2', 't3']);

    ws().focusWindow(activeWs().windows[1]?.id as string);
    ws().closeFocusedWindow();
    expect(paneThreads()).toEqual(['t1', 't3']);
    expect(selectActiveWindow(ws())?.threadId).toBe('t3');
    expect(activeThread()).toBe('t3');

    ws().closeFocusedWindow();
    expect(selectActiveWindow(ws())?.threadId).toBe('t1');
    expect(activeWs().layout).toMatchObject({ type: 'pane', windowId: 'workspace-1-primary' });
  });

  it('keeps the focus when another pane closes, and clears a zoom on the closed pane', () => {
    const { ws, activeWs, select } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    const second = activeWs().focusedWindowId as string;
    ws().splitFocusedPane('row');
    select('t3');
    const third = activeWs().focusedWindowId as string;
    ws().focusWindow(second);
    ws().toggleZoomFocusedPane();
    ws().closeWindow(third);
    expect(activeWs()).toMatchObject({ focusedWindowId: second, zoomedWindowId: second });
    ws().closeWindow(second);
    expect(activeWs()).toMatchObject({ focusedWindowId: 'workspace-1-primary', zoomedWindowId: null });
  });

  it('clears the zoom when another pane gets the focus', () => {
    const { ws, activeWs, select } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    ws().toggleZoomFocusedPane();
    ws().focusWindow('workspace-1-primary');
    expect(activeWs().zoomedWindowId).toBeNull();
  });
});

describe('zoom', () => {
  it('toggles the focused pane and does nothing useful with a single pane', () => {
    const { ws, activeWs, select } = setup();
    select('t1');
    ws().toggleZoomFocusedPane();
    expect(activeWs().zoomedWindowId).toBeNull();
    ws().splitFocusedPane('row');
    ws().toggleZoomFocusedPane();
    expect(activeWs().zoomedWindowId).toBe(activeWs().focusedWindowId);
    ws().toggleZoomFocusedPane();
    expect(activeWs().zoomedWindowId).toBeNull();
  });
});

describe('focus', () => {
  it('cycles in list order, wrapping, and makes the pane’s thread active', () => {
    const { ws, select, activeThread } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    ws().focusNextPane();
    expect(activeThread()).toBe('t1');
    ws().focusPreviousPane();
    expect(activeThread()).toBe('t2');
  });

  it('moves by direction over the layout', () => {
    const { ws, activeWs, select, activeThread } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    ws().splitFocusedPane('column');
    select('t3');
    ws().focusPaneInDirection('up');
    expect(activeThread()).toBe('t2');
    ws().focusPaneInDirection('left');
    expect(activeThread()).toBe('t1');
    const before = activeWs().focusedWindowId;
    ws().focusPaneInDirection('left');
    expect(activeWs().focusedWindowId).toBe(before);
  });

  it('counts no pane, an empty pane and a terminal as terminal focus', () => {
    const { ws, select } = setup([thread('chat'), thread('shell', 'terminal')]);
    expect(selectTerminalFocus(ws())).toBe(true);
    select('chat');
    expect(selectTerminalFocus(ws())).toBe(false);
    select('shell');
    expect(selectTerminalFocus(ws())).toBe(true);
    ws().splitFocusedPane('row');
    expect(selectTerminalFocus(ws())).toBe(true);
  });
});

describe('resizing', () => {
  it('changes the focused pane’s weight by keyboard and by gutter drag', () => {
    const { ws, activeWs, select } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    ws().resizeFocusedPane('left');
    expect(activeWs().windows.map((pane) => pane.size)).toEqual([1, 0.8]);
    ws().resizePanes([
      { id: 'workspace-1-primary', size: 1.7 },
      { id: activeWs().focusedWindowId as string, size: 0.01 },
    ]);
    expect(activeWs().windows.map((pane) => pane.size)).toEqual([1.7, 0.05]);
  });
});

describe('the active thread', () => {
  it('replaces what the focused pane shows, unless the thread is already on screen', () => {
    const { ws, select, paneThreads, activeWs } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    select('t3');
    expect(paneThreads()).toEqual(['t1', 't3']);
    select('t1');
    expect(paneThreads()).toEqual(['t1', 't3']);
    expect(selectActiveWindow(ws())?.id).toBe('workspace-1-primary');
    expect(activeWs().hasHadContent).toBe(true);
  });

  it('goes past the editor into the next pane that is not the editor', () => {
    const { ws, select, paneThreads, activeWs } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    ws().bindEditorToWorkspace('/src/main.ts');
    ws().splitFocusedPane('row');
    ws().focusWindow(activeWs().windows[1]?.id as string);
    select('t2');
    expect(activeWs().windows.map((pane) => pane.kind)).toEqual(['chat', 'editor', 'chat']);
    expect(paneThreads()).toEqual(['t1', null, 't2']);
  });

  it('keeps one editor pane per workspace and clears a chat that was active', () => {
    const { ws, select, activeThread, activeWs } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    ws().bindEditorToWorkspace('/a.ts');
    ws().focusWindow('workspace-1-primary');
    ws().bindEditorToWorkspace('/b.ts');
    const editors = activeWs().windows.filter((pane) => pane.kind === 'editor');
    expect(editors).toEqual([expect.objectContaining({ editorFilePath: '/b.ts' })]);
    expect(activeWs().focusedWindowId).toBe(editors[0]?.id);
    expect(activeThread()).toBeNull();
  });

  it('shows a thread selected before its row was listed once the row comes, and only then', () => {
    const { threadStore, select, paneThreads, activeWs } = setup([thread('t1')]);
    select('made');
    expect(paneThreads()).toEqual([]);
    threadStore.getState().setThreads([thread('t1'), thread('other')]);
    expect(paneThreads()).toEqual([]);
    threadStore.getState().setThreads([thread('made'), thread('t1'), thread('other')]);
    expect(paneThreads()).toEqual(['made']);
    expect(activeWs().hasHadContent).toBe(true);
    // Later changes of the list leave the panes alone.
    select('t1');
    threadStore.getState().setThreads([thread('made'), thread('t1')]);
    expect(paneThreads()).toEqual(['t1']);
  });

  it('shows a dropped thread in the pane it was dropped on, or focuses where it already is', () => {
    const { ws, threadStore, paneThreads, activeWs } = setup();
    threadStore.getState().setActiveThread('t1');
    ws().splitFocusedPane('row');
    const second = activeWs().focusedWindowId as string;
    ws().bindThreadToWindow(second, 't2');
    expect(paneThreads()).toEqual(['t1', 't2']);
    expect(threadStore.getState()).toMatchObject({ activeThreadId: 't2', activeThreadKind: 'chat' });
    ws().bindThreadToWindow(second, 't1');
    expect(paneThreads()).toEqual(['t1', 't2']);
    expect(activeWs().focusedWindowId).toBe('workspace-1-primary');
  });
});

describe('workspaces', () => {
  it('removes an unused workspace other than 1 when it is left', () => {
    const { ws } = setup();
    const removed = vi.fn();
    ws().onWorkspaceRemoved(removed);
    ws().switchOrCreate(3);
    ws().switchTo(1);
    expect(ws().workspaces.map((w) => w.number)).toEqual([1]);
    expect(removed).toHaveBeenCalledExactlyOnceWith(3);

    ws().switchOrCreate(2);
    expect(ws().workspaces.map((w) => w.number)).toEqual([1, 2]);
    expect(removed).toHaveBeenCalledTimes(1);
  });

  it('carries the active thread into the workspace being left and restores each one’s own', () => {
    const { ws, select, activeThread } = setup();
    select('t1');
    ws().switchOrCreate(2);
    expect(activeThread()).toBeNull();
    select('t2');
    ws().switchTo(1);
    expect(activeThread()).toBe('t1');
    ws().cycleWorkspace(1);
    expect(activeThread()).toBe('t2');
    ws().cycleWorkspace(1);
    expect(ws().activeNumber).toBe(1);
  });

  it('creates numbered workspaces in order and ignores numbers below 1', () => {
    const { ws, select } = setup();
    select('t1');
    ws().switchOrCreate(5);
    select('t2');
    ws().switchOrCreate(3);
    ws().switchOrCreate(0);
    ws().switchOrCreate(-2);
    expect(ws().workspaces.map((w) => w.number)).toEqual([1, 3, 5]);
    expect(ws().activeNumber).toBe(3);
    ws().addWorkspace();
    expect(ws().activeNumber).toBe(6);
  });

  it('flags a workspace whose chat finished while another workspace was in front, until it is shown', () => {
    const { ws, select, threadStore, activeWs } = setup([thread('t1', 'chat', 'running'), thread('t2')]);
    select('t1');
    ws().switchOrCreate(2);
    select('t2');
    threadStore.getState().setThreads([thread('t1', 'chat', 'idle'), thread('t2')]);
    expect(ws().workspaces.find((w) => w.number === 1)?.needsAttention).toBe(true);
    expect(activeWs().needsAttention).toBe(false);
    ws().switchTo(1);
    expect(activeWs().needsAttention).toBe(false);
  });

  it('removes the pane of a deleted thread from every workspace', () => {
    const { ws, select, threadStore } = setup();
    select('t1');
    ws().splitFocusedPane('row');
    select('t2');
    ws().switchOrCreate(2);
    select('t1');
    threadStore.getState().setThreads([thread('t2'), thread('t3')]);
    const [first, second] = ws().workspaces;
    expect(first?.windows.map((pane) => pane.threadId)).toEqual(['t2']);
    expect(first?.focusedWindowId).toBe(first?.windows[0]?.id);
    expect(second?.windows).toEqual([]);
    expect(second?.layout).toBeNull();
  });

  it('goes back to workspace 1 alone on reset', () => {
    const { ws, select } = setup();
    select('t1');
    ws().switchOrCreate(4);
    ws().splitFocusedPane('row');
    ws().reset();
    expect(ws().workspaces).toEqual([expect.objectContaining({ number: 1, windows: [], layout: null })]);
    expect(ws().activeNumber).toBe(1);
  });
});
