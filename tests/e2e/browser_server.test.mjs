// The browser-automation server the app ships among its resources, in the real window: a fresh
// profile lists "playwright" under "MCP Servers", switched on; signing in starts no server, and its
// first use (here its settings row opened) connects it with its browser tools, their count shown on
// its row. The server drives Debian's chromium; nothing here opens a page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kShipped = path.resolve('Resources/mcp-servers/playwright-stealth/dist/index.js');

const kAccount = {
  email: 'ada@browser.test',
  password: 'browse for me',
  user_id: 'user-ada',
  name: 'Ada Park',
  org_id: 'org-browser',
  org_name: 'Browser',
};

describe('the shipped browser-automation server', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('browser-server'));
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('answers the shipped script and offers it as the "playwright" server', async () => {
    const resolved = await session.invoke('resolve_playwright_mcp_script_path');
    assert.deepEqual(resolved, { kind: 'resolve', value: kShipped });
  });

  it('starts nothing at sign-in, and connects it on its first use with its browser tools, shown on and with its command', async () => {
    await session.signIn(kAccount);
    const listed = await session.invoke('mcp_list_connected');
    assert.deepEqual(listed, { kind: 'resolve', value: [] });

    await session.run(`localStorage.setItem('tavro:slide_panel', 'settings')`);
    await session.refresh();
    await session.waitForApp();
    const entry = '.settings-nav-item[data-section="connectors"]';
    await waitFor(() => session.present(entry), { what: 'the Connectors entry' });
    await session.click(entry);
    const row = '[data-testid="mcp-servers"] [data-server="playwright"]';
    await waitFor(() => session.present(row), { what: 'the "playwright" row' });
    await waitFor(
      async () => {
        const connected = await session.invoke('mcp_list_connected');
        return connected.kind === 'resolve' && connected.value.includes('playwright');
      },
      { what: 'the "playwright" server connected on its first use', timeoutMs: 60000 },
    );
    const tools = await session.invoke('mcp_list_tools', { serverName: 'playwright' });
    assert.equal(tools.kind, 'resolve', JSON.stringify(tools));
    const names = tools.value.map((tool) => tool.name);
    for (const name of ['browser_navigate', 'browser_snapshot', 'browser_click']) assert.ok(names.includes(name), name);
    const shown = await session.run(
      `const row = document.querySelector(arguments[0]);
       return { detail: row.querySelector('.mcp-server-detail').textContent, toggle: row.querySelector('.mcp-toggle').textContent,
                missing: row.querySelector('.mcp-server-state') !== null };`,
      row,
    );
    assert.deepEqual(shown, { detail: `Command: node ${kShipped}`, toggle: 'On', missing: false });
    // The row says it is connected, with the count of the tools the server listed.
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' .mcp-server-status')?.textContent ?? null`, row)) ===
      `Connected · ${names.length} tools`, { what: 'the connected row with its tool count', timeoutMs: 30000 });
  });
});
