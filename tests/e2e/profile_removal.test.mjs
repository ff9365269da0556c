// Removing the second of two profiles in the real window: the first stays active in the switcher,
// the vendor stand-in saw the removed profile's keys and device session revoked, and no byte of
// "chat.db", its log or any store file in the data folder still holds a text only the removed
// profile's records held, while the first profile's text is still there.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, kSwitcherName, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const dataDir = path.join(process.env.XDG_DATA_HOME, 'ai.tavro.desktop');

const kBo = {
  email: 'bo@removal.test',
  password: 'remove me please',
  user_id: 'user-bo-removal',
  name: 'Bo Removal',
  org_id: 'org-bo-removal',
  org_name: 'Leaving',
};
const kStayCanary = 'stay-canary-8c1f0e';
const kGoneCanary = 'gone-canary-4b7d29';

async function vendorCall(method, route, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token !== undefined) headers.authorization = `Bearer ${token}`;
  const response = await fetch(vendor + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// A conversation with a message, a draft and input history, and two store entries, all holding `canary`.
async function plantRecords(session, profileId, canary) {
  const conversationId = crypto.randomUUID();
  await call(session, 'create_conversation', {
    profileId,
    id: conversationId,
    title: `${canary} title`,
    createdAt: Date.now(),
  });
  await call(session, 'save_message', {
    id: crypto.randomUUID(),
    conversationId,
    role: 'user',
    content: `${canary} message`,
    timestamp: Date.now(),
  });
  await call(session, 'set_thread_draft', { threadId: conversationId, draft: `${canary} draft` });
  await call(session, 'append_input_history', { conversationId, content: `${canary} input` });
  await call(session, 'set_setting', { store: 'settings.json', key: `toolsets:${profileId}`, value: `${canary} toolsets` });
  await call(session, 'set_setting', {
    store: 'provider-settings.json',
    key: `provider-settings:${profileId}`,
    value: `${canary} providers`,
  });
}

function filesUnder(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(full));
    else if (entry.isFile()) found.push(full);
  }
  return found;
}
const holding = (files, text) => files.filter((file) => readFileSync(file).includes(Buffer.from(text)));

// Every item of the application in the session's keyring, as secret-tool prints them (secrets too).
async function keyringText() {
  const { stdout, stderr } = await promisify(execFile)('secret-tool', ['search', '--all', '--unlock', 'xdg:schema', 'ai.tavro.desktop.Credential']);
  return stdout + stderr;
}

describe('removing a profile from the device', () => {
  let driver;
  let session;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'profile-removal.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('takes the second profile off the device and leaves the first one active', async () => {
    const ana = await call(session, 'profiles_create', {
      input: { accountUserId: 'user-ana-stay', email: 'ana@stay.test', displayName: 'Ana Stay', orgId: 'org-stay', orgName: 'Staying', state: 'ready' },
    });
    const bo = await call(session, 'profiles_create', {
      input: { accountUserId: kBo.user_id, email: kBo.email, displayName: kBo.name, orgId: kBo.org_id, orgName: kBo.org_name, state: 'ready' },
    });
    await call(session, 'store_token', { token: 'ana-access', profileId: ana.id });
    await call(session, 'store_refresh_token', { token: 'ana-refresh', profileId: ana.id });

    // Bo signs in at the vendor and holds a workspace key and a device session.
    await vendorCall('POST', '/test/accounts', { body: kBo });
    const signedIn = (await vendorCall('POST', '/auth/login', { body: { email: kBo.email, password: kBo.password } })).data;
    const key = (
      await vendorCall('POST', `/organizations/${kBo.org_id}/api-keys`, {
        token: signedIn.access_token,
        body: { name: 'desktop', key_type: 'user', agent_identity_id: null, scopes: ['publisher:*'] },
      })
    ).data;
    await call(session, 'store_token', { token: signedIn.access_token, profileId: bo.id });
    await call(session, 'store_refresh_token', { token: signedIn.refresh_token, profileId: bo.id });
    await call(session, 'store_user_session_id', { sessionId: signedIn.session_id, profileId: bo.id });
    await call(session, 'set_setting', { store: 'auth.json', key: 'tavro_api_key', value: key.api_key, profileId: bo.id });

    await plantRecords(session, ana.id, kStayCanary);
    await plantRecords(session, bo.id, kGoneCanary);
    await call(session, 'store_provider_key', { profileId: bo.id, provider: 'openai', apiKey: `${kGoneCanary}-provider` });
    assert.ok((await keyringText()).includes(bo.id), 'the second profile has items in the keyring');
    await call(session, 'profiles_set_active', { profileId: ana.id });

    // In the window: the switcher's account management, then the removal dialog.
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.run(`return document.querySelector('.profile-switcher-button') !== null`), { what: 'the switcher' });
    await session.run(`document.querySelector('.profile-switcher-button').click()`);
    await waitFor(
      () =>
        session.run(`const item = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Manage accounts…');
                     if (!item) return false; item.click(); return true;`),
      { what: 'Manage accounts' },
    );
    const removeButton = `li[data-profile-id="${bo.id}"] button[title="Remove this account and workspace from this device"]`;
    await waitFor(() => session.run(`const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true;`, removeButton), {
      what: 'the removal button of the second profile',
    });
    await waitFor(
      () =>
        session.run(`const b = document.querySelector('.modal-actions .button-primary'); if (!b) return false; b.click(); return true;`),
      { what: 'the removal dialog' },
    );
    await waitFor(
      async () => {
        const listed = await session.invoke('profiles_list');
        return listed.kind === 'resolve' && listed.value.length === 1 && listed.value[0].id === ana.id;
      },
      { what: 'the second profile gone', timeoutMs: 30000 },
    );
    await waitFor(
      () => session.run(`return ${kSwitcherName} === 'Ana Stay · Staying'`),
      { what: 'the first profile active in the switcher' },
    );
    assert.equal((await call(session, 'profiles_get_active')).id, ana.id);

    // The vendor saw the key and the device session revoked.
    const requests = await vendorCall('GET', '/test/requests');
    const seen = (method, route) => requests.filter((request) => request.method === method && request.path === route).length;
    assert.equal(seen('DELETE', `/organizations/${kBo.org_id}/api-keys/${key.id}`), 1);
    assert.equal(seen('DELETE', `/sessions/${signedIn.session_id}`), 1);

    // Not a byte of the removed profile's text is left in the database, its log or any store file.
    const files = filesUnder(dataDir).filter((file) => statSync(file).size > 0);
    assert.ok(files.some((file) => path.basename(file) === 'chat.db'), `chat.db in ${dataDir}`);
    assert.deepEqual(holding(files, kGoneCanary), []);
    assert.ok(holding(files, kStayCanary).length > 0, 'the first profile\'s records are still there');

    // Nor is any item of it left in the keyring.
    const keyring = await keyringText();
    assert.ok(!keyring.includes(bo.id), `no keyring item names the removed profile:\n${keyring}`);
    assert.ok(!keyring.includes(kGoneCanary), 'no secret of the removed profile is left');
  });

  it('leaves none of the page keys of a removal the next start resumed', async () => {
    const cy = await call(session, 'profiles_create', {
      input: { accountUserId: 'user-cy-resumed', email: 'cy@resumed.test', displayName: 'Cy Resumed', orgId: 'org-cy-resumed', orgName: 'Resumed', state: 'ready' },
    });
    const stay = (await call(session, 'profiles_get_active')).id;
    const gone = [`tavro:enabled_skills:${cy.id}`, `tavro_provider_settings:${cy.id}`, `tavro:skills_index:v2:${cy.id}`];
    const kept = [`tavro:enabled_skills:${stay}`, 'tavro:enabled_skills:profile-inaugural-migration'];
    await session.run(`for (const key of arguments[0]) localStorage.setItem(key, 'planted');`, [...gone, ...kept]);
    // Marked for removal, then the app ends before the removal ran: the next start resumes it,
    // before the page has listed or listened to anything.
    await call(session, 'profiles_begin_removal', { profileId: cy.id });
    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(
      async () => {
        const listed = await session.invoke('profiles_list');
        return listed.kind === 'resolve' && !listed.value.some((p) => p.id === cy.id);
      },
      { what: 'the resumed removal finished', timeoutMs: 30000 },
    );
    const swept = () => session.run(`return arguments[0].every((key) => localStorage.getItem(key) === null)`, gone);
    await waitFor(swept, { what: 'the removed profile\'s page keys gone' });
    // What a page killed before it could purge leaves behind: the next page's start sweeps it
    // though it never listed the profile and hears of no change.
    await session.run(`for (const key of arguments[0]) localStorage.setItem(key, 'planted');`, gone);
    await session.refresh();
    await session.waitForApp();
    await waitFor(swept, { what: 'the page keys of an id no longer registered swept at start' });
    assert.deepEqual(await session.run(`return arguments[0].map((key) => localStorage.getItem(key))`, kept), ['planted', 'planted']);
  });
});
