// Deep links end to end: a "tavro:" link the desktop hands to a second launch reaches the
// running app's page as "deep-link://new-url" and the second copy ends; links that come before the
// page listens (the first launch's among them) wait for it; a link given to the first launch
// reaches the app's deep-link handler; the desktop entry that registers the scheme is valid.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const logFile = path.join(process.env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
const readLog = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
const desktopEntry = path.resolve('packaging/ai.tavro.desktop.desktop');

// The second copy, started as the desktop starts it for a link: same user, same folders.
function launchAgain(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: process.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (chunk) => (errors += chunk.toString()));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the second copy did not end: ${errors}`));
    }, 20000);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, errors });
    });
  });
}

describe('deep links', () => {
  let driver;
  let session;
  const firstLink = `tavro://first-launch/open?nonce=${Date.now()}`;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary, [firstLink]);
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'deeplinks.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('keeps the links that come before the page listens, and hands a later one over at once', async () => {
    // Nothing in the page listens yet: this link, like the first launch's, waits for the page.
    const early = `tavro://before-listen/open?nonce=${Date.now()}`;
    const before = await launchAgain([early]);
    assert.deepEqual({ code: before.code, signal: before.signal }, { code: 0, signal: null }, before.errors);
    await waitFor(() => readLog().includes("[Deep Link] Received open URL event with 1 URLs: [tavro://before-listen/open"), {
      what: 'the early link at the deep-link handler',
    });
    assert.equal(await session.watchEvents('deep-link://new-url'), 'R');
    await waitFor(async () => (await session.watchedEvents('deep-link://new-url')).length === 2, {
      what: 'the held links in the page',
    });
    const ended = await launchAgain(['TAVRO://open?x=1', '--not-a-link', 'https://tavro.ai/']);
    assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.errors);
    const links = await waitFor(async () => {
      const seen = await session.watchedEvents('deep-link://new-url');
      return seen.length > 2 ? seen : null;
    }, {
      what: 'the "deep-link://new-url" event in the page',
    });
    assert.deepEqual(links, [[firstLink], [early], ['TAVRO://open?x=1']]);
    // Query values never reach the log.
    assert.match(readLog(), /Second launch blocked; focusing existing window\. args=\[.*TAVRO:\/\/open\?x=\[REDACTED\]/);
  });

  it('announces the link of the first launch to the deep-link handler', async () => {
    const host = 'first-launch';
    await waitFor(() => readLog().split('\n').some((line) => line.includes('[Deep Link] Received open URL event with 1 URLs') && line.includes(host)), {
      what: 'the first launch link in the log',
    });
    assert.ok(!readLog().includes(firstLink), 'the query value is redacted in the log');
  });

  it('registers the scheme with a valid desktop entry', (t) => {
    const entry = readFileSync(desktopEntry, 'utf8');
    assert.match(entry, /^Exec=tavro-desktop %u$/m);
    assert.match(entry, /^MimeType=.*x-scheme-handler\/tavro;/m);
    if (spawnSync('desktop-file-validate', ['--help']).error) {
      t.skip('desktop-file-validate is not installed (Debian package desktop-file-utils)');
      return;
    }
    // It prints its findings and fails on errors; hints are fine, anything else is not.
    const findings = execFileSync('desktop-file-validate', [desktopEntry], { encoding: 'utf8' });
    assert.equal(findings.split('\n').filter((line) => line && !line.includes(' hint: ')).join('\n'), '');
  });
});
