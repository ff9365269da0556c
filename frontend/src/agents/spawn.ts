// Starting one runtime session for a thread. Every await that could let an archive in is
// followed by a look at the owner's archive generation, and every way out after a lease or a
// runtime session exists revokes the one and terminates the other.
import { isLoopbackUrl } from '../providers/policy';
import type { AccountRegistry } from './accounts';
import { messageOf, type AgentContext, type CredentialLease } from './context';
import { bufferUnknownSessionEvent } from './liveTranscript';
import type { Persistence } from './persistence';
import { kNotConfigured, type AgentRuntimeEvent } from './runtimeClient';
import type { SessionSettings } from './sessionSettings';
import { agentDisplayName, contextWindowFor, normalizeToolNames, readAgentMetadata, writeAgentMetadata } from './transcript';
import { kClaudeTypes, kPairedTypes, type AgentConversationRow, type AgentMessage, type AgentSessionInfo, type AgentSessionState, type Worktree } from './types';

export interface SpawnOptions {
  localSessionId?: string;
  archiveOwnerConversationId?: string;
  ownerProfileId?: string | null;
  conversationTitle?: string;
  resumeAgentSessionId?: string | null;
  restoredMessages?: AgentMessage[];
  bootstrapPromptContext?: string;
  initialModelId?: string | null;
  initialPermissionMode?: string | null;
  paired?: unknown;
  allowedTools?: string[];
  worktree?: Worktree;
  projectRoot?: string;
  agentAccounts?: Record<string, string>;
  launchNotice?: string;
  role?: 'serving' | 'standby';
  initiatedByUser?: boolean;
  initRetryAttempt?: number;
  reclaimedIdleClaude?: boolean;
}

export const kClaudeInitRetries = 3;
export const kClaudeRetryBaseMs = 350;
export const kReclaimWaitMs = 300;
export const kReadinessWaitMs = 30_000;
export const kLeaseWaitMs = 10_000;
export const kYoungStandbyMs = 600_000;
export const kMemoryIndexWaitMs = 4_000;
export const kMemoryIndexReuseMs = 600_000;
export const kDegradedToolsNotice =
  'Tavro publisher tools are off in this thread because Tavro could not be reached when it started. Everything else here works. Start a new thread once Tavro is reachable to get the tools back.';

// A spawn past the runtime's Claude session limit waits; the runtime tells its place in line.
export function claudeQueueText(position: unknown): string {
  return typeof position === 'number' && Number.isInteger(position) && position > 0
    ? `Waiting for a free Claude session (position ${position}). Existing threads keep running.`
    : 'Waiting for a free Claude session. Existing threads keep running.';
}

const kDefaultTitles: Record<string, string> = {
  codex: 'Codex Agent',
  gemini: 'Antigravity Agent',
  grok: 'Grok Agent',
  'claude-codex': 'Claude + Codex',
  'planner-runner': 'Planner + Runner',
  lmstudio: 'LM Studio Agent',
};
export const defaultThreadTitle = (agentType: string) => kDefaultTitles[agentType] ?? 'Claude Code Agent';

export function initFailureText(agentType: string): string {
  const conditions: Record<string, string> = {
    codex: 'Codex is installed and signed in',
    gemini: 'Antigravity is installed and signed in',
    grok: 'Grok is installed and signed in',
    lmstudio: 'LM Studio is running and reachable',
    'claude-codex': 'Claude Code and Codex are installed and signed in',
    'planner-runner': 'Claude Code and Codex are installed and signed in',
  };
  const condition = conditions[agentType] ?? `${agentDisplayName(agentType)} is installed and authenticated`;
  return `Agent session terminated before initialization completed. Check that ${condition}.`;
}

const kClaudeCrash = ['server shut down unexpectedly', 'signal: 9', 'sigkill', 'timed out waiting for claude control request initialize'];
export const isClaudeCrash = (text: string) => kClaudeCrash.some((marker) => text.toLowerCase().includes(marker));

class InitFailure extends Error {}

export function createSpawning(ctx: AgentContext, persistence: Persistence, accounts: AccountRegistry, settings: SessionSettings) {
  const isActiveProfile = (profileId: string | null) => profileId === ctx.deps.activeProfileId();

  // Idle Claude sessions whose slot may be taken back, oldest first.
  const reclaimableIdleClaude = async (spawningConversation: string): Promise<AgentSessionState[]> => {
    let holders: Set<string>;
    try {
      const capacity = (await ctx.call('provider_claude_capacity')) as { active?: { sessionId?: string; ownerSessionId?: string }[] } | null;
      holders = new Set((capacity?.active ?? []).map((holder) => holder.ownerSessionId ?? holder.sessionId ?? ''));
    } catch {
      holders = new Set(Object.values(ctx.get().sessions).filter((s) => s.info.agentType === 'claude-code').map((s) => s.info.id));
    }
    const { activeSessionId } = ctx.get();
    const looking = ctx.session(activeSessionId)?.conversationId;
    return Object.values(ctx.get().sessions)
      .filter((s) => {
        if (!holders.has(s.info.id) || s.info.id === activeSessionId || s.ownedByRunId) return false;
        if (s.role === 'standby' && ctx.now() - Date.parse(s.info.createdAt ?? '') < kYoungStandbyMs) return false;
        if (s.conversationId === spawningConversation || s.conversationId === looking) return false;
        const status = s.info.status ?? '';
        if (status === 'ready' && (s.descendantsActive || Object.keys(s.subagents).length > 0)) return false;
        return status === 'ready' || status === 'error' || status === 'terminated';
      })
      .sort((a, b) => Date.parse(a.info.createdAt ?? '') - Date.parse(b.info.createdAt ?? ''));
  };

  // Claude reads its memory index file at start; it is rendered again from the cloud table at
  // most every ten minutes per folder, and concurrent spawns share one render.
  const memoryIndexRenders = new Map<string, { renderedAt: number | null; running: Promise<void> | null }>();
  const refreshClaudeMemoryIndex = (profileId: string, cwd: string): Promise<void> => {
    const known = memoryIndexRenders.get(cwd);
    if (known?.running) return known.running;
    if (known?.renderedAt != null && ctx.now() - known.renderedAt < kMemoryIndexReuseMs) return Promise.resolve();
    const running = (async () => {
      try {
        const provisioning = await ctx.ports.memoryProvisioning(profileId);
        if (provisioning) {
          await ctx.invoke('claude_memory_render_memory_md', { profileId, projectCwd: cwd, ...provisioning });
          memoryIndexRenders.set(cwd, { renderedAt: ctx.now(), running: null });
          return;
        }
      } catch (error) {
        console.warn('[AgentStore] Claude memory index refresh failed:', error);
      }
      memoryIndexRenders.set(cwd, { renderedAt: known?.renderedAt ?? null, running: null });
    })();
    memoryIndexRenders.set(cwd, { renderedAt: known?.renderedAt ?? null, running });
    return running;
  };
  const waitAtMost = async (work: Promise<void>, ms: number) => {
    let handle: unknown;
    const limit = new Promise<void>((resolve) => {
      handle = ctx.timers.set(resolve, ms);
    });
    try {
      await Promise.race([work, limit]);
    } finally {
      ctx.timers.clear(handle);
    }
  };

  // A session the store lets go of for good: its events are dropped from now on.
  const retireSession = async (sessionId: string, options: { terminate: boolean }) => {
    ctx.reg.retired.add(sessionId);
    ctx.reg.spawnRecords.delete(sessionId);
    ctx.reg.readyWaiters.delete(sessionId);
    ctx.reg.bufferedEvents.delete(sessionId);
    ctx.removePendingFor(sessionId);
    ctx.deleteSession(sessionId);
    if (ctx.get().activeSessionId === sessionId) ctx.set({ activeSessionId: null });
    await ctx.revokeLease(sessionId);
    if (options.terminate) await ctx.terminateInRuntime(sessionId);
  };

  // An archive won: this session (and, unless the phone archived just this one, every session
  // of the thread) goes.
  const retireArchived = async (sessionId: string, owner: string) => {
    if (ctx.reg.remotelyArchived.has(sessionId)) {
      await retireSession(sessionId, { terminate: true });
      return;
    }
    const others = ctx.sessionsOf(owner).map((s) => s.info.id);
    await Promise.all([...new Set([sessionId, ...others])].map((id) => retireSession(id, { terminate: true })));
    const threadStates = { ...ctx.get().threadStates };
    delete threadStates[owner];
    const persistedMessages = { ...ctx.get().persistedMessages };
    delete persistedMessages[owner];
    ctx.set({
      threadStates,
      persistedMessages,
      recentAgentConversations: ctx.get().recentAgentConversations.filter((row) => row.id !== owner),
    });
  };

  const installCli = async (agentType: string, paired: unknown) => {
    const types: string[] = [];
    if (kPairedTypes.has(agentType)) {
      const roles = (paired ?? {}) as { planner?: { agentType?: string }; executor?: { agentType?: string } };
      const planner = roles.planner?.agentType ?? 'claude-code';
      const executor = roles.executor?.agentType ?? 'codex';
      if (planner === 'claude-code' && executor === 'codex') types.push('planner-runner');
      else types.push(...new Set([planner, executor]));
    } else {
      types.push(agentType);
    }
    const stop = ctx.deps.runtime.subscribeRuntimeNotification('provider://cli-install-progress', (params) => {
      const message = (params as { message?: unknown } | null)?.message;
      if (typeof message === 'string') ctx.set({ installStatus: message });
    });
    try {
      for (const type of types) await ctx.call('provider_ensure_agent_cli', { agentType: type });
    } catch (error) {
      const text = messageOf(error);
      if (text === kNotConfigured) throw new InitFailure('Local provider runtime is not configured for agent installation.');
      throw new InitFailure(text || `Failed to install ${agentDisplayName(agentType)} CLI`);
    } finally {
      stop();
      ctx.set({ installStatus: null });
    }
  };

  // Waits for a revoke of the same id still in flight; a lease later than the limit is revoked.
  const obtainLease = async (profileId: string, sessionId: string): Promise<CredentialLease | null> => {
    await ctx.reg.leaseRevokes.get(sessionId);
    let timedOut = false;
    const request = ctx.ports.createLease(profileId, sessionId).catch((error: unknown) => {
      console.warn('[AgentStore] Credential lease failed — degrading to a session without Tavro publisher tools:', error);
      return null;
    });
    let timer: unknown;
    const limit = new Promise<null>((resolve) => {
      timer = ctx.timers.set(() => {
        timedOut = true;
        resolve(null);
      }, kLeaseWaitMs);
    });
    const lease = await Promise.race([request, limit]);
    ctx.timers.clear(timer);
    if (timedOut) {
      void request.then((late) => {
        if (late) void ctx.revokeLease(sessionId);
      });
      console.warn('[AgentStore] Credential lease failed — degrading to a session without Tavro publisher tools:', 'timed out');
    }
    return lease;
  };

  const readThreadBinding = async (owner: string, profileId: string | null) => {
    let row: AgentConversationRow | null;
    try {
      row = await ctx.invoke<AgentConversationRow | null>('get_agent_conversation', { id: owner, profileId });
    } catch {
      throw new InitFailure("Tavro couldn't read which account this thread uses, so it didn't start the agent. Try again.");
    }
    if (!row || !row.bound_here) return null;
    return readAgentMetadata(row.agent_metadata).agentAccounts ?? {};
  };

  const spawnSession = async (cwd: string, agentTypeOption?: string, options: SpawnOptions = {}): Promise<string | null> => {
    // 1. Type, id, allowed tools.
    const agentType = agentTypeOption ?? ctx.get().selectedAgentType;
    const sessionId = options.localSessionId ?? ctx.uuid();
    const owner = options.archiveOwnerConversationId ?? sessionId;
    const role = options.role ?? 'serving';
    const retry = options.initRetryAttempt ?? 0;
    const allowedTools = normalizeToolNames(options.allowedTools ?? ctx.reg.allowedToolsCarry.get(owner));
    ctx.reg.allowedToolsCarry.set(owner, allowedTools);
    ctx.reg.allowedToolsCarry.set(sessionId, allowedTools);

    // 2. The owning profile.
    const live = Object.values(ctx.get().sessions).find(
      (s) => s.info.id === sessionId || s.conversationId === owner || s.archiveOwnerConversationId === owner,
    );
    let profileId = 'ownerProfileId' in options ? (options.ownerProfileId ?? null) : (live?.profileId ?? ctx.deps.activeProfileId());
    // A new thread is a new record: before start-up has read the registry it waits for it.
    const newRecord = profileId === null && !('ownerProfileId' in options) && live === undefined;
    const fail = (text: string): null => {
      if (isActiveProfile(profileId)) ctx.set({ error: text, isLoading: false });
      else ctx.updateThread(owner, { turnError: { kind: 'spawn_failed', retryable: true, message: text } });
      return null;
    };

    let lease: CredentialLease | null = null;
    let created = false;
    let marked = false;
    let generation = 0;
    const allowed = () => ctx.reg.archive.allows(owner, generation);
    const abandon = async () => {
      ctx.reg.retired.add(sessionId);
      ctx.reg.spawnRecords.delete(sessionId);
      ctx.reg.readyWaiters.delete(sessionId);
      ctx.removePendingFor(sessionId);
      ctx.deleteSession(sessionId);
      if (ctx.get().activeSessionId === sessionId) ctx.set({ activeSessionId: null });
      if (lease) await ctx.revokeLease(sessionId);
      if (created) await ctx.terminateInRuntime(sessionId);
      lease = null;
      created = false;
    };
    const abandoned = async (): Promise<null> => {
      await abandon();
      if (isActiveProfile(profileId)) ctx.set({ isLoading: false });
      return null;
    };
    let stopStatus: (() => void) | null = null;

    try {
      if (newRecord && ctx.deps.profileIdForNewThread !== undefined) {
        try {
          profileId = await ctx.deps.profileIdForNewThread();
        } catch (error) {
          return fail(error instanceof Error ? error.message : String(error));
        }
      }
      let toolsetPublishers: string[] | null = null;
      try {
        toolsetPublishers = profileId ? await ctx.ports.toolsetPublishers(profileId) : null;
      } catch (error) {
        console.warn('[AgentStore] Could not read the active toolset:', error);
      }

      // 3. The account the thread is bound to.
      const threadBinding = await readThreadBinding(owner, profileId);
      const binding = accounts.resolveSpawnBinding(agentType, threadBinding, options.agentAccounts);

      // 4. Privacy Mode keeps a privileged thread on a loopback LM Studio.
      const lmStudioBaseUrl = ctx.deps.settings().lmStudioBaseUrl;
      if (ctx.deps.privacy.isPrivileged(owner) && !(agentType === 'lmstudio' && isLoopbackUrl(lmStudioBaseUrl || 'http://localhost:1234'))) {
        return fail(`Privacy Mode blocks ${agentType} for conversation ${owner}. Choose a local LM Studio endpoint instead.`);
      }

      // 5, 6.
      generation = ctx.reg.archive.capture(owner);
      if (!allowed()) return null;
      if (retry === 0 && !options.reclaimedIdleClaude && ctx.reg.spawning.has(sessionId)) {
        console.info('[AgentStore] spawnSession: spawn already in progress for', sessionId);
        return null;
      }
      ctx.reg.spawning.add(sessionId);
      marked = true;

      // 7.
      if (isActiveProfile(profileId)) ctx.set({ isLoading: true });
      console.info('[AgentLaunch] spawn', sessionId.slice(0, 8), agentType, `retry=${retry}`, role, `user=${options.initiatedByUser === true}`);

      // 8. Memory bootstrap.
      let bootstrap = options.bootstrapPromptContext;
      if (profileId && ctx.deps.settings().memoryEnabled && !ctx.deps.privacy.isMemoryExcluded(owner)) {
        try {
          const memory = await ctx.ports.memoryBootstrap(profileId);
          if (memory) bootstrap = bootstrap ? `${memory}\n\n${bootstrap}` : memory;
        } catch (error) {
          console.warn('[AgentStore] Memory bootstrap failed:', error);
        }
        if (!allowed()) return await abandoned();
      }

      // 9. Free Claude slots held by idle threads.
      if (kClaudeTypes.has(agentType) && retry === 0 && role !== 'standby' && !options.reclaimedIdleClaude) {
        for (const idle of await reclaimableIdleClaude(owner)) await retireSession(idle.info.id, { terminate: true });
        if (!allowed()) return await abandoned();
      }

      // 10.
      const availability = await ctx.call('provider_check_agent_available', { agentType });
      if (!allowed()) return await abandoned();
      const available = typeof availability === 'boolean' ? availability : (availability as { available?: unknown } | null)?.available !== false;
      if (!available) {
        const listed = ctx.get().availableAgents.find((agent) => agent.type === agentType);
        const reason = typeof listed?.unavailableReason === 'string' ? listed.unavailableReason : null;
        return fail(reason ?? `${agentDisplayName(agentType)} is not available in this runtime.`);
      }

      // 11. Readiness, heard before the spawn reply can arrive.
      let markReady!: () => void;
      let markFailed!: (error: Error) => void;
      const readiness = new Promise<void>((resolve, reject) => {
        markReady = resolve;
        markFailed = reject;
      });
      readiness.catch(() => undefined);
      stopStatus = ctx.deps.runtime.subscribeRuntimeNotification('provider://session-status', (params) => {
        const data = (params ?? {}) as Record<string, unknown>;
        if (data.sessionId !== sessionId) return;
        const ownError = typeof data.error === 'string' && data.error !== '' ? data.error : (ctx.session(sessionId)?.error ?? null);
        if (data.status === 'queued' && isActiveProfile(profileId)) ctx.set({ claudeQueueNotice: claudeQueueText(data.queuePosition) });
        if (data.status === 'ready') markReady();
        else if (data.status === 'error') markFailed(new InitFailure(ownError ?? 'Agent session failed during initialization.'));
        else if (data.status === 'terminated') markFailed(new InitFailure(ownError ?? initFailureText(agentType)));
      });
      await ensureEventSubscription();

      // 12.
      await installCli(agentType, options.paired);
      if (!allowed()) return await abandoned();

      // 13.
      const launchNotices: string[] = [];
      if (profileId) {
        lease = await obtainLease(profileId, sessionId);
        if (!allowed()) return await abandoned();
        if (!lease) {
          if (!ctx.ports.signedOut()) launchNotices.push(kDegradedToolsNotice);
          console.warn('[AgentStore] Credential lease failed — degrading to a session without Tavro publisher tools:', sessionId);
        }
      }

      // 14.
      ctx.reg.spawnRecords.set(sessionId, { agentType, conversationId: owner, profileId, initiatedByUser: options.initiatedByUser === true });
      ctx.reg.retired.delete(sessionId);
      ctx.reg.selfRetiring.delete(sessionId);
      const userSettings = ctx.deps.settings();
      const reasoningEffort = kClaudeTypes.has(agentType) ? userSettings.claudeReasoningEffort : null;
      const approvalPolicy = agentType === 'codex' ? 'on-failure' : userSettings.approvalPolicy;

      // 15. The rest of a slow render goes on in the background.
      if (kClaudeTypes.has(agentType) && lease && profileId && userSettings.claudeMemoryInterceptEnabled) {
        await waitAtMost(refreshClaudeMemoryIndex(profileId, cwd), kMemoryIndexWaitMs);
      }

      // 16.
      if (!allowed()) return await abandoned();

      // 17. The LM Studio key lives in the credential store, never in settings.
      let lmStudioApiKey: string | null = null;
      if (profileId) {
        try {
          const key = await ctx.invoke<unknown>('get_provider_key', { profileId, provider: 'lmstudio' });
          lmStudioApiKey = typeof key === 'string' && key !== '' ? key : null;
        } catch {
          lmStudioApiKey = null;
        }
      }
      const info = (await ctx.call('provider_spawn', {
        agentType,
        cwd,
        localSessionId: sessionId,
        resumeAgentSessionId: options.resumeAgentSessionId ?? null,
        sandboxMode: userSettings.sandboxMode,
        tavroCapability: lease?.capability ?? null,
        tavroMcpUrl: lease?.mcpUrl ?? null,
        tavroApiBaseUrl: lease?.apiBaseUrl ?? null,
        approvalPolicy,
        searchEnabled: userSettings.searchEnabled,
        networkEnabled: userSettings.networkEnabled,
        timeoutSecs: null,
        mcpServers: userSettings.mcpServers,
        // Claude Code's tool that reads a moved memory back (the index names it).
        memoryRecall: agentType === 'claude-code' && profileId !== null && userSettings.claudeMemoryInterceptEnabled,
        reasoningEffort,
        initialModelId: options.initialModelId ?? null,
        paired: options.paired ?? null,
        lmStudioBaseUrl,
        lmStudioApiKey,
        autoApproveReads: userSettings.autoApproveReads,
        allowedTools,
        worktree: options.worktree ? { name: options.worktree.name, path: options.worktree.rootPath, baseRoot: options.worktree.baseRoot } : null,
        agentAccounts: Object.keys(binding).length > 0 ? binding : null,
        toolsetPublishers,
        role,
      })) as AgentSessionInfo | null;
      const returnedId = typeof info?.id === 'string' ? info.id : null;
      if (returnedId === sessionId) created = true;
      if (isActiveProfile(profileId)) ctx.set({ claudeQueueNotice: null });
      // What the runtime says of how it set the session up (MCP servers left off, and why).
      const runtimeNotices = (info as { launchNotices?: unknown } | null)?.launchNotices;
      if (Array.isArray(runtimeNotices)) launchNotices.push(...runtimeNotices.filter((n): n is string => typeof n === 'string' && n.trim() !== '').slice(0, 4));

      // 18.
      if (returnedId !== sessionId) {
        if (returnedId) await ctx.terminateInRuntime(returnedId);
        await abandon();
        return fail('Agent spawn returned a session id that does not match its credential lease.');
      }

      // 19.
      await settings.refreshAgentOAuthRouting(sessionId, owner, profileId);
      const archivedNow = () => ctx.reg.remotelyArchived.has(sessionId) || !allowed();
      if (archivedNow()) {
        lease = null;
        created = false;
        await retireArchived(sessionId, owner);
        if (isActiveProfile(profileId)) ctx.set({ isLoading: false });
        return null;
      }

      // 20. The conversation row of a serving session.
      const title = options.conversationTitle ?? defaultThreadTitle(agentType);
      if (role === 'serving') {
        try {
          const row = await ctx.invoke<AgentConversationRow | null>('create_agent_conversation', {
            profileId,
            id: sessionId,
            title,
            agentType,
            agentCwd: cwd,
            projectRoot: options.projectRoot ?? cwd,
            agentSessionId: options.resumeAgentSessionId ?? null,
            agentMetadata: writeAgentMetadata({
              pendingBootstrapPromptContext: bootstrap,
              pairedConfig: options.paired as Record<string, unknown> | undefined,
              sessionAllowedTools: allowedTools,
              worktree: options.worktree,
              agentAccounts: binding,
            }),
          });
          if (row && (row.is_archived === true || row.is_archived === 1)) {
            ctx.reg.archive.archive(sessionId);
            ctx.reg.archive.archive(owner);
          } else if (
            row &&
            agentType === 'claude-code' &&
            !options.initialPermissionMode &&
            !row.agent_permission_mode &&
            typeof info!.currentModeId === 'string'
          ) {
            await ctx.invoke('set_agent_conversation_permission_mode', { id: sessionId, agentType, agentPermissionMode: info!.currentModeId });
          }
        } catch (error) {
          console.warn('[AgentStore] Failed to create the agent conversation:', error);
        }
        if (archivedNow()) {
          lease = null;
          created = false;
          await retireArchived(sessionId, owner);
          if (isActiveProfile(profileId)) ctx.set({ isLoading: false });
          return null;
        }
      }

      // 21.
      let contextWindowSize = contextWindowFor(agentType, options.initialModelId);
      if (options.initialModelId) {
        // Without a remembered size (or with a wrong one, which the cache drops) the table's stands.
        const remembered = await ctx.ports.contextWindows.getCachedContextWindow(agentType, options.initialModelId);
        if (remembered !== null) contextWindowSize = remembered;
        if (archivedNow()) {
          lease = null;
          created = false;
          await retireArchived(sessionId, owner);
          return null;
        }
      }

      // 22. The session record.
      const restored = options.restoredMessages ?? [];
      const notices: AgentMessage[] = [...(options.launchNotice ? [options.launchNotice] : []), ...launchNotices].map((content) => ({
        id: ctx.uuid(),
        type: 'notice',
        content,
        timestamp: ctx.now(),
        provider: agentType,
      }));
      const guardianOnly = restored.length > 0 && restored.every((m) => m.type === 'tool' && m.toolCall?.guardianReview !== undefined);
      const session: AgentSessionState = {
        info: { ...info!, agentType: info!.agentType ?? agentType },
        profileId,
        conversationId: owner === sessionId ? sessionId : owner,
        title,
        cwd,
        ...(options.worktree ? { worktree: options.worktree } : {}),
        agentAccounts: binding,
        allowedTools,
        role,
        ...(options.archiveOwnerConversationId ? { archiveOwnerConversationId: options.archiveOwnerConversationId } : {}),
        messages: [...restored],
        plan: [],
        pendingToolCalls: {},
        subagents: {},
        descendantsActive: false,
        codexDiagnostics: null,
        usage: null,
        mcpServers: info!.mcpServers ?? null,
        streamingContent: '',
        streamingThinking: '',
        promptStartTime: null,
        pendingPrompts: [],
        ...(options.resumeAgentSessionId ? { resumedFromAgentSessionId: options.resumeAgentSessionId } : {}),
        error: null,
        contextWindowSize,
        ...(bootstrap ? { bootstrapPromptContext: bootstrap } : {}),
        restoredMessageCount: restored.length,
        skipHistoryReplay: restored.length > 0 && !(agentType === 'codex' && options.resumeAgentSessionId && guardianOnly),
      };
      ctx.putSession(session);
      for (const notice of notices) persistence.appendMessage(sessionId, notice);
      ctx.reg.spawnRecords.delete(sessionId);
      if (isActiveProfile(profileId) && ctx.get().activeSessionId === null) ctx.set({ activeSessionId: sessionId });
      const buffered = ctx.reg.bufferedEvents.get(sessionId) ?? [];
      ctx.reg.bufferedEvents.delete(sessionId);
      for (const event of buffered) applyEvent(event);
      const waiter = readyWaiter(sessionId);
      if (info!.status === 'ready') {
        waiter.resolve();
        markReady();
      }

      // 23. Readiness.
      let failure: string | null = null;
      let timer: unknown;
      const timeout = new Promise<'timeout'>((resolve) => {
        timer = ctx.timers.set(() => resolve('timeout'), kReadinessWaitMs);
      });
      try {
        const outcome = await Promise.race([readiness.then(() => 'ready' as const), timeout]);
        if (outcome === 'timeout') {
          const now = ctx.session(sessionId);
          const status = now?.info.status;
          if (!now || now.error || status === 'error' || status === 'terminated') failure = now?.error ?? initFailureText(agentType);
          else console.warn('[AgentStore] Timeout waiting for ready, proceeding anyway');
        }
      } catch (error) {
        failure = messageOf(error);
      } finally {
        ctx.timers.clear(timer);
      }
      stopStatus();
      stopStatus = null;

      if (!allowed() || ctx.reg.remotelyArchived.has(sessionId)) {
        lease = null;
        created = false;
        await retireArchived(sessionId, owner);
        if (isActiveProfile(profileId)) ctx.set({ isLoading: false });
        return null;
      }

      // 24-26. Claude start-up crashes are retried, then one idle slot is taken back.
      const gone = ctx.session(sessionId) === undefined;
      if (failure !== null || gone) {
        const text = failure ?? 'Agent session exited during initialization.';
        const crash = gone || isClaudeCrash(text);
        if (agentType === 'claude-code' && retry < kClaudeInitRetries && crash) {
          await abandon();
          await ctx.sleep(kClaudeRetryBaseMs * (retry + 1) + Math.floor(ctx.random() * 200));
          ctx.reg.spawning.delete(sessionId);
          marked = false;
          return await spawnSession(cwd, agentType, { ...options, localSessionId: sessionId, initRetryAttempt: retry + 1 });
        }
        if (kClaudeTypes.has(agentType) && !options.reclaimedIdleClaude && crash) {
          const [idle] = await reclaimableIdleClaude(owner);
          if (idle) {
            await retireSession(idle.info.id, { terminate: true });
            await abandon();
            await ctx.sleep(kReclaimWaitMs);
            ctx.reg.spawning.delete(sessionId);
            marked = false;
            return await spawnSession(cwd, agentType, { ...options, localSessionId: sessionId, initRetryAttempt: 0, reclaimedIdleClaude: true });
          }
        }
        await abandon();
        return fail(text);
      }
      const after = ctx.session(sessionId)!;
      if (after.error || after.info.status === 'error') {
        await abandon();
        return fail(after.error ?? 'Agent session failed during initialization.');
      }

      // 27.
      if (isActiveProfile(profileId)) ctx.set({ isLoading: false });
      if (options.initialModelId) await settings.setModel(options.initialModelId, sessionId);
      if (options.initialPermissionMode) await settings.setPermissionMode(options.initialPermissionMode, sessionId);
      if (ctx.reg.routing.get(sessionId)?.gone) {
        console.warn('[AgentStore] Runtime no longer holds the session it reported ready; dropping it:', sessionId);
        await abandon();
        return fail('Agent session exited right after initialization.');
      }
      if (!allowed()) {
        lease = null;
        created = false;
        await retireArchived(sessionId, owner);
        return null;
      }
      ctx.set({ claudeQueueNotice: null });
      return sessionId;
    } catch (error) {
      // 28.
      const text = error instanceof InitFailure ? error.message : messageOf(error);
      if (text.includes('Runtime RPC timed out')) ctx.ports.report('agent.spawn_runtime_unresponsive', { agentType });
      else console.error(`[AgentStore] Spawn error (${agentDisplayName(agentType)}):`, error);
      await abandon();
      ctx.set({ claudeQueueNotice: null });
      if (text.toLowerCase().includes('waiting for a local claude session slot') && !options.reclaimedIdleClaude) {
        const [idle] = await reclaimableIdleClaude(owner);
        if (!idle) return fail(`All ${agentDisplayName(agentType)} sessions are busy. Finish or stop another agent thread, then try again.`);
        await retireSession(idle.info.id, { terminate: true });
        ctx.reg.spawning.delete(sessionId);
        marked = false;
        return await spawnSession(cwd, agentType, { ...options, localSessionId: sessionId, initRetryAttempt: 0, reclaimedIdleClaude: true });
      }
      return fail(text);
    } finally {
      stopStatus?.();
      if (marked) ctx.reg.spawning.delete(sessionId);
    }
  };

  const readyWaiter = (sessionId: string) => {
    const existing = ctx.reg.readyWaiters.get(sessionId);
    if (existing) return existing;
    let resolve!: () => void;
    let reject!: (error: Error) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    promise.catch(() => undefined);
    const waiter = { promise, resolve, reject };
    ctx.reg.readyWaiters.set(sessionId, waiter);
    return waiter;
  };

  // The part of the runtime's events this store applies itself: session status. Events of a
  // session not in the store yet wait for it (bounded).
  const applyEvent = (event: AgentRuntimeEvent) => {
    const sessionId = typeof event.data.sessionId === 'string' ? event.data.sessionId : null;
    if (!sessionId || ctx.reg.retired.has(sessionId)) return;
    const session = ctx.session(sessionId);
    if (event.type !== 'messageChunk' && debugTraceOn()) {
      console.debug('[AgentRuntime] Event received - type:', event.type, session?.info.agentType, sessionId, session?.conversationId);
    }
    if (!session) {
      bufferUnknownSessionEvent(ctx.reg.bufferedEvents, sessionId, event);
      return;
    }
    if (event.type !== 'sessionStatus') {
      ctx.reg.sessionEventHandler?.(sessionId, event);
      return;
    }
    const data = event.data;
    const status = typeof data.status === 'string' ? data.status : session.info.status;
    const models = data.models as { currentModelId?: string; availableModels?: unknown } | undefined;
    const modes = data.modes as { currentModeId?: string; availableModes?: unknown } | undefined;
    ctx.updateSession(sessionId, {
      info: {
        ...session.info,
        ...(status ? { status } : {}),
        ...('activeTurnId' in data ? { activeTurnId: (data.activeTurnId as string | null) ?? null } : {}),
      },
      ...(typeof data.agentSessionId === 'string' ? { agentSessionId: data.agentSessionId } : {}),
      ...(models?.availableModels !== undefined ? { availableModels: models.availableModels } : {}),
      ...(modes?.currentModeId ? { currentModeId: modes.currentModeId } : {}),
      ...(modes?.availableModes !== undefined ? { availableModes: modes.availableModes } : {}),
    });
    settings.applyReportedModel(sessionId, models?.currentModelId);
    if (data.paired !== undefined && data.paired !== null) {
      ctx.updateSession(sessionId, { paired: data.paired });
      void settings.persistPairedConfig(sessionId, data.paired);
    }
    if (status === 'ready') ctx.reg.readyWaiters.get(sessionId)?.resolve();
    ctx.reg.sessionEventHandler?.(sessionId, event);
  };

  const debugTraceOn = () => {
    try {
      const value = globalThis.localStorage?.getItem('tavro.debug.agentRuntimeEvents') ?? '';
      return ['1', 'true', 'yes', 'on'].includes(value.toLowerCase());
    } catch {
      return false;
    }
  };

  const ensureEventSubscription = async () => {
    ctx.reg.eventSubscription ??= ctx.deps.runtime.subscribeAgentEvents(applyEvent);
    try {
      await ctx.reg.eventSubscription;
    } catch (error) {
      ctx.reg.eventSubscription = null;
      console.warn('[AgentStore] Failed to subscribe to runtime events:', error);
    }
  };

  return { spawnSession, retireSession, retireArchived, reclaimableIdleClaude, readyWaiter, applyEvent, ensureEventSubscription };
}

export type Spawning = ReturnType<typeof createSpawning>;
