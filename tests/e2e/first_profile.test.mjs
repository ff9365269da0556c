// A first sign-in whose migration into the first profile is killed midway (a test build's fault
// point, SIGKILL) is finished by the next start of the app: one ready, active profile holding the
// tokens in its own keyring slots, none left in the profile-less ones.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'kim@first.test',
  password: 'first profile please',
  user_id: 'user-kim',
  name: 'Kim Park',
  org_id: 'org-first',
  org_name: 'First',
};

function freshEnv() {
  const home = mkdtempSync(path.join(process.env.HOME, 'first-profile-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
  };
  for (const folder of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) {
    mkdirSync(env[folder], { recursive: true });
  }
  return env;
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

async function keyringEntry(account) {
  try {
    const { stdout } = await promisify(execFile)('secret-tool', ['lookup', 'service', 'ai.tavro.desktop', 'account', account]);
    return stdout;
  } catch {
    return null;
  }
}

async function element(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  const id = found.value && Object.values(found.value)[0];
  assert.ok(typeof id === 'string', `no element ${selector}: ${JSON.stringify(found.value)}`);
  return id;
}
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);

async function signIn(session) {
  await waitFor(() => present(session, 'button.sign-in'), { what: 'the signed-out title bar' });
  await session.request('POST', `/element/${await element(session, 'button.sign-in')}/click`, {});
  const panel = '.slide-panel[data-panel="account"]';
  await waitFor(() => present(session, `${panel} input[type="email"]`), { what: 'the sign-in form' });
  await session.request('POST', `/element/${await element(session, `${panel} input[type="email"]`)}/value`, {
    text: kAccount.email,
  });
  await session.request('POST', `/element/${await element(session, `${panel} input[type="password"]`)}/value`, {
    text: kAccount.password,
  });
  await session.request('POST', `/element/${await element(session, `${panel} button[type="submit"]`)}/click`, {});
}

const gone = async (session) => {
  try {
    await session.run('return 1');
    return false;
  } catch {
    return true;
  }
};

describe('a first sign-in killed during its migration', () => {
  for (const fault of ['migration.profile_created', 'migration.credentials_copied']) {
    it(`is finished by the next start (killed at ${fault})`, async () => {
      await control('POST', '/test/accounts', kAccount);
      const env = freshEnv();
      let driver = await Driver.start({ ...env, TAVRO_TEST_FAULTS: fault });
      let session;
      try {
        session = await driver.session(binary);
        await session.waitForApp();
        await signIn(session);
        await waitFor(() => gone(session), { what: `the app killed at ${fault}`, timeoutMs: 30000 });
      } finally {
        await session?.close();
        driver.stop();
      }

      driver = await Driver.start(env);
      try {
        session = await driver.session(binary);
        await session.waitForApp();
        let listed;
        await waitFor(
          async () => {
            listed = await session.invoke('profiles_list');
            return listed.kind === 'resolve' && listed.value.length === 1 && listed.value[0].state === 'ready';
          },
          { what: 'the finished first profile', timeoutMs: 30000 },
        );
        const [profile] = listed.value;
        assert.equal(profile.accountUserId, kAccount.user_id);
        const active = await session.invoke('profiles_get_active');
        assert.equal(active.value?.id, profile.id);
        const tokens = await control('GET', '/test/session');
        assert.equal(await keyringEntry(`tavro.auth.access-token.${profile.id}`), tokens.access_token);
        assert.equal(await keyringEntry(`tavro.auth.refresh-token.${profile.id}`), tokens.refresh_token);
        for (const account of ['tavro.auth.access-token.v1', 'tavro.auth.refresh-token.v1']) {
          assert.equal(await keyringEntry(account), null, `nothing left in ${account}`);
        }
      } finally {
        await session?.close();
        driver.stop();
      }
    });
  }
});
