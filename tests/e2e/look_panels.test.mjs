// The look review of look_kit.mjs over the panels of the title bar (settings, meetings, skills), the
// record workflow dialog and the profile switcher, in a window of its own.
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, review, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the panels and the profile switcher in the real window', () => {
  const win = signedInWindow('lookpanels', 'panels-look-driver-output.log');

  it('the settings panel', async () => {
    const { session } = win;
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('.slide-panel[data-panel="settings"]'), { what: 'the settings panel' });
    await review(session, 'settings');
    await session.click('.slide-panel[data-panel="settings"] button[aria-label="Close panel"]');
  });

  it('the meetings panel', async () => {
    const { session } = win;
    const open = async () => {
      await session.click('button[aria-label="Meetings"]');
      await waitFor(() => session.present('.slide-panel[data-panel="meetings"] .meetings-panel'), { what: 'the meetings panel' });
    };
    await open();
    await review(session, 'meetings', { reach: open });
    await session.click('.slide-panel[data-panel="meetings"] button[aria-label="Close panel"]');
  });

  it('the skills panel', async () => {
    const { session } = win;
    const open = async () => {
      await session.click('button[aria-label="Skills"]');
      await waitFor(() => session.present('.slide-panel[data-panel="skills"]'), { what: 'the skills panel' });
    };
    await open();
    // The settings panel takes the skills panel's place while the theme changes.
    await review(session, 'skills', { reach: open });
    await session.click('button[aria-label="Skills"]');
  });

  it('the record workflow dialog', async () => {
    const { session } = win;
    const dialog = '[role="dialog"][aria-label="Record workflow"]';
    const open = async () => {
      await waitFor(() => session.run('const b = document.querySelector(".record-button"); return b !== null && !b.disabled'), { what: 'the record button' });
      await session.click('.record-button');
      await waitFor(() => session.present(`${dialog} .recorder-target`), { what: 'the record dialog with its targets', timeoutMs: 30000 });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(dialog)), { what: 'the record dialog closing' });
    };
    await open();
    await review(session, 'record-dialog', { walk: false, leave, reach: open });
    await leave();
  });

  it('the profile switcher', async () => {
    const { session } = win;
    const list = '[role="listbox"][aria-label="Account and workspace profiles"]';
    const open = async () => {
      await waitFor(() => session.present('.profile-switcher-button'), { what: 'the account chip' });
      await session.click('.profile-switcher-button');
      await waitFor(() => session.present(list), { what: 'the open switcher' });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(list)), { what: 'the switcher closing' });
    };
    await open();
    // The open list keeps the keyboard in its search field; the walk belongs to the closed shell.
    await review(session, 'profile-switcher', { walk: false, leave, reach: open });
    await leave();
  });
});
