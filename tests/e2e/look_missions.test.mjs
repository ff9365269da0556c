// The look review of look_kit.mjs over Mission Control, in a window of its own.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { chooseIsolation, chooseOnlyTavro, openAdvanced } from './mission_form.mjs';
import { freshEnv, waitFor } from './webdriver.mjs';
import { control, kAccount, review, root, signedInWindow } from './look_kit.mjs';
import { dialogByKeys, markOpener, tabsByKeys } from './keys_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

// Mission Control in a window of its own: the launch form, a live mission worked by the hosted
// model against the stand-in (its answer held back a while, so the task shows as working), the
// verdict, the findings, the artifact review, the task detail and the history.
describe('Mission Control in the real window', () => {
  const win = signedInWindow('lookmissions', 'missions-driver-output.log');
  const kPanel = '.slide-panel[data-panel="missioncontrol"]';
  const kMissionConversation = '10010010-0000-4000-8000-0000000001a5';
  const reply = JSON.parse(readFileSync(path.join(root, 'tests/support/mission_findings_reply.json'), 'utf8')).answers[1];
  const panelText = () => win.session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
  const press = (scope, label) =>
    win.session.run(
      `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
       if (!button) return false; button.click(); return true;`,
      scope,
      label,
    );

  // The settings panel takes Mission Control's place while the theme changes: it opens again
  // where it was, as far as the mission keeps that.
  const reopen = async (what) => {
    const { session } = win;
    if (!(await session.present(kPanel))) await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} ${what}`), { what: `Mission Control at ${what}` });
  };
  // A settled mission is no longer the panel's current one: the panel opens on the launch form (once
  // it has read the missions), and the mission again from the history.
  const reopenRun = async () => {
    const { session } = win;
    if (await session.present(kPanel)) return;
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form', timeoutMs: 30000 });
    assert.ok(await press(kPanel, 'Mission history'));
    await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    assert.ok(await press(`${kPanel} .mission-history-card`, 'Open'));
    await waitFor(async () => (await session.present(`${kPanel} [role="tab"]`)) && (await panelText()).includes('Run completed'), { what: 'the settled mission', timeoutMs: 30000 });
  };
  const toTab = (name) => win.session.run(`[...document.querySelectorAll(arguments[0] + ' [role="tab"]')].find((t) => t.textContent.startsWith(arguments[1])).click()`, kPanel, name);
  const fillForm = async () => {
    const { session } = win;
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, 'Find why the March invoice total is off');
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, 'Compare invoice rows');
    await session.typeInto(`${kPanel} .mission-task-row textarea`, 'Look for a row counted twice');
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseOnlyTavro(session, kPanel);
  };

  it('the launch form with its advanced controls open', async () => {
    const { session } = win;
    const project = path.join(freshEnv('lookmission-project').HOME, 'invoices');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kMissionConversation, title: 'Invoices', projectRoot: project, selectedModel: 'tavro/fast' });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kMissionConversation}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kMissionConversation}"] .thread-title').click()`);
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form' });
    await fillForm();
    const reach = async () => {
      await reopen('[aria-label="Mission launch form"]');
      // The form's draft goes with the panel; it is filled again.
      const kept = await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value !== ''`, kPanel);
      if (!kept) await fillForm();
    };
    await review(session, 'mission-launch', { top: `${kPanel} .mission-scroll-region`, reach });
  });

  it('the live mission while its task is worked', async () => {
    const { session } = win;
    const cut = Math.floor(reply.length / 2);
    // The answer's second half waits at the stand-in's gate: the task stays in the working lane for as
    // long as its review takes, and the next test lets it finish.
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [reply.slice(0, cut), reply.slice(cut)], gate_after: 1 });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(`${kPanel} section.mission-lane[aria-label="Working"] .mission-card`), { what: 'the task working', timeoutMs: 60000 });
    await review(session, 'mission-live', { reach: () => reopen('section.mission-lane[aria-label="Working"] .mission-card') });
  });

  it('the verdict, the findings and the artifact review', async () => {
    const { session } = win;
    await waitFor(async () => (await control('GET', '/test/chat-gates')).waiting === 1, { what: "the task's answer at the gate" });
    await control('POST', '/test/chat-gate');
    await waitFor(async () => (await panelText()).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 });
    await review(session, 'mission-verdict', { reach: reopenRun });
    const findings = async () => {
      await reopenRun();
      await toTab('Findings');
      await waitFor(() => session.present(`${kPanel} .mission-finding`), { what: 'the findings view' });
    };
    await findings();
    await review(session, 'mission-findings', { reach: findings });
    const dialog = '[role="dialog"][aria-label="Artifact review"]';
    const artifact = async () => {
      assert.ok(await press(`${kPanel} .mission-finding`, 'Review artifact'));
      await waitFor(() => session.present(dialog), { what: 'the artifact review' });
    };
    const closeArtifact = async () => {
      assert.ok(await press(dialog, 'Close'));
      await waitFor(async () => !(await session.present(dialog)), { what: 'the artifact review closing' });
    };
    await artifact();
    await review(session, 'mission-artifact-review', { leave: closeArtifact, reach: async () => { await findings(); await artifact(); } });
    await closeArtifact();
    // From the keyboard: the mission's views by their arrows, the artifact review by Enter, Tab and Escape.
    await findings();
    await tabsByKeys(session, `${kPanel} [role="tablist"][aria-label="Mission views"]`);
    await dialogByKeys(session, { opener: await markOpener(session, `${kPanel} .mission-finding`, 'button', 'Review artifact'), dialog });
  });

  it('the task detail and the history', async () => {
    const { session } = win;
    const drawer = '[role="dialog"][aria-label="Task detail"]';
    const detail = async () => {
      await reopenRun();
      await toTab('Overview');
      await waitFor(() => session.present(`${kPanel} .mission-card`), { what: 'the overview' });
      await session.run(`document.querySelector(arguments[0] + ' .mission-card').click()`, kPanel);
      await waitFor(() => session.present(drawer), { what: 'the task detail' });
    };
    const closeDetail = async () => {
      assert.ok(await press(drawer, 'Close'));
      await waitFor(async () => !(await session.present(drawer)), { what: 'the task detail closing' });
    };
    await detail();
    await review(session, 'mission-task-detail', { leave: closeDetail, reach: detail });
    await closeDetail();
    // From the keyboard: Enter on a task's card opens its detail at the right edge, Tab stays in it,
    // Escape gives the focus back to the card.
    await dialogByKeys(session, { opener: await markOpener(session, kPanel, '.mission-card'), dialog: drawer });
    assert.ok(await press(`${kPanel} .mission-head`, 'Missions'));
    await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    const history = async () => {
      await session.click('button[aria-label="Mission Control"]');
      await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form', timeoutMs: 30000 });
      assert.ok(await press(kPanel, 'Mission history'));
      await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    };
    await review(session, 'mission-history', { reach: history });
  });
});
