// The look review of look_kit.mjs over the account, agent, plugins and API access settings sections
// and the database panel, in a window of its own. The Cloud Sync and toolsets sections have a file of
// their own (look_toolsets).
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, review, TAB, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the account and agent settings in the real window', () => {
  const win = signedInWindow('looksettings', 'settings-driver-output.log');

  it('the accounts, agent, plugins and API access sections', async () => {
    await reviewSections(win.session, ['accounts', 'agent', 'plugins', 'api-access']);
  });

  it('the database panel', async () => {
    const panel = '.slide-panel[data-panel="database"]';
    const open = async () => {
      await win.session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'database' }))`);
      await waitFor(() => win.session.present(`${panel} .database-panel-header`), { what: 'the database panel' });
      // Its projects arrive from the vendor after it mounts.
      await waitFor(async () => !(await win.session.run(`return document.querySelector(arguments[0])?.textContent.includes('Loading') ?? true`, panel)), {
        what: 'the projects loaded',
      });
    };
    await open();
    await review(win.session, 'database-panel', { reach: open });
    // Its Create Project dialog over the window.
    const dialog = '[role="dialog"][aria-label="Create Project"]';
    const create = async () => {
      await win.session.click(`${panel} button[aria-label="Create project"]`);
      await waitFor(() => win.session.present(dialog), { what: 'the Create Project dialog' });
    };
    const cancel = async () => {
      await win.session.press(ESCAPE);
      await waitFor(async () => !(await win.session.present(dialog)), { what: 'the Create Project dialog closing' });
    };
    await create();
    await review(win.session, 'create-project', { leave: cancel, reach: async () => (await open(), await create()) });
    // From the keyboard: the focus went into the dialog, Tab keeps it there, Escape gives it back.
    const inside = () => win.session.run(`return document.querySelector(arguments[0])?.contains(document.activeElement) ?? false`, dialog);
    await waitFor(inside, { what: 'the focus inside the dialog' });
    for (let step = 0; step < 8; step++) {
      await win.session.press(TAB);
      assert.equal(await inside(), true, `Tab ${step + 1} left the dialog`);
    }
    await cancel();
    assert.equal(
      await win.session.run(`return document.activeElement === document.querySelector(arguments[0])`, `${panel} button[aria-label="Create project"]`),
      true,
      'the focus is back on the opener',
    );
  });
});
