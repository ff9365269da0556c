// What an agent asks the user mid-turn (permissions, questions, forms, plan reviews, proposed
// changes): kept as the runtime sends them, answered, and forgotten once the runtime is done
// with them. Also rewinding a Claude Code thread's files to a checkpoint.
import { messageOf, type AgentContext } from './context';
import type { Persistence } from './persistence';
import type { AgentRuntimeEvent } from './runtimeClient';
import { normalizeToolNames, readAgentMetadata, writeAgentMetadata } from './transcript';
import type { AgentConversationRow, PendingKind, RuntimeRequestRecord } from './types';

export const kPermissionTimeoutText = 'Permission request timed out after 5 minutes. Please try your request again.';
export const kMemoryRecallOtherProfileText = 'Memories can be read only in a session of the signed-in profile, in its own project.';
export const kMemoryRecallUnavailableText = 'Memory storage is not set up for this profile yet.';
export const kMemoryRecallFailedText = "Tavro couldn't read memory storage just now. Try again in a moment.";

const kArrivals: Record<string, PendingKind> = {
  permissionRequest: 'pendingPermissions',
  questionRequest: 'pendingQuestions',
  elicitationRequest: 'pendingElicitations',
  planReviewRequest: 'pendingPlanReviews',
  diffProposal: 'pendingDiffProposals',
};
const kResolutions: Record<string, PendingKind> = {
  permissionResolved: 'pendingPermissions',
  questionResolved: 'pendingQuestions',
  elicitationResolved: 'pendingElicitations',
  planReviewResolved: 'pendingPlanReviews',
  diffProposalResolved: 'pendingDiffProposals',
};

const keyOf = (kind: PendingKind, record: Record<string, unknown>) =>
  String((kind === 'pendingDiffProposals' ? record.proposalId : record.requestId) ?? '');

export function createRequests(ctx: AgentContext, persistence: Persistence) {
  const find = (kind: PendingKind, id: string) => ctx.get()[kind].find((r) => keyOf(kind, r) === id);
  const remove = (kind: PendingKind, id: string) => ctx.set({ [kind]: ctx.get()[kind].filter((r) => keyOf(kind, r) !== id) });

  // Claude Code's memory tool asks for one saved entry by key. The project is the session's own
  // folder and the database the session's profile's, which must be the active one: the agent
  // names only the key. Answered without the user; a failure reaches the agent as plain words.
  const answerMemoryRecall = async (sessionId: string, data: Record<string, unknown>) => {
    const requestId = typeof data.requestId === 'string' ? data.requestId : '';
    const prefKey = typeof data.key === 'string' ? data.key : '';
    const respond = (answer: Record<string, unknown>) =>
      ctx.call('provider_respond_to_memory_recall', { sessionId, requestId, ...answer }).catch((error: unknown) => {
        console.warn('[AgentStore] Could not answer a Claude memory recall:', error);
      });
    const session = ctx.session(sessionId);
    const profileId = session?.profileId ?? null;
    if (!session || !profileId || profileId !== ctx.deps.activeProfileId() || !session.cwd || !prefKey) {
      await respond({ error: kMemoryRecallOtherProfileText });
      return;
    }
    try {
      const provisioning = await ctx.ports.memoryProvisioning(profileId);
      if (!provisioning) {
        await respond({ error: kMemoryRecallUnavailableText });
        return;
      }
      const memory = await ctx.invoke<Record<string, unknown> | null>('claude_memory_recall_preference', {
        profileId,
        projectCwd: session.cwd,
        ...provisioning,
        prefKey,
      });
      await respond({ memory: memory ?? null });
    } catch (error) {
      console.warn('[AgentStore] Claude memory recall failed:', error);
      await respond({ error: kMemoryRecallFailedText });
    }
  };

  // True when the event was a request or a resolution.
  const handleRequestEvent = (sessionId: string, event: AgentRuntimeEvent): boolean => {
    if (event.type === 'memoryRecallRequest') {
      void answerMemoryRecall(sessionId, event.data);
      return true;
    }
    if (event.type === 'memoryRecallResolved') return true;
    const arrival = kArrivals[event.type];
    if (arrival) {
      const record = { ...event.data, sessionId } as RuntimeRequestRecord;
      const id = keyOf(arrival, record);
      if (arrival === 'pendingPermissions') {
        const tool = (record.toolCall as { name?: unknown } | undefined)?.name;
        console.info(`[AgentStore] Permission request received: requestId=${id}, session=${sessionId}, tool=${tool === undefined ? 'unknown' : JSON.stringify(tool)}`);
      }
      if (arrival !== 'pendingDiffProposals' && find(arrival, id)) return true;
      ctx.set({ [arrival]: [...ctx.get()[arrival], record] });
      return true;
    }
    const resolution = kResolutions[event.type];
    if (resolution) {
      remove(resolution, keyOf(resolution, event.data));
      return true;
    }
    if (event.type === 'error' && String(event.data.error ?? '').includes('Permission request timed out')) {
      const had = ctx.get().pendingPermissions.some((r) => r.sessionId === sessionId);
      ctx.set({ pendingPermissions: ctx.get().pendingPermissions.filter((r) => r.sessionId !== sessionId) });
      if (had) persistence.addErrorMessage(sessionId, kPermissionTimeoutText);
      return true;
    }
    return false;
  };

  const grantForSession = async (sessionId: string, toolName: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const allowedTools = normalizeToolNames([...session.allowedTools, toolName]);
    ctx.updateSession(sessionId, { allowedTools });
    const owner = session.archiveOwnerConversationId ?? session.conversationId;
    ctx.reg.allowedToolsCarry.set(owner, allowedTools);
    ctx.reg.allowedToolsCarry.set(session.conversationId, allowedTools);
    try {
      const row = await ctx.invoke<AgentConversationRow | null>('get_agent_conversation', { profileId: session.profileId, id: owner });
      const metadata = { ...readAgentMetadata(row?.agent_metadata), sessionAllowedTools: allowedTools };
      await ctx.invoke('set_agent_conversation_metadata', { id: owner, agentMetadata: writeAgentMetadata(metadata) });
    } catch (error) {
      console.warn('[AgentStore] Failed to persist session permission grant:', error);
    }
  };

  const respondToPermission = async (requestId: string, optionId: string) => {
    const request = find('pendingPermissions', requestId);
    if (!request) {
      console.warn(`[AgentStore] respondToPermission: request ${requestId} not found in pending list`);
      remove('pendingPermissions', requestId);
      return;
    }
    console.info(`[AgentStore] Responding to permission ${requestId}: session=${request.sessionId}, option=${optionId}`);
    try {
      await ctx.call('provider_respond_to_permission', { sessionId: request.sessionId, requestId, optionId });
      console.info(`[AgentStore] Permission ${requestId} response delivered to backend`);
      const name = (request.toolCall as { name?: unknown } | undefined)?.name;
      if (optionId === 'allow_session' && typeof name === 'string' && name.trim() !== '') await grantForSession(request.sessionId, name.trim());
    } catch (error) {
      const text = messageOf(error);
      if (text.includes('not found') || text.includes('timed out')) console.info(`[AgentStore] Permission ${requestId} no longer valid (likely timed out)`);
      else console.warn(`[AgentStore] Failed to respond to permission ${requestId}:`, error);
    } finally {
      remove('pendingPermissions', requestId);
    }
  };

  const dismissPermission = async (requestId: string) => {
    const request = find('pendingPermissions', requestId);
    if (!request) {
      console.warn(`[AgentStore] dismissPermission: request ${requestId} not found in pending list`);
      return;
    }
    try {
      await ctx.call('provider_respond_to_permission', { sessionId: request.sessionId, requestId, optionId: 'deny' });
    } catch (error) {
      console.warn(`[AgentStore] Failed to send deny for permission ${requestId}:`, error);
    }
    remove('pendingPermissions', requestId);
  };

  // Answers a request; failures matching `gone` mean the runtime is done with it already.
  const answer = async (kind: PendingKind, method: string, notPending: string, id: string, params: Record<string, unknown>, gone: RegExp | null) => {
    const request = find(kind, id);
    if (!request) throw new Error(`${notPending}: ${id}`);
    try {
      await ctx.call(method, { sessionId: request.sessionId, requestId: id, ...params });
    } catch (error) {
      if (!gone || !gone.test(messageOf(error))) throw error;
    }
    remove(kind, id);
  };

  const respondToQuestion = (requestId: string, answers: unknown, response?: unknown) =>
    answer(
      'pendingQuestions',
      'provider_respond_to_question',
      'Question request is no longer pending',
      requestId,
      { answers, ...(response !== undefined ? { response } : {}) },
      /not found|no pending question request|timed out/i,
    );
  const respondToElicitation = (requestId: string, response: unknown) =>
    answer('pendingElicitations', 'provider_respond_to_elicitation', 'MCP request is no longer pending', requestId, { response }, /not found|no pending/);
  const respondToPlanReview = (requestId: string, response: unknown) =>
    answer('pendingPlanReviews', 'provider_respond_to_plan_review', 'Plan review is no longer pending', requestId, { response }, null);

  const respondToDiffProposal = async (proposalId: string, accepted: boolean) => {
    const proposal = find('pendingDiffProposals', proposalId);
    if (!proposal) return;
    try {
      await ctx.call('provider_respond_to_diff_proposal', { sessionId: proposal.sessionId, proposalId, accepted });
    } catch (error) {
      console.warn('Failed to respond to diff proposal:', error);
    }
    remove('pendingDiffProposals', proposalId);
  };

  // Claude Code only: its file checkpoints are taken at user messages.
  const checkpointOf = (sessionId: string, messageId: string) => {
    const session = ctx.session(sessionId);
    if (!session || session.info.agentType !== 'claude-code') throw new Error('File checkpoints are supported only for direct Claude Code sessions.');
    if (session.info.status === 'prompting') throw new Error('Wait for the current Claude turn to finish before rewinding files.');
    const stored = ctx.get().persistedMessages[session.conversationId] ?? [];
    const message = [...session.messages, ...stored].find((m) => m.id === messageId && m.type === 'user' && m.checkpointId);
    if (!message?.checkpointId) throw new Error('This message does not have a Claude file checkpoint.');
    return message.checkpointId;
  };

  const previewFileRewind = async (sessionId: string, messageId: string) => {
    const checkpointId = checkpointOf(sessionId, messageId);
    return ctx.call('provider_rewind_files', { sessionId, userMessageId: checkpointId, dryRun: true });
  };

  const rewindFiles = async (sessionId: string, messageId: string) => {
    const checkpointId = checkpointOf(sessionId, messageId);
    const answer = ((await ctx.call('provider_rewind_files', { sessionId, userMessageId: checkpointId, dryRun: false })) ?? {}) as Record<string, unknown>;
    if (answer.canRewind === false) throw new Error(typeof answer.error === 'string' && answer.error ? answer.error : 'Claude could not rewind this checkpoint.');
    const count = Array.isArray(answer.filesChanged) ? answer.filesChanged.length : 0;
    persistence.appendMessage(sessionId, {
      id: ctx.uuid(),
      type: 'assistant',
      content: `Rewound ${count} ${count === 1 ? 'file' : 'files'} to the selected Claude checkpoint.`,
      timestamp: ctx.now(),
      provider: 'claude-code',
      fileRewind: { ...answer, checkpointId },
    });
    return answer;
  };

  return {
    previewFileRewind,
    rewindFiles,
    handleRequestEvent,
    respondToPermission,
    dismissPermission,
    respondToQuestion,
    respondToElicitation,
    respondToPlanReview,
    respondToDiffProposal,
  };
}

export type Requests = ReturnType<typeof createRequests>;
