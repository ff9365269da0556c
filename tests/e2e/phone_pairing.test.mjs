// Pairing a phone in the real window: Settings → "Remote access" starts the real bridge script against
// the relay stand-in (reached through the vendor's "/api/", the relay's address in a test build), the
// pairing code's image decodes (pngjs, jsQR) to a payload the phone stand-in pairs with and is answered
// through; the spent code's dialog closes, a relaunch keeps that phone answered, and "Unpair and reset"
// turns the switch off and leaves that phone unanswered.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';
import { startRelay } from '../support/fake_dadod_relay.mjs';
import { FakePhone } from '../support/fake_dadod_phone.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const pageRequire = createRequire(path.join(root, 'frontend/package.json'));
const { PNG } = pageRequire('pngjs');
const jsQR = pageRequire('jsqr');

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
// The relay behind the vendor stand-in's "/api/" (a test build takes plain http to this machine).
const kRelayAddress = `${vendor}/api`;

const kAccount = {
  email: 'pia@phone.test',
  password: 'pair me up',
  user_id: 'user-pia',
  name: 'Pia Lund',
  org_id: 'org-phone',
  org_name: 'Phone',
};
const kPanel = '.slide-panel[data-panel="settings"]';
const kSection = '.remote-access';
// The pairing dialog shows in the window's dialog layer, outside the section.
const kPairDialog = `[role="dialog"][aria-label="Pair a phone"]`;

describe('phone pairing', () => {
  let driver;
  let session;
  let relay;

  before(async () => {
    // The vendor's "/api/" passes one request at a time: short polls keep it free for the app's other calls.
    relay = await startRelay({ maxWaitMs: 200 });
    await control('POST', '/test/dadod-relay', { port: relay.port });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('phone-pairing'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'phone-pairing.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await control('POST', '/test/dadod-relay', { port: null }).catch(() => {});
    await relay?.close();
  });

  const statusText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, `${kSection} .remote-status`);
  const switchBox = `${kSection} .remote-switch input[type="checkbox"]`;
  const pressButton = (scope, text) =>
    session.run(
      `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
       if (!b) return false; b.click(); return true;`,
      scope,
      text,
    );

  const kPairHint = 'Scan a one-time pairing code in the Dadod mobile app';
  const kPairedHint = 'This device is already paired. Reset the pairing first to pair a different phone.';
  const pairRow = () =>
    session.run(
      `const row = document.querySelector(arguments[0]);
       const button = [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Pair a phone');
       return { hint: row.querySelector('small')?.textContent ?? null, enabled: button !== undefined && !button.disabled };`,
      `${kSection} .remote-pair`,
    );
  const kRelayInput = `${kSection} .remote-relay input`;
  const setRelay = (value) =>
    session.run(
      `const input = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
       input.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
      kRelayInput,
      value,
    );
  const openSection = async () => {
    await waitFor(() => session.present('button[aria-label="Settings"]'), { what: 'the Settings button', timeoutMs: 30000 });
    // The panel may come back open after a relaunch: the button would close it.
    if (!(await session.present(kPanel))) await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${kPanel} .settings-nav-item[data-section="remote"]`), { what: 'the Remote access entry' });
    await session.click(`${kPanel} .settings-nav-item[data-section="remote"]`);
    await waitFor(() => session.present(switchBox), { what: 'the remote access switch', timeoutMs: 15000 });
  };

  it('connects when the switch is ticked', async () => {
    await openSection();
    // Only the box and its title toggle: a press on the hint beside them leaves remote access off.
    await session.click(`${kSection} .remote-switch small`);
    assert.equal(await session.run(`return document.querySelector(arguments[0]).checked`, switchBox), false);
    assert.equal((await session.call('dadod_bridge_status')).state, 'stopped');
    assert.equal(await statusText(), 'Off');
    await session.click(switchBox);
    await waitFor(async () => (await statusText()) === 'Connected', { what: '"Connected"', timeoutMs: 30000 });
    // The address entered on the screen is the one used: a closed port reconnects for ever, the
    // stand-in's connects.
    await setRelay('https://127.0.0.1:9/api');
    assert.ok(await pressButton(`${kSection} .remote-relay`, 'Save'));
    await waitFor(async () => (await statusText()) === 'Offline — reconnecting', { what: 'the unreachable relay', timeoutMs: 30000 });
    // Nothing is paired yet: Pair stays offered while the relay is out of reach, and a pairing tried
    // then says why it failed in plain words, with Pair still offered.
    assert.deepEqual(await pairRow(), { hint: kPairHint, enabled: true });
    assert.ok(await pressButton(`${kSection} .remote-pair`, 'Pair a phone'));
    const alert = await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, `${kSection} [role="alert"]`), {
      what: 'the pairing failure',
      timeoutMs: 40000,
    });
    assert.equal(alert, 'The phone relay could not be reached. Check your connection, then try again.');
    await waitFor(async () => (await pairRow()).enabled, { what: 'Pair offered again' });
    assert.deepEqual(await pairRow(), { hint: kPairHint, enabled: true });
    assert.equal(await session.present(kPairDialog), false);
    await setRelay(kRelayAddress);
    await waitFor(() => pressButton(`${kSection} .remote-relay`, 'Save'), { what: 'Save' });
    await waitFor(async () => (await statusText()) === 'Connected', { what: '"Connected" at the entered address', timeoutMs: 30000 });
    await session.click(switchBox);
    await waitFor(async () => (await statusText()) === 'Off', { what: '"Off"', timeoutMs: 30000 });
  });

  let phone;
  it('shows a pairing code whose image a phone pairs from, and answers that phone', async () => {
    await waitFor(() => pressButton(`${kSection} .remote-pair`, 'Pair a phone'), { what: 'Pair a phone', timeoutMs: 15000 });
    // The pairing dialog shows in the window's dialog layer, outside the section.
    const image = `[role="dialog"][aria-label="Pair a phone"] img[alt="Dadod pairing QR code"]`;
    const alert = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, `${kSection} [role="alert"]`);
    await waitFor(async () => (await session.present(image)) || (await alert()) !== null, { what: 'the pairing code image', timeoutMs: 30000 });
    assert.equal(await alert(), null);
    const source = await session.run(`return document.querySelector(arguments[0]).getAttribute('src')`, image);
    assert.ok(source.startsWith('data:image/png;base64,'), source.slice(0, 40));
    const png = PNG.sync.read(Buffer.from(source.slice('data:image/png;base64,'.length), 'base64'));
    const decoded = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
    assert.ok(decoded, 'the image holds a QR code');
    const payload = JSON.parse(decoded.data);
    assert.equal(typeof payload.machineId, 'string');

    phone = new FakePhone(`${relay.url}/api`);
    await phone.pair(decoded.data);
    await phone.waitFor((message) => message.event === 'paired', 15000);
    const id = await phone.send('chat_list_sessions', {});
    const reply = await phone.reply(id, 20000);
    assert.ok(reply.result && Array.isArray(reply.result.sessions), JSON.stringify(reply));
    // The relay carried sealed frames only.
    assert.ok(!relay.carried.some((body) => body.includes('chat_list_sessions')));
    await waitFor(async () => (await statusText()) === 'Connected', { what: '"Connected" after pairing', timeoutMs: 30000 });
    // The code is spent: the dialog closes by itself, and the switch reads on.
    await waitFor(async () => !(await session.present(kPairDialog)), { what: 'the pairing dialog closed on use', timeoutMs: 15000 });
    assert.equal(await session.run(`return document.querySelector(arguments[0])?.checked ?? null`, switchBox), true);
    // A phone is paired now: the row says so and Pair waits for a reset.
    await waitFor(async () => (await pairRow()).hint === kPairedHint, { what: 'the paired hint', timeoutMs: 30000 });
    assert.deepEqual(await pairRow(), { hint: kPairedHint, enabled: false });
  });

  it('holds still while its status arrives: the box and Pair where they were drawn first', async () => {
    // Away and back: the section draws before the bridge's status answers, then the connected dot.
    await session.click(`${kPanel} .settings-nav-item[data-section="general"]`);
    await waitFor(async () => !(await session.present(kSection)), { what: 'another section' });
    const places = `
      const at = (selector) => { const r = document.querySelector(selector)?.getBoundingClientRect(); return r ? [Math.round(r.x), Math.round(r.y)] : null; };
      return { box: at(arguments[0]), pair: at(arguments[1] + ' .remote-pair button'), dot: document.querySelector(arguments[1] + ' .remote-dot') !== null };`;
    // The page commits a press's render in the microtask after it, before any answer of the backend.
    const first = await session.runAsync(
      `document.querySelector(arguments[2]).click();
       Promise.resolve().then(() => done((() => { ${places} })()));`,
      switchBox,
      kSection,
      `${kPanel} .settings-nav-item[data-section="remote"]`,
    );
    assert.notEqual(first.box, null, 'the section draws at once');
    assert.equal(first.dot, false, 'the status is not known at the first draw');
    await waitFor(async () => (await statusText()) === 'Connected' && (await session.present(`${kSection} .remote-dot`)), { what: 'the connected dot', timeoutMs: 30000 });
    await waitFor(async () => (await pairRow()).hint === kPairedHint, { what: 'the paired hint again', timeoutMs: 30000 });
    const later = await session.run(places, switchBox, kSection);
    assert.deepEqual({ box: later.box, pair: later.pair }, { box: first.box, pair: first.pair });
  });

  it('the paired phone still reaches the desktop after a relaunch', async () => {
    await session.close();
    session = await driver.session(binary);
    await session.waitForApp();
    // Remote access starts with the app, without the section being opened.
    const id = await phone.send('chat_list_sessions', {});
    const reply = await phone.reply(id, 40000);
    assert.ok(reply.result && Array.isArray(reply.result.sessions), JSON.stringify(reply));
    await openSection();
    await waitFor(async () => (await statusText()) === 'Connected', { what: '"Connected" after the relaunch', timeoutMs: 30000 });
    assert.equal(await session.run(`return document.querySelector(arguments[0]).value`, kRelayInput), kRelayAddress);
  });

  it('"Unpair and reset" turns the switch off and the old phone gets no answer', async () => {
    const closeMark = `[role="dialog"][aria-label="Pair a phone"]`;
    if (await session.present(closeMark)) assert.ok(await pressButton(closeMark, 'Close'));
    await waitFor(async () => !(await session.present(closeMark)), { what: 'the pairing dialog closed' });
    // The row sits at the section's foot: brought into view as the wheel would.
    await session.run(`document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' })`, `${kSection} .remote-reset`);
    await session.click(`${kSection} [data-testid="dadod-unpair-start"]`);
    await waitFor(() => session.present(`${kSection} [data-testid="dadod-unpair-confirm"]`), { what: 'the confirmation' });
    await session.run(`document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' })`, `${kSection} .remote-reset`);
    await session.click(`${kSection} [data-testid="dadod-unpair-confirm"]`);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.checked ?? null`, switchBox)) === false, {
      what: 'the switch off',
      timeoutMs: 30000,
    });
    // On again: the bridge runs with the new identity, and the old phone's frames open nothing.
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.disabled ?? true`, switchBox)) === false, {
      what: 'the switch enabled',
    });
    await session.click(switchBox);
    let seen = null;
    await waitFor(async () => (seen = await statusText()) === 'Connected', { what: '"Connected" again', timeoutMs: 30000 }).catch(
      (error) => assert.fail(`${error.message}; the status read ${seen}`),
    );
    await assert.rejects(async () => {
      const id = await phone.send('chat_list_sessions', {});
      await phone.reply(id, 4000);
    });
  });
});
