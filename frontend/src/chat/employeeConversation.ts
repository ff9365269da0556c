// An employee conversation's turn: its files uploaded, the message submitted to the employee
// service, and the reply followed on the conversation's serial chain until it is final.
import type { IntervalClock } from './watchdog';
import type { ChatMessage, MessageFile } from '../conversations/messages';
import type { ConversationStore } from '../conversations/conversationStore';
import type { EmployeeAttachment, EmployeeFollowCallbacks, EmployeeToolEvent } from '../conversations/employeePort';
import { createFollowedTasks, createSerialChains, employeeStatusMessage, type EmployeeFinalStatus } from './employeeTurns';
import { collectMessageEvidence, finalizeReplyClaims, type EvidenceTool } from './replyClaims';

export type { EmployeeAttachment, EmployeeToolEvent };
export type FollowCallbacks = EmployeeFollowCallbacks;

export interface FollowOutcome {
  status: EmployeeFinalStatus;
  text: string;
  thinking?: string;
  runId?: string;
}

export interface EmployeeTask {
  id: string;
}

// The employee runtime client of the conversation's profile.
export interface EmployeeService {
  attachmentRefusals: (files: EmployeeAttachment[]) => string[];
  upload: (employeeId: string, file: EmployeeAttachment, options: { conversationId: string; signal: AbortSignal }) => Promise<{ fileId: string; name: string; contentType?: string; sizeBytes?: number }>;
  submit: (
    employeeId: string,
    prompt: string,
    options: {
      conversationId: string;
      clientMessageId: string;
      idempotencyKey: string;
      createInteractiveSession: true;
      fileIds?: string[];
      signal: AbortSignal;
      onStartupWait: (text: string) => void;
    },
  ) => Promise<{ task?: EmployeeTask }>;
  follow: (employeeId: string, submission: { taskId: string; clientMessageId: string; prompt: string }, callbacks: FollowCallbacks) => Promise<FollowOutcome>;
  cancelConversation: (conversationId: string) => Promise<void>;
  listTasks: (conversationId: string) => Promise<EmployeeTask[]>;
  editTask: (conversationId: string, taskId: string, content: string) => Promise<void>;
  deleteTask: (conversationId: string, taskId: string) => Promise<void>;
  retryTask: (conversationId: string, taskId: string) => Promise<void>;
  // The text for a run failure's code ("conversation_busy", "conversation_awaiting_approval").
  failureText: (code: string, employeeName: string) => string | null;
}

export interface EmployeeConversationDeps {
  store: Pick<
    ConversationStore,
    | 'findConversation'
    | 'getMessagesFor'
    | 'addMessage'
    | 'updateMessage'
    | 'removeMessage'
    | 'persistMessage'
    | 'setLoading'
    | 'setRLMProcessing'
    | 'appendStreamingContent'
    | 'appendStreamingThinking'
    | 'clearStreamingContent'
    | 'finalizeStreaming'
    | 'setStreamingStalled'
    | 'isKnownEmpty'
  >;
  service: EmployeeService;
  employeeName: (employeeId: string) => string;
  // The files the composer attached to this send.
  attachmentsOf: (conversationId: string, userMessageId: string | undefined) => EmployeeAttachment[];
  refreshQueue: (conversationId: string) => void;
  clock: IntervalClock;
  newId?: () => string;
}

export interface EmployeeRequest {
  prompt: string;
  userMessageId?: string;
}

const kCheckMs = 5_000;
const kStallMs = 30_000;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const isAbort = (error: unknown) => error instanceof Error && error.name === 'AbortError';
const codeOf = (error: unknown): string | undefined => {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === 'string' ? code : undefined;
};

class StoppedError extends Error {
  constructor() {
    super('Stopped');
    this.name = 'AbortError';
  }
}

export function createEmployeeConversation(deps: EmployeeConversationDeps) {
  const { store, service, clock } = deps;
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const chains = createSerialChains();
  const followed = createFollowedTasks();
  const aborts = new Map<string, Set<AbortController>>();
  const busy = new Map<string, number>();
  const turns = new Map<string, { messageId: string; startTime: number }>();
  const waitShown = new Map<string, boolean>();
  const openTasks = new Set<string>();

  const raise = (conversationId: string) => {
    busy.set(conversationId, (busy.get(conversationId) ?? 0) + 1);
    store.setLoading(true, conversationId);
  };
  const lower = (conversationId: string) => {
    const left = Math.max(0, (busy.get(conversationId) ?? 0) - 1);
    busy.set(conversationId, left);
    if (left === 0) {
      store.setLoading(false, conversationId);
      store.setRLMProcessing(false, conversationId);
    }
  };

  const showWait = (conversationId: string, text: string) => {
    store.clearStreamingContent(conversationId);
    store.appendStreamingContent(text, conversationId);
    waitShown.set(conversationId, true);
  };
  const clearWait = (conversationId: string) => {
    if (!waitShown.get(conversationId)) return;
    store.clearStreamingContent(conversationId);
    waitShown.set(conversationId, false);
  };

  const employeeIdOf = (conversationId: string) => {
    const id = store.findConversation(conversationId)?.employeeId;
    if (!id) throw new Error('This conversation has no Employee');
    return id;
  };

  const showFailure = (conversationId: string, text: string, request: ChatMessage['request'], errorCode?: string) => {
    store.addMessage(
      {
        id: newId(),
        type: 'assistant',
        role: 'assistant',
        content: '',
        timestamp: clock.now(),
        status: 'error',
        error: text,
        workerType: 'employee',
        ...(errorCode ? { errorCode } : {}),
        ...(request ? { request } : {}),
      },
      conversationId,
    );
  };

  const markRunningTools = (conversationId: string, status: 'cancelled' | 'error', text?: string) => {
    for (const message of store.getMessagesFor(conversationId)) {
      const call = message.toolCall;
      if (!call || !/^(running|pending|in_progress)$/i.test(call.status)) continue;
      store.updateMessage(message.id, { toolCall: { ...call, status, ...(text ? { result: text, isError: true } : {}) } }, conversationId);
    }
  };

  const follow = async (conversationId: string, employeeId: string, taskId: string, messageId: string, prompt: string) => {
    const controller = new AbortController();
    // Kept as evidence for the reply's check, with where each event came from.
    const tools = new Map<string, EvidenceTool & { event: EmployeeToolEvent }>();
    let lastActivity = clock.now();
    let finalStatus: EmployeeFinalStatus | null = null;
    turns.set(conversationId, { messageId, startTime: clock.now() });
    const activity = () => {
      lastActivity = clock.now();
      store.setStreamingStalled(false, conversationId);
    };
    const timer = clock.setInterval(() => {
      const conversation = store.findConversation(conversationId);
      if (!conversation || conversation.isArchived) controller.abort();
      else if (!waitShown.get(conversationId) && clock.now() - lastActivity >= kStallMs) store.setStreamingStalled(true, conversationId);
    }, kCheckMs);
    const keepTool = (event: EmployeeToolEvent, done: boolean) => {
      activity();
      const name = event.name ?? tools.get(event.toolId)?.name ?? 'tool';
      tools.set(event.toolId, {
        id: event.toolId,
        name,
        title: name,
        kind: event.eventKind ?? 'other',
        status: event.status ?? (done ? 'completed' : 'running'),
        result: event.result,
        isError: event.isError ?? false,
        event,
      });
    };
    try {
      const outcome = await service.follow(
        employeeId,
        { taskId, clientMessageId: messageId, prompt },
        {
          conversationId,
          signal: controller.signal,
          onTaskWait: (text) => {
            showWait(conversationId, text);
            deps.refreshQueue(conversationId);
          },
          onStartupWait: (text) => showWait(conversationId, text),
          onRunState: (text) => {
            if (waitShown.get(conversationId)) showWait(conversationId, text);
          },
          onText: (chunk) => {
            activity();
            clearWait(conversationId);
            store.appendStreamingContent(chunk, conversationId);
          },
          onThinking: (chunk) => {
            activity();
            clearWait(conversationId);
            store.appendStreamingThinking(chunk, conversationId);
          },
          onToolCall: (event) => keepTool(event, false),
          onToolResult: (event) => keepTool(event, true),
          onToolAudit: activity,
        },
      );
      finalStatus = outcome.status;
      store.finalizeStreaming(conversationId);
      waitShown.set(conversationId, false);
      if (outcome.status === 'removed') return;
      const statusMessage = employeeStatusMessage(outcome.status, messageId, clock.now());
      if (statusMessage) {
        store.addMessage(statusMessage, conversationId);
        return;
      }
      const evidence = collectMessageEvidence(store.getMessagesFor(conversationId));
      evidence.tools.push(...tools.values());
      const validation = finalizeReplyClaims({ finalText: outcome.text, evidence });
      const turn = turns.get(conversationId);
      const reply: ChatMessage = {
        id: outcome.runId ? `${outcome.runId}:assistant` : messageId,
        type: 'assistant',
        role: 'assistant',
        content: validation.safeDisplayText,
        timestamp: clock.now(),
        status: 'complete',
        workerType: 'employee',
        duration: clock.now() - (turn?.startTime ?? clock.now()),
        finalOutputValidation: validation,
        ...(outcome.thinking ? { thinking: outcome.thinking } : {}),
        request: { prompt, employeeId, ...(outcome.runId ? { runId: outcome.runId } : {}) },
      };
      store.addMessage(reply, conversationId);
      await store.persistMessage(reply, conversationId);
    } catch (error) {
      store.finalizeStreaming(conversationId);
      waitShown.set(conversationId, false);
      if (controller.signal.aborted || isAbort(error)) {
        markRunningTools(conversationId, 'cancelled');
        return;
      }
      const code = codeOf(error);
      const text = (code ? service.failureText(code, deps.employeeName(employeeId)) : null) ?? errorText(error);
      markRunningTools(conversationId, 'error', text);
      showFailure(conversationId, text, { prompt, employeeId }, code);
    } finally {
      clock.clearInterval(timer);
      store.setStreamingStalled(false, conversationId);
      turns.delete(conversationId);
      openTasks.delete(taskId);
      followed.settle(taskId, finalStatus);
      lower(conversationId);
      deps.refreshQueue(conversationId);
    }
  };

  const followOnChain = (conversationId: string, employeeId: string, taskId: string, messageId: string, prompt: string) => {
    raise(conversationId);
    openTasks.add(taskId);
    return chains.run(conversationId, () => follow(conversationId, employeeId, taskId, messageId, prompt));
  };

  const employeeTurn = async (conversationId: string, request: EmployeeRequest) => {
    const employeeId = employeeIdOf(conversationId);
    const clientMessageId = newId();
    const controller = new AbortController();
    const handles = aborts.get(conversationId) ?? new Set<AbortController>();
    handles.add(controller);
    aborts.set(conversationId, handles);
    raise(conversationId);
    let task: EmployeeTask | undefined;
    try {
      const files = deps.attachmentsOf(conversationId, request.userMessageId);
      const refusals = service.attachmentRefusals(files);
      if (refusals.length > 0) throw new Error(`Your message was not sent. ${refusals.join(' ')}`);
      const uploaded: MessageFile[] = [];
      if (files.length > 0) {
        if (!turns.has(conversationId)) showWait(conversationId, files.length === 1 ? `Uploading ${files[0]!.name}…` : `Uploading ${files.length} files…`);
        for (const file of files) {
          if (controller.signal.aborted) throw new StoppedError();
          try {
            const done = await service.upload(employeeId, file, { conversationId, signal: controller.signal });
            const sizeBytes = done.sizeBytes ?? file.sizeBytes;
            uploaded.push({ name: done.name, contentType: done.contentType ?? file.contentType, fileId: done.fileId, ...(sizeBytes !== undefined ? { sizeBytes } : {}) });
          } catch (error) {
            if (controller.signal.aborted || isAbort(error)) throw new StoppedError();
            throw new Error(`Your message was not sent. ${errorText(error)}`);
          }
        }
        clearWait(conversationId);
        if (request.userMessageId) {
          // Naming the employee, as a mirrored message does, lets the files' chips download them.
          store.updateMessage(request.userMessageId, { files: uploaded, request: { prompt: request.prompt, employeeId } }, conversationId);
          const stored = store.getMessagesFor(conversationId).find((m) => m.id === request.userMessageId);
          if (stored) await store.persistMessage(stored, conversationId);
        }
      }
      const fileIds = uploaded.map((file) => file.fileId).filter((id): id is string => id !== undefined);
      const submitted = await service.submit(employeeId, request.prompt, {
        conversationId,
        clientMessageId,
        idempotencyKey: clientMessageId,
        createInteractiveSession: true,
        ...(fileIds.length > 0 ? { fileIds } : {}),
        signal: controller.signal,
        onStartupWait: (text) => {
          if (!turns.has(conversationId)) showWait(conversationId, text);
        },
      });
      task = submitted.task;
    } catch (error) {
      clearWait(conversationId);
      if (!(controller.signal.aborted || isAbort(error))) showFailure(conversationId, errorText(error), { prompt: request.prompt, employeeId });
      return;
    } finally {
      handles.delete(controller);
      lower(conversationId);
    }
    if (!task) return;
    followed.tryFollow(task.id);
    if (request.userMessageId) {
      store.updateMessage(request.userMessageId, { employeeTaskId: task.id }, conversationId);
      const stored = store.getMessagesFor(conversationId).find((m) => m.id === request.userMessageId);
      if (stored) await store.persistMessage(stored, conversationId);
    }
    deps.refreshQueue(conversationId);
    await followOnChain(conversationId, employeeId, task.id, clientMessageId, request.prompt);
  };

  return {
    employeeTurn,
    // Without a running follow, the uploads and submissions in progress stop first.
    cancelEmployee: async (conversationId: string, hasTurn: boolean) => {
      if (!hasTurn && !turns.has(conversationId)) for (const controller of aborts.get(conversationId) ?? []) controller.abort();
      await service.cancelConversation(conversationId);
    },
    retryEmployeeRequest: async (conversationId: string, message: ChatMessage) => {
      store.removeMessage(message.id, conversationId);
      await employeeTurn(conversationId, { prompt: message.request?.prompt ?? '' });
    },
    resumeEmployeeQueue: async (conversationId: string) => {
      if (store.isKnownEmpty(conversationId)) return;
      const employeeId = employeeIdOf(conversationId);
      const tasks = await service.listTasks(conversationId);
      const follows = tasks.filter((task) => followed.tryFollow(task.id)).map((task) => followOnChain(conversationId, employeeId, task.id, task.id, ''));
      await Promise.all(follows);
    },
    editQueuedEmployeeTask: async (conversationId: string, taskId: string, content: string) => {
      await service.editTask(conversationId, taskId, content);
      const message = store.getMessagesFor(conversationId).find((m) => m.employeeTaskId === taskId);
      if (message) {
        store.updateMessage(message.id, { content }, conversationId);
        await store.persistMessage({ ...message, content }, conversationId);
      }
      deps.refreshQueue(conversationId);
    },
    deleteQueuedEmployeeTask: async (conversationId: string, taskId: string) => {
      await service.deleteTask(conversationId, taskId);
      openTasks.delete(taskId);
      deps.refreshQueue(conversationId);
    },
    retryQueuedEmployeeTask: async (conversationId: string, taskId: string) => {
      await service.retryTask(conversationId, taskId);
      deps.refreshQueue(conversationId);
    },
    isFollowed: (taskId: string) => followed.has(taskId),
    openTasks: () => new Set(openTasks),
  };
}

export type EmployeeConversation = ReturnType<typeof createEmployeeConversation>;
