// The settings panel in the real window, signed in against the vendor stand-in: Ctrl+, opens it on
// "Window"; History Limit and Default Model reach settings.json; Light appearance changes the root
// class and holds through a restart; a shortcut recorded for "New chat" opens a chat; unticking
// the error reports reaches the backend; Reset All brings the defaults back and leaves an MCP
// server added before.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'settings@acme.test',
  password: 'settings horse battery',
  user_id: 'user-settings',
  name: 'Sam Settings',
  org_id: 'org-settings',
  org_name: 'Settings Org',
};
const kNotesServer = { name: 'notes', type: 'local', enabled: false, autoConnect: false, command: 'node', args: ['notes.js'], env: {} };
const kCtrl = '\uE009';

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

const kPanel = '.slide-panel[data-panel="settings"]';
const stored = async (session, key) => {
  const text = await session.call('get_setting', { store: 'settings.json', key });
  return typeof text === 'string' ? JSON.parse(text) : null;
};
const selected = (session) => session.run(`return document.querySelector('.settings-nav-item[aria-current="page"]')?.dataset.section ?? null`);
async function openSection(session, id) {
  await session.click(`.settings-nav-item[data-section="${id}"]`);
  await waitFor(async () => (await selected(session)) === id, { what: `the ${id} section` });
}
// Ctrl+, works once the shell's key listener is up, which a fresh start reaches a while after its
// first render: pressed again until the panel shows, each press given 2 s to show it.
async function openWithShortcut(session) {
  const shown = () => session.present(`${kPanel} .settings-nav`);
  await waitFor(
    async () => {
      if (await shown()) return true;
      await session.press(kCtrl, ',');
      return waitFor(shown, { what: 'the panel after one press', timeoutMs: 2000 }).catch(() => false);
    },
    { what: 'the settings panel from Ctrl+,', intervalMs: 0, timeoutMs: 30000 },
  );
}
const clickText = (session, scope, text) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
     if (!button) return false; button.click(); return true;`,
    scope,
    text,
  );

describe('the settings panel', () => {
  let driver;
  let session;
  let env;
  let logFile;
  const readLog = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    env = freshEnv('settings');
    logFile = path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    // A local MCP server of the user's own, which no reset of the settings touches.
    const mcp = (await stored(session, 'mcp')) ?? { servers: [], defaultTimeout: 30000 };
    await session.call('set_setting', { store: 'settings.json', key: 'mcp', value: JSON.stringify({ ...mcp, servers: [...mcp.servers, kNotesServer] }) });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'settings.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens on Window with Ctrl+, and stores History Limit and Default Model', async () => {
    await waitFor(async () => !(await session.present(kPanel)), { what: 'no panel open yet' });
    await openWithShortcut(session);
    assert.equal(await selected(session), 'chat');
    assert.equal(await session.run(`return document.querySelector('.settings-body h3')?.textContent`), 'Window Settings');

    // "50" typed on as "500": each keystroke that parses is stored as typed.
    await session.typeInto(`${kPanel} input[aria-label="History Limit"]`, '0');
    await waitFor(async () => (await stored(session, 'app'))?.chatMaxHistoryMessages === 500, { what: 'History Limit stored' });

    await session.click(`${kPanel} .settings-model-picker-button`);
    await waitFor(() => session.run(`return [...document.querySelectorAll('[role="option"] .model-name')].some((n) => n.textContent === 'Tavro Deep')`), {
      what: 'the vendor catalog in the picker',
      timeoutMs: 30000,
    });
    await session.run(`[...document.querySelectorAll('[role="option"]')].find((row) => row.textContent.includes('Tavro Deep')).click()`);
    await waitFor(async () => (await stored(session, 'app'))?.chatDefaultModel === 'tavro/deep', { what: 'Default Model stored' });
    assert.equal(await session.run(`return document.querySelector('.settings-model-picker-button').textContent.trim()`), 'Tavro Deep');
  });

  it('turns Light on at once and keeps it through a restart', async () => {
    await openSection(session, 'appearance');
    await session.click(`${kPanel} [role="radio"][data-value="light"]`);
    await waitFor(() => session.run(`return document.documentElement.classList.contains('light')`), { what: 'the light root class' });
    assert.equal(await session.run(`return document.documentElement.classList.contains('dark')`), false);
    await waitFor(async () => JSON.parse((await session.call('get_setting', { store: 'appearance.json', key: 'appearance' })) ?? '{}').theme === 'light', {
      what: 'the appearance stored',
    });

    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    assert.equal(await session.run(`return document.documentElement.classList.contains('light')`), true);
    assert.equal((await stored(session, 'app')).chatMaxHistoryMessages, 500);
  });

  it('opens a chat with a shortcut recorded for "New chat"', async () => {
    await waitFor(async () => !(await session.present('button.sign-in')), { what: 'the signed-in shell after the restart', timeoutMs: 30000 });
    await openWithShortcut(session);
    await openSection(session, 'shortcuts');
    await session.click(`${kPanel} [data-action="global.newChat"] [data-keybinding-recorder="true"]`);
    await waitFor(() => session.run(`return document.body.dataset.keybindingRecording === 'true'`), { what: 'the recorder listening' });
    await session.press(kCtrl, 'j');
    await waitFor(async () => JSON.stringify((await stored(session, 'keybindings'))?.overrides?.['global.newChat'] ?? null).includes('"key":"j"'), {
      what: 'the recorded binding stored',
    });
    await waitFor(() => session.run(`return document.body.dataset.keybindingRecording !== 'true'`), { what: 'the recorder stopped' });
    await session.click(`${kPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kPanel)), { what: 'the panel closed' });

    const chats = () => session.run(`return document.querySelectorAll('.thread-row[data-kind="chat"]').length`);
    const before = await chats();
    await session.press(kCtrl, 'j');
    await waitFor(async () => (await chats()) === before + 1, { what: 'a new chat from the recorded shortcut', timeoutMs: 30000 });
  });

  it('tells the backend when automatic error reports are turned off', async () => {
    await session.press(kCtrl, ',');
    await waitFor(() => session.present(`${kPanel} .settings-nav`), { what: 'the settings panel' });
    await openSection(session, 'general');
    const box = `${kPanel} input[aria-label="Send automatic error reports"]`;
    assert.equal(await session.run(`return document.querySelector(arguments[0]).checked`, box), true);
    await session.click(box);
    await waitFor(() => readLog().includes('[support-report] automatic error reports off'), { what: 'the backend log line', timeoutMs: 30000 });
    assert.equal((await stored(session, 'app')).telemetryEnabled, false);
  });

  it('Reset All brings the defaults back and keeps the MCP server added before', async () => {
    assert.ok(await clickText(session, kPanel, 'Reset All Settings'));
    await waitFor(() => session.run(`return document.body.textContent.includes('Reset All Settings?')`), { what: 'the reset question' });
    assert.ok(await clickText(session, '[role="alertdialog"]', 'Reset All'));
    await waitFor(async () => (await stored(session, 'app'))?.chatMaxHistoryMessages === 50, { what: 'the defaults stored' });
    const app = await stored(session, 'app');
    assert.equal(app.chatDefaultModel, 'arcee-ai/trinity-large-thinking');
    assert.equal(app.telemetryEnabled, true);
    await waitFor(() => session.run(`return document.documentElement.classList.contains('dark')`), { what: 'the dark theme back' });
    await waitFor(async () => Object.keys((await stored(session, 'keybindings'))?.overrides ?? {}).length === 0, { what: 'no shortcut override left' });
    assert.ok((await stored(session, 'mcp')).servers.some((server) => server.name === 'notes'), 'the MCP server added before stays');
  });
});
