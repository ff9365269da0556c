// The Messaging settings section in the real window, signed in against the vendor stand-in: a
// Telegram start with a token is refused by the backend (it has no bridge kinds) and the refusal
// shows under the Telegram card only; nothing runs afterwards.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'messaging@acme.test',
  password: 'messaging horse battery',
  user_id: 'user-messaging',
  name: 'Mia Messaging',
  org_id: 'org-messaging',
  org_name: 'Messaging Org',
};
const kCtrl = '\uE009';
const kPanel = '.slide-panel[data-panel="settings"]';

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

const selected = (session) => session.run(`return document.querySelector('.settings-nav-item[aria-current="page"]')?.dataset.section ?? null`);
const cardText = (session, platform, selector) =>
  session.run(`return document.querySelector('${kPanel} [data-platform="${platform}"] ${selector}')?.textContent ?? null`);

describe('the Messaging section', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('messaging'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'messaging.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('shows the refusal of a Telegram start under that card', async () => {
    await waitFor(
      async () => {
        if (await session.present(`${kPanel} .settings-nav`)) return true;
        await session.press(kCtrl, ',');
        return false;
      },
      { what: 'the settings panel from Ctrl+,', intervalMs: 2000, timeoutMs: 30000 },
    );
    await session.click(`.settings-nav-item[data-section="messaging"]`);
    await waitFor(async () => (await selected(session)) === 'messaging', { what: 'the Messaging section' });
    assert.equal(await session.run(`return document.querySelector('${kPanel} [data-platform="telegram"] input').type`), 'password');

    await session.typeInto(`${kPanel} [data-platform="telegram"] input`, '123456:not-a-real-bot-token');
    await session.click(`${kPanel} [data-platform="telegram"] button`);
    await waitFor(async () => (await cardText(session, 'telegram', '[role="alert"]')) === 'Unknown or disabled platform: telegram', {
      what: 'the refusal under the Telegram card',
    });
    assert.equal(await cardText(session, 'discord', '[role="alert"]'), null);
    assert.equal(await cardText(session, 'whatsapp', '[role="alert"]'), null);
    assert.equal(await cardText(session, 'telegram', 'button'), 'Start');

    // The backend agrees: nothing runs for the signed-in profile.
    assert.deepEqual(await session.call('messaging_status_all', {}), []);
    const qr = await session.invoke('messaging_whatsapp_qr', {});
    assert.deepEqual(qr, { kind: 'reject', value: 'WhatsApp feature not enabled' });
  });
});
