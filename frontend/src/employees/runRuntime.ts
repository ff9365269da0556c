// The employee run runtime: one message to a hosted employee, submitted (through its chat session
// when one exists or can be made, else as a plain run), followed over the run's event stream and
// settled by polling, with the queued-task wait before a run exists. Screens drive it through
// callbacks; it holds no screen of its own.
import type { SseEvent } from '../api/sse';
import { classifyMessage, codeText, normalizeAnswer, parseRunState, type RunState } from './runText';

export interface QueuedTask {
  task_id: string;
  state: 'waiting' | 'preparing' | 'running' | 'finished' | 'removed' | string;
  position?: number;
  hold_reason?: string;
  next_automatic_attempt_at?: string;
}

export interface RunRecord {
  status: string;
  status_message?: string;
  output?: string;
  output_events?: unknown[];
}

export interface Invocation {
  run_id: string | null;
  status?: string;
  result?: unknown;
}

export interface Submission {
  invocation: Invocation;
  task: QueuedTask | null;
  sessionId: string | null;
}

// The vendor calls the runtime needs (the cloud adapter of the profile).
export interface RunAdapter {
  resolveSessionId: (deploymentId: string, conversationId: string, signal: AbortSignal) => Promise<string | null>;
  createSession: (deploymentId: string, conversationId: string | undefined, signal: AbortSignal) => Promise<{ session_id: string }>;
  postSessionMessage?: (
    deploymentId: string,
    sessionId: string,
    message: { content: string; clientMessageId: string; idempotencyKey: string; metadata: unknown; fileIds: string[] },
    signal: AbortSignal,
  ) => Promise<{ run?: Invocation | null; task?: QueuedTask | null }>;
  createRun: (deploymentId: string, body: Record<string, unknown>, signal: AbortSignal) => Promise<Invocation>;
  getRun: (deploymentId: string, runId: string, signal: AbortSignal) => Promise<RunRecord>;
  streamRun: (deploymentId: string, runId: string, signal: AbortSignal, reconnects: number) => AsyncIterator<SseEvent>;
  cancelRun: (deploymentId: string, runId: string) => Promise<unknown>;
  getTaskProgress?: (deploymentId: string, sessionId: string, taskId: string, signal: AbortSignal) => Promise<{ task: QueuedTask | null; runId: string | null }>;
}

export interface RuntimeOptions {
  pollIntervalMs?: number;
  pollTimeoutMs?: number;
  taskPollIntervalMs?: number;
  taskWaitTimeoutMs?: number;
  streamMaxRetryAttempts?: number;
  streamIdleTimeoutMs?: number;
  startupRetryDelayMs?: number;
  startupRetryTimeoutMs?: number;
  onStreamOpenError?: (error: unknown) => void;
  now?: () => number;
  newId?: () => string;
}

export interface MessageOptions {
  runKey?: string;
  conversationId?: string;
  signal?: AbortSignal;
  clientMessageId?: string;
  idempotencyKey?: string;
  extraPayload?: Record<string, unknown>;
  fileIds?: string[];
  interactiveSessionId?: string;
  createInteractiveSession?: boolean;
  startupRetryDelayMs?: number;
  startupRetryTimeoutMs?: number;
}

export interface ToolCallRecord {
  id: string;
  name: string;
  arguments: unknown;
  status: string | null;
  runId: string | null;
  sequenceNumber: number | null;
  eventType: string | null;
  eventKind: string | null;
  itemId: string | null;
}

export interface ToolResultRecord {
  id: string;
  content: string;
  isError: boolean;
  code: string | null;
  retryable: boolean | null;
  runId: string | null;
  sequenceNumber: number | null;
  eventType: string | null;
  eventKind: string | null;
  itemId: string | null;
}

export interface FollowCallbacks {
  onText?: (chunk: string) => void;
  onThinking?: (chunk: string) => void;
  onToolCall?: (call: ToolCallRecord) => void;
  onToolResult?: (result: ToolResultRecord) => void;
  onToolAudit?: (audit: Record<string, unknown>) => void;
  onRunState?: (state: RunState) => void;
  onStartupWait?: (wait: { attempt: number; elapsedMs: number; message: string }) => void;
  onTaskWait?: (task: QueuedTask) => void;
}

export interface FollowResult {
  text: string;
  status: string;
  runId: string | null;
  sessionId: string | null;
  thinking: string | null;
  errorMessage: string | null;
}

export class EmployeeRunFailure extends Error {
  readonly code: string | null;
  readonly retryable: boolean | null;
  readonly runId: string | null;
  constructor(message: string, details: { code?: string | null; retryable?: boolean | null; runId?: string | null } = {}) {
    super(message);
    this.name = 'EmployeeRunFailure';
    this.code = details.code ?? null;
    this.retryable = details.retryable ?? null;
    this.runId = details.runId ?? null;
  }
}

const kSettled = new Set(['completed', 'failed', 'cancelled', 'canceled', 'timeout', 'blocked', 'error', 'awaiting_approval']);
const kFailures = new Set(['failed', 'cancelled', 'canceled', 'timeout', 'blocked', 'error']);
const kTerminalEvents = new Set(['end', 'timeout', 'error']);

interface Accumulator {
  text: string;
  thinking: string;
  errorMessage: string | null;
  errorCode: string | null;
  retryable: boolean | null;
  textSeen: Set<string>;
  thinkingSeen: Set<string>;
  toolSeen: Set<string>;
}

const freshAccumulator = (toolSeen = new Set<string>()): Accumulator => ({
  text: '',
  thinking: '',
  errorMessage: null,
  errorCode: null,
  retryable: null,
  textSeen: new Set(),
  thinkingSeen: new Set(),
  toolSeen,
});

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const str = (value: unknown) => (typeof value === 'string' ? value : null);
const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const orEmpty = (value: unknown) => (value === undefined || value === null ? '' : value);

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Aborted', 'AbortError');
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError(signal));
    const handle = setTimeout(() => {
      signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(handle);
      reject(abortError(signal));
    };
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

// Whether an output event's required members have their types.
function validEvent(event: unknown): event is Json & { type: string } {
  if (!isRecord(event) || typeof event.type !== 'string') return false;
  const strings = (...keys: string[]) => keys.every((key) => typeof event[key] === 'string');
  switch (event.type) {
    case 'text':
    case 'thinking':
      return strings('text');
    case 'tool_call':
      return strings('id', 'name');
    case 'tool_result':
      return strings('id', 'content') && typeof event.is_error === 'boolean';
    case 'tool_audit':
      return strings('id', 'tool', 'reason');
    case 'approval_decision':
      return strings('decision');
    case 'workflow':
      return strings('state');
    case 'guardrail_fail':
      return strings('action', 'name', 'message');
    case 'handoff':
      return strings('to_agent');
    case 'artifact':
      return strings('id', 'kind');
    case 'error':
      return strings('message');
    case 'approval_wait':
      return true;
    default:
      return false;
  }
}

// `streamId`: the stream item's own id, which tells a piece sent twice from a replay of the same piece.
function applyEvent(acc: Accumulator, event: unknown, runId: string | null, callbacks: FollowCallbacks, streamId?: string): void {
  if (!validEvent(event)) return;
  const common = { sequenceNumber: num(event.sequence_number), eventType: str(event.event_type), eventKind: str(event.kind), itemId: str(event.item_id) };
  const ids = [common.itemId, common.eventKind, common.eventType];
  switch (event.type) {
    case 'text':
    case 'thinking': {
      const text = event.text as string;
      const seen = event.type === 'text' ? acc.textSeen : acc.thinkingSeen;
      const key =
        common.sequenceNumber !== null
          ? `${event.type}:seq:${common.sequenceNumber}`
          : streamId !== undefined && streamId !== ''
            ? `${event.type}:id:${streamId}`
            : `${event.type}:content:${JSON.stringify([common.eventType, common.eventKind, common.itemId, text])}`;
      if (seen.has(key)) return;
      seen.add(key);
      if (text === '') return;
      if (event.type === 'text') {
        acc.text += text;
        callbacks.onText?.(text);
      } else {
        acc.thinking += text;
        callbacks.onThinking?.(text);
      }
      return;
    }
    case 'tool_call': {
      const key = `call:event:${event.id as string}:${JSON.stringify([...ids, event.name, orEmpty(event.status), orEmpty(event.arguments)])}`;
      if (acc.toolSeen.has(key)) return;
      acc.toolSeen.add(key);
      callbacks.onToolCall?.({ id: event.id as string, name: event.name as string, arguments: event.arguments ?? null, status: str(event.status), runId, ...common });
      return;
    }
    case 'tool_result': {
      const key = `result:event:${event.id as string}:${JSON.stringify([...ids, event.is_error === true ? 'error' : 'ok', event.content])}`;
      if (acc.toolSeen.has(key)) return;
      acc.toolSeen.add(key);
      callbacks.onToolResult?.({
        id: event.id as string,
        content: event.content as string,
        isError: event.is_error as boolean,
        code: str(event.code),
        retryable: typeof event.retryable === 'boolean' ? event.retryable : null,
        runId,
        ...common,
      });
      return;
    }
    case 'tool_audit': {
      const key = `audit:event:${event.id as string}:${JSON.stringify([
        ...ids,
        event.tool,
        event.reason,
        orEmpty(event.status),
        orEmpty(event.action),
        orEmpty(event.lease_ref),
        num(event.input_bytes),
        num(event.output_bytes),
        num(event.latency_ms),
      ])}`;
      if (acc.toolSeen.has(key)) return;
      acc.toolSeen.add(key);
      callbacks.onToolAudit?.({
        id: event.id,
        tool: event.tool,
        reason: event.reason,
        toolRefKind: str(event.tool_ref_kind),
        action: str(event.action),
        leaseRef: str(event.lease_ref),
        status: str(event.status),
        inputBytes: num(event.input_bytes),
        outputBytes: num(event.output_bytes),
        latencyMs: num(event.latency_ms),
        ...common,
        runId,
      });
      return;
    }
    case 'error': {
      if (acc.errorMessage !== null) return;
      const code = str(event.code);
      acc.errorMessage = (code === null ? null : codeText(code)) ?? classifyMessage(event.message as string);
      acc.errorCode = code;
      acc.retryable = typeof event.retryable === 'boolean' ? event.retryable : null;
      return;
    }
    default:
      return;
  }
}

function resultText(result: unknown): string {
  if (typeof result === 'string') return result;
  if (isRecord(result)) {
    for (const key of ['text', 'content', 'message', 'output']) if (typeof result[key] === 'string') return result[key];
  }
  return '';
}

const sameTask = (a: QueuedTask | null, b: QueuedTask) =>
  a !== null &&
  a.state === b.state &&
  (a.position ?? null) === (b.position ?? null) &&
  (a.hold_reason ?? null) === (b.hold_reason ?? null) &&
  (a.next_automatic_attempt_at ?? null) === (b.next_automatic_attempt_at ?? null);

interface RegistryEntry {
  key: string;
  controller: AbortController;
  deploymentId: string;
  runId: string | null;
}

export function createRunRuntime(adapter: RunAdapter, options: RuntimeOptions = {}) {
  const pollIntervalMs = options.pollIntervalMs ?? 600;
  const pollTimeoutMs = options.pollTimeoutMs ?? 300_000;
  const taskPollIntervalMs = options.taskPollIntervalMs ?? 3_000;
  const taskWaitTimeoutMs = options.taskWaitTimeoutMs ?? 900_000;
  const streamAttempts = options.streamMaxRetryAttempts ?? 4;
  const idleMs = options.streamIdleTimeoutMs ?? 60_000;
  const now = options.now ?? (() => Date.now());
  const newId =
    options.newId ??
    (() => (typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `msg-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`));
  const registry = new Set<RegistryEntry>();

  async function findSession(deploymentId: string, message: MessageOptions, signal: AbortSignal): Promise<string | null> {
    if (adapter.postSessionMessage === undefined) return null;
    if (message.interactiveSessionId !== undefined) return message.interactiveSessionId;
    if (message.conversationId !== undefined) {
      const found = await adapter.resolveSessionId(deploymentId, message.conversationId, signal);
      if (found !== null) return found;
    }
    if (message.createInteractiveSession === true) return (await adapter.createSession(deploymentId, message.conversationId, signal)).session_id;
    return null;
  }

  async function submitOnce(deploymentId: string, text: string, message: MessageOptions, signal: AbortSignal): Promise<Submission> {
    const sessionId = await findSession(deploymentId, message, signal);
    if (sessionId !== null && adapter.postSessionMessage !== undefined) {
      const clientMessageId = message.clientMessageId ?? newId();
      const reply = await adapter.postSessionMessage(
        deploymentId,
        sessionId,
        { content: text, clientMessageId, idempotencyKey: message.idempotencyKey ?? clientMessageId, metadata: message.extraPayload ?? null, fileIds: message.fileIds ?? [] },
        signal,
      );
      return { invocation: reply.run ?? { status: 'completed', run_id: null }, task: reply.task ?? null, sessionId };
    }
    if ((message.fileIds ?? []).length > 0) throw new Error('attached files can only be sent in a chat session, and none could be opened');
    const body: Record<string, unknown> = { ...message.extraPayload };
    if (text !== '') body.message = text;
    if (message.conversationId !== undefined) body.conversation_id = message.conversationId;
    return { invocation: await adapter.createRun(deploymentId, body, signal), task: null, sessionId: null };
  }

  async function submitEmployeeMessage(deploymentId: string, text: string, message: MessageOptions & FollowCallbacks = {}): Promise<Submission> {
    const signal = message.signal ?? new AbortController().signal;
    const delay = message.startupRetryDelayMs ?? options.startupRetryDelayMs ?? 2_000;
    const limit = message.startupRetryTimeoutMs ?? options.startupRetryTimeoutMs ?? 600_000;
    const began = now();
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await submitOnce(deploymentId, text, message, signal);
      } catch (error) {
        if (signal.aborted) throw error;
        const messageText = error instanceof Error ? error.message : String(error);
        const elapsedMs = now() - began;
        if (!messageText.toLowerCase().includes('deployment is still starting') || elapsedMs >= limit) {
          throw new Error(`Failed to start employee run: ${messageText}`);
        }
        message.onStartupWait?.({ attempt, elapsedMs, message: messageText });
        await sleep(delay, signal);
      }
    }
  }

  async function waitForTask(deploymentId: string, sessionId: string, first: QueuedTask, signal: AbortSignal, callbacks: FollowCallbacks) {
    if (adapter.getTaskProgress === undefined) throw new Error('this runtime cannot follow a waiting message');
    const began = now();
    let reported: QueuedTask | null = null;
    for (;;) {
      if (signal.aborted) throw abortError(signal);
      try {
        const progress = await adapter.getTaskProgress(deploymentId, sessionId, first.task_id, signal);
        if (progress.runId !== null) return { runId: progress.runId } as const;
        if (progress.task?.state === 'removed') return { ending: 'removed' } as const;
        if (progress.task === null || progress.task.state === 'finished') return { ending: 'unlocated' } as const;
        if (!sameTask(reported, progress.task)) {
          reported = progress.task;
          callbacks.onTaskWait?.(progress.task);
        }
      } catch (error) {
        if (signal.aborted) throw error;
      }
      if (now() - began >= taskWaitTimeoutMs) return { ending: 'still_queued' } as const;
      await sleep(taskPollIntervalMs, signal);
    }
  }

  // The stream has a controller of its own under the follow's: the moment streaming ends (idle, an end,
  // timeout or error event, the stream's own end or a failure) it is aborted, which closes the request;
  // a generator's return() would wait behind a read still pending.
  async function stream(deploymentId: string, runId: string, acc: Accumulator, signal: AbortSignal, callbacks: FollowCallbacks): Promise<void> {
    let iterator: AsyncIterator<SseEvent> | null = null;
    const own = new AbortController();
    const onFollowAbort = () => own.abort(signal.reason);
    if (signal.aborted) own.abort(signal.reason);
    signal.addEventListener('abort', onFollowAbort, { once: true });
    try {
      iterator = adapter.streamRun(deploymentId, runId, own.signal, streamAttempts);
      for (;;) {
        let idle: ReturnType<typeof setTimeout> | undefined;
        const timedOut = new Promise<'idle'>((resolve) => {
          idle = setTimeout(() => resolve('idle'), idleMs);
        });
        const next = await Promise.race([iterator.next(), timedOut]).finally(() => clearTimeout(idle));
        if (next === 'idle' || next.done === true) return;
        const item = next.value;
        if (item.event === 'end' || item.event === 'timeout') return;
        if (item.event === 'error') {
          const text = isRecord(item.data) ? str(item.data.error) : null;
          if (text !== null && text !== '' && acc.errorMessage === null) acc.errorMessage = text;
          return;
        }
        if (item.event === 'replay_complete') continue;
        if (item.event === 'run.state') {
          const state = parseRunState(item.data);
          if (state !== null) callbacks.onRunState?.(state);
          continue;
        }
        applyEvent(acc, item.data, runId, callbacks, item.ownId);
      }
    } catch (error) {
      if (signal.aborted) throw error;
      options.onStreamOpenError?.(error);
    } finally {
      signal.removeEventListener('abort', onFollowAbort);
      own.abort(new DOMException('The run stream ended', 'AbortError'));
      void iterator?.return?.().catch(() => {});
    }
  }

  function merge(acc: Accumulator, run: RunRecord, runId: string, callbacks: FollowCallbacks): void {
    const replay = freshAccumulator(acc.toolSeen);
    // Text and thinking are told below, as the part that extends what was streamed.
    const { onText: _text, onThinking: _thinking, ...toolCallbacks } = callbacks;
    for (const event of Array.isArray(run.output_events) ? run.output_events : []) applyEvent(replay, event, runId, toolCallbacks);
    const nextText = replay.text !== '' ? replay.text : (run.output ?? '');
    // A run read that carries no text says nothing about the streamed one.
    if (nextText !== '' && nextText !== acc.text) {
      if (nextText.startsWith(acc.text)) callbacks.onText?.(nextText.slice(acc.text.length));
      acc.text = nextText;
    }
    if (replay.thinking !== '' && replay.thinking !== acc.thinking) {
      if (replay.thinking.startsWith(acc.thinking)) callbacks.onThinking?.(replay.thinking.slice(acc.thinking.length));
      acc.thinking = replay.thinking;
    }
    if (acc.errorMessage === null && replay.errorMessage !== null) {
      acc.errorMessage = replay.errorMessage;
      acc.errorCode = replay.errorCode;
      acc.retryable = replay.retryable;
    }
  }

  async function pollUntilSettled(deploymentId: string, runId: string, acc: Accumulator, signal: AbortSignal, callbacks: FollowCallbacks): Promise<RunRecord> {
    const began = now();
    for (;;) {
      if (signal.aborted) throw abortError(signal);
      const run = await adapter.getRun(deploymentId, runId, signal);
      if (kSettled.has(run.status)) {
        merge(acc, run, runId, callbacks);
        return run;
      }
      if (now() - began > pollTimeoutMs) throw new Error(`Employee run ${runId} did not complete within ${Math.round(pollTimeoutMs / 1000)}s`);
      await sleep(pollIntervalMs, signal);
    }
  }

  async function followEmployeeMessage(deploymentId: string, submission: Submission, message: MessageOptions & FollowCallbacks = {}, existing?: AbortController): Promise<FollowResult> {
    const controller = existing ?? new AbortController();
    const onCallerAbort = () => controller.abort(message.signal?.reason);
    if (message.signal?.aborted === true) controller.abort(message.signal.reason);
    message.signal?.addEventListener('abort', onCallerAbort, { once: true });
    const key = message.runKey ?? message.conversationId;
    const entry: RegistryEntry | null = key === undefined ? null : { key, controller, deploymentId, runId: null };
    if (entry !== null) registry.add(entry);
    const signal = controller.signal;
    try {
      let runId = submission.invocation.run_id ?? null;
      const { sessionId, task } = submission;
      if (runId === null && sessionId !== null && task !== null && ['waiting', 'preparing', 'running'].includes(task.state)) {
        const waited = await waitForTask(deploymentId, sessionId, task, signal, message);
        if ('ending' in waited) return { text: '', status: waited.ending, runId: null, sessionId, thinking: null, errorMessage: null };
        runId = waited.runId;
      }
      if (runId === null) {
        const text = normalizeAnswer(resultText(submission.invocation.result));
        const status = submission.invocation.status ?? 'completed';
        if (kFailures.has(status) && text === '') throw new Error(`Run ${status} with no output`);
        if (text !== '') message.onText?.(text);
        return { text, status, runId: null, sessionId, thinking: null, errorMessage: null };
      }
      if (entry !== null) entry.runId = runId;
      const acc = freshAccumulator();
      await stream(deploymentId, runId, acc, signal, message);
      const run = await pollUntilSettled(deploymentId, runId, acc, signal, message);
      const text = acc.text !== '' ? normalizeAnswer(acc.text) : run.output !== undefined && run.output !== '' ? normalizeAnswer(run.output) : '';
      const errorMessage = acc.errorMessage ?? run.status_message ?? null;
      if (kFailures.has(run.status)) {
        throw new EmployeeRunFailure(errorMessage ?? (text !== '' ? text : `Employee run ${run.status}`), { code: acc.errorCode, retryable: acc.retryable, runId });
      }
      return { text, status: run.status, runId, sessionId, thinking: acc.thinking === '' ? null : acc.thinking, errorMessage };
    } finally {
      if (entry !== null) registry.delete(entry);
      message.signal?.removeEventListener('abort', onCallerAbort);
    }
  }

  async function runEmployeeMessage(deploymentId: string, text: string, message: MessageOptions & FollowCallbacks = {}): Promise<FollowResult> {
    const controller = new AbortController();
    const onCallerAbort = () => controller.abort(message.signal?.reason);
    message.signal?.addEventListener('abort', onCallerAbort, { once: true });
    const key = message.runKey ?? message.conversationId;
    const entry: RegistryEntry | null = key === undefined ? null : { key, controller, deploymentId, runId: null };
    if (entry !== null) registry.add(entry);
    try {
      const submission = await submitEmployeeMessage(deploymentId, text, { ...message, signal: controller.signal });
      return await followEmployeeMessage(deploymentId, submission, message, controller);
    } finally {
      if (entry !== null) registry.delete(entry);
      message.signal?.removeEventListener('abort', onCallerAbort);
    }
  }

  function cancelEmployeeRun(key: string): void {
    for (const entry of [...registry]) {
      if (entry.key !== key) continue;
      entry.controller.abort();
      if (entry.runId !== null) void adapter.cancelRun(entry.deploymentId, entry.runId).catch(() => {});
    }
  }

  return { submitEmployeeMessage, followEmployeeMessage, runEmployeeMessage, cancelEmployeeRun };
}

export type RunRuntime = ReturnType<typeof createRunRuntime>;
