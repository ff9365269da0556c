// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { createGatewayFetch } from '../bridge/gatewayFetch';
import { createApiFetch, singleFlight, type ApiFetchDeps } from './apiFetch';
import { isAuthEndpoint, isVendorApiUrl } from './apiBase';
import { flush, scriptedGateway } from './testGateway';

const kBase = 'https://api.vendor.test';
const kDenial = { error: 'otp_required', message: 'Verify first', scope: 'org_sign_in', reason: 'expired' };

function overGateway() {
  const gateway = scriptedGateway();
  const proxied = createGatewayFetch({
    apiBaseUrl: kBase,
    activeProfileId: () => 'active-profile',
    invoke: gateway.invoke as never,
    listen: gateway.listen as never,
    randomId: gateway.randomId,
  });
  const captureHttpFailure = vi.fn(async () => {});
  const apiFetch = createApiFetch({
    apiBase: kBase,
    send: (request) => proxied(request),
    auth: { refreshAccessToken: async () => false, getAccessToken: async () => null },
    stepUp: { requestApproval: async () => false },
    captureHttpFailure,
  });
  return { gateway, apiFetch, captureHttpFailure };
}

// A vendor that answers each request with the status `answer` picks for it.
function overScriptedVendor(answer: (request: Request, index: number) => Response, deps: Partial<ApiFetchDeps> = {}) {
  const sent: Request[] = [];
  const captureHttpFailure = vi.fn(async () => {});
  const apiFetch = createApiFetch({
    apiBase: kBase,
    send: async (request) => {
      sent.push(request);
      return answer(request, sent.length - 1);
    },
    auth: { refreshAccessToken: async () => false, getAccessToken: async () => null },
    stepUp: { requestApproval: async () => false },
    captureHttpFailure,
    ...deps,
  });
  return { apiFetch, sent, captureHttpFailure };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

describe('apiFetch over the gateway bridge', () => {
  // The signal goes beside the copied request: the web view may collect a copy, and with it the
  // only link from the caller's signal to the one the bridge would listen to.
  it("hands the caller's signal to the routing fetch with every send", async () => {
    const signals: (AbortSignal | undefined)[] = [];
    const controller = new AbortController();
    const apiFetch = createApiFetch({
      apiBase: kBase,
      send: async (_request, signal) => {
        signals.push(signal);
        return new Response(null, { status: signals.length === 1 ? 401 : 204 });
      },
      auth: { refreshAccessToken: async () => true, getAccessToken: async () => 'fresh' },
      stepUp: { requestApproval: async () => false },
    });
    await apiFetch('/runs/1/stream', { signal: controller.signal });
    expect(signals).toHaveLength(2);
    for (const signal of signals) expect(signal).toBe(controller.signal);
  });

  it('streams a proxied body from scripted chunks and forwards only what the backend may see', async () => {
    const { gateway, apiFetch } = overGateway();
    const pending = apiFetch('/threads?limit=2', {
      method: 'POST',
      body: '{"q":1}',
      headers: {
        authorization: 'Bearer leaked',
        'x-tavro-scoped-profile': 'profile-a',
        'x-tavro-expected-status': '404',
        'x-custom': 'kept',
      },
    });
    await flush();
    // Subscribed before the start command could produce a single event.
    expect(gateway.order.slice(0, 2)).toEqual(['listen gateway-http://event', 'gateway_http_start']);
    const [request] = gateway.started;
    expect(request).toMatchObject({
      url: `${kBase}/threads?limit=2`,
      method: 'POST',
      body: null,
      bodyBase64: btoa('{"q":1}'),
      profileId: 'profile-a',
    });
    expect(request!.headers).not.toHaveProperty('authorization');
    expect(request!.headers).not.toHaveProperty('x-tavro-scoped-profile');
    expect(request!.headers).not.toHaveProperty('x-tavro-expected-status');
    expect(request!.headers['x-custom']).toBe('kept');

    gateway.chunk('req-1', 'early ');
    gateway.answer('req-1', 200, { 'content-type': 'text/plain' });
    const response = await pending;
    gateway.chunk('req-2', 'someone else');
    gateway.send('req-1', 'chunk', { chunkBase64: '' });
    gateway.chunk('req-1', 'late');
    gateway.send('req-1', 'end');
    expect(response.status).toBe(200);
    expect(await response.text()).toBe('early late');
    expect(gateway.subscribers()).toBe(0);
  });

  it.each([
    ['before anything is sent', 'before'],
    ['while waiting for the head', 'waiting'],
    ['after the head arrived', 'head'],
  ] as const)('fails with the abort error when aborted %s', async (_name, when) => {
    const { gateway, apiFetch } = overGateway();
    const controller = new AbortController();
    if (when === 'before') controller.abort();
    const pending = apiFetch('/runs', { signal: controller.signal });
    pending.catch(() => {});
    await flush();
    if (when === 'waiting') controller.abort();
    if (when === 'head') {
      gateway.answer('req-1');
      const response = await pending;
      gateway.chunk('req-1', 'partial');
      controller.abort();
      await expect(response.text()).rejects.toMatchObject({ name: 'AbortError' });
    } else {
      await expect(pending).rejects.toMatchObject({ name: 'AbortError', message: 'The operation was aborted.' });
    }
    const startedAny = gateway.invoke.mock.calls.some(([command]) => command === 'gateway_http_start');
    expect(startedAny).toBe(when !== 'before');
    expect(gateway.cancels()).toHaveLength(when === 'before' ? 0 : 1);
    expect(gateway.subscribers()).toBe(0);
  });

  it('shows an error event after the head as a read failure with its message', async () => {
    const { gateway, apiFetch } = overGateway();
    const pending = apiFetch('/runs');
    await flush();
    gateway.answer('req-1', 502);
    const response = await pending;
    gateway.send('req-1', 'error', { error: '' });
    expect(response.status).toBe(502);
    await expect(response.text()).rejects.toThrow('Gateway request failed');
  });
});

describe('apiFetch session refresh', () => {
  it('refreshes once for two concurrent 401s and sends both again with the new token', async () => {
    let finishRefresh!: (renewed: boolean) => void;
    const refreshAccessToken = vi.fn(() => new Promise<boolean>((resolve) => (finishRefresh = resolve)));
    const { apiFetch, sent } = overScriptedVendor(
      (request) => new Response(null, { status: request.headers.get('authorization') === 'Bearer fresh' ? 200 : 401 }),
      { auth: { refreshAccessToken, getAccessToken: async () => 'fresh' } },
    );
    const both = Promise.all([apiFetch('/threads'), apiFetch(`${kBase}/projects`)]);
    await flush();
    finishRefresh(true);
    const [first, second] = await both;
    expect(refreshAccessToken).toHaveBeenCalledTimes(1);
    expect([first.status, second.status]).toEqual([200, 200]);
    expect(sent.map((request) => new URL(request.url).pathname)).toEqual(['/threads', '/projects', '/threads', '/projects']);
  });

  it.each([
    { name: 'a failed refresh returns the 401', url: '/threads', renewed: false, statuses: [401], refreshes: 1 },
    { name: 'a second 401 after a refresh is returned', url: '/threads', renewed: true, statuses: [401, 401], refreshes: 1 },
    { name: 'a sign-in endpoint is never refreshed', url: '/auth/refresh/', renewed: true, statuses: [401], refreshes: 0 },
    { name: 'another origin is never refreshed', url: 'https://elsewhere.test/x', renewed: true, statuses: [401], refreshes: 0 },
  ])('$name', async ({ url, renewed, statuses, refreshes }) => {
    const refreshAccessToken = vi.fn(async () => renewed);
    const { apiFetch, sent } = overScriptedVendor(() => new Response(null, { status: 401 }), {
      auth: { refreshAccessToken, getAccessToken: async () => 'fresh' },
    });
    const response = await apiFetch(url);
    expect(response.status).toBe(401);
    expect(sent.length).toBe(statuses.length);
    expect(refreshAccessToken).toHaveBeenCalledTimes(refreshes);
  });

  it('shares one run among concurrent callers and starts anew after it settles', async () => {
    let runs = 0;
    const shared = singleFlight(async () => ++runs);
    expect(await Promise.all([shared(), shared()])).toEqual([1, 1]);
    expect(await shared()).toBe(2);
  });
});

describe('apiFetch organization step-up', () => {
  it('sends again after at most two approvals and returns the third denial', async () => {
    const requestApproval = vi.fn(async () => true);
    const { apiFetch, sent, captureHttpFailure } = overScriptedVendor(() => json(403, kDenial), {
      stepUp: { requestApproval },
    });
    const response = await apiFetch('/organizations/o1/members', { method: 'POST', body: 'x' });
    expect(response.status).toBe(403);
    expect(await response.json()).toEqual(kDenial);
    expect(requestApproval).toHaveBeenCalledTimes(2);
    expect(sent).toHaveLength(3);
    // Every copy carried the body.
    expect(await Promise.all(sent.map((request) => request.text()))).toEqual(['x', 'x', 'x']);
    expect(captureHttpFailure).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'a declined step-up returns the denial', url: '/orgs', body: kDenial, approve: false, asks: 1, sends: 1 },
    { name: 'a 403 that is not an OTP denial', url: '/orgs', body: { error: 'forbidden' }, approve: true, asks: 0, sends: 1 },
    { name: 'a refusal of the verification itself', url: '/organizations/o/otp/verify', body: kDenial, approve: true, asks: 0, sends: 1 },
    { name: 'a refusal of the sign-in', url: '/auth/login', body: kDenial, approve: true, asks: 0, sends: 1 },
    { name: 'an approved step-up', url: '/orgs', body: kDenial, approve: true, asks: 1, sends: 2 },
  ])('$name', async ({ url, body, approve, asks, sends }) => {
    const requestApproval = vi.fn(async () => approve);
    const { apiFetch, sent } = overScriptedVendor((_request, index) => (index === 0 ? json(403, body) : json(200, {})), {
      stepUp: { requestApproval },
    });
    const response = await apiFetch(url);
    expect(response.status).toBe(sends === 2 ? 200 : 403);
    expect(requestApproval).toHaveBeenCalledTimes(asks);
    expect(sent).toHaveLength(sends);
  });
});

describe('apiFetch failure reporting', () => {
  it.each([
    { name: 'reports a vendor failure', url: '/x', status: 500, expected: undefined, reported: true },
    { name: 'keeps quiet about an expected status', url: '/x', status: 404, expected: '404', reported: false },
    { name: 'reports a status other than the expected one', url: '/x', status: 500, expected: '404', reported: true },
    { name: 'never reports the report endpoint', url: '/support/report', status: 500, expected: undefined, reported: false },
    { name: 'never reports another host', url: 'https://elsewhere.test/x', status: 500, expected: undefined, reported: false },
    { name: 'never reports a success', url: '/x', status: 204, expected: undefined, reported: false },
  ])('$name', async ({ url, status, expected, reported }) => {
    const { apiFetch, sent, captureHttpFailure } = overScriptedVendor(() => new Response(null, { status }));
    const headers: Record<string, string> = expected === undefined ? {} : { 'x-tavro-expected-status': expected };
    const response = await apiFetch(url, { headers });
    expect(response.status).toBe(status);
    expect(sent[0]!.headers.has('x-tavro-expected-status')).toBe(false);
    expect(captureHttpFailure).toHaveBeenCalledTimes(reported ? 1 : 0);
  });

  it('ignores a reporter that fails', async () => {
    const { apiFetch } = overScriptedVendor(() => new Response(null, { status: 500 }), {
      captureHttpFailure: async () => {
        throw new Error('report down');
      },
    });
    expect((await apiFetch('/x')).status).toBe(500);
  });
});

describe('vendor URL classification', () => {
  it.each([
    ['/threads', true, false],
    [`${kBase}/auth/login`, true, true],
    [`${kBase}/v1/auth/signup//`, true, true],
    [`${kBase}/auth/refresh?next=1`, true, true],
    ['https://api.vendor.test:8443/x', false, false],
    ['https://elsewhere.test/auth/login', false, true],
    ['http://[bad/auth/signup?x', false, true],
  ])('%s: vendor %s, sign-in %s', (url, vendor, auth) => {
    expect(isVendorApiUrl(url, kBase)).toBe(vendor);
    expect(isAuthEndpoint(url, kBase)).toBe(auth);
  });
});
