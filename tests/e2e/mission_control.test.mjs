// Mission control in the real window, signed in against the vendor stand-in: a mission with one
// task for the hosted "Tavro" type in the current project is launched from the title bar's panel;
// the stand-in's reply carries a valid findings block with evidence and an email artifact, the
// task reaches "Done", the verdict reads "Run completed", the artifact is approved, and the
// mission is listed in the history, rerun into the form and deleted.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const execFileAsync = promisify(execFile);

const kAccount = {
  email: 'mia@missions.test',
  password: 'a mission with a finish line',
  user_id: 'user-mia',
  name: 'Mia Mission',
  org_id: 'org-missions',
  org_name: 'Missions',
};
const kObjective = 'Find why the March invoice total is off';
const kTask = 'Compare invoice rows';
const kPanel = '.slide-panel[data-panel="missioncontrol"]';

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const kBlock = {
  findings: [
    {
      claim: 'Invoice 42 was billed twice',
      confidence: 'verified',
      evidence: [{ kind: 'document', locator: 'invoices/march.csv#L42', excerpt: '42,2026-03-04,120.00' }],
      proposed_artifact: { kind: 'email', uri: 'Reply to billing about invoice 42' },
    },
  ],
  coverage_gaps: [],
};
const kReply = `The duplicate is invoice 42.\n\n\`\`\`tavro-findings\n${JSON.stringify(kBlock)}\n\`\`\``;

async function xdotool(...args) {
  return (await execFileAsync('xdotool', args)).stdout.trim();
}

// The button in the panel whose text is exactly this.
const clickText = (session, text, scope = kPanel) =>
  session.run(
    `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((el) => el.textContent.trim() === arguments[1]);
     if (!b) throw new Error('no button ' + arguments[1]); b.click();`,
    scope,
    text,
  );
const panelText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);

describe('mission control', () => {
  let driver;
  let session;
  let runId;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('mission-control'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_control.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('launches a hosted mission from the title bar and settles it with its finding', async () => {
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form' });
    await session.typeInto(`${kPanel} .mission-launch > label textarea`, kObjective);
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, kTask);
    await session.run(`document.querySelector(arguments[0] + ' details summary').click()`, kPanel);
    // Only the hosted type takes a turn.
    await session.run(
      `for (const row of document.querySelectorAll(arguments[0] + ' .mission-agent')) {
         const box = row.querySelector('input');
         const tavro = row.querySelector('.mission-agent-label').textContent === 'Tavro';
         if (box.checked !== tavro && !box.disabled) box.click();
       }`,
      kPanel,
    );
    const checked = await session.run(
      `return [...document.querySelectorAll(arguments[0] + ' .mission-agent')].filter((r) => r.querySelector('input').checked).map((r) => r.querySelector('.mission-agent-label').textContent)`,
      kPanel,
    );
    assert.deepEqual(checked, ['Tavro']);
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_control_form.png'));
    await control('POST', '/test/chat-answers', { chunks: sse(content(kReply), done) });
    await session.click(`${kPanel} button[type="submit"]`);

    await waitFor(
      async () => {
        const text = await panelText(session);
        const error = await session.run(`return document.querySelector(arguments[0] + ' .mission-error')?.textContent ?? null`, kPanel);
        if (error !== null) throw new Error(`the mission failed: ${error}`);
        return text.includes('Run completed');
      },
      { what: 'the verdict', timeoutMs: 60000 },
    );
    const done = await session.run(`return document.querySelector(arguments[0] + ' [aria-label="Done"]').textContent`, kPanel);
    assert.ok(done.includes(kTask), done);
    const runs = await session.call('run_list', { profileId: (await session.call('profiles_get_active')).id });
    assert.equal(runs.length, 1);
    runId = runs[0].id;
    assert.equal(runs[0].status, 'completed');
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_control_settled.png'));
  });

  it('leads from "Needs you" to the artifact and approves it', async () => {
    const needs = await session.run(`return document.querySelector(arguments[0] + ' [aria-label="Needs you"]')?.textContent ?? ''`, kPanel);
    assert.ok(needs.includes('Invoice 42 was billed twice'), needs);
    await clickText(session, 'Review artifact →');
    await waitFor(() => session.present(`${kPanel} [role="dialog"][aria-label="Artifact review"]`), { what: 'the artifact review' });
    const dialog = await session.run(`return document.querySelector(arguments[0] + ' [role="dialog"]').textContent`, kPanel);
    assert.ok(dialog.includes('Proposed email') && dialog.includes('invoices/march.csv#L42'), dialog);
    await clickText(session, 'Approve', `${kPanel} [role="dialog"]`);
    await waitFor(async () => !(await session.present(`${kPanel} [role="dialog"]`)), { what: 'the dialog to close' });
    const profileId = (await session.call('profiles_get_active')).id;
    const state = await session.call('run_get_state', { profileId, runId });
    assert.equal(state.findings[0].status, 'accepted');
  });

  it('lists the mission, reruns its brief into the form and deletes it', async () => {
    await clickText(session, 'Missions');
    await waitFor(async () => (await panelText(session)).includes('Mission history') && (await panelText(session)).includes(kObjective), {
      what: 'the mission in the history',
    });
    await clickText(session, 'Rerun brief');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the prefilled form' });
    assert.ok((await panelText(session)).includes('Prefilled from mission history.'));
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-launch > label textarea').value`, kPanel), kObjective);
    await clickText(session, 'Mission history');
    await waitFor(async () => (await panelText(session)).includes(kObjective), { what: 'the history again' });
    await clickText(session, 'Delete');
    const window = await waitFor(
      async () => {
        try {
          return (await xdotool('search', '--onlyvisible', '--name', '^Delete mission$')).split('\n')[0] || null;
        } catch {
          return null;
        }
      },
      { what: 'the delete question' },
    );
    await xdotool('windowfocus', '--sync', window);
    await xdotool('key', '--clearmodifiers', 'Return');
    await waitFor(async () => (await panelText(session)).includes('No past missions yet'), { what: 'the empty history' });
    const profileId = (await session.call('profiles_get_active')).id;
    assert.deepEqual(await session.call('run_list', { profileId }), []);
  });
});
