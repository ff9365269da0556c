// The organization's virtual employees as the roster lists them: GET "/deployments" of the employees
// publisher through the page's vendor fetch, as the Passwords section's agent bindings offer them.
import type { FetchFunction } from '../api/apiFetch';
import { prefixedError } from './errorText';

export interface EmployeeSummary {
  id: string;
  slug: string;
  name: string;
}

export function createEmployeeList(fetch: FetchFunction, apiBase: string) {
  return async function list(): Promise<EmployeeSummary[]> {
    let response: Response;
    try {
      response = await fetch(`${apiBase}/publishers/tavro-agent/deployments`, { method: 'GET' });
    } catch (error) {
      throw prefixedError('Failed to list employees', error, undefined);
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
      throw prefixedError('Failed to list employees', response.ok ? undefined : body, response);
    }
    return data
      .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null && typeof (item as { id?: unknown }).id === 'string')
      .map((item) => ({ id: item.id as string, slug: typeof item.skill_slug === 'string' ? item.skill_slug : '', name: typeof item.name === 'string' ? item.name : '' }));
  };
}
