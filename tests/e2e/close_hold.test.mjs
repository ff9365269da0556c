// The main window's held close always ends, in the real window: with the page's web process killed
// the close button closes the window and the app exits; with the page's script stuck in a loop the
// close goes ahead after its limit; and "Quit Tavro" from the tray and from the app menu goes through
// the same close, so a live meeting asks first ("No" keeps the window), while with nothing live the
// tray's quit ends the app at once.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const execFileAsync = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TAVRO_E2E_BINARY;
const watcherBinary = path.join(path.dirname(binary), 'tavro_e2e_tray_watcher');
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
const control = standInControl(vendor);
const kAccount = { email: 'cleo@close.test', password: 'close it', user_id: 'user-cleo', name: 'Cleo Close', org_id: 'org-close', org_name: 'Close' };

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

// The visible X window of that exact title, or null.
async function visibleWindow(title) {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0] || null;
  } catch {
    return null;
  }
}

// Running, not merely a zombie its parent (WebKitWebDriver) has not reaped yet.
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

function startWatcher() {
  const child = spawn(watcherBinary, ['serve'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk.toString()));
  child.stderr.on('data', (chunk) => (output += chunk.toString()));
  return { child, ready: () => waitFor(() => output.includes('ready'), { what: `the tray watcher (${output})` }) };
}

describe('the held close of the main window', () => {
  let watcher;
  let env;
  let driver;
  let session;
  let window;
  let pid;

  const launch = async () => {
    // The driver holds one session at a time: the last app's, gone or not, ends first.
    await session?.close();
    session = await driver.session(binary);
    await session.waitForApp();
    window = await waitFor(() => visibleWindow('Tavro'), { what: 'the main window', timeoutMs: 30000 });
    pid = Number(await xdotool('getwindowpid', window));
    // The page's quit guard listens once the meetings area has started.
    await waitFor(() => session.run(`return document.querySelector('button[data-panel-button="meetings"]') !== null`), { what: 'the meetings button' });
  };
  const closeButton = () => execFileAsync('python3', [path.join(here, 'close_request.py'), window]);
  const exited = (what, timeoutMs = 30000) => waitFor(() => !alive(pid), { what, timeoutMs });
  const tray = (label) => execFileAsync(watcherBinary, ['click', label]);

  before(async () => {
    watcher = startWatcher();
    await watcher.ready();
    env = freshEnv('close-hold');
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
  });

  after(async () => {
    await session?.close();
    driver?.stop();
    watcher?.child.kill('SIGTERM');
  });

  it('closes and exits on the close button once the page has died', async () => {
    await launch();
    const { stdout } = await execFileAsync('pgrep', ['-P', String(pid), '-f', 'WebKitWebProcess']);
    for (const child of stdout.trim().split('\n').filter(Boolean)) process.kill(Number(child), 'SIGKILL');
    // The first press may come before the shell has heard of the crash; a later one closes.
    await waitFor(async () => {
      await closeButton().catch(() => {});
      return !alive(pid);
    }, { what: 'the app to exit after the close button', timeoutMs: 60000 });
    await session.close();
  });

  it('closes after the limit when the page never answers', async () => {
    await launch();
    // The page stays responsive but its listener never hears the close, as a page whose script has
    // lost it would: only the limit can end the hold.
    await session.run(
      `document.addEventListener('tavro:event', (event) => { if (String(event.detail).includes('window://close-requested')) event.stopImmediatePropagation(); }, true)`,
    );
    const pressed = Date.now();
    await closeButton();
    await exited('the app to exit after the close limit');
    assert.ok(Date.now() - pressed >= 4500, 'the window was held until the limit');
    await session.close();
  });

  it('asks from the tray and the app menu while a meeting records, and quits at once with none', async () => {
    await launch();
    await session.signIn(kAccount);
    const { id: profileId } = await session.call('profiles_get_active');
    const made = await session.call('create_meeting', {
      profileId, title: 'Live one', sourceApp: 'Manual', startedAt: Date.now(), templateId: 'discovery', triggerSource: null, calendarEventId: null, calendarProvider: null, attendeesJson: null,
    });
    await session.call('update_meeting_status', { id: made.id, status: 'capturing', endedAt: null, failureReason: null });
    // The meetings panel reads the list; its button then says a meeting records.
    await session.click('button[data-panel-button="meetings"]');
    await waitFor(
      () => session.run(`return document.querySelector('button[data-panel-button="meetings"]')?.getAttribute('aria-label') === 'Recording in progress'`),
      { what: 'the page to know the live meeting', timeoutMs: 30000 },
    );

    await tray('Quit Tavro');
    const asked = await waitFor(() => visibleWindow('Recording in progress'), { what: "the tray quit's question" });
    await xdotool('windowfocus', '--sync', asked);
    await xdotool('key', '--clearmodifiers', 'Escape');
    await waitFor(async () => (await visibleWindow('Recording in progress')) === null, { what: 'the question answered' });
    // "No" keeps the window past the limit of a close nobody answered.
    await new Promise((resolve) => setTimeout(resolve, 6000));
    assert.ok(alive(pid), 'the app still runs after No');
    assert.ok(await visibleWindow('Tavro'), 'the window stays after No');

    // The app menu's "Quit Tavro": F10 opens its first menu, whose last entry it is.
    await xdotool('windowfocus', '--sync', window);
    await xdotool('key', '--clearmodifiers', 'F10');
    await xdotool('key', '--clearmodifiers', 'Up');
    await xdotool('key', '--clearmodifiers', 'Return');
    const again = await waitFor(() => visibleWindow('Recording in progress'), { what: "the menu quit's question" });
    await xdotool('windowfocus', '--sync', again);
    await xdotool('key', '--clearmodifiers', 'Return');
    await exited('the app to quit on Yes', 90000);
    await session.close();

    // With nothing live, the tray's quit ends the app without a question.
    await launch();
    await waitFor(async () => !(await session.run(`return document.querySelector('button[data-panel-button="meetings"]')?.getAttribute('aria-label') === 'Recording in progress'`)), {
      what: 'no live meeting after the restart',
      timeoutMs: 30000,
    });
    await tray('Quit Tavro');
    await exited('the app to quit from the tray');
    assert.equal(await visibleWindow('Recording in progress'), null);
  });
});
