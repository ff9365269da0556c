// Password sign-in end to end, against the loopback vendor stand-in: a fresh app-data folder signs
// in and reaches the signed-in shell; when the vendor ends the session (a reload's session check and
// its refresh are refused with 401), the re-authentication dialog appears and signing in again restores
// the same profile. The first sign-in of the fresh folder becomes its first profile: the tokens sit
// in that profile's keyring slots only, never in the profile-less ones, the page's storage or any
// file under the private HOME.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { Driver, kSwitcherName, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'ana@acme.test',
  password: 'correct horse battery',
  user_id: 'user-ana',
  name: 'Ana Lima',
  org_id: 'org-acme',
  org_name: 'Acme',
};

// A fresh app-data folder: the other e2e files share the run's HOME and leave profiles behind. It
// lives inside the run's temporary HOME, so the run removes it; the keyring and the D-Bus session
// stay the run's.
const home = mkdtempSync(path.join(process.env.HOME, 'signin-'));
const kFreshEnv = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_DATA_HOME: path.join(home, '.local', 'share'),
  XDG_CACHE_HOME: path.join(home, '.cache'),
  XDG_STATE_HOME: path.join(home, '.local', 'state'),
};
for (const folder of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) {
  mkdirSync(kFreshEnv[folder], { recursive: true });
}

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

// What the keyring of this D-Bus session holds for the app, as the user's own tools show it.
async function keyringText() {
  const { stdout, stderr } = await promisify(execFile)('secret-tool', [
    'search',
    '--all',
    '--unlock',
    'xdg:schema',
    'ai.tavro.desktop.Credential',
  ]);
  return stdout + stderr;
}

// Every file under the app's HOME that holds `secret`.
function filesHolding(secret) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const target = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(target);
      else if (entry.isFile() && statSync(target).size < 64 * 1024 * 1024 && readFileSync(target).includes(secret)) {
        found.push(path.relative(home, target));
      }
    }
  };
  walk(home);
  return found;
}

// The pre-profile backup beside the app's database, or null.
function backupBytes() {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const target = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(target);
      else if (entry.name === 'chat.db.pre-profiles.bak') found.push(target);
    }
  };
  walk(home);
  assert.ok(found.length <= 1, JSON.stringify(found));
  return found.length === 0 ? null : readFileSync(found[0]);
}

const pageStorage = (session) =>
  session.run(`return JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)])`);

async function element(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  const id = found.value && Object.values(found.value)[0];
  assert.ok(typeof id === 'string', `no element ${selector}: ${JSON.stringify(found.value)}`);
  return id;
}
async function type(session, selector, text) {
  await session.request('POST', `/element/${await element(session, selector)}/value`, { text });
}
async function click(session, selector) {
  await session.request('POST', `/element/${await element(session, selector)}/click`, {});
}
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);

async function signInWithPassword(session, scope) {
  await waitFor(() => present(session, `${scope} input[type="email"]`), { what: `the sign-in form in ${scope}` });
  await type(session, `${scope} input[type="email"]`, kAccount.email);
  await type(session, `${scope} input[type="password"]`, kAccount.password);
  await click(session, `${scope} button[type="submit"]`);
}

const signedInShell = (session) =>
  waitFor(
    async () =>
      (await present(session, '[role="tablist"][aria-label="Workspaces"]')) &&
      !(await present(session, 'button.sign-in')) &&
      !(await present(session, '[role="dialog"][aria-label="Sign in to continue"]')),
    { what: 'the signed-in shell', timeoutMs: 30000 },
  );

const requestsTo = async (method, route) =>
  (await control('GET', '/test/requests')).filter((r) => r.method === method && r.path === route).length;
const loginCount = () => requestsTo('POST', '/auth/login');

// How far `inner` stays inside the left and right edges of `outer`, in CSS pixels.
const insets = (session, outer, inner) =>
  session.run(
    `const outer = document.querySelector(arguments[0]).getBoundingClientRect();
     const inner = document.querySelector(arguments[1]).getBoundingClientRect();
     return [inner.left - outer.left, outer.right - inner.right];`,
    outer,
    inner,
  );

// One keyring entry of the app, or null.
async function keyringEntry(account) {
  try {
    const { stdout } = await promisify(execFile)('secret-tool', ['lookup', 'service', 'ai.tavro.desktop', 'account', account]);
    return stdout;
  } catch {
    return null;
  }
}

async function activeProfileId(session) {
  const answer = await session.invoke('profiles_get_active');
  assert.equal(answer.kind, 'resolve', JSON.stringify(answer.value));
  return answer.value?.id ?? null;
}

describe('password sign-in', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(kFreshEnv);
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'signin.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  let firstTokens;
  let profileBefore;

  it('signs a fresh installation in and reaches the signed-in shell', async () => {
    await waitFor(() => present(session, 'button.sign-in'), { what: 'the signed-out title bar' });
    await click(session, 'button.sign-in');
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => present(session, `${panel} form`), { what: 'the sign-in form' });
    const [left, right] = await insets(session, panel, `${panel} form`);
    assert.ok(left >= 12 && right >= 12, `the form keeps clear of the panel's edges (${left}, ${right})`);
    await signInWithPassword(session, panel);
    await signedInShell(session);
    assert.equal(await present(session, '.slide-panel[data-panel="account"]'), false, 'the account panel closes');

    firstTokens = await control('GET', '/test/session');
    assert.ok(firstTokens.access_token && firstTokens.refresh_token, JSON.stringify(firstTokens));
    profileBefore = await activeProfileId(session);
  });

  it('makes the first sign-in the one ready, active profile the switcher shows', async () => {
    const listed = await session.invoke('profiles_list');
    assert.equal(listed.kind, 'resolve', JSON.stringify(listed.value));
    assert.equal(listed.value.length, 1, JSON.stringify(listed.value));
    const [profile] = listed.value;
    assert.equal(profile.state, 'ready');
    assert.equal(profile.accountUserId, kAccount.user_id);
    assert.equal(profile.orgId, kAccount.org_id);
    assert.equal(profileBefore, profile.id);
    const label = `${kAccount.name} · ${kAccount.org_name}`;
    await waitFor(
      async () =>
        (await session.run(`return ${kSwitcherName}`)) === label,
      { what: 'the profile switcher showing the first profile' },
    );

    assert.equal(await keyringEntry(`tavro.auth.access-token.${profile.id}`), firstTokens.access_token);
    assert.equal(await keyringEntry(`tavro.auth.refresh-token.${profile.id}`), firstTokens.refresh_token);
    for (const account of ['tavro.auth.access-token.v1', 'tavro.auth.refresh-token.v1', 'tavro.auth.session-id.v1']) {
      assert.equal(await keyringEntry(account), null, `nothing left in ${account}`);
    }
  });

  it('keeps the tokens in the keyring only', async () => {
    const keyring = await keyringText();
    for (const secret of [firstTokens.access_token, firstTokens.refresh_token]) {
      assert.ok(keyring.includes(secret), 'the keyring holds the token');
      assert.ok(!(await pageStorage(session)).includes(secret), 'the page storage does not');
      assert.deepEqual(filesHolding(secret), [], 'no file under HOME does');
    }
  });

  it('asks for a new sign-in when the vendor ends the session and restores the same profile', async () => {
    const loginsBefore = await loginCount();
    const sessionChecksBefore = await requestsTo('GET', '/auth/me');
    const refreshesBefore = await requestsTo('POST', '/auth/refresh');
    // The session check of a reload is refused with 401; the refresh that follows fails for good and
    // the ended session is announced. Only those two are refused: ending the whole session at the
    // vendor would let whichever request of the signed-in app came first (history sync's connection
    // fetch, a list the page polls) meet it before the reload, and the page about to go would hear the
    // announcement instead of the one the reload starts.
    await control('POST', '/test/script', { method: 'GET', path: '/auth/me', status: 401, body: { error: 'unauthorized' } });
    await control('POST', '/test/script', { method: 'POST', path: '/auth/refresh', status: 401, body: { error: 'invalid refresh token' } });
    await session.refresh();
    await session.waitForApp();
    const dialog = '[role="dialog"][aria-label="Sign in to continue"]';
    await waitFor(() => present(session, dialog), { what: 'the re-authentication dialog' });
    const text = await session.run(`return document.querySelector(arguments[0]).textContent`, dialog);
    assert.match(text, /Your Tavro session has expired\. Sign in to keep going/);
    assert.ok((await requestsTo('GET', '/auth/me')) > sessionChecksBefore, 'the page asked the vendor');
    assert.equal(await requestsTo('POST', '/auth/refresh'), refreshesBefore + 1, 'one refresh for the ended session');

    await signInWithPassword(session, dialog);
    await signedInShell(session);
    assert.ok(typeof profileBefore === 'string' && profileBefore.length > 0, 'the first sign-in made a profile');
    assert.equal(await activeProfileId(session), profileBefore);
    const listed = await session.invoke('profiles_list');
    assert.deepEqual(
      listed.value.map((profile) => [profile.id, profile.state]),
      [[profileBefore, 'ready']],
    );

    const renewed = await control('GET', '/test/session');
    assert.notEqual(renewed.access_token, firstTokens.access_token);
    const keyring = await keyringText();
    assert.ok(keyring.includes(renewed.access_token), 'the new access token is in the keyring');
    assert.ok(!keyring.includes(firstTokens.access_token), 'the ended one is gone');
    assert.ok(!(await pageStorage(session)).includes(renewed.refresh_token));
    assert.deepEqual(filesHolding(renewed.refresh_token), []);
    assert.equal(await loginCount(), loginsBefore + 1, 'one password login for the new sign-in');
  });

  it('reconciles at the next start and changes nothing', async () => {
    const before = {
      list: (await session.invoke('profiles_list')).value,
      active: await activeProfileId(session),
      audit: (await session.invoke('list_identity_audit', { profileId: profileBefore })).value,
      backup: backupBytes(),
    };
    assert.ok(before.backup !== null, 'the first sign-in backed the database up');
    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    await signedInShell(session);
    // The start's own call of the migration command has run once the list is read.
    assert.deepEqual((await session.invoke('profiles_run_inaugural_migration')).kind, 'resolve');
    assert.deepEqual((await session.invoke('profiles_list')).value, before.list);
    assert.equal(await activeProfileId(session), before.active);
    assert.deepEqual((await session.invoke('list_identity_audit', { profileId: profileBefore })).value, before.audit);
    assert.ok(backupBytes().equals(before.backup), 'the backup is not made again');
  });

  // The hosted-MCP refresh the page calls after a sign-in is a real command now: it checks its
  // arguments instead of answering the not-built placeholder.
  it('hears a real answer from the lease refresh the page calls', async () => {
    assert.deepEqual(await session.invoke('credential_lease_refresh_mcp_oauth', { profileId: null }), {
      kind: 'reject',
      value: 'invalid args `profileId` for command `credential_lease_refresh_mcp_oauth`: invalid type: null, expected a string',
    });
  });
});
