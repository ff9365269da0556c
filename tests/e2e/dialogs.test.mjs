// The dialog commands end to end: the real window opens GTK's choosers and message dialogs, and
// the keys a user would press (sent with xdotool into the X server) decide each answer. There is no
// window manager under Xvfb, so the test gives the dialog the keyboard focus itself.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const execFileAsync = promisify(execFile);

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

const exactTitle = (title) => `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;

// The X window of a dialog by its title; search exits non-zero while there is none.
async function dialogWindow(title) {
  return waitFor(
    async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', exactTitle(title))).split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { what: `the dialog "${title}"` },
  );
}

async function isShown(title) {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', exactTitle(title))) !== '';
  } catch {
    return false;
  }
}

async function press(window, ...keys) {
  await xdotool('windowfocus', '--sync', window);
  await xdotool('key', '--clearmodifiers', ...keys);
}

describe('dialogs', () => {
  let driver;
  let session;

  before(async () => {
    await xdotool('version').catch(() => {
      throw new Error('xdotool is missing (scripts/bootstrap installs it)');
    });
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('cancels a folder chooser with Escape and answers null', async () => {
    const title = 'Choose a project folder';
    const answer = session.invoke('plugin:dialog|open', { directory: true, title });
    await press(await dialogWindow(title), 'Escape');
    assert.deepEqual(await answer, { kind: 'resolve', value: null });
    await waitFor(async () => !(await isShown(title)), { what: 'the chooser to close' });
  });

  it('answers the folder the user types into the chooser', async () => {
    const folder = path.join(process.env.HOME, 'dialog projects', 'tavro');
    mkdirSync(folder, { recursive: true });
    const title = 'Open Folder';
    const answer = session.invoke('plugin:dialog|open', { directory: true, title, defaultPath: path.dirname(folder) });
    const window = await dialogWindow(title);
    // Ctrl+L opens the location field; the typed path replaces whatever it suggests.
    await press(window, 'ctrl+l');
    await xdotool('type', '--delay', '20', `${folder}/`);
    await press(window, 'Return');
    assert.deepEqual(await answer, { kind: 'resolve', value: realpathSync(folder) });
  });

  it('saves under the proposed name in the proposed folder when the user accepts', async () => {
    const folder = path.join(process.env.HOME, 'exports');
    mkdirSync(folder, { recursive: true });
    const title = 'Save File';
    const answer = session.invoke('plugin:dialog|save', { title, defaultPath: path.join(folder, 'report.txt') });
    await press(await dialogWindow(title), 'Return');
    assert.deepEqual(await answer, { kind: 'resolve', value: path.join(realpathSync(folder), 'report.txt') });
  });

  it('answers a list when several files were allowed, starting on the suggested file', async () => {
    const folder = path.join(process.env.HOME, 'attachments');
    mkdirSync(folder, { recursive: true });
    const file = path.join(folder, 'notes.md');
    writeFileSync(file, '# notes\n');
    const title = 'Attach Files';
    const answer = session.invoke('plugin:dialog|open', {
      title,
      multiple: true,
      defaultPath: file,
      filters: [{ name: 'Text & Code', extensions: ['MD', 'txt'] }],
    });
    await press(await dialogWindow(title), 'Return');
    assert.deepEqual(await answer, { kind: 'resolve', value: [realpathSync(file)] });
  });

  // Return must take the accepting button even where the rejecting one comes first in the row.
  for (const [buttons, expected] of [
    ['Ok', 'Ok'],
    ['YesNo', 'Yes'],
  ]) {
    it(`answers a ${buttons} message dialog with ${expected} on Return`, async () => {
      const title = `Update starting (${buttons})`;
      const answer = session.invoke('plugin:dialog|message', {
        title,
        message: 'Tavro is installing an update.',
        kind: 'info',
        buttons,
      });
      await press(await dialogWindow(title), 'Return');
      assert.deepEqual(await answer, { kind: 'resolve', value: expected });
    });
  }

  it('answers the cancel label when a confirmation is dismissed with Escape', async () => {
    const title = 'Reset All Settings?';
    const answer = session.invoke('plugin:dialog|message', {
      title,
      message: 'This will restore all settings to their default values. This cannot be undone.',
      kind: 'warning',
      buttons: 'OkCancel',
      okLabel: 'Reset All',
    });
    await press(await dialogWindow(title), 'Escape');
    assert.deepEqual(await answer, { kind: 'resolve', value: 'Cancel' });
  });

  it('refuses arguments that do not fit without opening anything', async () => {
    assert.deepEqual(await session.invoke('plugin:dialog|message', { title: 'No text' }), {
      kind: 'reject',
      value: 'invalid args `message` for command plugin:dialog|message',
    });
    assert.deepEqual(await session.invoke('plugin:dialog|open', { directory: 'yes' }), {
      kind: 'reject',
      value: 'invalid args `directory` for command plugin:dialog|open',
    });
    assert.equal(await isShown('Open Folder'), false);
  });
});
