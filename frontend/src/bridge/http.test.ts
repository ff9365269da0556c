import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/deferred';
import { createHttpFetch } from './http';
import type { Invoke } from './native';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;
interface Call {
  command: string;
  args: Args;
}

const base64 = (text: string) => btoa(text);

// Plays the shell's HTTP plug-in: each command answers through its handler, and every call is kept.
// A handler may return a promise the test settles later.
function fakeShell(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  const invoke = vi.fn(async (command: string, args: Args = {}) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (handler === undefined) throw `unexpected command ${command}`;
    return handler(args);
  }) as unknown as Invoke;
  const commands = () => calls.map((call) => call.command);
  return { invoke, calls, commands, fetch: createHttpFetch(invoke) };
}

// A body the shell hands over in these chunks, then the end.
function bodyOf(chunks: string[]) {
  const queue = [...chunks.map(base64), null];
  return () => queue.shift() ?? null;
}

const answer = (overrides: Partial<{ status: number; statusText: string; url: string; rid: number }> = {}) => ({
  status: 200,
  statusText: 'OK',
  url: 'https://api.github.com/repos',
  headers: [['content-type', 'application/json']],
  rid: 8,
  ...overrides,
});

describe('fetch through the shell', () => {
  it('sends the request as the shell reads it and streams the body chunk by chunk', async () => {
    const shell = fakeShell({
      'plugin:http|fetch': () => 3,
      'plugin:http|fetch_send': () => ({
        ...answer({ status: 201, statusText: 'Created', url: 'https://api.github.com/final' }),
        headers: [
          ['content-type', 'application/json'],
          ['x-trace', 't1'],
        ],
      }),
      'plugin:http|fetch_read_body': bodyOf(['{"a":', '1}']),
    });
    const response = await shell.fetch('https://API.github.com/repos?q=1', {
      method: 'post',
      headers: { 'X-Client': 'page' },
      body: 'hello',
      maxRedirections: 3,
      connectTimeout: 500,
    });

    expect(shell.calls[0]).toEqual({
      command: 'plugin:http|fetch',
      args: {
        clientConfig: {
          method: 'POST',
          url: 'https://api.github.com/repos?q=1',
          headers: [
            ['content-type', 'text/plain;charset=UTF-8'],
            ['x-client', 'page'],
          ],
          data: 'hello',
          maxRedirections: 3,
          connectTimeout: 500,
        },
      },
    });
    expect(shell.calls[1]).toEqual({ command: 'plugin:http|fetch_send', args: { rid: 3 } });
    expect(response).toBeInstanceOf(Response);
    expect(response.status).toBe(201);
    expect(response.statusText).toBe('Created');
    expect(response.url).toBe('https://api.github.com/final');
    expect(response.headers.get('x-trace')).toBe('t1');
    // Nothing is read before the page asks.
    expect(shell.commands()).not.toContain('plugin:http|fetch_read_body');
    await expect(response.json()).resolves.toEqual({ a: 1 });
    expect(shell.calls.slice(2)).toEqual(
      Array.from({ length: 3 }, () => ({ command: 'plugin:http|fetch_read_body', args: { rid: 8 } })),
    );
  });

  it.each<[string, RequestInit, unknown]>([
    ['no body as null', {}, null],
    ['bytes as numbers', { method: 'PUT', body: new Uint8Array([0, 255, 7]) }, [0, 255, 7]],
    ['form fields as their encoded bytes', { method: 'POST', body: new URLSearchParams({ a: 'b c' }) }, [
      ...new TextEncoder().encode('a=b+c'),
    ]],
  ])('sends %s', async (_label, init, data) => {
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => answer(),
      'plugin:http|fetch_read_body': bodyOf([]),
    });
    await shell.fetch('https://api.github.com/x', init);
    expect((shell.calls[0]?.args.clientConfig as Args).data).toEqual(data);
  });

  it('rejects with the shell message for a URL off the list, and sends nothing', async () => {
    const message = 'url not allowed on the configured scope: https://example.invalid/';
    const shell = fakeShell({
      'plugin:http|fetch': () => Promise.reject(message),
    });
    const result = shell.fetch('https://example.invalid/');
    await expect(result).rejects.toThrow(TypeError);
    await expect(result).rejects.toThrow(message);
    expect(shell.commands()).toEqual(['plugin:http|fetch']);
  });

  it('rejects with the shell message when sending fails, reading no body', async () => {
    const message = 'url not allowed on the configured scope: https://elsewhere.example/';
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => Promise.reject(message),
    });
    await expect(shell.fetch('https://api.github.com/redirects')).rejects.toThrow(message);
    expect(shell.commands()).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send']);
  });

  it.each<[string, number, string]>([
    ['a status without a body', 204, 'GET'],
    ['a HEAD request', 200, 'HEAD'],
  ])('gives %s a null body and drops the shell side', async (_label, status, method) => {
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => answer({ status, statusText: '', rid: 5 }),
      'plugin:http|fetch_cancel_body': () => null,
    });
    const response = await shell.fetch('https://api.github.com/x', { method });
    expect(response.body).toBeNull();
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:http|fetch_cancel_body', args: { rid: 5 } });
  });

  it('fails the body read with the shell message', async () => {
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => answer(),
      'plugin:http|fetch_read_body': () =>
        Promise.reject('error reading response body for url (https://api.github.com/repos): connection reset'),
    });
    const response = await shell.fetch('https://api.github.com/repos');
    await expect(response.text()).rejects.toThrow('connection reset');
  });
});

describe('aborting', () => {
  it('sends nothing for a signal aborted beforehand', async () => {
    const shell = fakeShell({});
    const controller = new AbortController();
    controller.abort();
    await expect(shell.fetch('https://api.github.com/x', { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(shell.calls).toEqual([]);
  });

  it('cancels a request being sent', async () => {
    const sent = deferred<unknown>();
    const shell = fakeShell({
      'plugin:http|fetch': () => 4,
      'plugin:http|fetch_send': () => sent.promise,
      'plugin:http|fetch_cancel': () => {
        sent.reject('request to https://api.github.com/slow was cancelled');
        return null;
      },
    });
    const controller = new AbortController();
    const result = shell.fetch('https://api.github.com/slow', { signal: controller.signal });
    await vi.waitFor(() => expect(shell.commands()).toContain('plugin:http|fetch_send'));
    controller.abort();
    await expect(result).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:http|fetch_cancel', args: { rid: 4 } });
  });

  it('drops a body that arrives after the abort', async () => {
    const sent = deferred<unknown>();
    const shell = fakeShell({
      'plugin:http|fetch': () => 4,
      'plugin:http|fetch_send': () => sent.promise,
      // The answer was already on its way when the cancel came.
      'plugin:http|fetch_cancel': () => Promise.reject('no HTTP request with id 4'),
      'plugin:http|fetch_cancel_body': () => null,
    });
    const controller = new AbortController();
    const result = shell.fetch('https://api.github.com/slow', { signal: controller.signal });
    await vi.waitFor(() => expect(shell.commands()).toContain('plugin:http|fetch_send'));
    controller.abort();
    sent.resolve(answer({ rid: 9 }));
    await expect(result).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:http|fetch_cancel_body', args: { rid: 9 } });
  });

  it('drops the body mid-way and fails the read in progress', async () => {
    const chunks = ['first', 'never'];
    const held = deferred<unknown>();
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => answer({ rid: 6 }),
      'plugin:http|fetch_read_body': () => (chunks.length === 2 ? base64(chunks.shift() ?? '') : held.promise),
      'plugin:http|fetch_cancel_body': () => {
        held.reject('request to https://api.github.com/repos was cancelled');
        return null;
      },
    });
    const controller = new AbortController();
    const response = await shell.fetch('https://api.github.com/repos', { signal: controller.signal });
    const reader = response.body!.getReader();
    const first = await reader.read();
    expect(new TextDecoder().decode(first.value)).toBe('first');
    const second = reader.read();
    await vi.waitFor(() =>
      expect(shell.commands().filter((command) => command === 'plugin:http|fetch_read_body')).toHaveLength(2),
    );
    controller.abort();
    await expect(second).rejects.toMatchObject({ name: 'AbortError' });
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:http|fetch_cancel_body', args: { rid: 6 } });
  });

  it('drops the body when the page cancels its reader', async () => {
    const shell = fakeShell({
      'plugin:http|fetch': () => 1,
      'plugin:http|fetch_send': () => answer({ rid: 7 }),
      'plugin:http|fetch_read_body': bodyOf(['one', 'two']),
      'plugin:http|fetch_cancel_body': () => null,
    });
    const response = await shell.fetch('https://api.github.com/repos');
    const reader = response.body!.getReader();
    await reader.read();
    await reader.cancel();
    expect(shell.commands().filter((command) => command === 'plugin:http|fetch_read_body')).toHaveLength(1);
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:http|fetch_cancel_body', args: { rid: 7 } });
  });
});
