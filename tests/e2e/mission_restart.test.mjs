// A mission worked by a local Claude Code agent in the real window, cut off by killing the app: the
// pinned Claude Code CLI (tests/agents/cli-tools) on the product runtime talks to the loopback
// Anthropic stand-in, which writes a file and ends its reply with a findings block. The mission,
// made through the run commands, has two chained tasks; the stand-in holds the second task's turn
// and the app is killed with SIGKILL. The next start on the same HOME shows the mission
// interrupted with its first task done and its finding kept, and "Relaunch" has the runner finish
// the second task on its second attempt; every run's event sequences stay 1..n.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { appCopies, Driver, freshEnv, placePinnedClaudeCli, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kClaim = 'notes.txt records the checked totals.';
const kWritten = 'written by the mission agent\n';
// The agent's last reply: a findings block with evidence, and no artifact to approve.
const kDone = [
  'The notes are written.',
  '',
  '```tavro-findings',
  JSON.stringify({
    findings: [{ claim: kClaim, confidence: 'verified', evidence: [{ kind: 'file_range', locator: 'notes.txt:1', excerpt: kWritten.trim() }], needs_approval: false }],
    coverage_gaps: [],
  }),
  '```',
].join('\n');

const git = (folder, ...args) =>
  execFileSync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args], { encoding: 'utf8' });

function repository(folder) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'README.md'), '# totals\n');
  git(folder, 'init', '-q', '-b', 'main');
  git(folder, 'add', '.');
  git(folder, 'commit', '-q', '-m', 'start');
  return realpathSync(folder);
}

// Whether a request to the model is the main turn of the task with this title.
const turnOf = (body, title) => JSON.stringify(body.messages ?? []).includes(`Task: ${title}`);

describe('a local agent mission across a killed app', () => {
  let env;
  let standIn;
  let driver;
  let session;
  let profileId;
  const database = () => path.join(env.XDG_DATA_HOME, 'ai.tavro.desktop', 'chat.db');

  const state = (runId) => session.call('run_get_state', { profileId, runId });
  // The run's state once `done` holds for it; what it last was when it never does.
  const stateWhen = async (runId, done, what, timeoutMs = 150000) => {
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = await state(runId);
          return done(last) ? last : null;
        },
        { what, timeoutMs, intervalMs: 250 },
      );
    } catch (error) {
      const summary = last && {
        status: last.run.status,
        tasks: last.tasks.map((t) => t.state),
        attempts: last.attempts.map((a) => a.outcome),
        gaps: last.coverage_gaps.map((g) => `${g.kind}: ${g.detail}`),
      };
      throw new Error(`${error.message}: ${JSON.stringify(summary)}`);
    }
  };
  const sequences = () =>
    execFileSync('sqlite3', ['-readonly', database(), 'SELECT run_id, group_concat(sequence) FROM (SELECT run_id, sequence FROM run_events ORDER BY run_id, sequence) GROUP BY run_id'], {
      encoding: 'utf8',
    })
      .trim()
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => line.split('|'));

  const eventCount = (runId, type) =>
    Number(
      execFileSync('sqlite3', ['-readonly', database(), `SELECT count(*) FROM run_events WHERE run_id = '${runId}' AND event_type = '${type}'`], {
        encoding: 'utf8',
      }).trim(),
    );

  const startApp = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };

  before(async () => {
    env = freshEnv('mission-restart');
    standIn = await startModelStandIn('anthropic', { text: 'Writing the notes.', doneText: kDone, path: '', content: kWritten });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    driver = await Driver.start(env);
    await startApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-mo', email: 'mo@missions.test', displayName: 'Mo', orgId: 'org-mo', orgName: 'Mo' },
    });
    profileId = profile.id;
    await session.call('profiles_set_active', { profileId });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) {
      console.log(driver?.output.join('').slice(-8000));
      console.log(JSON.stringify(standIn?.requests.map((r) => ({ path: r.path, tools: r.tools, results: r.toolResults }))));
    }
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_restart.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  let killed;

  it('keeps a chained mission\u2019s finished task when the app is killed during the second turn', async () => {
    const checkout = repository(path.join(env.HOME, 'projects', 'chained'));
    standIn.script.path = path.join(checkout, 'notes.txt');
    // The second task's first turn never gets an answer.
    let holds = 1;
    standIn.script.hold = (body) => turnOf(body, 'Check the notes') && holds-- > 0;
    const run = await session.call('run_create', { profileId, objective: 'Record and check the totals', rootPath: checkout, maxAttempts: 2, budgetMicros: null });
    const first = await session.call('run_add_task', { profileId, runId: run.id, title: 'Write the notes', brief: 'Write notes.txt', dependsOn: [] });
    const second = await session.call('run_add_task', { profileId, runId: run.id, title: 'Check the notes', brief: 'Check notes.txt', dependsOn: [first.id] });
    await session.call('run_add_agent', { profileId, runId: run.id, agentType: 'claude-code', modelId: null, secondaryModelId: null, permissionMode: 'acceptEdits', roleLabel: null });
    await waitFor(() => standIn.held.length === 1, { what: 'the second turn held at the model', timeoutMs: 150000 });
    const before = await state(run.id);
    assert.equal(before.tasks.find((t) => t.id === first.id).state, 'done');
    assert.equal(before.tasks.find((t) => t.id === second.id).state, 'running');
    // The first turn's write went into the mission's root.
    assert.equal(readFileSync(path.join(checkout, 'notes.txt'), 'utf8'), kWritten);

    const [app] = appCopies(binary);
    assert.ok(app, 'the app is running');
    process.kill(app, 'SIGKILL');
    await waitFor(() => !appCopies(binary).includes(app), { what: 'the app gone' });
    await session.close();
    killed = { run, first, second };
  });

  it('shows the mission interrupted on the next start, its first task done', async () => {
    assert.ok(killed, 'the mission was cut off');
    const { run, first } = killed;
    await startApp();
    const after = await state(run.id);
    assert.equal(after.run.status, 'interrupted');
    assert.equal(eventCount(run.id, 'run_interrupted'), 1);
    assert.equal(after.tasks.find((t) => t.id === first.id).state, 'done');
    assert.deepEqual(
      after.findings.map((f) => [f.task_id, f.claim]),
      [[first.id, kClaim]],
    );

    // The page may still be bringing its stores up when it has first rendered.
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    const notice = 'This run was interrupted by an app restart — completed work is kept.';
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel)).includes(notice), {
      what: 'the interrupted notice',
      timeoutMs: 30000,
    });
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_restart_interrupted.png'));
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' .mission-notice button')].find((b) => b.textContent.trim() === 'Relaunch').click()`,
      kPanel,
    );
  });

  it('finishes the second task on its second attempt after "Relaunch"', async () => {
    assert.ok(killed, 'the mission was cut off');
    const { run, second } = killed;
    // The run settles as its last task completes; the attempt's outcome is written just after.
    const done = await stateWhen(
      run.id,
      (s) => (s.run.status !== 'running' && s.run.status !== 'interrupted' && s.attempts.every((a) => a.task_id !== second.id || a.attempt_number < 2 || a.outcome !== null)),
      'the relaunched mission to settle',
    );
    if (done.run.status !== 'completed') {
      const transcripts = [];
      for (const a of done.attempts) transcripts.push(await session.call('get_messages', { conversationId: a.agent_session_id, limit: 50 }).catch((e) => String(e)));
      console.log('TRANSCRIPTS', JSON.stringify(transcripts).slice(0, 60000));
      console.log('REQUESTS', JSON.stringify(standIn.requests.map((r) => ({ path: r.path, tools: r.tools, results: r.toolResults }))).slice(0, 20000));
    }
    assert.equal(done.run.status, 'completed', JSON.stringify(done.coverage_gaps));
    assert.deepEqual(
      done.attempts
        .filter((a) => a.task_id === second.id)
        .map((a) => [a.attempt_number, a.outcome])
        .sort(),
      // The attempt the kill cut off is closed by the relaunch.
      [
        [1, 'interrupted'],
        [2, 'completed'],
      ],
    );
    assert.equal(done.findings.length, 2);
    // The task's drawer shows the cut-off attempt as interrupted below the one that finished it.
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel)).includes('Run completed'), {
      what: 'the verdict',
      timeoutMs: 30000,
    });
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' .mission-card')].find((c) => c.querySelector('strong').textContent === 'Check the notes').click()`,
      kPanel,
    );
    const rows = await waitFor(
      // The attempt shows "done" until its outcome is written, after the run settles.
      () =>
        session
          .run(`return [...document.querySelectorAll('[role="dialog"][aria-label="Task detail"] ol li')].map((li) => li.textContent)`)
          .then((r) => (r.length === 2 && !/^Attempt 2.*Current.*done · /.test(r[0]) ? r : null)),
      { what: 'the attempt history with its outcomes' },
    );
    assert.match(rows[0], /^Attempt 2.*Current.*completed · /);
    assert.match(rows[1], /^Attempt 1.*interrupted · /);
    for (const [, list] of sequences()) {
      const numbers = list.split(',').map(Number);
      assert.deepEqual(numbers, numbers.map((_, i) => i + 1));
    }
  });
});
