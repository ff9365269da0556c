// Keeping a long agent thread going: the older part of its transcript is summarised by a small
// vendor model and the thread moves onto a fresh agent session that reads the summary and the
// kept tail ahead of its next prompt (or, for Claude Code, resumes a synthetic transcript the
// runtime writes). Reactive after the agent refused a prompt as too long; predictive through a
// standby session warmed in the background and promoted at the next prompt. Codex compacts
// natively. A failed replacement never loses the transcript: a recovery session gets it.
import {
  buildLineage,
  createCompactionCooldown,
  localFallbackSummary,
  summarizeWithFallbacks,
  type SummarizerOutcome,
} from '../conversations/compaction';
import { messageOf, type AgentContext } from './context';
import {
  agentSummaryPrompt,
  codexBlockCap,
  isReportableCompactionError,
  kMessageCountTrigger,
  kProactiveThreshold,
  kTightPreserveCount,
  kTightTailRatio,
  kTailRatio,
  pickSummarizer,
  priorWorkBlock,
  prependPriorWork,
  pruneAgentMessages,
  selectTail,
  toCompactionMessages,
  tokensOf,
  withVerifyParagraph,
} from './compactionRules';
import { createCompactionLease, type CompactionLease } from './compactionLease';
import type { Persistence } from './persistence';
import type { Prompting, SubmitRoute } from './prompting';
import { isPromptTooLongText } from './promptTexts';
import type { SessionSettings } from './sessionSettings';
import type { Spawning, SpawnOptions } from './spawn';
import { contextWindowFor } from './transcript';
import { kPairedTypes, type AgentMessage, type AgentSessionState } from './types';

export type CompactionOutcome = 'succeeded' | 'skipped_nothing_to_compact' | 'failed_catastrophic' | 'declined_no_capacity';
export type RetryOutcome = CompactionOutcome | 'retried' | 'retry_still_too_long' | 'cancelled';
export interface CompactionResult {
  outcome: CompactionOutcome;
  sessionId?: string;
}

export interface CompactOptions {
  mode: 'reactive' | 'predictive';
  tailRatio?: number;
  // The prompt a reactive compaction retries: the block then leaves its user message out.
  retryPrompt?: string;
}

export const kPausedText = 'Compaction paused — the summarizer is unavailable. Your conversation is intact.';
export const kTooFullAfterText = "This thread is too full for the model's context window after compaction. Start a new thread to continue.";
export const kNothingLeftText =
  "This thread is too full for the model's context window and there is nothing left to compact. Start a new thread to continue.";
export const kTailReliefText =
  'No older transcript prefix was available to summarize. Reducible tool payloads in the preserved tail were pruned before retrying the failed request.';
export const kTailReliefStillText =
  'No older transcript prefix was available to summarize. Reducible tool payloads in the preserved tail were pruned, but the retained context may still be close to the model limit.';
export const kDeferredKillMs = 5_000;
export const kStandbySeedWaitMs = 5_000;
export const kStandbySeedStepMs = 50;
export const kNativeCompactTimeoutMs = 210_000;

class CompactionFailure extends Error {
  constructor(message: string) {
    super(`CompactionFailure: ${message}`);
  }
}

type Terminate = (sessionId: string, options: { skipProviderKill?: boolean; nextActiveSessionId?: string | null }) => Promise<void>;

export function createCompaction(
  ctx: AgentContext,
  persistence: Persistence,
  spawning: Spawning,
  prompting: Prompting,
  settings: SessionSettings,
  terminateSession: Terminate,
  lease: CompactionLease = createCompactionLease(),
) {
  const cooldown = createCompactionCooldown();
  // Standby id → the retired serving session whose runtime kill waits for the standby's first prompt.
  const deferredKills = new Map<string, { oldId: string; timer: unknown }>();
  const retryRuns = new Map<string, Promise<RetryOutcome>>();
  const userSettings = () => ctx.deps.settings();
  const ours = (s: AgentSessionState) => s.profileId === null || s.profileId === ctx.deps.activeProfileId();
  const usageRatio = (s: AgentSessionState) =>
    typeof s.lastInputTokens === 'number' && s.lastInputTokens > 0 && s.contextWindowSize > 0 ? s.lastInputTokens / s.contextWindowSize : null;
  const contextLimit = (s: AgentSessionState) => (s.contextWindowSize > 0 ? s.contextWindowSize : contextWindowFor(s.info.agentType, s.currentModelId));

  // ---- summarising

  const summarize = async (session: AgentSessionState, prefix: AgentMessage[]): Promise<SummarizerOutcome> => {
    const pruned = pruneAgentMessages(prefix);
    const stats = pruned.stats;
    console.info(
      `[compact.prune] ${stats.duplicateToolResults} dup, ${stats.summarizedToolResults} summarized, ${stats.truncatedToolArgs} args trimmed, tokens ${stats.tokensBefore}->${stats.tokensAfter}`,
    );
    const turns = toCompactionMessages(pruned.messages);
    const prompt = agentSummaryPrompt(session.compactedSummary?.content ?? null, turns);
    let choice = { primaryModel: null as string | null, fallbackModels: [] as string[], reason: null as string | null };
    try {
      choice = pickSummarizer(await ctx.ports.summarizerCatalog(session.profileId));
    } catch (error) {
      choice.reason = messageOf(error);
    }
    return summarizeWithFallbacks({
      primaryModel: choice.primaryModel,
      fallbackModels: choice.fallbackModels,
      ...(choice.reason ? { noModelReason: choice.reason } : {}),
      attempt: (model) => ctx.ports.summarize(model, prompt, session.profileId),
      isAuthError: (error) => /Not authenticated|401/.test(messageOf(error)),
      refreshAuth: () => ctx.ports.refreshVendorSession(),
      deterministicFallback: () => localFallbackSummary(turns),
    });
  };

  // ---- sessions

  const spawnFor = (old: AgentSessionState, options: SpawnOptions) =>
    spawning.spawnSession(old.cwd, old.info.agentType, {
      ownerProfileId: old.profileId,
      allowedTools: old.allowedTools,
      conversationTitle: old.title,
      ...(old.worktree ? { worktree: old.worktree } : {}),
      ...(old.paired ? { paired: old.paired } : {}),
      ...(old.agentAccounts ? { agentAccounts: old.agentAccounts } : {}),
      ...options,
    });

  // A replacement serving session of the same thread, settings restored; throws when it is not there.
  const replaceServing = async (old: AgentSessionState, messages: AgentMessage[], label: string, resumeAgentSessionId?: string, nullText = `${label} returned null`) => {
    const replacement = await spawnFor(old, {
      localSessionId: old.conversationId,
      restoredMessages: messages,
      ...(resumeAgentSessionId ? { resumeAgentSessionId } : {}),
    });
    if (!replacement) throw new CompactionFailure(nullText);
    if (!ctx.session(replacement)) throw new CompactionFailure(`${label} was removed before settings could be restored`);
    ctx.updateSession(replacement, (s) => ({ pendingPrompts: [...old.pendingPrompts, ...s.pendingPrompts] }));
    await settings.restoreSessionSettings(old, replacement);
    return replacement;
  };

  // The transcript survives a failed compaction: on the old session, or on a new one.
  const keepTranscript = async (old: AgentSessionState, messages: AgentMessage[]) => {
    if (ctx.session(old.info.id)) {
      ctx.updateSession(old.info.id, { isCompacting: false });
      return;
    }
    console.warn('[AgentStore] Compaction lost its session; spawning a recovery session with the transcript');
    try {
      const recovered = await spawnFor(old, { localSessionId: old.conversationId, restoredMessages: messages });
      if (recovered) {
        ctx.updateSession(recovered, (s) => ({
          pendingPrompts: [...old.pendingPrompts, ...s.pendingPrompts],
          ...(old.compactedSummary ? { compactedSummary: old.compactedSummary } : {}),
        }));
        await settings.restoreSessionSettings(old, recovered);
      }
    } catch (error) {
      console.error('[AgentStore] Recovery session after a failed compaction could not start:', error);
    }
  };

  const terminateOld = async (old: AgentSessionState) => {
    if (ctx.session(old.info.id)) await terminateSession(old.info.id, { nextActiveSessionId: null });
  };

  const spawnStandby = (serving: AgentSessionState, resumeAgentSessionId?: string) =>
    spawnFor(serving, {
      role: 'standby',
      archiveOwnerConversationId: serving.conversationId,
      ...(resumeAgentSessionId ? { resumeAgentSessionId } : {}),
    });

  const linkStandby = async (servingId: string, standbyId: string, fields: Partial<AgentSessionState>) => {
    const serving = ctx.session(servingId);
    if (!serving) throw new CompactionFailure('serving session went away while its standby started');
    ctx.updateSession(servingId, { standbySessionId: standbyId });
    await settings.restoreSessionSettings(serving, standbyId);
    if (!ctx.session(standbyId)) throw new CompactionFailure('standby was removed before settings could be restored');
    ctx.updateSession(standbyId, { ...fields, seedCompleted: true });
    prompting.drainQueue(servingId);
  };

  const claudeHeadroom = async () => {
    try {
      const capacity = (await ctx.call('provider_claude_capacity')) as { active?: unknown[]; pending?: unknown[]; limit?: number } | null;
      const limit = typeof capacity?.limit === 'number' ? capacity.limit : Number.POSITIVE_INFINITY;
      return (capacity?.active?.length ?? 0) + (capacity?.pending?.length ?? 0) + 1 < limit;
    } catch {
      return true;
    }
  };

  // ---- compacting

  const compactAgentConversation = async (sessionId: string, preserveCount: number, options: CompactOptions): Promise<CompactionResult> => {
    const session = ctx.session(sessionId);
    const skipped: CompactionResult = { outcome: 'skipped_nothing_to_compact' };
    if (!session || session.isCompacting) return skipped;
    if (kPairedTypes.has(session.info.agentType)) {
      console.info('[AgentStore] Compaction skipped for paired agent thread');
      return skipped;
    }
    if (session.messages.length <= preserveCount) {
      console.info('[AgentStore] Not enough messages to compact (message count below preserve threshold)');
      return skipped;
    }
    const reactive = options.mode === 'reactive';
    const messages = [...session.messages];
    const plan = selectTail(messages, contextLimit(session), options.tailRatio ?? kTailRatio);

    if (plan.cutIndex === 0) {
      if (plan.overBudget) {
        const pruned = pruneAgentMessages(messages).messages;
        const before = tokensOf(messages);
        const after = tokensOf(pruned);
        console.info(`[AgentStore] over-budget tail with no compactable prefix pruned ${before}->${after} tokens`);
        if (reactive && after < before) return tailRelief(session, pruned, after > plan.tailBudget, options);
      } else {
        console.info('[AgentStore] Token budget preserves the whole tail — nothing to compact');
      }
      if (!reactive) ctx.updateSession(sessionId, { predictiveCompactExhausted: true });
      return skipped;
    }

    const prefix = messages.slice(0, plan.cutIndex);
    const tail = messages.slice(plan.cutIndex);
    try {
      if (reactive) ctx.updateSession(sessionId, { isCompacting: true });
      const outcome = await summarize(session, prefix);
      if (outcome.status === 'aborted') {
        cooldown.enter(session.conversationId, ctx.now());
        if (reactive) ctx.updateSession(sessionId, { isCompacting: false, error: kPausedText });
        console.warn(`[compact.abort] summarizer unavailable, history kept intact: ${outcome.reason}`);
        return { outcome: 'failed_catastrophic' };
      }
      if (outcome.status === 'fallback') {
        cooldown.enter(session.conversationId, ctx.now());
        console.warn(`[compact.fallback] using deterministic local summary: ${outcome.reason}`);
      }
      const content = withVerifyParagraph(outcome.summary);
      const at = ctx.now();
      const compactedSummary = {
        content,
        originalMessageCount: prefix.length,
        compactedAt: at,
        lineage: buildLineage({
          previousLineage: session.compactedSummary?.lineage ?? null,
          previousSummary: session.compactedSummary?.content ?? null,
          compactedMessageCount: prefix.length,
          now: at,
        }),
      };
      const retrying = reactive && options.retryPrompt !== undefined;
      const block = priorWorkBlock(content, tail, {
        dropTrailingUser: retrying,
        ...(retrying && session.info.agentType === 'codex' ? { charCap: codexBlockCap(options.retryPrompt!) } : {}),
      });
      const synthetic = userSettings().syntheticTranscriptEnabled && session.info.agentType === 'claude-code';
      const syntheticPreserve = Math.max(1, tail.filter((m) => m.type === 'user').length);
      const buildSynthetic = async () => {
        const reply = (await ctx.call('provider_build_synthetic_transcript', {
          sessionId,
          summaryText: content,
          preserveCount: syntheticPreserve,
        })) as { agentSessionId?: unknown } | string | null;
        const id = typeof reply === 'string' ? reply : reply?.agentSessionId;
        if (typeof id !== 'string' || id === '') throw new CompactionFailure('synthetic transcript returned no session id');
        return id;
      };

      if (!reactive) {
        if (session.info.agentType === 'claude-code' && !(await claudeHeadroom())) return { outcome: 'declined_no_capacity' };
        if (synthetic) {
          try {
            const transcript = await buildSynthetic();
            const standby = await spawnStandby(session, transcript);
            if (!standby) throw new CompactionFailure('synthetic standby spawn returned null');
            await linkStandby(sessionId, standby, { compactedSummary });
            console.info(`[compact.synthetic.success] standby ${standby} resumed synthetic transcript ${transcript} for serving ${sessionId}`);
            return { outcome: 'succeeded', sessionId: standby };
          } catch (error) {
            console.warn(`[compact.synthetic.fallback.predictive] ${messageOf(error)} — falling back to passive prepend`);
          }
        }
        const standby = await spawnStandby(session);
        if (!standby) {
          console.warn('[AgentStore] Predictive standby spawn returned null — keeping serving session, will retry next turn');
          return { outcome: 'failed_catastrophic' };
        }
        await linkStandby(sessionId, standby, { compactedSummary, pendingCompactionPrepend: block });
        return { outcome: 'succeeded', sessionId: standby };
      }

      if (synthetic) {
        try {
          const transcript = await buildSynthetic();
          await terminateOld(session);
          const replacement = await replaceServing(session, messages, 'synthetic respawn', transcript);
          ctx.updateSession(replacement, { compactedSummary, restoredMessageCount: messages.length });
          return { outcome: 'succeeded', sessionId: replacement };
        } catch (error) {
          console.warn(`[compact.synthetic.fallback.reactive] ${messageOf(error)} — falling back to passive prepend`);
        }
      }
      await terminateOld(session);
      const replacement = await replaceServing(session, messages, 'new session spawn', undefined, 'new session spawn returned null after compaction');
      console.info(`[AgentStore] Compacted ${prefix.length} messages, preserved ${tail.length}. Queueing passive prepend on new session.`);
      ctx.updateSession(replacement, { compactedSummary, restoredMessageCount: messages.length, pendingCompactionPrepend: block });
      return { outcome: 'succeeded', sessionId: replacement };
    } catch (error) {
      if (!reactive) {
        const text = messageOf(error);
        console.warn('[AgentStore] Predictive standby compaction failed (non-fatal):', error);
        if (isReportableCompactionError(text)) ctx.ports.report('agent.predictive_compact_failed', { message: text, agentType: session.info.agentType });
        ctx.updateSession(sessionId, { standbySessionId: undefined });
        return { outcome: 'failed_catastrophic' };
      }
      console.error('[AgentStore] Reactive compaction failed:', error);
      await keepTranscript(session, messages);
      return { outcome: 'failed_catastrophic' };
    }
  };

  // No prefix to summarise, but pruning the tail's tool payloads frees room: a fresh session
  // gets the pruned tail.
  const tailRelief = async (session: AgentSessionState, pruned: AgentMessage[], stillOver: boolean, options: CompactOptions): Promise<CompactionResult> => {
    ctx.updateSession(session.info.id, { isCompacting: true });
    try {
      await terminateOld(session);
      const replacement = await replaceServing(session, pruned, 'tail-relief respawn');
      const content = withVerifyParagraph(stillOver ? kTailReliefStillText : kTailReliefText);
      ctx.updateSession(replacement, {
        pendingCompactionPrepend: priorWorkBlock(content, pruned, { dropTrailingUser: options.retryPrompt !== undefined }),
        ...(session.compactedSummary ? { compactedSummary: session.compactedSummary } : {}),
      });
      return { outcome: 'succeeded', sessionId: replacement };
    } catch (error) {
      console.error('[AgentStore] Tail-relief compaction failed:', error);
      await keepTranscript(session, pruned);
      return { outcome: 'failed_catastrophic' };
    }
  };

  // ---- prompt too long

  const compactAndRetry = async (sessionId: string): Promise<RetryOutcome> => {
    const session = ctx.session(sessionId);
    if (!session || session.compactRetryAttempted || session.isCompacting) return 'skipped_nothing_to_compact';
    ctx.updateSession(sessionId, { compactRetryAttempted: true });
    const prompt = session.lastUserPrompt;
    console.info(`[AgentStore] Prompt too long — attempting compaction + retry${prompt === undefined ? ' (no prompt to retry)' : ''}`);
    try {
      const retryOption = prompt !== undefined ? { retryPrompt: prompt } : {};
      let result = await compactAgentConversation(sessionId, userSettings().compactPreserveCount, { mode: 'reactive', ...retryOption });
      if (result.outcome === 'skipped_nothing_to_compact' && (ctx.session(sessionId)?.messages.length ?? 0) > 2) {
        result = await compactAgentConversation(sessionId, kTightPreserveCount, { mode: 'reactive', tailRatio: kTightTailRatio, ...retryOption });
      }
      if (result.outcome !== 'succeeded') return result.outcome;
      if (!result.sessionId || !ctx.session(result.sessionId)) return 'failed_catastrophic';
      const replacement = result.sessionId;
      if (prompt === undefined) {
        prompting.drainQueue(replacement);
        return 'succeeded';
      }
      ctx.updateSession(replacement, (s) => ({ lastUserPrompt: prompt, compactRetryAttempted: true, info: { ...s.info, status: 'prompting' }, promptStartTime: ctx.now() }));
      const block = ctx.session(replacement)?.pendingCompactionPrepend;
      ctx.updateSession(replacement, { pendingCompactionPrepend: undefined });
      try {
        await ctx.call('provider_prompt', { sessionId: replacement, prompt: block ? prependPriorWork(block, prompt) : prompt }, { timeoutMs: null });
      } catch (error) {
        const text = messageOf(error);
        if (isPromptTooLongText(text)) {
          failCompactionRetryTooLong(replacement);
          return 'retry_still_too_long';
        }
        throw error;
      }
      return 'retried';
    } catch (error) {
      return messageOf(error).includes('Task cancelled') ? 'cancelled' : 'failed_catastrophic';
    }
  };

  const failCompactionRetryTooLong = (sessionId: string) => {
    if (!ctx.session(sessionId)) return;
    persistence.addErrorMessage(sessionId, kTooFullAfterText);
    prompting.failTurnForSession(sessionId, kTooFullAfterText, 'prompt_failed');
  };

  const servingOf = (conversationId: string) =>
    Object.values(ctx.get().sessions).find((s) => s.conversationId === conversationId && s.role === 'serving');

  // The error notification's prompt-too-long branch; true when it took the error.
  const onPromptTooLong = (sessionId: string, text: string): boolean => {
    const session = ctx.session(sessionId);
    if (!session || !isPromptTooLongText(text)) return false;
    if (session.compactRetryAttempted) {
      failCompactionRetryTooLong(sessionId);
      return true;
    }
    if (session.promptTooLongHandled) return false;
    ctx.updateSession(sessionId, (s) => ({ promptTooLongHandled: true, info: { ...s.info, status: 'ready' } }));
    const conversationId = session.conversationId;
    const run = compactAndRetry(sessionId).then((outcome) => {
      const now = servingOf(conversationId) ?? ctx.session(sessionId);
      if (!now) return outcome;
      if (outcome === 'failed_catastrophic') {
        ctx.updateSession(now.info.id, { promptTooLong: true });
        persistence.addErrorMessage(now.info.id, text);
        prompting.setTurnInFlight(conversationId, true);
        prompting.failTurnForSession(now.info.id, text, 'prompt_failed');
        if (now.info.id === ctx.get().activeSessionId && ours(now)) void prompting.acceptRateLimitFallback();
      } else if (outcome === 'skipped_nothing_to_compact') {
        persistence.addErrorMessage(now.info.id, kNothingLeftText);
        prompting.setTurnInFlight(conversationId, true);
        prompting.failTurnForSession(now.info.id, kNothingLeftText, 'prompt_failed');
      }
      return outcome;
    });
    retryRuns.set(conversationId, run);
    void run.finally(() => {
      if (retryRuns.get(conversationId) === run) retryRuns.delete(conversationId);
    });
    return true;
  };

  // ---- predictive

  const drainAfterPredictiveAbort = (sessionId: string) => {
    console.info(`[AgentStore] Predictive compact aborted — draining queued prompts on ${sessionId} (#1769)`);
    prompting.drainQueue(sessionId);
  };

  const kickPredictiveCompact = async (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || session.predictiveCompactInFlight) return;
    const codex = session.info.agentType === 'codex';
    if (!codex && cooldown.isCoolingDown(session.conversationId, ctx.now())) return;
    const generation = lease.acquire(sessionId);
    if (generation === null) return;
    ctx.updateSession(sessionId, { predictiveCompactInFlight: true });
    let aborted = false;
    let native = false;
    try {
      if (codex) {
        try {
          const reply = (await ctx.call('provider_compact_thread', { sessionId }, { timeoutMs: kNativeCompactTimeoutMs })) as {
            threadId?: unknown;
            inputTokensAfter?: unknown;
          } | null;
          const current = ctx.session(sessionId);
          const threadId = typeof reply?.threadId === 'string' ? reply.threadId : null;
          if (threadId && current?.agentSessionId && threadId !== current.agentSessionId) {
            throw new Error(`Codex native compaction changed thread identity (${current.agentSessionId} -> ${threadId}).`);
          }
          const after = typeof reply?.inputTokensAfter === 'number' && Number.isFinite(reply.inputTokensAfter) ? reply.inputTokensAfter : 0;
          ctx.updateSession(sessionId, { lastInputTokens: after });
          native = true;
        } catch (error) {
          console.warn('[AgentStore] Codex native compaction failed; falling back to a standby:', error);
          if (cooldown.isCoolingDown(session.conversationId, ctx.now())) aborted = true;
        }
      }
      if (!native && !aborted) {
        const result = await compactAgentConversation(sessionId, userSettings().compactPreserveCount, { mode: 'predictive' });
        if (result.outcome !== 'succeeded') aborted = true;
      }
    } catch (error) {
      console.warn('[AgentStore] Predictive compaction failed:', error);
      aborted = true;
    } finally {
      if (lease.release(sessionId, generation)) {
        ctx.updateSession(sessionId, { predictiveCompactInFlight: false });
        if (aborted || native) drainAfterPredictiveAbort(sessionId);
      }
    }
  };

  // At each completed, non-replayed turn of ours.
  const afterTurn = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || session.role !== 'serving' || !ours(session) || session.isCompacting || session.predictiveCompactExhausted) return;
    const codex = session.info.agentType === 'codex';
    const signedIn = !ctx.ports.signedOut();
    const ratio = usageRatio(session);
    const { autoCompactEnabled, autoCompactThreshold } = userSettings();
    if (autoCompactEnabled) {
      let trigger = false;
      if (ratio !== null) {
        if (ratio * 100 >= autoCompactThreshold) {
          console.info(`[AgentStore] Context usage at ${Math.round(ratio * 100)}% — triggering auto-compaction`);
          trigger = true;
        }
      } else {
        const active = session.messages.length - session.restoredMessageCount;
        if (active > kMessageCountTrigger) {
          console.info(`[AgentStore] ${active} active messages without token usage data — triggering auto-compaction`);
          trigger = true;
        }
      }
      if (trigger) {
        if (!codex && !signedIn) {
          console.info('[AgentStore] Skipping auto-compaction — user is not authenticated');
          ctx.ports.requestSignIn();
          return;
        }
        void kickPredictiveCompact(sessionId);
        return;
      }
    }
    if (
      !kPairedTypes.has(session.info.agentType) &&
      (codex || signedIn) &&
      !session.standbySessionId &&
      !session.predictiveCompactInFlight &&
      session.info.status !== 'prompting' &&
      ratio !== null &&
      ratio >= kProactiveThreshold
    ) {
      void kickPredictiveCompact(sessionId);
    }
  };

  // ---- standby promotion

  const dropStandby = async (servingId: string, standbyId: string) => {
    ctx.updateSession(servingId, { standbySessionId: undefined, predictiveCompactInFlight: false });
    lease.releaseFor([servingId, standbyId]);
    if (ctx.session(standbyId)) await terminateSession(standbyId, {});
  };

  const killDeferred = (standbyId: string) => {
    const deferred = deferredKills.get(standbyId);
    if (!deferred) return;
    deferredKills.delete(standbyId);
    ctx.timers.clear(deferred.timer);
    ctx
      .call('provider_terminate', { sessionId: deferred.oldId })
      .catch((error: unknown) => console.warn('[AgentStore] Deferred provider terminate failed:', error));
  };

  // 'archived': the thread went while promoting; 'failed': the serving session keeps the prompt.
  const promoteStandby = async (servingId: string): Promise<'promoted' | 'failed' | 'archived'> => {
    const serving = ctx.session(servingId);
    const standbyId = serving?.standbySessionId;
    const standby = ctx.session(standbyId);
    if (!serving || !standbyId || !standby) return 'failed';
    const conversationId = serving.conversationId;
    try {
      const claim = await ctx.invoke<{ archived?: boolean } | null>('claim_dadod_provider_session_owner', {
        conversationId,
        providerSessionId: standbyId,
        agentSessionId: standby.agentSessionId ?? null,
      });
      if (claim?.archived === true) {
        ctx.reg.remotelyArchived.add(standbyId);
        ctx.reg.archive.archive(conversationId);
        return 'archived';
      }
    } catch (error) {
      console.warn('[AgentStore] Failed to persist standby ownership; keeping the serving session:', error);
      await dropStandby(servingId, standbyId);
      return 'failed';
    }
    const now = ctx.session(servingId);
    const still = ctx.session(standbyId);
    if (!now || !still || now.standbySessionId !== standbyId || ctx.reg.archive.isArchived(conversationId)) return 'failed';
    ctx.updateSession(standbyId, (s) => ({
      messages: [...now.messages],
      restoredMessageCount: now.messages.length,
      conversationId,
      archiveOwnerConversationId: undefined,
      role: 'serving',
      seedCompleted: false,
      title: now.title,
      pendingPrompts: [...now.pendingPrompts, ...s.pendingPrompts],
    }));
    lease.releaseFor([servingId, standbyId]);
    await terminateSession(servingId, { skipProviderKill: true, nextActiveSessionId: standbyId });
    if (ours(still)) ctx.set({ activeSessionId: standbyId });
    deferredKills.set(standbyId, { oldId: servingId, timer: ctx.timers.set(() => killDeferred(standbyId), kDeferredKillMs) });
    return 'promoted';
  };

  const waitForSeed = async (standbyId: string) => {
    for (let waited = 0; waited < kStandbySeedWaitMs; waited += kStandbySeedStepMs) {
      const standby = ctx.session(standbyId);
      if (!standby || standby.seedCompleted) return;
      await ctx.sleep(kStandbySeedStepMs);
    }
  };

  const beforeSubmit = async (session: AgentSessionState): Promise<SubmitRoute> => {
    const id = session.info.id;
    const send: SubmitRoute = { action: 'send', sessionId: id };
    if (session.role !== 'serving') return send;
    const ratio = usageRatio(session);
    const atThreshold = ratio !== null && ratio * 100 >= userSettings().autoCompactThreshold;
    if (session.predictiveCompactInFlight && !session.standbySessionId && atThreshold) {
      console.info(`[AgentStore] sendPrompt: predictive compact in-flight at ${Math.round(ratio! * 100)}% — enqueuing prompt until standby is seeded (#1749)`);
      return { action: 'queue' };
    }
    const standbyId = session.standbySessionId;
    if (!standbyId) return send;
    const standby = ctx.session(standbyId);
    if (!standby) {
      ctx.updateSession(id, { standbySessionId: undefined });
      return send;
    }
    if (!standby.seedCompleted) {
      if (!atThreshold) {
        console.info('[AgentStore] Standby not ready at submit; cancelling warm-up');
        await dropStandby(id, standbyId);
        return send;
      }
      await waitForSeed(standbyId);
    }
    const promoted = await promoteStandby(id);
    if (promoted === 'promoted') return { action: 'send', sessionId: standbyId };
    if (promoted === 'archived' || ctx.reg.archive.isArchived(session.conversationId)) {
      prompting.setTurnInFlight(session.conversationId, false);
      return { action: 'stop' };
    }
    return ctx.session(id) ? send : { action: 'stop' };
  };

  const promoteStandbyAndDispatch = async (servingId: string, prompt: string, context?: unknown, options: { displayContent?: string; docNames?: string[] } = {}) => {
    if ((await promoteStandby(servingId)) !== 'promoted') return false;
    const session = Object.values(ctx.get().sessions).find((s) => deferredKills.get(s.info.id)?.oldId === servingId);
    if (!session) return false;
    await prompting.sendPrompt(prompt, context, options, session.info.id);
    return true;
  };

  // A standby's first turn (its synthetic resume) makes it ready and seeded.
  const onStandbyTurnComplete = (standbyId: string) => {
    ctx.updateSession(standbyId, (s) => ({ seedCompleted: true, info: { ...s.info, status: 'ready' } }));
    const linked = Object.values(ctx.get().sessions).filter((s) => s.standbySessionId === standbyId);
    for (const serving of linked) ctx.updateSession(serving.info.id, { predictiveCompactInFlight: false });
    const waiting = linked.filter((s) => s.pendingPrompts.length > 0).at(-1);
    if (waiting) {
      console.info(`[AgentStore] Standby ${standbyId} seeded — draining queued prompts on ${waiting.info.id} (#1749)`);
      prompting.drainQueue(waiting.info.id);
    }
  };

  // The runtime ended a standby the store had not retired.
  const onStandbyTerminated = (standbyId: string, options: { kill?: boolean } = {}) => {
    for (const serving of Object.values(ctx.get().sessions).filter((s) => s.standbySessionId === standbyId)) {
      ctx.updateSession(serving.info.id, { standbySessionId: undefined, predictiveCompactInFlight: false });
    }
    lease.releaseFor([standbyId]);
    void terminateSession(standbyId, { skipProviderKill: options.kill !== true });
  };

  prompting.gates.compacting = (session) => session.isCompacting === true;
  prompting.gates.beforeSubmit = beforeSubmit;
  prompting.hooks.promptTooLong = onPromptTooLong;
  prompting.hooks.compactRetryRun = (conversationId) => retryRuns.get(conversationId) ?? null;

  return {
    compactAgentConversation,
    compactAndRetry,
    kickPredictiveCompact,
    drainAfterPredictiveAbort,
    promoteStandbyAndDispatch,
    failCompactionRetryTooLong,
    afterTurn,
    onStandbyTurnComplete,
    onStandbyTerminated,
    onPromptAccepted: killDeferred,
    isCompacting: (conversationId: string) => ctx.sessionsOf(conversationId).some((s) => s.isCompacting === true),
    compactionLease: lease,
    summarizerCooldown: cooldown,
  };
}

export type Compaction = ReturnType<typeof createCompaction>;
