// Support reports end to end, signed in, in the real window: a crash sidecar left by an earlier run
// reaches the vendor after the first sweep of the next start and is gone from the crash folder; an
// error thrown twice in the page arrives once, scrubbed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'reports@acme.test',
  password: 'reports horse battery',
  user_id: 'user-reports',
  name: 'Rae Reports',
  org_id: 'org-reports',
  org_name: 'Reports Org',
};
const kEnv = freshEnv('support-reports');
const kCrashDir = path.join(kEnv.XDG_DATA_HOME, 'ai.tavro.desktop', 'crash');
const kPlantedEmail = ['planted', '@', 'example.com'].join('');

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

// Copies of the app started with this test's HOME: other tests' copies are not ours to count.
function ourApps() {
  const target = path.resolve(binary);
  return readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== target) return false;
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${kEnv.HOME}`);
    } catch {
      return false;
    }
  });
}

async function element(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  const id = found.value && Object.values(found.value)[0];
  assert.ok(typeof id === 'string', `no element ${selector}: ${JSON.stringify(found.value)}`);
  return id;
}
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);
const reports = async () => (await control('GET', '/test/support-reports')).map((entry) => JSON.parse(entry.body));

describe('support reports', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(kEnv);
    const first = await driver.session(binary);
    await first.waitForApp();
    await waitFor(() => present(first, 'button.sign-in'), { what: 'the signed-out title bar' });
    await first.request('POST', `/element/${await element(first, 'button.sign-in')}/click`, {});
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => present(first, `${panel} input[type="email"]`), { what: 'the sign-in form' });
    await first.request('POST', `/element/${await element(first, `${panel} input[type="email"]`)}/value`, { text: kAccount.email });
    await first.request('POST', `/element/${await element(first, `${panel} input[type="password"]`)}/value`, {
      text: kAccount.password,
    });
    await first.request('POST', `/element/${await element(first, `${panel} button[type="submit"]`)}/click`, {});
    await waitFor(async () => !(await present(first, 'button.sign-in')) && !(await present(first, panel)), {
      what: 'the signed-in shell',
      timeoutMs: 30000,
    });
    await first.close();
    await waitFor(() => ourApps().length === 0, { what: 'the first copy to end' });

    // What a crash of that run would have left behind.
    mkdirSync(kCrashDir, { recursive: true });
    writeFileSync(
      path.join(kCrashDir, 'crash-1700000000-e2ecrash0000.json'),
      JSON.stringify({
        schema_version: 1,
        signature: 'e2ecrash0000'.padEnd(64, '0'),
        crash_recovery: true,
        truncated: false,
        error: { kind: 'panic', message: 'planted crash', stack: ['src/x.cpp:1:2'] },
        log_slice: [],
      }),
    );
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('delivers a crash sidecar from an earlier run after the first sweep', async () => {
    await waitFor(async () => (await reports()).some((report) => report.error?.message === 'planted crash'), {
      what: 'the planted crash at the stand-in',
      timeoutMs: 30000,
    });
    await waitFor(() => !existsSync(path.join(kCrashDir, 'crash-1700000000-e2ecrash0000.json')), {
      what: 'the sidecar to be deleted',
    });
    const entries = (await control('GET', '/test/support-reports')).filter((entry) => entry.body.includes('planted crash'));
    assert.equal(entries.length, 1);
    assert.equal(entries[0].authorized, true);
  });

  it('sends an error thrown twice in the page once, scrubbed', async () => {
    await session.run(
      `window.__supportBoom = () => { throw new Error('e2e boom for ' + arguments[0] + ' in /home/e2euser/app'); };
       setTimeout(window.__supportBoom, 0);
       setTimeout(window.__supportBoom, 0);`,
      kPlantedEmail,
    );
    await waitFor(async () => (await reports()).some((report) => report.error?.message?.startsWith('e2e boom')), {
      what: 'the page error at the stand-in',
      timeoutMs: 30000,
    });
    // A later, different error: once it has arrived, a second submit of the first would have too
    // (the page's captures go out in the order they were made).
    // Another kind, so another signature whatever the stack lines of injected scripts look like.
    await session.run(`setTimeout(() => { throw new RangeError('e2e sentinel'); }, 0);`);
    await waitFor(async () => (await reports()).some((report) => report.error?.message === 'e2e sentinel'), {
      what: 'the sentinel error at the stand-in',
      timeoutMs: 30000,
    });
    const all = (await reports()).filter((report) => report.error?.message?.startsWith('e2e boom'));
    assert.equal(all.length, 1);
    assert.equal(all[0].error.message, 'e2e boom for [REDACTED_EMAIL] in $HOME/app');
    assert.ok(!JSON.stringify(all[0]).includes(kPlantedEmail));
    assert.match(all[0].signature, /^[0-9a-f]{64}$/);
    assert.match(all[0].install_id, /^[0-9a-f]{16}$/);
  });
});
