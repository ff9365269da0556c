// What the approval and capability screens share: the approvals store, the way to the gate's
// commands, how a task is stopped, and the services of other areas they read from.
import { createContext, useContext } from 'react';
import type { Invoke } from '../bridge/invoke';
import { leaseLabel, type GrantBudgets, type LeasePredicates } from './approvalModel';
import { createApprovalsStore, type ApprovalsDeps, type ApprovalsStore } from './approvalsStore';
import { kNoPublisherAccounts, type PublisherAccountService } from './publisherAccounts';

export interface RuntimeSessionInfo {
  id: string;
  title: string;
  pageTitle?: string | null;
}

export interface ChatMessageInfo {
  role: string;
  content: string;
  toolName?: string | null;
}

export interface ApprovalsArea {
  approvals: ApprovalsStore;
  invoke: Invoke;
  emit: (event: string, payload: unknown) => Promise<void>;
  listen: ApprovalsDeps['listen'];
  activeConversationId: () => string | null;
  activeProfileId: () => string | null;
  // Stops a task: `cancel_orchestration` for a chat, the employee run service for an employee's.
  stopTask: (conversationId: string) => Promise<void>;
  accounts: PublisherAccountService;
  runtimeSession: (threadId: string) => RuntimeSessionInfo | null;
  conversationMessages: (conversationId: string) => ChatMessageInfo[];
}

export const ApprovalsAreaContext = createContext<ApprovalsArea | null>(null);

export function useApprovalsArea(): ApprovalsArea | null {
  return useContext(ApprovalsAreaContext);
}

// Grants the task lease (when one is proposed) and then approves once; a failed grant is logged
// and still approves, so the person who said yes is never left with a refusal.
export async function grantThenApprove(
  area: Pick<ApprovalsArea, 'invoke'>,
  tag: string,
  lease: { conversationId: string; summary: string; predicates: LeasePredicates | null },
  durationSecs: number,
  budgets: GrantBudgets,
  approveOnce: () => Promise<void>,
): Promise<void> {
  if (lease.predicates !== null) {
    try {
      await area.invoke('grant_capability_lease', {
        conversationId: lease.conversationId,
        label: leaseLabel(lease.summary),
        durationSecs,
        predicates: lease.predicates,
        budgets,
      });
    } catch (error) {
      console.error(`${tag} Failed to grant task lease; approving once:`, error);
    }
  }
  await approveOnce();
}

export interface ApprovalsAreaOptions {
  invoke: Invoke;
  listen: ApprovalsDeps['listen'];
  emit: (event: string, payload: unknown) => Promise<void>;
  activeConversationId: () => string | null;
  activeProfileId: () => string | null;
  notify: (title: string, body: string) => Promise<void>;
  accounts?: PublisherAccountService;
  // The runtime session a prompt's thread names (a mission task's turn), for its context block.
  runtimeSession?: (threadId: string) => RuntimeSessionInfo | null;
}

export function createApprovalsArea(options: ApprovalsAreaOptions): ApprovalsArea {
  const approvals = createApprovalsStore({
    invoke: options.invoke,
    listen: options.listen,
    emit: options.emit,
    // Agent sessions, chats and runtime sessions will name their owners here once they are
    // loaded into the page; until then a conversation belongs to the active profile.
    ownerProfileOf: () => options.activeProfileId(),
    activeProfileId: options.activeProfileId,
    pageInBackground: () => document.visibilityState === 'hidden' || !document.hasFocus(),
    notify: options.notify,
    onVisible: (callback) => {
      const onChange = () => {
        if (document.visibilityState === 'visible') callback();
      };
      document.addEventListener('visibilitychange', onChange);
      return () => document.removeEventListener('visibilitychange', onChange);
    },
  });
  return {
    approvals,
    invoke: options.invoke,
    emit: options.emit,
    listen: options.listen,
    activeConversationId: options.activeConversationId,
    activeProfileId: options.activeProfileId,
    stopTask: async (conversationId) => {
      await options.invoke('cancel_orchestration', { conversationId });
    },
    accounts: options.accounts ?? kNoPublisherAccounts,
    runtimeSession: options.runtimeSession ?? (() => null),
    conversationMessages: () => [],
  };
}
