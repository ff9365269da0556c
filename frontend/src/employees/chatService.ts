// The employee side of a chat turn: uploads, submission and following through the profile's run
// runtime, the conversation's queued tasks and the texts the chat shows for them. The chat reaches
// it only through its employee port, which the shell fills with this.
import { kScopedProfileHeader } from '../api/apiFetch';
import { decodedSize, employeeAttachmentRefusal } from '../conversations/employeePort';
import type { EmployeeAttachment, EmployeeFollowCallbacks, EmployeeToolEvent } from '../conversations/employeePort';
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { errorText } from './errorText';
import type { FollowCallbacks, QueuedTask, RunRuntime, Submission, ToolCallRecord, ToolResultRecord } from './runRuntime';
import { codeText, runStateLine } from './runText';

export type ChatAttachment = EmployeeAttachment;

// ---- Uploads ----

// Control characters, DEL and path separators become "_"; the name is cut from the end until its
// UTF-8 form fits 255 bytes.
export function uploadName(name: string): string {
  let safe = name.replace(/[\u0000-\u001f\u007f/\\]/g, '_').trim();
  if (safe === '') safe = 'file';
  const encoder = new TextEncoder();
  let chars = Array.from(safe);
  while (encoder.encode(chars.join('')).length > 255) chars = chars.slice(0, -1);
  return chars.join('');
}

// "desktop-file-" + hex SHA-256 of name, 0, type, 0, bytes: the same file sent again is the same upload.
export async function uploadKey(name: string, contentType: string, bytes: Uint8Array): Promise<string> {
  const encoder = new TextEncoder();
  const head = encoder.encode(name);
  const type = encoder.encode(contentType);
  const all = new Uint8Array(head.length + 1 + type.length + 1 + bytes.length);
  all.set(head, 0);
  all.set(type, head.length + 1);
  all.set(bytes, head.length + 1 + type.length + 1);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', all));
  return `desktop-file-${Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}

export function attachmentRefusals(files: ChatAttachment[], alreadyAttached = 0): string[] {
  const refusals: string[] = [];
  let accepted = 0;
  for (const file of files) {
    const size = file.sizeBytes ?? (file.base64 === undefined ? 0 : decodedSize(file.base64));
    const refusal = employeeAttachmentRefusal(file.name, file.contentType, size, alreadyAttached + accepted);
    if (refusal === null) accepted += 1;
    else refusals.push(refusal);
  }
  return refusals;
}

function base64Bytes(base64: string): Uint8Array {
  const binary = atob(base64.replace(/\s/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

// ---- Queued tasks ----

const hasNextAttempt = (task: QueuedTask) => task.next_automatic_attempt_at !== undefined && Number.isFinite(Date.parse(task.next_automatic_attempt_at));

export function waitingText(task: QueuedTask): string {
  const hold = task.hold_reason;
  if (hold === undefined || hold === null || hold === '') {
    if (task.state === 'preparing') return 'Starting this message…';
    const position = task.position ?? 0;
    return position > 1 ? `Waiting: ${position - 1} messages ahead of this one.` : 'Waiting for the task in progress to finish.';
  }
  if ((hold === 'startup_failed' || hold === 'platform_error') && hasNextAttempt(task)) return 'Waiting: a problem on Tavro’s side. The Employee will pick this up automatically.';
  switch (hold) {
    case 'approval_pending':
      return 'Waiting: the task before this one needs your approval.';
    case 'credits':
      return 'Waiting: add VezarEvezu and this message starts by itself.';
    case 'spending_limit':
      return 'Waiting: your spending limit is reached. This message starts when it allows.';
    case 'setup_pending':
    case 'setup_failed':
      return 'Waiting: the Employee’s setup is finishing. This message starts by itself.';
    case 'startup_failed':
      return 'Waiting: the task before this one couldn’t start. Retry or remove it below.';
    case 'platform_error':
      return 'Waiting: the task before this one couldn’t start because of a problem on Tavro’s side. Retry or remove it below.';
    case 'stopped':
      return 'Waiting: the Employee is stopped. Start it and this message runs.';
    case 'authority':
      return 'Waiting: the Employee is not allowed to start this yet.';
    default:
      return 'Waiting to start.';
  }
}

export function holdLabel(task: QueuedTask): string | null {
  const hold = task.hold_reason;
  if (hold === undefined || hold === null || hold === '') return null;
  if (((hold === 'startup_failed' || hold === 'platform_error') && hasNextAttempt(task)) || hold === 'setup_pending' || hold === 'setup_failed') return 'Starting automatically';
  const labels: Record<string, string> = {
    approval_pending: 'Held until you decide the approval',
    credits: 'Held until VezarEvezu are added',
    spending_limit: 'Held until your spending limit allows',
    startup_failed: 'Couldn’t start',
    platform_error: 'Couldn’t start: a problem on Tavro’s side',
    stopped: 'Held while the Employee is stopped',
    authority: 'Held: not allowed to start yet',
  };
  return labels[hold] ?? 'Waiting to start';
}

// "Retry" only for a start that failed and is not retried automatically.
export const canRetry = (task: QueuedTask) => (task.hold_reason === 'startup_failed' || task.hold_reason === 'platform_error') && !hasNextAttempt(task);

export function startupWaitText(elapsedMs: number): string {
  const seconds = Math.floor(elapsedMs / 1000);
  return `Getting to my desk… ${seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, '0')}s`}`;
}

// Open tasks per conversation (waiting, preparing, running), unique by id.
export function createTaskStore() {
  const byConversation = new Map<string, QueuedTask[]>();
  const listeners = new Set<() => void>();
  const open = (task: QueuedTask) => task.state === 'waiting' || task.state === 'preparing' || task.state === 'running';
  const changed = () => listeners.forEach((listener) => listener());
  return {
    set(conversationId: string, tasks: QueuedTask[]) {
      const seen = new Set<string>();
      byConversation.set(
        conversationId,
        tasks.filter((task) => open(task) && !seen.has(task.task_id) && seen.add(task.task_id) !== undefined),
      );
      changed();
    },
    open: (conversationId: string) => byConversation.get(conversationId) ?? [],
    waiting: (conversationId: string) => (byConversation.get(conversationId) ?? []).filter((task) => task.state === 'waiting' || task.state === 'preparing'),
    drop(conversationId: string, taskId: string) {
      byConversation.set(conversationId, (byConversation.get(conversationId) ?? []).filter((task) => task.task_id !== taskId));
      changed();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export type TaskStore = ReturnType<typeof createTaskStore>;

// ---- The port ----

export type { EmployeeToolEvent };
export type ChatFollowCallbacks = EmployeeFollowCallbacks;

export interface ChatServiceDeps {
  client: EmployeesClient;
  // The run runtime of a profile (one per profile), and every runtime made so far.
  runtimeFor: (profileId: string | null) => RunRuntime | Promise<RunRuntime>;
  runtimes: () => RunRuntime[];
  ownerOf: (conversationId: string) => string | null;
  employeeOf: (conversationId: string) => string | null;
  // Whether the conversation holds a message other than the user's own or error replies.
  hasReply: (conversationId: string) => boolean;
  tasks: TaskStore;
  log?: (message: string, error: unknown) => void;
}

const defined = <T extends object>(record: T): T => Object.fromEntries(Object.entries(record).filter(([, value]) => value !== null && value !== undefined)) as T;

function toolCallEvent(call: ToolCallRecord): EmployeeToolEvent {
  return defined({
    toolId: call.id,
    name: call.name,
    status: call.status ?? undefined,
    result: undefined,
    runId: call.runId ?? undefined,
    sequenceNumber: call.sequenceNumber ?? undefined,
    eventType: call.eventType ?? undefined,
    eventKind: call.eventKind ?? undefined,
    itemId: call.itemId ?? undefined,
  }) as EmployeeToolEvent;
}

function toolResultEvent(result: ToolResultRecord): EmployeeToolEvent {
  return defined({
    toolId: result.id,
    status: result.isError ? 'error' : 'completed',
    result: result.content,
    isError: result.isError,
    runId: result.runId ?? undefined,
    sequenceNumber: result.sequenceNumber ?? undefined,
    eventType: result.eventType ?? undefined,
    eventKind: result.eventKind ?? undefined,
    itemId: result.itemId ?? undefined,
  }) as EmployeeToolEvent;
}

export function createEmployeeChatService(deps: ChatServiceDeps) {
  const log = deps.log ?? ((message, error) => console.warn(message, error));
  // Submissions by the task id the chat follows; a run that came without a queued task is
  // followed under "run:{id}".
  const submissions = new Map<string, Submission>();
  const scoped = (conversationId: string) => {
    const owner = deps.ownerOf(conversationId);
    return owner === null || owner === '' ? {} : { [kScopedProfileHeader]: owner };
  };
  const employeeFor = (conversationId: string) => {
    const id = deps.employeeOf(conversationId);
    if (id === null) throw new Error('This conversation has no Employee');
    return id;
  };

  async function taskCall(conversationId: string, taskId: string, method: 'PATCH' | 'DELETE' | 'POST', verb: string, body?: unknown): Promise<void> {
    const result = await deps.client.request({
      method,
      base: kCloudBase,
      path: method === 'POST' ? '/deployments/{id}/conversations/{conversation_id}/tasks/{task_id}/retry' : '/deployments/{id}/conversations/{conversation_id}/tasks/{task_id}',
      pathParams: { id: employeeFor(conversationId), conversation_id: conversationId, task_id: taskId },
      headers: scoped(conversationId),
      ...(body === undefined ? {} : { body }),
    });
    if (result.response?.status === 409) throw new Error(`This message has already started, so it can’t be ${verb}.`);
    if (result.error !== undefined) throw new Error(errorText(result.error, result.response, 'the conversation task endpoint returned an error with no message'));
  }

  async function listTaskRecords(conversationId: string): Promise<QueuedTask[]> {
    const employeeId = deps.employeeOf(conversationId);
    if (employeeId === null) return [];
    const result = await deps.client.request({
      method: 'GET',
      base: kCloudBase,
      path: '/deployments/{id}/conversations/{conversation_id}/tasks',
      pathParams: { id: employeeId, conversation_id: conversationId },
      query: { limit: 200 },
      headers: scoped(conversationId),
      ...(deps.hasReply(conversationId) ? {} : { expectedStatus: 404 }),
    });
    if (result.error !== undefined) throw new Error(errorText(result.error, result.response, 'the conversation tasks endpoint returned an error with no message'));
    const data = envelopeData(result.data);
    const tasks = data !== null && typeof data === 'object' && Array.isArray((data as { tasks?: unknown }).tasks) ? (data as { tasks: QueuedTask[] }).tasks : [];
    return tasks.filter((task) => task !== null && typeof task === 'object' && typeof task.task_id === 'string');
  }

  return {
    attachmentRefusals: (files: ChatAttachment[]) => attachmentRefusals(files),
    async upload(employeeId: string, file: ChatAttachment, options: { conversationId: string; signal: AbortSignal }) {
      const name = uploadName(file.name);
      if (file.contentType === '') throw new Error(`“${file.name}” can’t be sent.`);
      const bytes = base64Bytes(file.base64 ?? '');
      const result = await deps.client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/deployments/{id}/files',
        pathParams: { id: employeeId },
        query: { file_name: name, idempotency_key: await uploadKey(name, file.contentType, bytes) },
        rawBody: bytes,
        headers: { ...scoped(options.conversationId), 'Content-Type': file.contentType },
        signal: options.signal,
      });
      const data = envelopeData(result.data) as { id?: unknown; file_name?: unknown; content_type?: unknown; byte_length?: unknown } | undefined;
      if (result.error !== undefined || data === undefined || typeof data.id !== 'string') {
        throw new Error(`“${file.name}” could not be uploaded: ${errorText(result.error, result.response, 'the file upload returned an error with no message')}`);
      }
      // The file record shows what the vendor stored; what was sent stands in where the reply is silent.
      const stored = typeof data.byte_length === 'number' && Number.isSafeInteger(data.byte_length) && data.byte_length >= 0 ? data.byte_length : bytes.length;
      return {
        fileId: data.id,
        name: typeof data.file_name === 'string' ? data.file_name : name,
        contentType: typeof data.content_type === 'string' && data.content_type !== '' ? data.content_type : file.contentType,
        sizeBytes: stored,
      };
    },
    async submit(
      employeeId: string,
      prompt: string,
      options: { conversationId: string; clientMessageId: string; idempotencyKey: string; createInteractiveSession: true; fileIds?: string[]; signal: AbortSignal; onStartupWait: (text: string) => void },
    ): Promise<{ task?: { id: string } }> {
      const runtime = await deps.runtimeFor(deps.ownerOf(options.conversationId));
      const submission = await runtime.submitEmployeeMessage(employeeId, prompt, {
        conversationId: options.conversationId,
        clientMessageId: options.clientMessageId,
        idempotencyKey: options.idempotencyKey,
        createInteractiveSession: true,
        ...(options.fileIds === undefined ? {} : { fileIds: options.fileIds }),
        signal: options.signal,
        onStartupWait: (wait) => options.onStartupWait(startupWaitText(wait.elapsedMs)),
      });
      const id = submission.task?.task_id ?? (submission.invocation.run_id !== null ? `run:${submission.invocation.run_id}` : `message:${options.clientMessageId}`);
      submissions.set(id, submission);
      return { task: { id } };
    },
    async follow(employeeId: string, submitted: { taskId: string; clientMessageId: string; prompt: string }, callbacks: ChatFollowCallbacks) {
      const stored = submissions.get(submitted.taskId);
      submissions.delete(submitted.taskId);
      const task = deps.tasks.open(callbacks.conversationId).find((entry) => entry.task_id === submitted.taskId) ?? { task_id: submitted.taskId, state: 'waiting' };
      const submission: Submission = stored ?? { invocation: { run_id: null }, task, sessionId: callbacks.conversationId };
      const runtime = await deps.runtimeFor(deps.ownerOf(callbacks.conversationId));
      const follow: FollowCallbacks = {
        onTaskWait: (waiting) => callbacks.onTaskWait(waitingText(waiting)),
        onStartupWait: (wait) => callbacks.onStartupWait(startupWaitText(wait.elapsedMs)),
        onRunState: (state) => {
          const line = runStateLine(state);
          if (line !== null) callbacks.onRunState(line);
        },
        onText: callbacks.onText,
        onThinking: callbacks.onThinking,
        onToolCall: (call) => callbacks.onToolCall(toolCallEvent(call)),
        onToolResult: (result) => callbacks.onToolResult(toolResultEvent(result)),
        onToolAudit: () => callbacks.onToolAudit(),
      };
      const result = await runtime.followEmployeeMessage(employeeId, submission, { runKey: callbacks.conversationId, conversationId: callbacks.conversationId, signal: callbacks.signal, ...follow });
      return { status: result.status, text: result.text, ...(result.thinking === null ? {} : { thinking: result.thinking }), ...(result.runId === null ? {} : { runId: result.runId }) };
    },
    async cancelConversation(conversationId: string) {
      try {
        for (const runtime of deps.runtimes()) runtime.cancelEmployeeRun(conversationId);
      } catch (error) {
        log('[orchestrator] Employee cancel failed:', error);
      }
    },
    async listTasks(conversationId: string): Promise<{ id: string }[]> {
      let tasks: QueuedTask[] = [];
      try {
        tasks = await listTaskRecords(conversationId);
      } catch (error) {
        log('[orchestrator] Employee tasks unavailable:', error);
      }
      deps.tasks.set(conversationId, tasks);
      return deps.tasks.open(conversationId).map((task) => ({ id: task.task_id }));
    },
    editTask: (conversationId: string, taskId: string, content: string) => taskCall(conversationId, taskId, 'PATCH', 'changed', { content }),
    async deleteTask(conversationId: string, taskId: string) {
      await taskCall(conversationId, taskId, 'DELETE', 'removed');
      deps.tasks.drop(conversationId, taskId);
    },
    retryTask: (conversationId: string, taskId: string) => taskCall(conversationId, taskId, 'POST', 'retried'),
    failureText: (code: string, employeeName: string) =>
      code === 'conversation_busy' || code === 'conversation_awaiting_approval' ? codeText(code, employeeName) : null,
  };
}

export type EmployeeChatService = ReturnType<typeof createEmployeeChatService>;
