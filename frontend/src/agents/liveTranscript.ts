// The runtime's per-session notifications turned into the live transcript: streamed text batched
// every 50 ms (inline think tags split out), tool calls and results batched the same way, the
// automatic reviews of tool calls, diffs, subagents, usage, review results, and the bookkeeping at
// the end of a turn.
import { isUsageLimitReached } from './agentFallback';
import type { AgentContext } from './context';
import type { Persistence } from './persistence';
import type { AgentRuntimeEvent } from './runtimeClient';
import { endThinkTags, feedThinkTags, newThinkTagState, type ThinkTagState } from './thinkTags';
import { stripAgentMarkup } from './transcript';
import type { AgentMessage, AgentSessionState } from './types';
import { plausibleContextWindow } from '../conversations/modelContextCache';

export const kStreamFlushMs = 50;
export const kToolFlushMs = 50;
export const kBufferedEventLimit = 500;
export const kEmptyReviewText = 'The review finished without producing any findings.';

// Kept outside the reactive state: they change on every chunk.
interface StreamBuffer {
  content: string;
  thinking: string;
  timer: unknown;
  think: ThinkTagState;
  tools: { type: 'toolCall' | 'toolResult'; data: Record<string, unknown> }[];
  toolTimer: unknown;
  messageId: string | undefined;
  timestamp: number | undefined;
  thinkingTimestamp: number | undefined;
  replay: boolean;
}

const kOpenToolStatuses = new Set(['running', 'pending', 'in_progress']);
const kOpenPlanStatuses = new Set(['in_progress', 'inprogress', 'inProgress']);

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// Buffers events of a session the store does not know yet; the oldest go first.
export function bufferUnknownSessionEvent(buffers: Map<string, AgentRuntimeEvent[]>, sessionId: string, event: AgentRuntimeEvent) {
  const buffer = buffers.get(sessionId) ?? [];
  buffer.push(event);
  if (buffer.length > kBufferedEventLimit) buffer.splice(0, buffer.length - kBufferedEventLimit);
  buffers.set(sessionId, buffer);
}

// The credential broker's last upstream fault of a lease, {route, status}; anything else is none.
export function upstreamFaultOf(reply: unknown): { route: string; status: number } | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { route, status } = reply as { route?: unknown; status?: unknown };
  if (typeof status !== 'number' || !Number.isInteger(status) || status < 100 || status > 599) return null;
  return { route: typeof route === 'string' ? route : '', status };
}

export function mcpDegradedTexts(input: {
  server: string;
  signedOut: boolean;
  lastStatus: string | null;
  attempts: number;
  fault: { route: string; status: number } | null;
}): { notice: string; support: string } {
  const { server, fault } = input;
  if (input.signedOut) {
    return {
      notice: 'Tavro publisher tools are off because your Tavro session expired. Sign in to restore them.',
      support: `tavro-mcp unavailable because the Desktop session is signed out (server: ${server})`,
    };
  }
  const faultText = fault ? ` (last gateway answer: HTTP ${fault.status})` : '';
  const status = input.lastStatus ?? 'unknown';
  if (input.lastStatus === 'failed' || (fault?.route === 'mcp' && fault.status >= 500)) {
    const attempts = input.attempts > 0 ? ` after ${input.attempts} reconnect attempt${input.attempts === 1 ? '' : 's'}` : '';
    return {
      notice: `Tavro publisher tools are off in this thread because Tavro's tool gateway is not answering${faultText}. This affects every thread until the gateway recovers; everything else here keeps working, and the tools come back on their own once it is reachable again. Starting a new thread will not help.`,
      support: `tavro-mcp connection failed${attempts} (server: ${server}; status: ${status}${faultText})`,
    };
  }
  return {
    notice:
      'Tavro publisher tools could not be loaded for this thread — the Tavro gateway was reachable but its tool list stayed unavailable after several retries. Publisher actions may fail here; start a new thread to try again.',
    support: `tavro-mcp registered 0 tools after reconnect recovery (server: ${server}; status: ${status}${faultText})`,
  };
}

export function createLiveTranscript(ctx: AgentContext, persistence: Persistence) {
  const buffers = new Map<string, StreamBuffer>();
  const bufferOf = (sessionId: string): StreamBuffer => {
    let buffer = buffers.get(sessionId);
    if (!buffer) {
      buffer = {
        content: '',
        thinking: '',
        timer: null,
        think: newThinkTagState(),
        tools: [],
        toolTimer: null,
        messageId: undefined,
        timestamp: undefined,
        thinkingTimestamp: undefined,
        replay: false,
      };
      buffers.set(sessionId, buffer);
    }
    return buffer;
  };

  const flushStream = (sessionId: string, options: { end?: boolean } = {}) => {
    const buffer = bufferOf(sessionId);
    if (buffer.timer !== null) ctx.timers.clear(buffer.timer);
    buffer.timer = null;
    const split = feedThinkTags(buffer.think, buffer.content);
    if (options.end) {
      const rest = endThinkTags(buffer.think);
      split.content += rest.content;
      split.thinking += rest.thinking;
    }
    const thinking = split.thinking + buffer.thinking;
    buffer.content = '';
    buffer.thinking = '';
    const session = ctx.session(sessionId);
    if (!session) {
      buffers.delete(sessionId);
      return;
    }
    if (split.content === '' && thinking === '') return;
    if (thinking !== '' && buffer.thinkingTimestamp === undefined) buffer.thinkingTimestamp = buffer.timestamp ?? ctx.now();
    ctx.updateSession(sessionId, {
      streamingContent: session.streamingContent + split.content,
      streamingThinking: session.streamingThinking + thinking,
    });
    if (split.content !== '') persistence.persistStreamingDraft(sessionId, { replay: buffer.replay, skipping: session.skipHistoryReplay });
  };

  const resetStream = (sessionId: string) => {
    const buffer = bufferOf(sessionId);
    buffer.messageId = undefined;
    buffer.timestamp = undefined;
    buffer.thinkingTimestamp = undefined;
    buffer.replay = false;
    buffer.think = newThinkTagState();
    ctx.updateSession(sessionId, { streamingContent: '', streamingThinking: '' });
  };

  const providerOf = (agentType: string) => (agentType === 'codex' ? 'codex' : undefined);

  const appendStreamedThought = (sessionId: string, thinking: string, timestamp: number | undefined, provider: string | undefined) => {
    if (thinking.trim() === '') return;
    persistence.appendMessage(sessionId, {
      id: ctx.uuid(),
      type: 'thought',
      content: thinking,
      timestamp: timestamp ?? ctx.now(),
      ...(provider ? { provider } : {}),
    });
  };

  // Before a tool call or a new Codex message: what streamed so far becomes its own messages.
  const sealStreamingBlock = (sessionId: string) => {
    flushStream(sessionId, { end: true });
    const session = ctx.session(sessionId);
    if (!session) return;
    const buffer = bufferOf(sessionId);
    const provider = providerOf(session.info.agentType);
    appendStreamedThought(sessionId, session.streamingThinking, buffer.thinkingTimestamp, provider);
    const content = stripAgentMarkup(session.streamingContent);
    if (content.trim() !== '') {
      const id = (session.info.agentType === 'claude-code' ? session.assistantDraftMessageId : undefined) ?? buffer.messageId ?? ctx.uuid();
      persistence.appendMessage(
        sessionId,
        { id, type: 'assistant', content, timestamp: buffer.timestamp ?? ctx.now(), ...(provider ? { provider } : {}) },
        { persist: buffer.replay },
      );
    }
    resetStream(sessionId);
    ctx.updateSession(sessionId, { assistantDraftMessageId: undefined });
  };

  // At turn end and on errors: the streamed reply becomes the turn's assistant message.
  const finalizeStreamingContent = (sessionId: string) => {
    flushStream(sessionId, { end: true });
    const session = ctx.session(sessionId);
    if (!session) return;
    const buffer = bufferOf(sessionId);
    const provider = providerOf(session.info.agentType);
    appendStreamedThought(sessionId, session.streamingThinking, buffer.thinkingTimestamp, provider);
    const content = stripAgentMarkup(session.streamingContent);
    if (content.trim() !== '') {
      const id = buffer.messageId ?? session.assistantDraftMessageId ?? ctx.uuid();
      persistence.appendMessage(sessionId, {
        id,
        type: 'assistant',
        content,
        timestamp: buffer.timestamp ?? ctx.now(),
        ...(session.promptStartTime !== null ? { duration: ctx.now() - session.promptStartTime } : {}),
        ...(provider ? { provider } : {}),
      });
    }
    resetStream(sessionId);
    ctx.updateSession(sessionId, { promptStartTime: null });
  };

  const handleMessageChunk = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    const piece = text(data.text);
    if (!session || piece === '') return;
    const recoveryReplay = data.recoveryReplay === true;
    const messageId = typeof data.messageId === 'string' ? data.messageId : undefined;
    if (recoveryReplay && messageId && session.messages.some((m) => m.id === messageId)) return;
    if (session.skipHistoryReplay && !recoveryReplay) return;
    const buffer = bufferOf(sessionId);
    const replay = data.replay === true;
    if ((replay || session.info.agentType === 'codex') && messageId && buffer.messageId && messageId !== buffer.messageId) {
      if (buffer.replay) finalizeStreamingContent(sessionId);
      else sealStreamingBlock(sessionId);
    }
    if (replay) buffer.replay = true;
    if (messageId) buffer.messageId = messageId;
    const at = typeof data.timestamp === 'number' ? data.timestamp : ctx.now();
    buffer.timestamp ??= at;
    const thought = data.isThought === true;
    if (thought) {
      if (buffer.thinkingTimestamp === undefined && session.streamingThinking === '') buffer.thinkingTimestamp = at;
      buffer.thinking += piece;
    } else {
      buffer.content += piece;
    }
    buffer.timer ??= ctx.timers.set(() => {
      buffer.timer = null;
      flushStream(sessionId);
    }, kStreamFlushMs);
  };

  const handleToolCall = (sessionId: string, call: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session || session.skipHistoryReplay) return;
    const toolCallId = text(call.toolCallId);
    const parent = typeof call.parentToolCallId === 'string' ? call.parentToolCallId : undefined;
    if (!parent) sealStreamingBlock(sessionId);
    const current = ctx.session(sessionId)!;
    const existing = [...current.messages].reverse().find((m) => m.toolCallId === toolCallId);
    if (existing) {
      const review = existing.toolCall?.guardianReview;
      if (review !== undefined) {
        persistence.appendMessage(sessionId, { ...existing, content: text(call.title), toolCall: { ...call, guardianReview: review } });
      }
      return;
    }
    ctx.updateSession(sessionId, { pendingToolCalls: { ...current.pendingToolCalls, [toolCallId]: call } });
    persistence.appendMessage(sessionId, {
      id: ctx.uuid(),
      type: 'tool',
      content: text(call.title),
      timestamp: ctx.now(),
      toolCallId,
      toolCall: call,
      ...(parent ? { parentToolCallId: parent } : {}),
    });
  };

  const handleToolResult = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const toolCallId = text(data.toolCallId);
    const matching = session.messages.filter((m) => m.toolCallId === toolCallId && m.type === 'tool');
    const open = [...matching].reverse().find((m) => kOpenToolStatuses.has(String(m.toolCall?.status ?? 'pending').toLowerCase()));
    const target = open ?? matching[0];
    if (target) {
      persistence.appendMessage(sessionId, {
        ...target,
        toolCall: { ...target.toolCall, status: data.status, result: data.result, error: data.error },
      });
    }
    const pending = { ...ctx.session(sessionId)!.pendingToolCalls };
    delete pending[toolCallId];
    ctx.updateSession(sessionId, { pendingToolCalls: pending });
  };

  const flushToolEventBuf = (sessionId: string) => {
    const buffer = bufferOf(sessionId);
    if (buffer.toolTimer !== null) ctx.timers.clear(buffer.toolTimer);
    buffer.toolTimer = null;
    for (const event of buffer.tools.splice(0)) {
      if (event.type === 'toolCall') handleToolCall(sessionId, event.data);
      else handleToolResult(sessionId, event.data);
    }
  };

  const enqueueToolEvent = (sessionId: string, type: 'toolCall' | 'toolResult', data: Record<string, unknown>) => {
    const buffer = bufferOf(sessionId);
    buffer.tools.push({ type, data });
    buffer.toolTimer ??= ctx.timers.set(() => {
      buffer.toolTimer = null;
      flushToolEventBuf(sessionId);
    }, kToolFlushMs);
  };

  const markPendingToolCallsComplete = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    for (const message of session.messages) {
      if (message.type !== 'tool' || !kOpenToolStatuses.has(String(message.toolCall?.status ?? '').toLowerCase())) continue;
      persistence.appendMessage(sessionId, { ...message, toolCall: { ...message.toolCall, status: 'completed' } });
    }
    ctx.updateSession(sessionId, { pendingToolCalls: {} });
  };

  const handleReviewUpdate = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    if (data.status === 'started') {
      ctx.updateSession(sessionId, { isReviewing: true, reviewError: null });
      return;
    }
    const content = text(data.content);
    const failed = data.status !== 'completed' || content.trim() === '';
    ctx.updateSession(sessionId, { isReviewing: false, ...(failed ? { reviewError: text(data.error) || kEmptyReviewText } : {}) });
    if (failed) return;
    const reviewId = text(data.reviewId);
    if (session.messages.some((m) => m.type === 'review' && m.codeReview?.reviewId === reviewId)) return;
    const provider = text(data.provider) || session.info.agentType;
    const review: AgentMessage = {
      id: ctx.uuid(),
      type: 'review',
      content,
      timestamp: ctx.now(),
      provider,
      codeReview: {
        reviewId,
        target: data.target,
        targetLabel: data.targetLabel,
        provider,
        reviewer: data.reviewer,
        content,
      },
    };
    persistence.appendMessage(sessionId, review);
  };

  // Hooks the turn-control code fills: draining the queue and the native session id.
  const turnEndHooks = {
    drainQueue: (_sessionId: string) => undefined as void,
    afterTurn: (_sessionId: string) => undefined as void,
    usageExhausted: (_sessionId: string) => undefined as void,
    nativeCompaction: (_sessionId: string) => undefined as unknown,
    signInChanged: (_sessionId: string) => undefined as unknown,
    // A standby's first completed turn (its seed).
    standbySeeded: (_sessionId: string) => undefined as void,
    // After the user asked to cancel, the turn's remaining tool events are not shown.
    cancelRequested: (_sessionId: string) => false,
  };

  // Sessions whose agent compacted its own context during the running turn.
  const nativeCompactedInTurn = new Set<string>();

  const kNativeCompactionTexts: Record<string, string> = {
    'claude-code':
      'Claude compacted this thread automatically. The visible transcript is unchanged, and the next turn continues on the same native session with a smaller active context.',
    codex:
      'Codex compacted this thread natively. The visible transcript is unchanged, and the next turn continues on the same thread with a smaller active context.',
  };

  const handleNativeCompaction = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    const summary = session ? kNativeCompactionTexts[session.info.agentType] : undefined;
    if (!session || summary === undefined) return;
    if (typeof data.threadId === 'string' && session.agentSessionId && data.threadId !== session.agentSessionId) {
      console.info('[AgentStore] Ignoring native compaction for mismatched thread');
      return;
    }
    const after = typeof data.inputTokensAfter === 'number' && Number.isFinite(data.inputTokensAfter) ? data.inputTokensAfter : 0;
    ctx.updateSession(sessionId, {
      compactedSummary: {
        content: summary,
        originalMessageCount: session.messages.filter((m) => m.type === 'user' || m.type === 'assistant').length,
        compactedAt: ctx.now(),
      },
      lastInputTokens: after,
    });
    if (session.info.agentType === 'claude-code') {
      turnEndHooks.nativeCompaction(sessionId);
      nativeCompactedInTurn.add(sessionId);
    }
  };

  // The context figures a finished turn reports.
  const applyTurnUsage = (sessionId: string, meta: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const reported = typeof meta.contextWindow === 'number' ? meta.contextWindow : 0;
    let accepted = true;
    if (reported > 0) {
      const model = session.currentModelId ?? '';
      // A size the model cannot have is the cache's to warn about and report; the session keeps its own.
      accepted = plausibleContextWindow(model, reported);
      if (accepted && reported !== session.contextWindowSize) ctx.updateSession(sessionId, { contextWindowSize: reported });
      if (model && (!accepted || reported !== session.contextWindowSize)) {
        void ctx.ports.contextWindows.recordContextWindow(session.info.agentType, model, reported);
      }
    }
    const usage = typeof meta.usage === 'object' && meta.usage !== null ? (meta.usage as Record<string, unknown>) : null;
    const input = usage?.input_tokens;
    if (accepted && typeof input === 'number' && Number.isFinite(input)) {
      const size = ctx.session(sessionId)!.contextWindowSize;
      ctx.updateSession(sessionId, { lastInputTokens: input });
      console.info(`[AgentStore] Agent usage: ${input} input tokens (${size > 0 ? Math.round((input / size) * 100) : 0}%)`);
    }
  };

  // The turn's answer (its assistant text after the last user message) goes to the cloud memory.
  const extractAnswer = (sessionId: string) => {
    const session = ctx.session(sessionId);
    if (!session || !ctx.deps.settings().memoryEnabled || ctx.deps.privacy.isMemoryExcluded(session.conversationId)) return;
    let lastUser = session.messages.length - 1;
    while (lastUser >= 0 && session.messages[lastUser]!.type !== 'user') lastUser -= 1;
    const replies = session.messages.slice(lastUser + 1).filter((message) => message.type === 'assistant' && message.content.trim() !== '');
    const last = replies.at(-1);
    if (last === undefined) return;
    const userQuery = lastUser >= 0 ? session.messages[lastUser]!.content : (session.lastUserPrompt ?? null);
    void ctx.ports
      .extractAnswer(replies.map((message) => message.content).join('\n\n'), {
        conversationId: session.conversationId,
        agentType: session.info.agentType,
        messageId: last.id,
        profileId: session.profileId,
        userQuery,
      })
      .catch((error: unknown) => console.warn('[AgentStore] Failed to hand the answer to memory:', error));
  };

  const handlePromptComplete = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const nativeThisTurn = nativeCompactedInTurn.delete(sessionId);
    if (session.role === 'standby') {
      turnEndHooks.standbySeeded(sessionId);
      return;
    }
    flushToolEventBuf(sessionId);
    const replay = data.historyReplay === true || data.stopReason === 'HistoryReplay';
    if (replay) ctx.updateSession(sessionId, { skipHistoryReplay: false });
    finalizeStreamingContent(sessionId);
    ctx.updateSession(sessionId, { assistantDraftMessageId: undefined });
    if (typeof data.descendantsActive === 'boolean') ctx.updateSession(sessionId, { descendantsActive: data.descendantsActive });
    if (replay) return;
    const meta = typeof data.meta === 'object' && data.meta !== null && !Array.isArray(data.meta) ? (data.meta as Record<string, unknown>) : null;
    ctx.updateSession(sessionId, (s) => ({ completedTurns: (s.completedTurns ?? 0) + 1, lastPromptSpendMeta: meta }));
    const current = ctx.session(sessionId)!;
    ctx.updateThread(current.conversationId, { turnInFlight: current.pendingPrompts.length > 0, turnError: null });
    markPendingToolCallsComplete(sessionId);
    const plan = ctx.session(sessionId)!.plan.map((entry) => {
      const record = entry as Record<string, unknown>;
      return typeof record.status === 'string' && kOpenPlanStatuses.has(record.status) ? { ...record, status: 'completed' } : entry;
    });
    if (typeof data.meta === 'object' && data.meta !== null) applyTurnUsage(sessionId, data.meta as Record<string, unknown>);
    const after = ctx.session(sessionId)!;
    ctx.updateSession(sessionId, { plan, error: null, info: { ...after.info, status: 'ready' } });
    if (sessionId === ctx.get().activeSessionId) ctx.set({ error: null });
    extractAnswer(sessionId);
    if (!nativeThisTurn) turnEndHooks.afterTurn(sessionId);
    if (after.profileId === null || after.profileId === ctx.deps.activeProfileId()) turnEndHooks.drainQueue(sessionId);
  };

  const kReviewFailed = new Set(['denied', 'timedOut', 'aborted']);

  // The agent's own reviewer looked at a tool call: the review goes onto the call's message.
  const handleGuardianReview = (sessionId: string, data: Record<string, unknown>) => {
    if (!ctx.session(sessionId)) return;
    sealStreamingBlock(sessionId);
    const session = ctx.session(sessionId)!;
    const review = (typeof data.review === 'object' && data.review !== null ? data.review : {}) as Record<string, unknown>;
    const reviewStatus = text(review.status);
    const status = kReviewFailed.has(reviewStatus) ? 'failed' : reviewStatus === 'approved' ? 'running' : 'pending';
    const toolCallId = text(data.toolCallId);
    const existing = [...session.messages].reverse().find((m) => m.toolCallId === toolCallId && m.type === 'tool');
    const call = existing?.toolCall ?? {
      sessionId,
      toolCallId,
      title: data.title,
      kind: data.kind,
      status,
      parameters: data.parameters,
    };
    const toolCall = { ...call, status, guardianReview: review };
    if (existing) {
      persistence.appendMessage(sessionId, { ...existing, toolCall });
      return;
    }
    const provider = text(data.agentProvider);
    persistence.appendMessage(sessionId, {
      id: ctx.uuid(),
      type: 'tool',
      content: text(data.title),
      timestamp: ctx.now(),
      toolCallId,
      toolCall,
      ...(provider ? { provider } : {}),
    });
  };

  // A file the agent changed; a second diff of the same call and path updates the first.
  const handleDiff = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const toolCallId = text(data.toolCallId);
    const path = text(data.path);
    const existing = session.messages.find(
      (m) => m.type === 'diff' && (m.toolCallId ?? '') === toolCallId && text(m.diff?.path) === path,
    );
    persistence.appendMessage(sessionId, {
      id: existing?.id ?? ctx.uuid(),
      type: 'diff',
      content: `Modified: ${path}`,
      timestamp: existing?.timestamp ?? ctx.now(),
      ...(toolCallId ? { toolCallId } : {}),
      diff: data,
    });
  };

  const subagentFields = ['parentThreadId', 'path', 'role', 'nickname', 'viewOnly', 'provider'] as const;

  // Codex's subagents: a record of one thread, or a message naming the threads it went to.
  const handleCodexSubagent = (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const record = (typeof data.subagent === 'object' && data.subagent !== null ? data.subagent : data) as Record<string, unknown>;
    const subagents = { ...session.subagents };
    const threadId = text(record.threadId);
    if (threadId) {
      const merged: Record<string, unknown> = { ...((subagents[threadId] as Record<string, unknown> | undefined) ?? {}), threadId };
      for (const field of subagentFields) if (record[field] !== undefined) merged[field] = record[field];
      if (record.status !== undefined) merged.status = record.status;
      if ('activeTurnId' in record) merged.activeTurnId = record.activeTurnId;
      subagents[threadId] = merged;
    }
    if (Array.isArray(record.receiverThreadIds)) {
      const states = (typeof record.agentsStates === 'object' && record.agentsStates !== null ? record.agentsStates : {}) as Record<string, unknown>;
      for (const receiver of record.receiverThreadIds) {
        if (typeof receiver !== 'string') continue;
        const state = states[receiver];
        const status = typeof state === 'object' && state !== null ? (state as { status?: unknown }).status : state;
        subagents[receiver] = {
          ...((subagents[receiver] as Record<string, unknown> | undefined) ?? { threadId: receiver }),
          ...(threadId ? { parentThreadId: threadId } : {}),
          ...(status !== undefined ? { status } : {}),
        };
      }
    }
    ctx.updateSession(sessionId, { subagents });
  };

  // The subagent and usage parts of a status change; the rest is applied where sessions are made.
  const applyStatusExtras = (sessionId: string, data: Record<string, unknown>) => {
    if (!ctx.session(sessionId)) return;
    const patch: Partial<AgentSessionState> = {};
    if (Array.isArray(data.subagents)) {
      const subagents: Record<string, unknown> = {};
      for (const entry of data.subagents) {
        const id = typeof entry === 'object' && entry !== null ? text((entry as { threadId?: unknown }).threadId) : '';
        if (id) subagents[id] = entry;
      }
      patch.subagents = subagents;
    }
    if (typeof data.descendantsActive === 'boolean') patch.descendantsActive = data.descendantsActive;
    if (data.codexDiagnostics !== undefined) patch.codexDiagnostics = data.codexDiagnostics;
    if (data.usage !== undefined) patch.usage = data.usage;
    if (data.mcpServers !== undefined) patch.mcpServers = data.mcpServers;
    ctx.updateSession(sessionId, patch);
  };

  // The agent's usage windows; an exhausted allowance moves the thread to a chat once.
  const handleUsageUpdate = (sessionId: string, data: Record<string, unknown>) => {
    if (!ctx.session(sessionId)) return;
    const { sessionId: _ignored, ...usage } = data;
    ctx.updateSession(sessionId, { usage });
    if (data.signInChanged === true) void turnEndHooks.signInChanged(sessionId);
    if (!isUsageLimitReached(usage)) {
      ctx.updateSession(sessionId, { rateLimitHit: false, rateLimitFallbackStarted: false });
      return;
    }
    ctx.updateSession(sessionId, { rateLimitHit: true });
    const session = ctx.session(sessionId)!;
    if (sessionId !== ctx.get().activeSessionId || session.rateLimitFallbackStarted) return;
    turnEndHooks.usageExhausted(sessionId);
  };

  // Tavro's own MCP server failed or listed no tools after the agent's reconnects: the thread says
  // which, once, with the last answer the credential broker saw from the gateway.
  const handleMcpDegraded = async (sessionId: string, data: Record<string, unknown>) => {
    const session = ctx.session(sessionId);
    if (!session) return;
    const ours = session.profileId === null || session.profileId === ctx.deps.activeProfileId();
    const signedOut = data.signedOut === true || ctx.ports.signedOut();
    if (signedOut && ours) ctx.ports.requestSignIn();
    let fault: { route: string; status: number } | null = null;
    if (!signedOut) {
      try {
        fault = upstreamFaultOf(await ctx.invoke<unknown>('credential_lease_last_upstream_fault', { sessionId }));
      } catch {
        fault = null;
      }
    }
    const { notice, support } = mcpDegradedTexts({
      server: typeof data.serverName === 'string' && data.serverName ? data.serverName : 'tavro-mcp',
      signedOut,
      lastStatus: typeof data.lastStatus === 'string' && data.lastStatus ? data.lastStatus : null,
      attempts: typeof data.attempts === 'number' && Number.isInteger(data.attempts) && data.attempts > 0 ? data.attempts : 0,
      fault,
    });
    const current = ctx.session(sessionId);
    if (!current) return;
    const last = current.messages[current.messages.length - 1];
    if (!(last?.type === 'error' && last.content === notice)) {
      persistence.appendMessage(sessionId, { id: ctx.uuid(), type: 'error', content: notice, timestamp: ctx.now() });
    }
    if (ours) ctx.ports.report('agent.tavro_mcp_tools_unavailable', { message: support });
  };

  // Events that place something in the transcript. Tool events still waiting for their batch came
  // before them and go in first, or a late batch would seal text that streamed after the call into
  // the text before it, and put a diff above its own tool call.
  const kOrderedAfterToolEvents = new Set(['messageChunk', 'diff', 'guardianReview']);

  // Every event but the status change (handled where sessions are made) comes here.
  const handleSessionEvent = (sessionId: string, event: AgentRuntimeEvent) => {
    const { data } = event;
    // A standby warms in the background: only its turn end matters here.
    if (ctx.session(sessionId)?.role === 'standby' && event.type !== 'promptComplete') return;
    if (kOrderedAfterToolEvents.has(event.type) && (buffers.get(sessionId)?.tools.length ?? 0) > 0) flushToolEventBuf(sessionId);
    switch (event.type) {
      case 'compaction':
        handleNativeCompaction(sessionId, data);
        break;
      case 'messageChunk':
        handleMessageChunk(sessionId, data);
        break;
      case 'toolCall':
      case 'toolResult':
        if (!turnEndHooks.cancelRequested(sessionId)) enqueueToolEvent(sessionId, event.type, data);
        break;
      case 'guardianReview':
        handleGuardianReview(sessionId, data);
        break;
      case 'diff':
        handleDiff(sessionId, data);
        break;
      case 'codexSubagent':
        handleCodexSubagent(sessionId, data);
        break;
      case 'usageUpdate':
        handleUsageUpdate(sessionId, data);
        break;
      case 'planUpdate':
        if (Array.isArray(data.entries)) ctx.updateSession(sessionId, { plan: data.entries });
        break;
      case 'fileCheckpoint': {
        const session = ctx.session(sessionId);
        const message = session?.messages.find((m) => m.id === data.messageId && m.type === 'user');
        if (session?.info.agentType === 'claude-code' && message && typeof data.checkpointId === 'string') {
          persistence.appendMessage(sessionId, { ...message, checkpointId: data.checkpointId });
        }
        break;
      }
      case 'reviewUpdate':
        handleReviewUpdate(sessionId, data);
        break;
      case 'promptComplete':
        handlePromptComplete(sessionId, data);
        break;
      case 'mcpDegraded':
        void handleMcpDegraded(sessionId, data);
        break;
      default:
        break;
    }
  };

  const dropToolEvents = (sessionId: string) => {
    const buffer = buffers.get(sessionId);
    if (!buffer) return;
    if (buffer.toolTimer !== null) ctx.timers.clear(buffer.toolTimer);
    buffer.toolTimer = null;
    buffer.tools = [];
  };

  const forget = (sessionId: string) => {
    const buffer = buffers.get(sessionId);
    if (!buffer) return;
    if (buffer.timer !== null) ctx.timers.clear(buffer.timer);
    if (buffer.toolTimer !== null) ctx.timers.clear(buffer.toolTimer);
    buffers.delete(sessionId);
  };

  return {
    handleSessionEvent,
    handleMessageChunk,
    handleToolCall,
    handleToolResult,
    enqueueToolEvent,
    flushToolEventBuf,
    dropToolEvents,
    sealStreamingBlock,
    finalizeStreamingContent,
    markPendingToolCallsComplete,
    handleGuardianReview,
    handleDiff,
    handleCodexSubagent,
    applyStatusExtras,
    turnEndHooks,
    forget,
  };
}

export type LiveTranscript = ReturnType<typeof createLiveTranscript>;
