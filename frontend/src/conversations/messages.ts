// The page's chat message and the metadata record its extra fields are stored in.
import type { MessageRow } from './commands';

export const kMaxChatMessages = 1000;

export const kSpecialMessageTypes = [
  'tool_call',
  'tool_result',
  'diff',
  'thought',
  'transition',
  'reroute',
  'error',
] as const;
export type SpecialMessageType = (typeof kSpecialMessageTypes)[number];
export type MessageType = 'user' | 'assistant' | SpecialMessageType;

export interface ToolCall {
  toolCallId: string;
  title: string;
  kind: string;
  status: string;
  name?: string;
  arguments?: string;
  parameters?: Record<string, unknown>;
  result?: unknown;
  partialResult?: string;
  isError?: boolean;
}

export interface MemoryEntry {
  type: string;
  summary: string;
  id?: string;
  confidence?: number;
  recency?: unknown;
  source?: unknown;
}

export interface MessageMemory {
  used: MemoryEntry[];
  captured?: MemoryEntry[];
  captureStatus?: unknown;
  notice?: unknown;
}

export interface ImageAttachment {
  name: string;
  mimeType: string;
  base64: string;
}

export interface MessageFile {
  name: string;
  contentType: string;
  sizeBytes?: number;
  fileId?: string;
}

export interface RetryRequest {
  prompt: string;
  context?: Record<string, unknown>;
  employeeId?: string;
  runId?: string;
  sequenceNumber?: number;
  eventType?: string;
  eventKind?: string;
  itemId?: string;
  userMessageId?: string;
}

export interface ChatMessage {
  id: string;
  type: MessageType;
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: number;
  status: 'complete' | 'streaming' | 'pending' | 'error';
  workerType?: string;
  modelId?: string;
  provider?: string;
  taskType?: string;
  duration?: number;
  cost?: number;
  thinking?: string;
  finalOutputValidation?: unknown;
  memory?: MessageMemory;
  toolCall?: ToolCall;
  toolCallId?: string;
  diff?: { path: string; oldText: string; newText: string };
  images?: ImageAttachment[];
  files?: MessageFile[];
  request?: RetryRequest;
  error?: string;
  errorCode?: string;
  attemptCount?: number;
  rlmSteps?: unknown[];
  employeeTaskId?: string;
}

const isSpecial = (value: unknown): value is SpecialMessageType =>
  typeof value === 'string' && (kSpecialMessageTypes as readonly string[]).includes(value);

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

// The key order is part of the stored form: other readers compare the text.
export function encodeMetadata(message: ChatMessage): string | null {
  const hasRecord =
    isSpecial(message.type) ||
    message.workerType !== undefined ||
    message.modelId !== undefined ||
    message.taskType !== undefined ||
    message.toolCall !== undefined ||
    message.diff !== undefined ||
    message.memory !== undefined ||
    message.duration !== undefined ||
    message.cost !== undefined ||
    message.thinking !== undefined ||
    message.request !== undefined ||
    (message.files?.length ?? 0) > 0;
  if (!hasRecord) return null;
  const request = message.request;
  const record: Record<string, unknown> = {
    v: 1,
    message_type: isSpecial(message.type) ? message.type : null,
    worker_type: orNull(message.workerType),
    model_id: orNull(message.modelId),
    task_type: orNull(message.taskType),
    duration: orNull(message.duration),
    cost: orNull(message.cost),
    thinking: orNull(message.thinking),
    request:
      request === undefined
        ? null
        : {
            prompt: request.prompt,
            context: orNull(request.context),
            employee_id: orNull(request.employeeId),
            run_id: orNull(request.runId),
            sequence_number: orNull(request.sequenceNumber),
            event_type: orNull(request.eventType),
            event_kind: orNull(request.eventKind),
            item_id: orNull(request.itemId),
          },
    final_output_validation: orNull(message.finalOutputValidation),
    memory: orNull(message.memory),
  };
  if ((message.files?.length ?? 0) > 0) {
    record.files = message.files!.map((file) => ({
      ...(file.fileId !== undefined ? { file_id: file.fileId } : {}),
      name: file.name,
      content_type: file.contentType,
      ...(file.sizeBytes !== undefined ? { size_bytes: file.sizeBytes } : {}),
    }));
  }
  if (message.employeeTaskId !== undefined) record.employee_task_id = message.employeeTaskId;
  const call = message.toolCall;
  record.tool_call =
    call === undefined
      ? null
      : {
          id: call.toolCallId,
          name: call.name ?? call.title,
          arguments: orNull(call.arguments),
          title: call.title,
          kind: call.kind,
          status: call.status,
          parameters: orNull(call.parameters),
          result: orNull(call.result),
          partial_result: orNull(call.partialResult),
          is_error: orNull(call.isError),
        };
  record.diff =
    message.diff === undefined
      ? null
      : { path: message.diff.path, old_text: message.diff.oldText, new_text: message.diff.newText };
  return JSON.stringify(record);
}

export type DecodedMetadata = Partial<
  Pick<
    ChatMessage,
    | 'workerType'
    | 'modelId'
    | 'taskType'
    | 'duration'
    | 'cost'
    | 'thinking'
    | 'request'
    | 'finalOutputValidation'
    | 'memory'
    | 'files'
    | 'employeeTaskId'
    | 'toolCall'
    | 'toolCallId'
    | 'diff'
  >
> & { messageType?: SpecialMessageType };

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function memoryEntries(value: unknown): MemoryEntry[] | null {
  if (!Array.isArray(value)) return null;
  const entries = value as unknown[];
  if (!entries.every((entry) => isRecord(entry) && typeof entry.type === 'string' && typeof entry.summary === 'string'))
    return null;
  return entries as MemoryEntry[];
}

function decodeRequest(value: Record<string, unknown>): RetryRequest {
  const request: RetryRequest = { prompt: text(value.prompt) ?? '' };
  if (isRecord(value.context)) request.context = value.context;
  const texts: [keyof RetryRequest, string][] = [
    ['employeeId', 'employee_id'],
    ['runId', 'run_id'],
    ['eventType', 'event_type'],
    ['eventKind', 'event_kind'],
    ['itemId', 'item_id'],
  ];
  for (const [field, key] of texts) {
    const found = text(value[key]);
    if (found !== undefined) (request as unknown as Record<string, unknown>)[field] = found;
  }
  if (typeof value.sequence_number === 'number') request.sequenceNumber = value.sequence_number;
  return request;
}

function metadataRecord(stored: string | null | undefined): Record<string, unknown> | null {
  if (!stored) return null;
  let record: unknown;
  try {
    record = JSON.parse(stored);
  } catch {
    return null;
  }
  return isRecord(record) && record.v === 1 ? record : null;
}

export function decodeMetadata(stored: string | null | undefined): DecodedMetadata {
  const out: DecodedMetadata = {};
  const record = metadataRecord(stored);
  if (record === null) return out;
  if (isSpecial(record.message_type)) out.messageType = record.message_type;
  decodeFields(out, record);
  return out;
}

// Written straight into the message a row becomes, so a thousand rows are not copied twice.
function decodeFields(out: Omit<DecodedMetadata, 'messageType'>, record: Record<string, unknown>): void {
  if (text(record.worker_type) !== undefined) out.workerType = record.worker_type as string;
  if (text(record.model_id) !== undefined) out.modelId = record.model_id as string;
  if (text(record.task_type) !== undefined) out.taskType = record.task_type as string;
  if (typeof record.duration === 'number' && record.duration > 0) out.duration = record.duration;
  if (typeof record.cost === 'number' && record.cost > 0) out.cost = record.cost;
  if (typeof record.thinking === 'string' && record.thinking !== '') out.thinking = record.thinking;
  if (isRecord(record.request)) out.request = decodeRequest(record.request);
  if (record.final_output_validation !== undefined && record.final_output_validation !== null)
    out.finalOutputValidation = record.final_output_validation;
  if (isRecord(record.memory)) {
    const used = memoryEntries(record.memory.used);
    const captured = record.memory.captured === undefined ? undefined : memoryEntries(record.memory.captured);
    if (used !== null && captured !== null) {
      out.memory = { ...(record.memory as object), used } as MessageMemory;
      if (captured !== undefined) out.memory.captured = captured;
    }
  }
  if (Array.isArray(record.files)) {
    out.files = (record.files as unknown[]).flatMap((entry) => {
      if (!isRecord(entry) || typeof entry.name !== 'string' || entry.name === '') return [];
      const file: MessageFile = { name: entry.name, contentType: text(entry.content_type) ?? '' };
      if (typeof entry.size_bytes === 'number') file.sizeBytes = entry.size_bytes;
      if (typeof entry.file_id === 'string') file.fileId = entry.file_id;
      return [file];
    });
  }
  if (text(record.employee_task_id) !== undefined) out.employeeTaskId = record.employee_task_id as string;
  if (isRecord(record.tool_call)) {
    const call = record.tool_call;
    const toolCall: ToolCall = {
      toolCallId: text(call.id) ?? '',
      title: text(call.title) ?? text(call.name) ?? 'tool',
      kind: text(call.kind) ?? 'unknown',
      status: text(call.status) ?? 'complete',
    };
    if (text(call.name) !== undefined) toolCall.name = call.name as string;
    if (text(call.arguments) !== undefined) toolCall.arguments = call.arguments as string;
    if (isRecord(call.parameters)) toolCall.parameters = call.parameters;
    if (call.result !== undefined && call.result !== null) toolCall.result = call.result;
    if (text(call.partial_result) !== undefined) toolCall.partialResult = call.partial_result as string;
    if (typeof call.is_error === 'boolean') toolCall.isError = call.is_error;
    out.toolCall = toolCall;
    out.toolCallId = toolCall.toolCallId;
  }
  if (isRecord(record.diff)) {
    out.diff = {
      path: text(record.diff.path) ?? '',
      oldText: text(record.diff.old_text) ?? '',
      newText: text(record.diff.new_text) ?? '',
    };
  }
}

export function messageFromRow(row: MessageRow): ChatMessage {
  const record = metadataRecord(row.metadata);
  const messageType = record !== null && isSpecial(record.message_type) ? record.message_type : undefined;
  const workerType = record === null ? undefined : text(record.worker_type);
  const role = row.role === 'user' || row.role === 'system' ? row.role : 'assistant';
  const type: MessageType =
    messageType ?? (workerType !== undefined ? 'assistant' : row.role === 'user' ? 'user' : 'assistant');
  const message: ChatMessage = {
    id: row.id,
    type,
    role,
    content: row.content,
    timestamp: row.timestamp,
    status: 'complete',
  };
  if (record !== null) decodeFields(message, record);
  message.workerType ??= 'chat_model';
  const modelId = message.modelId ?? row.model ?? undefined;
  if (modelId !== undefined) message.modelId = modelId;
  if (row.provider !== null && row.provider !== undefined) message.provider = row.provider;
  return message;
}

const kRunningStatuses = new Set(['running', 'pending', 'in_progress']);

function toolIdOf(message: ChatMessage): string | undefined {
  return message.toolCallId ?? message.toolCall?.toolCallId;
}

// A call stored while running and answered later reads as finished after a reload.
export function reconcileToolMessages(messages: ChatMessage[]): ChatMessage[] {
  const open = new Map<string, number[]>();
  const pairs = new Map<number, ChatMessage>();
  messages.forEach((message, index) => {
    const id = toolIdOf(message);
    if (id === undefined) return;
    if (message.type === 'tool_call') {
      const list = open.get(id) ?? [];
      list.push(index);
      open.set(id, list);
    } else if (message.type === 'tool_result') {
      const call = open.get(id)?.pop();
      if (call !== undefined) pairs.set(call, message);
    }
  });
  if (pairs.size === 0) return messages;
  return messages.map((message, index) => {
    const result = pairs.get(index);
    const call = message.toolCall;
    if (result === undefined || call === undefined || !kRunningStatuses.has(call.status.toLowerCase())) return message;
    const isError = result.toolCall?.isError === true;
    const { partialResult: _dropped, ...rest } = call;
    return {
      ...message,
      status: 'complete',
      toolCall: {
        ...rest,
        status: isError ? 'error' : 'completed',
        result: result.toolCall?.result ?? result.content,
        isError,
      },
    };
  });
}

export function derivedTitle(content: string): string {
  const collapsed = content.replace(/\s+/g, ' ').trim();
  if (collapsed.length <= 30) return collapsed;
  let head = collapsed.slice(0, 30);
  const space = head.lastIndexOf(' ');
  if (space > 10) head = head.slice(0, space);
  return `${head}…`;
}

// The images a follow-up turn sends again: those of the latest user message that had any, as
// long as it is one of the last three user messages.
export function recentPromptImages(messages: ChatMessage[]): ImageAttachment[] {
  let seen = 0;
  for (let index = messages.length - 1; index >= 0; index--) {
    const message = messages[index]!;
    if (message.role !== 'user') continue;
    seen++;
    if (seen > 3) return [];
    const images = (message.images ?? []).filter(
      (image) => image.mimeType.startsWith('image/') && image.mimeType !== 'image/svg+xml',
    );
    if (images.length > 0) return images.slice(0, 4);
  }
  return [];
}
