// The look review of look_kit.mjs over the sign-in form and its error for a wrong password, then a
// shortcut being recorded, in a window of its own.
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, kSettingsPanel, review, signedOutWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('signing in and recording a shortcut in the real window', () => {
  const win = signedOutWindow('looksignin', 'signin-driver-output.log');

  it('the sign-in form, and its error for a wrong password', async () => {
    const panel = '.slide-panel[data-panel="account"]';
    // The settings panel takes the account panel's place while the theme changes.
    const form = async () => {
      if (!(await win.session.present(panel))) await win.session.click('button.sign-in');
      await waitFor(() => win.session.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    };
    const wrong = async () => {
      await form();
      if (await win.session.present(`${panel} [role="alert"]`)) return;
      await win.session.typeInto(`${panel} input[type="email"]`, kAccount.email);
      await win.session.typeInto(`${panel} input[type="password"]`, 'not the password');
      await win.session.click(`${panel} button[type="submit"]`);
      await waitFor(() => win.session.present(`${panel} [role="alert"]`), { what: 'the sign-in error', timeoutMs: 30000 });
    };
    await form();
    await review(win.session, 'sign-in', { reach: form });
    await wrong();
    await review(win.session, 'sign-in-error', { reach: wrong });
  });

  it('a shortcut being recorded', async () => {
    await win.session.signIn(kAccount);
    await win.session.click('button[aria-label="Settings"]');
    await waitFor(() => win.session.present(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`), { what: 'the settings panel' });
    await win.session.click(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`);
    await waitFor(() => win.session.present(`${kSettingsPanel} [data-keybinding-recorder="true"]`), { what: 'the shortcuts list' });
    const record = async () => {
      await waitFor(() => win.session.present(`${kSettingsPanel} [data-keybinding-recorder="true"]`), { what: 'the shortcuts list' });
      await win.session.click(`${kSettingsPanel} [data-keybinding-recorder="true"]`);
      await waitFor(() => win.session.run(`return document.body.dataset.keybindingRecording === 'true'`), { what: 'the recording' });
    };
    const stopRecording = async () => {
      await win.session.press(ESCAPE);
      await waitFor(() => win.session.run(`return document.body.dataset.keybindingRecording !== 'true'`), { what: 'the recording ending' });
    };
    await record();
    // The recorder takes every key, Tab too: the walk belongs to the list at rest.
    await review(win.session, 'shortcut-recording', { walk: false, top: `${kSettingsPanel} .panel-body, ${kSettingsPanel} .settings-body`, leave: stopRecording, reach: record });
    await stopRecording();
  });
});
