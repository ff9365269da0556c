// A "Worktree per task" mission cut off by killing the app while its task's workspace is being set
// up: the checkout has a package.json, so the setup runs "pnpm install", and the pnpm on the app's
// PATH (a stand-in script) holds the first time it runs. After the next start and "Relaunch" the
// task gets a new worktree, and the local Claude Code agent (the pinned CLI against the loopback
// Anthropic stand-in) writes its file there: nothing lands in the checkout.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { appCopies, Driver, freshEnv, placePinnedClaudeCli, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kWritten = 'written in the task worktree\n';
const kDone = [
  'The notes are written.',
  '',
  '```tavro-findings',
  JSON.stringify({
    findings: [{ claim: 'notes.txt is written.', confidence: 'verified', evidence: [{ kind: 'file_range', locator: 'notes.txt:1', excerpt: kWritten.trim() }], needs_approval: false }],
    coverage_gaps: [],
  }),
  '```',
].join('\n');

const git = (folder, ...args) =>
  execFileSync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args], { encoding: 'utf8' });

describe('a worktree mission killed while its setup is held', () => {
  let env;
  let standIn;
  let driver;
  let session;
  let profileId;
  let checkout;
  let held;
  let killed;

  const state = (runId) => session.call('run_get_state', { profileId, runId });
  const startApp = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };

  before(async () => {
    env = freshEnv('mission-setup-restart');
    // The stand-in pnpm: the first run notes its pid and holds; later runs succeed at once.
    const bin = path.join(env.HOME, 'bin');
    held = path.join(env.HOME, 'pnpm-held.pid');
    mkdirSync(bin, { recursive: true });
    writeFileSync(path.join(bin, 'pnpm'), `#!/bin/sh\nif [ -e '${held}' ]; then exit 0; fi\necho $$ > '${held}'\nexec sleep 300\n`);
    chmodSync(path.join(bin, 'pnpm'), 0o755);
    env.PATH = `${bin}:${env.PATH}`;
    standIn = await startModelStandIn('anthropic', { text: 'Writing the notes.', doneText: kDone, path: '', content: kWritten });
    // The agent writes into the workspace root its prompt names.
    standIn.script.hold = (body) => {
      const root = /Workspace root: ([^\n"\\]+)/.exec(JSON.stringify(body.messages ?? []))?.[1];
      if (root !== undefined) standIn.script.path = path.join(root, 'notes.txt');
      return false;
    };
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    checkout = path.join(env.HOME, 'projects', 'totals');
    mkdirSync(checkout, { recursive: true });
    writeFileSync(path.join(checkout, 'package.json'), '{"name":"totals","private":true}\n');
    git(checkout, 'init', '-q', '-b', 'main');
    git(checkout, 'add', '.');
    git(checkout, 'commit', '-q', '-m', 'start');
    checkout = realpathSync(checkout);
    driver = await Driver.start(env);
    await startApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ida', email: 'ida@missions.test', displayName: 'Ida', orgId: 'org-ida', orgName: 'Ida' },
    });
    profileId = profile.id;
    await session.call('profiles_set_active', { profileId });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_setup_restart.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
    // The held pnpm, should it have outlived the app.
    try {
      process.kill(Number(readFileSync(held, 'utf8')), 'SIGKILL');
    } catch {
      // Gone already.
    }
  });

  it('kills the app while the task\u2019s worktree setup is held', async () => {
    const run = await session.call('run_create', { profileId, objective: 'Write the notes', rootPath: checkout, maxAttempts: 2, budgetMicros: null });
    const task = await session.call('run_add_task', { profileId, runId: run.id, title: 'Write the notes', brief: 'Write notes.txt', dependsOn: [] });
    // As the launch form does for a worktree mission; the call answers once the setup ends.
    void session
      .call('run_provision_workspace', { profileId, runId: run.id, taskId: task.id, mode: 'worktree', sourcePath: checkout, setupScript: null })
      .catch(() => undefined);
    await waitFor(() => existsSync(held), { what: 'the setup held in pnpm', timeoutMs: 60000 });
    const before = await state(run.id);
    assert.equal(before.leases.length, 1);
    assert.notEqual(before.leases[0].state, 'active');
    // Only now an agent: nothing could have worked the task before its workspace.
    await session.call('run_add_agent', { profileId, runId: run.id, agentType: 'claude-code', modelId: null, secondaryModelId: null, permissionMode: 'acceptEdits', roleLabel: null });
    const [app] = appCopies(binary);
    assert.ok(app, 'the app is running');
    process.kill(app, 'SIGKILL');
    await waitFor(() => !appCopies(binary).includes(app), { what: 'the app gone' });
    await session.close();
    killed = { run, task, first: before.leases[0] };
  });

  it('works the task in a new worktree after "Relaunch", never in the checkout', async () => {
    assert.ok(killed, 'the mission was cut off');
    const { run, first } = killed;
    await startApp();
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel)).includes('Relaunch'), {
      what: 'the interrupted notice',
      timeoutMs: 30000,
    });
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' .mission-notice button')].find((b) => b.textContent.trim() === 'Relaunch').click()`,
      kPanel,
    );
    let last = null;
    const done = await waitFor(
      async () => {
        last = await state(run.id);
        return last.run.status !== 'running' && last.run.status !== 'interrupted' && last.attempts.every((a) => a.outcome !== null) ? last : null;
      },
      { what: 'the relaunched mission to settle', timeoutMs: 150000, intervalMs: 250 },
    ).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(last && { status: last.run.status, leases: last.leases, gaps: last.coverage_gaps })}`);
    });
    assert.equal(done.run.status, 'completed', JSON.stringify(done.coverage_gaps));
    const second = done.leases.find((l) => l.id !== first.id && l.state === 'active');
    assert.ok(second?.root_path, JSON.stringify(done.leases));
    assert.notEqual(second.root_path, checkout);
    assert.notEqual(second.root_path, first.root_path);
    assert.equal(readFileSync(path.join(second.root_path, 'notes.txt'), 'utf8'), kWritten);
    assert.equal(existsSync(path.join(checkout, 'notes.txt')), false, 'nothing written in the checkout');
    assert.ok(!done.coverage_gaps.some((g) => g.kind === 'provider_boundary'), JSON.stringify(done.coverage_gaps));
  });
});
