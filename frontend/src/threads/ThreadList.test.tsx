// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { draggedThread, kThreadDragType, setDraggedThread } from './threadDrag';
import { conv, dropThreadFixtures, setup } from './testThreads';
import { createStore } from 'zustand/vanilla';
import { createThreadListView } from './ThreadList';

afterEach(() => {
  dropThreadFixtures();
  setDraggedThread(null);
  vi.restoreAllMocks();
});

describe('the sidebar thread list', () => {
  it('names two groups of one folder name by their folders, and a lone group by its name', async () => {
    const { list, view } = setup([
      conv('a', { project_root: '/w/one/chores', created_at: 3 }),
      conv('b', { project_root: '/w/two/chores', created_at: 2 }),
      conv('c', { project_root: '/w/alpha', created_at: 1 }),
    ]);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    const labels = [...container.querySelectorAll('.thread-group')].map((node) => node.getAttribute('aria-label'));
    expect(labels.sort()).toEqual(['alpha', 'chores (/w/one/chores)', 'chores (/w/two/chores)']);
    await unmount();
  });

  it('draws the project groups, "No project" last, selects on click and drags in the pane form', async () => {
    const { list, view, conversations } = setup([
      conv('a', { project_root: '/w/alpha', created_at: 3 }),
      conv('b', { created_at: 2 }),
    ]);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    const names = [...container.querySelectorAll('.thread-group-name')].map((node) => node.textContent);
    expect(names).toEqual(['alpha', 'No project']);

    const row = container.querySelector<HTMLElement>('.thread-row[data-thread-id="b"]')!;
    await act(async () => row.querySelector<HTMLButtonElement>('.thread-title')!.click());
    expect(conversations.activeConversationId()).toBe('b');
    expect(row.getAttribute('aria-current')).toBe('true');

    // The test DOM's drag events carry no data transfer: hand one over as WebKit would.
    const data = new DataTransfer();
    const drag = new Event('dragstart', { bubbles: true });
    Object.defineProperty(drag, 'dataTransfer', { value: data });
    await act(async () => row.dispatchEvent(drag));
    expect(draggedThread()).toEqual({ id: 'b', kind: 'chat' });
    expect(JSON.parse(data.getData(kThreadDragType))).toEqual({ id: 'b', kind: 'chat' });
    await unmount();
  });
});

describe('project groups', () => {
  const dragEvent = (type: string, data: DataTransfer, clientY = 0) => {
    const event = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: data });
    Object.defineProperty(event, 'clientY', { value: clientY });
    return event;
  };

  it.each([
    ['the upper half', 0, ['beta', 'alpha', 'gamma', 'No project']],
    ['the lower half', 30, ['alpha', 'beta', 'gamma', 'No project']],
  ])('dropping a group on %s of another heading puts it before or after', async (_half, y, order) => {
    const { list, view } = setup([
      conv('a', { project_root: '/w/alpha', created_at: 5 }),
      conv('b', { project_root: '/w/beta', created_at: 4 }),
      conv('g', { project_root: '/w/gamma', created_at: 3 }),
      conv('n', { created_at: 2 }),
    ]);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container } = await render(<ThreadListView />);
    const heading = (name: string) => [...container.querySelectorAll<HTMLElement>('.thread-group-name')].find((node) => node.textContent === name)!;
    heading('alpha').getBoundingClientRect = () => ({ top: 0, height: 40, bottom: 40, left: 0, right: 100, width: 100, x: 0, y: 0, toJSON: () => ({}) });
    const data = new DataTransfer();
    await act(async () => heading('beta').dispatchEvent(dragEvent('dragstart', data)));
    await act(async () => heading('alpha').dispatchEvent(dragEvent('dragover', data, y)));
    await act(async () => heading('alpha').dispatchEvent(dragEvent('drop', data, y)));
    expect([...container.querySelectorAll('.thread-group-name')].map((node) => node.textContent)).toEqual(order);
    expect(heading('No project').getAttribute('draggable')).toBeNull();
  });
});

describe('agent rows', () => {
  it('show the agent glyph, and "Permission required" while another thread is active', async () => {
    const { view } = setup([]);
    const rows = [
      { id: 'a1', kind: 'agent' as const, title: 'Fix', status: 'idle', provider: 'codex' },
      { id: 'a2', kind: 'agent' as const, title: 'Plan', status: 'idle', provider: 'claude-code' },
      { id: 'c1', kind: 'chat' as const, title: 'Chat', status: 'idle' },
    ];
    const list = {
      groupedThreads: () => [{ root: null, name: 'No project', threads: rows }],
      selectThread: vi.fn(),
      archiveThread: vi.fn(),
      archivedNotice: createStore(() => ({ notice: null })),
    };
    const agentState = createStore<{ waiting: string[] }>()(() => ({ waiting: [] }));
    const marks = { store: agentState as never, hasPendingApprovals: (id: string) => agentState.getState().waiting.includes(id) };
    const ThreadListView = createThreadListView(list as never, view, marks);
    const { container } = await render(<ThreadListView />);
    const glyph = (id: string) => container.querySelector(`.thread-row[data-thread-id="${id}"] .thread-glyph`)?.textContent ?? null;
    expect([glyph('a1'), glyph('a2'), glyph('c1')]).toEqual(['⚡', '🤖', null]);
    const marked = () => [...container.querySelectorAll('[data-testid="thread-permission-required"]')].map((e) => e.closest('.thread-row')!.getAttribute('data-thread-id'));
    expect(marked()).toEqual([]);
    await act(async () => agentState.setState({ waiting: ['a1', 'a2'] }));
    await act(async () => view.getState().setActiveThread('a2'));
    expect(marked()).toEqual(['a1']);
  });
});

describe('a row\'s actions', () => {
  const menuEntries = () => [...document.querySelectorAll<HTMLElement>('[role="menu"] [role="menuitem"]')];

  it('offers Delete on a chat row from "More actions" and from a right press, and deletes once confirmed', async () => {
    const { list, view, fake, dialogs } = setup([conv('a', { created_at: 2 }), conv('b', { created_at: 1 })]);
    fake.handlers.set('delete_conversation', () => null);
    await list.refresh();
    await list.selectThread('a', 'chat');
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    const row = () => container.querySelector<HTMLElement>('.thread-row[data-thread-id="a"]');
    const trigger = row()!.querySelector<HTMLButtonElement>('button[aria-label="More actions for T a"]')!;
    await act(async () => void trigger.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
    expect(menuEntries().map((entry) => [entry.textContent, entry.getAttribute('aria-label')])).toEqual([
      ['Rename', 'Rename T a'],
      ['Archive', 'Archive T a'],
      ['Delete…', 'Delete T a'],
    ]);
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));

    await act(async () => void row()!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 })));
    const remove = menuEntries().find((entry) => entry.getAttribute('aria-label') === 'Delete T a')!;
    await act(async () => remove.click());
    await settle();
    expect(dialogs.confirm).toHaveBeenCalledWith(expect.stringContaining('Permanently delete "T a"?'), { title: 'Delete conversation', kind: 'warning' });
    expect(fake.callsOf('delete_conversation')).toEqual([{ profileId: expect.anything(), id: 'a' }]);
    expect(row()).toBeNull();
    // The deleted chat was the open one: its neighbour is selected.
    expect(list.activeThreadId()).toBe('b');
    await unmount();
  });

  it('keeps everything when the confirmation is cancelled', async () => {
    const { list, view, fake, dialogs } = setup([conv('a')]);
    dialogs.confirm.mockResolvedValueOnce(false);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    const row = container.querySelector<HTMLElement>('.thread-row[data-thread-id="a"]')!;
    await act(async () => void row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    await act(async () => menuEntries().find((entry) => entry.textContent === 'Delete…')!.click());
    await settle();
    expect(fake.callsOf('delete_conversation')).toEqual([]);
    expect(container.querySelector('.thread-row[data-thread-id="a"]')).not.toBeNull();
    await unmount();
  });
});

describe("a row's Rename and the archive line", () => {
  const pressKey = (target: Element, key: string) =>
    act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
  const type = (field: HTMLInputElement, value: string) =>
    act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, value);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const openRename = async (container: HTMLElement, id: string) => {
    const row = container.querySelector(`.thread-row[data-thread-id="${id}"]`)!;
    await act(async () => void row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 })));
    await settle();
    const entry = [...document.querySelectorAll('[data-testid="thread-row-point-menu"] [role="menuitem"]')].find((node) => node.textContent === 'Rename');
    expect(entry).toBeDefined();
    await act(async () => (entry as HTMLElement).click());
    await settle();
    const field = row.querySelector<HTMLInputElement>('[data-testid="thread-rename"]')!;
    expect(field.value).toBe('T a');
    return { row, field };
  };

  it('keeps a title typed and Entered, and drops one left with Escape', async () => {
    const { list, view, fake } = setup([conv('a')]);
    fake.handlers.set('update_conversation', () => null);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);

    let { row, field } = await openRename(container, 'a');
    await type(field, 'Not kept');
    await pressKey(field, 'Escape');
    expect(row.querySelector('.thread-title')?.textContent).toBe('T a');
    expect(fake.callsOf('update_conversation')).toEqual([]);

    ({ row, field } = await openRename(container, 'a'));
    await type(field, 'Trip plans');
    await pressKey(field, 'Enter');
    await settle();
    expect(row.querySelector('[data-testid="thread-rename"]')).toBeNull();
    expect(row.querySelector('.thread-title')?.textContent).toBe('Trip plans');
    expect(fake.callsOf('update_conversation')).toEqual([{ id: 'a', title: 'Trip plans' }]);
    await unmount();
  });

  it('says which chat was archived, with an Undo that brings it back', async () => {
    const { list, view, fake } = setup([conv('a'), conv('b')]);
    let archived = false;
    fake.handlers.set('list_conversations', () => [conv('a', { is_archived: archived }), conv('b')]);
    fake.handlers.set('archive_conversation', () => void (archived = true));
    fake.handlers.set('unarchive_conversation', () => void (archived = false));
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    await act(async () => container.querySelector<HTMLButtonElement>('.thread-row[data-thread-id="a"] .thread-archive')!.click());
    await settle();
    expect(container.querySelector('.thread-row[data-thread-id="a"]')).toBeNull();
    const line = container.querySelector('[data-testid="thread-archived-line"]')!;
    expect(line.getAttribute('role')).toBe('status');
    expect(line.textContent).toBe('Archived “T a”Undo');
    await act(async () => line.querySelector<HTMLButtonElement>('[data-testid="thread-undo"]')!.click());
    await settle();
    expect(container.querySelector('.thread-row[data-thread-id="a"]')).not.toBeNull();
    expect(container.querySelector('[data-testid="thread-archived-line"]')).toBeNull();
    await unmount();
  });
});
