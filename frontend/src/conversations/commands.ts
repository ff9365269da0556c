// Typed wrappers of the conversation, message, input-history, draft and runtime-session
// commands. Each checks for the desktop bridge first: outside it a wrapper either refuses or
// answers its fixed empty value. Command failures reach the caller unchanged, the backend's
// "not available yet" text included.
import { commandBuilt } from '../bridge/availability';
import { needsDesktopError, type InvokeArgs } from '../bridge/invoke';
import type { ChatBridge } from '../core/chatBridge';
import type { RoutingPreference } from '../core/chatSettings';

export type { ChatBridge };

type Operations = 'Conversation operations' | 'Message operations' | 'Session operations' | 'Provider switching';

async function call<T>(bridge: ChatBridge, operations: Operations, command: string, args: InvokeArgs): Promise<T> {
  if (!bridge.desktop()) throw new Error(needsDesktopError(operations));
  return bridge.invoke<T>(command, args);
}

export interface ConversationRow {
  id: string;
  profile_id?: string | null;
  title: string;
  created_at: number;
  selected_model?: string | null;
  selected_provider?: string | null;
  project_root?: string | null;
  is_archived?: boolean | number;
  kind?: string;
  employee_id?: string | null;
  privileged?: boolean | number;
  routing_preference?: string | null;
}

export interface MessageRow {
  id: string;
  conversation_id: string;
  role: string;
  content: string;
  model?: string | null;
  timestamp: number;
  metadata?: string | null;
  provider?: string | null;
}

export interface RuntimeSessionRow {
  id: string;
  profile_id?: string | null;
  title: string;
  status: string;
  environment: string;
  context?: string | null;
  policy?: string | null;
  thread_id?: string | null;
  project_root?: string | null;
  created_at: number;
  updated_at: number;
  resumed_at?: number | null;
}

export interface SessionEventRow {
  id: string;
  session_id: string;
  event_type: string;
  title: string;
  content?: string | null;
  metadata?: string | null;
  status: string;
  created_at: number;
}

export interface NewConversation {
  id: string;
  title: string;
  selectedModel: string;
  selectedProvider?: string | null;
  projectRoot?: string | null;
  employeeId?: string | null;
  routingPreference?: RoutingPreference | null;
  createdAt?: number | null;
  profileId?: string;
}

export interface ConversationUpdate {
  title?: string;
  selectedModel?: string;
  selectedProvider?: string;
  routingPreference?: RoutingPreference | null;
}

export interface SaveMessageArgs {
  id: string;
  conversationId: string;
  role: string;
  content: string;
  model: string | null;
  timestamp: number;
  metadata: string | null;
  provider: string | null;
}

export function createChatCommands(bridge: ChatBridge) {
  const conv = <T>(command: string, args: InvokeArgs) => call<T>(bridge, 'Conversation operations', command, args);
  const msg = <T>(command: string, args: InvokeArgs) => call<T>(bridge, 'Message operations', command, args);
  const ses = <T>(command: string, args: InvokeArgs) => call<T>(bridge, 'Session operations', command, args);
  const profile = (given?: string) => given ?? bridge.requireProfileId();
  const newRecordProfile = async (given?: string) =>
    given ?? (bridge.profileIdForNewRecord ? bridge.profileIdForNewRecord() : bridge.requireProfileId());
  const nullable = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

  // A signed-in window without an active profile lists only the conversations that have none.
  const listingProfile = (): string | null => {
    const { activeProfileId, initialized, migrationPending } = bridge.profileState();
    if (activeProfileId === null && initialized && !migrationPending) return null;
    return bridge.requireProfileId();
  };

  return {
    createConversation: async (input: NewConversation) =>
      conv<ConversationRow>('create_conversation', {
        profileId: await newRecordProfile(input.profileId),
        id: input.id,
        title: input.title,
        selectedModel: input.selectedModel,
        selectedProvider: nullable(input.selectedProvider),
        projectRoot: nullable(input.projectRoot),
        employeeId: nullable(input.employeeId),
        routingPreference: nullable(input.routingPreference),
        createdAt: nullable(input.createdAt),
      }),
    listConversations: async (options: { kind?: string | null; projectRoot?: string | null; limit?: number | null } = {}) =>
      conv<ConversationRow[]>('list_conversations', {
        profileId: listingProfile(),
        kind: nullable(options.kind),
        projectRoot: nullable(options.projectRoot),
        limit: nullable(options.limit),
      }),
    getConversation: async (id: string, profileId?: string) =>
      conv<ConversationRow | null>('get_conversation', { id, profileId: profile(profileId) }),
    updateConversation: async (id: string, fields: ConversationUpdate) =>
      conv<unknown>('update_conversation', { id, ...fields }),
    setConversationPrivileged: async (id: string, privileged: boolean) =>
      conv<unknown>('set_conversation_privileged', { id, privileged }),
    archiveConversation: async (id: string) => conv<unknown>('archive_conversation', { id }),
    unarchiveConversation: async (id: string) => conv<unknown>('unarchive_conversation', { id }),
    deleteConversation: async (id: string) => conv<unknown>('delete_conversation', { profileId: profile(), id }),
    saveMessage: async (args: SaveMessageArgs) => msg<unknown>('save_message', { ...args }),
    // The backend has no default: the newest `limit` messages, every one for a negative limit.
    getMessages: async (conversationId: string, limit: number) => msg<MessageRow[]>('get_messages', { conversationId, limit }),
    clearConversationHistory: async (conversationId: string) =>
      msg<unknown>('clear_conversation_history', { profileId: profile(), conversationId }),
    // Outside the desktop a clear refuses on its own, with its reason.
    historyClearBuilt: () => (bridge.desktop() ? commandBuilt(bridge.invoke, 'clear_conversation_history') : Promise.resolve(true)),
    clearAllHistory: async () => msg<unknown>('clear_all_history', { profileId: profile() }),
    eraseAllConversationData: async () => msg<unknown>('erase_all_conversation_data', { profileId: profile() }),
    appendInputHistory: async (conversationId: string, content: string) => {
      if (!bridge.desktop()) return;
      await bridge.invoke('append_input_history', { conversationId, content });
    },
    getInputHistory: async (conversationId: string): Promise<string[]> => {
      if (!bridge.desktop()) return [];
      return bridge.invoke<string[]>('get_input_history', { conversationId });
    },
    getThreadDraft: async (threadId: string): Promise<string> => {
      if (!bridge.desktop()) return '';
      try {
        const draft = await bridge.invoke<unknown>('get_thread_draft', { threadId });
        return typeof draft === 'string' ? draft : '';
      } catch (error) {
        console.warn('[threads] Failed to read the thread draft:', error);
        return '';
      }
    },
    setThreadDraft: async (threadId: string, draft: string) => {
      if (!bridge.desktop()) return;
      try {
        await bridge.invoke('set_thread_draft', { threadId, draft });
      } catch (error) {
        console.warn('[threads] Failed to store the thread draft:', error);
      }
    },
    createRuntimeSession: async (input: {
      id: string;
      title: string;
      environment: string;
      threadId?: string | null;
      projectRoot?: string | null;
      policy?: string | null;
      profileId?: string;
    }) =>
      ses<RuntimeSessionRow>('create_runtime_session', {
        profileId: await newRecordProfile(input.profileId),
        id: input.id,
        title: input.title,
        environment: input.environment,
        threadId: nullable(input.threadId),
        projectRoot: nullable(input.projectRoot),
        policy: nullable(input.policy),
      }),
    listRuntimeSessions: async (limit?: number, threadId?: string | null) =>
      ses<RuntimeSessionRow[]>('list_runtime_sessions', {
        profileId: profile(),
        limit: nullable(limit),
        threadId: nullable(threadId),
      }),
    updateRuntimeSession: async (input: {
      id: string;
      title?: string;
      status?: string;
      context?: string;
      policy?: string;
      threadId?: string;
      profileId?: string;
    }) =>
      ses<unknown>('update_runtime_session', {
        profileId: profile(input.profileId),
        id: input.id,
        title: nullable(input.title),
        status: nullable(input.status),
        context: nullable(input.context),
        policy: nullable(input.policy),
        threadId: nullable(input.threadId),
      }),
    resumeRuntimeSession: async (id: string) => ses<unknown>('resume_runtime_session', { profileId: profile(), id }),
    deleteRuntimeSession: async (id: string) => ses<unknown>('delete_runtime_session', { profileId: profile(), id }),
    addSessionEvent: async (input: {
      id: string;
      sessionId: string;
      eventType: string;
      title: string;
      content?: string | null;
      metadata?: string | null;
      status?: string | null;
      profileId?: string;
    }) =>
      ses<SessionEventRow>('add_session_event', {
        profileId: profile(input.profileId),
        id: input.id,
        sessionId: input.sessionId,
        eventType: input.eventType,
        title: input.title,
        content: nullable(input.content),
        metadata: nullable(input.metadata),
        status: nullable(input.status),
      }),
    getSessionEvents: async (sessionId: string, limit?: number) =>
      ses<SessionEventRow[]>('get_session_events', { profileId: profile(), sessionId, limit: nullable(limit) }),
    updateSessionEventStatus: async (id: string, status: string) =>
      ses<unknown>('update_session_event_status', { profileId: profile(), id, status }),
    switchThreadProvider: async (input: {
      threadId: string;
      targetProvider: string;
      targetModel: string;
      targetCwd?: string | null;
      bootstrapContext?: string | null;
      expectedUpdatedAt?: number | null;
    }) =>
      call<unknown>(bridge, 'Provider switching', 'switch_thread_provider', {
        threadId: input.threadId,
        targetProvider: input.targetProvider,
        targetModel: input.targetModel,
        targetCwd: nullable(input.targetCwd),
        bootstrapContext: nullable(input.bootstrapContext),
        expectedUpdatedAt: nullable(input.expectedUpdatedAt),
      }),
  };
}

export type ChatCommands = ReturnType<typeof createChatCommands>;
