// Sending a failed reply's request again through the page's own retried model request, and which
// retry a failed row offers.
import type { ChatMessage } from '../../conversations/messages';
import { kModelRequestAttempts } from '../modelRetry';

export type RetryKind = 'request' | 'employee' | 'last-turn';

// A reply that carries a chat request is sent again as it was; an employee's goes back to the
// employee; anything else repeats the conversation's last orchestrated turn.
export function retryKindOf(message: ChatMessage): RetryKind {
  if (message.request === undefined) return 'last-turn';
  return message.request.employeeId !== undefined ? 'employee' : 'request';
}

export function retryingText(attemptCount: number | undefined): string {
  return `Retrying (${Math.min(Math.max(attemptCount ?? 1, 1), kModelRequestAttempts)}/${kModelRequestAttempts})…`;
}

export interface RetryReplyDeps {
  conversations: {
    getMessagesFor: (id: string) => ChatMessage[];
    findConversation: (id: string) => { selectedProvider: string | null; routingPreference: string | null } | null;
    updateMessage: (messageId: string, patch: Partial<ChatMessage>, id?: string | null) => void;
    // Replaces the list in memory, without saving.
    setMessages: (id: string, list: ChatMessage[]) => void;
    persistMessage: (message: ChatMessage, id?: string | null) => Promise<void>;
    setError: (error: string | null) => void;
  };
  chat: { selectedModel: () => string; setRetrying: (messageId: string | null) => void };
  // The check a new turn meets (the organization's policy, then Privacy Mode): its text, or null.
  refusal: (conversationId: string) => string | null;
  activeProvider: () => string;
  providerSort: (routingPreference: string | null) => string | undefined;
  sendChatWithRetry: (
    prompt: string,
    model: string,
    provider: string,
    selectedContext?: { file?: string; range?: { startLine: number; endLine: number }; content: string },
    onRetry?: (attempt: number) => void,
    history?: { role: string; content: string }[],
    providerSort?: string,
  ) => Promise<string>;
  now?: () => number;
}

function selectedContextOf(context: Record<string, unknown> | undefined) {
  if (context === undefined || typeof context.content !== 'string') return undefined;
  const range = context.range as { startLine?: unknown; endLine?: unknown } | undefined;
  return {
    content: context.content,
    ...(typeof context.file === 'string' ? { file: context.file } : {}),
    ...(range && typeof range.startLine === 'number' && typeof range.endLine === 'number'
      ? { range: { startLine: range.startLine, endLine: range.endLine } }
      : {}),
  };
}

// The message as `change` makes it, in place; null when it is no longer in the list.
function replace(deps: RetryReplyDeps, conversationId: string, messageId: string, change: (message: ChatMessage) => ChatMessage) {
  let changed: ChatMessage | null = null;
  const list = deps.conversations.getMessagesFor(conversationId).map((message) => {
    if (message.id !== messageId) return message;
    changed = change(message);
    return changed;
  });
  if (changed !== null) deps.conversations.setMessages(conversationId, list);
  return changed as ChatMessage | null;
}

export async function retryFailedReply(
  deps: RetryReplyDeps,
  conversationId: string,
  messageId: string,
  options: { userStarted: boolean },
): Promise<void> {
  const { conversations, chat } = deps;
  const messages = conversations.getMessagesFor(conversationId);
  const index = messages.findIndex((message) => message.id === messageId);
  const failed = messages[index];
  if (failed?.request === undefined) return;
  const refused = deps.refusal(conversationId);
  if (refused !== null) {
    // The failed row stays as it was; the refusal is the conversation's error.
    conversations.setError(refused);
    return;
  }
  const request = failed.request;
  const now = deps.now ?? Date.now;
  chat.setRetrying(messageId);
  conversations.updateMessage(messageId, { status: 'pending', attemptCount: 1 }, conversationId);
  try {
    const conversation = conversations.findConversation(conversationId);
    // Only the conversation's own text goes along: tool cards, notices and failed rows are no turns.
    const history = messages
      .slice(0, index)
      .filter((message) => (message.type === 'user' || message.type === 'assistant') && message.status !== 'error' && message.content !== '')
      .map((message) => ({ role: message.role, content: message.content }));
    const answer = await deps.sendChatWithRetry(
      request.prompt,
      failed.modelId || chat.selectedModel(),
      conversation?.selectedProvider || deps.activeProvider(),
      selectedContextOf(request.context),
      (attempt) => conversations.updateMessage(messageId, { attemptCount: attempt + 1 }, conversationId),
      history,
      deps.providerSort(conversation?.routingPreference ?? null),
    );
    const done = replace(deps, conversationId, messageId, (message) => {
      const { error: _error, attemptCount: _attempts, ...rest } = message;
      return { ...rest, content: answer, status: 'complete', timestamp: now() };
    });
    if (done !== null) await conversations.persistMessage(done, conversationId);
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    replace(deps, conversationId, messageId, (message) => {
      const { attemptCount: _attempts, ...rest } = message;
      return { ...rest, status: 'error', error: text };
    });
    if (options.userStarted) conversations.setError(text);
  } finally {
    chat.setRetrying(null);
  }
}
