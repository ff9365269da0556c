// The request layer of the employees API: three base paths over the page's vendor fetch, path and
// query encoding, the {data} envelope. It never throws on an HTTP failure or a lost connection:
// every call answers {data, error, response} and the service decides.
import type { FetchFunction } from '../api/apiFetch';
import { kExpectedStatusHeader } from '../api/apiFetch';

export const kAgentBase = '/publishers/tavro-agent';
export const kCloudBase = '/publishers/tavro-cloud';
export const kOrgBase = '/';

export type QueryValue = string | number | boolean | bigint | null | undefined | QueryValue[] | { [key: string]: QueryValue };

export interface ApiRequest {
  method: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  base: string;
  path: string;
  pathParams?: Record<string, string | number>;
  query?: Record<string, QueryValue>;
  body?: unknown;
  // Sent as it is, with the caller's "Content-Type" (a file upload); `body` is ignored then.
  rawBody?: Uint8Array;
  headers?: Record<string, string>;
  // A status this caller expects (a look-up's 404): not reported as a failure.
  expectedStatus?: number;
  signal?: AbortSignal;
}

export interface ApiResult<T = unknown> {
  data: T | undefined;
  error: unknown;
  response: Response | undefined;
}

export interface EmployeesClient {
  request: <T = unknown>(request: ApiRequest) => Promise<ApiResult<T>>;
}

function fillPath(path: string, params: Record<string, string | number> = {}): string {
  return path.replace(/\{([^}]+)\}/g, (whole, name: string) => {
    const value = params[name];
    return value === undefined ? whole : encodeURIComponent(String(value));
  });
}

// Form encoding: arrays exploded (repeated keys), objects as deep-object keys ("a[b]=c").
export function encodeQuery(query: Record<string, QueryValue>): string {
  const parts = new URLSearchParams();
  const add = (key: string, value: QueryValue, insideArray: boolean) => {
    if (value === undefined || value === null) return;
    if (Array.isArray(value)) {
      for (const item of value) add(key, item, true);
    } else if (typeof value === 'object') {
      if (insideArray) throw new Error(`The query member ${key} holds an object inside an array, which cannot be encoded`);
      for (const [member, inner] of Object.entries(value)) add(`${key}[${member}]`, inner, false);
    } else {
      parts.append(key, String(value));
    }
  };
  for (const [key, value] of Object.entries(query)) add(key, value, false);
  return parts.toString();
}

export function jsonBody(body: unknown): string {
  return JSON.stringify(body, (_key, value: unknown) => (typeof value === 'bigint' ? value.toString() : value));
}

async function readBody(response: Response): Promise<unknown> {
  if (response.status === 204 || response.headers.get('content-length') === '0') return {};
  const text = await response.text();
  if (text === '') return {};
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

export function createEmployeesClient(deps: { fetch: FetchFunction; apiBase: string }): EmployeesClient {
  const root = deps.apiBase.replace(/\/+$/, '');
  return {
    async request<T>(request: ApiRequest): Promise<ApiResult<T>> {
      let url: string;
      try {
        const base = request.base === '/' ? '' : request.base;
        const query = request.query === undefined ? '' : encodeQuery(request.query);
        url = `${root}${base}${fillPath(request.path, request.pathParams)}${query === '' ? '' : `?${query}`}`;
      } catch (error) {
        return { data: undefined, error, response: undefined };
      }
      const headers = new Headers(request.headers);
      if (request.expectedStatus !== undefined) headers.set(kExpectedStatusHeader, String(request.expectedStatus));
      const init: RequestInit = { method: request.method, headers, signal: request.signal ?? null };
      if (request.rawBody !== undefined) {
        init.body = request.rawBody as BodyInit;
      } else if (request.body !== undefined) {
        headers.set('Content-Type', 'application/json');
        init.body = jsonBody(request.body);
      }
      let response: Response;
      try {
        response = await deps.fetch(url, init);
      } catch (error) {
        return { data: undefined, error, response: undefined };
      }
      let body: unknown;
      try {
        body = await readBody(response);
      } catch (error) {
        return { data: undefined, error, response };
      }
      if (!response.ok) return { data: undefined, error: body, response };
      return { data: body as T, error: undefined, response };
    },
  };
}

// The "data" member of a vendor envelope, when there is one.
export function envelopeData(body: unknown): unknown {
  if (body !== null && typeof body === 'object' && 'data' in body) return (body as { data: unknown }).data;
  return undefined;
}
