// Sending a prompt to an agent session, the per-session queue, steering a running Codex turn,
// cancelling, and bringing a turn back on a fresh session when the agent dies under it.
import { isRateLimitError } from '../chat/agentFallback';
import { messageOf, type AgentContext } from './context';
import type { Persistence } from './persistence';
import type { LiveTranscript } from './liveTranscript';
import type { Spawning } from './spawn';
import { agentDisplayName } from './transcript';
import type { AgentMessage, AgentSessionState } from './types';

export const kRestartBudgetMs = 60_000;
export const kQueueSeparator = '\n\n';

const kDeathTexts = ['Session terminated', 'stopped before request completed', 'stopped while prompt was active', 'Worker thread dropped'];
const kRecoverableTexts = ['unresponsive', 'not found', 'Session not initialized'];
export const isSessionDeathText = (text: string) => kDeathTexts.some((t) => text.includes(t));
export const isRecoverableText = (text: string) =>
  !text.includes('Task cancelled') && (isSessionDeathText(text) || kRecoverableTexts.some((t) => text.includes(t)));
// The same texts that move a chat's agent to the hosted fallback.
export const isUsageLimitText = isRateLimitError;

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

// Hooks the compaction and standby code fills in: while they say so, a prompt waits in the queue.
export interface PromptGates {
  compacting: (session: AgentSessionState) => boolean;
}

export function createPrompting(
  ctx: AgentContext,
  persistence: Persistence,
  spawning: Spawning,
  live: LiveTranscript,
  terminateSession: (sessionId: string, options: { nextActiveSessionId?: string | null }) => Promise<void>,
) {
  const gates: PromptGates = { compacting: () => false };
  const recoveries = new Map<string, Promise<string | null>>();
  const cancelRequested = new Set<string>();

  const clearRestartTimer = (conversationId: string) => {
    const timer = ctx.reg.restartTimers.get(conversationId);
    if (timer !== undefined) ctx.timers.clear(timer);
    ctx.reg.restartTimers.delete(conversationId);
    ctx.updateThread(conversationId, { restartTimerExpiresAt: null });
  };

  const setTurnInFlight = (conversationId: string, on: boolean) => {
    if (ctx.threadState(conversationId).turnInFlight !== on) {
      console.info(`[AgentStore] turnInFlight ${on ? 'on' : 'off'} for thread ${conversationId.slice(0, 8)}`);
    }
    ctx.updateThread(conversationId, { turnInFlight: on });
    if (!on) clearRestartTimer(conversationId);
  };

  const setTurnError = (conversationId: string, kind: string, message: string) => {
    ctx.updateThread(conversationId, {
      turnError: { kind, retryable: kind !== 'auth_expired' && kind !== 'binary_missing', message },
      turnInFlight: false,
    });
    clearRestartTimer(conversationId);
    if (isUsageLimitText(message)) return;
    const session = Object.values(ctx.get().sessions).find((s) => s.conversationId === conversationId);
    const tools = (session?.messages ?? [])
      .filter((m) => m.type === 'tool')
      .slice(-20)
      .map((m) => ({ name: String(m.toolCall?.kind ?? m.toolCall?.title ?? 'tool'), id: m.toolCallId }));
    ctx.ports.report(`agent.${kind}`, {
      message: message || kind,
      model: session?.currentModelId ?? null,
      agentType: session?.info.agentType ?? null,
      toolCalls: tools,
    });
  };

  const failTurnForSession = (sessionId: string, message: string, kind = 'crash_ceiling') => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const thread = ctx.threadState(session.conversationId);
    if (!thread.turnInFlight && session.info.status !== 'prompting') return;
    const same = thread.turnError?.kind === kind && thread.turnError.message === message && !thread.turnInFlight;
    if (!same) setTurnError(session.conversationId, kind, message);
    if (session.info.status === 'prompting') ctx.updateSession(sessionId, { info: { ...session.info, status: 'ready' } });
  };

  const armRestartTimer = (conversationId: string, ms: number, kind: string) => {
    clearRestartTimer(conversationId);
    ctx.updateThread(conversationId, { restartTimerExpiresAt: ctx.now() + ms });
    const timer = ctx.timers.set(() => {
      ctx.reg.restartTimers.delete(conversationId);
      if (!ctx.threadState(conversationId).turnInFlight) return;
      const session = Object.values(ctx.get().sessions).find((s) => s.conversationId === conversationId);
      if (session && (session.streamingContent !== '' || session.streamingThinking !== '')) {
        ctx.updateThread(conversationId, { restartTimerExpiresAt: null });
        return;
      }
      setTurnError(conversationId, kind, 'invisibility budget exceeded');
    }, ms);
    ctx.reg.restartTimers.set(conversationId, timer);
  };

  const enqueuePrompt = (sessionId: string, text: string) => {
    ctx.updateSession(sessionId, (s) => ({ pendingPrompts: [...s.pendingPrompts, text] }));
  };

  const releaseTurnHeldForQueue = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const thread = ctx.threadState(session.conversationId);
    if (thread.turnInFlight && session.pendingPrompts.length === 0 && session.info.status !== 'prompting' && !gates.compacting(session)) {
      setTurnInFlight(session.conversationId, false);
      ctx.updateSession(sessionId, { promptStartTime: null });
    }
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

  const sendPrompt = async (prompt: string, context?: unknown, extras: PromptExtras = {}, sessionId = ctx.get().activeSessionId): Promise<void> => {
    let session = ctx.session(sessionId);
    if (!session) {
      console.warn('[AgentStore] sendPrompt: no session — caller must spawn first');
      return;
    }
    const id = session.info.id;
    const conversationId = session.conversationId;
    setTurnInFlight(conversationId, true);
    ctx.updateThread(conversationId, {
      lastPromptText: prompt,
      lastPromptContext: context,
      ...(extras.displayContent !== undefined ? { lastPromptDisplay: extras.displayContent } : {}),
      ...(extras.docNames ? { lastPromptDocNames: extras.docNames } : {}),
      turnError: null,
    });
    if (session.info.agentType === 'codex' && session.info.status === 'prompting' && session.info.activeTurnId) {
      if (await steer(session, prompt, context, extras)) return;
      enqueuePrompt(id, prompt);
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
    const recovering = recoveries.get(id);
    if (recovering) {
      await recovering;
      session = ctx.session(id);
      if (!session || session.info.status === 'prompting') return;
    }
    cancelRequested.delete(id);
    ctx.updateSession(id, (s) => ({ info: { ...s.info, status: 'prompting' }, promptStartTime: ctx.now() }));
    const message = userMessage(prompt, extras);
    persistence.appendMessage(id, message);
    try {
      await ctx.call('provider_prompt', { sessionId: id, prompt, context: context ?? null, clientMessageId: message.id }, { timeoutMs: null });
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
    const kept = session.messages.filter(
      (m) => !(m.type === 'error' && (m.content.includes('unresponsive') || isSessionDeathText(m.content))),
    );
    const wasActive = ctx.get().activeSessionId === sessionId;
    const carriedTools = session.allowedTools;
    await terminateSession(sessionId, { nextActiveSessionId: null });
    const replacement = await spawning.spawnSession(session.cwd, session.info.agentType, {
      localSessionId: conversationId,
      restoredMessages: kept,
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
      await ctx.call(
        'provider_prompt',
        { sessionId: replacement, prompt, context: context ?? null, clientMessageId: recovery.currentUserMessageId ?? null },
        { timeoutMs: null },
      );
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

  const cancelPrompt = async (sessionId = ctx.get().activeSessionId) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    cancelRequested.add(session.info.id);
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

  const clearPromptQueue = (sessionId: string) => {
    ctx.updateSession(sessionId, { pendingPrompts: [] });
    releaseTurnHeldForQueue(sessionId);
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
    if (/request timed out|timeout|timed out|deadline exceeded|operation timeout/i.test(text)) return;
    if (/^Reconnecting\.\.\. \d+\/\d+/.test(text)) {
      persistence.appendMessage(sessionId, { id: ctx.uuid(), type: 'error', content: text, timestamp: ctx.now() });
      return;
    }
    if (isSessionDeathText(text)) {
      if (ctx.reg.selfRetiring.has(sessionId)) return;
      const ours = session.profileId === null || session.profileId === ctx.deps.activeProfileId();
      if (ctx.threadState(conversationId).turnInFlight && ours) {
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
    if (session.profileId === null || session.profileId === ctx.deps.activeProfileId()) {
      void recoverDroppedPrompt(sessionId, reason, { retry: !cancelRequested.has(sessionId) });
    } else {
      failTurnForSession(sessionId, reason);
    }
  };

  live.turnEndHooks.drainQueue = drainQueue;

  return {
    gates,
    handleErrorEvent,
    handleSessionEnded,
    sendPrompt,
    enqueuePrompt,
    drainQueue,
    clearPromptQueue,
    releaseTurnHeldForQueue,
    cancelPrompt,
    recoverDroppedPrompt,
    setTurnInFlight,
    setTurnError,
    clearTurnError: (conversationId: string) => ctx.updateThread(conversationId, { turnError: null }),
    failTurnForSession,
    armRestartTimer,
    clearRestartTimer,
  };
}

export type Prompting = ReturnType<typeof createPrompting>;
