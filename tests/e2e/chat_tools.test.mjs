// The chat's /tools in the real window: signed in against the vendor stand-in, the local MCP server
// (the SDK test server of tests/mcp/servers, placed where the browser-automation server is looked
// for) connects by itself, and /tools names it among the next turn's MCP servers with the count of
// the tools the turn offers. A reply the vendor refuses with 402 keeps Retry and says why it offers
// no top-up (this build has no wallet).
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, sleep, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const servers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../mcp/servers');
const kScreen = '.chat-screen[data-active="true"]';
const kEnter = '\uE007';

const kAccount = {
  email: 'tom@chat-tools.test',
  password: 'which tools are there',
  user_id: 'user-tom',
  name: 'Tom Tools',
  org_id: 'org-chat-tools',
  org_name: 'Chat Tools',
};

describe("the chat's /tools", () => {
  let driver;
  let session;

  before(async () => {
    const env = freshEnv('chat-tools');
    const resources = path.join(env.HOME, 'Resources');
    const serverDir = path.join(resources, 'mcp-servers', 'playwright-stealth');
    mkdirSync(path.join(serverDir, 'dist'), { recursive: true });
    copyFileSync(path.join(servers, 'sdk_server.mjs'), path.join(serverDir, 'dist', 'index.js'));
    writeFileSync(path.join(serverDir, 'package.json'), JSON.stringify({ type: 'module' }));
    symlinkSync(path.join(servers, 'node_modules'), path.join(serverDir, 'node_modules'));
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start({ ...env, TAVRO_TEST_RESOURCE_DIR: resources });
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.openNewChat(kScreen);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_tools.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('names the connected MCP server and counts the tools the next turn offers', async () => {
    // Asking starts the server connecting on its first use; /tools is asked again until it is in.
    const line = await waitFor(
      async () => {
        await session.typeInto(`${kScreen} textarea`, '/tools ');
        await session.press(kEnter);
        await sleep(300);
        const shown = await session.run(`return document.querySelector(arguments[0] + ' .composer-status')?.textContent ?? null`, kScreen);
        return shown?.includes('MCP servers: ') ? shown : null;
      },
      { what: '/tools naming the connected server', intervalMs: 1000, timeoutMs: 60000 },
    );
    assert.match(line, /^Next turn: \d+ tools; MCP servers: playwright\.$/);
  });

  it('offers Top Up and Retry on a reply refused with 402', async () => {
    await control('POST', '/test/chat-answers', { status: 402, content_type: 'application/json', chunks: ['{"error":{"message":"Payment Required: insufficient balance"}}'] });
    await session.typeInto(`${kScreen} textarea`, 'How much is left?');
    await session.press(kEnter);
    const failed = await waitFor(
      () =>
        session.run(
          `const row = document.querySelector(arguments[0] + ' .message-failed[data-failure="balance"]');
           return row ? { reason: row.querySelector('.control-reason')?.textContent ?? null, buttons: [...row.querySelectorAll('button')].map((b) => b.textContent.trim()) } : null;`,
          kScreen,
        ),
      { what: 'the refused reply', timeoutMs: 60000 },
    );
    assert.deepEqual(failed, { reason: null, buttons: ['Top Up', 'Retry'] });
  });
});
