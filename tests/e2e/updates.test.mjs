// The self-update end to end, from a temporary copy of the installation: the feed (the stand-in's,
// behind its TLS front) offers nothing at start, then 3.123.0; the About view's check finds it and
// the title bar offers it. A tampered package ends in "Update failed - Retry" with MCP connects
// working again; a package this test built and signed is installed and the app comes back from it.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { middleOf, pointerTo } from './native_pixels.mjs';
import { Driver, appCopies, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const control = standInControl(process.env.TAVRO_E2E_VENDOR_ORIGIN);
const packageUrl = process.env.TAVRO_E2E_UPDATE_PACKAGE_URL;
const kNext = '3.123.0';
const kStartLine = '[OAuth Server] Listening';

const work = mkdtempSync(path.join(os.tmpdir(), 'tavro-updates-'));
const install = path.join(work, 'install');
const executable = path.join(install, 'tavro-desktop');
const keys = path.join(work, 'keys');
const env = freshEnv('updates');
const logFile = path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
const starts = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter((line) => line.includes(kStartLine)).length : 0);

function sign(file) {
  execFileSync('minisign', ['-S', '-s', path.join(keys, 'update.key'), '-m', file, '-x', `${file}.minisig`, '-t', `tavro-desktop ${kNext} linux-x86_64`]);
  return readFileSync(`${file}.minisig`, 'utf8');
}

// The copy of the installation plus a marker file, as the release pipeline would pack it.
async function buildPackage(name, marker) {
  const stage = path.join(work, `stage-${name}`);
  mkdirSync(path.join(stage, 'Resources'), { recursive: true });
  copyFileSync(binary, path.join(stage, 'tavro-desktop'));
  writeFileSync(path.join(stage, 'Resources', 'update-marker.txt'), marker);
  const file = path.join(work, `${name}.tar.gz`);
  await promisify(execFile)('tar', ['-czf', file, '-C', stage, 'tavro-desktop', 'Resources'], { env: { ...process.env, GZIP: '-1' } });
  rmSync(stage, { recursive: true, force: true });
  return file;
}

async function offer(packageFile, signatureText) {
  const manifest = JSON.stringify({
    version: kNext,
    notes: 'Fixes',
    pub_date: '2026-12-19T10:00:00Z',
    platforms: { 'linux-x86_64': { url: packageUrl, signature: Buffer.from(signatureText).toString('base64') } },
  });
  await control('POST', '/test/update-feed', { manifest, packageFile });
}

// The title bar's update state in both appearances, for the look review.
async function pictures(session, name) {
  const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
  if (!artifacts) return;
  mkdirSync(path.join(artifacts, 'look'), { recursive: true });
  for (const theme of ['dark', 'light']) {
    await session.run(`document.documentElement.classList.toggle('dark', arguments[0] === 'dark');
                       document.documentElement.classList.toggle('light', arguments[0] === 'light');`, theme);
    await session.runAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    await session.screenshot(path.join(artifacts, 'look', `${name}-${theme}.png`));
  }
  await session.run(`document.documentElement.classList.remove('light'); document.documentElement.classList.add('dark');`);
}

const buttonWithText = (text) =>
  `return [...document.querySelectorAll('button')].find((button) => button.textContent.includes(${JSON.stringify(text)})) ?? null`;

describe('self-update', () => {
  let driver;
  let session;
  // Packed while the app starts: most of a package's making is the compressing of its program.
  let packing;

  before(async () => {
    mkdirSync(path.join(install, 'Resources'), { recursive: true });
    copyFileSync(binary, executable);
    writeFileSync(path.join(install, 'Resources', 'installed.txt'), 'before the update');
    mkdirSync(keys);
    execFileSync('minisign', ['-G', '-W', '-p', path.join(keys, 'update.pub'), '-s', path.join(keys, 'update.key')]);
    env.TAVRO_TEST_UPDATE_PUBKEY = readFileSync(path.join(keys, 'update.pub')).toString('base64');
    await control('POST', '/test/update-feed', { manifest: null });
    packing = buildPackage('good', kNext);
    // A failure is the first case's to report.
    packing.catch(() => {});
    driver = await Driver.start(env);
    session = await driver.session(executable);
    await session.waitForApp();
  });

  after(async () => {
    // What the app said, for a failure's reading.
    const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      if (existsSync(logFile)) copyFileSync(logFile, path.join(artifacts, 'updates-app.log'));
      writeFileSync(path.join(artifacts, 'updates-driver.log'), (driver?.output ?? []).join(''));
    }
    await control('POST', '/test/update-feed', { manifest: null }).catch(() => {});
    for (const pid of appCopies(executable)) process.kill(pid, 'SIGKILL');
    driver?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it('offers nothing at start, then finds 3.123.0 from the About view', async () => {
    assert.deepEqual(await session.invoke('plugin:updater|check'), { kind: 'resolve', value: null });
    const good = await packing;
    const tampered = path.join(work, 'tampered.tar.gz');
    copyFileSync(good, tampered);
    // The signature of the good package over the changed bytes.
    const signature = sign(good);
    const bytes = readFileSync(tampered);
    bytes[bytes.length >> 1] ^= 0x01;
    writeFileSync(tampered, bytes);
    await offer(tampered, signature);
    await session.invoke('plugin:event|emit', { event: 'open-about', payload: null });
    await waitFor(() => session.run(buttonWithText('Check for Updates')), { what: 'the About view with its check' });
    await session.run(`${buttonWithText('Check for Updates').replace('return ', 'const button = ')}; button.click();`);
    await waitFor(() => session.run(buttonWithText(`Install Update ${kNext}`)), { what: 'the About view offering the update', timeoutMs: 30000 });
    await session.run(`[...document.querySelectorAll('[role="dialog"] button')].find((button) => button.textContent === 'OK').click()`);
    const offered = await waitFor(() => session.run(`return document.querySelector('.title-bar button.update-available')?.textContent ?? null`), {
      what: 'the title bar offer',
    });
    assert.match(offered, new RegExp(`Update ${kNext.replaceAll('.', '\\.')}`));
    await pictures(session, 'update-available');
  });

  it('a tampered package ends in "Update failed - Retry" and MCP connects work again', async () => {
    await session.run(`document.querySelector('.title-bar button.update-available').click()`);
    await waitFor(() => session.present('.title-bar button.update-failed'), { what: 'the failed install', timeoutMs: 120000 });
    // The reason is in the button's tooltip, the page's own: hover it, read it, move off.
    const at = await middleOf(session, '.title-bar button.update-failed');
    await pointerTo(session, at.x, at.y);
    const failed = await waitFor(() => session.run(`return document.querySelector('[role="tooltip"]')?.textContent ?? null`), { what: 'the failed install’s tooltip' });
    assert.equal(failed, 'update signature does not verify');
    const off = await middleOf(session, '.title-bar-spacer');
    await pointerTo(session, off.x, off.y);
    await waitFor(async () => (await session.run(`return document.querySelector('[role="tooltip"]') === null`)) === true, { what: 'the tooltip gone' });
    assert.match(await session.run(`return document.querySelector('.title-bar button.update-failed').textContent`), /Update failed - Retry/);
    await pictures(session, 'update-failed');
    assert.equal(readFileSync(path.join(install, 'Resources', 'installed.txt'), 'utf8'), 'before the update');
    const server = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'maintenance', 'held_mcp_server.mjs');
    const connected = await session.invoke('mcp_connect', { serverName: 'after-update', command: 'node', args: [server] });
    assert.equal(connected.kind, 'resolve', JSON.stringify(connected));
  });

  it('installs the signed package and comes back from it', async () => {
    const good = path.join(work, 'good.tar.gz');
    await offer(good, sign(good));
    const before = starts();
    await session.run(`document.querySelector('.title-bar button.update-failed').click()`);
    await waitFor(() => session.run(`return document.querySelector('.title-bar button.update-available') !== null`), {
      what: 'the offer again after the retry',
      timeoutMs: 30000,
    });
    await session.run(`document.querySelector('.title-bar button.update-available').click()`).catch(() => {});
    await waitFor(() => starts() === before + 1, { what: 'the app to start again from the update', timeoutMs: 180000 });
    assert.equal(readFileSync(path.join(install, 'Resources', 'update-marker.txt'), 'utf8'), kNext);
    assert.equal(existsSync(path.join(install, 'Resources', 'installed.txt')), false);
    await waitFor(() => appCopies(executable).length === 1, { what: 'the updated copy running' });
  });
});
