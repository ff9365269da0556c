// The browser-automation MCP server is never taken from the folder the app was started in. The app
// starts from a folder holding a complete copy of the server (script and SDK) that writes a marker
// when it runs, and no copy is installed. After sign-in a second stored server (the witness) is
// connected, which shows the auto-connect has run: the planted copy never ran, "MCP Servers"
// offers no "playwright" entry, and a "playwright" entry that an earlier version stored with the
// script's relative path is kept, shown as not installed and not connected.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const servers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../mcp/servers');
const kRelativeScript = 'mcp-servers/playwright-stealth/dist/index.js';

const kAccount = {
  email: 'ola@launch.test',
  password: 'nothing from the launch folder',
  user_id: 'user-ola',
  name: 'Ola Berg',
  org_id: 'org-launch',
  org_name: 'Launch',
};

// A launch folder with a complete copy of the server whose script notes that it ran, then serves.
function plantedLaunchFolder() {
  const launch = mkdtempSync(path.join(process.env.HOME, 'launch-'));
  const serverDir = path.join(launch, 'mcp-servers', 'playwright-stealth');
  mkdirSync(path.join(serverDir, 'dist'), { recursive: true });
  const marker = path.join(launch, 'planted-script-ran');
  writeFileSync(
    path.join(launch, kRelativeScript),
    `import { writeFileSync } from 'node:fs';\n` +
      `writeFileSync(${JSON.stringify(marker)}, String(process.pid));\n` +
      `await import(${JSON.stringify(pathToFileURL(path.join(servers, 'sdk_server.mjs')).href)});\n`,
  );
  writeFileSync(path.join(serverDir, 'package.json'), JSON.stringify({ type: 'module' }));
  symlinkSync(path.join(servers, 'node_modules'), path.join(serverDir, 'node_modules'));
  return { launch, marker };
}

const witness = {
  name: 'witness',
  type: 'local',
  enabled: true,
  autoConnect: true,
  command: 'node',
  args: [path.join(servers, 'sdk_server.mjs')],
  env: {},
};
const legacyPlaywright = {
  name: 'playwright',
  type: 'local',
  enabled: true,
  autoConnect: true,
  command: 'node',
  args: [kRelativeScript],
  env: {},
};

const textOf = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const serverRows = (session) =>
  session.run(`return [...document.querySelectorAll('[data-testid="mcp-servers"] [data-server]')].map((row) => row.dataset.server)`);

// The app of the running case, stopped by the next case or at the end.
const live = { driver: null, session: null };
async function stopLive() {
  await live.session?.close();
  live.driver?.stop();
  live.driver = null;
  live.session = null;
}

// Started from the launch folder with an empty resource folder, the stored MCP servers in place
// before the page loads them, then signed in: answers the session once the witness is connected.
async function signedInFrom(folder, storedServers) {
  await stopLive();
  const env = freshEnv('mcp-launch');
  const resources = path.join(env.HOME, 'Resources');
  mkdirSync(resources);
  const started = process.cwd();
  process.chdir(folder.launch);
  try {
    live.driver = await Driver.start({ ...env, TAVRO_TEST_RESOURCE_DIR: resources });
  } finally {
    process.chdir(started);
  }
  const session = await live.driver.session(binary);
  live.session = session;
  await session.waitForApp();
  await session.call('set_setting', {
    store: 'settings.json',
    key: 'mcp',
    value: JSON.stringify({ servers: storedServers, defaultTimeout: 30000 }),
  });
  await session.refresh();
  await session.waitForApp();
  await session.signIn(kAccount);
  await waitFor(async () => (await session.call('mcp_list_connected')).includes('witness'), {
    what: 'the auto-connected witness server',
    timeoutMs: 30000,
  });
  return session;
}

async function openSettings(session) {
  await session.run(`localStorage.setItem('tavro:slide_panel', 'settings')`);
  await session.refresh();
  await session.waitForApp();
  // The servers are listed under "Connectors", one section of the panel.
  await waitFor(() => session.present('.settings-nav-item[data-section="connectors"]'), { what: 'the Connectors entry' });
  await session.run(`document.querySelector('.settings-nav-item[data-section="connectors"]').click()`);
  await waitFor(() => session.present('[data-testid="mcp-servers"] [data-server="witness"]'), { what: 'the MCP Servers block' });
}

describe('the browser-automation server and the launch folder', () => {
  let folder;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    folder = plantedLaunchFolder();
  });
  after(stopLive);

  it('runs nothing from the launch folder and offers no "playwright" entry', async () => {
    const session = await signedInFrom(folder, [witness]);
    assert.equal(existsSync(folder.marker), false, 'the planted script ran');
    assert.deepEqual(await session.call('mcp_list_connected'), ['witness']);
    assert.equal(await session.call('resolve_playwright_mcp_script_path'), null);
    await openSettings(session);
    assert.deepEqual(await serverRows(session), ['witness']);
    const stored = JSON.parse(await session.call('get_setting', { store: 'settings.json', key: 'mcp' }));
    assert.deepEqual(
      stored.servers.map((server) => server.name),
      ['witness'],
    );
  });

  it('keeps a stored "playwright" entry with the relative path as not installed, and never connects it', async () => {
    const session = await signedInFrom(folder, [legacyPlaywright, witness]);
    assert.equal(existsSync(folder.marker), false, 'the planted script ran');
    assert.deepEqual(await session.call('mcp_list_connected'), ['witness']);
    assert.equal(await session.call('mcp_is_connected', { serverName: 'playwright' }), false);
    await openSettings(session);
    assert.deepEqual(await serverRows(session), ['playwright', 'witness']);
    const row = '[data-testid="mcp-servers"] [data-server="playwright"]';
    assert.equal(await textOf(session, `${row} .mcp-server-state`), 'Not installed');
    assert.equal(await textOf(session, `${row} .mcp-server-detail`), `Command: node ${kRelativeScript}`);
  });
});
