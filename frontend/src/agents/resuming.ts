// Bringing a stored thread back to a live session (re-attaching to one the runtime still runs after a
// reload, or resuming it on a new one, with the spawn cascade and worktree repair), the agent's own
// session history, moving a thread to another sign-in and the restart under a thread's bound sign-in,
// and stopping sessions an earlier page left. Part of the session code, which loads on first use.
import { messageOf, type AgentContext } from './context';
import type { Persistence } from './persistence';
import type { SessionSettings } from './sessionSettings';
import type { Spawning } from './spawn';
import { agentDisplayName, contextWindowFor, lastPathPart, readAgentMetadata, worktreeProjectRoot, writeAgentMetadata } from './transcript';
import { isAgentType, kPairedTypes, type AgentConversationRow, type AgentSessionInfo, type AgentSessionState, type RuntimeRequestRecord } from './types';

export const kSpawnCascadeCount = 3;
export const kSpawnCascadeWindowMs = 30_000;

export interface ResumeOptions {
  initiatedByUser?: boolean;
}

const kRoleAgentTypes = new Set(['claude-code', 'codex', 'gemini', 'grok', 'lmstudio', 'tavro', 'tavro-private']);

// A paired thread's stored id holds one agent session per role; a Claude role whose session file
// is gone is dropped so that role starts fresh. A check that fails keeps the role.
export async function dropMissingClaudeRoles(
  stored: string,
  agentType: string,
  pairedConfig: Record<string, unknown> | undefined,
  exists: (sessionId: string) => Promise<unknown>,
): Promise<string> {
  let parsed: Record<string, unknown>;
  try {
    const value: unknown = JSON.parse(stored);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return stored;
    parsed = { ...(value as Record<string, unknown>) };
  } catch {
    return stored;
  }
  const defaults = { planner: 'claude-code', executor: 'codex' } as const;
  const agents = (typeof parsed.agents === 'object' && parsed.agents !== null ? parsed.agents : {}) as Record<string, unknown>;
  const roleAgent = (role: 'planner' | 'executor'): string => {
    if (agentType === 'claude-codex') return defaults[role];
    const configured = (pairedConfig?.[role] as { agentType?: unknown } | undefined)?.agentType;
    const found = [agents[role], configured].find((v) => typeof v === 'string' && kRoleAgentTypes.has(v));
    return (found as string | undefined) ?? defaults[role];
  };
  let changed = false;
  for (const role of ['planner', 'executor'] as const) {
    const id = parsed[role];
    if (typeof id !== 'string' || id === '' || roleAgent(role) !== 'claude-code') continue;
    try {
      if ((await exists(id)) === false) {
        console.info('[AgentStore] Claude session file missing for', role);
        delete parsed[role];
        changed = true;
      }
    } catch {
      // Kept.
    }
  }
  return changed ? JSON.stringify(parsed) : stored;
}

// What resuming asks of the lifecycle, which the store keeps from the start.
export interface ResumingLifecycle {
  terminateSession: (sessionId: string, options?: { skipProviderKill?: boolean; nextActiveSessionId?: string | null }) => Promise<void>;
  resumeAgentConversation: (conversationId: string, cwdFallback?: string | null, options?: ResumeOptions) => Promise<string | null>;
  refreshRecentAgentConversations: (limit?: number, projectRoot?: string | null) => Promise<void>;
  dropRetired: (sessionId: string) => void;
}

export function createResuming(
  ctx: AgentContext,
  persistence: Persistence,
  spawning: Spawning,
  settings: SessionSettings,
  life: ResumingLifecycle,
) {
  const { terminateSession, resumeAgentConversation, refreshRecentAgentConversations, dropRetired } = life;

  const pendingFromRuntime = (record: Record<string, unknown>, sessionId: string) => {
    const list = (value: unknown) => (Array.isArray(value) ? (value as Record<string, unknown>[]) : []);
    const add = (kind: 'pendingPermissions' | 'pendingQuestions' | 'pendingElicitations' | 'pendingPlanReviews', items: Record<string, unknown>[]) => {
      const known = new Set(ctx.get()[kind].map((r) => r.requestId));
      const fresh = items
        .filter((item) => typeof item.requestId === 'string' && !known.has(item.requestId))
        .map((item) => ({ ...item, sessionId }) as RuntimeRequestRecord);
      if (fresh.length > 0) ctx.set({ [kind]: [...ctx.get()[kind], ...fresh] });
    };
    add('pendingPermissions', list(record.pendingPermissions).filter((r) => Array.isArray(r.options)));
    add('pendingQuestions', list(record.pendingQuestions).filter((r) => Array.isArray(r.questions)));
    add('pendingElicitations', list(record.pendingElicitations).filter((r) => r.mode === 'form' || r.mode === 'url'));
    add('pendingPlanReviews', list(record.pendingPlanReviews).filter((r) => typeof r.plan === 'string' && Array.isArray(r.availableModes)));
  };

  const reattachOnce = async (conversationId: string): Promise<string | null> => {
    const generation = ctx.reg.archive.capture(conversationId);
    if (!ctx.reg.archive.allows(conversationId, generation)) return null;
    const listed = await ctx.call('provider_list_sessions');
    const runtimeSessions = (Array.isArray(listed) ? listed : []) as Record<string, unknown>[];
    const row = await persistence.readConversation(conversationId);
    // A thread stored as no agent thread (moved to a chat by another window, or gone) takes no session,
    // whatever the runtime still runs under its id.
    if (!row) return null;
    const storedAgentSessionId = row.agent_session_id ?? null;
    const found =
      runtimeSessions.find((s) => s.id === conversationId) ??
      runtimeSessions.find(
        (s) =>
          storedAgentSessionId &&
          s.agentSessionId === storedAgentSessionId &&
          (!row?.agent_type || s.agentType === row.agent_type) &&
          !ctx.session(String(s.id)),
      );
    if (!found || found.status === 'terminated' || found.status === 'error' || kPairedTypes.has(String(found.agentType))) return null;
    const sessionId = String(found.id);
    const { messages } = await persistence.loadAgentHistory(conversationId);
    if (!ctx.reg.archive.allows(conversationId, generation)) return null;
    if (ctx.deps.privacy.isPrivileged(conversationId) && found.agentType !== 'lmstudio') {
      ctx.set({ error: `Privacy Mode blocks ${String(found.agentType)} for conversation ${conversationId}. Choose a local LM Studio endpoint instead.` });
      return null;
    }
    const metadata = readAgentMetadata(row?.agent_metadata);
    let worktree = metadata.worktree;
    if (worktree) {
      try {
        const answer = await ctx.invoke<unknown>('inspect_agent_worktree', { rootPath: worktree.rootPath });
        if (typeof answer === 'object' && answer !== null && (answer as { exists?: unknown }).exists === false) worktree = undefined;
      } catch {
        // A check that fails keeps the worktree, as the thread list does.
      }
    }
    pendingFromRuntime(found, sessionId);
    await spawning.ensureEventSubscription();
    const profileId = ctx.deps.activeProfileId();
    await settings.refreshAgentOAuthRouting(sessionId, conversationId, profileId);
    if (row?.is_archived === true || row?.is_archived === 1 || !ctx.reg.archive.allows(conversationId, generation)) {
      ctx.reg.archive.archive(conversationId);
      dropRetired(sessionId);
      return null;
    }
    const agentType = String(found.agentType ?? row?.agent_type ?? 'claude-code');
    const modelId = (found.currentModelId as string | undefined) ?? (found.modelId as string | undefined) ?? row?.agent_model_id ?? undefined;
    const prompting = found.status === 'prompting';
    const session: AgentSessionState = {
      info: { ...(found as AgentSessionInfo), id: sessionId, agentType },
      profileId,
      conversationId,
      title: row?.title ?? '',
      cwd: String(found.cwd ?? row?.agent_cwd ?? ''),
      ...(worktree ? { worktree } : {}),
      ...(metadata.agentAccounts ? { agentAccounts: metadata.agentAccounts } : {}),
      allowedTools: Array.isArray(found.allowedTools) ? (found.allowedTools as string[]) : (metadata.sessionAllowedTools ?? []),
      role: 'serving',
      messages,
      plan: [],
      pendingToolCalls: {},
      subagents: {},
      descendantsActive: false,
      codexDiagnostics: null,
      usage: found.usage ?? null,
      mcpServers: found.mcpServers ?? null,
      streamingContent: '',
      streamingThinking: '',
      promptStartTime: prompting ? ctx.now() : null,
      pendingPrompts: [],
      error: null,
      contextWindowSize: contextWindowFor(agentType, modelId),
      restoredMessageCount: messages.length,
      skipHistoryReplay: messages.length > 0,
      ...(modelId ? { currentModelId: modelId } : {}),
      ...((found.currentModeId as string | undefined) ?? row?.agent_permission_mode
        ? { currentModeId: (found.currentModeId as string | undefined) ?? row!.agent_permission_mode! }
        : {}),
    };
    ctx.reg.retired.delete(sessionId);
    ctx.putSession(session);
    if (prompting) ctx.updateThread(conversationId, { turnInFlight: true });
    ctx.set({ activeSessionId: sessionId });
    const buffered = ctx.reg.bufferedEvents.get(sessionId) ?? [];
    ctx.reg.bufferedEvents.delete(sessionId);
    for (const event of buffered) spawning.applyEvent(event);
    spawning.readyWaiter(sessionId).resolve();
    console.info('[AgentStore] Re-attached to live runtime session for conversation', conversationId);
    return sessionId;
  };

  const reattachLiveSession = (conversationId: string): Promise<string | null> => {
    const running = ctx.reg.reattaches.get(conversationId);
    if (running) return running;
    const started = reattachOnce(conversationId)
      .catch((error: unknown) => {
        console.warn('[AgentStore] Re-attach failed:', error);
        return null;
      })
      .finally(() => ctx.reg.reattaches.delete(conversationId));
    ctx.reg.reattaches.set(conversationId, started);
    return started;
  };

  const pathExists = async (path: string) => {
    try {
      return (await ctx.invoke<unknown>('path_exists', { path })) !== false;
    } catch {
      return true;
    }
  };

  const resumeOnce = async (conversationId: string, cwdFallback: string | null, options: ResumeOptions): Promise<string | null> => {
    if (ctx.reg.archive.isArchived(conversationId)) return null;
    const live = Object.values(ctx.get().sessions).find(
      (s) => s.conversationId === conversationId && s.role === 'serving' && s.profileId === ctx.deps.activeProfileId(),
    );
    if (live) {
      ctx.set({ activeSessionId: live.info.id });
      return live.info.id;
    }
    if (options.initiatedByUser) ctx.set({ error: null });
    const failures = (ctx.reg.spawnFailures.get(conversationId) ?? []).filter((at) => ctx.now() - at < kSpawnCascadeWindowMs);
    if (failures.length >= kSpawnCascadeCount) {
      ctx.ports.report('agent.spawn_cascade', { conversationId });
      ctx.set({ error: 'Agent failed to start after multiple attempts. Please try again or check Settings.' });
      return null;
    }
    const reattached = await reattachLiveSession(conversationId);
    if (reattached) {
      ctx.reg.spawnFailures.delete(conversationId);
      return reattached;
    }
    await ctx.revokeLease(conversationId);
    await ctx.terminateInRuntime(conversationId);
    let row: AgentConversationRow | null;
    try {
      row = await persistence.readConversation(conversationId);
    } catch (error) {
      ctx.set({ error: messageOf(error) });
      return null;
    }
    if (row?.is_archived === true || row?.is_archived === 1) {
      ctx.reg.archive.archive(conversationId);
      return null;
    }
    if (!row) {
      ctx.set({ error: 'Agent conversation not found' });
      return null;
    }
    const agentType = isAgentType(row.agent_type) ? row.agent_type : ctx.get().selectedAgentType;
    const metadata = readAgentMetadata(row.agent_metadata);
    let notice: string | undefined;
    let worktree = metadata.worktree;
    let cwd = row.agent_cwd ?? null;
    if (worktree && !(await pathExists(worktree.rootPath))) {
      notice = `The isolated worktree ${worktree.name} no longer exists. This session resumed from the main project checkout.`;
      cwd = worktree.baseRoot;
      worktree = undefined;
      const { worktree: _dropped, ...rest } = metadata;
      await ctx.invoke('set_agent_conversation_metadata', { id: conversationId, agentMetadata: writeAgentMetadata(rest) }).catch(() => undefined);
    } else if (cwd && !(await pathExists(cwd))) {
      const fromWorktree = worktreeProjectRoot(cwd);
      const replacement = row.project_root ?? fromWorktree;
      if (replacement && replacement !== cwd && (await pathExists(replacement))) {
        notice = fromWorktree
          ? `The isolated worktree ${lastPathPart(cwd)} no longer exists. This session resumed from the main project checkout.`
          : `The folder ${lastPathPart(cwd)} no longer exists. This session resumed from the project root.`;
        cwd = replacement;
        await ctx.invoke('set_agent_conversation_cwd', { id: conversationId, agentCwd: cwd }).catch(() => undefined);
      }
    }
    const history = await persistence.loadAgentHistory(conversationId);
    const pending = metadata.pendingBootstrapMessages ?? [];
    const restoredMessages = pending.length > 0 ? pending : history.messages;
    const folder = worktree?.rootPath ?? cwd ?? row.project_root ?? cwdFallback;
    if (!folder) {
      ctx.set({ error: 'Unable to determine project path for this conversation.' });
      return null;
    }
    const resumeId = row.agent_session_id || null;
    if (resumeId && agentType === 'claude-code' && /^session-\d+$/.test(resumeId)) {
      ctx.set({ error: 'This conversation references a legacy local Claude id. Use Browse Claude Sessions and resume the real remote session.' });
      return null;
    }
    let resumeAgentSessionId = resumeId;
    if (resumeId && agentType === 'claude-code') {
      try {
        const exists = await ctx.invoke<unknown>('claude_session_exists', { projectCwd: folder, sessionId: resumeId });
        if (exists === false) {
          console.info('[AgentStore] Claude session file missing for', conversationId);
          resumeAgentSessionId = null;
        }
      } catch {
        // A check that fails keeps the resume.
      }
    } else if (resumeId && kPairedTypes.has(agentType)) {
      resumeAgentSessionId = await dropMissingClaudeRoles(resumeId, agentType, metadata.pairedConfig, (sessionId) =>
        ctx.invoke<unknown>('claude_session_exists', { projectCwd: folder, sessionId }),
      );
    }
    const spawnOptions = {
      localSessionId: conversationId,
      resumeAgentSessionId,
      conversationTitle: row.title,
      restoredMessages: agentType === 'codex' && resumeAgentSessionId ? restoredMessages.filter((m) => m.toolCall?.guardianReview !== undefined) : restoredMessages,
      ...(resumeAgentSessionId || metadata.pendingBootstrapPromptContext || !history.continuity
        ? metadata.pendingBootstrapPromptContext
          ? { bootstrapPromptContext: metadata.pendingBootstrapPromptContext }
          : {}
        : { bootstrapPromptContext: history.continuity }),
      ...(row.agent_model_id ? { initialModelId: row.agent_model_id } : {}),
      ...(row.agent_permission_mode ? { initialPermissionMode: row.agent_permission_mode } : {}),
      ...(metadata.pairedConfig ? { paired: metadata.pairedConfig } : {}),
      ...(metadata.sessionAllowedTools ? { allowedTools: metadata.sessionAllowedTools } : {}),
      ...(row.project_root ? { projectRoot: row.project_root } : {}),
      ...(worktree ? { worktree } : {}),
      ...(row.bound_here && metadata.agentAccounts ? { agentAccounts: metadata.agentAccounts } : {}),
      ...(notice ? { launchNotice: notice } : {}),
      initiatedByUser: options.initiatedByUser === true,
    };
    let id = await spawning.spawnSession(folder, agentType, spawnOptions);
    // A Claude session that cannot be resumed starts fresh from the stored history.
    if (!id && agentType === 'claude-code' && resumeAgentSessionId && !ctx.reg.archive.isArchived(conversationId)) {
      id = await spawning.spawnSession(folder, agentType, {
        ...spawnOptions,
        resumeAgentSessionId: null,
        restoredMessages: history.messages,
        ...(history.continuity ? { bootstrapPromptContext: metadata.pendingBootstrapPromptContext ?? history.continuity } : {}),
      });
    }
    if (id) {
      ctx.updateSession(id, (s) => ({ error: null, messages: s.messages.filter((m) => m.type !== 'error') }));
      ctx.reg.spawnFailures.delete(conversationId);
      if (options.initiatedByUser) ctx.set({ error: null });
      void refreshRecentAgentConversations(200);
    } else {
      ctx.reg.spawnFailures.set(conversationId, [...failures, ctx.now()]);
    }
    return id;
  };

  const remoteList = (reply: unknown) => {
    const fields = (reply ?? {}) as { sessions?: unknown; nextCursor?: unknown };
    const sessions = Array.isArray(reply) ? reply : Array.isArray(fields.sessions) ? fields.sessions : [];
    const nextCursor = typeof fields.nextCursor === 'string' && fields.nextCursor !== '' ? fields.nextCursor : null;
    return { sessions: sessions as Record<string, unknown>[], nextCursor };
  };

  // The agent's own session history; each entry takes the title of the thread that holds it.
  const refreshRemoteSessions = async (cwd: string, agentType: string) => {
    if (ctx.get().remoteSessionsLoading) return;
    ctx.set({ remoteSessionsLoading: true, remoteSessionsError: null });
    try {
      const [reply, rows] = await Promise.all([
        ctx.call('provider_list_remote_sessions', { agentType, cwd, cursor: null, agentAccountId: null }),
        ctx.invoke<AgentConversationRow[]>('list_conversations', { profileId: ctx.deps.activeProfileId(), kind: 'agent', projectRoot: null, limit: 200 }),
      ]);
      const list = Array.isArray(rows) ? rows : [];
      ctx.set({ recentAgentConversations: ctx.reg.archive.filterVisible(list) });
      const { sessions, nextCursor } = remoteList(reply);
      const titled = sessions.map((remote) => {
        const owner = list.find((r) => r.agent_type === agentType && r.agent_session_id && r.agent_session_id === remote.id && r.title);
        return owner ? { ...remote, title: owner.title } : remote;
      });
      ctx.set({ remoteSessions: titled, remoteSessionsNextCursor: nextCursor });
    } catch (error) {
      ctx.set({ remoteSessionsError: messageOf(error) });
      ctx.ports.report('agent.remote_sessions_list_failed', { agentType });
    } finally {
      ctx.set({ remoteSessionsLoading: false });
    }
  };

  const loadMoreRemoteSessions = async (cwd: string, agentType: string) => {
    const cursor = ctx.get().remoteSessionsNextCursor;
    if (!cursor || ctx.get().remoteSessionsLoading) return;
    ctx.set({ remoteSessionsLoading: true });
    try {
      const { sessions, nextCursor } = remoteList(await ctx.call('provider_list_remote_sessions', { agentType, cwd, cursor, agentAccountId: null }));
      ctx.set({ remoteSessions: [...ctx.get().remoteSessions, ...sessions], remoteSessionsNextCursor: nextCursor });
    } catch (error) {
      ctx.set({ remoteSessionsError: messageOf(error) });
      ctx.ports.report('agent.remote_sessions_load_more_failed', { agentType });
    } finally {
      ctx.set({ remoteSessionsLoading: false });
    }
  };

  const resumeRemoteSession = async (remote: { id: string; title?: string | null }, cwd: string, agentType: string) => {
    ctx.set({ error: null });
    const holder = ctx.get().recentAgentConversations.find((r) => r.agent_type === agentType && r.agent_session_id === remote.id);
    if (holder) {
      const live = Object.values(ctx.get().sessions).find((s) => s.conversationId === holder.id && s.role === 'serving');
      if (live) {
        ctx.set({ activeSessionId: live.info.id });
        return live.info.id;
      }
      return resumeAgentConversation(holder.id, cwd, { initiatedByUser: true });
    }
    const title = remote.title || `${agentDisplayName(agentType)} Session ${remote.id.slice(0, 8)}`;
    const id = await spawning.spawnSession(cwd, agentType, { resumeAgentSessionId: remote.id, conversationTitle: title, initiatedByUser: true });
    void refreshRecentAgentConversations(200);
    return id;
  };

  // Moves a thread to another sign-in: the agent's own session id is not carried over.
  const switchAgentAccount = async (conversationId: string, agentType: string, accountId: string): Promise<string | null> => {
    await persistence.persistUnstoredTranscript(conversationId);
    const row = await persistence.readConversation(conversationId);
    if (!row) {
      ctx.set({ error: 'This thread no longer exists.' });
      return null;
    }
    const session = Object.values(ctx.get().sessions).find((s) => s.conversationId === conversationId && s.role === 'serving');
    const thread = ctx.threadState(conversationId);
    const inFlight = thread.turnInFlight && thread.lastPromptText !== undefined;
    if (session && !inFlight) {
      await terminateSession(session.info.id, { nextActiveSessionId: null });
      ctx.updateThread(conversationId, { turnInFlight: false });
    }
    const metadata = readAgentMetadata(row.agent_metadata);
    const agentAccounts = { ...(metadata.agentAccounts ?? {}) };
    if (accountId === 'default') delete agentAccounts[agentType];
    else agentAccounts[agentType] = accountId;
    const agentMetadata = writeAgentMetadata({ ...metadata, agentAccounts });
    await ctx.invoke('set_agent_conversation_metadata', { id: conversationId, agentMetadata });
    await ctx.invoke('mark_agent_conversation_bound_here', { id: conversationId });
    await ctx.invoke('set_agent_conversation_session_id', { id: conversationId, agentSessionId: '' });
    ctx.set({
      recentAgentConversations: ctx
        .get()
        .recentAgentConversations.map((r) => (r.id === conversationId ? { ...r, agent_metadata: agentMetadata, agent_session_id: '', bound_here: true } : r)),
    });
    // Carrying the interrupted prompt to the new session belongs to turn recovery, which is not
    // built yet; the old session goes and the thread resumes.
    if (inFlight && session && ctx.session(session.info.id)) await terminateSession(session.info.id, { nextActiveSessionId: null });
    return resumeAgentConversation(conversationId, null, { initiatedByUser: true });
  };

  const restarting = new Set<string>();
  const kRestartSlotMs = 180_000;
  const restartUnderBoundSignIn = async (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || session.role === 'standby') return;
    const conversationId = session.conversationId;
    const bound = session.agentAccounts?.['claude-code'] ?? 'default';
    if (bound === 'default') {
      if (!session.defaultSignInChangeNoticed) {
        persistence.appendSessionNotice(
          sessionId,
          'Claude Code on this computer was signed in to another account, so this thread now uses that account. This thread has no account of its own. To keep a thread on one account, add the account in Settings and choose it from the thread\'s Account menu.',
        );
        ctx.updateSession(sessionId, { defaultSignInChangeNoticed: true });
      }
      return;
    }
    if (restarting.has(conversationId)) return;
    const busy = ctx.threadState(conversationId).turnInFlight || session.descendantsActive;
    if (busy) {
      if (!session.signInRestartPending) {
        ctx.updateSession(sessionId, { signInRestartPending: true });
        console.info(`[AgentStore] Session ${sessionId} switched sign-in mid-life; restarting it under its bound account once idle (#4773)`);
      }
      return;
    }
    console.info(`[AgentStore] Session ${sessionId} switched sign-in mid-life; restarting it under its bound account (#4773)`);
    restarting.add(conversationId);
    try {
      await terminateSession(sessionId, { nextActiveSessionId: null });
      const resumed = resumeAgentConversation(conversationId, session.cwd, {});
      const outcome = await Promise.race([resumed, ctx.sleep(kRestartSlotMs).then(() => 'slot' as const)]);
      if (outcome === 'slot') {
        console.warn(`[AgentStore] Restart of thread ${conversationId} under its bound account has not ended after 180s; a later sign-in change may try again (#4915)`);
        return;
      }
      if (outcome) {
        persistence.appendSessionNotice(
          outcome,
          'Restarted under the account this thread is bound to: the previous process had switched to another sign-in after an account signed in on this machine.',
        );
      }
    } finally {
      restarting.delete(conversationId);
    }
  };

  const stopUnownedClaudeSessions = async () => {
    try {
      const listed = ((await ctx.call('provider_list_sessions')) ?? []) as Record<string, unknown>[];
      let paired = new Set<string>();
      try {
        const capacity = (await ctx.call('provider_claude_capacity')) as { active?: { sessionId?: string; pairedRole?: unknown }[] } | null;
        paired = new Set((capacity?.active ?? []).filter((h) => h.pairedRole).map((h) => String(h.sessionId)));
      } catch {
        // Without the slot picture no session counts as a paired role.
      }
      const known = new Set(listed.map((s) => String(s.id)));
      for (const s of listed) {
        const id = String(s.id);
        const created = Date.parse(String(s.createdAt ?? ''));
        const busy =
          (Array.isArray(s.backgroundTasks) && s.backgroundTasks.length > 0) ||
          ['pendingPermissions', 'pendingQuestions', 'pendingPlanReviews'].some((k) => Array.isArray(s[k]) && (s[k] as unknown[]).length > 0);
        if (s.agentType !== 'claude-code' || paired.has(id) || ctx.session(id) || s.status !== 'ready' || busy) continue;
        if (!(created < ctx.reg.pageLoadedAt)) continue;
        const owner = await ctx.invoke<unknown>('find_agent_session_owner', { providerSessionId: id, agentSessionId: s.agentSessionId ?? null });
        const ownerId = typeof owner === 'string' ? owner : (owner as { conversationId?: string } | null)?.conversationId;
        if (ownerId && !(ownerId !== id && known.has(ownerId))) continue;
        await ctx.revokeLease(id);
        await ctx.terminateInRuntime(id);
      }
    } catch (error) {
      console.warn('[AgentStore] Could not stop unowned Claude sessions:', error);
    }
  };

  return {
    reattachLiveSession,
    resumeOnce,
    refreshRemoteSessions,
    loadMoreRemoteSessions,
    resumeRemoteSession,
    switchAgentAccount,
    restartUnderBoundSignIn,
    stopUnownedClaudeSessions,
  };
}

export type Resuming = ReturnType<typeof createResuming>;
