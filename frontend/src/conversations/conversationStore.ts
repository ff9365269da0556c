// The page's memory of chat conversations: per profile, the conversations, their messages and
// what streams into them. The backend is the record; every change goes through a command and
// the store keeps what the screens show. An operation on a conversation works on the state of
// the profile that holds it, so a turn that ends after a profile switch lands where it began.
import { routingPreferenceOf, kDefaultChatModel, type RoutingPreference } from '../core/chatSettings';
import { createProfileScopedStore, kNoProfileKey, profileKey, type ScopedSlot } from '../core/profileScopedStore';
import type { ChatCommands, ConversationRow } from './commands';
import {
  encodeMetadata,
  derivedTitle,
  kMaxChatMessages,
  messageFromRow,
  reconcileToolMessages,
  type ChatMessage,
} from './messages';
import type { CompactedSummary } from './chatCompaction';
import { createSummaryKeeper, encodeSummaryRow, storedSummaryIn, summaryRowId } from './summaryRow';

export const kNewChatTitle = 'New Chat';
export const kMaxEvictableConversations = 50;
export const kHydrationCandidates = 30;
export const kHydrationWorkers = 6;
export const kSaveFailedText = 'Failed to save message. Chat history may be incomplete.';

export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  selectedModel: string;
  selectedProvider: string | null;
  projectRoot: string | null;
  isArchived: boolean;
  employeeId: string | null;
  privileged: boolean;
  routingPreference: RoutingPreference | null;
}

export interface StreamSegment {
  content: string;
  thinking: string;
}

export interface ConversationState {
  conversations: Conversation[];
  activeConversationId: string | null;
  messages: Record<string, ChatMessage[]>;
  messagesHydrated: Record<string, true>;
  loading: Record<string, boolean>;
  rlmProcessing: Record<string, boolean>;
  error: string | null;
  streamingContent: Record<string, string>;
  streamingThinking: Record<string, string>;
  streamingSegments: Record<string, Record<string, StreamSegment>>;
  streamingStalled: Record<string, boolean>;
  reasoningEffort: Record<string, unknown>;
}

export const initialConversationState = (): ConversationState => ({
  conversations: [],
  activeConversationId: null,
  messages: {},
  messagesHydrated: {},
  loading: {},
  rlmProcessing: {},
  error: null,
  streamingContent: {},
  streamingThinking: {},
  streamingSegments: {},
  streamingStalled: {},
  reasoningEffort: {},
});

export function conversationFromRow(row: ConversationRow): Conversation {
  return {
    id: row.id,
    title: row.title,
    createdAt: row.created_at,
    selectedModel: row.selected_model || kDefaultChatModel,
    selectedProvider: row.selected_provider ?? null,
    projectRoot: row.project_root ?? null,
    isArchived: row.is_archived === true || row.is_archived === 1,
    employeeId: row.employee_id ?? null,
    privileged: row.privileged === true || row.privileged === 1,
    routingPreference: routingPreferenceOf(row.routing_preference),
  };
}

export class ConversationIdTakenError extends Error {
  constructor(readonly conversationId: string) {
    super(`Conversation ${conversationId} already exists locally as an agent thread or in another profile.`);
    this.name = 'ConversationIdTakenError';
  }
}

export interface ConversationStoreDeps {
  commands: ChatCommands;
  activeProfileId: () => string | null;
  profileInitialized: () => boolean;
  onActiveProfileChange?: (listener: () => void) => () => void;
  routingPreference: () => RoutingPreference;
  hydratePrivilege: (id: string, privileged: boolean) => void;
  listen?: (event: string, callback: (event: { payload: unknown }) => void) => Promise<() => void>;
  newId?: () => string;
  now?: () => number;
  // A loaded conversation's stored compaction summary (null when it was cleared).
  onStoredSummary?: (id: string, summary: CompactedSummary | null) => void;
}

type Slot = ScopedSlot<ConversationState>;

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _removed, ...rest } = map;
  return rest;
}

function messageText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function createConversationStore(deps: ConversationStoreDeps) {
  const scoped = createProfileScopedStore(initialConversationState, deps.activeProfileId, deps.onActiveProfileChange);
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;
  const { commands } = deps;

  // Shared by every profile: conversation ids are unique across them.
  const lastAccess = new Map<string, number>();
  const pins = new Map<string, number>();
  const inFlight = new Map<string, Promise<void>>();
  const passes = new Map<string, Promise<void>>();
  let progressSubscribed = false;
  // Per conversation: the stored messages its compaction summary stands for.
  const compactedIds = new Map<string, Set<string>>();
  // The save of each message still under way: the backend takes commands in flight in no fixed
  // order, so a message's next save waits for it, and the version saved last is the one stored.
  const saving = new Map<string, Promise<void>>();
  // Saves the summary row again before the stored-message cap would take it.
  const summaries = createSummaryKeeper({
    save: (args) => commands.saveMessage(args),
    now,
    onTrimmed: (id, ids) => compactedIds.set(id, new Set(ids)),
  });

  const holds = (state: ConversationState, id: string) =>
    id in state.messages || state.conversations.some((conversation) => conversation.id === id);

  // The state of the profile that holds the conversation: the active one first.
  const slotFor = (id: string | null | undefined): Slot => {
    const active = scoped.active();
    if (id === null || id === undefined || holds(active.state, id)) return active;
    for (const [key, state] of scoped.entries()) {
      if (key !== scoped.activeKey() && holds(state, id)) return scoped.forProfile(key === kNoProfileKey ? null : key);
    }
    return active;
  };
  const activeId = (id?: string | null) => id ?? scoped.active().state.activeConversationId;

  const evict = (slot: Slot) => {
    const state = slot.state;
    const candidates = Object.keys(state.messagesHydrated).filter(
      (id) =>
        id !== state.activeConversationId &&
        (pins.get(id) ?? 0) === 0 &&
        !inFlight.has(id) &&
        state.loading[id] !== true &&
        !state.streamingContent[id] &&
        !state.streamingThinking[id],
    );
    if (candidates.length <= kMaxEvictableConversations) return;
    candidates.sort((a, b) => (lastAccess.get(a) ?? 0) - (lastAccess.get(b) ?? 0));
    const evicted = candidates.slice(0, candidates.length - kMaxEvictableConversations);
    slot.setState((current) => {
      const messages = { ...current.messages };
      const messagesHydrated = { ...current.messagesHydrated };
      for (const id of evicted) {
        delete messages[id];
        delete messagesHydrated[id];
      }
      return { messages, messagesHydrated };
    });
  };

  const patchConversation = (slot: Slot, id: string, patch: Partial<Conversation>) =>
    slot.setState((state) => ({
      conversations: state.conversations.map((conversation) =>
        conversation.id === id ? { ...conversation, ...patch } : conversation,
      ),
    }));

  const nextActiveAfter = (state: ConversationState, id: string): string | null =>
    state.activeConversationId !== id
      ? state.activeConversationId
      : (state.conversations.find((conversation) => conversation.id !== id && !conversation.isArchived)?.id ?? null);

  const updateMessages = (id: string, change: (list: ChatMessage[]) => ChatMessage[]) => {
    const slot = slotFor(id);
    slot.setState((state) => ({ messages: { ...state.messages, [id]: change(state.messages[id] ?? []) } }));
  };

  const load = (id: string, merge: boolean): Promise<void> => {
    const running = inFlight.get(id);
    if (running !== undefined) return running;
    lastAccess.set(id, now());
    const work = (async () => {
      try {
        const rows = await commands.getMessages(id, kMaxChatMessages);
        const stored = storedSummaryIn(id, rows);
        if (stored !== null) compactedIds.set(id, new Set([...(compactedIds.get(id) ?? []), ...stored.compactedIds]));
        void summaries.loaded(id, rows);
        const hidden = compactedIds.get(id);
        const summaryId = summaryRowId(id);
        // One pass over the rows, into the one list the conversation keeps.
        const messages: ChatMessage[] = [];
        for (const row of rows) if (row.id !== summaryId && hidden?.has(row.id) !== true) messages.push(messageFromRow(row));
        const loaded = reconcileToolMessages(messages);
        if (stored !== null) deps.onStoredSummary?.(id, stored.summary);
        const slot = slotFor(id);
        slot.setState((state) => {
          let list = loaded;
          const present = state.messages[id]?.filter((message) => hidden?.has(message.id) !== true);
          if (merge && present !== undefined && present.length > 0) {
            const known = new Set(loaded.map((message) => message.id));
            list = [...loaded, ...present.filter((message) => !known.has(message.id))].slice(-kMaxChatMessages);
          }
          return {
            messages: { ...state.messages, [id]: list },
            messagesHydrated: { ...state.messagesHydrated, [id]: true },
          };
        });
        inFlight.delete(id);
        evict(slot);
      } catch (error) {
        console.warn(`Failed to load messages for conversation ${id}`, error);
      } finally {
        inFlight.delete(id);
      }
    })();
    inFlight.set(id, work);
    return work;
  };

  const ensureMessagesLoaded = (id: string): Promise<void> => {
    if (slotFor(id).state.messagesHydrated[id] === true) return Promise.resolve();
    return load(id, true);
  };

  const hydrateInBackground = (slot: Slot, key: string): Promise<void> => {
    const running = passes.get(key);
    if (running !== undefined) return running;
    const state = slot.state;
    const ids = state.conversations.filter((c) => state.messagesHydrated[c.id] !== true).map((c) => c.id);
    let candidates = ids.slice(0, kHydrationCandidates);
    const active = state.activeConversationId;
    if (active !== null && state.messagesHydrated[active] !== true) {
      candidates = [active, ...candidates.filter((id) => id !== active)].slice(0, kHydrationCandidates);
    }
    let next = 0;
    const worker = async () => {
      while (next < candidates.length) await ensureMessagesLoaded(candidates[next++]!);
    };
    const pass = Promise.all(Array.from({ length: Math.min(kHydrationWorkers, candidates.length) }, worker)).then(
      () => {
        passes.delete(key);
      },
    );
    passes.set(key, pass);
    return pass;
  };

  const createConversationWithModel = async (
    title: string,
    model: string,
    projectRoot?: string | null,
    provider?: string | null,
    employeeId?: string | null,
  ): Promise<Conversation> => {
    const id = newId();
    const routingPreference = deps.routingPreference();
    const slot = scoped.active();
    const profileId = deps.activeProfileId();
    try {
      await commands.createConversation({
        id,
        title,
        selectedModel: model,
        selectedProvider: provider ?? null,
        projectRoot: projectRoot ?? null,
        employeeId: employeeId ?? null,
        routingPreference,
        ...(profileId !== null ? { profileId } : {}),
      });
    } catch (error) {
      console.warn('Failed to persist conversation', error);
    }
    const conversation: Conversation = {
      id,
      title,
      createdAt: now(),
      selectedModel: model,
      selectedProvider: provider ?? null,
      projectRoot: projectRoot ?? null,
      isArchived: false,
      employeeId: employeeId ?? null,
      privileged: false,
      routingPreference,
    };
    lastAccess.set(id, now());
    slot.setState((state) => ({
      conversations: [conversation, ...state.conversations],
      messages: { ...state.messages, [id]: [] },
      messagesHydrated: { ...state.messagesHydrated, [id]: true },
      activeConversationId: id,
    }));
    return conversation;
  };

  // Into the named profile's state (a chat another profile owns), the active one's without one.
  const upsertFromDb = (row: ConversationRow, profileId?: string | null): Conversation => {
    const conversation = conversationFromRow(row);
    const slot = profileId === undefined ? scoped.active() : scoped.forProfile(profileId);
    if (conversation.privileged) deps.hydratePrivilege(conversation.id, true);
    slot.setState((state) => ({
      conversations: [conversation, ...state.conversations.filter((c) => c.id !== conversation.id)],
      messages: conversation.id in state.messages ? state.messages : { ...state.messages, [conversation.id]: [] },
    }));
    return conversation;
  };

  const dropEntries = (state: ConversationState, id: string): Partial<ConversationState> => ({
    conversations: state.conversations.filter((conversation) => conversation.id !== id),
    activeConversationId: state.activeConversationId === id ? null : state.activeConversationId,
    messages: without(state.messages, id),
    messagesHydrated: without(state.messagesHydrated, id),
    loading: without(state.loading, id),
    rlmProcessing: without(state.rlmProcessing, id),
    streamingContent: without(state.streamingContent, id),
    streamingThinking: without(state.streamingThinking, id),
    streamingSegments: without(state.streamingSegments, id),
    streamingStalled: without(state.streamingStalled, id),
    reasoningEffort: without(state.reasoningEffort, id),
  });

  const appendStreaming = (kind: 'content' | 'thinking', chunk: string, id?: string | null, segmentKey?: string) => {
    const target = activeId(id);
    if (target === null) return;
    slotFor(target).setState((state) => {
      if (segmentKey === undefined) {
        const field = kind === 'content' ? 'streamingContent' : 'streamingThinking';
        return { [field]: { ...state[field], [target]: (state[field][target] ?? '') + chunk } };
      }
      const segments = state.streamingSegments[target] ?? {};
      const segment = segments[segmentKey] ?? { content: '', thinking: '' };
      return {
        streamingSegments: {
          ...state.streamingSegments,
          [target]: { ...segments, [segmentKey]: { ...segment, [kind]: segment[kind] + chunk } },
        },
      };
    });
  };

  const api = {
    scoped,
    view: scoped.view,
    state: () => scoped.active().state,
    // Reading.
    conversations: () => scoped.active().state.conversations,
    activeConversationId: () => scoped.active().state.activeConversationId,
    activeConversation: (): Conversation | null => {
      const state = scoped.active().state;
      return state.conversations.find((c) => c.id === state.activeConversationId) ?? null;
    },
    messages: (): ChatMessage[] => {
      const id = scoped.active().state.activeConversationId;
      return id === null ? [] : (scoped.active().state.messages[id] ?? []);
    },
    getMessagesFor: (id: string): ChatMessage[] => slotFor(id).state.messages[id] ?? [],
    isKnownEmpty: (id: string) => {
      const state = slotFor(id).state;
      return state.messagesHydrated[id] === true && (state.messages[id]?.length ?? 0) === 0;
    },
    findConversation: (id: string): Conversation | null =>
      slotFor(id).state.conversations.find((c) => c.id === id) ?? null,
    profileIdOwning: (id: string): string | null => {
      for (const [key, state] of scoped.entries()) if (holds(state, id)) return key === kNoProfileKey ? null : key;
      return null;
    },
    isLoading: () => api.getLoadingFor(scoped.active().state.activeConversationId),
    getLoadingFor: (id: string | null) => id !== null && slotFor(id).state.loading[id] === true,
    isRLMProcessing: () => api.getRLMProcessingFor(scoped.active().state.activeConversationId),
    getRLMProcessingFor: (id: string | null) => id !== null && slotFor(id).state.rlmProcessing[id] === true,
    error: () => scoped.active().state.error,
    streamingContent: () => api.getStreamingContentFor(scoped.active().state.activeConversationId),
    getStreamingContentFor: (id: string | null) => (id === null ? '' : (slotFor(id).state.streamingContent[id] ?? '')),
    streamingThinking: () => api.getStreamingThinkingFor(scoped.active().state.activeConversationId),
    getStreamingThinkingFor: (id: string | null) =>
      id === null ? '' : (slotFor(id).state.streamingThinking[id] ?? ''),
    getStreamingSegmentsFor: (id: string) =>
      Object.entries(slotFor(id).state.streamingSegments[id] ?? {}).map(([key, segment]) => ({ key, ...segment })),
    streamingStalled: () => api.getStreamingStalledFor(scoped.active().state.activeConversationId),
    getStreamingStalledFor: (id: string | null) => id !== null && slotFor(id).state.streamingStalled[id] === true,
    getRoutingPreference: (id: string) => api.findConversation(id)?.routingPreference ?? null,
    getReasoningEffort: (id: string) => slotFor(id).state.reasoningEffort[id],

    // Conversations.
    createConversation: (title = kNewChatTitle, projectRoot?: string | null) =>
      createConversationWithModel(title, kDefaultChatModel, projectRoot),
    createConversationWithModel,
    async adoptCloudConversation(input: {
      id: string;
      title: string;
      model?: string;
      employeeId: string;
      createdAt?: number;
    }): Promise<Conversation> {
      const known = api.findConversation(input.id);
      if (known !== null) return known;
      let row: ConversationRow | null = null;
      try {
        row = await commands.createConversation({
          id: input.id,
          title: input.title,
          selectedModel: input.model ?? kDefaultChatModel,
          selectedProvider: 'tavro',
          employeeId: input.employeeId,
          routingPreference: deps.routingPreference(),
          createdAt: input.createdAt ?? null,
        });
      } catch (error) {
        const existing = await commands.getConversation(input.id);
        if (existing === null || existing === undefined) {
          if (/unique constraint failed/i.test(messageText(error))) throw new ConversationIdTakenError(input.id);
          throw error;
        }
        row = existing;
      }
      return upsertFromDb(
        row ?? {
          id: input.id,
          title: input.title,
          created_at: input.createdAt ?? now(),
          selected_model: input.model ?? kDefaultChatModel,
          selected_provider: 'tavro',
          employee_id: input.employeeId,
          routing_preference: deps.routingPreference(),
        },
      );
    },
    ensureConversationKnown: async (id: string, profileId: string) => {
      if (api.profileIdOwning(id) !== null || holds(scoped.active().state, id)) return;
      const row = await commands.getConversation(id, profileId);
      if (row === null || row === undefined) return;
      const conversation = conversationFromRow(row);
      scoped.forProfile(profileId).setState((state) => ({
        conversations: [conversation, ...state.conversations.filter((c) => c.id !== id)],
      }));
    },
    setActiveConversation: (id: string | null) => {
      if (id !== null) lastAccess.set(id, now());
      scoped.active().setState({ activeConversationId: id });
    },
    async archiveConversation(id: string) {
      try {
        await commands.archiveConversation(id);
      } catch (error) {
        console.warn('Failed to archive conversation', error);
      }
      const slot = slotFor(id);
      slot.setState((state) => ({
        activeConversationId: nextActiveAfter(state, id),
        conversations: state.conversations.map((c) => (c.id === id ? { ...c, isArchived: true } : c)),
      }));
    },
    removeLocal: (id: string) => {
      slotFor(id).setState((state) => ({
        activeConversationId: nextActiveAfter(state, id),
        conversations: state.conversations.filter((c) => c.id !== id),
      }));
    },
    // Answers whether the title was stored; one the backend refused stays off the screen too, so the
    // list never shows a title a reload would take back.
    async updateConversationTitle(id: string, title: string): Promise<boolean> {
      const slot = slotFor(id);
      try {
        await commands.updateConversation(id, { title });
      } catch (error) {
        console.warn('Failed to update conversation title', error);
        return false;
      }
      patchConversation(slot, id, { title });
      return true;
    },
    async updateConversationSelection(id: string, model: string, provider?: string) {
      const slot = slotFor(id);
      try {
        if (provider !== undefined) {
          await commands.switchThreadProvider({ threadId: id, targetProvider: provider, targetModel: model });
        } else await commands.updateConversation(id, { selectedModel: model });
      } catch (error) {
        console.warn('Failed to update conversation selection', error);
        return;
      }
      patchConversation(slot, id, {
        selectedModel: model,
        ...(provider !== undefined ? { selectedProvider: provider } : {}),
      });
    },
    async updateConversationRoutingPreference(id: string, preference: RoutingPreference | null) {
      const slot = slotFor(id);
      try {
        await commands.updateConversation(id, { routingPreference: preference });
      } catch (error) {
        console.warn('Failed to update routing preference', error);
        return;
      }
      patchConversation(slot, id, { routingPreference: preference });
    },
    setReasoningEffort: (id: string, value: unknown) =>
      slotFor(id).setState((state) => ({ reasoningEffort: { ...state.reasoningEffort, [id]: value } })),
    applyRuntimeBindingSync: (id: string, provider: string, model: string) =>
      patchConversation(slotFor(id), id, { selectedProvider: provider, selectedModel: model }),
    dropFromCache: (id: string) => {
      slotFor(id).setState((state) => dropEntries(state, id));
      lastAccess.delete(id);
      pins.delete(id);
    },
    forgetByEmployee: (employeeId: string) => {
      for (const c of scoped.active().state.conversations.filter((c) => c.employeeId === employeeId))
        api.dropFromCache(c.id);
    },
    upsertFromDb,
    // Answers the id of the chat it made for an empty history, null when it made none.
    async loadHistory(): Promise<string | null> {
      if (deps.profileInitialized() && deps.activeProfileId() === null) {
        scoped.reset(null);
        return null;
      }
      const profileId = deps.activeProfileId();
      const slot = scoped.forProfile(profileId);
      const stillActive = () => deps.activeProfileId() === profileId;
      try {
        const rows = await commands.listConversations({ kind: 'chat' });
        const conversations = rows.map(conversationFromRow);
        for (const conversation of conversations)
          if (conversation.privileged) deps.hydratePrivilege(conversation.id, true);
        slot.setState((state) => ({
          conversations,
          activeConversationId:
            state.activeConversationId === null && conversations.length > 0
              ? conversations[0]!.id
              : state.activeConversationId,
        }));
        const made = conversations.length === 0 && stillActive() ? await api.createConversation() : null;
        void hydrateInBackground(slot, profileKey(profileId));
        return made?.id ?? null;
      } catch (error) {
        console.warn('Unable to load history', error);
        if (slot.state.conversations.length === 0 && stillActive()) return (await api.createConversation()).id;
        return null;
      }
    },
    async clearHistory(id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      // The view empties only once the backend has; a failure reaches the caller to show.
      await commands.clearConversationHistory(target);
      slotFor(target).setState((state) => ({
        messages: { ...state.messages, [target]: [] },
        streamingContent: without(state.streamingContent, target),
        streamingThinking: without(state.streamingThinking, target),
        streamingSegments: without(state.streamingSegments, target),
        loading: without(state.loading, target),
        rlmProcessing: without(state.rlmProcessing, target),
      }));
    },
    async clearAllHistory() {
      // A failure changes nothing here and reaches the caller, so a failed clear never looks done.
      try {
        await commands.clearAllHistory();
      } catch (error) {
        console.warn('Unable to clear all history', error);
        throw error;
      }
      scoped.reset(deps.activeProfileId());
      await api.createConversation();
    },
    resetSessionState: () => {
      scoped.resetAll();
      lastAccess.clear();
      pins.clear();
    },

    // Messages.
    loadMessagesFor: (id: string) => load(id, false),
    ensureMessagesLoaded,
    hydrateInBackground: () => hydrateInBackground(scoped.active(), scoped.activeKey()),
    pinMessages: (id: string) => pins.set(id, (pins.get(id) ?? 0) + 1),
    unpinMessages: (id: string) => {
      const count = (pins.get(id) ?? 0) - 1;
      if (count > 0) pins.set(id, count);
      else pins.delete(id);
    },
    awaitMessageHydration: async () => {
      await passes.get(scoped.activeKey());
    },
    addMessage(message: ChatMessage, id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      const slot = slotFor(target);
      lastAccess.set(target, now());
      evict(slot);
      updateMessages(target, (list) => [...list, message].slice(-kMaxChatMessages));
      const conversation = slot.state.conversations.find((c) => c.id === target);
      if (message.role === 'user' && conversation?.title === kNewChatTitle) {
        void api.updateConversationTitle(target, derivedTitle(message.content));
      }
    },
    updateMessage(messageId: string, patch: Partial<ChatMessage>, id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      updateMessages(target, (list) => list.map((m) => (m.id === messageId ? { ...m, ...patch } : m)));
    },
    removeMessage(messageId: string, id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      updateMessages(target, (list) => list.filter((m) => m.id !== messageId));
    },
    setMessages: (id: string, list: ChatMessage[]) => updateMessages(id, () => list.slice(-kMaxChatMessages)),
    // Stores the summary with the messages; the ids it stands for add to those of earlier ones.
    async saveCompactedSummary(id: string, summary: CompactedSummary | null, newlyCompacted: readonly string[]) {
      const ids = new Set([...(compactedIds.get(id) ?? []), ...newlyCompacted]);
      compactedIds.set(id, ids);
      await commands.saveMessage({
        id: summaryRowId(id),
        conversationId: id,
        role: 'system',
        content: summary?.content ?? '',
        model: null,
        // Never older than now nor than the rows it sits among: it must not fall behind the rows saved since.
        timestamp: summaries.stampFor(id, (slotFor(id).state.messages[id] ?? []).map((message) => message.timestamp)),
        metadata: encodeSummaryRow({ summary, compactedIds: [...ids] }),
        provider: null,
      });
      summaries.stored(id, summary, [...ids]);
    },
    clearMessages(id?: string | null) {
      const target = activeId(id);
      if (target !== null) updateMessages(target, () => []);
    },
    async persistMessage(message: ChatMessage, id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      const slot = slotFor(target);
      const conversation = slot.state.conversations.find((c) => c.id === target);
      const provider = message.role === 'user' ? null : (message.provider ?? conversation?.selectedProvider ?? null);
      const key = `${target}\u0000${message.id}`;
      const earlier = saving.get(key);
      const send = async () => {
        await commands.saveMessage({
          id: message.id,
          conversationId: target,
          role: message.role,
          content: message.content,
          model: message.modelId ?? null,
          timestamp: message.timestamp,
          metadata: encodeMetadata(message),
          provider,
        });
        await summaries.saved(target, message.timestamp);
      };
      const save = (earlier === undefined ? send() : earlier.then(send)).catch((error: unknown) => {
        console.error('[conversationStore] Failed to persist message:', error);
        slot.setState({ error: kSaveFailedText });
      });
      saving.set(key, save);
      await save;
      if (saving.get(key) === save) saving.delete(key);
    },

    // Turn state.
    setLoading(flag: boolean, id?: string | null) {
      const target = activeId(id);
      if (target !== null) slotFor(target).setState((s) => ({ loading: { ...s.loading, [target]: flag } }));
    },
    setRLMProcessing(flag: boolean, id?: string | null) {
      const target = activeId(id);
      if (target !== null)
        slotFor(target).setState((s) => ({ rlmProcessing: { ...s.rlmProcessing, [target]: flag } }));
    },
    setError: (error: string | null) => scoped.active().setState({ error }),
    appendStreamingContent: (chunk: string, id?: string | null, segmentKey?: string) =>
      appendStreaming('content', chunk, id, segmentKey),
    appendStreamingThinking: (chunk: string, id?: string | null, segmentKey?: string) =>
      appendStreaming('thinking', chunk, id, segmentKey),
    clearStreamingContent(id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      slotFor(target).setState((s) => ({
        streamingContent: without(s.streamingContent, target),
        streamingSegments: without(s.streamingSegments, target),
      }));
    },
    clearStreamingSegment(id: string, segmentKey: string) {
      slotFor(id).setState((s) => {
        const segments = s.streamingSegments[id];
        if (segments === undefined) return {};
        return { streamingSegments: { ...s.streamingSegments, [id]: without(segments, segmentKey) } };
      });
    },
    finalizeStreaming(id?: string | null) {
      const target = activeId(id);
      if (target === null) return;
      slotFor(target).setState((s) => ({
        streamingContent: without(s.streamingContent, target),
        streamingThinking: without(s.streamingThinking, target),
        streamingSegments: without(s.streamingSegments, target),
        streamingStalled: without(s.streamingStalled, target),
      }));
    },
    setStreamingStalled(flag: boolean, id?: string | null) {
      const target = activeId(id);
      if (target !== null)
        slotFor(target).setState((s) => ({ streamingStalled: { ...s.streamingStalled, [target]: flag } }));
    },
    appendToolCallPartial(toolCallId: string, chunk: string, id?: string | null) {
      let target = id ?? null;
      if (target === null) {
        search: for (const [, state] of scoped.entries()) {
          for (const [conversationId, list] of Object.entries(state.messages)) {
            if (list.some((m) => m.type === 'tool_call' && m.toolCall?.toolCallId === toolCallId)) {
              target = conversationId;
              break search;
            }
          }
        }
      }
      if (target === null) return;
      updateMessages(target, (list) =>
        list.map((m) =>
          m.type === 'tool_call' && m.toolCall?.toolCallId === toolCallId
            ? { ...m, toolCall: { ...m.toolCall, partialResult: (m.toolCall.partialResult ?? '') + chunk } }
            : m,
        ),
      );
    },
    // Shell progress chunks of a running command go into its tool call; one subscription per page.
    async subscribeShellProgress(): Promise<void> {
      if (progressSubscribed || deps.listen === undefined) return;
      progressSubscribed = true;
      try {
        await deps.listen('shell://progress', ({ payload }) => {
          const fields = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
          if (typeof fields.toolCallId === 'string' && typeof fields.chunk === 'string')
            api.appendToolCallPartial(fields.toolCallId, fields.chunk);
        });
      } catch (error) {
        progressSubscribed = false; // a later start tries again
        throw error;
      }
    },
  };
  return api;
}

export type ConversationStore = ReturnType<typeof createConversationStore>;
