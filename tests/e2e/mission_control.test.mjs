// Mission control in the real window, signed in against the vendor stand-in: the title bar opens
// the launch form in its scroll region, the hosted "Tavro" type can be chosen alone, the form's
// draft outlives a reload of the page for the profile, worktree isolation takes the page's project
// as its root, the vendor's catalog fills the model choice, and the sidebar's "New Mission" opens
// the panel.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseIsolation, chooseOnlyTavro, openAdvanced } from './mission_form.mjs';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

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
const kForm = `${kPanel} [aria-label="Mission launch form"]`;

const panelText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
const checkedTypes = (session) =>
  session.run(
    `return [...document.querySelectorAll(arguments[0] + ' .mission-agent')].filter((r) => r.querySelector('input').checked).map((r) => r.querySelector('.mission-agent-label').textContent)`,
    kPanel,
  );

describe('mission control', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('mission-control'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_control.png')).catch(() => {});
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    await session?.close();
    driver?.stop();
  });

  it('opens the launch form from the title bar and keeps its draft for the profile', async () => {
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(kForm), { what: 'the launch form' });
    assert.ok((await panelText(session)).includes('What should Tavro investigate?'));
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, kObjective);
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, kTask);
    await openAdvanced(session, kPanel);
    // Only the hosted type takes a turn.
    await chooseOnlyTavro(session, kPanel);
    assert.deepEqual(await checkedTypes(session), ['Tavro']);
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled`, kPanel), false);
    if (artifacts) await session.screenshot(path.join(artifacts, 'mission_control_form.png'));

    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.present(kForm), { what: 'the launch form after the reload', timeoutMs: 30000 });
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value`, kPanel), kObjective);
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-task-row input').value`, kPanel), kTask);
    assert.deepEqual(await checkedTypes(session), ['Tavro']);
  });

  it('loads the hosted model list and takes the page\u2019s project as the worktree root', async () => {
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Worktree per task');
    await waitFor(async () => (await panelText(session)).includes('Each task gets an isolated Git branch and worktree.'), { what: 'worktree isolation' }).catch(
      async (error) => {
        // Which isolation the form shows, and whether the advanced part is open; seen only under load.
        const form = await session
          .run(
            `const panel = document.querySelector(arguments[0]);
             return JSON.stringify({ open: panel?.querySelector('.mission-disclosure-toggle')?.getAttribute('aria-expanded') ?? null, isolation: [...(panel?.querySelectorAll('fieldset label') ?? [])].map((l) => l.textContent + (l.querySelector('input')?.checked ? ' (checked)' : '')) });`,
            kPanel,
          )
          .catch(() => null);
        throw new Error(`${error.message}; ${form}`);
      },
    );
    // The page's project comes in after the reload.
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0] + ' .mission-root').textContent`, kPanel)) !== 'No project selected',
      { what: 'the page\u2019s project as the root' },
    );
    assert.ok(!(await panelText(session)).includes('Choose a Git project before starting a worktree mission.'));
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled`, kPanel), false);
    // The vendor's catalog fills the Tavro model choice.
    await waitFor(
      async () => (await session.run(`return [...document.querySelectorAll(arguments[0] + ' .mission-field select option')].length`, kPanel)) > 2,
      { what: 'the Tavro model list' },
    );
  });

  it('opens the panel from the sidebar\u2019s "New Mission"', async () => {
    await session.click(`${kPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kPanel)), { what: 'the panel to close' });
    await session.click('.sidebar-missions .new-mission');
    await waitFor(() => session.present(kForm), { what: 'the launch form from the sidebar' });
    // A requested form starts from the stored draft again.
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value`, kPanel), kObjective);
  });
});
