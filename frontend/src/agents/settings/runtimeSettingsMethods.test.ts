/// <reference types="node" />
// The runtime's settings methods, loaded from the runtime script folder: LM Studio's connection
// test against a loopback server, the server control's refusals, and the plugin and permission
// methods naming method and agent where no adapter offers them.
import { createServer, type Server } from 'node:http';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

type Methods = Record<string, (params: Record<string, unknown>) => Promise<unknown>>;
class RuntimeError extends Error {}
let methods: Methods;
let server: Server;
let base: string;

beforeAll(async () => {
  const file = path.resolve(__dirname, '../../../../Resources/embedded-runtime/provider-runtime/settings-methods.mjs');
  const loaded = (await import(/* @vite-ignore */ file)) as { settingsMethods: (errorClass: new (message: string) => Error) => Methods };
  methods = loaded.settingsMethods(RuntimeError);
  server = createServer((request, response) => {
    if (request.headers.authorization !== 'Bearer sk-right') {
      response.writeHead(401).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ data: [{ id: 'a' }, { id: 'b' }] }));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('runtime settings methods', () => {
  it.each([
    ['the right key', { apiKey: 'sk-right' }, { ok: true, message: 'Connected to LM Studio: 2 models available.' }],
    ['a wrong key', { apiKey: 'sk-wrong' }, { ok: false, message: 'LM Studio refused the API key (401).' }],
    ['no key', { apiKey: null }, { ok: false, message: 'LM Studio refused the API key (401).' }],
  ])('tests the connection with %s', async (_name, params, expected) => {
    expect(await methods.provider_lmstudio_test_connection!({ baseUrl: `${base}/`, ...params })).toEqual(expected);
  });

  it('reports an unreachable server as a failed test, not a failure of the method', async () => {
    const reply = (await methods.provider_lmstudio_test_connection!({ baseUrl: 'http://127.0.0.1:9', apiKey: null })) as { ok: boolean; message: string };
    expect(reply.ok).toBe(false);
    expect(reply.message).toMatch(/^Could not reach LM Studio at http:\/\/127\.0\.0\.1:9: /);
  });

  it.each([
    ['provider_plugin_catalog', { runtimeId: 'codex' }, 'provider_plugin_catalog: agent codex is not offered by this runtime'],
    ['provider_plugin_change', { runtimeId: 'grok', action: 'enable' }, 'provider_plugin_change: agent grok is not offered by this runtime'],
    ['provider_plugin_details', { runtimeId: 'gemini' }, 'provider_plugin_details: agent gemini is not offered by this runtime'],
    ['provider_get_permission_catalog', { agentType: 'lmstudio' }, 'provider_get_permission_catalog: agent lmstudio runs no tools and has no approval modes'],
    ['provider_lmstudio_start_server', { baseUrl: 'http://192.168.1.5:1234' }, 'provider_lmstudio_start_server: only a server on this computer (a localhost address) can be started or stopped'],
    ['provider_lmstudio_stop_server', { baseUrl: 'http://localhost.evil.example:1234' }, 'provider_lmstudio_stop_server: only a server on this computer (a localhost address) can be started or stopped'],
  ])('%s refuses with a text naming method and agent', async (method, params, message) => {
    const failure = await methods[method]!(params).then(
      () => null,
      (error: unknown) => error,
    );
    expect(failure).toBeInstanceOf(RuntimeError);
    expect((failure as Error).message).toBe(message);
  });

  it.each([
    ['claude-code', { approvalPolicy: 'on-request', sandboxMode: 'workspace-write', networkEnabled: true }, 'default', 6],
    ['claude-code', { approvalPolicy: 'never', sandboxMode: 'full-access', networkEnabled: true }, 'bypassPermissions', 6],
    ['claude-code', { approvalPolicy: 'never', sandboxMode: 'read-only', networkEnabled: false }, 'plan', 6],
    ['codex', { approvalPolicy: 'untrusted', sandboxMode: 'workspace-write', networkEnabled: true }, 'untrusted', 3],
    ['codex', { approvalPolicy: 'on-failure', sandboxMode: 'workspace-write', networkEnabled: true }, 'on-request', 3],
    ['codex', {}, 'on-request', 3],
    ['gemini', { approvalPolicy: 'never' }, 'yolo', 3],
    ['gemini', { approvalPolicy: 'on-request' }, 'default', 3],
  ])('answers the %s modes, the default for %j', async (agentType, settings, defaultModeId, count) => {
    const reply = (await methods.provider_get_permission_catalog!({ agentType, ...settings })) as {
      modes: { modeId: string; name: string; description: string }[];
      defaultModeId: string;
    };
    expect(reply.defaultModeId).toBe(defaultModeId);
    expect(reply.modes).toHaveLength(count);
    expect(reply.modes.map((m) => m.modeId)).toContain(defaultModeId);
    for (const mode of reply.modes) expect(mode.name !== '' && mode.description !== '').toBe(true);
  });

  it.each(['grok', 'claude-codex', undefined])('refuses the modes of %s, which this runtime does not start', async (agentType) => {
    await expect(methods.provider_get_permission_catalog!({ agentType })).rejects.toThrow(`provider_get_permission_catalog: agent ${agentType ?? '(none)'} is not offered by this runtime`);
  });

  it('refuses to start a local server when LM Studio is not installed', async () => {
    const saved = process.env.PATH;
    process.env.PATH = '/nonexistent';
    try {
      await expect(methods.provider_lmstudio_start_server!({ baseUrl: 'http://localhost:1234' })).rejects.toThrow(
        "provider_lmstudio_start_server: agent lmstudio offers no server control here: LM Studio's lms command is not installed",
      );
    } finally {
      process.env.PATH = saved;
    }
  });
});
