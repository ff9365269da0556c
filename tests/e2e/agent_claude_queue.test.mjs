// The Claude session limit in the real window, on the product runtime and the pinned Claude Code
// CLI against a loopback stand-in of the Anthropic API: with the limit at 1, a second Claude thread
// shows the waiting text while the first runs, and starts once the first session ends.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, standInControl, waitFor } from './webdriver.mjs';

const WebSocket = createRequire(path.resolve('frontend/package.json'))('ws');

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kAccount = { email: 'quinn@queue.test', password: 'queue pass', user_id: 'user-quinn', name: 'Quinn', org_id: 'org-q', org_name: 'Q' };
const kChat = '7c7c7c7c-0000-4000-8000-00000000a11e';
const kWaiting = 'Waiting for a free Claude session (position 1). Existing threads keep running.';

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
const agentRows = (session) => session.run(`return [...document.querySelectorAll('.thread-row[data-kind="agent"]')].map((r) => r.dataset.threadId)`);
const isLive = (session, id) => session.run(`return document.querySelector('.thread-row[data-thread-id="${id}"]')?.dataset.live === 'true'`);
const queueNotice = (session) => session.run(`return document.querySelector('[data-testid="agent-claude-queue"]')?.textContent ?? null`);

// The runtime as the page reaches it, for what the user does elsewhere: ending a session.
async function runtimeConnection(session) {
  const config = await session.call('provider_runtime_get_config', {});
  const socket = new WebSocket(config.wsBaseUrl);
  await once(socket, 'open');
  let nextId = 0;
  const pending = new Map();
  socket.on('message', (data) => {
    const frame = JSON.parse(String(data));
    if (frame.id === undefined || !pending.has(frame.id)) return;
    const { resolve, reject } = pending.get(frame.id);
    pending.delete(frame.id);
    if (frame.error) reject(new Error(frame.error.message));
    else resolve(frame.result);
  });
  const call = (method, params = {}) => {
    const id = ++nextId;
    socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };
  await call('auth', { token: config.token });
  return { call, close: () => socket.close() };
}

async function newClaudeThread(session) {
  await click(session, '[data-testid="new-menu-button"]');
  await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
}

// The first thread: its row is listed once its session has started.
async function firstClaudeThread(session) {
  const before = new Set(await agentRows(session));
  await newClaudeThread(session);
  await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-composer"]')?.dataset.placeholder ?? null`), {
    what: 'the agent pane with its composer',
    timeoutMs: 90000,
  });
  return waitFor(
    async () => {
      return (await agentRows(session)).find((id) => !before.has(id)) ?? null;
    },
    { what: 'the new Claude thread selected', timeoutMs: 90000 },
  ).catch(async (error) => {
    const rows = await session.run(`return [...document.querySelectorAll('.thread-row')].map((r) => [r.dataset.threadId, r.dataset.kind, r.dataset.live, r.textContent].join(' '))`);
    throw new Error(`${error.message}; rows ${JSON.stringify(rows)} before ${JSON.stringify([...before])}`);
  });
}

describe('the Claude session limit in the window', () => {
  let standIn;
  let driver;
  let session;
  let runtime;

  before(async () => {
    const env = freshEnv('claudequeue');
    const project = path.join(env.HOME, 'projects', 'queue-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# queue-repo\n');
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
    await session.createProjectChat({ id: kChat, title: 'Queue notes', projectRoot: project });
    // The user's limit, as Settings keeps it; the page gives it to the runtime when it starts.
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    await session.call('set_setting', {
      store: 'settings.json',
      key: 'app',
      value: JSON.stringify({ ...(typeof stored === 'string' ? JSON.parse(stored) : {}), claudeSessionLimit: 1 }),
    });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    runtime?.close();
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_claude_queue.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('shows the waiting text on a second thread, which starts once the first ends', async () => {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    const first = await firstClaudeThread(session);
    runtime = await runtimeConnection(session);
    await waitFor(() => isLive(session, first), { what: 'the first Claude session live', timeoutMs: 90000 }).catch(async (error) => {
      throw new Error(`${error.message}; capacity ${JSON.stringify(await runtime.call('provider_claude_capacity'))}`);
    });

    await newClaudeThread(session);
    await waitFor(async () => (await queueNotice(session)) === kWaiting, { what: 'the waiting text on the second thread', timeoutMs: 90000 });
    assert.equal(await isLive(session, first), true, 'the first keeps running');

    const capacity = await runtime.call('provider_claude_capacity');
    assert.equal(capacity.limit, 1);
    assert.equal(capacity.active.length, 1);
    assert.equal(capacity.pending.length, 1);
    await runtime.call('provider_terminate', { sessionId: capacity.active[0].sessionId });

    const second = await waitFor(
      async () => {
        const rows = await session.run(`return [...document.querySelectorAll('.thread-row[data-kind="agent"][data-live="true"]')].map((r) => r.dataset.threadId)`);
        return rows.find((id) => id !== first) ?? null;
      },
      { what: 'the second Claude session live once the first ended', timeoutMs: 90000 },
    );
    assert.notEqual(second, first);
    await waitFor(async () => (await queueNotice(session)) === null, { what: 'the waiting text gone', timeoutMs: 30000 });
    const after = await runtime.call('provider_claude_capacity');
    assert.deepEqual(after.pending, []);
    assert.equal(after.active.length, 1);
  });
});
