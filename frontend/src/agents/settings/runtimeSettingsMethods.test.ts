/// <reference types="node" />
// The runtime's settings methods, loaded from the runtime script folder: LM Studio's connection
// test against a loopback server, the server control's refusals, and the plugin and permission
// methods naming method and agent where no adapter offers them.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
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
    if (request.url?.startsWith('/failing/')) {
      response.writeHead(500).end('internal detail the user must not see');
      return;
    }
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
    ['the right key', { apiKey: 'sk-right', path: '' }, { ok: true, message: 'Connected to LM Studio: 2 models available.' }],
    ['a wrong key', { apiKey: 'sk-wrong', path: '' }, { ok: false, message: 'LM Studio refused the API key. Check the key, or clear it if the server needs none, then test again.' }],
    ['no key', { apiKey: null, path: '' }, { ok: false, message: 'LM Studio refused the API key. Check the key, or clear it if the server needs none, then test again.' }],
    [
      'a server that fails its model list',
      { apiKey: null, path: 'failing/' },
      { ok: false, message: 'LM Studio could not list its models. Check that its server is running and a model is available, then test again.' },
    ],
  ])('tests the connection with %s', async (_name, { path: under, ...params }, expected) => {
    expect(await methods.provider_lmstudio_test_connection!({ baseUrl: `${base}/${under}`, ...params })).toEqual(expected);
  });

  it('reports an unreachable server as a failed test, not a failure of the method', async () => {
    const reply = (await methods.provider_lmstudio_test_connection!({ baseUrl: 'http://127.0.0.1:9', apiKey: null })) as { ok: boolean; message: string };
    expect(reply.ok).toBe(false);
    expect(reply.message).toBe('Could not reach LM Studio at http://127.0.0.1:9. Check that its server is running and the address is right, then test again.');
  });

  it.each([
    ['provider_plugin_catalog', { runtimeId: 'lmstudio' }, 'provider_plugin_catalog: agent lmstudio is not offered by this runtime'],
    ['provider_plugin_change', { runtimeId: 'grok', action: 'enable', nativeId: 'x' }, 'provider_plugin_change: agent grok has no plugin reader here: the Grok plugin files are not read yet'],
    ['provider_plugin_details', { runtimeId: 'grok' }, 'provider_plugin_details: agent grok has no plugin reader here: the Grok plugin files are not read yet'],
    ['provider_plugin_change', { runtimeId: 'codex', action: 'toggle', nativeId: 'x' }, 'action must be "enable" or "disable"'],
    ['provider_plugin_change', { runtimeId: 'codex', action: 'enable' }, 'nativeId must name a plugin'],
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

  // Codex's files as the pinned CLI writes them on `codex plugin marketplace add` and `plugin add`.
  describe("Codex's plugins", () => {
    let home: string;
    const saved = { HOME: process.env.HOME, CODEX_HOME: process.env.CODEX_HOME };
    const config = () => readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8');
    const scope = { runtimeId: 'codex', cwd: '.', agentAccountId: null };
    beforeAll(() => {
      home = mkdtempSync(path.join(tmpdir(), 'codex-plugins-'));
      process.env.HOME = home;
      delete process.env.CODEX_HOME;
      for (const name of ['tidy', 'spare']) {
        const root = path.join(home, '.codex/plugins/cache/fixture-market', name, '1.2.0');
        mkdirSync(path.join(root, '.codex-plugin'), { recursive: true });
        mkdirSync(path.join(root, 'skills', `${name}-up`), { recursive: true });
        writeFileSync(path.join(root, '.codex-plugin/plugin.json'), JSON.stringify({ name, version: '1.2.0', description: `The ${name} plugin`, author: { name: 'Tidy Devs' }, skills: './skills/' }));
      }
      writeFileSync(
        path.join(home, '.codex/config.toml'),
        '[marketplaces.fixture-market]\nsource_type = "local"\nsource = "/somewhere"\n\n[plugins."tidy@fixture-market"]\nenabled = true\n\n[plugins."spare@fixture-market"]\nenabled = true\n',
      );
    });
    afterAll(() => {
      process.env.HOME = saved.HOME;
      if (saved.CODEX_HOME !== undefined) process.env.CODEX_HOME = saved.CODEX_HOME;
      rmSync(home, { recursive: true, force: true });
    });

    it('lists them, switches one flag only, and refuses a plugin it did not list', async () => {
      const catalog = (await methods.provider_plugin_catalog!({ ...scope, forceRefresh: false })) as { items: { nativeId: string; enabled: boolean; components: string[] }[] };
      expect(catalog.items.map((p) => [p.nativeId, p.enabled, p.components])).toEqual([
        ['spare@fixture-market', true, ['skills']],
        ['tidy@fixture-market', true, ['skills']],
      ]);
      const before = config();
      await expect(methods.provider_plugin_change!({ ...scope, nativeId: 'ghost@fixture-market', action: 'disable', scope: 'user' })).rejects.toThrow(
        'That plugin is not installed for Codex here. Refresh the list and try again.',
      );
      expect(config()).toBe(before);
      const changed = (await methods.provider_plugin_change!({ ...scope, nativeId: 'tidy@fixture-market', action: 'disable', scope: 'user' })) as { enabled: boolean; actions: string[] };
      expect(changed).toMatchObject({ enabled: false, actions: ['enable'] });
      expect(config()).toBe(before.replace('[plugins."tidy@fixture-market"]\nenabled = true', '[plugins."tidy@fixture-market"]\nenabled = false'));
      expect(await methods.provider_plugin_details!({ ...scope, nativeId: 'tidy@fixture-market' })).toEqual({ text: 'tidy — component inventory\nSkills (1): tidy-up' });
    });

    it.each([
      ['an account without a sign-in folder', 'work-1', 'This account has no sign-in folder yet. Sign in to it, then refresh.'],
      ['an account id that climbs out of the account folders', '../../etc', 'That account is not one this runtime knows.'],
    ])('refuses %s', async (_name, agentAccountId, message) => {
      await expect(methods.provider_plugin_catalog!({ ...scope, agentAccountId, forceRefresh: false })).rejects.toThrow(message);
    });

    it("reads an added account's own folder", async () => {
      const root = path.join(home, '.tavro/agent-accounts/work-2/codex');
      mkdirSync(root, { recursive: true });
      expect(await methods.provider_plugin_catalog!({ ...scope, agentAccountId: 'work-2', forceRefresh: false })).toEqual({ items: [], complete: true, note: null });
    });
  });
});
