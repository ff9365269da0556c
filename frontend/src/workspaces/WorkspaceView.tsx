import { ApprovalCards } from '../approvals/ApprovalRequestCard';
import { TaskCapabilityBar } from '../approvals/CapabilityPanel';
import { ChatPane } from '../chat/screen/ChatPane';
import { AgentPane } from '../agents/AgentPane';
import { lazy, Suspense, useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from 'react';
import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { ThreadStore, ThreadSummary } from '../core/threadStore';
import { dragWeights } from './layoutTree';
import { cssLength, kFullBox, placePanes, resolveLength, type Box, type Gutter } from './paneGeometry';
import { readThreadDrag } from '../threads/threadDrag';
import { kFocusPaneEvent, selectActiveWorkspace, type Pane, type Workspace, type WorkspaceStore } from './workspaceStore';
import { Icon } from '../frame/icons';

// The terminal (xterm) and the editor load with their first pane, not with the first screen.
const TerminalView = lazy(async () => ({ default: (await import('../terminals/TerminalView')).TerminalView }));
const EditorPanel = lazy(async () => ({ default: (await import('../editor/EditorPanel')).EditorPanel }));

// What the workspace view reads of the page's services.
export interface WorkspaceViewServices {
  workspaces: WorkspaceStore;
  threads: ThreadStore;
  areas: { openFolderDialog?: () => void };
}

const kEmptyPaneText = 'Empty pane. Pick a thread from the sidebar or open a new one.';

interface RenderedPane {
  key: string;
  pane: Pane;
  workspace: Workspace;
  visible: boolean;
}

// Every pane of every workspace stays mounted, so switching workspaces never reloads a chat or
// drops a terminal's scrollback. A thread or the editor shown in two workspaces is one view,
// placed where the active workspace shows it.
function renderedPanes(workspaces: Workspace[], active: Workspace): RenderedPane[] {
  const byKey = new Map<string, RenderedPane>();
  for (const workspace of workspaces) {
    for (const pane of workspace.windows) {
      const key =
        pane.kind === 'editor' ? 'editor' : pane.threadId !== null ? `thread:${pane.threadId}` : `empty:${workspace.number}:${pane.id}`;
      const visible = workspace.number === active.number;
      const existing = byKey.get(key);
      if (existing === undefined || (visible && !existing.visible)) byKey.set(key, { key, pane, workspace, visible });
    }
  }
  return [...byKey.values()];
}

function boxStyle(box: Box): CSSProperties {
  return { left: cssLength(box.left), top: cssLength(box.top), width: cssLength(box.width), height: cssLength(box.height) };
}

function paneLabel(pane: Pane, thread: ThreadSummary | undefined): string {
  if (pane.kind === 'editor') return 'Editor';
  if (pane.kind === null) return 'Empty pane';
  const kind = pane.kind === 'chat' ? 'Chat' : pane.kind === 'agent' ? 'Agent' : 'Terminal';
  return thread === undefined ? kind : `${kind}: ${thread.title}`;
}

export function WorkspaceView() {
  const { workspaces: workspaceStore, threads: threadStore, areas } = usePageServices<WorkspaceViewServices>();
  const workspaces = useStore(workspaceStore, (state) => state.workspaces);
  const activeNumber = useStore(workspaceStore, (state) => state.activeNumber);
  const threads = useStore(threadStore, (state) => state.threads);
  const area = useRef<HTMLDivElement>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  const active = selectActiveWorkspace({ workspaces, activeNumber });
  const multiple = active.windows.length > 1;
  const { panes: boxes, gutters } = placePanes(active.layout);

  // Keyboard focus follows the pane focus when a shortcut or a button asks for it. The move waits a
  // frame, and a panel opened meanwhile keeps the field the user went on to type in.
  useEffect(() => {
    const onFocusPane = () => {
      requestAnimationFrame(() => {
        if (document.activeElement?.closest('.slide-panel') != null) return;
        const id = selectActiveWorkspace(workspaceStore.getState()).focusedWindowId;
        const element = id === null ? null : area.current?.querySelector<HTMLElement>(`[data-pane-id="${CSS.escape(id)}"]`);
        if (element && !element.contains(document.activeElement)) element.focus({ preventScroll: true });
      });
    };
    window.addEventListener(kFocusPaneEvent, onFocusPane);
    return () => window.removeEventListener(kFocusPaneEvent, onFocusPane);
  }, [workspaceStore]);

  const startGutterDrag = (gutter: Gutter, event: ReactPointerEvent<HTMLDivElement>) => {
    const element = area.current;
    if (element === null) return;
    event.preventDefault();
    const handle = event.currentTarget;
    handle.setPointerCapture(event.pointerId);
    const bounds = element.getBoundingClientRect();
    const row = gutter.direction === 'row';
    const track = resolveLength(gutter.track, row ? bounds.width : bounds.height);
    const start = row ? event.clientX : event.clientY;
    const onMove = (move: PointerEvent) => {
      const travel = (row ? move.clientX : move.clientY) - start;
      const [before, after] = dragWeights(gutter.beforeSize, gutter.afterSize, travel, track, gutter.totalWeight);
      workspaceStore.getState().resizePanes([
        { id: gutter.beforeId, size: before },
        { id: gutter.afterId, size: after },
      ]);
    };
    const onUp = () => {
      handle.removeEventListener('pointermove', onMove);
      handle.removeEventListener('pointerup', onUp);
      handle.removeEventListener('pointercancel', onUp);
    };
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onUp);
    handle.addEventListener('pointercancel', onUp);
  };

  const threadById = new Map(threads.map((thread) => [thread.id, thread]));

  return (
    <div className="workspace-area" ref={area} data-active-workspace={active.number}>
      {renderedPanes(workspaces, active).map(({ key, pane, workspace, visible }) => {
        const zoomedAway = visible && active.zoomedWindowId !== null && active.zoomedWindowId !== pane.id;
        const shown = visible && !zoomedAway;
        const box = active.zoomedWindowId === pane.id ? kFullBox : (boxes.get(pane.id) ?? kFullBox);
        const focused = visible && active.focusedWindowId === pane.id;
        const thread = pane.threadId === null ? undefined : threadById.get(pane.threadId);
        return (
          <section
            key={key}
            className="pane"
            data-pane-id={pane.id}
            data-workspace={workspace.number}
            data-kind={pane.kind ?? 'empty'}
            data-focused={focused && multiple ? 'true' : undefined}
            data-drop-target={dropTarget === pane.id ? 'true' : undefined}
            aria-label={paneLabel(pane, thread)}
            tabIndex={-1}
            hidden={!shown}
            inert={!shown}
            aria-hidden={!shown}
            style={shown ? boxStyle(box) : undefined}
            onPointerDownCapture={() => {
              if (visible && !focused) workspaceStore.getState().focusWindow(pane.id);
            }}
            onFocusCapture={() => {
              if (visible && !focused) workspaceStore.getState().focusWindow(pane.id);
            }}
            onDragOver={(event) => {
              if (readThreadDrag(event.dataTransfer) === null) return;
              event.preventDefault();
              setDropTarget(pane.id);
            }}
            onDragLeave={() => setDropTarget((current) => (current === pane.id ? null : current))}
            onDrop={(event) => {
              const dropped = readThreadDrag(event.dataTransfer);
              setDropTarget(null);
              if (dropped === null) return;
              event.preventDefault();
              workspaceStore.getState().bindThreadToWindow(pane.id, dropped.id);
            }}
          >
            {pane.kind === null ? (
              <p className="pane-empty">{kEmptyPaneText}</p>
            ) : (
              // The chat, agent, terminal and editor views mount into this frame.
              <div className="pane-view" data-view={pane.kind} data-thread-id={pane.threadId ?? undefined}>
                {pane.kind === 'chat' ? (
                  <ChatPane
                    threadId={pane.threadId}
                    active={focused && shown}
                    aboveComposer={
                      pane.threadId !== null ? (
                        <div className="chat-approvals">
                          <ApprovalCards conversationId={pane.threadId} />
                          <TaskCapabilityBar conversationId={pane.threadId} />
                        </div>
                      ) : null
                    }
                  />
                ) : null}
                {pane.kind === 'terminal' && pane.threadId !== null ? (
                  <Suspense fallback={null}>
                    <TerminalView threadId={pane.threadId} />
                  </Suspense>
                ) : null}
                {pane.kind === 'agent' && pane.threadId !== null ? <AgentPane threadId={pane.threadId} active={focused && shown} /> : null}
                {pane.kind === 'editor' ? (
                  <Suspense fallback={null}>
                    <EditorPanel onClose={() => workspaceStore.getState().closeWindow(pane.id)} />
                  </Suspense>
                ) : null}
              </div>
            )}
            {visible && multiple ? (
              <button
                type="button"
                className="pane-close icon-button"
                aria-label="Close pane"
                title="Close pane"
                onClick={() => workspaceStore.getState().closeWindow(pane.id)}
              >
                <Icon name="close" />
              </button>
            ) : null}
          </section>
        );
      })}
      {active.zoomedWindowId === null
        ? gutters.map((gutter) => (
            <div
              key={`${gutter.splitId}:${gutter.index}`}
              className="gutter"
              data-direction={gutter.direction}
              role="separator"
              aria-orientation={gutter.direction === 'row' ? 'vertical' : 'horizontal'}
              style={boxStyle(gutter.box)}
              onPointerDown={(event) => startGutterDrag(gutter, event)}
            />
          ))
        : null}
      {active.windows.length === 0 ? (
        <div className="workspace-empty">
          <h2>No thread selected</h2>
          <p>Create a new chat or agent thread from the sidebar to get started.</p>
          {areas.openFolderDialog ? (
            <button type="button" className="button" onClick={areas.openFolderDialog}>
              Open Folder
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
