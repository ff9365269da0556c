// The tray end to end: with a StatusNotifier watcher on the private session bus (the part of a
// panel that tray icons register with, tavro_e2e_tray_watcher) the app makes its tray there, and
// the test reads and clicks it over D-Bus as a panel would.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const watcherBinary = path.join(path.dirname(binary), 'tavro_e2e_tray_watcher');
const run = promisify(execFile);

async function trayIcons() {
  const { stdout } = await run(watcherBinary, ['inspect']);
  return JSON.parse(stdout);
}

async function clickTray(label) {
  await run(watcherBinary, ['click', label]);
}

// The width and height a PNG file states in its header.
function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function startWatcher() {
  const child = spawn(watcherBinary, ['serve'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk.toString()));
  child.stderr.on('data', (chunk) => (output += chunk.toString()));
  return { child, ready: () => waitFor(() => output.includes('ready'), { what: `the tray watcher (${output})` }) };
}

describe('tray', () => {
  let watcher;
  let driver;
  let session;
  let icon;

  before(async () => {
    assert.ok(existsSync(watcherBinary), `no tray watcher at ${watcherBinary} (a TAVRO_TEST_BUILD build makes it)`);
    watcher = startWatcher();
    await watcher.ready();
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
    [icon] = await waitFor(async () => {
      const icons = await trayIcons();
      return icons.length > 0 ? icons : null;
    }, { what: 'the tray icon to register' });
  });

  after(async () => {
    await session?.close();
    driver?.stop();
    watcher?.child.kill('SIGTERM');
  });

  it('shows the application icon with its menu', async () => {
    assert.equal(icon.id, 'tavro-tray');
    assert.equal(icon.title, 'Tavro');
    assert.equal(icon.label, '');
    assert.equal(icon.status, 'Active');
    const file = path.join(icon.iconThemePath, `${icon.iconName}.png`);
    assert.deepEqual(pngSize(file), [512, 512]);
    assert.deepEqual(
      icon.menu.map(({ type, label, enabled }) => (type === 'separator' ? '---' : `${label}${enabled ? '' : ' (disabled)'}`)),
      ['Show / Hide Tavro', '---', 'Start / Stop meeting capture', '---', 'Quit Tavro'],
    );
  });

  it('shows a recording while the page says one is in progress', async () => {
    for (const [recording, title, label] of [
      [true, 'Tavro — recording', '● Rec'],
      [true, 'Tavro — recording', '● Rec'],
      [false, 'Tavro', ''],
    ]) {
      assert.deepEqual(await session.invoke('set_tray_recording', { recording }), { kind: 'resolve', value: null });
      const [now] = await waitFor(async () => {
        const icons = await trayIcons();
        return icons[0]?.title === title ? icons : null;
      }, { what: `the tray title "${title}"` });
      assert.equal(now.label, label);
    }
  });

  it('hands "Start / Stop meeting capture" to the page', async () => {
    assert.equal(await session.watchEvents('tray://toggle-capture'), 'R');
    await clickTray('Start / Stop meeting capture');
    const seen = await waitFor(async () => {
      const events = await session.watchedEvents('tray://toggle-capture');
      return events.length > 0 ? events : null;
    }, { what: 'the capture toggle in the page' });
    assert.deepEqual(seen, [null]);
  });

  it('hides and shows the main window with "Show / Hide Tavro"', async () => {
    await clickTray('Show / Hide Tavro');
    await waitFor(() => session.run("return document.visibilityState === 'hidden'"), { what: 'the window to hide' });
    await clickTray('Show / Hide Tavro');
    await waitFor(() => session.run("return document.visibilityState === 'visible'"), { what: 'the window to come back' });
  });
});
