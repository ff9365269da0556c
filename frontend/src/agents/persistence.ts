// An agent thread's transcript in the conversation database: each appended message written
// (writes of one message chained, so the last version wins), the history read back, and the
// messages the database does not hold kept in the thread's metadata for the next resume.
import type { MessageRow } from '../conversations/commands';
import type { AgentContext } from './context';
import {
  agentDisplayName,
  continuityContext,
  isSkillContextEcho,
  kHistoryLoadLimit,
  kPendingBootstrapLimit,
  messageFromRow,
  messageMetadata,
  mergeTranscript,
  readAgentMetadata,
  stripAgentMarkup,
  writeAgentMetadata,
} from './transcript';
import type { AgentConversationRow, AgentMessage, AgentSessionState } from './types';

export interface LoadedHistory {
  messages: AgentMessage[];
  continuity: string;
}

function shouldStore(message: AgentMessage, agentType: string): boolean {
  switch (message.type) {
    case 'user':
    case 'assistant':
    case 'handoff':
    case 'notice':
      return true;
    case 'tool':
      return agentType === 'claude-code' || message.toolCall?.guardianReview !== undefined;
    case 'diff':
      return agentType === 'claude-code';
    default:
      return false;
  }
}

export function createPersistence(ctx: AgentContext) {
  const persistAgentMessage = (conversationId: string, agentType: string, message: AgentMessage): Promise<void> => {
    if (!shouldStore(message, agentType)) return Promise.resolve();
    if (message.type === 'assistant' && isSkillContextEcho(message.content)) return Promise.resolve();
    const key = `${conversationId}:${message.id}`;
    const previous = ctx.reg.persistChains.get(key) ?? Promise.resolve();
    const user = message.type === 'user';
    const next = previous.then(async () => {
      try {
        await ctx.invoke('save_message', {
          id: message.id,
          conversationId,
          role: user ? 'user' : 'assistant',
          content: message.content,
          model: null,
          timestamp: message.timestamp,
          metadata: messageMetadata(message),
          provider: user ? null : (message.provider ?? agentType),
        });
      } catch (error) {
        console.warn('[AgentStore] Failed to persist agent message:', error);
      }
    });
    ctx.reg.persistChains.set(key, next);
    void next.then(() => {
      if (ctx.reg.persistChains.get(key) === next) ctx.reg.persistChains.delete(key);
    });
    return next;
  };

  // Appends to the live transcript (or replaces the message of that id) and writes it.
  const appendMessage = (sessionId: string, message: AgentMessage, options: { persist?: boolean } = {}) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    let stored = message;
    if (message.type === 'assistant') {
      if (isSkillContextEcho(message.content)) return;
      stored = { ...message, content: stripAgentMarkup(message.content) };
    }
    const at = session.messages.findIndex((m) => m.id === message.id);
    const messages = at >= 0 ? session.messages.map((m, i) => (i === at ? stored : m)) : [...session.messages, stored];
    ctx.updateSession(sessionId, { messages });
    if (options.persist !== false && session.role === 'serving') {
      void persistAgentMessage(session.conversationId, session.info.agentType, stored);
    }
  };

  const loadAgentHistory = async (conversationId: string): Promise<LoadedHistory> => {
    try {
      const rows = await ctx.invoke<MessageRow[]>('get_messages', { conversationId, limit: kHistoryLoadLimit });
      const list = Array.isArray(rows) ? rows : [];
      return { messages: list.map(messageFromRow), continuity: continuityContext(list) };
    } catch (error) {
      console.warn('[AgentStore] Failed to load persisted agent history:', error);
      return { messages: [], continuity: '' };
    }
  };

  const hydratePersistedHistory = async (conversationId: string) => {
    const { messages } = await loadAgentHistory(conversationId);
    ctx.set({ persistedMessages: { ...ctx.get().persistedMessages, [conversationId]: messages } });
  };

  const liveSessionOf = (conversationId: string): AgentSessionState | undefined => {
    const sessions = Object.values(ctx.get().sessions).filter((s) => s.conversationId === conversationId);
    return sessions.find((s) => s.role === 'serving') ?? sessions[0];
  };

  const getMessagesForConversation = (conversationId: string): AgentMessage[] =>
    mergeTranscript(ctx.get().persistedMessages[conversationId] ?? [], liveSessionOf(conversationId)?.messages ?? []);

  const readConversation = async (conversationId: string, profileId?: string | null) =>
    ctx.invoke<AgentConversationRow | null>('get_agent_conversation', {
      profileId: profileId ?? ctx.deps.activeProfileId(),
      id: conversationId,
    });

  const persistUnstoredTranscript = async (conversationId: string) => {
    try {
      const [{ messages: stored }, row] = await Promise.all([loadAgentHistory(conversationId), readConversation(conversationId)]);
      if (!row) return;
      const metadata = readAgentMetadata(row.agent_metadata);
      const storedIds = new Set(stored.map((m) => m.id));
      const pending = metadata.pendingBootstrapMessages ?? [];
      const pendingIds = new Set(pending.map((m) => m.id));
      const unstored = getMessagesForConversation(conversationId).filter((m) => !storedIds.has(m.id) && !pendingIds.has(m.id));
      if (unstored.length === 0) return;
      const merged = [...pending, ...unstored].sort((a, b) => a.timestamp - b.timestamp).slice(-kPendingBootstrapLimit);
      await ctx.invoke('set_agent_conversation_metadata', {
        id: conversationId,
        agentMetadata: writeAgentMetadata({ ...metadata, pendingBootstrapMessages: merged }),
      });
    } catch (error) {
      console.warn('[AgentStore] Failed to keep the unstored transcript:', error);
    }
  };

  const clearSessionMessages = async (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    // The stored history goes first: a refusal leaves the transcript and reaches the caller.
    await ctx.invoke('clear_conversation_history', {
      profileId: session.profileId ?? ctx.deps.activeProfileId(),
      conversationId: session.conversationId,
    });
    ctx.updateSession(sessionId, { messages: [] });
    ctx.set({ persistedMessages: { ...ctx.get().persistedMessages, [session.conversationId]: [] } });
  };

  const appendSessionNotice = (sessionId: string, text: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    appendMessage(sessionId, { id: ctx.uuid(), type: 'notice', content: text, timestamp: ctx.now(), provider: session.info.agentType });
  };

  const addErrorMessage = (sessionId: string, text: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const content = `[${agentDisplayName(session.info.agentType)}] ${text}`;
    const last = session.messages[session.messages.length - 1];
    if (!(last?.type === 'error' && last.content === content)) {
      appendMessage(sessionId, { id: ctx.uuid(), type: 'error', content, timestamp: ctx.now() });
    }
    ctx.updateSession(sessionId, { error: content });
  };

  // The partial answer of a running turn, kept under one id so a reload shows it.
  const persistStreamingDraft = (sessionId: string, options: { replay?: boolean; skipping?: boolean } = {}) => {
    const session = ctx.session(sessionId);
    if (!session || !session.conversationId || options.replay || options.skipping) return;
    const text = session.streamingContent;
    if (text === '' || isSkillContextEcho(text)) return;
    const id = session.assistantDraftMessageId ?? ctx.uuid();
    if (session.assistantDraftMessageId !== id) ctx.updateSession(sessionId, { assistantDraftMessageId: id });
    void persistAgentMessage(session.conversationId, session.info.agentType, {
      id,
      type: 'assistant',
      content: stripAgentMarkup(text),
      timestamp: ctx.now(),
    });
  };

  return {
    persistAgentMessage,
    appendMessage,
    loadAgentHistory,
    hydratePersistedHistory,
    getMessagesForConversation,
    readConversation,
    persistUnstoredTranscript,
    clearSessionMessages,
    appendSessionNotice,
    addErrorMessage,
    persistStreamingDraft,
  };
}

export type Persistence = ReturnType<typeof createPersistence>;
