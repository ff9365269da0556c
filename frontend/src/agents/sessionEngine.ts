// The agent store's session code: spawning, re-attaching and resuming, the session settings, the
// live transcript, prompting, requests, compaction and forking, with the dispatcher of the
// runtime's session events. It loads with the first use of a session (`agentStore.ts` forwards to
// it), so a page that never runs an agent never loads it.
import type { AccountRegistry } from './accounts';
import type { CompactionLease } from './compactionLease';
import { createCompaction } from './compaction';
import type { AgentContext } from './context';
import { createForking } from './forking';
import type { Lifecycle } from './lifecycle';
import { createLiveTranscript } from './liveTranscript';
import type { Persistence } from './persistence';
import { createPrompting } from './prompting';
import { createRequests } from './requests';
import { createResuming } from './resuming';
import { createSessionSettings } from './sessionSettings';
import { createSpawning } from './spawn';
import type { TurnState } from './turnState';

export interface SessionEngineParts {
  persistence: Persistence;
  accounts: AccountRegistry;
  lifecycle: Lifecycle;
  turns: TurnState;
  lease: CompactionLease;
}

export function createSessionEngine(ctx: AgentContext, parts: SessionEngineParts) {
  const { persistence, accounts, lifecycle, turns, lease } = parts;
  const settings = createSessionSettings(ctx);
  const spawning = createSpawning(ctx, persistence, accounts, settings);
  const resuming = createResuming(ctx, persistence, spawning, settings, lifecycle);
  const live = createLiveTranscript(ctx, persistence);
  const requests = createRequests(ctx, persistence);
  const prompting = createPrompting(ctx, persistence, spawning, live, lifecycle.terminateSession, turns);
  const compaction = createCompaction(ctx, persistence, spawning, prompting, settings, lifecycle.terminateSession, lease);
  const forking = createForking(ctx, spawning, settings, (limit) => lifecycle.refreshRecentAgentConversations(limit));
  live.turnEndHooks.afterTurn = compaction.afterTurn;
  live.turnEndHooks.standbySeeded = compaction.onStandbyTurnComplete;
  live.turnEndHooks.signInChanged = resuming.restartUnderBoundSignIn;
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

  return {
    spawnSession: spawning.spawnSession,
    ...resuming,
    ...settings,
    sealStreamingBlock: live.sealStreamingBlock,
    finalizeStreamingContent: live.finalizeStreamingContent,
    flushToolEventBuf: live.flushToolEventBuf,
    handleErrorEvent: prompting.handleErrorEvent,
    handleSessionEnded: prompting.handleSessionEnded,
    sendPrompt: prompting.sendPrompt,
    steerPrompt: prompting.steerPrompt,
    drainQueue: prompting.drainQueue,
    abortTurn: prompting.abortTurn,
    retryUnreviewedAction: prompting.retryUnreviewedAction,
    approveGuardianDeniedAction: prompting.approveGuardianDeniedAction,
    retryLastPrompt: prompting.retryLastPrompt,
    cancelPrompt: prompting.cancelPrompt,
    recoverDroppedPrompt: prompting.recoverDroppedPrompt,
    buildPromptContext: prompting.buildPromptContext,
    markPromptContextPrimed: prompting.markPromptContextPrimed,
    setBootstrapPromptContext: prompting.setBootstrapPromptContext,
    clearBootstrapPromptContext: prompting.clearBootstrapPromptContext,
    preflightPromptFolderAccess: prompting.preflightPromptFolderAccess,
    startCodeReview: prompting.startCodeReview,
    updateCwd: prompting.updateCwd,
    acceptRateLimitFallback: prompting.acceptRateLimitFallback,
    respondToPermission: requests.respondToPermission,
    dismissPermission: requests.dismissPermission,
    respondToQuestion: requests.respondToQuestion,
    respondToElicitation: requests.respondToElicitation,
    respondToPlanReview: requests.respondToPlanReview,
    respondToDiffProposal: requests.respondToDiffProposal,
    previewFileRewind: requests.previewFileRewind,
    rewindFiles: requests.rewindFiles,
    compactAgentConversation: compaction.compactAgentConversation,
    compactAndRetry: compaction.compactAndRetry,
    kickPredictiveCompact: compaction.kickPredictiveCompact,
    drainAfterPredictiveAbort: compaction.drainAfterPredictiveAbort,
    promoteStandbyAndDispatch: compaction.promoteStandbyAndDispatch,
    failCompactionRetryTooLong: compaction.failCompactionRetryTooLong,
    forkConversation: forking.forkConversation,
  };
}

export type SessionEngine = ReturnType<typeof createSessionEngine>;
