// A scripted vendor for the employees client's tests: each request is answered by the first
// route whose method and path match, in the order given; every request is kept.
import { vi } from 'vitest';
import { createEmployeesClient } from './client';

export const kTestApiBase = 'https://api.vendor.test';

export type Answer = Response | Error | ((request: Request) => Response | Error | Promise<Response | Error>);

export interface Route {
  method: string;
  path: string | RegExp;
  answers: Answer[];
}

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
}

export function scriptedVendor(routes: Route[]) {
  const sent: Request[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    sent.push(request);
    const path = new URL(request.url).pathname;
    const route = routes.find(
      (candidate) => candidate.method === request.method && (typeof candidate.path === 'string' ? candidate.path === path : candidate.path.test(path)),
    );
    if (route === undefined) return json({ message: `no route for ${request.method} ${path}` }, 404);
    const next = route.answers.length > 1 ? route.answers.shift()! : route.answers[0]!;
    const answer = typeof next === 'function' ? await next(request) : next;
    if (answer instanceof Error) throw answer;
    return answer.clone();
  });
  return { fetch, sent, client: createEmployeesClient({ fetch, apiBase: kTestApiBase }) };
}
