import { describe, expect, it, vi } from 'vitest';
import type { ThreadSummary } from '../core/threadStore';
import { createFolderMap } from './chatSync';
import { createEmployeeThreads } from './employeeThreads';

const thread = (id: string): ThreadSummary => ({ id, kind: 'chat', title: id, status: 'idle', employeeId: 'dep-1' });

function threads(conversations: Array<{ id: string; createdAt: number; empty: boolean; wrote?: boolean }>) {
  const folders = createFolderMap();
  const created: unknown[] = [];
  const selectThread = vi.fn(async () => {});
  const api = createEmployeeThreads({
    threads: {
      threadsByEmployee: () => ({ 'dep-1': ['a', 'b', 'c', 'new'].map(thread) }),
      employeeNewChatId: () => 'new',
      selectThread,
      createChatThreadWithOptions: vi.fn(async (...args: unknown[]) => {
        created.push(args);
        return 'made';
      }),
    },
    conversations: {
      conversations: () => conversations.map((c) => ({ id: c.id, createdAt: c.createdAt, employeeId: 'dep-1', isArchived: false })) as never,
      ensureMessagesLoaded: async () => {},
      getMessagesFor: (id: string) => (conversations.find((c) => c.id === id)?.wrote ? [{ role: 'user' }] : []) as never,
      isKnownEmpty: (id: string) => conversations.find((c) => c.id === id)?.empty === true,
    },
    folders,
  });
  return { api, folders, created, selectThread };
}

describe('employee threads', () => {
  it('groups by folder name, unfiled last, without the new chat', () => {
    const { api, folders } = threads([]);
    folders.remember({ conversation_id: 'a', deployment_id: 'dep-1', folder_id: 'f2', folder_name: 'Zeta' });
    folders.remember({ conversation_id: 'b', deployment_id: 'dep-1', folder_id: 'f1', folder_name: 'Alpha' });
    expect(api.threadsByEmployeeFolder('dep-1').map((group) => [group.name, group.threads.map((t) => t.id)])).toEqual([
      ['Alpha', ['b']],
      ['Zeta', ['a']],
      ['Unfiled', ['c']],
    ]);
  });

  it('starts once per employee, reusing the newest empty chat', async () => {
    const { api, selectThread, created } = threads([
      { id: 'old-empty', createdAt: 1, empty: true },
      { id: 'new-empty', createdAt: 2, empty: true },
    ]);
    const first = api.startEmployeeThread({ employeeId: 'dep-1' });
    expect(api.startEmployeeThread({ employeeId: 'dep-1' })).toBe(first);
    expect(await first).toBe('new-empty');
    expect(selectThread).toHaveBeenCalledTimes(1);
    expect(created).toEqual([]);
  });

  it('opens the newest chat the user wrote in, else makes one', async () => {
    expect(await threads([{ id: 'x', createdAt: 1, empty: false, wrote: true }, { id: 'y', createdAt: 2, empty: true }]).api.openEmployeeChat({ employeeId: 'dep-1' })).toBe('x');
    const none = threads([]);
    expect(await none.api.openEmployeeChat({ employeeId: 'dep-1', model: 'm' })).toBe('made');
    expect(none.created).toEqual([['New Chat', { employeeId: 'dep-1', model: 'm' }]]);
  });
});
