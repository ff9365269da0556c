// A thread's turn as the screens set and read it without waiting: in flight, its error and its
// restart timer, the queue of prompts, the fallback prompt's reading of the active session, and the
// hooks and ports the turn code reads. Kept apart from the turn code itself (`prompting.ts`), which
// loads with the first session, so the composer can mark a turn before that code is in.
import { chatModelForAgent, modelDisplayName } from './agentFallback';
import type { AgentContext } from './context';
import { isUsageLimitText } from './promptTexts';
import type { AgentSessionState } from './types';

// Where a prompt goes once the standby and predictive-compaction checks have looked at it.
export type SubmitRoute = { action: 'send'; sessionId: string } | { action: 'queue' } | { action: 'stop' };

// Hooks the compaction and standby code fills in: while `compacting` says so a prompt waits in the
// queue; `beforeSubmit` may queue it, stop it, or hand it to a promoted standby.
export interface PromptGates {
  compacting: (session: AgentSessionState) => boolean;
  beforeSubmit: (session: AgentSessionState) => Promise<SubmitRoute>;
}

// What the prompt context and the chat fallback read of the neighbouring areas; each answers its
// empty value until its area is there.
export interface PromptPorts {
  activeSkills: (cwd: string, conversationId: string) => Promise<string>;
  compactSkillManifest: (cwd: string, conversationId: string) => Promise<string>;
  accountNote: (conversationId: string) => string | null;
  recallMemory: (query: string, options: { limit: number; profileId: string | null }) => Promise<string | null>;
  fallbackToChat: (
    agentType: string,
    messages: { id: string; role: string; content: string; timestamp: number; duration?: number }[],
    model: string | null,
    title: string,
    reason: string,
  ) => Promise<string | null>;
}


export function createTurnState(ctx: AgentContext) {
  const gates: PromptGates = {
    compacting: () => false,
    beforeSubmit: async (session) => ({ action: 'send', sessionId: session.info.id }),
  };
  const promptPorts: PromptPorts = {
    activeSkills: async () => '',
    compactSkillManifest: async () => {
      throw new Error('no compact skill manifest');
    },
    accountNote: () => null,
    recallMemory: async () => null,
    fallbackToChat: async () => {
      throw new Error('the chat screens are not connected');
    },
  };
  // Filled where the store is assembled: resuming a thread whose session is gone, and dropping the
  // page's runtime connection when the runtime no longer answers.
  const hooks = {
    resume: async (_conversationId: string): Promise<string | null> => null,
    disconnectRuntime: () => undefined as void,
    // The compaction code's: an error notification that says the prompt was too long (true when
    // taken), and the compaction retry of a thread still running.
    promptTooLong: (_sessionId: string, _text: string): boolean => false,
    compactRetryRun: (_conversationId: string): Promise<unknown> | null => null,
  };

  const ours = (session: AgentSessionState) => session.profileId === null || session.profileId === ctx.deps.activeProfileId();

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

  const clearPromptQueue = (sessionId: string) => {
    ctx.updateSession(sessionId, { pendingPrompts: [] });
    releaseTurnHeldForQueue(sessionId);
  };

  const activeSession = () => {
    const session = ctx.session(ctx.get().activeSessionId);
    return session && ours(session) ? session : undefined;
  };
  const agentFallbackReason = () => {
    const session = activeSession();
    if (session?.promptTooLong) return 'prompt_too_long';
    if (session?.rateLimitHit) return 'rate_limit';
    return null;
  };

  return {
    gates,
    promptPorts,
    hooks,
    ours,
    enqueuePrompt,
    clearPromptQueue,
    releaseTurnHeldForQueue,
    getFolderAccessRecovery: (conversationId: string) => ctx.threadState(conversationId).folderAccessRecovery ?? null,
    setTurnInFlight,
    setTurnError,
    clearTurnError: (conversationId: string) => ctx.updateThread(conversationId, { turnError: null }),
    failTurnForSession,
    armRestartTimer,
    clearRestartTimer,
    rateLimitHit: () => activeSession()?.rateLimitHit === true,
    promptTooLong: () => activeSession()?.promptTooLong === true,
    agentFallbackNeeded: () => agentFallbackReason() !== null,
    agentFallbackReason,
    // The chat model the fallback would move the active session's thread to, by display name.
    agentFallbackModelName: () => {
      const session = activeSession();
      return session ? modelDisplayName(chatModelForAgent(session.currentModelId ?? null, session.info.agentType)) : null;
    },
    dismissRateLimitPrompt: () => {
      const session = activeSession();
      if (session) ctx.updateSession(session.info.id, { rateLimitHit: false, promptTooLong: false });
    },
    dismissResumeRecovery: (sessionId: string) => ctx.updateSession(sessionId, (s) => ({ info: { ...s.info, resumeRecovery: undefined } })),
  };
}

export type TurnState = ReturnType<typeof createTurnState>;
