// "Stop" on a hosted mission in the real window, signed in against the vendor stand-in, on a project
// open in the page. The first mission is stopped while its shell call's approval prompt is open:
// the prompt closes as refused, no command runs and no request follows. The second mission's
// stand-in answers the shell call and then holds the next turn part-way through its answer: after
// "Stop" the mission shows "Run cancelled", no request reaches the stand-in (not even once the held
// answer is let go), no prompt shows and no finding is stored.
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
  email: 'sol@missionstop.test',
  password: 'a mission that stops when stopped',
  user_id: 'user-sol',
  name: 'Sol Stop',
  org_id: 'org-missionstop',
  org_name: 'Mission Stop',
};
const kConversation = '9a9a9a9a-0000-4000-8000-00000000a105';
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kForm = `${kPanel} [aria-label="Mission launch form"]`;
const kMission = `${kPanel} section.mission-view`;
const kDialog = '.approval-dialog';

const panelText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
     if (!button) return false; button.click(); return true;`,
    scope,
    label,
  );
const gitAt = (folder, ...args) => execFileAsync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args]);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The shell call of the fixture, writing a marker file so a command that ran would show.
function shellCall(marker) {
  const answer = JSON.parse(fixture.answers[0]);
  answer.choices[0].message.tool_calls[0].function.arguments = JSON.stringify({ command: `touch ${marker} && cat invoices.csv` });
  return JSON.stringify(answer);
}

describe('"Stop" on a hosted mission', () => {
  let driver;
  let session;
  let project;
  let profileId;

  const requests = async () => (await control('GET', '/test/chat-requests')).length;
  const onlyRun = async () => {
    const runs = await session.call('run_list', { profileId });
    return runs.find((r) => r.status === 'running') ?? null;
  };

  async function launch(objective) {
    if (!(await session.present(kForm))) {
      assert.ok(await clickButton(session, kMission, 'New Mission'));
      await waitFor(() => session.present(kForm), { what: 'the launch form' });
    }
    await session.run(
      `const area = document.querySelector(arguments[0] + ' .mission-objective-block textarea');
       const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
       set.call(area, ''); area.dispatchEvent(new Event('input', { bubbles: true }));`,
      kPanel,
    );
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, objective);
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseOnlyTavro(session, kPanel);
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(kMission), { what: 'the mission view', timeoutMs: 30000 });
    return waitFor(onlyRun, { what: 'the running mission', timeoutMs: 30000 });
  }

  async function stopAndSee(run) {
    assert.ok(await clickButton(session, `${kPanel} .mission-actions`, 'Stop'), 'a "Stop" button');
    await waitFor(async () => (await panelText(session)).includes('Run cancelled'), { what: 'the verdict "Run cancelled"', timeoutMs: 30000 });
    return session.call('run_get_state', { profileId, runId: run.id });
  }

  before(async () => {
    const env = freshEnv('mission-stop');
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
    await session.createProjectChat({ id: kConversation, title: 'Invoices', projectRoot: project, selectedModel: 'tavro/fast' });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    profileId = (await session.call('profiles_get_active')).id;
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(kForm), { what: 'the launch form' });
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_stop.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('closes the open approval prompt as refused and sends nothing more', async () => {
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [shellCall('prompted.txt')] });
    const before = await requests();
    const run = await launch('Stop while the prompt is open');
    await waitFor(() => session.present(kDialog), { what: 'the shell approval prompt', timeoutMs: 60000 });
    assert.equal(await requests(), before + 1);
    const state = await stopAndSee(run);
    await waitFor(async () => !(await session.present(kDialog)), { what: 'the prompt to close', timeoutMs: 15000 });
    await pause(3000);
    assert.equal(await requests(), before + 1, 'no request after "Stop"');
    assert.equal(await session.present(kDialog), false);
    assert.equal(existsSync(path.join(project, 'prompted.txt')), false, 'the refused command did not run');
    const after = await session.call('run_get_state', { profileId, runId: run.id });
    assert.equal(state.run.status, 'cancelled');
    assert.deepEqual(after.findings, []);
    assert.deepEqual(after.coverage_gaps, []);
  });

  it('cuts off the held next turn: nothing reaches the stand-in, no prompt, no finding', async () => {
    // The turn after the shell call holds for a while after its first bytes; what it holds back
    // would ask for a second command.
    const reply = shellCall('late.txt');
    const cut = Math.floor(reply.length / 2);
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [shellCall('approved.txt')] });
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [reply.slice(0, cut), reply.slice(cut)], pause_ms: 8000 });
    const before = await requests();
    const run = await launch('Stop while the next turn is held');
    await waitFor(() => session.present(kDialog), { what: 'the shell approval prompt', timeoutMs: 60000 });
    await session.run(`document.querySelector('[data-testid="approval-approve-once"]').click()`);
    await waitFor(async () => (await requests()) === before + 2, { what: 'the next turn at the stand-in', timeoutMs: 60000, intervalMs: 100 });
    assert.equal(existsSync(path.join(project, 'approved.txt')), true, 'the approved command ran');
    await stopAndSee(run);
    // The held answer's end would have come by now: its request was cut off.
    await pause(10000);
    assert.equal(await requests(), before + 2, 'no request after "Stop"');
    assert.equal(await session.present(kDialog), false, 'no prompt after "Stop"');
    assert.equal(existsSync(path.join(project, 'late.txt')), false, 'no command after "Stop"');
    const after = await session.call('run_get_state', { profileId, runId: run.id });
    assert.equal(after.run.status, 'cancelled');
    assert.deepEqual(after.findings, []);
    assert.ok((await panelText(session)).includes('No findings recorded'));
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_stop_cancelled.png'));
  });
});
