// The page's side of the phone's chats: a prompt the phone sent becomes a turn here, as if typed,
// a cancel stops the chat's work, an approval answer from the phone answers the approval shown
// here, and every approval a chat waits on is reported to the desktop for the phone to see.
// The desktop waits for the acknowledgement; a turn starts only when it took it in time, since a
// phone told "did not pick up" may send the same prompt again.
import type { UnlistenFn } from '../bridge/invoke';
import { kFileRequestEvent, kFileResponseEvent } from '../approvals/approvalsStore';
import { reportError } from '../support/report';

export const kChatPromptEvent = 'dadod://chat-prompt';
export const kChatCancelEvent = 'dadod://chat-cancel';
export const kChatApprovalResponseEvent = 'dadod://chat-approval-response';
// The desktop's own file-access approval events, which a phone's turn answers too.
export { kFileRequestEvent as kFileAccessRequestEvent, kFileResponseEvent as kFileAccessResponseEvent };

export const kNotOpen = 'This chat is not open on the desktop.';
export const kSignInFirst = 'Sign in to Tavro on the desktop first.';
export const kAlreadyAnswering = 'A response is already in progress in this chat.';

const kTag = '[DadodChatRemote]';

export interface ChatPromptEvent {
  conversationId: string;
  ownerProfileId: string;
  messageId: string;
  prompt: string;
}
export interface ChatCancelEvent {
  conversationId: string;
}
export interface ChatApprovalResponseEvent {
  conversationId: string;
  requestId: string;
  optionId: string;
}

export interface ChatApprovalOption {
  optionId: string;
  name: string;
  kind: string;
}
export interface ChatPendingApproval {
  requestId: string;
  toolName: string;
  description: string;
  options: ChatApprovalOption[];
}

export interface FileAccessApproval {
  approvalId: string;
  conversationId: string;
  operation: string;
  path: string;
  canTrustDirectory: boolean;
}

// A pending tool approval as the approvals store lists it.
export interface ToolApproval {
  requestId: string;
  kind: 'gateway' | 'shell';
  publisherSlug: string;
  toolName: string;
  command: string;
  threadId: string | null;
  description: string;
}

export interface UserMessage {
  id: string;
  type: 'user';
  role: 'user';
  content: string;
  timestamp: number;
  modelId?: string;
  status: 'complete';
}

export interface RemoteChatPorts {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, callback: (event: { payload: T }) => void) => Promise<UnlistenFn>;
  emit: (event: string, payload: unknown) => Promise<void>;
  chats: {
    knows: (conversationId: string) => boolean;
    // Loads the conversation of `profileId` into that profile's list; false when it cannot.
    load: (conversationId: string, profileId: string) => Promise<boolean>;
    isBusy: (conversationId: string) => boolean;
    isVirtualEmployee: (conversationId: string) => boolean;
    selectedModel: (conversationId: string) => string | null;
    setLoading: (conversationId: string, loading: boolean) => void;
    addMessage: (conversationId: string, message: UserMessage) => void;
    persistMessage: (conversationId: string, message: UserMessage) => Promise<void>;
    startTurn: (conversationId: string, prompt: string, messageId: string) => Promise<void>;
    // The page's cancel: the orchestration's, or the virtual employee's run.
    cancel: (conversationId: string) => Promise<void>;
    // Calls back when the list of chats changes; returns the detach function.
    subscribe: (listener: () => void) => () => void;
  };
  activeProfileId: () => string | null;
  isSignedIn: () => boolean;
  // The organisation policy's refusal of the chat's provider, or null.
  policyRefusal: (conversationId: string) => string | null;
  approvals: {
    // The pending tool approvals of a profile (the active one for null), in list order.
    pending: (profileId: string | null) => ToolApproval[];
    respond: (requestId: string, answer: { approved: boolean; skipped?: boolean }) => Promise<unknown>;
    subscribe: (listener: () => void) => () => void;
  };
  now?: () => number;
}

export interface RemoteChat {
  stop: () => void;
  // For tests: the approvals last reported, by conversation.
  reported: () => Map<string, string>;
}

function fileAccessEntry(approval: FileAccessApproval): ChatPendingApproval {
  const options: ChatApprovalOption[] = [{ optionId: 'approve_once', name: 'Approve once', kind: 'allow_once' }];
  if (approval.canTrustDirectory) {
    options.push({ optionId: 'trust_directory', name: 'Trust this folder for this turn', kind: 'allow_always' });
  }
  options.push({ optionId: 'deny', name: 'Deny', kind: 'reject_once' });
  return {
    requestId: approval.approvalId,
    toolName: approval.operation === 'write' ? 'Write a file' : 'Read a file',
    description: approval.path,
    options,
  };
}

function toolEntry(approval: ToolApproval): ChatPendingApproval {
  const shell = approval.kind === 'shell';
  const named = [approval.publisherSlug, approval.toolName].filter((part) => part !== '').join(': ');
  return {
    requestId: approval.requestId,
    toolName: shell ? 'Run shell command' : named === '' ? 'Tool approval' : named,
    description: shell && approval.command !== '' ? approval.command : approval.description,
    options: [
      { optionId: 'approve', name: 'Approve', kind: 'allow_once' },
      { optionId: 'deny', name: 'Deny', kind: 'reject_once' },
      { optionId: 'skip', name: 'Skip this action', kind: 'reject_once' },
      { optionId: 'stop_task', name: 'Stop task', kind: 'reject_once' },
    ],
  };
}

// What each chat the page knows waits on: the file-access approval first, then the first tool
// approval of the list per conversation.
export function pendingApprovals(
  fileAccess: FileAccessApproval | null,
  tools: ToolApproval[],
  knows: (conversationId: string) => boolean,
): Map<string, ChatPendingApproval> {
  const out = new Map<string, ChatPendingApproval>();
  if (fileAccess !== null && knows(fileAccess.conversationId)) out.set(fileAccess.conversationId, fileAccessEntry(fileAccess));
  for (const tool of tools) {
    if (tool.threadId === null || out.has(tool.threadId) || !knows(tool.threadId)) continue;
    out.set(tool.threadId, toolEntry(tool));
  }
  return out;
}

export function createRemoteChat(ports: RemoteChatPorts): { start: () => Promise<RemoteChat> } {
  const now = ports.now ?? Date.now;
  let owner: string | null = null;
  let fileAccess: FileAccessApproval | null = null;
  let reported = new Map<string, string>();
  const unlisteners: UnlistenFn[] = [];
  const detachers: Array<() => void> = [];

  const refusal = async (event: ChatPromptEvent): Promise<string | null> => {
    const id = event.conversationId;
    let known = ports.chats.knows(id);
    if (!known) known = await ports.chats.load(id, event.ownerProfileId).catch(() => false);
    if (!known) return kNotOpen;
    // Another profile's chat runs as that profile: this page's sign-in and policy do not apply.
    if (event.ownerProfileId === ports.activeProfileId()) {
      if (!ports.isSignedIn()) return kSignInFirst;
      const refused = ports.policyRefusal(id);
      if (refused !== null) return refused;
    }
    if (ports.chats.isBusy(id) && !ports.chats.isVirtualEmployee(id)) return kAlreadyAnswering;
    return null;
  };

  const onPrompt = async (event: ChatPromptEvent): Promise<void> => {
    owner = event.ownerProfileId;
    const refused = await refusal(event);
    let taken = false;
    try {
      taken = await ports.invoke<boolean>('dadod_chat_acknowledge_prompt', { messageId: event.messageId, error: refused });
    } catch (error) {
      console.error(`${kTag} Acknowledging a phone prompt failed:`, error);
      reportError('dadod_chat_remote', `Acknowledging a phone prompt failed: ${String(error)}`);
      return;
    }
    // Too late: the phone was told the desktop did not pick it up and may send it again.
    if (refused !== null || taken !== true) return;
    const id = event.conversationId;
    ports.chats.setLoading(id, true);
    try {
      const model = ports.chats.selectedModel(id);
      const message: UserMessage = {
        id: event.messageId,
        type: 'user',
        role: 'user',
        content: event.prompt,
        timestamp: now(),
        ...(model !== null ? { modelId: model } : {}),
        status: 'complete',
      };
      ports.chats.addMessage(id, message);
      await ports.chats.persistMessage(id, message);
      await ports.chats.startTurn(id, event.prompt, event.messageId);
    } catch (error) {
      console.error(`${kTag} Phone-sent chat turn failed:`, error);
      reportError('dadod_chat_remote', `Phone-sent chat turn failed: ${String(error)}`);
      ports.chats.setLoading(id, false);
    }
  };

  const onAnswer = async (event: ChatApprovalResponseEvent): Promise<void> => {
    const current = fileAccess;
    if (current !== null && current.approvalId === event.requestId && current.conversationId === event.conversationId) {
      const allowed = ['approve_once', 'deny', ...(current.canTrustDirectory ? ['trust_directory'] : [])];
      if (!allowed.includes(event.optionId)) return;
      await ports.emit(kFileResponseEvent, { id: current.approvalId, decision: event.optionId });
      return;
    }
    const tool = ports.approvals
      .pending(owner)
      .find((approval) => approval.requestId === event.requestId && approval.threadId === event.conversationId);
    if (tool === undefined) return;
    switch (event.optionId) {
      case 'approve':
        await ports.approvals.respond(tool.requestId, { approved: true });
        return;
      case 'deny':
        await ports.approvals.respond(tool.requestId, { approved: false });
        return;
      case 'skip':
        await ports.approvals.respond(tool.requestId, { approved: false, skipped: true });
        return;
      case 'stop_task':
        await ports.approvals.respond(tool.requestId, { approved: false });
        await ports.chats.cancel(event.conversationId);
        return;
      default:
        return;
    }
  };

  const report = (): void => {
    const waiting = pendingApprovals(fileAccess, ports.approvals.pending(owner), ports.chats.knows);
    const next = new Map<string, string>();
    for (const [conversationId, approval] of waiting) {
      next.set(conversationId, approval.requestId);
      if (reported.get(conversationId) === approval.requestId) continue;
      ports.invoke('dadod_chat_set_pending_approval', { conversationId, approval }).catch((error: unknown) => {
        console.warn(`${kTag} Approval report failed:`, error);
      });
    }
    for (const conversationId of reported.keys()) {
      if (waiting.has(conversationId)) continue;
      ports.invoke('dadod_chat_set_pending_approval', { conversationId, approval: null }).catch((error: unknown) => {
        console.warn(`${kTag} Approval clear failed:`, error);
      });
    }
    reported = next;
  };

  const start = async (): Promise<RemoteChat> => {
    await ports.invoke('dadod_chat_window_ready');
    owner = await ports.invoke<string | null>('dadod_bridge_owner').catch(() => null);
    unlisteners.push(
      await ports.listen<FileAccessApproval>(kFileRequestEvent, ({ payload }) => {
        fileAccess = payload;
        report();
      }),
      await ports.listen<{ id: string }>(kFileResponseEvent, ({ payload }) => {
        if (fileAccess !== null && fileAccess.approvalId === payload.id) fileAccess = null;
        report();
      }),
      await ports.listen<ChatPromptEvent>(kChatPromptEvent, ({ payload }) => void onPrompt(payload)),
      await ports.listen<ChatCancelEvent>(kChatCancelEvent, ({ payload }) => {
        ports.chats.cancel(payload.conversationId).catch((error: unknown) => console.warn(`${kTag} Cancel failed:`, error));
      }),
      await ports.listen<ChatApprovalResponseEvent>(kChatApprovalResponseEvent, ({ payload }) => {
        onAnswer(payload).catch((error: unknown) => console.warn(`${kTag} Approval answer failed:`, error));
      }),
    );
    detachers.push(ports.approvals.subscribe(report), ports.chats.subscribe(report));
    report();
    return {
      stop: () => {
        for (const unlisten of unlisteners.splice(0)) unlisten();
        for (const detach of detachers.splice(0)) detach();
      },
      reported: () => new Map(reported),
    };
  };
  return { start };
}

let started: Promise<RemoteChat> | null = null;

// Once per page load; the shell calls it in the desktop only, without waiting for it.
export function initializeDadodChatRemote(ports: RemoteChatPorts): Promise<RemoteChat> {
  started ??= createRemoteChat(ports).start();
  return started;
}
