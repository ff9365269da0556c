// Mirrors the employees' cloud conversations into the local chat history, so that a chat held on
// another device or channel shows as an ordinary local conversation tied to its employee. Runs
// after each successful roster load; at most one pass at a time.
import { ConversationIdTakenError, type ConversationStore } from '../conversations/conversationStore';
import type { ChatCommands, MessageRow, SaveMessageArgs } from '../conversations/commands';
import { encodeMetadata, type ChatMessage, type MessageFile } from '../conversations/messages';
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { errorText } from './errorText';
import type { Employee } from './records';
import { normalizeAnswer } from './runText';
import type { CloudConversationRow, FolderMap } from './folderMap';

export const kConversationPage = 100;
export const kMessagePage = 200;
export const kLocalMessageLimit = 2_000;
export const kOwnMessageWindowMs = 900_000;
// Pages one listing reads at most; past it the listing keeps what it read.
export const kMaxListingPages = 50;
const kTitleLength = 60;
const kFailureStatuses = new Set(['failed', 'cancelled', 'canceled', 'timeout', 'blocked', 'error']);

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const str = (value: unknown) => (typeof value === 'string' ? value : undefined);
const nonBlank = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value : undefined);


export interface CloudMessage {
  message_id: string;
  role: string;
  content?: string;
  created_at?: string;
  updated_at?: string;
  run_id?: string;
  run_summary?: Json;
  run?: Json;
  events?: unknown[];
  files?: Array<{ name?: string; content_type?: string; size_bytes?: number; file_id?: string }>;
}

export { createFolderMap, type CloudConversationRow, type FolderMap } from './folderMap';

// The cloud title, else the first non-empty line of the first user message cut to 60 characters
// back to its last space.
export function derivedTitle(title: string | undefined, messages: CloudMessage[]): string | null {
  if (title !== undefined && title.trim() !== '') return title;
  const first = messages.find((message) => message.role === 'user' && (message.content ?? '').trim() !== '');
  const line = (first?.content ?? '')
    .split('\n')
    .map((part) => part.trim())
    .find((part) => part !== '');
  if (line === undefined) return null;
  if (line.length <= kTitleLength) return line;
  const cut = line.slice(0, kTitleLength);
  const space = cut.lastIndexOf(' ');
  return (space > 0 ? cut.slice(0, space) : cut).trim();
}

const timeOf = (value: unknown): number | null => {
  if (typeof value !== 'string') return null;
  const at = Date.parse(value);
  return Number.isFinite(at) ? at : null;
};

const runIdOf = (message: CloudMessage): string | undefined =>
  nonBlank(message.run_id) ?? nonBlank(message.run_summary?.run_id) ?? nonBlank(message.run?.id);

const filesOf = (message: CloudMessage): MessageFile[] =>
  (message.files ?? []).filter(isRecord).map((file) => ({
    name: str(file.name) ?? 'file',
    contentType: str(file.content_type) ?? '',
    ...(typeof file.size_bytes === 'number' ? { sizeBytes: file.size_bytes } : {}),
    ...(typeof file.file_id === 'string' ? { fileId: file.file_id } : {}),
  }));

function validEvents(list: unknown): Json[] {
  if (!Array.isArray(list)) return [];
  return list.filter((event): event is Json => {
    if (!isRecord(event) || typeof event.type !== 'string') return false;
    const has = (...keys: string[]) => keys.every((key) => typeof event[key] === 'string');
    switch (event.type) {
      case 'text':
      case 'thinking':
        return has('text');
      case 'approval_decision':
        return has('decision');
      case 'workflow':
        return has('state');
      case 'guardrail_fail':
        return has('action', 'name', 'message');
      case 'handoff':
        return has('to_agent');
      case 'artifact':
        return has('id', 'kind');
      case 'error':
        return has('message');
      case 'approval_wait':
        return true;
      default:
        return false;
    }
  });
}

function eventLine(event: Json): string | null {
  switch (event.type) {
    case 'approval_wait':
      return `> **Approval required:** ${nonBlank(event.reason) ?? 'The employee is waiting for approval.'}`;
    case 'approval_decision':
      return `> **Approval ${event.decision as string}:** ${nonBlank(event.reason) ?? 'Decision recorded.'}`;
    case 'workflow':
      return `> **Workflow:** ${event.state as string}`;
    case 'guardrail_fail':
      return `> **Guardrail ${event.action as string}:** ${event.name as string} ${event.message as string}`;
    case 'handoff':
      return `> **Handoff:** ${nonBlank(event.from_agent) === undefined ? '' : `${event.from_agent as string} -> `}${event.to_agent as string}${nonBlank(event.reason) === undefined ? '' : ` (${event.reason as string})`}`;
    case 'artifact':
      return `> **Artifact:** ${event.kind as string} ${nonBlank(event.uri) ?? (event.id as string)}`;
    case 'error':
      return `> **Run error:** ${event.message as string}`;
    default:
      return null;
  }
}

// The times of the user messages this desktop stored itself (ids not ending in ":user"), by content.
export function ownUserMessages(stored: Iterable<MessageRow>): Map<string, number[]> {
  const own = new Map<string, number[]>();
  for (const row of stored) {
    if (row.role !== 'user' || row.id.endsWith(':user')) continue;
    const times = own.get(row.content) ?? [];
    times.push(row.timestamp);
    own.set(row.content, times);
  }
  return own;
}

// The local records of one cloud message. `stored` are the conversation's stored messages by id,
// `own` the desktop's own user messages among them.
export function recordsOf(
  message: CloudMessage,
  employeeId: string,
  stored: Map<string, MessageRow>,
  now: number,
  own: Map<string, number[]> = ownUserMessages(stored.values()),
): ChatMessage[] {
  const runId = runIdOf(message);
  const created = timeOf(message.created_at);
  if (message.role !== 'assistant') {
    const content = message.content ?? '';
    if (content.trim() === '') return [];
    const id = message.role === 'user' && runId !== undefined ? `${runId}:user` : message.message_id;
    if (message.role === 'user' && !stored.has(id)) {
      // Sent from this desktop: the stored copy has its own id and about the same time.
      const sentHere = (own.get(content) ?? []).some((time) => created === null || Math.abs(time - created) < kOwnMessageWindowMs);
      if (sentHere) return [];
    }
    const files = filesOf(message);
    return [
      {
        id,
        type: message.role === 'user' ? 'user' : 'assistant',
        role: message.role === 'user' ? 'user' : 'assistant',
        content,
        timestamp: created ?? stored.get(id)?.timestamp ?? now,
        request: { prompt: content, employeeId, ...(runId === undefined ? {} : { runId }) },
        ...(files.length > 0 ? { files } : {}),
      } as ChatMessage,
    ];
  }
  const base = runId ?? message.message_id;
  const replyId = runId === undefined ? message.message_id : `${runId}:assistant`;
  const summary = isRecord(message.run_summary) ? message.run_summary : {};
  const run = isRecord(message.run) ? message.run : {};
  const start = timeOf(summary.started_at) ?? timeOf(run.started_at) ?? created;
  const end = timeOf(summary.completed_at) ?? timeOf(run.completed_at) ?? timeOf(summary.updated_at) ?? timeOf(run.updated_at) ?? timeOf(message.updated_at);
  const status = str(summary.status) ?? str(run.status) ?? 'completed';
  const statusText = str(summary.status_message) ?? str(run.status_message) ?? '';
  const events = validEvents(Array.isArray(message.events) && message.events.length > 0 ? message.events : run.output_events);
  let text = '';
  let thinking = '';
  const byId = new Map<string, ChatMessage>();
  events.forEach((event, index) => {
    if (event.type === 'text') text += event.text as string;
    else if (event.type === 'thinking') thinking += event.text as string;
    const line = eventLine(event);
    if (line === null) return;
    const sequence = typeof event.sequence_number === 'number' && Number.isFinite(event.sequence_number) ? event.sequence_number : undefined;
    const key = sequence ?? nonBlank(event.item_id) ?? nonBlank(event.kind) ?? index;
    const id = `${base}:${event.type as string}:${key}`;
    const at = start !== null ? start + index : (stored.get(id)?.timestamp ?? now + index);
    const record: ChatMessage = {
      id,
      type: 'assistant',
      role: 'assistant',
      content: line,
      timestamp: byId.get(id)?.timestamp ?? at,
      status: 'complete',
      provider: 'tavro',
      workerType: 'employee',
      request: {
        prompt: '',
        employeeId,
        ...(runId === undefined ? {} : { runId }),
        ...(sequence === undefined ? {} : { sequenceNumber: sequence }),
        ...(str(event.event_type) === undefined ? {} : { eventType: event.event_type as string }),
        ...(str(event.kind) === undefined ? {} : { eventKind: event.kind as string }),
        ...(str(event.item_id) === undefined ? {} : { itemId: event.item_id as string }),
      },
    } as ChatMessage;
    byId.set(id, record);
  });
  const records = [...byId.values()];
  const answered = text.trim() !== '' ? normalizeAnswer(text.trim()) : normalizeAnswer((message.content ?? '').trim());
  const content = answered !== '' ? answered : statusText;
  const files = filesOf(message);
  if (content !== '' || statusText !== '' || thinking.trim() !== '' || files.length > 0) {
    records.push({
      id: replyId,
      type: 'assistant',
      role: 'assistant',
      content,
      timestamp: end ?? stored.get(replyId)?.timestamp ?? now,
      status: kFailureStatuses.has(status) ? 'error' : 'complete',
      provider: 'tavro',
      workerType: 'employee',
      ...(thinking.trim() === '' ? {} : { thinking: thinking.trim() }),
      request: { prompt: '', employeeId, ...(runId === undefined ? {} : { runId }) },
      ...(files.length > 0 ? { files } : {}),
    } as ChatMessage);
  }
  return records;
}

export function saveArgs(message: ChatMessage, conversationId: string): SaveMessageArgs {
  return {
    id: message.id,
    conversationId,
    role: message.role,
    content: message.content,
    model: message.modelId ?? null,
    timestamp: message.timestamp,
    metadata: encodeMetadata(message),
    provider: message.provider ?? null,
  };
}

const sameAsStored = (args: SaveMessageArgs, row: MessageRow | undefined) =>
  row !== undefined &&
  row.conversation_id === args.conversationId &&
  row.role === args.role &&
  row.content === args.content &&
  (row.model ?? null) === args.model &&
  row.timestamp === args.timestamp &&
  (row.metadata ?? null) === args.metadata &&
  (row.provider ?? null) === args.provider;

export interface ChatSyncDeps {
  client: EmployeesClient;
  store: Pick<ConversationStore, 'conversations' | 'adoptCloudConversation' | 'updateConversationTitle' | 'archiveConversation' | 'loadMessagesFor'>;
  commands: Pick<ChatCommands, 'getMessages' | 'saveMessage'>;
  folders: FolderMap;
  now?: () => number;
  log?: (message: string, error: unknown) => void;
}

export function createChatSync(deps: ChatSyncDeps) {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? ((message, error) => console.warn(message, error));
  const lastSeen = new Map<string, string>();
  const leaveAlone = new Set<string>();
  let running: Promise<void> | null = null;

  async function pages<T>(path: string, pathParams: Record<string, string>, query: Record<string, string | number | boolean>, list: string, failure: (detail: string) => string): Promise<T[]> {
    const out: T[] = [];
    let cursor: string | undefined;
    // Every cursor this listing used: one seen again is a cycle, which ends the listing like a missing one.
    const used = new Set<string>();
    for (let page = 1; ; page += 1) {
      const result = await deps.client.request({ method: 'GET', base: kCloudBase, path, pathParams, query: { ...query, ...(cursor === undefined ? {} : { cursor }) } });
      if (result.error !== undefined) throw new Error(failure(errorText(result.error, result.response, '')));
      const data = envelopeData(result.data);
      const items = isRecord(data) && Array.isArray(data[list]) ? (data[list] as unknown[]) : Array.isArray(data) ? data : [];
      out.push(...(items.filter(isRecord) as T[]));
      const next = isRecord(data) ? str(data.next_cursor) : undefined;
      if (next === undefined || next === '' || used.has(next) || next === cursor) return out;
      if (page >= kMaxListingPages) {
        log(`[employee-chat-sync] a listing went past ${kMaxListingPages} pages; keeping what was read`, path);
        return out;
      }
      if (cursor !== undefined) used.add(cursor);
      used.add(next);
      cursor = next;
    }
  }

  const mark = (row: CloudConversationRow) => `${row.last_activity_at ?? ''}:${row.message_count ?? ''}`;

  async function apply(row: CloudConversationRow, messages: CloudMessage[], employee: Employee): Promise<void> {
    const id = row.conversation_id;
    const title = derivedTitle(row.title, messages);
    const local = deps.store.conversations().find((conversation) => conversation.id === id);
    if (local !== undefined) {
      if (nonBlank(row.title) !== undefined && title !== null && title !== local.title) await deps.store.updateConversationTitle(id, title);
    } else {
      const createdAt = timeOf(row.created_at);
      await deps.store.adoptCloudConversation({
        id,
        title: title ?? 'Chat',
        ...(employee.modelId === null ? {} : { model: employee.modelId }),
        employeeId: employee.id,
        ...(createdAt === null ? {} : { createdAt }),
      });
    }
    const rows = await deps.commands.getMessages(id, kLocalMessageLimit);
    const stored = new Map((rows ?? []).map((stored) => [stored.id, stored]));
    const own = ownUserMessages(stored.values());
    const at = now();
    for (const message of messages) {
      for (const record of recordsOf(message, employee.id, stored, at, own)) {
        const args = saveArgs(record, id);
        if (sameAsStored(args, stored.get(record.id))) continue;
        try {
          await deps.commands.saveMessage(args);
          stored.set(record.id, { id: args.id, conversation_id: id, role: args.role, content: args.content, model: args.model, timestamp: args.timestamp, metadata: args.metadata, provider: args.provider });
        } catch (error) {
          if (!/unique/i.test(error instanceof Error ? error.message : String(error))) throw error;
        }
      }
    }
    await deps.store.loadMessagesFor(id);
    if (nonBlank(row.archived_at) !== undefined && local !== undefined && !local.isArchived) await deps.store.archiveConversation(id);
    lastSeen.set(id, mark(row));
  }

  async function pass(employees: Employee[], shouldContinue: () => boolean): Promise<void> {
    if (employees.length === 0) return;
    const locals = new Map(deps.store.conversations().filter((conversation) => conversation.employeeId !== null).map((conversation) => [conversation.id, conversation]));
    const picked = await Promise.all(
      employees.map(async (employee) => {
        try {
          const rows = await pages<CloudConversationRow>(
            '/deployments/{id}/conversations',
            { id: employee.id },
            { limit: kConversationPage },
            'conversations',
            (detail) => `Failed to sync employee chats for ${employee.name}: ${detail}`,
          );
          const chosen: Array<{ row: CloudConversationRow; messages: CloudMessage[] }> = [];
          for (const row of rows) {
            if (typeof row.conversation_id !== 'string') continue;
            deps.folders.remember(row);
            if (leaveAlone.has(row.conversation_id)) continue;
            const local = locals.get(row.conversation_id);
            const archived = nonBlank(row.archived_at) !== undefined;
            if (local?.isArchived === true || (local === undefined && archived)) continue;
            if (local !== undefined && lastSeen.get(row.conversation_id) === mark(row)) continue;
            if (!shouldContinue()) return [];
            try {
              const messages = await pages<CloudMessage>(
                '/deployments/{id}/conversations/{conversation_id}/messages',
                { id: employee.id, conversation_id: row.conversation_id },
                { limit: kMessagePage, order: 'asc', include_run: false },
                'messages',
                (detail) => `Failed to sync employee chat ${row.conversation_id} for ${employee.name}: ${detail}`,
              );
              chosen.push({ row, messages });
            } catch (error) {
              log('[EmployeeChatSync] skipping conversation refresh:', error);
            }
          }
          return chosen;
        } catch (error) {
          log('[EmployeeChatSync] skipping employee refresh:', error);
          return [];
        }
      }),
    );
    const byId = new Map(employees.map((employee) => [employee.id, employee]));
    for (const { row, messages } of picked.flat()) {
      if (!shouldContinue()) return;
      const employee = byId.get(row.deployment_id);
      if (employee === undefined) continue;
      try {
        await apply(row, messages, employee);
      } catch (error) {
        if (error instanceof ConversationIdTakenError) {
          leaveAlone.add(row.conversation_id);
          log('[EmployeeChatSync] leaving a cloud conversation whose id belongs to a local agent thread or another profile:', error);
        } else {
          log('[EmployeeChatSync] skipping conversation refresh:', error);
        }
      }
    }
  }

  return {
    sync(employees: Employee[], shouldContinue: () => boolean = () => true): Promise<void> {
      if (running !== null) return running;
      running = pass(employees, shouldContinue).finally(() => {
        running = null;
      });
      return running;
    },
  };
}

export type ChatSync = ReturnType<typeof createChatSync>;
