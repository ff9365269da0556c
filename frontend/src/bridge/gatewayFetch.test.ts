// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { GATEWAY_EVENT, createGatewayFetch, isGatewayUrl, proxyThroughBackend } from './gatewayFetch';
import type { GatewayHttpRequest } from './gatewayFetch';

const kBase = 'https://api.vendor.test';

type Payload = { requestId: string; eventType: string; chunkBase64: string | null; error: string | null };

// The backend side of the bridge: the start command answers when the test says, and the test sends
// the events the body pump would send.
function createBackend() {
  const callbacks = new Set<(event: { payload: Payload }) => void>();
  const unlisten = vi.fn();
  const started: GatewayHttpRequest[] = [];
  let answer: ((meta: unknown) => void) | null = null;
  let refuse: ((message: string) => void) | null = null;
  const backend = {
    started,
    unlisten,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      if (command === 'gateway_http_cancel') return null;
      started.push(args.request as GatewayHttpRequest);
      return new Promise((resolve, reject) => {
        answer = resolve;
        refuse = reject;
      });
    }),
    listen: vi.fn(async (event: string, callback: (event: { payload: Payload }) => void) => {
      expect(event).toBe(GATEWAY_EVENT);
      callbacks.add(callback);
      return () => {
        callbacks.delete(callback);
        unlisten();
      };
    }),
    answer: (status = 200, headers: Record<string, string> = {}) =>
      answer?.({ status, statusText: status === 200 ? 'OK' : '', headers }),
    refuse: (message: string) => refuse?.(message),
    send: (eventType: string, fields: Partial<Payload> = {}, requestId = started[0]?.requestId ?? '') => {
      const payload = { requestId, eventType, chunkBase64: null, error: null, ...fields };
      for (const callback of [...callbacks]) callback({ payload });
    },
    cancels: () => backend.invoke.mock.calls.filter(([command]) => command === 'gateway_http_cancel'),
  };
  return backend;
}

function setup() {
  const backend = createBackend();
  const fetch = createGatewayFetch({
    apiBaseUrl: kBase,
    activeProfileId: () => 'active-profile',
    invoke: backend.invoke as never,
    listen: backend.listen as never,
    randomId: () => 'req-1',
  });
  return { backend, fetch };
}

const lowerCased = (headers: Record<string, string>) =>
  Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const b64 = (text: string) => btoa(text);

describe('the bridged fetch', () => {
  it('sends the cleaned request record and streams the events into the body', async () => {
    const { backend, fetch } = setup();
    const pending = fetch(`${kBase}/v1/things?x=1`, {
      method: 'POST',
      body: '{"a":1}',
      headers: {
        Authorization: 'Bearer page',
        'X-Tavro-Scoped-Profile': 'scoped',
        'X-Tavro-Conversation-Id': 'c9',
        'Content-Type': 'application/json',
      },
    });
    await flush();
    // Events may overtake the start command's answer; those of other requests are ignored.
    backend.send('chunk', { chunkBase64: b64('hel') });
    backend.send('chunk', { chunkBase64: b64('other') }, 'someone-else');
    backend.answer(201, { 'content-type': 'application/json' });
    const response = await pending;
    backend.send('chunk', { chunkBase64: '' });
    backend.send('chunk', { chunkBase64: b64('lo') });
    backend.send('end');

    expect(response.status).toBe(201);
    expect(response.headers.get('content-type')).toBe('application/json');
    await expect(response.text()).resolves.toBe('hello');
    expect(backend.started).toHaveLength(1);
    const [record] = backend.started;
    expect({ ...record, headers: lowerCased(record!.headers) }).toEqual({
      requestId: 'req-1',
      url: `${kBase}/v1/things?x=1`,
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: null,
      bodyBase64: b64('{"a":1}'),
      profileId: 'scoped',
      conversationId: 'c9',
    });
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });

  it('carries a body of every byte value as its exact bytes', async () => {
    const { backend, fetch } = setup();
    const bytes = new Uint8Array(256 * 4).map((_, index) => index % 256);
    const pending = fetch(`${kBase}/v1/files`, { method: 'POST', body: bytes, headers: { 'Content-Type': 'image/png' } });
    await flush();
    backend.answer();
    backend.send('end');
    await (await pending).text();
    const [record] = backend.started;
    expect(record!.body).toBeNull();
    const sent = Uint8Array.from(atob(record!.bodyBase64!), (char) => char.charCodeAt(0));
    expect(sent).toEqual(bytes);
  });

  it('sends no body for a GET and takes the active profile when none is scoped', async () => {
    const { backend, fetch } = setup();
    const pending = fetch('/v1/me');
    await flush();
    backend.answer();
    backend.send('end');
    await (await pending).text();
    expect(backend.started[0]).toMatchObject({ url: `${kBase}/v1/me`, method: 'GET', body: null, bodyBase64: null, profileId: 'active-profile' });
  });

  it('fails the body with the error event text after the data already read', async () => {
    const { backend, fetch } = setup();
    const pending = fetch(`${kBase}/v1/x`);
    await flush();
    backend.answer();
    const reader = (await pending).body!.getReader();
    backend.send('chunk', { chunkBase64: b64('part') });
    backend.send('error', { error: 'connection reset' });
    const first = await reader.read();
    expect(new TextDecoder().decode(first.value)).toBe('part');
    await expect(reader.read()).rejects.toThrow('connection reset');
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });

  it('fails with the start command error unchanged and unsubscribes', async () => {
    const { backend, fetch } = setup();
    const pending = fetch(`${kBase}/v1/x`);
    await flush();
    backend.refuse('Gateway bridge only allows https://api.vendor.test requests');
    await expect(pending).rejects.toBe('Gateway bridge only allows https://api.vendor.test requests');
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });

  it('fails at once with an abort error when the signal has already fired', async () => {
    const { backend, fetch } = setup();
    const controller = new AbortController();
    controller.abort();
    await expect(fetch(`${kBase}/v1/x`, { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
      message: 'The operation was aborted.',
    });
    expect(backend.invoke).not.toHaveBeenCalled();
  });

  it('fails the whole fetch on an abort before the head and cancels in the backend', async () => {
    const { backend, fetch } = setup();
    const controller = new AbortController();
    const pending = fetch(`${kBase}/v1/x`, { signal: controller.signal });
    await flush();
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(backend.cancels()).toEqual([['gateway_http_cancel', { requestId: 'req-1' }]]);
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });

  it('fails the body on an abort mid-stream, unsubscribing once', async () => {
    const { backend, fetch } = setup();
    const controller = new AbortController();
    const pending = fetch(`${kBase}/v1/x`, { signal: controller.signal });
    await flush();
    backend.answer();
    const reader = (await pending).body!.getReader();
    controller.abort();
    backend.send('end');
    await expect(reader.read()).rejects.toMatchObject({ name: 'AbortError' });
    expect(backend.cancels()).toHaveLength(1);
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });

  // A caller's controller often outlives the request (one per view): a finished request must not
  // stay attached to it and cancel in the backend when it fires later.
  it.each([
    { name: 'after its body ended', finish: (backend: ReturnType<typeof createBackend>) => backend.send('end') },
    { name: 'after an error event', finish: (backend: ReturnType<typeof createBackend>) => backend.send('error', { error: 'x' }) },
  ])('lets go of the abort signal $name', async ({ finish }) => {
    const { backend, fetch } = setup();
    const controller = new AbortController();
    const pending = fetch(`${kBase}/v1/x`, { signal: controller.signal });
    await flush();
    backend.answer();
    const response = await pending;
    finish(backend);
    await response.text().catch(() => '');
    controller.abort();
    await flush();
    expect(backend.cancels()).toEqual([]);
  });

  it('still fails the pending start on an abort when the body ended before the head arrived', async () => {
    const { backend, fetch } = setup();
    const controller = new AbortController();
    const pending = fetch(`${kBase}/v1/x`, { signal: controller.signal });
    await flush();
    backend.send('end');
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
  });

  // The web view may collect a copy of the request on its way here, and the link from the caller's
  // signal with it: the caller's own signal, handed along, must still stop the backend's request.
  it("cancels in the backend on the caller's abort though the request's own signal never hears of it", async () => {
    const backend = createBackend();
    const controller = new AbortController();
    const deps = { apiBaseUrl: kBase, activeProfileId: () => null, invoke: backend.invoke as never, listen: backend.listen as never, randomId: () => 'req-1' };
    const pending = proxyThroughBackend(new Request(`${kBase}/v1/stream`), deps, controller.signal);
    await flush();
    backend.answer();
    const reader = (await pending).body!.getReader();
    const read = reader.read().catch((error: unknown) => error);
    controller.abort();
    await flush();
    expect(backend.cancels()).toEqual([['gateway_http_cancel', { requestId: 'req-1' }]]);
    expect(await read).toMatchObject({ name: 'AbortError' });
  });

  it('listens to the init signal itself, not only to the request made from it', async () => {
    // A Request whose signal does not follow the init's, as when the link was collected.
    class Unlinked extends Request {
      constructor(input: RequestInfo | URL, init?: RequestInit) {
        const { signal: _signal, ...rest } = init ?? {};
        super(input, rest);
      }
    }
    vi.stubGlobal('Request', Unlinked);
    try {
      const { backend, fetch } = setup();
      const controller = new AbortController();
      const pending = fetch(`${kBase}/v1/stream`, { signal: controller.signal });
      await flush();
      backend.answer();
      await pending;
      controller.abort();
      await flush();
      expect(backend.cancels()).toEqual([['gateway_http_cancel', { requestId: 'req-1' }]]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('cancels in the backend when the reader cancels the body', async () => {
    const { backend, fetch } = setup();
    const pending = fetch(`${kBase}/v1/x`);
    await flush();
    backend.answer();
    await (await pending).body!.cancel();
    expect(backend.cancels()).toHaveLength(1);
    expect(backend.unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('isGatewayUrl', () => {
  it.each([
    ['a path on the origin', `${kBase}/v1/x?q=1`, true],
    ['a relative path', '/v1/x', true],
    ['the explicit default port', 'https://api.vendor.test:443/v1', true],
    ['plain http', 'http://api.vendor.test/v1', false],
    ['a look-alike host', 'https://api.vendor.test.evil/v1', false],
    ['another port', 'https://api.vendor.test:8443/v1', false],
    ['an unparseable URL', 'http://[', false],
  ])('%s', (_label, url, expected) => {
    expect(isGatewayUrl(url, kBase)).toBe(expected);
  });
});
