import { afterEach, describe, expect, it, vi } from 'vitest';
import { conv, dropThreadFixtures, memoryStorage, setup } from './testThreads';
import { groupThreads, kArchiveUndoMs, kNoProjectGroup, kProjectOrderKey, normalizeFolder, profileStorage } from './threadList';
import type { ThreadSummary } from '../core/threadStore';
import { registerWalletPorts } from '../conversations/walletPort';

afterEach(() => {
  registerWalletPorts(null);
  dropThreadFixtures();
  vi.restoreAllMocks();
});

const row = (id: string, fields: Partial<ThreadSummary> = {}): ThreadSummary => ({
  id,
  kind: 'chat',
  title: id,
  status: 'idle',
  timestamp: 0,
  ...fields,
});

describe('grouping', () => {
  it('puts saved roots first, then running groups, then by activity, and "No project" last', () => {
    const rows = [
      row('loose', { timestamp: 99 }),
      row('new', { projectRoot: '/w/newest', timestamp: 50 }),
      row('run', { projectRoot: '/w/running', timestamp: 1, status: 'running' }),
      row('saved', { projectRoot: '/w/saved', timestamp: 2 }),
      row('old', { projectRoot: '/w/old/', timestamp: 3 }),
    ];
    const groups = groupThreads(rows, { projectOrder: ['/w/saved', '/w/gone'], folderLastActivity: { '/w/old/': 60 } });
    expect(groups.map((g) => g.name)).toEqual(['saved', 'running', 'old', 'newest', kNoProjectGroup]);
    expect(groups[4]!.threads.map((t) => t.id)).toEqual(['loose']);
  });

  it('keeps employee rows out unless the directory lets them in', () => {
    const rows = [row('e', { employeeId: 'emp', projectRoot: '/w/a' }), row('n')];
    expect(groupThreads(rows, { projectOrder: [], folderLastActivity: {} }).flatMap((g) => g.threads.map((t) => t.id))).toEqual(['n']);
    expect(
      groupThreads(rows, { projectOrder: [], folderLastActivity: {}, showEmployeeRow: () => true }).map((g) => g.name),
    ).toEqual(['a', kNoProjectGroup]);
  });

  it.each([
    ['/repo/.worktrees/agent-0123abcd', '/repo'],
    ['/repo/.worktrees/agent-0123abcd-2', '/repo'],
    ['C:\\code\\repo\\.worktrees\\agent-DEADBEEF', 'C:\\code\\repo'],
    ['/repo/.worktrees/agent-0123abc', '/repo/.worktrees/agent-0123abc'],
    ['/repo/.worktrees/agent-0123abcd/src', '/repo/.worktrees/agent-0123abcd/src'],
    ['/repo/worktrees/agent-0123abcd', '/repo/worktrees/agent-0123abcd'],
  ])('reads the folder %s as %s', (path, folder) => expect(normalizeFolder(path)).toBe(folder));
});

describe('profile storage', () => {
  it('moves an old unsuffixed value under the profile key on first read', () => {
    const storage = memoryStorage({ [kProjectOrderKey]: '["/a"]' });
    const stored = profileStorage(storage, () => 'p1');
    expect(stored.read(kProjectOrderKey)).toEqual(['/a']);
    expect([...storage.data.entries()]).toEqual([[`${kProjectOrderKey}:p1`, '["/a"]']]);
    expect(profileStorage(storage, () => 'p2').read(kProjectOrderKey)).toBeUndefined();
  });

  it('reads an unreadable value as absent', () => {
    const storage = memoryStorage({ 'k:p1': '{' });
    expect(profileStorage(storage, () => 'p1').read('k')).toBeUndefined();
  });
});

describe('thread list', () => {
  it('selects a chat: root, active conversation, provider and model; an unknown provider reads as tavro', async () => {
    const { list, conversations, providers, chat, projectRoot, view } = setup([
      conv('a', { project_root: '/w/a', selected_provider: 'mystery', selected_model: 'm-a' }),
      conv('b', { selected_provider: 'openai', selected_model: 'gpt-4o' }),
    ]);
    await list.refresh();
    await list.selectThread('a', 'chat', { initiatedByUser: true });
    expect(projectRoot.getState().rootPath).toBe('/w/a');
    expect(conversations.activeConversationId()).toBe('a');
    expect([providers.activeProvider(), providers.activeModel(), chat.selectedModel()]).toEqual(['tavro', 'm-a', 'm-a']);
    expect(view.getState()).toMatchObject({ activeThreadId: 'a', activeThreadKind: 'chat' });
    await list.selectThread('b', 'chat');
    expect([providers.activeProvider(), providers.activeModel()]).toEqual(['openai', 'gpt-4o']);
  });

  it('tells the view of a streamed reply when its chat starts and stops running, not on each piece of text', async () => {
    const { list, conversations, view } = setup([conv('a'), conv('b')]);
    await list.refresh();
    const published: string[] = [];
    const stop = view.subscribe((state) => published.push(state.threads.find((row) => row.id === 'a')?.status ?? 'none'));
    for (const piece of ['One', ' two', ' three']) conversations.appendStreamingContent(piece, 'a');
    conversations.clearStreamingContent('a');
    conversations.appendStreamingContent('Again', 'a');
    stop();
    expect(published).toEqual(['running', 'idle', 'running']);
    expect(view.getState().threads.find((row) => row.id === 'a')).toMatchObject({ status: 'running', isLive: true });
  });

  it('lets a quick second selection win over a root still being checked', async () => {
    const { list, projectRoot, inspect } = setup([conv('a', { project_root: '/w/a' }), conv('b', { project_root: '/w/b' })]);
    await list.refresh();
    const first = list.enterThreadRoot('a', '/w/a/wt', '/w/a');
    await list.selectThread('b', 'chat');
    inspect.resolve(true);
    await first;
    expect(projectRoot.getState().rootPath).toBe('/w/b');
  });

  it('restores the last active thread after a reload, per profile, and nothing when it is gone', async () => {
    const storage = memoryStorage();
    const first = setup([conv('a'), conv('b')], storage);
    await first.list.refresh();
    await first.list.selectThread('b', 'chat');
    const again = setup([conv('a'), conv('b')], storage);
    await again.list.refresh();
    expect(again.list.activeThreadId()).toBe('b');
    const gone = setup([conv('a')], storage);
    await gone.list.refresh();
    expect(gone.list.activeThreadId()).toBeNull();
  });

  it('restores a thread as the kind its row is now, not the kind it was left as', async () => {
    const storage = memoryStorage();
    const first = setup([conv('a'), conv('b')], storage);
    await first.list.refresh();
    await first.list.selectThread('b', 'chat');
    // Left as an agent thread; another window moved it to a chat before this reload.
    for (const [key, value] of storage.data) if (value.includes('"b"')) storage.data.set(key, value.replace('"chat"', '"agent"'));
    const again = setup([conv('a'), conv('b')], storage);
    await again.list.refresh();
    expect(again.view.getState()).toMatchObject({ activeThreadId: 'b', activeThreadKind: 'chat' });
    expect(again.conversations.activeConversationId()).toBe('b');
  });

  it("publishes the restore's selection as restored, and a chosen one as not", async () => {
    const storage = memoryStorage();
    const first = setup([conv('a'), conv('b')], storage);
    await first.list.refresh();
    await first.list.selectThread('b', 'chat');
    expect(first.view.getState().restoredSelection).toBe(false);
    const again = setup([conv('a'), conv('b')], storage);
    await again.list.refresh();
    // So a view opened while the history loaded is not left for it.
    expect(again.view.getState()).toMatchObject({ activeThreadId: 'b', restoredSelection: true });
    await again.list.selectThread('a', 'chat', { initiatedByUser: true });
    expect(again.view.getState()).toMatchObject({ activeThreadId: 'a', restoredSelection: false });
    const empty = setup([]);
    await empty.list.refresh();
    expect(empty.view.getState().restoredSelection).toBe(true);
  });

  it('selects the chat it made for an empty history; a history with chats keeps nothing selected', async () => {
    const empty = setup([]);
    await empty.list.refresh();
    const made = empty.view.getState().threads;
    expect(made.map((row) => [row.kind, row.title])).toEqual([['chat', 'New Chat']]);
    expect(empty.view.getState()).toMatchObject({ activeThreadId: made[0]?.id, activeThreadKind: 'chat' });
    expect(empty.conversations.activeConversationId()).toBe(made[0]?.id);
    const full = setup([conv('a'), conv('b')]);
    await full.list.refresh();
    expect(full.list.activeThreadId()).toBeNull();
  });

  it('archives the active chat and selects the first other thread of its project', async () => {
    const { fake, list } = setup([
      conv('a', { project_root: '/w/x', created_at: 4 }),
      conv('b', { created_at: 3 }),
      conv('c', { project_root: '/w/x', created_at: 2 }),
    ]);
    await list.refresh();
    await list.selectThread('a', 'chat');
    await list.archiveThread('a', 'chat');
    expect(fake.callsOf('archive_conversation')).toEqual([{ id: 'a' }]);
    expect(list.threads().map((t) => t.id)).toEqual(['b', 'c']);
    expect(list.activeThreadId()).toBe('c');
    expect(list.getFolderLastActivity('/w/x')).toBe(4);
  });

  it('offers Undo for a while after an archive, and the Undo puts the chat back where it was', async () => {
    vi.useFakeTimers();
    try {
      const rows = [conv('a', { created_at: 3 }), conv('b', { created_at: 2 }), conv('c', { created_at: 1 })];
      const { fake, list } = setup(rows);
      const archivedIds = new Set<string>();
      fake.handlers.set('list_conversations', () => rows.map((row) => ({ ...row, is_archived: archivedIds.has(row.id) })));
      fake.handlers.set('archive_conversation', (args) => void archivedIds.add(args.id as string));
      fake.handlers.set('unarchive_conversation', (args) => void archivedIds.delete(args.id as string));
      await list.refresh();
      await list.archiveThread('b', 'chat');
      expect(list.archivedNotice.getState().notice).toEqual({ id: 'b', kind: 'chat', title: 'T b' });
      await list.undoArchive();
      expect(fake.callsOf('unarchive_conversation')).toEqual([{ id: 'b' }]);
      expect(list.threads().map((t) => t.id)).toEqual(['a', 'b', 'c']);
      expect(list.archivedNotice.getState().notice).toBeNull();

      await list.archiveThread('c', 'chat');
      vi.advanceTimersByTime(kArchiveUndoMs - 1);
      expect(list.archivedNotice.getState().notice?.id).toBe('c');
      // A second archive starts the wait afresh, for its own notice.
      await list.archiveThread('a', 'chat');
      vi.advanceTimersByTime(kArchiveUndoMs - 1);
      expect(list.archivedNotice.getState().notice?.id).toBe('a');
      vi.advanceTimersByTime(1);
      expect(list.archivedNotice.getState().notice).toBeNull();
      await list.undoArchive();
      expect(fake.callsOf('unarchive_conversation')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['a blank title', '', 'T a'],
    ['an all-space title', '   \t ', 'T a'],
    ['the same title', ' T a ', 'T a'],
    ['a new title, trimmed', '  Trip plans ', 'Trip plans'],
  ])('renaming with %s', async (_case, typed, kept) => {
    const { fake, list } = setup([conv('a')]);
    fake.handlers.set('update_conversation', () => null);
    await list.refresh();
    const changed = await list.renameThread('a', 'chat', typed);
    expect(list.threads()[0]?.title).toBe(kept);
    expect(changed).toBe(kept !== 'T a');
    expect(fake.callsOf('update_conversation')).toEqual(changed ? [{ id: 'a', title: kept }] : []);
  });

  it('says so when the backend refuses a chat rename, and keeps the old title on screen', async () => {
    const { fake, list, dialogs } = setup([conv('a')]);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.handlers.set('update_conversation', () => {
      throw new Error('database is locked');
    });
    await list.refresh();
    expect(await list.renameThread('a', 'chat', 'Trip plans')).toBe(false);
    expect(list.threads()[0]?.title).toBe('T a');
    expect(dialogs.message).toHaveBeenCalledWith('Rename failed: the new title could not be saved. Try again.', {
      title: 'Thread action failed',
      kind: 'error',
    });
  });

  it('asks before deleting and shows the backend refusal, keeping the thread', async () => {
    const { list, dialogs } = setup([conv('a')]);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await list.refresh();
    await list.deleteThread('a', 'chat');
    expect(dialogs.confirm).toHaveBeenCalledWith(
      'Permanently delete "T a"? Its messages, transcripts, and synced copies are erased everywhere. This cannot be undone.',
      { title: 'Delete conversation', kind: 'warning' },
    );
    expect(dialogs.message).toHaveBeenCalledWith(
      'Permanent delete failed: command `delete_conversation` is not available yet',
      { title: 'Thread action failed', kind: 'error' },
    );
    expect(list.threads().map((t) => t.id)).toEqual(['a']);
  });

  it('makes a new chat in the current project with the active provider and selects it', async () => {
    const { fake, list, projectRoot } = setup([conv('a')]);
    await list.refresh();
    projectRoot.getState().setRootPath('/w/here');
    const engaged: string[] = [];
    registerWalletPorts({ openTopUp: () => undefined, balance: () => null, threadEngaged: (thread) => void engaged.push(thread) });
    const id = await list.createChatThread();
    // The daily-credit offer is looked at again for the new thread.
    expect(engaged).toEqual([id]);
    expect(fake.callsOf('create_conversation').at(-1)).toMatchObject({
      id,
      title: 'New Chat',
      projectRoot: '/w/here',
      selectedProvider: 'tavro',
      selectedModel: 'auto',
    });
    expect(list.activeThreadId()).toBe(id);
    expect(list.groupedThreads().map((g) => g.name)).toEqual(['here', kNoProjectGroup]);
  });

  it('keeps each profile\'s threads and selection apart', async () => {
    const { fake, list, view } = setup([conv('a')]);
    await list.refresh();
    await list.selectThread('a', 'chat');
    fake.handlers.set('list_conversations', () => [conv('z')]);
    fake.switchProfile('p2');
    await list.refresh();
    expect(view.getState().threads.map((t) => t.id)).toEqual(['z']);
    expect(list.activeThreadId()).toBeNull();
    fake.switchProfile('p1');
    expect(view.getState()).toMatchObject({ activeThreadId: 'a', threads: [{ id: 'a' }] });
  });

  it('finds an employee\'s empty new chat and lists its rows apart', async () => {
    const { list, conversations } = setup([
      conv('old', { employee_id: 'e', created_at: 2 }),
      conv('empty', { employee_id: 'e', created_at: 1 }),
      conv('mine', { created_at: 3 }),
    ]);
    await list.refresh();
    await conversations.awaitMessageHydration();
    conversations.setMessages('old', [
      { id: 'm', type: 'user', role: 'user', content: 'hi', timestamp: 1, status: 'complete' },
    ]);
    expect(list.employeeNewChatId('e')).toBe('empty');
    expect(list.threadsByEmployee().e!.map((t) => t.id)).toEqual(['old', 'empty']);
    expect(list.groupedThreads().flatMap((g) => g.threads.map((t) => t.id))).toEqual(['mine']);
  });

  it('routes the workspaces\' selections through the list', async () => {
    const { list, view, conversations } = setup([conv('a'), conv('b')]);
    await list.refresh();
    view.getState().setActiveThread('b');
    await vi.waitFor(() => expect(conversations.activeConversationId()).toBe('b'));
    view.getState().setActiveThread(null);
    await vi.waitFor(() => expect(list.activeThreadId()).toBeNull());
    expect(conversations.activeConversationId()).toBeNull();
    await list.selectThread('a', 'chat');
    await list.setActiveThread('missing');
    expect(list.activeThreadId()).toBeNull();
  });
});
