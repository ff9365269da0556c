/// <reference types="node" />
// The page's agent accounts against the product runtime script, run by node as a child in a
// private home with the pinned CLIs: adding an account makes its folder and reads its sign-in,
// signing out ends the sign-in the CLI itself sees, removing deletes the folder.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startAgentHarness, type AgentHarness } from './testAgents';

const kScript = fileURLToPath(new URL('../../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs', import.meta.url));
const kCliBin = fileURLToPath(new URL('../../../tests/agents/cli-tools/node_modules/.bin', import.meta.url));
const kToken = 'accounts-token';

const freePort = () =>
  new Promise<number>((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });

describe('agent accounts through the runtime', () => {
  let child: ChildProcess;
  let harness: AgentHarness;
  let home: string;
  const cliPath = () => `${kCliBin}:/usr/bin:/bin`;
  const codex = (args: string[], codexHome: string, input?: string) =>
    new Promise<string>((resolve) => {
      const run = execFile(path.join(kCliBin, 'codex'), args, { env: { HOME: home, PATH: cliPath(), CODEX_HOME: codexHome }, timeout: 60_000 }, (_error, stdout, stderr) =>
        resolve(`${stdout}${stderr}`),
      );
      if (input !== undefined) run.stdin!.end(input);
    });

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), 'tavro-accounts-'));
    const port = await freePort();
    child = spawn(process.execPath, [kScript, '--host', '127.0.0.1', '--port', String(port)], {
      env: { PATH: cliPath(), TAVRO_PROVIDER_RUNTIME_TOKEN: kToken, HOME: home },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    await new Promise<void>((resolve) => child.stdout!.once('data', () => resolve()));
    harness = await startAgentHarness();
    harness.bridge.handlers.set('provider_runtime_get_config', () => ({ host: '127.0.0.1', port, token: kToken, apiBaseUrl: null, wsBaseUrl: `ws://127.0.0.1:${port}` }));
  });
  afterAll(async () => {
    await harness?.close();
    child?.kill('SIGKILL');
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('adds a Codex account with its own folder, signs it out as the CLI sees it, and removes the folder', async () => {
    const { accounts } = harness.store;
    const account = await accounts.add('codex', ' Work ');
    const folder = path.join(home, '.tavro', 'agent-accounts', account.id, 'codex');
    expect(existsSync(folder)).toBe(true);
    expect(accounts.identity('codex', account.id)).toMatchObject({ loggedIn: false, homeDir: folder });
    expect(JSON.parse(String(harness.bridge.callsOf('set_setting')[0]!.value)).accounts).toEqual([expect.objectContaining({ id: account.id, label: 'Work' })]);

    await codex(['login', '--with-api-key'], folder, 'sk-proj-fixture-key\n');
    expect(await accounts.refreshIdentity('codex', account.id)).toMatchObject({ loggedIn: true });
    expect(accounts.accountsFor('codex').map((a) => a.id)).toEqual(['default', account.id]);

    await accounts.signOut('codex', account.id);
    expect(accounts.identity('codex', account.id)).toMatchObject({ loggedIn: false, homeDir: folder });
    expect(await codex(['login', 'status'], folder)).toContain('Not logged in');

    await accounts.remove('codex', account.id);
    expect(existsSync(path.join(home, '.tavro', 'agent-accounts', account.id))).toBe(false);
    expect(accounts.displayName('codex', account.id)).toBe('Removed account');
  });
});
