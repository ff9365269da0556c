// What is left when an agent's session ends the hard way, in the real window: a terminal thread
// whose interactive shell runs a job in a group of its own is archived; the runtime dies in the
// middle of a Claude Code turn whose tool left a job in a session of its own; the app is killed in
// the middle of such a turn. Each time no process of the runtime, the agent or the job is left
// (by pid, start time, session and group in /proc), and the session's lease is revoked at the
// vendor: by the page when the runtime restarts, by the next start when the app was killed.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, waitFor, placePinnedClaudeCli } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
const kChat = '7c7c7c7c-0000-4000-8000-00000000d1e5';
const CONTROL = '\uE009';
const ENTER = '\uE007';
const kAccount = {
  email: 'dee@kill.test',
  password: 'kill them all',
  user_id: 'user-dee-kill',
  name: 'Dee Kill',
  org_id: 'org-dee-kill',
  org_name: 'Kill',
};

async function vendorCall(method, route, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token !== undefined) headers.authorization = `Bearer ${token}`;
  const response = await fetch(vendor + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// The vendor's next key for an agent session gets this revocation id (its own model of the route
// gives keys no expiry, which the lease manager rightly refuses).
async function scriptLeaseKey(revokeId) {
  const expires = new Date(Date.now() + 86400000).toISOString().replace(/\.\d+Z$/, 'Z');
  await vendorCall('POST', '/test/script', {
    body: {
      method: 'POST',
      path: kKeysPath,
      status: 201,
      body: { data: { id: revokeId, key_id: `${revokeId}-key`, api_key: `tavro_${revokeId}_secret`, expires_at: expires } },
    },
  });
}

async function vendorSeen(method, route) {
  const requests = await vendorCall('GET', '/test/requests');
  return requests.filter((request) => request.method === method && request.path === route).length;
}
const kKeysPath = `/organizations/${kAccount.org_id}/api-keys`;
const keyPath = (revokeId) => `${kKeysPath}/${revokeId}`;

// A process as /proc has it: the fields after the command's ")" (state is field 3).
function statOf(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { pid, state: fields[0], parent: Number(fields[1]), group: Number(fields[2]), session: Number(fields[3]), start: fields[19] };
}

function allProcesses() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      found.push(statOf(Number(entry)));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
};

// `root` and everything below it.
function treeOf(root) {
  const all = allProcesses();
  const below = [all.find((p) => p.pid === root)].filter(Boolean);
  for (let at = 0; at < below.length; at++) below.push(...all.filter((p) => p.parent === below[at].pid));
  return below;
}

// Still running: the same process (pid and start time), not a zombie.
function alive(process) {
  try {
    const now = statOf(process.pid);
    return now.start === process.start && now.state !== 'Z';
  } catch {
    return false;
  }
}

// What is left of these processes, of their sessions and of their groups.
function survivors(recorded) {
  const sessions = new Set(recorded.map((p) => p.session));
  const groups = new Set(recorded.map((p) => p.group));
  const left = recorded.filter(alive);
  for (const p of allProcesses()) {
    if (p.state === 'Z' || left.some((l) => l.pid === p.pid)) continue;
    if (sessions.has(p.session) || groups.has(p.group)) left.push(p);
  }
  return left.map((p) => `${p.pid} ${commandOf(p.pid).join(' ')}`);
}

function runtimePid(port) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const args = commandOf(entry);
    const at = args.indexOf('--port');
    if (args.some((arg) => arg.endsWith('provider-runtime.mjs')) && at >= 0 && args[at + 1] === String(port)) return Number(entry);
  }
  return null;
}

const readPid = (file) => {
  try {
    const text = readFileSync(file, 'utf8').trim();
    return /^\d+$/.test(text) ? Number(text) : null;
  } catch {
    return null;
  }
};

async function press(session, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await session.request('DELETE', '/actions');
}

async function type(session, text) {
  const actions = [...text].flatMap((value) => [
    { type: 'keyDown', value },
    { type: 'keyUp', value },
  ]);
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await session.request('DELETE', '/actions');
}

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
     if (!button) return false; button.click(); return true;`,
    scope,
    label,
  );
const permissionCards = (session) =>
  session.run(`return [...document.querySelectorAll('[data-testid="agent-permission-card"]')].map((e) => e.textContent)`);
const liveRow = (session, threadId) =>
  session.run(`return document.querySelector('.thread-row[data-thread-id="' + arguments[0] + '"]')?.dataset.live === 'true'`, threadId);

describe('nothing of an agent session outlives its end', () => {
  let env;
  let standIn;
  let driver;
  let session;
  let profileId;
  let project;
  let jobFile;

  before(async () => {
    env = freshEnv('agentkill');
    project = path.join(env.HOME, 'projects', 'kill-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# kill-repo\n');
    jobFile = path.join(project, 'job.pid');
    // The agent's tool starts a job that leaves the agent's session, records its pid, and then
    // keeps the turn going.
    standIn = await startModelStandIn('anthropic', {
      text: 'Starting the job.',
      doneText: 'The job is done.',
      command: `setsid sh -c 'echo $$ > ${jobFile}; exec sleep 1000' </dev/null >/dev/null 2>&1 & sleep 1000`,
    });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      SHELL: '/bin/bash',
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();

    // A profile signed in at the vendor, so each agent session gets a lease.
    await vendorCall('POST', '/test/accounts', { body: kAccount });
    const signedIn = (await vendorCall('POST', '/auth/login', { body: { email: kAccount.email, password: kAccount.password } })).data;
    const profile = await call(session, 'profiles_create', {
      input: {
        state: 'ready',
        accountUserId: kAccount.user_id,
        email: kAccount.email,
        displayName: kAccount.name,
        orgId: kAccount.org_id,
        orgName: kAccount.org_name,
      },
    });
    profileId = profile.id;
    await call(session, 'store_token', { token: signedIn.access_token, profileId });
    await call(session, 'store_refresh_token', { token: signedIn.refresh_token, profileId });
    await call(session, 'store_user_session_id', { sessionId: signedIn.session_id, profileId });
    await call(session, 'profiles_set_active', { profileId });
    await call(session, 'create_conversation', {
      profileId,
      id: kChat,
      title: 'Kill notes',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: project,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-6000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_kill.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('archiving a terminal thread ends its shell and the job the shell put in a group of its own', async () => {
    const terminalPane = () =>
      session.run(`const view = document.querySelector('.pane[data-kind="terminal"] .pane-view');
                   return view && view.querySelector('.terminal-screen .xterm') ? view.dataset.threadId : null;`);
    // Ctrl+T is pressed again until a pane opens, each press given 2 s to open one.
    const bufferId = await waitFor(
      async () => {
        const open = await terminalPane();
        if (open !== null) return open;
        await press(session, CONTROL, 't');
        return waitFor(terminalPane, { what: 'the pane of one press', timeoutMs: 2000 }).catch(() => null);
      },
      { what: 'a terminal pane', intervalMs: 0, timeoutMs: 30000 },
    );
    const shellFile = path.join(env.HOME, 'shell.pid');
    const terminalJob = path.join(env.HOME, 'terminal-job.pid');
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    // The job ignores the hang-up: only a kill of its own group ends it.
    await type(session, `echo $$ > ${shellFile}; (trap '' HUP; exec sleep 1000) & echo $! > ${terminalJob}`);
    await press(session, ENTER);
    const shell = await waitFor(() => readPid(shellFile), { what: 'the shell\'s pid' });
    const job = await waitFor(() => readPid(terminalJob), { what: 'the job\'s pid' });
    const recorded = treeOf(shell);
    const jobStat = recorded.find((p) => p.pid === job);
    assert.ok(jobStat, `the job runs below the shell: ${JSON.stringify(recorded)}`);
    assert.equal(statOf(shell).session, shell, 'the shell leads its session');
    assert.equal(jobStat.session, shell, 'the job is in the shell\'s session');
    assert.notEqual(jobStat.group, statOf(shell).group, 'the job is in a group of its own');

    await session.run(
      `document.querySelector('.thread-row[data-thread-id="' + arguments[0] + '"] .thread-archive').click()`,
      bufferId,
    );
    await waitFor(async () => (await call(session, 'terminal_list_buffers', { profileId })).length === 0, {
      what: 'the buffer killed',
    });
    await waitFor(() => survivors(recorded).length === 0, {
      what: 'nothing of the terminal\'s session left',
      timeoutMs: 30000,
    }).catch((error) => assert.fail(`${error.message}: ${survivors(recorded).join('; ')}`));
  });

  // A Claude Code thread started from the New menu in the project.
  async function newClaudeThread() {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await waitFor(
      () => session.run(`return document.querySelector('.thread-row[data-thread-id="${kChat}"]')?.getAttribute('aria-current') === 'true'`),
      { what: 'the project chat selected' },
    );
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    return waitFor(
      () => session.run(`return document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]')?.dataset.threadId ?? null`),
      { what: 'the new agent thread selected', timeoutMs: 60000 },
    );
  }

  // Starts a turn whose tool runs the job and waits on it; answers with the runtime's process
  // tree, the agent and the job's pid.
  async function turnWithJob(threadId) {
    rmSync(jobFile, { force: true });
    await waitFor(() => liveRow(session, threadId), { what: 'the Claude Code session live', timeoutMs: 90000 });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Start the job, please.');
    await session.press(ENTER);
    await waitFor(async () => (await permissionCards(session)).length === 1, { what: 'the permission card for the command', timeoutMs: 120000 });
    assert.ok(await clickButton(session, '[data-testid="agent-permission-card"]', 'Allow once'), 'the card offers "Allow once"');
    const job = await waitFor(() => readPid(jobFile), { what: 'the job started by the agent\'s tool', timeoutMs: 60000 });
    const config = await call(session, 'provider_runtime_get_config', {});
    const node = runtimePid(config.port);
    assert.ok(node, `no runtime process on port ${config.port}`);
    const reaper = statOf(node).parent;
    const recorded = treeOf(reaper);
    const agent = recorded.find((p) => commandOf(p.pid).some((arg) => arg.includes('claude')));
    assert.ok(agent, 'the Claude Code process runs below the runtime');
    const environment = readFileSync(`/proc/${agent.pid}/environ`, 'utf8').split('\0');
    assert.ok(environment.some((entry) => /^TAVRO_CAPABILITY=.+/.test(entry)), 'the agent holds its lease\'s capability');
    const jobStat = recorded.find((p) => p.pid === job);
    assert.ok(jobStat, 'the job runs below the runtime');
    assert.equal(jobStat.session, job, 'the job left the agent\'s session');
    return { node, reaper, recorded, job: jobStat };
  }

  it('when the runtime dies during a turn, ends the agent and its job and revokes the session\'s lease', async () => {
    const keys = await vendorSeen('POST', kKeysPath);
    await scriptLeaseKey('lease-runtime-kill');
    const threadId = await newClaudeThread();
    const { node, recorded } = await turnWithJob(threadId);
    assert.equal(await vendorSeen('POST', kKeysPath), keys + 1, 'the session got its lease');
    assert.equal(await vendorSeen('DELETE', keyPath('lease-runtime-kill')), 0);

    process.kill(node, 'SIGKILL');
    await waitFor(() => survivors(recorded).length === 0, {
      what: 'nothing of the runtime, the agent or the job left',
      timeoutMs: 30000,
    }).catch((error) => assert.fail(`${error.message}: ${survivors(recorded).join('; ')}`));
    await waitFor(async () => (await vendorSeen('DELETE', keyPath('lease-runtime-kill'))) === 1, {
      what: 'the lease of the runtime\'s session revoked',
      timeoutMs: 30000,
    });
    await waitFor(async () => !(await liveRow(session, threadId)), { what: 'the session gone with the runtime', timeoutMs: 60000 });
  });

  // Last: the app does not survive it.
  it('when the app is killed during a turn, ends the runtime, the agent and its job, and the next start revokes the lease', async () => {
    await waitFor(async () => runtimePid((await call(session, 'provider_runtime_get_config', {})).port) !== null, {
      what: 'the restarted runtime',
      timeoutMs: 60000,
    });
    // A thread of its own: the killed one's transcript ends in a cut-off call.
    const keys = await vendorSeen('POST', kKeysPath);
    await scriptLeaseKey('lease-app-kill');
    const threadId = await newClaudeThread();
    const { reaper, recorded } = await turnWithJob(threadId);
    assert.equal(await vendorSeen('POST', kKeysPath), keys + 1, 'the new session got its lease');
    const app = statOf(reaper).parent;
    const appStat = statOf(app);

    process.kill(app, 'SIGKILL');
    await waitFor(() => !alive(appStat), { what: 'the app gone' });
    await waitFor(() => survivors(recorded).length === 0, {
      what: 'nothing of the runtime, the agent or the job left',
      timeoutMs: 30000,
    }).catch((error) => assert.fail(`${error.message}: ${survivors(recorded).join('; ')}`));
    assert.equal(await vendorSeen('DELETE', keyPath('lease-app-kill')), 0, 'nobody revoked it yet');

    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(async () => (await vendorSeen('DELETE', keyPath('lease-app-kill'))) === 1, {
      what: 'the killed app\'s lease revoked by the next start',
      timeoutMs: 60000,
    });
  });
});
