// A whole hosted mission in the real window, signed in against the vendor stand-in, on a project
// open in the page: Mission Control's launch form starts a "Current project" mission of the "Tavro"
// type alone; the stand-in's model asks for a shell command, which the approval prompt shows under
// its "Mission Control" block and which runs in the project once approved, then answers with a
// reply ending in a findings block (tests/support/mission_findings_reply.json) with evidence and an
// email artifact. The task moves to "Done", the verdict reads "Run completed", "Needs you" and
// "Review artifact →" lead to Approve, "Missions" lists the mission, "Rerun brief" prefills the
// form and "Delete" removes the mission. Then a "Worktree per task" mission of the same brief has
// its shell call run in the task's git worktree, and deleting it removes the worktree.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { chooseIsolation, chooseOnlyTavro, openAdvanced } from './mission_form.mjs';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const execFileAsync = promisify(execFile);
const fixture = JSON.parse(readFileSync(path.resolve('tests/support/mission_findings_reply.json'), 'utf8'));

const kAccount = {
  email: 'rosa@missionrun.test',
  password: 'a mission that ends with a verdict',
  user_id: 'user-rosa',
  name: 'Rosa Run',
  org_id: 'org-missionrun',
  org_name: 'Mission Run',
};
const kConversation = '9a9a9a9a-0000-4000-8000-00000000a191';
const kObjective = 'Find why the March invoice total is off';
const kTask = 'Compare invoice rows';
const kBrief = 'Look for a row counted twice';
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kForm = `${kPanel} [aria-label="Mission launch form"]`;
const kMission = `${kPanel} section.mission-view`;

const panelText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
     if (!button) return false; button.click(); return true;`,
    scope,
    label,
  );
const lane = (session, label) =>
  session.run(
    `const lane = document.querySelector(arguments[0] + ' section.mission-lane[aria-label="' + arguments[1] + '"]');
     return lane ? [...lane.querySelectorAll('.mission-card strong')].map((s) => s.textContent) : null;`,
    kPanel,
    label,
  );

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

// The native confirmation's X window; search exits non-zero while there is none.
async function dialogWindow(title) {
  return waitFor(
    async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { what: `the dialog "${title}"`, timeoutMs: 30000 },
  );
}

const gitAt = (folder, ...args) => execFileAsync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args]);

describe('a hosted mission from launch to history', () => {
  let driver;
  let session;
  let project;
  let runId;
  let chatRequestsBefore = 0;

  before(async () => {
    const env = freshEnv('mission-run');
    project = path.join(env.HOME, 'projects', 'invoices');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'invoices.csv'), fixture.commandOutput);
    await gitAt(project, 'init', '-q', '-b', 'main');
    await gitAt(project, 'add', '.');
    await gitAt(project, 'commit', '-q', '-m', 'invoices');
    project = realpathSync(project);
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    // A chat in the project: opening it opens the project in the page.
    await session.createProjectChat({ id: kConversation, title: 'Invoices', projectRoot: project, selectedModel: 'tavro/fast' });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) {
      console.log(driver?.output.join('').slice(-8000));
    }
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_run.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('launches a "Current project" mission of the Tavro type from the form', async () => {
    // The page's tool loop asks for whole completions (stream: false): each answer is the JSON body
    // the vendor sends for one, never a chat screen's event stream.
    for (const answer of fixture.answers) await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [answer] });
    chatRequestsBefore = (await control('GET', '/test/chat-requests')).length;
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(kForm), { what: 'the launch form' });
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, kObjective);
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, kTask);
    await session.typeInto(`${kPanel} .mission-task-row textarea`, kBrief);
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseOnlyTavro(session, kPanel);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' .mission-root')?.textContent`, kPanel)) === project, {
      what: "the page's project as the root",
    });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    // A scripted click, as the form's other controls get: a pointer click on this button was seen
    // lost under load, the form unchanged and no launch made.
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(kMission), { what: 'the mission view', timeoutMs: 30000 }).catch(async (error) => {
      // What the panel shows and what the app said, for a failure seen only under load.
      const panel = await session.run(`return document.querySelector(arguments[0])?.innerText ?? null`, kPanel).catch(() => null);
      const form = await session
        .run(
          `const panel = document.querySelector(arguments[0]);
           return JSON.stringify({ objective: panel?.querySelector('.mission-objective-block textarea')?.value, tasks: [...(panel?.querySelectorAll('.mission-task-row input') ?? [])].map((i) => i.value), agents: [...(panel?.querySelectorAll('.mission-agent') ?? [])].filter((r) => r.querySelector('input').checked).map((r) => r.querySelector('.mission-agent-label').textContent), submit: panel?.querySelector('button[type="submit"]')?.disabled });`,
          kPanel,
        )
        .catch((e) => String(e));
      const runs = await session.call('run_list', { profileId: (await session.call('profiles_get_active')).id }).catch((e) => String(e));
      throw new Error(`${error.message}; form: ${form}; runs: ${JSON.stringify(runs)}; panel: ${panel}; app log: ${driver.output.join('').slice(-4000)}`);
    });
    const runs = await session.call('run_list', { profileId: (await session.call('profiles_get_active')).id });
    assert.equal(runs.length, 1);
    runId = runs[0].id;
    assert.equal(runs[0].root_path, project);
  });

  it('asks before the shell command under the "Mission Control" block and runs it in the project', async () => {
    const dialog = '.approval-dialog';
    const shown = await waitFor(
      () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, dialog),
      { what: 'the shell approval prompt', timeoutMs: 60000 },
    );
    assert.match(shown, /Confirm Shell Command/);
    assert.ok(shown.includes(fixture.command), shown);
    // The task waits on the prompt in the "Working" lane.
    await waitFor(async () => JSON.stringify(await lane(session, 'Working')) === JSON.stringify([kTask]), { what: 'the task in "Working"' });
    const context = await session.run(`return document.querySelector('[data-testid="approval-task-context"]')?.textContent ?? ''`);
    assert.ok(context.startsWith('Mission Control'), context);
    assert.ok(context.includes(`Mission task · ${kTask}`), context);
    assert.ok(context.includes(`Mission · ${kObjective}`), context);
    await session.run(`document.querySelector('[data-testid="approval-approve-once"]').click()`);
    // The stand-in keeps the chat requests of every file its group ran before this one.
    const body = await waitFor(
      async () => {
        const all = (await control('GET', '/test/chat-requests')).slice(chatRequestsBefore);
        return all.length >= 2 ? JSON.parse(all[1].body) : null;
      },
      { what: 'the request with the command result', timeoutMs: 60000 },
    );
    const results = body.messages.filter((m) => m.role === 'tool');
    assert.equal(results.length, 1);
    assert.match(String(results[0].content), /7,ACME,1200/);
  });

  it('reaches "Done" and the verdict "Run completed"', async () => {
    await waitFor(async () => (await panelText(session)).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 }).catch(async (error) => {
      // What the mission recorded says why it did not get there.
      const state = await session.call('run_get_state', { profileId: (await session.call('profiles_get_active')).id, runId }).catch(() => null);
      throw new Error(`${error.message}; attempts ${JSON.stringify(state?.attempts.map((a) => a.outcome))}, gaps ${JSON.stringify(state?.coverage_gaps.map((g) => g.detail))}`);
    });
    assert.deepEqual(await lane(session, 'Done'), [kTask]);
    const text = await panelText(session);
    assert.ok(text.includes('1 of 1 tasks done'), text);
    assert.ok(text.includes('Mission total'), text);
    // The run settles as its task completes; the attempt's outcome and its spend are written after.
    const profileId = (await session.call('profiles_get_active')).id;
    const state = await waitFor(
      async () => {
        const s = await session.call('run_get_state', { profileId, runId });
        return s.attempts.every((a) => a.outcome !== null) && s.spend.length > 0 ? s : null;
      },
      { what: 'the attempt finished and its spend recorded' },
    );
    assert.equal(state.run.status, 'completed');
    assert.deepEqual(
      state.attempts.map((a) => a.outcome),
      ['completed'],
    );
    assert.equal(state.findings.length, 1);
    assert.equal(state.findings[0].claim, fixture.claim);
    assert.equal(state.findings[0].evidence.length, 1);
    assert.equal(state.spend.length, 1);
    assert.equal(state.spend[0].usd_micros, fixture.usdMicros);
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_run_verdict.png'));
  });

  it('leads from "Needs you" to the artifact review and approves it', async () => {
    const needs = await session.run(`return document.querySelector(arguments[0] + ' .mission-needs-you')?.textContent ?? ''`, kPanel);
    assert.ok(needs.includes(fixture.claim), needs);
    assert.ok(await clickButton(session, `${kPanel} .mission-needs-you`, 'Review artifact →'));
    // The review shows in the window's dialog layer, outside the panel.
    const dialog = '[role="dialog"][aria-label="Artifact review"]';
    await waitFor(() => session.present(dialog), { what: 'the artifact review' });
    const review = await session.run(`return document.querySelector(arguments[0]).textContent`, dialog);
    assert.ok(review.includes(fixture.artifactTitle), review);
    assert.ok(review.includes('Proposed email'), review);
    assert.ok(review.includes('Nothing sends without your approval.'), review);
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_run_review.png'));
    assert.ok(await clickButton(session, dialog, 'Approve'));
    await waitFor(async () => !(await session.present(dialog)), { what: 'the review to close' });
    await waitFor(async () => !(await session.present(`${kPanel} .mission-needs-you`)), { what: '"Needs you" to clear' });
    const state = await session.call('run_get_state', { profileId: (await session.call('profiles_get_active')).id, runId });
    assert.equal(state.findings[0].status, 'accepted');
  });

  it('lists the mission in "Missions", prefills the form from "Rerun brief" and deletes it', async () => {
    assert.ok(await clickButton(session, `${kPanel} .mission-head`, 'Missions'));
    const card = `${kPanel} .mission-history-card`;
    await waitFor(() => session.present(card), { what: 'the mission in the history', timeoutMs: 30000 });
    const listed = await session.run(`return [...document.querySelectorAll(arguments[0])].map((c) => c.textContent)`, card);
    assert.equal(listed.length, 1);
    assert.ok(listed[0].includes(kObjective), listed[0]);
    assert.ok(await clickButton(session, card, 'Rerun brief'));
    await waitFor(() => session.present(kForm), { what: 'the prefilled form' });
    await waitFor(async () => (await panelText(session)).includes('Prefilled from mission history.'), { what: 'the prefill notice' });
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value`, kPanel), kObjective);
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-task-row input').value`, kPanel), kTask);

    assert.ok(await clickButton(session, `${kPanel} .mission-launch`, 'Mission history'));
    await waitFor(() => session.present(card), { what: 'the history again', timeoutMs: 30000 });
    assert.ok(await clickButton(session, card, 'Delete'));
    const window = await dialogWindow('Delete mission');
    await xdotool('windowfocus', '--sync', window);
    await xdotool('key', '--clearmodifiers', 'Return');
    await waitFor(async () => !(await session.present(card)), { what: 'the mission gone from the history', timeoutMs: 30000 });
    assert.ok((await panelText(session)).includes('No past missions yet'));
    const runs = await session.call('run_list', { profileId: (await session.call('profiles_get_active')).id });
    assert.deepEqual(runs, []);
  });

  it('works a "Worktree per task" mission in the task\u2019s worktree and removes the worktree with the mission', async () => {
    // The shell call writes a file: it must land in the task's worktree, not in the checkout.
    const command = 'echo checked > checked.txt && pwd';
    const write = JSON.parse(fixture.answers[0]);
    write.choices[0].message.tool_calls[0].function.arguments = JSON.stringify({ command });
    for (const answer of [JSON.stringify(write), fixture.answers[1]]) await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [answer] });
    assert.ok(await clickButton(session, `${kPanel} .mission-history`, 'New Mission'));
    await waitFor(() => session.present(kForm), { what: 'the launch form' });
    // The form keeps the brief it was prefilled with.
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value`, kPanel), kObjective);
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Worktree per task');
    await waitFor(async () => (await panelText(session)).includes('Each task gets an isolated Git branch and worktree.'), { what: 'worktree isolation' });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    // A scripted click, as the form's other controls get: a pointer click on this button was seen
    // lost under load, the form unchanged and no launch made.
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(kMission), { what: 'the mission view', timeoutMs: 30000 });
    const profileId = (await session.call('profiles_get_active')).id;
    const [run] = await session.call('run_list', { profileId });
    const leased = await waitFor(
      async () => {
        const s = await session.call('run_get_state', { profileId, runId: run.id });
        return s.leases.find((l) => l.root_path !== null) ?? null;
      },
      { what: 'the task\u2019s worktree', timeoutMs: 60000 },
    );
    assert.equal(leased.mode, 'worktree');
    const worktree = leased.root_path;
    assert.ok((await gitAt(project, 'worktree', 'list')).stdout.includes(worktree));

    const shown = await waitFor(() => session.run(`return document.querySelector('.approval-dialog')?.textContent ?? null`), {
      what: 'the shell approval prompt',
      timeoutMs: 60000,
    }).catch(async (error) => {
      // Where the mission stands and what the app said, for a failure seen only under load.
      const s = await session.call('run_get_state', { profileId, runId: run.id }).catch((e) => String(e));
      const summary = typeof s === 'string' ? s : { status: s.run.status, tasks: s.tasks.map((t) => t.state), attempts: s.attempts.map((a) => a.outcome) };
      throw new Error(`${error.message}; mission: ${JSON.stringify(summary)}; app log: ${driver.output.join('').slice(-4000)}`);
    });
    assert.ok(shown.includes(command), shown);
    await session.run(`document.querySelector('[data-testid="approval-approve-once"]').click()`);
    await waitFor(async () => (await panelText(session)).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 });
    assert.equal(readFileSync(path.join(worktree, 'checked.txt'), 'utf8'), 'checked\n');
    assert.equal(existsSync(path.join(project, 'checked.txt')), false, 'nothing written in the checkout');
    const results = JSON.parse((await control('GET', '/test/chat-requests')).at(-1).body).messages.filter((m) => m.role === 'tool');
    assert.ok(String(results.at(-1).content).includes(worktree), JSON.stringify(results));
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_run_worktree.png'));

    assert.ok(await clickButton(session, `${kPanel} .mission-head`, 'Missions'));
    const card = `${kPanel} .mission-history-card`;
    await waitFor(() => session.present(card), { what: 'the mission in the history', timeoutMs: 30000 });
    assert.ok(await clickButton(session, card, 'Delete'));
    const window = await dialogWindow('Delete mission');
    await xdotool('windowfocus', '--sync', window);
    await xdotool('key', '--clearmodifiers', 'Return');
    await waitFor(async () => !(await session.present(card)), { what: 'the mission gone from the history', timeoutMs: 30000 });
    assert.equal(existsSync(worktree), false, 'the worktree folder is removed');
    assert.ok(!(await gitAt(project, 'worktree', 'list')).stdout.includes(worktree));
  });
});
