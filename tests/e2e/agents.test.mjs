// Agent threads end to end on the product runtime, with an LM Studio stand-in on loopback: opening
// a stored "lmstudio" thread spawns its session, a page reload re-attaches to that live session,
// and after the runtime is killed the page reconnects to the restarted runtime and the thread's
// session comes back when it is opened again.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const WebSocket = createRequire(path.resolve('frontend/package.json'))('ws');

// The runtime looks for LM Studio at its default address when the page names none.
const kLmStudioPort = 1234;
const kThread = '5a5a5a5a-0000-4000-8000-00000000a9e1';

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// An OpenAI-compatible server on both loopback addresses ("localhost" may resolve to either).
async function startLmStudio() {
  const requests = [];
  const handler = (request, response) => {
    requests.push(`${request.method} ${request.url}`);
    if (request.method === 'GET' && request.url === '/v1/models') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ data: [{ id: 'stand-in-model' }] }));
      return;
    }
    if (request.method === 'POST' && request.url === '/v1/chat/completions') {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end('data: {"choices":[{"delta":{"content":"Hello"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
      return;
    }
    response.writeHead(404).end();
  };
  const servers = [];
  for (const host of ['127.0.0.1', '::1']) {
    const server = createServer(handler);
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(kLmStudioPort, host, resolve);
    }).catch((error) => {
      if (host === '::1' && error.code === 'EADDRNOTAVAIL') return;
      throw new Error(`the LM Studio stand-in needs ${host}:${kLmStudioPort}: ${error.message}`);
    });
    servers.push(server);
  }
  return { requests, close: () => Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve)))) };
}

// One authenticated socket to the runtime, as the page has.
async function runtimeCall(config, method, params = {}) {
  const socket = new WebSocket(config.wsBaseUrl);
  try {
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    const replies = new Map();
    socket.on('message', (data) => {
      const frame = JSON.parse(String(data));
      if (frame.id !== undefined) replies.get(frame.id)?.(frame);
    });
    const request = (id, name, body) =>
      new Promise((resolve, reject) => {
        replies.set(id, (frame) => (frame.error ? reject(new Error(frame.error.message)) : resolve(frame.result)));
        socket.send(JSON.stringify({ jsonrpc: '2.0', id, method: name, params: body }));
      });
    await request(1, 'auth', { token: config.token });
    return await request(2, method, params);
  } finally {
    socket.close();
  }
}

// The runtime process listening on the config's port, found by its command line.
function runtimePid(port) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const at = args.indexOf('--port');
    if (args.some((arg) => arg.endsWith('provider-runtime.mjs')) && at >= 0 && args[at + 1] === String(port)) return Number(entry);
  }
  return null;
}

const row = (session) =>
  session.run(
    `const row = document.querySelector('.thread-list .thread-row[data-thread-id="${kThread}"]');
     return row ? { kind: row.dataset.kind, live: row.dataset.live === 'true', active: row.getAttribute('aria-current') === 'true' } : null;`,
  );
const openThread = (session) => session.run(`document.querySelector('.thread-row[data-thread-id="${kThread}"] .thread-title').click()`);

describe('agent threads on the product runtime', () => {
  let lmStudio;
  let driver;
  let session;
  let profile;
  let project;

  before(async () => {
    lmStudio = await startLmStudio();
    const env = freshEnv('agents');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    profile = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ada', email: 'ada@agents.test', displayName: 'Ada', orgId: 'org-a', orgName: 'A' },
    });
    await call(session, 'profiles_set_active', { profileId: profile.id });
    project = path.join(env.HOME, 'projects', 'lm-repo');
    mkdirSync(project, { recursive: true });
    await call(session, 'create_agent_conversation', {
      profileId: profile.id,
      id: kThread,
      title: 'LM Studio thread',
      agentType: 'lmstudio',
      agentCwd: project,
      projectRoot: project,
      agentSessionId: null,
      agentMetadata: null,
    });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agents.png')).catch(() => {});
    // The last test killed the app: its session may be gone.
    await session?.close().catch(() => {});
    driver?.stop();
    await lmStudio?.close();
  });

  let firstSession;

  it('spawns the stored thread\'s session on the runtime when the thread is opened', async () => {
    await waitFor(async () => (await row(session))?.kind === 'agent', { what: 'the agent row in the sidebar', timeoutMs: 30000 });
    await openThread(session);
    await waitFor(async () => (await row(session))?.live, { what: 'the live agent session', timeoutMs: 60000 });
    const config = await call(session, 'provider_runtime_get_config', {});
    const sessions = await runtimeCall(config, 'provider_list_sessions');
    firstSession = sessions.find((s) => s.id === kThread);
    assert.ok(firstSession, JSON.stringify(sessions));
    assert.equal(firstSession.agentType, 'lmstudio');
    assert.equal(firstSession.cwd, project);
    assert.ok(lmStudio.requests.includes('GET /v1/models'), 'the runtime asked the stand-in for its models');
    const stored = await call(session, 'get_agent_conversation', { profileId: profile.id, id: kThread });
    assert.equal(stored.agent_type, 'lmstudio');
  });

  it('re-attaches to the live session after a page reload', async () => {
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => {
      const shown = await row(session);
      return shown?.active && shown.live;
    }, { what: 'the thread selected and live again after the reload', timeoutMs: 60000 });
    const config = await call(session, 'provider_runtime_get_config', {});
    const sessions = await runtimeCall(config, 'provider_list_sessions');
    // The same runtime session: a fresh spawn would have stopped it and made a new one.
    assert.deepEqual(
      sessions.filter((s) => s.id === kThread).map((s) => s.createdAt),
      [firstSession.createdAt],
    );
  });

  it('reconnects after the runtime is killed, and the thread\'s session comes back when it is opened', async () => {
    const config = await call(session, 'provider_runtime_get_config', {});
    const pid = runtimePid(config.port);
    assert.ok(pid, `no runtime process on port ${config.port}`);
    // The runtime's whole group: node and the reaper above it, which leads the group.
    process.kill(-statOf(pid).session, 'SIGKILL');
    // The page drops the sessions of the dead runtime.
    await waitFor(async () => (await row(session))?.live === false, { what: 'the session gone with the runtime', timeoutMs: 60000 });
    await waitFor(() => {
      const next = runtimePid(config.port);
      return next !== null && next !== pid;
    }, { what: 'the restarted runtime', timeoutMs: 60000 });
    await openThread(session);
    await waitFor(async () => (await row(session))?.live, { what: 'the thread live on the new runtime', timeoutMs: 60000 });
    const fresh = await call(session, 'provider_runtime_get_config', {});
    const sessions = await runtimeCall(fresh, 'provider_list_sessions');
    const back = sessions.find((s) => s.id === kThread);
    assert.ok(back, JSON.stringify(sessions));
    assert.notEqual(back.createdAt, firstSession.createdAt);
  });

  // Last: the app does not survive it.
  it('ends the runtime, and every process of its session, when the app is killed', async () => {
    const config = await call(session, 'provider_runtime_get_config', {});
    const pid = runtimePid(config.port);
    assert.ok(pid, `no runtime process on port ${config.port}`);
    // Node runs below a reaper of ours, which leads the runtime's own session.
    const leader = statOf(pid).session;
    assert.equal(statOf(pid).parent, leader, 'the runtime runs below the reaper that leads its session');
    assert.equal(statOf(leader).session, leader, 'the runtime leads a session of its own');
    process.kill(statOf(leader).parent, 'SIGKILL');
    await waitFor(() => sessionMembers(leader).length === 0, { what: 'no process of the runtime\'s session left', timeoutMs: 30000 });
  });
});

// The parent and session ids of a process, from /proc (the fields after the command's ")").
function statOf(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], parent: Number(fields[1]), session: Number(fields[3]) };
}

// The processes of session `id` still running (zombies left out).
function sessionMembers(id) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = statOf(Number(entry));
      if (stat.session === id && stat.state !== 'Z') members.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return members;
}
