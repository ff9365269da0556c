// The look review of look_kit.mjs over the sign-in form and its error for a wrong password, then a
// shortcut being recorded, in a window of its own.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import { binary, artifacts, closeWindow, control, ESCAPE, kAccount, kSettingsPanel, review } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('signing in and recording a shortcut in the real window', () => {
  let driver;
  let session;
  let env;

  before(async () => {
    env = freshEnv('looksignin');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
  });

  after(async () => {
    await closeWindow(driver, session, env?.HOME);
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'signin-driver-output.log'), driver.output.join(''));
    }
  });

  it('the sign-in form, and its error for a wrong password', async () => {
    const panel = '.slide-panel[data-panel="account"]';
    // The settings panel takes the account panel's place while the theme changes.
    const form = async () => {
      if (!(await session.present(panel))) await session.click('button.sign-in');
      await waitFor(() => session.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    };
    const wrong = async () => {
      await form();
      if (await session.present(`${panel} [role="alert"]`)) return;
      await session.typeInto(`${panel} input[type="email"]`, kAccount.email);
      await session.typeInto(`${panel} input[type="password"]`, 'not the password');
      await session.click(`${panel} button[type="submit"]`);
      await waitFor(() => session.present(`${panel} [role="alert"]`), { what: 'the sign-in error', timeoutMs: 30000 });
    };
    await form();
    await review(session, 'sign-in', { reach: form });
    await wrong();
    await review(session, 'sign-in-error', { reach: wrong });
  });

  it('a shortcut being recorded', async () => {
    await session.signIn(kAccount);
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`), { what: 'the settings panel' });
    await session.click(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`);
    await waitFor(() => session.present(`${kSettingsPanel} [data-keybinding-recorder="true"]`), { what: 'the shortcuts list' });
    const record = async () => {
      await waitFor(() => session.present(`${kSettingsPanel} [data-keybinding-recorder="true"]`), { what: 'the shortcuts list' });
      await session.click(`${kSettingsPanel} [data-keybinding-recorder="true"]`);
      await waitFor(() => session.run(`return document.body.dataset.keybindingRecording === 'true'`), { what: 'the recording' });
    };
    const stopRecording = async () => {
      await session.press(ESCAPE);
      await waitFor(() => session.run(`return document.body.dataset.keybindingRecording !== 'true'`), { what: 'the recording ending' });
    };
    await record();
    // The recorder takes every key, Tab too: the walk belongs to the list at rest.
    await review(session, 'shortcut-recording', { walk: false, top: `${kSettingsPanel} .panel-body, ${kSettingsPanel} .settings-body`, leave: stopRecording, reach: record });
    await stopRecording();
  });
});
