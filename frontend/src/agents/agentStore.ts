// `agentStore`: the page's one record of local coding-agent threads. The state is a Zustand
// store; the operations live in files by area (transcript persistence, lifecycle, spawning,
// models and accounts) over one shared context. The session code (spawning, resuming, the session
// settings, the live transcript, prompting, requests, compaction, forking) loads with its first
// use: the store forwards those operations to it, and a call made before it is in waits for it.
import { createAgentContext, type AgentStoreDeps } from './context';
import { createLifecycle, type LifecycleSessionCode, type LifecycleSettings } from './lifecycle';
import { createPersistence } from './persistence';
import { createAccountRegistry } from './accounts';
import { createCompactionLease } from './compactionLease';
import type { SessionEngine } from './sessionEngine';
import { mergeSubagents, subagentRunning } from './transcript';
import { createTurnState } from './turnState';
import { kPendingKinds, type AgentSessionState, type PendingKind } from './types';
import type { ToolCall } from '../conversations/messages';

type Operation = (...args: never[]) => unknown;

export function createAgentStore(deps: AgentStoreDeps) {
  const ctx = createAgentContext(deps);
  const persistence = createPersistence(ctx);
  const accounts = createAccountRegistry(ctx);
  const turns = createTurnState(ctx);
  const lease = createCompactionLease();

  // No session exists before the session code is in: every session is made by a spawn or a
  // re-attach, and both go through it first.
  let engine: SessionEngine | null = null;
  let loading: Promise<SessionEngine> | null = null;
  const loadSessionCode = (): Promise<SessionEngine> => {
    loading ??= import('./sessionEngine').then(
      (module) => {
        engine ??= module.createSessionEngine(ctx, { persistence, accounts, lifecycle, turns, lease });
        return engine;
      },
      (error: unknown) => {
        // The next call tries again.
        loading = null;
        throw error;
      },
    );
    return loading;
  };
  // An operation of the session code: run at once once it is in, else once it has loaded, in the
  // order the calls came. An operation whose caller reads no answer logs a failed load instead.
  function later<K extends keyof SessionEngine>(key: K): SessionEngine[K] {
    const forward = (...args: never[]) => {
      if (engine !== null) return (engine[key] as unknown as Operation)(...args);
      return loadSessionCode().then((loaded) => (loaded[key] as unknown as Operation)(...args));
    };
    return forward as unknown as SessionEngine[K];
  }
  function queued<K extends keyof SessionEngine>(key: K): SessionEngine[K] {
    const forward = (...args: never[]) => {
      if (engine !== null) return (engine[key] as unknown as Operation)(...args);
      void loadSessionCode()
        .then((loaded) => (loaded[key] as unknown as Operation)(...args))
        .catch((error: unknown) => console.warn(`[AgentStore] ${String(key)} could not run:`, error));
      return undefined;
    };
    return forward as unknown as SessionEngine[K];
  }

  const code: LifecycleSessionCode = {
    spawnSession: later('spawnSession'),
    reattachLiveSession: later('reattachLiveSession'),
    resumeOnce: later('resumeOnce'),
    refreshRemoteSessions: later('refreshRemoteSessions'),
    loadMoreRemoteSessions: later('loadMoreRemoteSessions'),
    resumeRemoteSession: later('resumeRemoteSession'),
    switchAgentAccount: later('switchAgentAccount'),
    restartUnderBoundSignIn: later('restartUnderBoundSignIn'),
    stopUnownedClaudeSessions: later('stopUnownedClaudeSessions'),
  };
  const settings: LifecycleSettings = {
    handleScanRejection: queued('handleScanRejection'),
    acceptCliUpdateAction: queued('acceptCliUpdateAction'),
    fetchPendingCliUpdateAction: later('fetchPendingCliUpdateAction'),
    applyClaudeSessionLimit: later('applyClaudeSessionLimit'),
  };
  const lifecycle = createLifecycle(ctx, persistence, code, accounts, settings);

  // The runtime's status as the client sees it, and what start-up owes a runtime once reached.
  const runtimeView = deps.runtime.status?.();
  if (runtimeView) ctx.set({ runtimeStatus: runtimeView.status, runtimeError: runtimeView.error });
  deps.runtime.watchStatus?.((view) => ctx.set({ runtimeStatus: view.status, runtimeError: view.error }));
  deps.runtime.onConnected?.(lifecycle.onRuntimeConnected);

  // What the turn code asks of the lifecycle.
  turns.hooks.resume = (id) => lifecycle.resumeAgentConversation(id, null, { initiatedByUser: true });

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
    sealStreamingBlock: queued('sealStreamingBlock'),
    finalizeStreamingContent: queued('finalizeStreamingContent'),
    flushToolEventBuf: queued('flushToolEventBuf'),
    ...lifecycle,
    spawnSession: code.spawnSession,
    // The turn: its state at once, its operations with the session code.
    ...turns,
    handleErrorEvent: queued('handleErrorEvent'),
    handleSessionEnded: queued('handleSessionEnded'),
    sendPrompt: later('sendPrompt'),
    steerPrompt: later('steerPrompt'),
    drainQueue: queued('drainQueue'),
    abortTurn: later('abortTurn'),
    retryUnreviewedAction: later('retryUnreviewedAction'),
    approveGuardianDeniedAction: later('approveGuardianDeniedAction'),
    retryLastPrompt: later('retryLastPrompt'),
    cancelPrompt: later('cancelPrompt'),
    recoverDroppedPrompt: later('recoverDroppedPrompt'),
    buildPromptContext: later('buildPromptContext'),
    markPromptContextPrimed: queued('markPromptContextPrimed'),
    setBootstrapPromptContext: later('setBootstrapPromptContext'),
    clearBootstrapPromptContext: later('clearBootstrapPromptContext'),
    preflightPromptFolderAccess: later('preflightPromptFolderAccess'),
    startCodeReview: later('startCodeReview'),
    updateCwd: later('updateCwd'),
    acceptRateLimitFallback: later('acceptRateLimitFallback'),
    respondToPermission: later('respondToPermission'),
    dismissPermission: later('dismissPermission'),
    respondToQuestion: later('respondToQuestion'),
    respondToElicitation: later('respondToElicitation'),
    respondToPlanReview: later('respondToPlanReview'),
    respondToDiffProposal: later('respondToDiffProposal'),
    previewFileRewind: later('previewFileRewind'),
    rewindFiles: later('rewindFiles'),
    // The session settings.
    setModel: later('setModel'),
    applyReportedModel: queued('applyReportedModel'),
    setPermissionMode: later('setPermissionMode'),
    setConfigOption: later('setConfigOption'),
    refreshAgentOAuthRouting: later('refreshAgentOAuthRouting'),
    restoreSessionSettings: later('restoreSessionSettings'),
    setPairedModel: later('setPairedModel'),
    setPairedAgent: later('setPairedAgent'),
    setPairedConfigOption: later('setPairedConfigOption'),
    setPairedPermissionMode: later('setPairedPermissionMode'),
    persistPairedConfig: later('persistPairedConfig'),
    applyClaudeSessionLimit: settings.applyClaudeSessionLimit,
    acceptCliUpdateAction: settings.acceptCliUpdateAction,
    fetchPendingCliUpdateAction: settings.fetchPendingCliUpdateAction,
    retryCliUpdate: later('retryCliUpdate'),
    openCliUpdateInstructions: later('openCliUpdateInstructions'),
    dismissCliUpdateActionRequired: queued('dismissCliUpdateActionRequired'),
    handleScanRejection: settings.handleScanRejection,
    refreshMcpServers: later('refreshMcpServers'),
    updateMcpServer: later('updateMcpServer'),
    reconnectMcpServer: later('reconnectMcpServer'),
    loginMcpServer: later('loginMcpServer'),
    compactAgentConversation: later('compactAgentConversation'),
    compactAndRetry: later('compactAndRetry'),
    kickPredictiveCompact: later('kickPredictiveCompact'),
    drainAfterPredictiveAbort: queued('drainAfterPredictiveAbort'),
    promoteStandbyAndDispatch: later('promoteStandbyAndDispatch'),
    failCompactionRetryTooLong: queued('failCompactionRetryTooLong'),
    isCompacting: (conversationId: string) => ctx.sessionsOf(conversationId).some((s) => s.isCompacting === true),
    compactionLease: lease,
    forkConversation: later('forkConversation'),
    // The session code, loaded if it is not yet (what a test waits for before it puts sessions in by hand).
    loadSessionCode: async () => {
      await loadSessionCode();
    },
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
