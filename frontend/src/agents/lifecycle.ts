// Keeping the store's sessions in step with threads, the runtime and the user: start-up, the
// runtime's restarts and final failure, archiving, terminating, profile switches and reset.
// Re-attaching and resuming a stored thread are the session code's (`resuming.ts`), reached
// through `code`.
import type { AccountRegistry } from './accounts';
import { messageOf, type AgentContext } from './context';
import type { Persistence } from './persistence';
import type { SessionSettings } from './sessionSettings';
import type { Spawning } from './spawn';
import type { ResumeOptions, Resuming } from './resuming';
import { initialAgentStoreState, type AgentConversationRow, type AgentSessionState } from './types';

export const kAgentListDelaysMs = [0, 1_000, 2_000, 4_000, 8_000];
export const kCrashCeilingMessage =
  'The agent runtime crashed and could not be restarted. Retry to relaunch it, or restart Tavro if this keeps happening.';

// What the lifecycle asks of the session code, which the store loads on first use.
export type LifecycleSessionCode = Pick<Spawning, 'spawnSession'> &
  Pick<
    Resuming,
    | 'reattachLiveSession'
    | 'resumeOnce'
    | 'refreshRemoteSessions'
    | 'loadMoreRemoteSessions'
    | 'resumeRemoteSession'
    | 'switchAgentAccount'
    | 'restartUnderBoundSignIn'
    | 'stopUnownedClaudeSessions'
  >;

// The session settings start-up and the runtime's notifications reach.
export type LifecycleSettings = Pick<SessionSettings, 'handleScanRejection' | 'acceptCliUpdateAction' | 'fetchPendingCliUpdateAction' | 'applyClaudeSessionLimit'>;

export function createLifecycle(ctx: AgentContext, persistence: Persistence, code: LifecycleSessionCode, accounts: AccountRegistry, settings: LifecycleSettings) {
  let installed = false;
  const isActiveProfile = (profileId: string | null) => profileId === null || profileId === ctx.deps.activeProfileId();

  const applyAgentList = (list: Record<string, unknown>[]) => {
    const selected = ctx.get().selectedAgentType;
    const availableTypes = list.filter((agent) => agent.available === true).map((agent) => String(agent.type));
    ctx.set({
      availableAgents: list,
      providerRuntimeFailed: false,
      ...(availableTypes.includes(selected) || availableTypes.length === 0 ? {} : { selectedAgentType: availableTypes[0]! }),
    });
  };

  const loadAgentList = async () => (await ctx.call('provider_get_available_agents')) as Record<string, unknown>[] | null;

  const installListeners = async () => {
    if (installed) return;
    installed = true;
    const listen = async (event: string, handler: (payload: unknown) => void) => {
      try {
        ctx.reg.disposers.push(await ctx.deps.backend.listen(event, ({ payload }) => handler(payload)));
      } catch (error) {
        console.warn(`[AgentStore] Could not listen for ${event}:`, error);
      }
    };
    await listen('provider-runtime://ready', () => void onRuntimeReady());
    await listen('provider-runtime://restarted', () => void onRuntimeRestarted());
    await listen('provider-runtime://failed', (payload) => void onRuntimeFailed(payload));
    await listen('dadod-bridge://conversation-archived', (payload) => void onConversationArchived(payload));
    const runtime = ctx.deps.runtime;
    ctx.reg.disposers.push(
      runtime.subscribeRuntimeNotification('provider://cli-scan-rejected', settings.handleScanRejection),
      runtime.subscribeRuntimeNotification('provider://cli-update-action-required', (params) =>
        settings.acceptCliUpdateAction(params, { notify: true }),
      ),
      runtime.subscribeRuntimeNotification('provider://synthetic-transcript-schema-drift', (params) => {
        const p = (params ?? {}) as Record<string, unknown>;
        console.warn(
          `[compact.synthetic.schema_drift_disable] ${String(p.label ?? 'Claude Code')} ${String(p.from ?? '?')} → ${String(p.to ?? '?')}: ${String(p.reason ?? 'unknown')} — forcing compactSyntheticTranscript=false`,
        );
      }),
    );
  };

  // What start-up owes the runtime (the agent list, the Claude slot limit, the sweep of sessions an
  // earlier page left, a CLI update waiting for the user) is done when the page first reaches it,
  // never to start it: nothing starts the runtime before something uses it.
  let startupOwed = false;
  let startupWork: Promise<void> | null = null;
  const runStartup = async () => {
    void settings.fetchPendingCliUpdateAction();
    for (const [index, delay] of kAgentListDelaysMs.entries()) {
      if (delay > 0) await ctx.sleep(delay);
      try {
        const list = await loadAgentList();
        if (Array.isArray(list) && list.length > 0) {
          applyAgentList(list);
          await settings.applyClaudeSessionLimit();
          await code.stopUnownedClaudeSessions();
          return;
        }
      } catch (error) {
        if (index === kAgentListDelaysMs.length - 1) {
          ctx.set({ providerRuntimeFailed: true });
          console.error('Failed to load available agents:', error);
        }
      }
    }
  };
  const onRuntimeConnected = () => {
    if (startupOwed) {
      startupOwed = false;
      const work = runStartup();
      startupWork = work;
      void work.finally(() => {
        if (startupWork === work) startupWork = null;
      });
      return;
    }
    // A runtime that failed for good and is reached again (a retry, a new thread) lists its agents anew.
    if (ctx.get().providerRuntimeFailed || ctx.get().availableAgents.length === 0) {
      const work = onRuntimeReady();
      startupWork ??= work;
      void work.finally(() => {
        if (startupWork === work) startupWork = null;
      });
    }
  };

  const initialize = async () => {
    await accounts.load();
    if (!ctx.deps.agentsCapability()) {
      ctx.set({ availableAgents: [], agentModeEnabled: false, remoteSessions: [], remoteSessionsNextCursor: null, remoteSessionsError: null });
      return;
    }
    await installListeners();
    startupOwed = true;
    // Reached already (a sign-in after the runtime was in use): the work is owed now.
    if (ctx.deps.runtime.status?.().status === 'ready' && ctx.deps.runtime.connected?.()) onRuntimeConnected();
  };

  // The first use of the runtime: starts it (asking for its configuration is what starts it), then
  // waits for what start-up owes it. A failed start is left in `runtimeStatus` with its error, and
  // the next use tries again.
  let starting: Promise<boolean> | null = null;
  const startRuntime = (): Promise<boolean> => {
    const ensure = ctx.deps.runtime.ensureRuntimeConnection;
    if (!ctx.deps.agentsCapability() || ensure === undefined) return Promise.resolve(false);
    starting ??= (async () => {
      try {
        await ensure();
        await startupWork;
        return true;
      } catch (error) {
        console.warn('[AgentStore] The local agent runtime did not start:', error);
        return false;
      } finally {
        starting = null;
      }
    })();
    return starting;
  };

  const onRuntimeReady = async () => {
    try {
      const list = await loadAgentList();
      if (Array.isArray(list) && list.length > 0) {
        applyAgentList(list);
        await settings.applyClaudeSessionLimit();
      }
      await settings.fetchPendingCliUpdateAction();
    } catch (error) {
      console.error('Failed to load agents on provider-runtime ready event:', error);
    }
  };

  const dropAllSessions = () => {
    for (const id of Object.keys(ctx.get().sessions)) {
      ctx.reg.retired.add(id);
      ctx.reg.routing.delete(id);
    }
    ctx.set({ sessions: {}, activeSessionId: null });
  };

  const onRuntimeRestarted = async () => {
    const generation = ctx.reg.resetGeneration;
    const snapshots = Object.values(ctx.get().sessions);
    dropAllSessions();
    await Promise.all(
      snapshots.map(async (old) => {
        await ctx.revokeLease(old.info.id);
        const thread = ctx.threadState(old.conversationId);
        if (!thread.turnInFlight || !thread.lastPromptText || generation !== ctx.reg.resetGeneration) return;
        ctx.updateThread(old.conversationId, { restartTimerExpiresAt: ctx.now() + 60_000 });
        const id = await code.spawnSession(old.cwd, old.info.agentType, {
          localSessionId: old.conversationId,
          restoredMessages: old.messages,
          ...(old.currentModelId ? { initialModelId: old.currentModelId } : {}),
          ownerProfileId: old.profileId,
          ...(old.worktree ? { worktree: old.worktree } : {}),
        });
        if (id && generation !== ctx.reg.resetGeneration) {
          await ctx.revokeLease(id);
          await ctx.terminateInRuntime(id);
          return;
        }
        if (!id) {
          ctx.updateThread(old.conversationId, { turnError: { kind: 'crash_ceiling', retryable: true, message: kCrashCeilingMessage } });
          return;
        }
        // Sending the prompt again belongs to prompting, which is not built yet: the thread shows
        // the turn as failed so the user can retry it.
        ctx.updateThread(old.conversationId, {
          turnInFlight: false,
          turnError: { kind: 'crash_ceiling', retryable: true, message: kCrashCeilingMessage },
        });
      }),
    );
  };

  const onRuntimeFailed = async (payload: unknown) => {
    console.error('[AgentStore] provider-runtime://failed — restart budget exhausted:', payload);
    const sessions = Object.values(ctx.get().sessions);
    ctx.set({ providerRuntimeFailed: true, availableAgents: [] });
    for (const [conversationId, thread] of Object.entries(ctx.get().threadStates)) {
      if (thread.turnInFlight) {
        ctx.updateThread(conversationId, { turnError: { kind: 'crash_ceiling', retryable: true, message: kCrashCeilingMessage } });
      }
    }
    dropAllSessions();
    await Promise.all(sessions.map((session) => ctx.revokeLease(session.info.id)));
  };

  const nextServing = (excluding: Set<string>) =>
    Object.values(ctx.get().sessions).find(
      (s) => !excluding.has(s.info.id) && s.role === 'serving' && s.profileId === ctx.deps.activeProfileId() && !ctx.reg.archive.isArchived(s.conversationId),
    )?.info.id ?? null;

  const fenceAndRetire = async (session: AgentSessionState) => {
    const id = session.info.id;
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        await ctx.invoke('fence_dadod_provider_session_archive', { providerSessionId: id });
        break;
      } catch (error) {
        if (attempt === 1) console.warn('[AgentStore] Failed to persist archived Dadod sibling fence:', error);
      }
    }
    await ctx.revokeLease(id);
    try {
      await ctx.call('provider_terminate', { sessionId: id }, { timeoutMs: 5_000 });
    } catch (error) {
      if (/not found/i.test(messageOf(error))) return;
      try {
        if (typeof session.info.pid === 'number' && ctx.deps.backend.desktop()) {
          await ctx.invoke('provider_force_kill_session', { pid: session.info.pid });
        }
      } catch (killError) {
        console.warn('[AgentStore] Failed to retire archived Dadod sibling:', killError);
      }
    }
  };

  const dropRetired = (id: string) => {
    ctx.reg.retired.add(id);
    ctx.reg.readyWaiters.delete(id);
    ctx.reg.bufferedEvents.delete(id);
    ctx.reg.spawnRecords.delete(id);
    ctx.removePendingFor(id);
    ctx.deleteSession(id);
  };

  const onConversationArchived = async (payload: unknown) => {
    const fields = typeof payload === 'string' ? { conversationId: payload } : ((payload ?? {}) as Record<string, unknown>);
    const conversationId = typeof fields.conversationId === 'string' && fields.conversationId ? fields.conversationId : null;
    const target = typeof fields.targetProviderSessionId === 'string' && fields.targetProviderSessionId ? fields.targetProviderSessionId : null;
    if (target) ctx.reg.remotelyArchived.add(target);
    const wasActive = ctx.get().activeSessionId;
    if (target && !conversationId) {
      dropRetired(target);
      for (const s of Object.values(ctx.get().sessions)) if (s.standbySessionId === target) ctx.updateSession(s.info.id, { standbySessionId: undefined });
      if (wasActive === target) ctx.set({ activeSessionId: nextServing(new Set([target])) });
      return;
    }
    if (!conversationId) return;
    ctx.reg.archive.archive(conversationId);
    const sessions = ctx.sessionsOf(conversationId);
    const withStandbys = new Map(sessions.map((s) => [s.info.id, s]));
    for (const s of sessions) {
      const standby = s.standbySessionId ? ctx.session(s.standbySessionId) : undefined;
      if (standby) withStandbys.set(standby.info.id, standby);
    }
    for (const session of withStandbys.values()) {
      dropRetired(session.info.id);
      if (session.info.id !== target) void fenceAndRetire(session);
    }
    const threadStates = { ...ctx.get().threadStates };
    delete threadStates[conversationId];
    const persistedMessages = { ...ctx.get().persistedMessages };
    delete persistedMessages[conversationId];
    ctx.set({
      threadStates,
      persistedMessages,
      recentAgentConversations: ctx.get().recentAgentConversations.filter((row) => row.id !== conversationId),
    });
    if (wasActive && withStandbys.has(wasActive)) ctx.set({ activeSessionId: nextServing(new Set(withStandbys.keys())) });
  };

  const resumeAgentConversation = (conversationId: string, cwdFallback: string | null = null, options: ResumeOptions = {}) => {
    const running = ctx.reg.resumes.get(conversationId);
    if (running) return running;
    const started = code.resumeOnce(conversationId, cwdFallback, options)
      .catch((error: unknown) => {
        ctx.set({ error: messageOf(error) });
        return null;
      })
      .finally(() => ctx.reg.resumes.delete(conversationId));
    ctx.reg.resumes.set(conversationId, started);
    return started;
  };

  const refreshRecentAgentConversations = async (limit = 10, projectRoot: string | null = null) => {
    try {
      const rows = await ctx.invoke<AgentConversationRow[]>('list_conversations', {
        profileId: ctx.deps.activeProfileId(),
        kind: 'agent',
        projectRoot,
        limit,
      });
      const list = Array.isArray(rows) ? rows : [];
      for (const row of list) ctx.deps.privacy.hydrateConversationPrivilege(row.id, row.privileged === true || row.privileged === 1);
      const returned = new Set(list.map((row) => row.id));
      const keep = ctx
        .get()
        .recentAgentConversations.filter((row) => !returned.has(row.id) && Object.values(ctx.get().sessions).some((s) => s.conversationId === row.id));
      ctx.set({ recentAgentConversations: ctx.reg.archive.filterVisible([...list, ...keep]) });
    } catch (error) {
      console.warn('[AgentStore] Failed to refresh recent agent conversations:', error);
    }
  };

  const terminateSession = async (sessionId: string, options: { skipProviderKill?: boolean; nextActiveSessionId?: string | null } = {}) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    ctx.reg.retired.add(sessionId);
    ctx.reg.selfRetiring.add(sessionId);
    ctx.removePendingFor(sessionId);
    void ctx.revokeLease(sessionId);
    ctx.reg.readyWaiters.delete(sessionId);
    ctx.reg.bufferedEvents.delete(sessionId);
    ctx.reg.spawnRecords.delete(sessionId);
    ctx.reg.routing.delete(sessionId);
    ctx.deleteSession(sessionId);
    if (ctx.get().activeSessionId === sessionId) {
      const next =
        'nextActiveSessionId' in options
          ? (options.nextActiveSessionId ?? null)
          : (Object.values(ctx.get().sessions).find((s) => s.profileId === ctx.deps.activeProfileId())?.info.id ?? null);
      ctx.set({ activeSessionId: next });
    }
    if (Object.keys(ctx.get().sessions).length === 0) {
      const subscription = ctx.reg.eventSubscription;
      ctx.reg.eventSubscription = null;
      void subscription?.then((stop) => stop()).catch(() => undefined);
      ctx.reg.retired.clear();
      ctx.reg.spawnRecords.clear();
    }
    if (!options.skipProviderKill) await ctx.terminateInRuntime(sessionId);
  };

  const prepareProfileSwitch = () => {
    const profileId = ctx.deps.activeProfileId();
    for (const s of Object.values(ctx.get().sessions)) if (s.profileId === null) ctx.updateSession(s.info.id, { profileId });
    for (const record of ctx.reg.spawnRecords.values()) record.profileId ??= profileId;
    ctx.set({
      activeSessionId: null,
      recentAgentConversations: [],
      remoteSessions: [],
      remoteSessionsNextCursor: null,
      isLoading: false,
      error: null,
      installStatus: null,
      claudeQueueNotice: null,
      agentModeEnabled: false,
    });
  };

  const resetSessionState = () => {
    ctx.reg.resetGeneration += 1;
    for (const dispose of ctx.reg.disposers.splice(0)) dispose();
    installed = false;
    const subscription = ctx.reg.eventSubscription;
    ctx.reg.eventSubscription = null;
    void subscription?.then((stop) => stop()).catch(() => undefined);
    for (const timer of ctx.reg.restartTimers.values()) ctx.timers.clear(timer);
    for (const registry of [
      ctx.reg.readyWaiters,
      ctx.reg.reattaches,
      ctx.reg.resumes,
      ctx.reg.spawnRecords,
      ctx.reg.restartTimers,
      ctx.reg.bufferedEvents,
      ctx.reg.allowedToolsCarry,
      ctx.reg.spawnFailures,
      ctx.reg.routing,
    ]) {
      registry.clear();
    }
    ctx.reg.spawning.clear();
    ctx.reg.retired.clear();
    ctx.reg.remotelyArchived.clear();
    ctx.reg.selfRetiring.clear();
    ctx.reg.archive.clear();
    const { availableAgents, selectedAgentType, runtimeStatus, runtimeError } = ctx.get();
    ctx.store.setState({ ...initialAgentStoreState(), availableAgents, selectedAgentType, runtimeStatus, runtimeError }, true);
  };

  return {
    initialize,
    startRuntime,
    onRuntimeConnected,
    applyAgentList,
    reattachLiveSession: code.reattachLiveSession,
    resumeAgentConversation,
    isResumeInFlight: (conversationId: string) => ctx.reg.resumes.has(conversationId),
    terminateSession,
    setActiveSession: (sessionId: string | null) => {
      const session = ctx.session(sessionId);
      const id = session && session.profileId === ctx.deps.activeProfileId() ? sessionId : null;
      ctx.set({ activeSessionId: id });
      return id;
    },
    focusProjectSession: (cwd: string) => {
      const found = Object.values(ctx.get().sessions).find((s) => s.cwd === cwd && s.profileId === ctx.deps.activeProfileId());
      if (found) ctx.set({ activeSessionId: found.info.id });
      return found !== undefined;
    },
    refreshRecentAgentConversations,
    refreshRemoteSessions: code.refreshRemoteSessions,
    loadMoreRemoteSessions: code.loadMoreRemoteSessions,
    resumeRemoteSession: code.resumeRemoteSession,
    dropAgentConversationFromCache: (id: string) =>
      ctx.set({ recentAgentConversations: ctx.get().recentAgentConversations.filter((row) => row.id !== id) }),
    upsertAgentConversationFromDb: (row: AgentConversationRow) => {
      if (ctx.reg.archive.isArchived(row.id)) return;
      const known = ctx.get().recentAgentConversations.find((r) => r.id === row.id);
      const merged = { ...row, employee_id: row.employee_id ?? known?.employee_id ?? null };
      ctx.set({ recentAgentConversations: [merged, ...ctx.get().recentAgentConversations.filter((r) => r.id !== row.id)] });
    },
    stopUnownedClaudeSessions: code.stopUnownedClaudeSessions,
    switchAgentAccount: code.switchAgentAccount,
    restartUnderBoundSignIn: code.restartUnderBoundSignIn,
    prepareProfileSwitch,
    resetSessionState,
    cleanup: async () => {
      await Promise.all(Object.keys(ctx.get().sessions).map((id) => terminateSession(id)));
    },
    setAgentModeEnabled: (on: boolean) => ctx.set({ agentModeEnabled: on && ctx.deps.agentsCapability() }),
    setSelectedAgentType: (type: string) =>
      ctx.set({ selectedAgentType: type, remoteSessions: [], remoteSessionsNextCursor: null, remoteSessionsError: null }),
    setLaunchError: (text: string) => ctx.set({ error: text }),
    clearError: () => ctx.set({ error: null }),
    // The thread store archives a thread here before it archives or deletes it.
    archiveConversation: async (conversationId: string) => {
      ctx.reg.archive.archive(conversationId);
      await Promise.all(ctx.sessionsOf(conversationId).map((s) => terminateSession(s.info.id)));
    },
    releaseConversation: (conversationId: string) => ctx.reg.archive.release(conversationId),
    onConversationArchived,
    onRuntimeRestarted,
    onRuntimeFailed,
    // For the session code's resuming.
    dropRetired,
  };
}

export type Lifecycle = ReturnType<typeof createLifecycle>;
