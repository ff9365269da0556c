// The employee threads the sidebar and the employee screens use: an employee's chats grouped by
// the vendor's folders, its "new chat" conversation, and starting or opening a chat with it.
import type { ThreadSummary } from '../core/threadStore';
import type { ConversationStore } from '../conversations/conversationStore';
import type { ThreadList } from '../threads/threadList';
import type { FolderMap } from './chatSync';

export interface FolderGroup {
  folderId: string | null;
  name: string;
  threads: ThreadSummary[];
}

export interface EmployeeThreadDeps {
  threads: Pick<ThreadList, 'threadsByEmployee' | 'employeeNewChatId' | 'selectThread' | 'createChatThreadWithOptions'>;
  conversations: Pick<ConversationStore, 'conversations' | 'ensureMessagesLoaded' | 'getMessagesFor' | 'isKnownEmpty'>;
  folders: FolderMap;
  // The employee's local agent thread, when it has one.
  agentThreadOf?: (employeeId: string) => string | null;
}

export interface ChatChoice {
  employeeId: string;
  provider?: string;
  model?: string;
}

export function createEmployeeThreads(deps: EmployeeThreadDeps) {
  const starting = new Map<string, Promise<string>>();
  const chatsOf = (employeeId: string) =>
    deps.conversations
      .conversations()
      .filter((conversation) => conversation.employeeId === employeeId && !conversation.isArchived)
      .sort((a, b) => b.createdAt - a.createdAt);
  const loadAll = (employeeId: string) => Promise.all(chatsOf(employeeId).map((conversation) => deps.conversations.ensureMessagesLoaded(conversation.id)));
  const create = (choice: ChatChoice) =>
    deps.threads.createChatThreadWithOptions('New Chat', {
      employeeId: choice.employeeId,
      ...(choice.provider === undefined ? {} : { provider: choice.provider }),
      ...(choice.model === undefined ? {} : { model: choice.model }),
    });

  return {
    threadsByEmployeeFolder(employeeId: string): FolderGroup[] {
      const newChat = deps.threads.employeeNewChatId(employeeId);
      const threads = (deps.threads.threadsByEmployee()[employeeId] ?? []).filter((thread) => thread.id !== newChat);
      const groups = new Map<string, FolderGroup>();
      const unfiled: ThreadSummary[] = [];
      for (const thread of threads) {
        const folderId = deps.folders.folderOf(thread.id);
        if (folderId === null) {
          unfiled.push(thread);
          continue;
        }
        const group = groups.get(folderId) ?? { folderId, name: deps.folders.nameOf(folderId) ?? 'Folder', threads: [] };
        group.threads.push(thread);
        groups.set(folderId, group);
      }
      const sorted = [...groups.values()].sort((a, b) => a.name.localeCompare(b.name));
      return unfiled.length > 0 ? [...sorted, { folderId: null, name: 'Unfiled', threads: unfiled }] : sorted;
    },
    employeeNewChatId: (employeeId: string) => deps.threads.employeeNewChatId(employeeId),
    // One start per employee at a time: its newest empty chat, else a new one.
    startEmployeeThread(choice: ChatChoice): Promise<string> {
      const running = starting.get(choice.employeeId);
      if (running !== undefined) return running;
      const work = (async () => {
        await loadAll(choice.employeeId);
        const empty = chatsOf(choice.employeeId).find((conversation) => deps.conversations.isKnownEmpty(conversation.id));
        if (empty !== undefined) {
          await deps.threads.selectThread(empty.id, 'chat', { initiatedByUser: true });
          return empty.id;
        }
        return create(choice);
      })().finally(() => starting.delete(choice.employeeId));
      starting.set(choice.employeeId, work);
      return work;
    },
    // The newest chat the user wrote in, else the newest empty one, else its agent thread, else a new chat.
    async openEmployeeChat(choice: ChatChoice): Promise<string> {
      await loadAll(choice.employeeId);
      const chats = chatsOf(choice.employeeId);
      const written = chats.find((conversation) => deps.conversations.getMessagesFor(conversation.id).some((message) => message.role === 'user'));
      const target = written ?? chats.find((conversation) => deps.conversations.isKnownEmpty(conversation.id));
      if (target !== undefined) {
        await deps.threads.selectThread(target.id, 'chat', { initiatedByUser: true });
        return target.id;
      }
      const agent = deps.agentThreadOf?.(choice.employeeId) ?? null;
      if (agent !== null) {
        await deps.threads.selectThread(agent, 'agent', { initiatedByUser: true });
        return agent;
      }
      return create(choice);
    },
  };
}

export type EmployeeThreads = ReturnType<typeof createEmployeeThreads>;
