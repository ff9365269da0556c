// A local Claude Code mission's spend in the real window: the pinned Claude Code CLI
// (tests/agents/cli-tools) on the product runtime talks to the loopback Anthropic stand-in, writes
// a file and ends its reply with a findings block. The turn's "prompt-complete" carries Claude
// Code's own usage and price, so the task's attempt stores one charged spend record with the
// source "claude-code:{model}", shown in the task's detail.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kTask = 'Write the notes';
const kWritten = 'written by the mission agent\n';
const kDone = [
  'The notes are written.',
  '',
  '```tavro-findings',
  JSON.stringify({
    findings: [{ claim: 'notes.txt holds the totals.', confidence: 'verified', evidence: [{ kind: 'file_range', locator: 'notes.txt:1', excerpt: kWritten.trim() }], needs_approval: false }],
    coverage_gaps: [],
  }),
  '```',
].join('\n');

const git = (folder, ...args) =>
  execFileSync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args], { encoding: 'utf8' });

describe("a local agent mission's spend", () => {
  let env;
  let standIn;
  let driver;
  let session;
  let profileId;

  before(async () => {
    env = freshEnv('mission-local-spend');
    standIn = await startModelStandIn('anthropic', { text: 'Writing the notes.', doneText: kDone, path: '', content: kWritten });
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
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-lu', email: 'lu@missions.test', displayName: 'Lu', orgId: 'org-lu', orgName: 'Lu' },
    });
    profileId = profile.id;
    await session.call('profiles_set_active', { profileId });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_local_spend.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('records the turn\u2019s spend as "claude-code:{model}" and shows it in the task detail', async () => {
    const checkout = path.join(env.HOME, 'projects', 'totals');
    mkdirSync(checkout, { recursive: true });
    writeFileSync(path.join(checkout, 'README.md'), '# totals\n');
    git(checkout, 'init', '-q', '-b', 'main');
    git(checkout, 'add', '.');
    git(checkout, 'commit', '-q', '-m', 'start');
    const root = realpathSync(checkout);
    standIn.script.path = path.join(root, 'notes.txt');
    const run = await session.call('run_create', { profileId, objective: 'Record the totals', rootPath: root, maxAttempts: 1, budgetMicros: null });
    await session.call('run_add_task', { profileId, runId: run.id, title: kTask, brief: 'Write notes.txt', dependsOn: [] });
    await session.call('run_add_agent', { profileId, runId: run.id, agentType: 'claude-code', modelId: null, secondaryModelId: null, permissionMode: 'acceptEdits', roleLabel: null });
    let last = null;
    const state = await waitFor(
      async () => {
        last = await session.call('run_get_state', { profileId, runId: run.id });
        return last.attempts.length > 0 && last.attempts.every((a) => a.outcome !== null) && last.spend.length > 0 ? last : null;
      },
      { what: 'the attempt finished with its spend', timeoutMs: 150000, intervalMs: 250 },
    ).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(last && { status: last.run.status, attempts: last.attempts.map((a) => a.outcome), gaps: last.coverage_gaps.map((g) => g.detail) })}`);
    });
    assert.deepEqual(
      state.attempts.map((a) => a.outcome),
      ['completed'],
    );
    assert.equal(state.spend.length, 1, JSON.stringify(state.spend));
    const [spend] = state.spend;
    // The model is the session's, as the runtime reports it; the stand-in answers as the model asked for.
    assert.match(spend.source, /^claude-code:\S+$/);
    assert.equal(spend.kind, 'charged');
    assert.equal(spend.payment_source, 'provider_reported');
    assert.equal(spend.asset_symbol, 'USD');
    assert.ok(spend.input_tokens >= 12 && spend.output_tokens >= 7, JSON.stringify(spend));

    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    // The mission has settled: the panel shows the launch form, and the mission is opened from the history.
    const pressed = (scope, label) =>
      session.run(
        `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
         if (!button) return false; button.click(); return true;`,
        scope,
        label,
      );
    await waitFor(() => pressed(`${kPanel} .mission-launch`, 'Mission history'), { what: '"Mission history"', timeoutMs: 30000 });
    await waitFor(() => pressed(`${kPanel} .mission-history-card`, 'Open'), { what: 'the mission in the history', timeoutMs: 30000 });
    await waitFor(() => session.present(`${kPanel} .mission-card`), { what: 'the task card', timeoutMs: 30000 });
    // The view may render again as the mission's snapshot comes in: the card is pressed until the
    // detail shows.
    const detail = await waitFor(
      async () => {
        const shown = await session.run(`return document.querySelector('[role="dialog"][aria-label="Task detail"]')?.textContent ?? null`);
        if (shown !== null) return shown;
        await session.run(
          `[...document.querySelectorAll(arguments[0] + ' .mission-card')].find((c) => c.querySelector('strong')?.textContent === arguments[1])?.click()`,
          kPanel,
          kTask,
        );
        return null;
      },
      { what: 'the task detail', timeoutMs: 30000, intervalMs: 500 },
    ).catch(async (error) => {
      const seen = await session
        .run(
          `return JSON.stringify({ cards: [...document.querySelectorAll('.mission-card')].map((c) => c.textContent), dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => d.getAttribute('aria-label')), body: document.body.innerText.slice(0, 1500) })`,
        )
        .catch((e) => String(e));
      throw new Error(`${error.message}; ${seen}`);
    });
    assert.match(detail, /\$\d+\.\d{2,4}/);
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_local_spend_detail.png'));
  });
});
