// The two key validators against a loopback server standing in for the providers, with the
// runtime's own fetch.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { startLoopbackServer } from '../test/loopbackServer';
import { createKeyValidators } from './ProvidersSection';

let server: Awaited<ReturnType<typeof startLoopbackServer>>;
let status = 200;
beforeAll(async () => {
  server = await startLoopbackServer(() => ({ status, body: '{}' }));
});
afterAll(() => server.close());
afterEach(() => {
  server.requests.length = 0;
  vi.restoreAllMocks();
});

const loopbackFetch = (input: string, init?: RequestInit) => globalThis.fetch(input, init);

describe('the key validators', () => {
  it.each([
    ['anthropic', 200, true],
    ['anthropic', 400, true],
    ['anthropic', 401, false],
    ['openai', 200, true],
    ['openai', 400, false],
    ['openai', 401, false],
  ] as const)('%s answering %d is valid: %s', async (provider, answer, valid) => {
    status = answer;
    const validators = createKeyValidators(loopbackFetch, { anthropic: `${server.origin}/anthropic`, openai: `${server.origin}/openai` });
    expect(await validators[provider]!('sk-test-key')).toBe(valid);
    const request = server.requests[0]!;
    if (provider === 'anthropic') {
      expect(request).toMatchObject({ method: 'POST', path: '/anthropic/messages' });
      expect(request.headers).toMatchObject({ 'x-api-key': 'sk-test-key', 'anthropic-version': '2023-06-01', 'content-type': 'application/json' });
      expect(JSON.parse(request.body)).toEqual({ model: 'claude-3-haiku-20240307', messages: [{ role: 'user', content: 'Hi' }], max_tokens: 1 });
    } else {
      expect(request).toMatchObject({ method: 'GET', path: '/openai/models' });
      expect(request.headers.authorization).toBe('Bearer sk-test-key');
    }
  });

  it('takes an unreachable provider as an invalid key and logs nothing', async () => {
    const logged = [vi.spyOn(console, 'error'), vi.spyOn(console, 'warn'), vi.spyOn(console, 'log')];
    const validators = createKeyValidators(loopbackFetch, { anthropic: 'http://127.0.0.2:9/v1', openai: 'http://127.0.0.2:9/v1' });
    expect(await validators.anthropic!('sk-secret')).toBe(false);
    expect(await validators.openai!('sk-secret')).toBe(false);
    for (const spy of logged) expect(spy).not.toHaveBeenCalled();
  });
});

