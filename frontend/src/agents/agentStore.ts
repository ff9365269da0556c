// `agentStore`: the page's one record of local coding-agent threads. The state is a Zustand
// store; the operations live in files by area (transcript persistence, lifecycle, spawning,
// models and accounts) over one shared context.
import { createAgentContext, type AgentStoreDeps } from './context';
import { createLifecycle } from './lifecycle';
import { createPersistence } from './persistence';
import { createPrompting } from './prompting';
import { createRequests } from './requests';
import { createSpawning } from './spawn';
import { createSessionSettings } from './sessionSettings';
import { createAccountRegistry } from './accounts';
import { createLiveTranscript } from './liveTranscript';
import { createCompaction } from './compaction';
import { createForking } from './forking';
import { mergeSubagents, subagentRunning } from './transcript';
import { kPendingKinds, type AgentSessionState, type PendingKind } from './types';
import type { ToolCall } from '../conversations/messages';

export function createAgentStore(deps: AgentStoreDeps) {
  const ctx = createAgentContext(deps);
  const persistence = createPersistence(ctx);
  const accounts = createAccountRegistry(ctx);
  const settings = createSessionSettings(ctx);
  const spawning = createSpawning(ctx, persistence, accounts, settings);
  const lifecycle = createLifecycle(ctx, persistence, spawning, accounts, settings);
  const live = createLiveTranscript(ctx, persistence);
  const requests = createRequests(ctx, persistence);
  const prompting = createPrompting(ctx, persistence, spawning, live, lifecycle.terminateSession);
  const compaction = createCompaction(ctx, persistence, spawning, prompting, settings, lifecycle.terminateSession);
  const forking = createForking(ctx, spawning, settings, (limit) => lifecycle.refreshRecentAgentConversations(limit));
  live.turnEndHooks.afterTurn = compaction.afterTurn;
  live.turnEndHooks.standbySeeded = compaction.onStandbyTurnComplete;
  ctx.reg.sessionEventHandler = (sessionId, event) => {
    // A session that ended, failed or was evicted for idling no longer needs its key; one the page
    // retires itself is revoked where it is retired, and one still starting by its spawn, which
    // gives each failed attempt's lease back before it retries.
    if (event.type === 'sessionStatus' && (event.data.status === 'terminated' || event.data.status === 'error')) {
      if (!ctx.reg.selfRetiring.has(sessionId) && !ctx.reg.spawning.has(sessionId)) void ctx.revokeLease(sessionId);
    }
    if (event.type === 'promptAccepted') {
      // A turn the user sent is live, whatever a re-attached session was waiting to skip.
      if (ctx.session(sessionId)?.skipHistoryReplay) ctx.updateSession(sessionId, { skipHistoryReplay: false });
      compaction.onPromptAccepted(sessionId);
      return;
    }
    // A standby warms in the background: its end or failure unlinks it and never touches the
    // serving session's turn.
    if (ctx.session(sessionId)?.role === 'standby') {
      const status = event.data.status;
      if (event.type === 'sessionStatus' && (status === 'terminated' || status === 'error')) {
        if (!ctx.reg.selfRetiring.has(sessionId)) compaction.onStandbyTerminated(sessionId, { kill: status === 'error' });
        return;
      }
      if (event.type === 'error') {
        console.warn('[AgentStore] Standby session reported an error; dropping it:', event.data.error);
        compaction.onStandbyTerminated(sessionId, { kill: true });
        return;
      }
      if (event.type !== 'sessionStatus' && event.type !== 'promptComplete') return;
    }
    if (requests.handleRequestEvent(sessionId, event)) return;
    if (event.type === 'error') prompting.handleErrorEvent(sessionId, String(event.data.error ?? ''));
    else if (event.type === 'sessionStatus') {
      const status = event.data.status;
      if (status === 'ready') ctx.updateSession(sessionId, { skipHistoryReplay: false });
      live.applyStatusExtras(sessionId, event.data);
      if ((status === 'terminated' || status === 'error') && event.data.reason !== 'idle-evicted') prompting.handleSessionEnded(sessionId, status);
    } else live.handleSessionEvent(sessionId, event);
  };

  // The runtime's status as the client sees it, and what start-up owes a runtime once reached.
  const runtimeView = deps.runtime.status?.();
  if (runtimeView) ctx.set({ runtimeStatus: runtimeView.status, runtimeError: runtimeView.error });
  deps.runtime.watchStatus?.((view) => ctx.set({ runtimeStatus: view.status, runtimeError: view.error }));
  deps.runtime.onConnected?.(lifecycle.onRuntimeConnected);

  // What the turn code asks of the lifecycle.
  prompting.hooks.resume = (id) => lifecycle.resumeAgentConversation(id, null, { initiatedByUser: true });
  live.turnEndHooks.signInChanged = lifecycle.restartUnderBoundSignIn;

  const activeProfile = () => deps.activeProfileId();
  const ofActiveProfile = (session: AgentSessionState | undefined) =>
    session !== undefined && (session.profileId === null || session.profileId === activeProfile());
  const activeSession = () => {
    const session = ctx.session(ctx.get().activeSessionId);
    return ofActiveProfile(session) ? session : undefined;
  };
  const pendingOf = (kind: PendingKind) =>
    ctx.get()[kind].filter((request) => ofActiveProfile(ctx.session(request.sessionId)));
  const servingOrFirst = (conversationId: string) => {
    const sessions = Object.values(ctx.get().sessions).filter((s) => s.conversationId === conversationId);
    return sessions.find((s) => s.role === 'serving') ?? sessions[0];
  };

  return {
    store: ctx.store,
    getState: ctx.get,
    subscribe: ctx.store.subscribe,
    archiveRegistry: ctx.reg.archive,
    accounts,
    // Read-only views.
    activeSession,
    messages: () => activeSession()?.messages ?? [],
    plan: () => activeSession()?.plan ?? [],
    streamingContent: () => activeSession()?.streamingContent ?? '',
    streamingThinking: () => activeSession()?.streamingThinking ?? '',
    cwd: () => activeSession()?.cwd ?? null,
    codexDiagnostics: () => activeSession()?.codexDiagnostics ?? null,
    error: () => activeSession()?.error ?? ctx.get().error,
    pendingPermissions: () => pendingOf('pendingPermissions'),
    pendingQuestions: () => pendingOf('pendingQuestions'),
    pendingElicitations: () => pendingOf('pendingElicitations'),
    pendingPlanReviews: () => pendingOf('pendingPlanReviews'),
    pendingDiffProposals: () => pendingOf('pendingDiffProposals'),
    supportsAgents: () => deps.agentsCapability(),
    subagents: () => {
      const session = activeSession();
      return session ? mergeSubagents(session.subagents, session.messages) : [];
    },
    descendantsActive: () => {
      const session = activeSession();
      if (!session) return false;
      return session.descendantsActive || mergeSubagents({}, session.messages).some((s) => subagentRunning(s.status));
    },
    getMessagesForConversation: persistence.getMessagesForConversation,
    getStreamingContentForConversation: (id: string) => servingOrFirst(id)?.streamingContent ?? '',
    getStreamingThinkingForConversation: (id: string) => servingOrFirst(id)?.streamingThinking ?? '',
    getSessionForConversation: (id: string) => Object.values(ctx.get().sessions).find((s) => s.conversationId === id),
    getSessionsForConversation: (id: string) => ctx.sessionsOf(id),
    hasPendingApprovals: (id: string) => {
      const first = Object.values(ctx.get().sessions).find((s) => s.conversationId === id);
      return first !== undefined && kPendingKinds.some((kind) => ctx.get()[kind].some((r) => r.sessionId === first.info.id));
    },
    getThreadState: ctx.threadState,
    isTurnInFlight: (id: string) => ctx.threadState(id).turnInFlight,
    isSpawning: (id: string) => ctx.reg.spawning.has(id),
    getTurnError: (id: string) => ctx.threadState(id).turnError,
    getPendingPrompts: (sessionId: string) => ctx.session(sessionId)?.pendingPrompts ?? [],
    agentAccountsForConversation: (id: string) => {
      const live = Object.values(ctx.get().sessions).find((s) => s.conversationId === id);
      if (live?.agentAccounts) return live.agentAccounts;
      const row = ctx.get().recentAgentConversations.find((r) => r.id === id);
      try {
        return (row?.agent_metadata ? (JSON.parse(row.agent_metadata) as { agentAccounts?: Record<string, string> }).agentAccounts : undefined) ?? {};
      } catch {
        return {};
      }
    },
    // Transcript.
    hydratePersistedHistory: persistence.hydratePersistedHistory,
    loadAgentHistory: persistence.loadAgentHistory,
    clearSessionMessages: persistence.clearSessionMessages,
    appendSessionNotice: persistence.appendSessionNotice,
    addErrorMessage: persistence.addErrorMessage,
    appendMessage: persistence.appendMessage,
    persistStreamingDraft: persistence.persistStreamingDraft,
    persistUnstoredTranscript: persistence.persistUnstoredTranscript,
    sealStreamingBlock: live.sealStreamingBlock,
    finalizeStreamingContent: live.finalizeStreamingContent,
    flushToolEventBuf: live.flushToolEventBuf,
    ...lifecycle,
    spawnSession: spawning.spawnSession,
    ...prompting,
    respondToPermission: requests.respondToPermission,
    dismissPermission: requests.dismissPermission,
    respondToQuestion: requests.respondToQuestion,
    respondToElicitation: requests.respondToElicitation,
    respondToPlanReview: requests.respondToPlanReview,
    respondToDiffProposal: requests.respondToDiffProposal,
    previewFileRewind: requests.previewFileRewind,
    rewindFiles: requests.rewindFiles,
    ...settings,
    compactAgentConversation: compaction.compactAgentConversation,
    compactAndRetry: compaction.compactAndRetry,
    kickPredictiveCompact: compaction.kickPredictiveCompact,
    drainAfterPredictiveAbort: compaction.drainAfterPredictiveAbort,
    promoteStandbyAndDispatch: compaction.promoteStandbyAndDispatch,
    failCompactionRetryTooLong: compaction.failCompactionRetryTooLong,
    isCompacting: compaction.isCompacting,
    compactionLease: compaction.compactionLease,
    forkConversation: forking.forkConversation,
    // The memory notes the interceptor moved to the cloud, listed after the session's tool calls.
    setMemoryWriteEvidence: (sessionId: string, records: ToolCall[]) => ctx.updateSession(sessionId, { claudeMemoryWriteEvidence: records }),
    // A mission's session: never reclaimed as idle while the run owns it.
    markSessionRunOwned: (sessionId: string, runId: string) => ctx.updateSession(sessionId, { ownedByRunId: runId }),
    releaseSessionRunOwnership: (sessionId: string) => {
      const session = ctx.session(sessionId);
      if (session?.ownedByRunId === undefined) return;
      const { ownedByRunId: _released, ...rest } = session;
      ctx.putSession(rest);
    },
  };
}

export type AgentStore = ReturnType<typeof createAgentStore>;
