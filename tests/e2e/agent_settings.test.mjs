// Agent settings and provider switching in the real window, on the product runtime: the Agent
// section's sandbox badge; LM Studio's connection test against a loopback stand-in that checks
// the key, with the key moved from the settings object into the test keyring and found in no file;
// an agent thread switched to a chat provider (by command: the vendor's model catalog needs a
// sign-in) and back through the chat screen's switcher keeps its transcript, and a switch another
// window makes with the old binding stamp is refused as stale.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kKey = 'sk-lm-e2e-7f3a91c2';
const kThread = '5a5a5a5a-0000-4000-8000-0000000051c4';

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// The runtime looks for LM Studio at its default address when asked for its agents.
const kLmStudioPort = 1234;

// An OpenAI-compatible stand-in that records the key each request carries.
async function startLmStudio(port) {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(`${request.method} ${request.url} ${request.headers.authorization ?? '-'}`);
    if (request.method === 'GET' && request.url === '/v1/models') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ data: [{ id: 'stand-in-model' }] }));
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function keyringText() {
  const { stdout, stderr } = await promisify(execFile)('secret-tool', ['search', '--all', '--unlock', 'xdg:schema', 'ai.tavro.desktop.Credential']);
  return stdout + stderr;
}

function filesHolding(home, secret) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const target = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(target);
      else if (entry.isFile() && statSync(target).size < 64 * 1024 * 1024 && readFileSync(target).includes(secret)) found.push(target);
    }
  };
  walk(home);
  return found;
}

const text = (session, selector) => session.run(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const click = (session, selector) => session.run(`document.querySelector(${JSON.stringify(selector)}).click()`);
// One section of the settings panel at a time: its entry in the side column shows it.
async function openSection(session, id) {
  const entry = `.settings-nav-item[data-section="${id}"]`;
  await waitFor(() => session.run(`return document.querySelector(${JSON.stringify(entry)}) !== null`), { what: `the settings entry ${id}`, timeoutMs: 30000 });
  await click(session, entry);
}
const threadKind = (session) => session.run(`return document.querySelector('.thread-row[data-thread-id="${kThread}"]')?.dataset.kind ?? null`);

describe('agent settings and provider switching', () => {
  let driver;
  let session;
  let lmStudio;
  let env;
  let profile;

  before(async () => {
    const port = kLmStudioPort;
    lmStudio = await startLmStudio(port);
    env = freshEnv('agent-settings');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    profile = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ada', email: 'ada@settings.test', displayName: 'Ada', orgId: 'org-a', orgName: 'A' },
    });
    await call(session, 'profiles_set_active', { profileId: profile.id });
    // An older version kept the LM Studio key in the settings object.
    await call(session, 'set_setting', {
      store: 'settings.json',
      key: 'app',
      value: JSON.stringify({ lmStudioBaseUrl: `http://127.0.0.1:${port}`, lmStudioApiKey: kKey }),
    });
    await session.run(`localStorage.setItem('tavro:slide_panel', 'settings')`);
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent-settings.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await lmStudio?.close();
  });

  it('shows the workspace-write mode and its enforced badge in the Agent section', async () => {
    await openSection(session, 'agent');
    await waitFor(async () => (await text(session, '[data-testid="agent-sandbox-badge"]')) !== null, { what: 'the sandbox badge', timeoutMs: 30000 });
    const checked = await session.run(`return document.querySelector('[data-testid="agent-sandbox-mode-workspace-write"]').getAttribute('aria-checked')`);
    assert.equal(checked, 'true');
    // The section asks about the project folder the page opened at start (the default one, when there is one).
    const folder = await call(session, 'get_default_project_dir');
    const projectRoot = typeof folder === 'string' ? folder : '';
    const status = await call(session, 'agent_sandbox_status', { mode: 'workspace-write', projectRoot, networkEnabled: true });
    assert.equal(status.effective_mode, 'workspace-write');
    const badge = status.enforced_at_launch ? 'Enforced at launch' : 'Unavailable';
    await waitFor(async () => (await text(session, '[data-testid="agent-sandbox-badge"]')) === badge, { what: `the badge "${badge}"`, timeoutMs: 30000 });
  });

  it('tests the LM Studio connection with the key moved into the keyring and out of every file', async () => {
    await openSection(session, 'providers');
    await waitFor(async () => (await session.run(`return document.querySelector('[data-testid="lmstudio-api-key"]')?.value ?? ''`)) === kKey, {
      what: 'the key read back from the credential store',
      timeoutMs: 30000,
    });
    await click(session, '[data-testid="lmstudio-test"]');
    await waitFor(async () => (await text(session, '[data-testid="lmstudio-success"]')) !== null || (await text(session, '[data-testid="lmstudio-error"]')) !== null, {
      what: 'the test result',
      timeoutMs: 30000,
    });
    assert.equal(await text(session, '[data-testid="lmstudio-error"]'), null);
    assert.equal(await text(session, '[data-testid="lmstudio-success"]'), 'Connected to LM Studio: 1 model available.');
    assert.ok(lmStudio.seen.includes(`GET /v1/models Bearer ${kKey}`), lmStudio.seen.join('\n'));
    assert.ok((await keyringText()).includes(kKey), 'the key is in the test keyring');
    const stored = JSON.parse(await call(session, 'get_setting', { store: 'settings.json', key: 'app' }));
    assert.equal(stored.lmStudioApiKey, undefined);
    assert.deepEqual(filesHolding(env.HOME, kKey), []);
  });

  it('switches an agent thread to a chat provider and back, keeping its transcript; an old stamp is stale', async () => {
    const project = path.join(env.HOME, 'projects', 'switch-repo');
    mkdirSync(project, { recursive: true });
    await call(session, 'create_agent_conversation', {
      profileId: profile.id,
      id: kThread,
      title: 'Switching thread',
      agentType: 'lmstudio',
      agentCwd: project,
      projectRoot: project,
      agentSessionId: null,
      agentMetadata: null,
    });
    for (const [index, role, content] of [
      [0, 'user', 'What is in the repository?'],
      [1, 'assistant', 'A single README file.'],
    ]) {
      await call(session, 'save_message', {
        id: `${kThread}-m${index}`,
        conversationId: kThread,
        role,
        content,
        model: null,
        timestamp: 1_700_000_000_000 + index,
        metadata: null,
        provider: 'lmstudio',
      });
    }
    await session.run(`localStorage.removeItem('tavro:slide_panel')`);
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => (await threadKind(session)) === 'agent', { what: 'the agent thread row', timeoutMs: 30000 });
    await click(session, `.thread-row[data-thread-id="${kThread}"] .thread-title`);
    await waitFor(() => session.run(`return document.querySelector('.agent-provider-switcher .provider-switcher-button')?.textContent.includes('LM Studio') ?? false`), {
      what: 'the agent thread with its switcher',
      timeoutMs: 30000,
    });

    // To a chat provider, as a window whose model catalog needs no sign-in does it.
    const asChat = await call(session, 'switch_thread_provider', {
      threadId: kThread,
      targetProvider: 'tavro',
      targetModel: 'stand-in/chat-model',
      targetCwd: null,
      bootstrapContext: null,
      expectedUpdatedAt: null,
    });
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => (await threadKind(session)) === 'chat', { what: 'the thread listed among the chats', timeoutMs: 30000 });
    await click(session, `.thread-row[data-thread-id="${kThread}"] .thread-title`);
    await waitFor(() => session.run(`return document.body.textContent.includes('A single README file.')`), { what: 'the transcript in the chat view', timeoutMs: 30000 });

    // And back to the agent through the chat screen's switcher.
    // The switcher is a menu that opens on a real press, its entries radio items under group labels.
    await session.click('.provider-switcher:not(.agent-provider-switcher) .provider-switcher-button');
    await waitFor(
      () =>
        session.run(
          `const list = document.querySelector('.provider-switcher-list');
           if (!list) return false;
           const heading = [...list.querySelectorAll('.ui-menu-label')].find((e) => e.textContent.trim() === 'External agents');
           const entry = [...list.querySelectorAll('[role="menuitemradio"]')].find((e) => e.textContent.trim() === 'LM Studio');
           if (!heading || !entry || !(heading.compareDocumentPosition(entry) & Node.DOCUMENT_POSITION_FOLLOWING)) return false;
           entry.setAttribute('data-test-target', 'lmstudio');
           return true;`,
        ),
      { what: 'an LM Studio entry under External agents' },
    );
    await session.click('.provider-switcher-list [data-test-target="lmstudio"]');
    await waitFor(async () => (await threadKind(session)) === 'agent', { what: 'the thread back among the agents', timeoutMs: 30000 });
    const back = await call(session, 'get_provider_session_runtime', { threadId: kThread });
    assert.equal(back.provider, 'lmstudio');
    assert.ok(back.updated_at > asChat.updated_at);
    const messages = await call(session, 'get_messages', { conversationId: kThread, limit: 1000 });
    assert.deepEqual(messages.map((m) => m.content), ['What is in the repository?', 'A single README file.']);
    // Another window still holds the stamp of the first switch.
    const stale = await session.invoke('switch_thread_provider', {
      threadId: kThread,
      targetProvider: 'tavro',
      targetModel: null,
      targetCwd: null,
      bootstrapContext: null,
      expectedUpdatedAt: asChat.updated_at,
    });
    assert.equal(stale.kind, 'reject');
    assert.equal(stale.value, `stale runtime binding for thread ${kThread}: another window changed the provider; refresh and retry`);
    assert.equal((await call(session, 'get_provider_session_runtime', { threadId: kThread })).provider, 'lmstudio');
  });
});
