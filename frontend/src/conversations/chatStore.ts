// The chat-level state: the model the chat picker shows, composer text handed over by another
// panel, the message being retried, and the conversations other panels open through it.
import { kDefaultChatModel, type RoutingPreference } from '../core/chatSettings';
import { createProfileScopedStore } from '../core/profileScopedStore';
import type { ChatCommands } from './commands';
import type { Conversation } from './conversationStore';
import type { ChatMessage } from './messages';
import type { CompactedSummary } from './chatCompaction';

export interface ChatLevelConversation extends Conversation {
  compactedSummary?: string;
}

export interface ChatLevelState {
  conversations: ChatLevelConversation[];
  messages: Record<string, ChatMessage[]>;
  activeConversationId: string | null;
  selectedModel: string;
  isLoading: boolean;
  error: string | null;
  retryingMessageId: string | null;
  isCompacting: boolean;
  pendingInput: string | null;
  // Per conversation: what compaction replaced with a summary.
  compactedSummaries: Record<string, CompactedSummary>;
}

const initialChatLevelState = (): ChatLevelState => ({
  conversations: [],
  messages: {},
  activeConversationId: null,
  selectedModel: kDefaultChatModel,
  isLoading: false,
  error: null,
  retryingMessageId: null,
  isCompacting: false,
  pendingInput: null,
  compactedSummaries: {},
});

export interface ChatStoreDeps {
  commands: ChatCommands;
  activeProfileId: () => string | null;
  onActiveProfileChange?: (listener: () => void) => () => void;
  routingPreference: () => RoutingPreference;
  newId?: () => string;
  now?: () => number;
}

export function createChatStore(deps: ChatStoreDeps) {
  const scoped = createProfileScopedStore(initialChatLevelState, deps.activeProfileId, deps.onActiveProfileChange);
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;
  const state = () => scoped.active().state;
  const activeConversation = () => state().conversations.find((c) => c.id === state().activeConversationId) ?? null;

  return {
    scoped,
    view: scoped.view,
    selectedModel: () => activeConversation()?.selectedModel ?? state().selectedModel,
    async setModel(model: string, provider?: string) {
      const slot = scoped.active();
      slot.setState({ selectedModel: model });
      const conversation = activeConversation();
      if (conversation === null) return;
      const targetProvider = provider ?? conversation.selectedProvider ?? undefined;
      try {
        if (targetProvider !== undefined) {
          await deps.commands.switchThreadProvider({
            threadId: conversation.id,
            targetProvider,
            targetModel: model,
          });
        } else await deps.commands.updateConversation(conversation.id, { selectedModel: model });
      } catch (error) {
        console.warn('Failed to update conversation model', error);
        return;
      }
      slot.setState((s) => ({
        conversations: s.conversations.map((c) =>
          c.id === conversation.id
            ? { ...c, selectedModel: model, ...(targetProvider !== undefined ? { selectedProvider: targetProvider } : {}) }
            : c,
        ),
      }));
    },
    async createConversation(title = 'New Chat'): Promise<ChatLevelConversation> {
      const slot = scoped.active();
      const id = newId();
      const routingPreference = deps.routingPreference();
      const model = slot.state.selectedModel;
      try {
        await deps.commands.createConversation({ id, title, selectedModel: model, routingPreference });
      } catch (error) {
        console.warn('Failed to persist conversation', error);
      }
      const conversation: ChatLevelConversation = {
        id,
        title,
        createdAt: now(),
        selectedModel: model,
        selectedProvider: null,
        projectRoot: null,
        isArchived: false,
        employeeId: null,
        privileged: false,
        routingPreference,
      };
      slot.setState((s) => ({
        conversations: [conversation, ...s.conversations],
        messages: { ...s.messages, [id]: [] },
        activeConversationId: id,
      }));
      return conversation;
    },
    pendingInput: () => state().pendingInput,
    setPendingInput: (pendingInput: string | null) => scoped.active().setState({ pendingInput }),
    retryingMessageId: () => state().retryingMessageId,
    setRetrying: (retryingMessageId: string | null) => scoped.active().setState({ retryingMessageId }),
    getMessagesFor: (id: string) => state().messages[id] ?? [],
    conversations: () => state().conversations,
    activeConversationId: () => state().activeConversationId,
    applyRuntimeBindingSync: (id: string, provider: string, model: string) =>
      scoped.active().setState((s) => ({
        conversations: s.conversations.map((c) =>
          c.id === id ? { ...c, selectedProvider: provider, selectedModel: model } : c,
        ),
      })),
    resetSessionState: () => scoped.resetAll(),
    compactedSummaryRecord: (id: string): CompactedSummary | null => state().compactedSummaries[id] ?? null,
    compactedSummary: (id: string): string | null => state().compactedSummaries[id]?.content ?? null,
    // The profile is the one holding the conversation when it is not the active one.
    setCompactedSummary: (id: string, record: CompactedSummary | null, profileId?: string | null) =>
      (profileId === undefined || profileId === null ? scoped.active() : scoped.forProfile(profileId)).setState((s) => {
        const { [id]: _dropped, ...rest } = s.compactedSummaries;
        return { compactedSummaries: record === null ? rest : { ...rest, [id]: record } };
      }),
    isCompacting: () => state().isCompacting,
    setCompacting: (isCompacting: boolean) => scoped.active().setState({ isCompacting }),
    error: () => state().error,
    setError: (error: string | null) => scoped.active().setState({ error }),
  };
}

export type ChatStore = ReturnType<typeof createChatStore>;
