// The sidebar's thread list: project groups, "No project" last, each row selectable, draggable
// onto a pane and closable.
import { useEffect, useReducer, useRef, useState, type DragEvent as ReactDragEvent } from 'react';
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { writeThreadDrag, type DraggableThreadKind } from './threadDrag';
import { agentThreadGlyph } from './agentThreads';
import type { ThreadList } from './threadList';
import type { ThreadStore, ThreadSummary } from '../core/threadStore';
import { IconButton } from '../frame/components/Button';
import { List, ListRow } from '../frame/components/Layout';
import { Menu, MenuItem, PointMenu, PointMenuItem } from '../frame/components/Menu';

const kDraggable = new Set(['chat', 'agent', 'terminal']);
// Only conversations can be deleted; a terminal or an editor row closes.
const kDeletable = new Set(['chat', 'agent']);

// What the rows read of the agent store: a thread waiting on the user's approval.
export interface AgentRowMarks {
  store: StoreApi<unknown>;
  hasPendingApprovals: (threadId: string) => boolean;
}
const kNoAgentStore = createStore<unknown>()(() => ({}));

// What a conversation row's "More actions" button and its right-click menu offer: one list of
// entries, drawn by both menus.
function rowActions(list: ThreadList, thread: ThreadSummary, rename: () => void) {
  return [
    { key: 'rename', text: 'Rename', label: `Rename ${thread.title}`, run: rename },
    { key: 'archive', text: 'Archive', label: `Archive ${thread.title}`, run: () => void list.archiveThread(thread.id, thread.kind) },
    { key: 'delete', text: 'Delete…', label: `Delete ${thread.title}`, run: () => void list.deleteThread(thread.id, thread.kind) },
  ];
}

function ThreadRow({ list, thread, active, marks }: { list: ThreadList; thread: ThreadSummary; active: boolean; marks?: AgentRowMarks | undefined }) {
  const agent = thread.kind === 'agent';
  const waiting = agent && !active && marks?.hasPendingApprovals(thread.id) === true;
  const deletable = kDeletable.has(thread.kind);
  const [pointMenu, setPointMenu] = useState<{ x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState(false);
  const actions = deletable ? rowActions(list, thread, () => setRenaming(true)) : [];
  return (
    <ListRow
      className="thread-row"
      data-thread-id={thread.id}
      data-kind={thread.kind}
      data-status={thread.status}
      data-live={thread.isLive ? 'true' : undefined}
      selected={active}
      onContextMenu={
        deletable
          ? (event) => {
              event.preventDefault();
              setPointMenu({ x: event.clientX, y: event.clientY });
            }
          : undefined
      }
      actions={
        <>
          <IconButton
            className="thread-archive"
            icon="archive"
            label={`Archive ${thread.title}`}
            title="Archive"
            onClick={() => void list.archiveThread(thread.id, thread.kind)}
          />
          {deletable ? (
            <Menu
              label={`Actions for ${thread.title}`}
              testId="thread-row-menu"
              align="end"
              trigger={<IconButton className="thread-more" icon="more" label={`More actions for ${thread.title}`} title="More actions" />}
            >
              {actions.map((action) => (
                <MenuItem key={action.key} testId={`thread-${action.key}`} label={action.label} onSelect={action.run}>
                  {action.text}
                </MenuItem>
              ))}
            </Menu>
          ) : null}
          {pointMenu !== null ? (
            <PointMenu x={pointMenu.x} y={pointMenu.y} onClose={() => setPointMenu(null)} label={`Actions for ${thread.title}`} testId="thread-row-point-menu">
              {actions.map((action) => (
                <PointMenuItem key={action.key} label={action.label} onSelect={action.run}>
                  {action.text}
                </PointMenuItem>
              ))}
            </PointMenu>
          ) : null}
        </>
      }
      draggable={kDraggable.has(thread.kind)}
      onDragStart={(event) => {
        if (kDraggable.has(thread.kind))
          writeThreadDrag(event.dataTransfer, { id: thread.id, kind: thread.kind as DraggableThreadKind });
      }}
    >
      {renaming ? (
        <RenameField
          title={thread.title}
          onDone={(title) => {
            setRenaming(false);
            if (title !== null) void list.renameThread(thread.id, thread.kind, title);
          }}
        />
      ) : (
        <button
          type="button"
          className="thread-title"
          onClick={() => void list.selectThread(thread.id, thread.kind, { initiatedByUser: true })}
        >
          {agent ? (
            <span className="thread-glyph" aria-hidden="true">
              {agentThreadGlyph(thread.provider)}
            </span>
          ) : null}
          {thread.title}
        </button>
      )}
      {waiting ? (
        <span className="thread-permission" data-testid="thread-permission-required">
          Permission required
        </span>
      ) : null}
    </ListRow>
  );
}

// The title in place of the row's button: Enter or leaving the field keeps it, Escape drops it.
function RenameField({ title, onDone }: { title: string; onDone: (title: string | null) => void }) {
  const [value, setValue] = useState(title);
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const finish = (next: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(next);
  };
  // The menu the Rename came from gives the focus back to where it was as it closes, after the
  // field took it: a focus moved away before the user pressed anything is taken back, not a commit.
  const pressed = useRef(false);
  useEffect(() => {
    const mark = () => (pressed.current = true);
    document.addEventListener('pointerdown', mark, true);
    document.addEventListener('keydown', mark, true);
    field.current?.focus();
    field.current?.select();
    return () => {
      document.removeEventListener('pointerdown', mark, true);
      document.removeEventListener('keydown', mark, true);
    };
  }, []);
  return (
    <input
      ref={field}
      className="thread-rename"
      data-testid="thread-rename"
      aria-label="Chat title"
      value={value}
      maxLength={200}
      onChange={(event) => setValue(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          finish(value);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          finish(null);
        }
      }}
      onBlur={() => {
        if (pressed.current) finish(value);
        else
          setTimeout(() => {
            if (!done.current) field.current?.focus();
          }, 0);
      }}
    />
  );
}

// "Archived “title”" with its Undo, while the list offers it.
function ArchivedLine({ list }: { list: ThreadList }) {
  const notice = useStore(list.archivedNotice, (state) => state.notice);
  if (notice === null) return null;
  return (
    <div className="thread-archived-line" role="status" data-testid="thread-archived-line">
      <span>Archived “{notice.title}”</span>
      <button type="button" className="thread-undo" data-testid="thread-undo" onClick={() => void list.undoArchive()}>
        Undo
      </button>
    </div>
  );
}

const kGroupDragType = 'application/x-tavro-project-group';
// WebKit hides a drag's data until the drop, so the dragged group is also kept here.
let gDraggedRoot: string | null = null;

// Above the middle of the target's heading goes before it, below goes after.
export function dropPosition(pointerY: number, top: number, height: number): 'before' | 'after' {
  return pointerY < top + height / 2 ? 'before' : 'after';
}

export function createThreadListView(list: ThreadList, view: ThreadStore, marks?: AgentRowMarks) {
  return function ThreadListView() {
    const activeId = useStore(view, (state) => state.activeThreadId);
    useStore(view, (state) => state.threads);
    useStore(marks?.store ?? kNoAgentStore);
    const [, reordered] = useReducer((count: number) => count + 1, 0);
    const groups = list.groupedThreads();
    // Two folders of one name would make two landmarks of one name: those say their folder too.
    const named = new Map<string, number>();
    for (const group of groups) named.set(group.name, (named.get(group.name) ?? 0) + 1);
    const labelOf = (group: (typeof groups)[number]) =>
      (named.get(group.name) ?? 0) > 1 && group.root !== null ? `${group.name} (${group.root})` : group.name;
    const onGroupDrop = (target: string, event: ReactDragEvent<HTMLElement>) => {
      const root = gDraggedRoot ?? (event.dataTransfer.getData(kGroupDragType) || null);
      gDraggedRoot = null;
      if (root === null || root === target) return;
      event.preventDefault();
      const bounds = event.currentTarget.getBoundingClientRect();
      list.reorderProjectGroup(root, target, dropPosition(event.clientY, bounds.top, bounds.height));
      reordered();
    };
    return (
      <div className="thread-groups">
        {groups.map((group) => (
          <section className="thread-group" key={group.root ?? ''} data-root={group.root ?? ''} aria-label={labelOf(group)}>
            {group.root === null ? (
              <h3 className="thread-group-name">{group.name}</h3>
            ) : (
              <h3
                className="thread-group-name"
                draggable
                onDragStart={(event) => {
                  gDraggedRoot = group.root;
                  event.dataTransfer.setData(kGroupDragType, group.root ?? '');
                  event.dataTransfer.effectAllowed = 'move';
                }}
                onDragEnd={() => (gDraggedRoot = null)}
                onDragOver={(event) => {
                  if (gDraggedRoot !== null && gDraggedRoot !== group.root) event.preventDefault();
                }}
                onDrop={(event) => onGroupDrop(group.root as string, event)}
              >
                {group.name}
              </h3>
            )}
            <List>
              {group.threads.map((thread) => (
                <ThreadRow key={thread.id} list={list} thread={thread} active={thread.id === activeId} marks={marks} />
              ))}
            </List>
          </section>
        ))}
        <ArchivedLine list={list} />
      </div>
    );
  };
}
