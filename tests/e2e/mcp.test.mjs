// Local MCP servers and toolsets end to end. A fixture resource folder holds the browser-automation
// server's script, here the SDK test server of tests/mcp/servers: signing in connects it by itself
// and its tools are listed; Settings shows it with the resolved command under "MCP Servers", and
// switching it "Off" survives a reload. A server added through the "Add server" form connects at
// once, keeps its arguments whole and survives a restart; one that cannot start shows its error
// and leaves the others alone. A toolset made from a catalog publisher lists it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, waitFor } from './webdriver.mjs';

const xdotool = async (...args) => (await promisify(execFile)('xdotool', args)).stdout.trim();
// The shown top-level windows of the X server; search exits non-zero while there is none.
const visibleWindows = () => xdotool('search', '--onlyvisible', '--name', '.*').then((out) => out.split('\n').filter(Boolean), () => []);

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const servers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../mcp/servers');

const kAccount = {
  email: 'mia@mcp.test',
  password: 'local servers please',
  user_id: 'user-mia',
  name: 'Mia Chen',
  org_id: 'org-mcp',
  org_name: 'MCP',
};
const kPublishers = [
  { id: 'pub-1', slug: 'acme-crm', name: 'Acme CRM', description: 'Sales records', oauth_provider_id: 'google' },
  { id: 'pub-2', slug: 'weather', name: 'Weather', description: 'Forecasts' },
];

function freshEnv() {
  const home = mkdtempSync(path.join(process.env.HOME, 'mcp-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
  };
  for (const folder of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) {
    mkdirSync(env[folder], { recursive: true });
  }
  // The resource folder: the script where the search looks first, beside the SDK it needs.
  const resources = path.join(home, 'Resources');
  const serverDir = path.join(resources, 'mcp-servers', 'playwright-stealth');
  mkdirSync(path.join(serverDir, 'dist'), { recursive: true });
  copyFileSync(path.join(servers, 'sdk_server.mjs'), path.join(serverDir, 'dist', 'index.js'));
  writeFileSync(path.join(serverDir, 'package.json'), JSON.stringify({ type: 'module' }));
  symlinkSync(path.join(servers, 'node_modules'), path.join(serverDir, 'node_modules'));
  // The same server for the add form, in a folder whose name has a blank in it.
  const added = path.join(home, 'My Servers');
  mkdirSync(added);
  copyFileSync(path.join(servers, 'sdk_server.mjs'), path.join(added, 'sdk server.mjs'));
  writeFileSync(path.join(added, 'package.json'), JSON.stringify({ type: 'module' }));
  symlinkSync(path.join(servers, 'node_modules'), path.join(added, 'node_modules'));
  return {
    env: { ...env, TAVRO_TEST_RESOURCE_DIR: resources },
    script: path.join(serverDir, 'dist', 'index.js'),
    addedScript: path.join(added, 'sdk server.mjs'),
  };
}

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

async function element(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  const id = found.value && Object.values(found.value)[0];
  assert.ok(typeof id === 'string', `no element ${selector}: ${JSON.stringify(found.value)}`);
  return id;
}
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);
const textOf = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const typeInto = async (session, selector, text) =>
  session.request('POST', `/element/${await element(session, selector)}/value`, { text });
// Clicks the first element under `scope` matching `selector` whose text is `text`; false when none.
const clickText = (session, scope, selector, text) =>
  session.run(
    `const [scope, selector, text] = arguments;
     const found = [...document.querySelectorAll(scope + ' ' + selector)].find((e) => e.textContent.trim() === text);
     found?.click();
     return found !== undefined;`,
    scope,
    selector,
    text,
  );

async function signIn(session) {
  await waitFor(() => present(session, 'button.sign-in'), { what: 'the signed-out title bar' });
  await session.request('POST', `/element/${await element(session, 'button.sign-in')}/click`, {});
  const panel = '.slide-panel[data-panel="account"]';
  await waitFor(() => present(session, `${panel} input[type="email"]`), { what: 'the sign-in form' });
  await typeInto(session, `${panel} input[type="email"]`, kAccount.email);
  await typeInto(session, `${panel} input[type="password"]`, kAccount.password);
  await session.request('POST', `/element/${await element(session, `${panel} button[type="submit"]`)}/click`, {});
  await waitFor(async () => !(await present(session, 'button.sign-in')), { what: 'the signed-in shell', timeoutMs: 30000 });
}

// One section of the settings panel at a time: its entry in the side column shows it.
async function openSection(session, id) {
  const entry = `.settings-nav-item[data-section="${id}"]`;
  await waitFor(() => present(session, entry), { what: `the settings entry ${id}` });
  await session.run(`document.querySelector(arguments[0]).click()`, entry);
}

// The settings panel is kept open across reloads by the shell's stored panel.
async function openSettings(session) {
  await session.run(`localStorage.setItem('tavro:slide_panel', 'settings')`);
  await session.refresh();
  await session.waitForApp();
  await openSection(session, 'connectors');
  await waitFor(() => present(session, '[data-testid="mcp-servers"] [data-server="playwright"]'), {
    what: 'the MCP Servers block',
  });
}

describe('local MCP servers and toolsets', () => {
  let driver;
  let session;
  let fixture;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/publishers', {
      publishers: kPublishers,
      connections: [{ id: 'c1', provider_slug: 'google', is_valid: true }],
    });
    fixture = freshEnv();
    driver = await Driver.start(fixture.env);
    session = await driver.session(binary);
    await session.waitForApp();
    await signIn(session);
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('connects the fixture server on its first use, its settings row opened, and lists its tools', async () => {
    assert.deepEqual((await session.invoke('mcp_list_connected')).value, []);
    await openSettings(session);
    await waitFor(
      async () => {
        const listed = await session.invoke('mcp_list_connected');
        return listed.kind === 'resolve' && listed.value.includes('playwright');
      },
      { what: 'the "playwright" server connected on its first use', timeoutMs: 30000 },
    );
    const tools = await session.invoke('mcp_list_tools', { serverName: 'playwright' });
    assert.equal(tools.kind, 'resolve', JSON.stringify(tools));
    assert.deepEqual(
      tools.value.map((tool) => [tool.name, tool.description]),
      [['echo', 'Echoes its text']],
    );
  });

  it('shows the resolved command under "MCP Servers" and keeps "Off" through a reload', async () => {
    await openSettings(session);
    const row = '[data-testid="mcp-servers"] [data-server="playwright"]';
    // The row shows the stored default until the auto-connect's resolved path is saved.
    const expected = `Command: node ${fixture.script}`;
    await waitFor(async () => (await textOf(session, `${row} .mcp-server-detail`)) === expected, {
      what: 'the resolved command',
    });
    assert.equal(await textOf(session, `${row} .mcp-server-detail`), expected);
    const connected = async () => (await session.invoke('mcp_is_connected', { serverName: 'playwright' })).value === true;
    assert.equal(await connected(), true);
    assert.equal(await session.run(`return document.querySelector(arguments[0]).getAttribute('aria-label')`, `${row} .mcp-toggle`), 'playwright On');
    assert.ok(await clickText(session, row, 'button', 'On'));
    await waitFor(async () => (await textOf(session, `${row} .mcp-toggle`)) === 'Off', { what: 'the server switched off' });
    // Off takes the server away at once, not at the next start.
    await waitFor(async () => !(await connected()), { what: 'the switched-off server disconnected' });
    const tools = await session.invoke('mcp_list_connected');
    assert.equal(tools.value.includes('playwright'), false);
    await openSettings(session);
    assert.equal(await textOf(session, `${row} .mcp-toggle`), 'Off');
    const stored = await session.invoke('get_setting', { store: 'settings.json', key: 'mcp' });
    assert.equal(JSON.parse(stored.value).servers.find((server) => server.name === 'playwright').enabled, false);
    // On connects it again, its tools with it.
    assert.ok(await clickText(session, row, 'button', 'Off'));
    await waitFor(() => connected(), { what: 'the switched-on server connected', timeoutMs: 30000 });
    await waitFor(async () => ((await textOf(session, `${row} .mcp-server-status`)) ?? '').startsWith('Connected'), { what: 'its row connected' });
    const listed = await session.invoke('mcp_list_tools', { serverName: 'playwright' });
    assert.deepEqual(listed.value.map((tool) => tool.name), ['echo']);
  });

  it('adds a local server through the form, connects it at once, and keeps it through a restart', async () => {
    await openSettings(session);
    const form = '[data-testid="mcp-add-server"]';
    // Each field emptied as a user would, all of it selected and deleted: the driver's own clear
    // empties the box without always telling React, whose next render put the old text back under
    // the new ("nodenode"). The form is sent once every field reads as typed.
    const valueOf = (field) => session.run(`return document.querySelector(arguments[0])?.value ?? null`, `${form} ${field}`);
    const fill = async (name, command, args) => {
      for (const [field, text] of [['input[name="name"]', name], ['input[name="command"]', command], ['textarea[name="args"]', args]]) {
        await typeInto(session, `${form} ${field}`, '\uE009a\uE000\uE017');
        await waitFor(async () => (await valueOf(field)) === '', { what: `${field} emptied` });
        if (text !== '') await typeInto(session, `${form} ${field}`, text);
      }
      for (const [field, text] of [['input[name="name"]', name], ['input[name="command"]', command], ['textarea[name="args"]', args]]) {
        await waitFor(async () => (await valueOf(field)) === text, { what: `${field} holding what was typed` });
      }
      await session.click(`${form} button[type="submit"]`);
    };
    const stored = async () => JSON.parse((await session.invoke('get_setting', { store: 'settings.json', key: 'mcp' })).value).servers;
    const connected = async (name) => (await session.invoke('mcp_is_connected', { serverName: name })).value === true;

    // A taken name stores nothing and says why.
    await fill('playwright', 'node', fixture.addedScript);
    await waitFor(async () => (await textOf(session, `${form} [role="alert"]`)) === 'A server named "playwright" already exists.', {
      what: 'the taken name refused',
    });
    assert.deepEqual((await stored()).map((server) => server.name), ['playwright']);

    // The path has a blank in it: one line, one argument.
    await fill('sdk', 'node', fixture.addedScript);
    await waitFor(() => connected('sdk'), { what: 'the added server connected without a new sign-in', timeoutMs: 30000 });
    const row = '[data-testid="mcp-servers"] [data-server="sdk"]';
    assert.equal(await textOf(session, `${row} .mcp-server-detail`), `Command: node ${fixture.addedScript}`);
    assert.equal(await present(session, `${form} [role="alert"]`), false);
    const tools = await session.invoke('mcp_list_tools', { serverName: 'sdk' });
    assert.deepEqual(tools.value.map((tool) => tool.name), ['echo']);
    assert.deepEqual((await stored()).find((server) => server.name === 'sdk'), {
      name: 'sdk',
      type: 'local',
      enabled: true,
      autoConnect: true,
      command: 'node',
      args: [fixture.addedScript],
    });

    // A server that cannot start stays listed with its error; the one added before keeps running.
    await fill('broken', path.join(fixture.env.HOME, 'no-such-server'), '');
    const brokenRow = '[data-testid="mcp-servers"] [data-server="broken"]';
    await waitFor(async () => ((await textOf(session, `${brokenRow} .mcp-server-error`)) ?? '') !== '', {
      what: 'the failed connection shown on its row',
      timeoutMs: 30000,
    });
    assert.equal(await connected('broken'), false);
    assert.equal(await connected('sdk'), true);
    assert.equal(await present(session, `${row} .mcp-server-error`), false);

    // A restart keeps the entry, and the sign-in it keeps connects it again.
    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => connected('sdk'), { what: 'the added server connected after the restart', timeoutMs: 60000 });
    await openSettings(session);
    assert.equal(await textOf(session, `${row} .mcp-server-detail`), `Command: node ${fixture.addedScript}`);

    // Remove takes it away, from the list, the settings and the connections.
    const shown = await visibleWindows();
    await session.click(`${row} .mcp-remove`);
    // The confirmation is the desktop's own dialog: the window that was not there before; Return
    // takes its default answer, OK.
    const dialog = await waitFor(async () => (await visibleWindows()).find((window) => !shown.includes(window)) ?? null, {
      what: 'the remove confirmation',
    });
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', '--clearmodifiers', 'Return');
    await waitFor(async () => !(await present(session, row)), { what: 'the row gone' });
    assert.deepEqual((await stored()).map((server) => server.name), ['playwright', 'broken']);
    await waitFor(async () => !(await connected('sdk')), { what: 'the removed server disconnected' });
  });

  it('makes a toolset from a catalog publisher and lists it', async () => {
    await openSection(session, 'toolsets');
    const section = '[data-testid="toolsets"]';
    await waitFor(() => present(session, section), { what: 'the Toolsets section' });
    assert.ok(await clickText(session, section, 'button', '+ New Toolset'));
    // Dialogs show in the layer over the whole window, not inside the section.
    const dialog = `#dialog-layer [role="dialog"]`;
    await waitFor(async () => (await textOf(session, dialog))?.includes('Acme CRM'), { what: 'the catalog in the dialog' });
    await typeInto(session, `${dialog} input[placeholder="e.g., Sales Research"]`, 'Sales');
    await session.setControls(
      `const input = [...document.querySelectorAll(arguments[0] + ' li label')].find((l) => l.textContent.includes('Acme CRM')).querySelector('input');
       if (!input.checked) input.click();
       return input.checked;`,
      'Acme CRM chosen',
      dialog,
    );
    assert.ok(await clickText(session, dialog, 'button', 'Create Toolset'));
    const card = `${section} [data-toolset="Sales"]`;
    await waitFor(() => present(session, card), { what: 'the new toolset' });
    assert.match(await textOf(session, card), /1 publisher/);
    const chip = await session.run(
      `const chip = document.querySelector(arguments[0] + ' [data-publisher="acme-crm"]');
       return chip && { text: chip.firstChild.textContent, title: chip.title };`,
      card,
    );
    assert.deepEqual(chip, { text: 'Acme CRM', title: 'Connected' });
  });
});
