// Nothing starts that nobody uses: after start, with a stored agent thread but none open, the app's
// process tree (walked through /proc parent links from the pid WebKitWebDriver launched) holds the
// web view's own processes and no agent runtime; opening the thread starts the runtime below the
// app, its session comes up on an LM Studio stand-in on loopback, and a prompt gets the agent's reply.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { childrenOf, descendants, parentsOfAll, processName } from '../../bench/process_tree.mjs';
import { Driver, freshEnv, sleep, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
// The runtime looks for LM Studio at its default address when the page names none.
const kLmStudioPort = 1234;
const kThread = '5a5a5a5a-0000-4000-8000-00000000b7c2';
const kReply = 'Hello from the LM Studio stand-in.';
const ENTER = '\uE007';
// Longer than the page's start-up once did anything with the runtime (its agent list was asked at 0-8 s).
const kIdleMs = 10_000;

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
      request.resume();
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end(`data: ${JSON.stringify({ choices: [{ delta: { content: kReply }, finish_reason: 'stop' }] })}\n\ndata: [DONE]\n\n`);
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

const exeOf = (pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};
const argsOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
};

// The tree below the app: every descendant with its parent, name and command line.
function treeOf(app) {
  const parents = parentsOfAll();
  return descendants(app)
    .filter((pid) => pid !== String(app))
    .map((pid) => ({ pid: Number(pid), parent: Number(parents.get(pid)), name: processName(pid), exe: exeOf(pid), args: argsOf(pid) }));
}
const isRuntime = (p) => p.args.some((arg) => arg.endsWith('provider-runtime.mjs'));
const describeTree = (tree) => tree.map((p) => `${p.pid}<-${p.parent} ${p.name}`).join('; ');

const row = (session) =>
  session.run(
    `const row = document.querySelector('.thread-list .thread-row[data-thread-id="${kThread}"]');
     return row ? { kind: row.dataset.kind, live: row.dataset.live === 'true' } : null;`,
  );

describe('the agent runtime starts on first use', () => {
  let lmStudio;
  let driver;
  let session;
  let app;
  let project;

  before(async () => {
    lmStudio = await startLmStudio();
    const env = freshEnv('runtimestart');
    driver = await Driver.start(env);
    const launchedBefore = new Set(childrenOf(driver.child.pid));
    session = await driver.session(binary);
    await session.waitForApp();
    // The app is the driver's new child running the app's executable (its reaper would run it too,
    // but only ever below the app).
    const target = path.resolve(binary);
    const launched = childrenOf(driver.child.pid).filter((pid) => !launchedBefore.has(pid) && exeOf(pid) === target);
    assert.equal(launched.length, 1, `the app among the driver's children: ${launched}`);
    app = Number(launched[0]);
    const profile = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-rue', email: 'rue@agents.test', displayName: 'Rue', orgId: 'org-r', orgName: 'R' },
    });
    await call(session, 'profiles_set_active', { profileId: profile.id });
    project = path.join(env.HOME, 'projects', 'lazy-repo');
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
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-6000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_runtime_start.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await lmStudio?.close();
  });

  it('has no agent runtime, nor any other child but the web view\'s, while no agent is in use', async () => {
    await waitFor(async () => (await row(session))?.kind === 'agent', { what: 'the agent row in the sidebar', timeoutMs: 30000 });
    await sleep(kIdleMs);
    const tree = treeOf(app);
    assert.deepEqual(tree.filter(isRuntime), [], `a runtime in the tree: ${describeTree(tree)}`);
    // Nor the reaper the runtime runs below (a fork of the app).
    assert.deepEqual(tree.filter((p) => p.exe === path.resolve(binary)), [], `a fork of the app in the tree: ${describeTree(tree)}`);
    // What is left is WebKit's own: its web and network processes, started by the web view.
    const others = tree.filter((p) => !/^WebKit(Web|Network|GPU)Process$/.test(p.name));
    assert.deepEqual(others, [], `children nobody uses: ${describeTree(tree)}`);
    assert.ok(tree.some((p) => p.name === 'WebKitWebProcess'), describeTree(tree));
  });

  it('starts the runtime below the app when the thread is opened, and the agent answers a prompt', async () => {
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kThread}"] .thread-title').click()`);
    await waitFor(async () => (await row(session))?.live, { what: 'the live agent session', timeoutMs: 60000 });
    const runtimes = treeOf(app).filter(isRuntime);
    assert.equal(runtimes.length, 1, describeTree(treeOf(app)));
    // Node runs below the reaper, a fork of the app, which runs below the app itself.
    const [runtime] = runtimes;
    assert.equal(exeOf(runtime.parent), path.resolve(binary));
    assert.equal(Number(parentsOfAll().get(String(runtime.parent))), app);

    await waitFor(() => session.present('[data-testid="agent-composer"] textarea'), { what: 'the agent composer', timeoutMs: 30000 });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Say hello.');
    await session.press(ENTER);
    await waitFor(
      () => session.run(`return [...document.querySelectorAll('[data-testid="agent-assistant-message"]')].some((m) => m.textContent.includes(${JSON.stringify(kReply)}))`),
      { what: "the agent's reply in the thread", timeoutMs: 60000 },
    );
    assert.ok(lmStudio.requests.includes('POST /v1/chat/completions'));
    // One runtime for the page, the one opening the thread started.
    assert.equal(treeOf(app).filter(isRuntime).length, 1);
    const config = await call(session, 'provider_runtime_get_config', {});
    assert.ok(argsOf(runtime.pid).includes(String(config.port)), `the runtime on port ${config.port}: ${argsOf(runtime.pid)}`);
  });
});
