// The organization's virtual employees as the roster lists them: GET "/deployments" of the employees
// publisher through the page's vendor fetch, and the one rule that turns a failed reply into a line.
// Only the list for now; the rest of the employees client comes with its screens.
import type { FetchFunction } from '../api/apiFetch';

export interface EmployeeSummary {
  id: string;
  slug: string;
  name: string;
}

const kStatusNames: Record<number, string> = {
  400: 'Bad Request',
  401: 'Unauthorized',
  403: 'Forbidden',
  404: 'Not Found',
  408: 'Request Timeout',
  409: 'Conflict',
  413: 'Payload Too Large',
  422: 'Unprocessable Entity',
  429: 'Too Many Requests',
  500: 'Server Error',
  502: 'Bad Gateway',
  503: 'Service Temporarily Unavailable',
  504: 'Gateway Timeout',
};

const isHtml = (text: string) => /^\s*</.test(text) || /<(html|body|head|title|center)[\s>]/i.test(text);

function statusText(status: number | undefined, fallback: string): string {
  if (status === undefined || status === 0) return fallback;
  const name = kStatusNames[status] ?? (status >= 500 ? 'Server Error' : status >= 400 ? 'Request Failed' : null);
  return name === null ? `HTTP ${status}` : `${name} (${status})`;
}

// One line from an error value, the reply's status and a fallback.
export function errorLine(error: unknown, status: number | undefined, fallback: string): string {
  if (error instanceof Error && error.message !== '') return error.message;
  if (typeof error === 'string' && error !== '' && !isHtml(error)) return error;
  if (typeof error === 'number' || typeof error === 'boolean') return String(error);
  if (typeof error === 'object' && error !== null) {
    const record = error as Record<string, unknown>;
    for (const key of ['message', 'detail', 'error_description', 'error_message', 'error', 'title', 'reason']) {
      const value = record[key];
      if (typeof value === 'string' && value !== '' && !isHtml(value)) return value;
    }
    const parts = [typeof record.status === 'number' ? String(record.status) : null, typeof record.code === 'string' ? record.code : null].filter(
      (part): part is string => part !== null,
    );
    if (parts.length > 0) return `HTTP ${parts.join(' ')}`;
    const text = JSON.stringify(error);
    if (text !== '{}') return text.length > 240 ? `${text.slice(0, 237)}...` : text;
  }
  return statusText(status, fallback);
}

export function createEmployeeList(fetch: FetchFunction, apiBase: string) {
  return async function list(): Promise<EmployeeSummary[]> {
    let response: Response;
    try {
      response = await fetch(`${apiBase}/publishers/tavro-agent/deployments`, { method: 'GET' });
    } catch (error) {
      throw new Error(`Failed to list employees: ${errorLine(error, undefined, '')}`);
    }
    const text = await response.text();
    let body: unknown = text;
    try {
      body = text === '' ? {} : JSON.parse(text);
    } catch {
      // left as text
    }
    const data = typeof body === 'object' && body !== null ? (body as { data?: unknown }).data : undefined;
    if (!response.ok || !Array.isArray(data)) {
      throw new Error(`Failed to list employees: ${errorLine(response.ok ? undefined : body, response.status, '')}`);
    }
    return data
      .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null && typeof (item as { id?: unknown }).id === 'string')
      .map((item) => ({ id: item.id as string, slug: typeof item.skill_slug === 'string' ? item.skill_slug : '', name: typeof item.name === 'string' ? item.name : '' }));
  };
}
