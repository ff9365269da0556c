// Tavro's hosted tools failing in the real window: a Claude Code thread (the pinned CLI against a
// loopback stand-in of the Anthropic API) is given its credential lease, and the vendor's MCP
// gateway answers 503 to every call; Claude Code gives the server up after its reconnects and the
// thread tells why, with the gateway's last answer as the credential broker saw it.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kAccount = { email: 'mona@gateway.test', password: 'gateway pass', user_id: 'user-mona', name: 'Mona', org_id: 'org-m', org_name: 'M' };
const kChat = '7d7d7d7d-0000-4000-8000-00000000e503';
const kNotice = "Tavro publisher tools are off in this thread because Tavro's tool gateway is not answering (last gateway answer: HTTP 503).";

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);

async function newClaudeThread(session) {
  await click(session, '[data-testid="new-menu-button"]');
  await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
}

const paneText = (session) => session.run(`return document.querySelector('[data-testid="agent-pane"] [data-testid="agent-messages"]')?.textContent ?? ''`);

describe('hosted MCP answering 503 in the window', () => {
  let standIn;
  let driver;
  let session;

  before(async () => {
    const env = freshEnv('gateway503');
    const project = path.join(env.HOME, 'projects', 'gateway-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# gateway-repo\n');
    standIn = await startModelStandIn('anthropic', { text: 'Hello.', doneText: 'Done.' });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await control('POST', '/test/accounts', kAccount);
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kChat, title: 'Gateway notes', projectRoot: project });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_hosted_mcp.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('says the gateway is not answering, with its last answer, once Claude Code gives the server up', async () => {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    // Every gateway call from here on, the page's and the agent's, is answered 503.
    for (let i = 0; i < 60; i++) {
      await control('POST', '/test/script', { method: 'POST', path: '/mcp', status: 503, body: { error: 'unavailable' } });
      await control('POST', '/test/script', { method: 'GET', path: '/mcp', status: 503, body: { error: 'unavailable' } });
    }
    await newClaudeThread(session);
    const shown = await waitFor(
      async () => {
        const text = await paneText(session);
        return text.includes("Tavro's tool gateway is not answering") ? text : null;
      },
      { what: 'the gateway notice in the thread', timeoutMs: 150000 },
    );
    if (!shown.includes(kNotice)) {
      const ids = await session.run(`return [...document.querySelectorAll('.thread-row[data-kind="agent"]')].map((r) => r.dataset.threadId)`);
      const faults = [];
      for (const id of ids) faults.push([id, await session.invoke('credential_lease_last_upstream_fault', { sessionId: id })]);
      const requests = (await control('GET', '/test/requests')).filter((r) => r.path.includes('mcp') || r.path.includes('api-keys'));
      assert.fail(`${shown}\nfaults ${JSON.stringify(faults)}\nrequests ${JSON.stringify(requests)}`);
    }
    assert.ok(!shown.includes('could not be reached when it started'), 'the lease was given: the thread started with the tools');
  });
});
