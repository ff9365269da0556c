// Bookkeeping of an employee conversation's replies: follow-ups of one conversation run one after
// another, and a task is followed once at a time.
import type { ChatMessage } from '../conversations/messages';

export function createSerialChains() {
  const tails = new Map<string, Promise<void>>();
  return {
    // Runs `step` after every earlier step of the conversation settled; a failed step does not break
    // the chain, its failure goes to the caller only.
    run: <T>(conversationId: string, step: () => Promise<T>): Promise<T> => {
      const previous = tails.get(conversationId) ?? Promise.resolve();
      const result = previous.then(step);
      const tail = result.then(
        () => undefined,
        () => undefined,
      );
      tails.set(conversationId, tail);
      void tail.then(() => {
        if (tails.get(conversationId) === tail) tails.delete(conversationId);
      });
      return result;
    },
  };
}

export type EmployeeFinalStatus = 'completed' | 'removed' | 'still_queued' | 'unlocated' | (string & {});

const kStillQueuedText =
  "This message is still waiting in the Employee's queue. Its reply will show here once it runs; open this thread again to check.";
const kUnlocatedText =
  "This message left the Employee's queue, but its reply wasn't found here. It will show once this Employee's chats next sync from Tavro Cloud.";

// The message a final status shows on its own, without a reply: null for "removed" (nothing is
// added) and for a status that carries a reply. These messages are not stored.
export function employeeStatusMessage(status: EmployeeFinalStatus, messageId: string, now: number): ChatMessage | null {
  const text = status === 'still_queued' ? kStillQueuedText : status === 'unlocated' ? kUnlocatedText : null;
  if (text === null) return null;
  return {
    id: `${messageId}:${status === 'still_queued' ? 'still-queued' : 'unlocated'}`,
    type: 'assistant',
    role: 'assistant',
    content: text,
    timestamp: now,
    status: 'complete',
    workerType: 'employee',
  };
}

// Tasks already followed; a task the service still queues stays followed so a resume does not
// follow it a second time.
export function createFollowedTasks() {
  const followed = new Set<string>();
  return {
    tryFollow: (taskId: string) => {
      if (followed.has(taskId)) return false;
      followed.add(taskId);
      return true;
    },
    settle: (taskId: string, finalStatus: EmployeeFinalStatus | null) => {
      if (finalStatus !== 'still_queued') followed.delete(taskId);
    },
    has: (taskId: string) => followed.has(taskId),
  };
}
