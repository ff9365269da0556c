// The agent store's side of moving a thread between providers: what the switch asks of it (a
// turn or approval in flight, the agent transcript, whether the thread is an agent thread) and the
// hand-over once the backend has rebound the thread. The new session is started without waiting
// for it: a failed start leaves the thread bound to its new agent, and its next message starts one.
import type { AgentStorePort, TranscriptMessage } from '../conversations/providerSwitch';
import type { ConversationRow } from '../conversations/commands';
import type { AgentStore } from './agentStore';
import { readAgentMetadata } from './transcript';
import type { AgentConversationRow, AgentMessage } from './types';

export interface AgentSwitchDeps {
  agents: Pick<
    AgentStore,
    | 'getState'
    | 'getMessagesForConversation'
    | 'getSessionsForConversation'
    | 'getStreamingContentForConversation'
    | 'getStreamingThinkingForConversation'
    | 'isTurnInFlight'
    | 'hasPendingApprovals'
    | 'spawnSession'
    | 'terminateSession'
    | 'persistUnstoredTranscript'
    | 'upsertAgentConversationFromDb'
    | 'dropAgentConversationFromCache'
    | 'accounts'
  >;
  conversations: {
    dropFromCache: (id: string) => void;
    upsertFromDb: (row: ConversationRow) => unknown;
    loadMessagesFor: (id: string) => Promise<void>;
  };
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  activeProfileId: () => string | null;
  openProjectFolder: () => string | null;
  log?: (message: string, detail?: unknown) => void;
}

const isBound = (row: AgentConversationRow) => row.bound_here === true || row.bound_here === 1;

function restoredOf(messages: readonly TranscriptMessage[]): AgentMessage[] {
  return messages.map((m) => ({
    id: m.id,
    type: m.role as AgentMessage['type'],
    content: m.content,
    timestamp: m.timestamp,
    ...(m.provider ? { provider: m.provider } : {}),
  }));
}

export function createAgentSwitchPort(deps: AgentSwitchDeps): AgentStorePort {
  const { agents } = deps;
  const log = deps.log ?? ((message: string, detail?: unknown) => console.warn(message, detail));
  const profileId = () => deps.activeProfileId();

  const loadAgentRow = (threadId: string) =>
    deps.invoke<AgentConversationRow | null>('get_agent_conversation', { id: threadId, profileId: profileId() });

  const terminateServing = async (threadId: string, kind: 'agent-to-chat' | 'agent-to-agent') => {
    for (const session of agents.getSessionsForConversation(threadId)) {
      try {
        await agents.terminateSession(session.info.id, { nextActiveSessionId: null });
      } catch (error) {
        log(`[provider-bindings] Failed to terminate agent session on ${kind} switch:`, error);
      }
    }
  };

  // Started, never awaited.
  const spawnFor = (row: AgentConversationRow, folder: string, restored: readonly TranscriptMessage[], bootstrap: string | null, failureText: string) => {
    const binding = isBound(row) ? readAgentMetadata(row.agent_metadata).agentAccounts : undefined;
    const agentAccounts = agents.accounts.resolveBinding(row.agent_type, binding ?? {});
    void agents
      .spawnSession(folder, row.agent_type, {
        localSessionId: row.id,
        conversationTitle: row.title,
        ...(restored.length > 0 ? { restoredMessages: restoredOf(restored) } : {}),
        ...(bootstrap !== null ? { bootstrapPromptContext: bootstrap } : {}),
        agentAccounts,
        initiatedByUser: true,
      })
      .catch((error: unknown) => log(failureText, error));
  };

  const chatToAgent = async (threadId: string, restored: readonly TranscriptMessage[], cwd: string | null, bootstrap: string | null) => {
    let row: AgentConversationRow | null;
    try {
      row = await loadAgentRow(threadId);
    } catch (error) {
      log('[provider-bindings] Failed to load agent row after chat→agent switch:', error);
      return;
    }
    if (!row) return;
    deps.conversations.dropFromCache(threadId);
    agents.upsertAgentConversationFromDb(row);
    const folder = row.project_root ?? cwd ?? deps.openProjectFolder();
    if (!folder) {
      log('[provider-bindings] Cross-category switch into agent without a cwd; spawn deferred until project root is set');
      return;
    }
    spawnFor(row, folder, restored, bootstrap, '[provider-bindings] Spawn after chat→agent switch failed:');
  };

  const agentToChat = async (threadId: string) => {
    let row: ConversationRow | null;
    try {
      row = await deps.invoke<ConversationRow | null>('get_conversation', { id: threadId, profileId: profileId() });
    } catch (error) {
      log('[provider-bindings] Failed to load chat row after agent->chat switch:', error);
      return;
    }
    if (!row) return;
    await terminateServing(threadId, 'agent-to-chat');
    agents.dropAgentConversationFromCache(threadId);
    deps.conversations.upsertFromDb(row);
    await deps.conversations.loadMessagesFor(threadId);
  };

  const agentToAgent = async (threadId: string, restored: readonly TranscriptMessage[], cwd: string | null, bootstrap: string | null) => {
    try {
      await agents.persistUnstoredTranscript(threadId);
    } catch (error) {
      log('[provider-bindings] Failed to keep the unstored transcript before an agent switch:', error);
    }
    await terminateServing(threadId, 'agent-to-agent');
    let row: AgentConversationRow | null;
    try {
      row = await loadAgentRow(threadId);
    } catch (error) {
      log('[provider-bindings] Failed to load agent row after agent-to-agent switch:', error);
      return;
    }
    if (!row) return;
    agents.upsertAgentConversationFromDb(row);
    const folder = row.project_root ?? cwd ?? deps.openProjectFolder();
    if (!folder) {
      log('[provider-bindings] Agent provider switch without a cwd; spawn deferred until project root is set');
      return;
    }
    spawnFor(row, folder, restored, bootstrap, '[provider-bindings] Spawn after agent-to-agent switch failed:');
  };

  return {
    hasTurnInFlight: (threadId) =>
      agents.isTurnInFlight(threadId) ||
      agents.getStreamingContentForConversation(threadId) !== '' ||
      agents.getStreamingThinkingForConversation(threadId) !== '',
    hasPendingApprovals: (threadId) => agents.hasPendingApprovals(threadId),
    messages: (threadId) =>
      agents
        .getMessagesForConversation(threadId)
        .filter((m) => m.type === 'user' || m.type === 'assistant')
        .map((m) => ({ id: m.id, role: m.type, content: m.content, timestamp: m.timestamp, ...(m.provider ? { provider: m.provider } : {}) })),
    isAgentThread: (threadId) =>
      agents.getSessionsForConversation(threadId).length > 0 || agents.getState().recentAgentConversations.some((row) => row.id === threadId),
    handOver: async ({ threadId, from, to, restored, cwd, bootstrap }) => {
      if (from === 'chat' && to === 'agent') await chatToAgent(threadId, restored, cwd, bootstrap);
      else if (from === 'agent' && to === 'chat') await agentToChat(threadId);
      else if (from === 'agent' && to === 'agent') await agentToAgent(threadId, restored, cwd, bootstrap);
    },
  };
}
