// The vendor's skills catalogue on the wire: requests under "/publishers/tavro-skills" with their
// retries, the loose search of a reply for the shape wanted, and the failure texts.

export const kCatalogPrefix = '/publishers/tavro-skills';
export const kRetryDelaysMs = [250, 1000] as const;
const kRetryStatuses = new Set([502, 503, 504]);
const kMaxSearchedObjects = 25;

export class SkillsApiError extends Error {
  readonly status: number | null;
  constructor(message: string, status: number | null) {
    super(message);
    this.name = 'SkillsApiError';
    this.status = status;
  }
}

// 401 and 403: the user is not signed in, as far as the owned-skills listing cares.
export const isSignedOutError = (error: unknown) =>
  error instanceof SkillsApiError && (error.status === 401 || error.status === 403);

export interface CatalogTransport {
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  apiBase: string;
  sleep: (ms: number) => Promise<void>;
}

export interface CatalogAnswer {
  status: number;
  json: unknown;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

// The reply and its nested data, result and body objects, breadth first, at most 25.
function searched(reply: unknown): Json[] {
  const found: Json[] = [];
  const queue: unknown[] = [reply];
  while (queue.length > 0 && found.length < kMaxSearchedObjects) {
    const next = queue.shift();
    if (!isObject(next)) continue;
    found.push(next);
    for (const key of ['data', 'result', 'body']) {
      const inner = next[key];
      if (typeof inner === 'string' && key === 'body') {
        try {
          queue.push(JSON.parse(inner));
        } catch {
          // A text body that is not JSON holds nothing to find.
        }
      } else if (isObject(inner)) queue.push(inner);
    }
  }
  return found;
}

export function serverMessage(reply: unknown): string | null {
  for (const object of searched(reply)) {
    const error = object.error;
    if (isObject(error) && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    for (const key of ['message', 'detail']) {
      const value = object[key];
      if (typeof value === 'string' && value !== '') return value;
    }
  }
  return null;
}

// An embedded object with a numeric status of 400 or more.
export function embeddedErrorStatus(reply: unknown): number | null {
  for (const object of searched(reply)) {
    if (typeof object.status === 'number' && object.status >= 400) return object.status;
  }
  return null;
}

export const replyKeys = (reply: unknown, count?: number) => {
  const keys = isObject(reply) ? Object.keys(reply) : Array.isArray(reply) ? ['(array)'] : [typeof reply];
  return (count === undefined ? keys : keys.slice(0, count)).join(', ');
};

export interface ListAnswer {
  items: Json[];
  total: number;
}

export function findList(reply: unknown): ListAnswer | null {
  for (const object of searched(reply)) {
    if (!Array.isArray(object.data)) continue;
    const items = object.data.filter(isObject);
    const pagination = object.pagination;
    const total = isObject(pagination) && typeof pagination.total === 'number' ? pagination.total : object.data.length;
    return { items, total };
  }
  return null;
}

export interface BundleAnswer {
  skill_md: string;
  content_hash: string;
  skill: Json;
  version?: unknown;
  manifest?: unknown;
  files?: unknown;
}

export function findBundle(reply: unknown): BundleAnswer | null {
  for (const object of searched(reply)) {
    if (typeof object.skill_md === 'string' && typeof object.content_hash === 'string' && isObject(object.skill)) {
      return object as unknown as BundleAnswer;
    }
  }
  return null;
}

export interface FileAnswer {
  path: string;
  content_b64: string;
  version?: unknown;
}

export function findFile(reply: unknown): FileAnswer | null {
  for (const object of searched(reply)) {
    if (typeof object.path === 'string' && typeof object.content_b64 === 'string') return object as unknown as FileAnswer;
  }
  return null;
}

// "{what}: {status} ({message})", or ": no response ({cause})".
function failureText(what: string, status: number | null, message: string | null): string {
  if (status === null) return `${what}: no response${message ? ` (${message})` : ''}`;
  return `${what}: ${status}${message ? ` (${message})` : ''}`;
}

export function unexpectedText(what: string, reply: unknown, keyCount?: number): string {
  const message = serverMessage(reply);
  return `${what}: ${replyKeys(reply, keyCount)}${message ? ` (server error: ${message})` : ''}`;
}

export interface CatalogRequest {
  method?: string;
  path: string;
  query?: Record<string, string | number | boolean | undefined>;
  body?: unknown;
}

export function catalogUrl(apiBase: string, path: string, query?: CatalogRequest['query']): string {
  const url = new URL(`${kCatalogPrefix}${path}`, apiBase);
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined) url.searchParams.set(key, String(value));
  }
  return url.toString();
}

// One catalogue call: retried on no answer and on 502, 503 and 504 (after 250 ms, then 1,000 ms);
// a non-2xx answer or an embedded error status fails with `what` and the status.
export async function catalogCall(transport: CatalogTransport, request: CatalogRequest, what: string): Promise<CatalogAnswer> {
  const url = catalogUrl(transport.apiBase, request.path, request.query);
  const init: RequestInit = { method: request.method ?? 'GET' };
  if (request.body !== undefined) {
    init.body = JSON.stringify(request.body);
    init.headers = { 'content-type': 'application/json' };
  }
  for (let attempt = 0; ; attempt++) {
    let response: Response | null = null;
    let cause: string | null = null;
    try {
      response = await transport.fetch(url, init);
    } catch (error) {
      cause = error instanceof Error ? error.message : String(error);
    }
    const retry = response === null || kRetryStatuses.has(response.status);
    if (retry && attempt < kRetryDelaysMs.length) {
      await response?.body?.cancel().catch(() => undefined);
      await transport.sleep(kRetryDelaysMs[attempt]!);
      continue;
    }
    if (response === null) throw new SkillsApiError(failureText(what, null, cause), null);
    const text = await response.text().catch(() => '');
    let json: unknown = null;
    try {
      json = text === '' ? null : JSON.parse(text);
    } catch {
      json = text;
    }
    if (!response.ok) throw new SkillsApiError(failureText(what, response.status, serverMessage(json)), response.status);
    const embedded = embeddedErrorStatus(json);
    if (embedded !== null) throw new SkillsApiError(failureText(what, embedded, serverMessage(json)), embedded);
    return { status: response.status, json };
  }
}
