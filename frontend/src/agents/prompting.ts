// Sending a prompt to an agent session (behind the privacy, folder-access, standby and compaction
// gates, with the context that rides along), the per-session queue, steering a running Codex turn,
// cancelling, bringing a turn back on a fresh session when the agent dies under it, the move to a
// chat when the agent runs out of allowance, code review and working-folder changes.
import { isLoopbackUrl } from '../providers/policy';
import { messageOf, type AgentContext } from './context';
import type { Persistence } from './persistence';
import type { LiveTranscript } from './liveTranscript';
import {
  estimateTokens,
  kRePrimeThreshold,
  promptSignature,
  publisherInstruction,
  recoveryContext,
  skillPrimerBudget,
  survivingMessages,
  titleFromPrompt,
  type ContextBlock,
} from './promptContext';
import type { TurnState } from './turnState';
import { isRecoverableText, isSessionDeathText, isUsageLimitText, isPromptTooLongText, isTimeoutText, isReconnectingText } from './promptTexts';
import type { Spawning } from './spawn';
import { prependPriorWork } from './compactionRules';
import { agentDisplayName, mergeTranscript, readAgentMetadata, writeAgentMetadata } from './transcript';
import type { AgentMessage, AgentSessionState, FolderAccessRecovery } from './types';

export { isRecoverableText, isSessionDeathText, isUsageLimitText } from './promptTexts';

export const kRestartBudgetMs = 60_000;
export const kQueueSeparator = '\n\n';
export const kReadyWaitMs = 30_000;
export const kMemoryRecallLimit = 5;
export const kMemoryRecallDeadlineMs = 2_500;
export const kMemoryQueryLimit = 5_000;
export const kRetryApprovedPrompt = 'Retry the action I just approved.';
export const kReviewAgentTypes = new Set(['codex', 'claude-code']);

export interface PromptExtras {
  displayContent?: string;
  docNames?: string[];
}

interface Recovery {
  prompt?: string;
  context?: unknown;
  displayContent?: string;
  docNames?: string[];
  currentUserMessageId?: string;
  retry?: boolean;
}

export type { PromptGates, PromptPorts, SubmitRoute } from './turnState';

export interface BuiltPromptContext {
  merged: ContextBlock[] | null;
  newSignature: string | null;
}

export function createPrompting(
  ctx: AgentContext,
  persistence: Persistence,
  spawning: Spawning,
  live: LiveTranscript,
  terminateSession: (sessionId: string, options: { skipProviderKill?: boolean; nextActiveSessionId?: string | null }) => Promise<void>,
  turns: TurnState,
) {
  const { gates, promptPorts: ports, hooks, ours, clearRestartTimer, setTurnInFlight, setTurnError, failTurnForSession, armRestartTimer, enqueuePrompt, releaseTurnHeldForQueue } =
    turns;
  const recoveries = new Map<string, Promise<string | null>>();
  const cancelRequested = new Set<string>();
  // Per session: the standing instructions last sent and how many messages the transcript held then.
  const primed = new Map<string, { signature: string; messageCount: number }>();

  const servingSessionOf = (conversationId: string) => {
    const sessions = Object.values(ctx.get().sessions).filter((s) => s.conversationId === conversationId);
    return sessions.find((s) => s.role === 'serving') ?? sessions[0];
  };

  const drainQueue = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || gates.compacting(session)) return;
    if (session.pendingPrompts.length === 0) {
      releaseTurnHeldForQueue(sessionId);
      return;
    }
    const batch = session.pendingPrompts.join(kQueueSeparator);
    console.info('[AgentStore] Draining queued prompt batch for session', sessionId, session.pendingPrompts.length);
    ctx.updateSession(sessionId, { pendingPrompts: [] });
    ctx.timers.set(() => void sendPrompt(batch, undefined, {}, sessionId), 0);
  };

  const userMessage = (prompt: string, extras: PromptExtras, fields: Partial<AgentMessage> = {}): AgentMessage => ({
    id: ctx.uuid(),
    type: 'user',
    content: extras.displayContent || prompt,
    timestamp: ctx.now(),
    ...(extras.docNames && extras.docNames.length > 0 ? { docNames: extras.docNames } : {}),
    ...fields,
  });

  // A privileged thread runs only on a loopback LM Studio; the refusal text, else null.
  const privacyRefusal = (session: AgentSessionState): string | null => {
    const owner = session.archiveOwnerConversationId ?? session.conversationId;
    if (!ctx.deps.privacy.isPrivileged(owner)) return null;
    const agentType = session.info.agentType;
    if (agentType === 'lmstudio' && isLoopbackUrl(ctx.deps.settings().lmStudioBaseUrl || 'http://localhost:1234')) return null;
    return `Privacy Mode blocks ${agentType} for conversation ${owner}. Choose a local LM Studio endpoint instead.`;
  };

  // True when the prompt may go on; a folder the system guards holds it back with a recovery record.
  const preflightPromptFolderAccess = async (conversationId: string, prompt: string): Promise<boolean> => {
    const existing = ctx.threadState(conversationId).folderAccessRecovery;
    if (existing) ctx.updateThread(conversationId, { folderAccessRecovery: { ...existing, checking: true } });
    const block = (recovery: FolderAccessRecovery) => {
      ctx.updateThread(conversationId, { folderAccessRecovery: recovery });
      setTurnInFlight(conversationId, false);
      return false;
    };
    let answer: { checks?: { status?: unknown; label?: unknown }[] };
    try {
      answer = ctx.deps.backend.desktop()
        ? ((await ctx.invoke<typeof answer>('folder_access_preflight_prompt', { prompt })) ?? {})
        : { checks: [] };
    } catch (error) {
      console.warn('[AgentStore] Folder access preflight failed:', error);
      return block({ kind: 'verification_failed', folderLabels: [], checking: false });
    }
    const denied = (Array.isArray(answer.checks) ? answer.checks : []).filter((check) => check?.status === 'denied');
    if (denied.length > 0) return block({ kind: 'denied', folderLabels: denied.map((check) => String(check.label ?? '')), checking: false });
    ctx.updateThread(conversationId, { folderAccessRecovery: null });
    return true;
  };

  const setBootstrapPromptContext = async (sessionId: string, text: string | undefined) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    ctx.updateSession(sessionId, { bootstrapPromptContext: text });
    if (!session.conversationId || !session.profileId) return;
    try {
      const row = await persistence.readConversation(session.conversationId, session.profileId);
      if (!row) return;
      const metadata = readAgentMetadata(row.agent_metadata);
      const next = {
        ...metadata,
        pendingBootstrapPromptContext: text,
        pairedConfig: (session.paired as Record<string, unknown> | undefined) ?? metadata.pairedConfig,
        sessionAllowedTools: session.allowedTools,
        worktree: session.worktree ?? metadata.worktree,
      };
      await ctx.invoke('set_agent_conversation_metadata', { id: session.conversationId, agentMetadata: writeAgentMetadata(next) });
    } catch (error) {
      console.warn('Failed to persist agent bootstrap context', error);
    }
  };
  const clearBootstrapPromptContext = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || session.bootstrapPromptContext === undefined) return Promise.resolve();
    return setBootstrapPromptContext(sessionId, undefined);
  };

  // The count is the transcript's when the context was built, so the turn's own reply counts as added.
  const markPromptContextPrimed = (sessionId: string, signature: string, messageCount = ctx.session(sessionId)?.messages.length ?? 0) => {
    primed.set(sessionId, { signature, messageCount });
  };
  // The next prompt sends the standing instructions again (after a native compaction).
  const clearPromptContextPrimed = (sessionId: string) => primed.delete(sessionId);

  const recallMemory = async (session: AgentSessionState, prompt: string, displayContent: string | undefined): Promise<string | null> => {
    const query = (displayContent || prompt).slice(0, kMemoryQueryLimit);
    if (!ctx.deps.settings().memoryEnabled || ctx.deps.privacy.isMemoryExcluded(session.conversationId) || prompt.trim() === '') return null;
    try {
      const recalled = ports.recallMemory(query, { limit: kMemoryRecallLimit, profileId: session.profileId });
      return await Promise.race([recalled, ctx.sleep(kMemoryRecallDeadlineMs).then(() => null)]);
    } catch {
      return null;
    }
  };

  const buildPromptContext = async (sessionId: string, context: unknown, prompt: string, displayContent?: string): Promise<BuiltPromptContext> => {
    const session = ctx.session(sessionId);
    const callerBlocks = Array.isArray(context) ? (context as ContextBlock[]) : [];
    if (!session) return { merged: callerBlocks.length > 0 ? callerBlocks : null, newSignature: null };
    let skills = '';
    try {
      skills = await ports.activeSkills(session.cwd, session.conversationId);
    } catch (error) {
      console.warn('[AgentStore] Failed to read the active skills:', error);
    }
    const instruction = session.info.tavroMcpConfigured === true ? publisherInstruction(session.info.agentType) : '';
    const accountNote = ports.accountNote(session.conversationId) ?? '';
    const signature = promptSignature(instruction, accountNote, skills);
    const last = primed.get(sessionId);
    const current = ctx.session(sessionId) ?? session;
    const isPrimed = last !== undefined && current.messages.length - last.messageCount <= kRePrimeThreshold && last.signature === signature;
    const blocks: ContextBlock[] = [];
    const textBlock = (text: string) => {
      if (text.trim() !== '') blocks.push({ type: 'text', text });
    };
    if (!isPrimed) {
      if (skills !== '') {
        const texts = [prompt, ...callerBlocks.map((b) => (typeof b.text === 'string' ? b.text : ''))];
        const tokens = texts.reduce((sum, text) => sum + estimateTokens(text), 0) + estimateTokens(instruction) + estimateTokens(skills);
        const budget = skillPrimerBudget(current.contextWindowSize);
        if (tokens > budget) {
          console.warn(`[AgentStore] Active skill primer exceeds safe input budget (${tokens} > ${budget} tokens); using compact skill manifest (#1960)`);
          try {
            skills = await ports.compactSkillManifest(session.cwd, session.conversationId);
          } catch {
            // The full text, then.
          }
        }
      }
      textBlock(accountNote);
      textBlock(instruction);
      textBlock(skills);
    }
    const memory = await recallMemory(session, prompt, displayContent);
    if (memory) textBlock(memory);
    const bootstrap = ctx.session(sessionId)?.bootstrapPromptContext;
    if (bootstrap) textBlock(bootstrap);
    blocks.push(...callerBlocks);
    return { merged: blocks.length > 0 ? blocks : null, newSignature: isPrimed ? null : signature };
  };

  // Sends one prompt with its context; after it went through, the bootstrap context is spent.
  const promptRuntime = async (sessionId: string, prompt: string, context: unknown, displayContent: string | undefined, clientMessageId: string | null) => {
    const built = await buildPromptContext(sessionId, context, prompt, displayContent);
    const messageCount = ctx.session(sessionId)?.messages.length ?? 0;
    // A compacted session reads its prior work once, ahead of the next prompt.
    const prior = ctx.session(sessionId)?.pendingCompactionPrepend;
    const sent = prior ? prependPriorWork(prior, prompt) : prompt;
    if (prior) ctx.updateSession(sessionId, { pendingCompactionPrepend: undefined });
    try {
      await ctx.call('provider_prompt', { sessionId, prompt: sent, context: built.merged, clientMessageId }, { timeoutMs: null });
    } catch (error) {
      if (prior && ctx.session(sessionId)?.pendingCompactionPrepend === undefined) ctx.updateSession(sessionId, { pendingCompactionPrepend: prior });
      throw error;
    }
    await clearBootstrapPromptContext(sessionId);
    if (built.newSignature !== null) markPromptContextPrimed(sessionId, built.newSignature, messageCount);
  };

  const steer = async (session: AgentSessionState, prompt: string, context: unknown, extras: PromptExtras): Promise<boolean> => {
    const sessionId = session.info.id;
    const message = userMessage(prompt, extras, { steered: true });
    try {
      const reply = (await ctx.call('provider_steer_turn', {
        sessionId,
        prompt,
        expectedTurnId: session.info.activeTurnId,
        context: context ?? null,
        clientMessageId: message.id,
      })) as { delivery?: string } | null;
      if (reply?.delivery === 'steered') {
        live.sealStreamingBlock(sessionId);
        persistence.appendMessage(sessionId, message);
        return true;
      }
    } catch (error) {
      console.warn('[AgentStore] Active-turn steer failed; queuing:', error);
    }
    return false;
  };

  // Only a session still coming up waits: one that was ready once ("prompting", say) does not.
  const waitUntilReady = async (sessionId: string) => {
    const waiter = ctx.reg.readyWaiters.get(sessionId);
    const status = ctx.session(sessionId)?.info.status;
    if (!waiter || (status !== undefined && status !== 'initializing')) return;
    const outcome = await Promise.race([
      waiter.promise.then(
        () => 'ready' as const,
        () => 'ready' as const,
      ),
      ctx.sleep(kReadyWaitMs).then(() => 'late' as const),
    ]);
    if (outcome === 'late') throw new Error(`Session ${sessionId} did not become ready within ${kReadyWaitMs}ms`);
  };

  const sendPrompt = async (prompt: string, context?: unknown, extras: PromptExtras = {}, sessionId = ctx.get().activeSessionId): Promise<void> => {
    let session = ctx.session(sessionId);
    if (!session) {
      console.warn('[AgentStore] sendPrompt: no session — caller must spawn first');
      return;
    }
    let id = session.info.id;
    const conversationId = session.conversationId;
    const refusal = privacyRefusal(session);
    if (refusal) {
      setTurnError(conversationId, 'privileged_provider_blocked', refusal);
      return;
    }
    setTurnInFlight(conversationId, true);
    ctx.updateThread(conversationId, {
      lastPromptText: prompt,
      lastPromptContext: context,
      lastPromptDisplay: extras.displayContent,
      lastPromptDocNames: extras.docNames,
      turnError: null,
    });
    if (!(await preflightPromptFolderAccess(conversationId, prompt))) return;
    if (!ctx.threadState(conversationId).turnInFlight) return;
    session = ctx.session(id);
    if (!session) return;
    if (session.info.agentType === 'codex' && session.info.status === 'prompting' && session.info.activeTurnId) {
      if (await steer(session, prompt, context, extras)) return;
      enqueuePrompt(id, prompt);
      return;
    }
    const route = await gates.beforeSubmit(session);
    if (route.action === 'queue') {
      enqueuePrompt(id, prompt);
      return;
    }
    if (route.action === 'stop') return;
    id = route.sessionId;
    session = ctx.session(id);
    if (!session) {
      console.warn('[AgentStore] sendPrompt: no session — caller must spawn first');
      setTurnInFlight(conversationId, false);
      return;
    }
    if (gates.compacting(session)) {
      enqueuePrompt(id, prompt);
      return;
    }
    if (session.info.status === 'error') {
      ctx.updateSession(id, { error: 'Session has ended. Please start a new session.' });
      return;
    }
    const afterRecovery = async () => {
      const recovering = recoveries.get(id);
      if (!recovering) return true;
      await recovering;
      const now = ctx.session(id);
      return now !== undefined && now.info.status !== 'prompting';
    };
    if (!(await afterRecovery())) return;
    try {
      await waitUntilReady(id);
    } catch (error) {
      setTurnInFlight(conversationId, false);
      throw error;
    }
    if (!(await afterRecovery())) return;
    cancelRequested.delete(id);
    ctx.updateSession(id, (s) => ({
      info: { ...s.info, status: 'prompting' },
      promptStartTime: ctx.now(),
      lastUserPrompt: prompt,
      compactRetryAttempted: false,
      claudeMemoryWriteEvidence: [],
    }));
    const message = userMessage(prompt, extras);
    persistence.appendMessage(id, message);
    const titled = ctx.session(id);
    if (titled && titled.title.trim() === '') {
      const title = titleFromPrompt(prompt);
      ctx.updateSession(id, { title });
      ctx.invoke('set_agent_conversation_title', { id: titled.conversationId, title }).catch((error: unknown) =>
        console.warn('[AgentStore] Failed to store the thread title:', error),
      );
    }
    try {
      await promptRuntime(id, prompt, context, extras.displayContent, message.id);
    } catch (error) {
      await onPromptFailure(id, messageOf(error), { prompt, context, ...extras, currentUserMessageId: message.id });
    }
  };

  const onPromptFailure = async (sessionId: string, text: string, recovery: Recovery) => {
    if (isSessionDeathText(text) && ctx.reg.retired.has(sessionId) && !ctx.session(sessionId)) return;
    if (isRecoverableText(text)) {
      await recoverDroppedPrompt(sessionId, text, { ...recovery, retry: !cancelRequested.has(sessionId) });
      return;
    }
    if (text.includes('Task cancelled')) {
      ctx.ports.report('agent.graceful_cancel', {});
      return;
    }
    if (isPromptTooLongText(text)) {
      const running = ctx.session(sessionId) ? hooks.compactRetryRun(ctx.session(sessionId)!.conversationId) : null;
      if (running) {
        await running;
        return;
      }
    }
    if (!isUsageLimitText(text)) console.error('[AgentStore] Agent prompt failed:', text);
    const session = ctx.session(sessionId);
    if (!session) return;
    persistence.addErrorMessage(sessionId, text);
    failTurnForSession(sessionId, text, 'prompt_failed');
  };

  const recoverOnce = async (sessionId: string, reason: string, recovery: Recovery): Promise<string | null> => {
    const session = ctx.session(sessionId);
    if (!session) return null;
    const conversationId = session.conversationId;
    const thread = ctx.threadState(conversationId);
    if (!thread.turnInFlight) return null;
    const retry = recovery.retry !== false;
    const prompt = recovery.prompt ?? thread.lastPromptText;
    const context = recovery.prompt !== undefined ? recovery.context : thread.lastPromptContext;
    const displayContent = recovery.prompt !== undefined ? recovery.displayContent : thread.lastPromptDisplay;
    if (retry && prompt === undefined) {
      setTurnError(conversationId, 'crash_ceiling', 'Session died before a prompt could be recovered.');
      return null;
    }
    if (thread.restartTimerExpiresAt !== null && ctx.now() >= thread.restartTimerExpiresAt) {
      setTurnError(conversationId, 'crash_ceiling', 'Worker-drop recovery exceeded the restart budget.');
      return null;
    }
    if (thread.restartTimerExpiresAt === null) armRestartTimer(conversationId, kRestartBudgetMs, 'crash_ceiling');
    console.info(`[AgentStore] Recovering dropped ${agentDisplayName(session.info.agentType)} prompt silently: ${reason}`);
    const stored = await persistence.loadAgentHistory(conversationId);
    const kept = mergeTranscript(survivingMessages(stored.messages), survivingMessages(session.messages));
    const bootstrap = recoveryContext({
      reason,
      messages: kept.filter((m) => m.id !== recovery.currentUserMessageId),
      summary: session.compactedSummary?.content,
      storedContext: stored.continuity,
    });
    const wasActive = ctx.get().activeSessionId === sessionId;
    const carriedTools = session.allowedTools;
    await terminateSession(sessionId, { nextActiveSessionId: null });
    const replacement = await spawning.spawnSession(session.cwd, session.info.agentType, {
      localSessionId: conversationId,
      restoredMessages: kept,
      ...(bootstrap !== null ? { bootstrapPromptContext: bootstrap } : {}),
      ...(session.currentModelId ? { initialModelId: session.currentModelId } : {}),
      ...(session.currentModeId ? { initialPermissionMode: session.currentModeId } : {}),
      ownerProfileId: session.profileId,
      allowedTools: carriedTools,
      ...(session.worktree ? { worktree: session.worktree } : {}),
    });
    if (!replacement) {
      setTurnError(conversationId, 'crash_ceiling', 'Session died and could not be restarted.');
      return null;
    }
    if (wasActive && session.profileId === ctx.deps.activeProfileId()) ctx.set({ activeSessionId: replacement });
    if (!retry) {
      setTurnInFlight(conversationId, false);
      ctx.updateThread(conversationId, { turnError: null });
      return replacement;
    }
    ctx.updateSession(replacement, (s) => ({ info: { ...s.info, status: 'prompting' }, promptStartTime: ctx.now() }));
    try {
      await promptRuntime(replacement, prompt!, context, displayContent, recovery.currentUserMessageId ?? null);
    } catch (error) {
      const text = messageOf(error);
      const expires = ctx.threadState(conversationId).restartTimerExpiresAt;
      if (isRecoverableText(text) && expires !== null && ctx.now() < expires) {
        recoveries.delete(sessionId);
        return recoverDroppedPrompt(replacement, text, { ...recovery, prompt: prompt! });
      }
      if (isRecoverableText(text)) {
        setTurnError(conversationId, 'crash_ceiling', 'Worker-drop recovery exceeded the restart budget.');
        return replacement;
      }
      if (text.includes('Task cancelled')) return replacement;
      setTurnError(conversationId, 'restart_timeout', text);
    }
    return replacement;
  };

  // One per session at a time: a second caller gets the running one.
  const recoverDroppedPrompt = (sessionId: string, reason: string, recovery: Recovery = {}): Promise<string | null> => {
    const running = recoveries.get(sessionId);
    if (running) return running;
    const started = recoverOnce(sessionId, reason, recovery).finally(() => {
      if (recoveries.get(sessionId) === started) recoveries.delete(sessionId);
    });
    recoveries.set(sessionId, started);
    return started;
  };

  // The thread's last prompt again, on its session or on a resumed one.
  const retryLastPrompt = async (conversationId: string) => {
    const thread = ctx.threadState(conversationId);
    if (thread.lastPromptText === undefined) {
      console.warn('[AgentStore] retryLastPrompt: no last prompt for thread', conversationId);
      return;
    }
    ctx.updateThread(conversationId, { turnError: null });
    let session = servingSessionOf(conversationId);
    if (!session || session.info.status === 'error' || session.info.status === 'terminated') {
      try {
        const resumed = await hooks.resume(conversationId);
        if (!resumed) {
          setTurnError(conversationId, 'crash_ceiling', 'Session could not be respawned for retry.');
          return;
        }
        session = ctx.session(resumed);
        if (!session) {
          setTurnError(conversationId, 'crash_ceiling', 'Session respawn returned without a live session.');
          return;
        }
      } catch (error) {
        setTurnError(conversationId, 'crash_ceiling', messageOf(error));
        return;
      }
    }
    try {
      await sendPrompt(
        thread.lastPromptText,
        thread.lastPromptContext,
        {
          ...(thread.lastPromptDisplay !== undefined ? { displayContent: thread.lastPromptDisplay } : {}),
          ...(thread.lastPromptDocNames ? { docNames: thread.lastPromptDocNames } : {}),
        },
        session.info.id,
      );
    } catch (error) {
      setTurnError(conversationId, 'crash_ceiling', messageOf(error));
    }
  };

  // The user allows an action the agent's reviewer blocked. The store's and the card's
  // descriptions name the override event differently; the runtime reads either.
  const approveGuardianDeniedAction = async (params: { sessionId: string; reviewId: string; overrideEvent: unknown }) =>
    (await ctx.call('provider_approve_guardian_denied_action', {
      sessionId: params.sessionId,
      reviewId: params.reviewId,
      event: params.overrideEvent,
      overrideEvent: params.overrideEvent,
    })) as { userReview?: unknown } | null;

  const retryUnreviewedAction = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session) return Promise.resolve();
    if (session.info.status === 'prompting' || ctx.threadState(session.conversationId).turnInFlight) {
      enqueuePrompt(sessionId, kRetryApprovedPrompt);
      return Promise.resolve();
    }
    return sendPrompt(kRetryApprovedPrompt, undefined, {}, sessionId);
  };

  const cancelPrompt = async (sessionId = ctx.get().activeSessionId) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    cancelRequested.add(session.info.id);
    live.dropToolEvents(session.info.id);
    try {
      await ctx.call('provider_cancel', { sessionId: session.info.id });
    } catch (error) {
      if (/not found/i.test(messageOf(error))) {
        console.warn('[AgentStore] cancelPrompt: stale session, resetting status');
        ctx.updateSession(session.info.id, (s) => ({ info: { ...s.info, status: 'ready' } }));
      } else {
        console.warn('[AgentStore] cancelPrompt failed:', error);
      }
    }
  };

  // Stops a thread's turn for good: its standby and queue go, and a runtime that does not answer
  // the cancel has the agent killed and the session ended.
  const abortTurn = async (conversationId: string) => {
    const session = servingSessionOf(conversationId);
    if (session) {
      const id = session.info.id;
      if (session.standbySessionId) await terminateSession(session.standbySessionId, {});
      ctx.updateSession(id, { pendingPrompts: [] });
      cancelRequested.add(id);
      try {
        await ctx.call('provider_cancel', { sessionId: id });
      } catch (error) {
        const text = messageOf(error);
        let killed = false;
        if (/timed out|not connected|disconnected/i.test(text)) {
          hooks.disconnectRuntime();
          if (typeof session.info.pid === 'number' && ctx.deps.backend.desktop()) {
            try {
              await ctx.invoke('provider_force_kill_session', { pid: session.info.pid });
              killed = true;
            } catch (killError) {
              console.warn('[AgentStore] abortTurn: force kill failed:', killError);
            }
          }
        } else {
          console.warn('[AgentStore] abortTurn: cancel failed:', error);
        }
        await terminateSession(id, killed ? { skipProviderKill: true } : {});
      }
    }
    setTurnInFlight(conversationId, false);
    ctx.updateThread(conversationId, { turnError: null });
  };

  // The active session's move to a chat once its agent ran out of allowance or context window.
  const acceptRateLimitFallback = async (): Promise<string | null> => {
    const session = ctx.session(ctx.get().activeSessionId);
    if (!session || !ours(session)) return null;
    const reason = session.promptTooLong ? 'prompt_too_long' : 'rate_limit';
    ctx.updateSession(session.info.id, { rateLimitHit: false, promptTooLong: false });
    const messages = session.messages
      .filter((m) => m.type === 'user' || m.type === 'assistant')
      .map((m) => ({ id: m.id, role: m.type, content: m.content, timestamp: m.timestamp, ...(m.duration !== undefined ? { duration: m.duration } : {}) }));
    try {
      return await ports.fallbackToChat(session.info.agentType, messages, session.currentModelId ?? null, session.title, reason);
    } catch (error) {
      console.error('[AgentFallback] Failed to perform fallback:', error);
      return null;
    }
  };

  // Exhaustion told by the runtime's usage figures or by the text of an error; the move runs once.
  const startChatFallback = (sessionId: string, source: 'structured' | 'text') => {
    const session = ctx.session(sessionId);
    if (!session) return;
    if (source === 'text' && session.rateLimitFallbackStarted) return;
    ctx.updateSession(sessionId, (s) => ({ rateLimitHit: true, rateLimitFallbackStarted: true, info: { ...s.info, status: 'ready' } }));
    console.info(
      source === 'structured'
        ? '[AgentStore] Structured rate-limit exhaustion detected, automatically switching to chat mode'
        : '[AgentStore] Text fallback detected a rate limit, automatically switching to chat mode',
    );
    if (sessionId === ctx.get().activeSessionId && ours(session)) void acceptRateLimitFallback();
  };

  // The runtime's "error" notification; a permission time-out is the requests' own.
  const handleErrorEvent = (sessionId: string, text: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    live.flushToolEventBuf(sessionId);
    live.finalizeStreamingContent(sessionId);
    live.markPendingToolCallsComplete(sessionId);
    const conversationId = session.conversationId;
    if (text.includes('Task cancelled')) {
      persistence.appendMessage(sessionId, { id: ctx.uuid(), type: 'error', content: text, timestamp: ctx.now() });
      ctx.updateSession(sessionId, (s) => ({ info: { ...s.info, status: 'ready' } }));
      setTurnInFlight(conversationId, false);
      ctx.updateThread(conversationId, { turnError: null });
      return;
    }
    // The prompt's own failure drives the recovery.
    if (text.includes('unresponsive')) return;
    if (isTimeoutText(text)) return;
    if (hooks.promptTooLong(sessionId, text)) return;
    if (isUsageLimitText(text) && !isPromptTooLongText(text)) {
      if (session.rateLimitFallbackStarted) return;
      persistence.addErrorMessage(sessionId, text);
      startChatFallback(sessionId, 'text');
      return;
    }
    if (isReconnectingText(text)) {
      persistence.appendMessage(sessionId, { id: ctx.uuid(), type: 'error', content: text, timestamp: ctx.now() });
      return;
    }
    if (isSessionDeathText(text)) {
      if (ctx.reg.selfRetiring.has(sessionId)) return;
      if (ctx.threadState(conversationId).turnInFlight && ours(session)) {
        void recoverDroppedPrompt(sessionId, text, { retry: !cancelRequested.has(sessionId) });
        return;
      }
    }
    console.warn(`[AgentStore] Error event for session ${sessionId} (${agentDisplayName(session.info.agentType)}):`, text);
    persistence.addErrorMessage(sessionId, text);
    failTurnForSession(sessionId, text, 'prompt_failed');
  };

  // A session that ends while its thread's turn runs takes the prompt with it.
  const handleSessionEnded = (sessionId: string, status: string) => {
    const session = ctx.session(sessionId);
    if (!session || recoveries.has(sessionId) || ctx.reg.selfRetiring.has(sessionId)) return;
    const thread = ctx.threadState(session.conversationId);
    if (!thread.turnInFlight || thread.turnError) return;
    const reason = `Session ${status} mid-prompt`;
    if (ours(session)) {
      void recoverDroppedPrompt(sessionId, reason, { retry: !cancelRequested.has(sessionId) });
    } else {
      failTurnForSession(sessionId, reason);
    }
  };

  const startCodeReview = async (target: Record<string, unknown>, sessionId = ctx.get().activeSessionId) => {
    const session = ctx.session(sessionId);
    if (!session || !kReviewAgentTypes.has(session.info.agentType)) throw new Error('Code review is available for Codex and Claude threads.');
    if (session.info.status !== 'ready' || session.isReviewing) throw new Error('Wait for the current turn to finish before reviewing.');
    const id = session.info.id;
    ctx.updateSession(id, { isReviewing: true, reviewError: null });
    try {
      await ctx.call('provider_start_review', { sessionId: id, target, delivery: 'inline' });
    } catch (error) {
      ctx.updateSession(id, { isReviewing: false });
      throw error;
    }
  };

  const updateCwd = async (cwd: string) => {
    const session = ctx.session(ctx.get().activeSessionId);
    if (!session || session.cwd === cwd) return;
    ctx.updateSession(session.info.id, { cwd });
    if (session.info.status === 'ready') await sendPrompt(`Please change your working directory to: ${cwd}`, undefined, {}, session.info.id);
  };

  // Only a Codex turn with its turn id takes a prompt mid-turn; otherwise it waits or goes out.
  const steerPrompt = async (prompt: string, context?: unknown, extras: PromptExtras = {}, sessionId = ctx.get().activeSessionId) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    if (session.info.agentType === 'codex' && session.info.activeTurnId) {
      if (await steer(session, prompt, context, extras)) return;
    }
    if (ctx.session(session.info.id)?.info.status === 'prompting') enqueuePrompt(session.info.id, prompt);
    else await sendPrompt(prompt, context, extras, session.info.id);
  };

  live.turnEndHooks.drainQueue = drainQueue;
  live.turnEndHooks.cancelRequested = (sessionId) => cancelRequested.has(sessionId);
  live.turnEndHooks.usageExhausted = (sessionId) => startChatFallback(sessionId, 'structured');
  live.turnEndHooks.nativeCompaction = clearPromptContextPrimed;

  return {
    ...turns,
    handleErrorEvent,
    handleSessionEnded,
    sendPrompt,
    steerPrompt,
    drainQueue,
    abortTurn,
    retryUnreviewedAction,
    approveGuardianDeniedAction,
    retryLastPrompt,
    cancelPrompt,
    recoverDroppedPrompt,
    buildPromptContext,
    markPromptContextPrimed,
    setBootstrapPromptContext,
    clearBootstrapPromptContext,
    preflightPromptFolderAccess,
    startCodeReview,
    updateCwd,
    acceptRateLimitFallback,
  };
}

export type Prompting = ReturnType<typeof createPrompting>;
