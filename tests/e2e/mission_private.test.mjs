// An organization-private mission in the real window, signed in against the vendor stand-in whose
// private-models policy names a deployment: "Advanced controls" lists the organization's private
// models (the stand-in's "Private One") and, for Claude Code, the runtime's permission modes under
// the Agent Settings default. A "Current project" mission of the "Tavro Private Models" type alone
// then has the stand-in's private model ask for a shell command, approved in the prompt and run in
// the project, and answer with a findings block billed in the publisher envelope
// (tests/support/mission_findings_reply.json): the mission completes and shows its spend, recorded
// with the source "tavro-private-models".
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { chooseIsolation, openAdvanced } from './mission_form.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const execFileAsync = promisify(execFile);
const fixture = JSON.parse(readFileSync(path.resolve('tests/support/mission_findings_reply.json'), 'utf8'));

const kAccount = {
  email: 'pia@missionprivate.test',
  password: 'a mission on our own models',
  user_id: 'user-pia',
  name: 'Pia Private',
  org_id: 'org-missionprivate',
  org_name: 'Mission Private',
};
const kPolicy = { mode: 'off', deployment_id: 'dep-missions', model_id: 'org/private-1', ordered_model_ids: ['org/private-1'], hide_model_picker: false };
const kConversation = '9a9a9a9a-0000-4000-8000-00000000b191';
const kObjective = 'Find why the March invoice total is off';
const kTask = 'Compare invoice rows';
const kPanel = '.slide-panel[data-panel="missioncontrol"]';
const kForm = `${kPanel} [aria-label="Mission launch form"]`;
const kMission = `${kPanel} section.mission-view`;

const panelText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
const gitAt = (folder, ...args) => execFileAsync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args]);

// Exactly the agent types named checked.
const chooseTypes = (session, labels) =>
  session.setControls(
    `let set = true;
     for (const row of document.querySelectorAll(arguments[0] + ' .mission-agent')) {
       const box = row.querySelector('input');
       const wanted = arguments[1].includes(row.querySelector('.mission-agent-label').textContent);
       if (box.checked !== wanted && !box.disabled) box.click();
       set &&= box.checked === wanted || (box.disabled && !wanted);
     }
     return set;`,
    `the types ${labels.join(', ')}`,
    kPanel,
    labels,
  );
// The options of the choice that follows the label text `label` in a fieldset.
const optionsAfter = (session, legend, label) =>
  session.run(
    `const set = [...document.querySelectorAll(arguments[0] + ' fieldset')].find((f) => f.querySelector('legend')?.textContent === arguments[1]);
     const field = [...(set?.querySelectorAll('label, .mission-field') ?? [])].find((l) => l.textContent.startsWith(arguments[2]));
     const select = field?.querySelector('select');
     return select ? [...select.options].map((o) => o.textContent) : null;`,
    kPanel,
    legend,
    label,
  );

describe('an organization-private mission', () => {
  let driver;
  let session;
  let project;
  let runId;
  let requestsBefore = 0;

  before(async () => {
    const env = freshEnv('mission-private');
    project = path.join(env.HOME, 'projects', 'invoices');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'invoices.csv'), fixture.commandOutput);
    await gitAt(project, 'init', '-q', '-b', 'main');
    await gitAt(project, 'add', '.');
    await gitAt(project, 'commit', '-q', '-m', 'invoices');
    project = realpathSync(project);
    // Claude Code installed, so its type can be chosen and the runtime asked for its modes.
    placePinnedClaudeCli(env.HOME);
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/private-policy', { policy: kPolicy });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Invoices', projectRoot: project, selectedModel: 'tavro/fast' });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  });

  after(async () => {
    // The policy is the stand-in's for every file of its group: the default comes back.
    await control('POST', '/test/private-policy', { policy: { mode: 'off', hide_model_picker: false, ordered_model_ids: [] } }).catch(() => {});
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_private.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it("lists the organization's private models and the runtime's permission modes", async () => {
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(kForm), { what: 'the launch form' });
    await openAdvanced(session, kPanel);
    await chooseTypes(session, ['Tavro Private Models', 'Claude Code']);
    const models = await waitFor(
      async () => {
        const options = await optionsAfter(session, 'Models', 'Tavro Private Models');
        return options?.includes('Private One') ? options : null;
      },
      { what: 'the private model list', timeoutMs: 30000 },
    );
    assert.ok(models.includes('System default'), models.join(' | '));
    const modes = await waitFor(
      async () => {
        const options = await optionsAfter(session, 'Permissions', 'Claude Code');
        return options?.some((o) => o.startsWith('Agent Settings · ')) ? options : null;
      },
      { what: "Claude Code's runtime modes", timeoutMs: 60000 },
    );
    assert.equal(modes[0], 'Agent Settings · Ask before each change');
    assert.ok(modes.includes('Accept edits') && modes.includes('Plan'), modes.join(' | '));
    assert.ok(!(await panelText(session)).includes('Runtime permission modes could not be loaded.'));
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_private_lists.png'));
  });

  it('runs a tool round on the private model and shows the spend', async () => {
    for (const answer of fixture.answers) await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [answer] });
    requestsBefore = (await control('GET', '/test/chat-requests')).length;
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, kObjective);
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, kTask);
    await session.typeInto(`${kPanel} .mission-task-row textarea`, 'Look for a row counted twice');
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseTypes(session, ['Tavro Private Models']);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' .mission-root')?.textContent`, kPanel)) === project, {
      what: "the page's project as the root",
    });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(kMission), { what: 'the mission view', timeoutMs: 30000 });
    const profileId = (await session.call('profiles_get_active')).id;
    runId = (await session.call('run_list', { profileId }))[0].id;

    const shown = await waitFor(() => session.run(`return document.querySelector('.approval-dialog')?.textContent ?? null`), {
      what: 'the shell approval prompt',
      timeoutMs: 60000,
    });
    assert.ok(shown.includes(fixture.command), shown);
    await session.run(`document.querySelector('[data-testid="approval-approve-once"]').click()`);

    await waitFor(async () => (await panelText(session)).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 }).catch(async (error) => {
      const state = await session.call('run_get_state', { profileId, runId }).catch(() => null);
      throw new Error(`${error.message}; gaps ${JSON.stringify(state?.coverage_gaps.map((g) => g.detail))}`);
    });
    const requests = (await control('GET', '/test/chat-requests')).slice(requestsBefore);
    assert.deepEqual(
      requests.map((r) => r.slug),
      ['tavro-private-models', 'tavro-private-models'],
    );
    const second = JSON.parse(requests[1].body);
    assert.equal(second.model, 'org/private-1');
    assert.equal(second.stream, false);
    assert.match(String(second.messages.find((m) => m.role === 'tool')?.content), /7,ACME,1200/);
    const state = await waitFor(
      async () => {
        const s = await session.call('run_get_state', { profileId, runId });
        return s.attempts.every((a) => a.outcome !== null) && s.spend.length > 0 ? s : null;
      },
      { what: 'the spend recorded' },
    );
    assert.deepEqual(
      state.spend.map((s) => [s.source, s.usd_micros, s.kind]),
      [['tavro-private-models', fixture.usdMicros, 'charged']],
    );
    await waitFor(async () => (await panelText(session)).includes('$0.01'), { what: 'the spend shown' });
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_private_verdict.png'));
  });
});
