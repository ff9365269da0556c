// Reading the memory publisher's replies: the unwrapping of every operation, the failure classes
// behind the breaker, and the memory records as prompts and the message's memory display use them.
import type { MemoryEntry } from '../conversations/messages';

// A reply body is read only up to this size; a longer one is a failure, never parsed.
export const kMaxReplyChars = 4 * 1024 * 1024;
// Lists taken from a reply are cut to this many entries, nested values to this depth.
export const kMaxListEntries = 200;
const kMaxDepth = 32;

export class MemoryRequestError extends Error {
  constructor(
    message: string,
    readonly status: number | null = null,
  ) {
    super(message);
    this.name = 'MemoryRequestError';
  }
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function depthOf(value: unknown, limit: number): number {
  let deepest = 0;
  const stack: [unknown, number][] = [[value, 0]];
  while (stack.length > 0) {
    const [next, depth] = stack.pop()!;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return deepest;
    if (typeof next === 'object' && next !== null) for (const child of Object.values(next)) stack.push([child, depth + 1]);
  }
  return deepest;
}

// The error's own text: a string, or the "message" or "error" of an object.
export function errorText(value: unknown): string | null {
  if (typeof value === 'string') return value.trim() === '' ? null : value;
  if (value instanceof Error) return value.message || null;
  if (!isObject(value)) return null;
  for (const key of ['message', 'error']) {
    const member = value[key];
    if (typeof member === 'string' && member.trim() !== '') return member;
    if (isObject(member) && typeof member.message === 'string') return member.message;
  }
  return null;
}

function failed(operation: string, text: string | null, status: number | null = null): MemoryRequestError {
  return new MemoryRequestError(text === null ? `Failed to ${operation}` : `Failed to ${operation}: ${text}`, status);
}

// The parsed reply text of one request: bounded in size and depth, and a body that is no JSON is a
// failure of the operation.
export function parseReplyText(operation: string, text: string, httpStatus: number): unknown {
  if (text.length > kMaxReplyChars) throw failed(operation, `reply larger than ${kMaxReplyChars} characters`, httpStatus >= 400 ? httpStatus : null);
  if (text.trim() === '') {
    if (httpStatus >= 400) throw failed(operation, `upstream status ${httpStatus}`, httpStatus);
    throw failed(operation, null);
  }
  let value: unknown;
  try {
    value = JSON.parse(text) as unknown;
  } catch {
    if (httpStatus >= 400) throw failed(operation, `${text.trim().slice(0, 200)} (upstream status ${httpStatus})`, httpStatus);
    throw failed(operation, 'malformed reply');
  }
  if (depthOf(value, kMaxDepth) > kMaxDepth) throw failed(operation, 'reply nested too deeply');
  if (httpStatus >= 400) {
    const message = errorText(value);
    throw failed(operation, message === null ? `upstream status ${httpStatus}` : `${message} (upstream status ${httpStatus})`, httpStatus);
  }
  return value;
}

// The result of one operation from its parsed reply: "data", then a publisher's {status, body},
// then a paginated list's own "data".
export function unwrapReply(operation: string, reply: unknown): unknown {
  if (reply === null || reply === undefined) throw failed(operation, null);
  if (isObject(reply) && typeof reply.error === 'string' && !('data' in reply)) throw failed(operation, reply.error);
  let data = isObject(reply) && 'data' in reply ? reply.data : reply;
  if (isObject(data) && 'status' in data && 'body' in data) {
    const status = data.status;
    if (typeof status === 'number' && (status < 200 || status > 299)) {
      const message = errorText(data.body);
      throw failed(operation, message === null ? `upstream status ${status}` : `${message} (upstream status ${status})`, status);
    }
    data = data.body;
  }
  if (isObject(data)) {
    const keys = Object.keys(data);
    if (keys.length === 2 && 'data' in data && 'pagination' in data) data = data.data;
  }
  return data;
}

export type FailureClass = 'unauthorized' | 'outage' | 'other';

export interface ClassifiedFailure {
  failureClass: FailureClass;
  status: number | null;
  // Set for an outage: what the health record names it.
  errorClass: string | null;
}

const kOutageTexts = [
  'database_error',
  'server_error',
  'service unavailable',
  'internal server error',
  'channel closed',
  'connection closed',
  'connection reset',
  'connection aborted',
  'stream closed',
  'econn',
  'etimedout',
];

export function classifyFailure(error: unknown): ClassifiedFailure {
  const text = (errorText(error) ?? String(error)).toLowerCase();
  const status = error instanceof MemoryRequestError ? error.status : null;
  if (status === 401 || status === 403 || /\b(401|403)\b/.test(text) || /unauthorized|forbidden|api key required/.test(text))
    return { failureClass: 'unauthorized', status, errorClass: null };
  const namedStatus = /\b(?:http|upstream status) (5\d\d)\b/.exec(text);
  if ((status !== null && status >= 500) || namedStatus !== null || kOutageTexts.some((needle) => text.includes(needle))) {
    const errorClass = text.includes('database_error')
      ? 'database_error'
      : status !== null && status >= 500
        ? `http_${status}`
        : namedStatus !== null
          ? 'http_5xx'
          : 'transport';
    return { failureClass: 'outage', status: status ?? (namedStatus !== null ? Number(namedStatus[1]) : null), errorClass };
  }
  return { failureClass: 'other', status, errorClass: null };
}

const kStoredTypes = new Set(['episodic', 'semantic', 'procedural', 'code', 'error_fix', 'preference', 'skill']);

export function normaliseMemoryType(type: unknown): string {
  return typeof type === 'string' && kStoredTypes.has(type) ? type : 'semantic';
}

function firstText(record: Record<string, unknown>, keys: string[]): string | undefined {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return undefined;
}

function sourceOf(value: unknown): unknown {
  if (typeof value === 'string') return value;
  if (isObject(value)) return firstText(value, ['conversation_id', 'session_id', 'message_id', 'title']);
  return undefined;
}

// One memory as the prompts and the message's display read it; null without a summary.
export function normaliseMemory(raw: unknown, defaultType?: string): MemoryEntry | null {
  if (typeof raw === 'string') return raw.trim() === '' ? null : { type: defaultType ?? 'memory', summary: raw };
  if (!isObject(raw)) return null;
  const summary = firstText(raw, ['summary', 'content', 'text']);
  if (summary === undefined) return null;
  const entry: MemoryEntry = { type: firstText(raw, ['memory_type', 'type']) ?? defaultType ?? 'memory', summary };
  const id = firstText(raw, ['id', 'memory_id']);
  if (id !== undefined) entry.id = id;
  const confidence = [raw.confidence, raw.relevance_score].find((value) => typeof value === 'number' && Number.isFinite(value));
  if (typeof confidence === 'number') entry.confidence = confidence;
  const recency = raw.updated_at ?? raw.created_at;
  if (recency !== undefined && recency !== null) entry.recency = recency;
  const source =
    sourceOf(raw.provenance) ?? sourceOf(raw.source) ?? (isObject(raw.metadata) ? sourceOf(raw.metadata.source) : undefined);
  if (source !== undefined) entry.source = source;
  return entry;
}

export function normaliseMemories(list: unknown, defaultType?: string): MemoryEntry[] {
  if (!Array.isArray(list)) return [];
  return list.slice(0, kMaxListEntries).flatMap((raw) => normaliseMemory(raw, defaultType) ?? []);
}
