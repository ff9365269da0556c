// The look review of look_kit.mjs over the remote access and passwords settings sections, the Pair a
// phone dialog, a new vault's recovery key and the sessions panel, in a window of its own. The
// messaging, connectors, indexing, recordings and shortcuts sections have a file of their own
// (look_connectors).
import { after, before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, kSettingsPanel, review, reviewSections, signedInWindow } from './look_kit.mjs';
import { dialogByKeys, markOpener, tabsByKeys } from './keys_kit.mjs';
import { startRelay } from '../support/fake_dadod_relay.mjs';

// The relay stand-in behind the vendor's "/api/", so a pairing code can be made.
let relay;
before(async () => {
  await control('POST', '/test/accounts', kAccount);
  relay = await startRelay({ maxWaitMs: 200 });
  await control('POST', '/test/dadod-relay', { port: relay.port });
});
after(async () => {
  await control('POST', '/test/dadod-relay', { port: null }).catch(() => {});
  await relay?.close();
});

describe('the other settings and the sessions panel in the real window', () => {
  const win = signedInWindow('looksessions', 'sessions-driver-output.log');

  it('the remote access and passwords sections', async () => {
    await reviewSections(win.session, ['remote', 'keys']);
  });

  it('the Pair a phone dialog, and from the keyboard', async () => {
    const { session } = win;
    const section = '.remote-access';
    const dialog = '[role="dialog"][aria-label="Pair a phone"]';
    const pairButton = () => markOpener(session, `${section} .remote-pair`, 'button', 'Pair a phone');
    const toSection = async () => {
      if (!(await session.present(kSettingsPanel))) await session.click('button[aria-label="Settings"]');
      await session.click(`${kSettingsPanel} .settings-nav-item[data-section="remote"]`);
      await waitFor(() => session.present(`${section} .remote-pair button:not(:disabled)`), { what: 'Pair a phone offered', timeoutMs: 30000 });
    };
    const open = async () => {
      await toSection();
      await session.click(await pairButton());
      await waitFor(() => session.present(`${dialog} img[alt="Dadod pairing QR code"]`), { what: 'the pairing code', timeoutMs: 30000 });
    };
    const close = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(dialog)), { what: 'the Pair a phone dialog closing' });
    };
    await open();
    await review(session, 'pair-a-phone', { leave: close, reach: open });
    await close();
    await toSection();
    await dialogByKeys(session, { opener: await pairButton(), dialog, openTimeoutMs: 30000 });
  });

  it("a new vault's recovery key", async () => {
    const { session } = win;
    const section = '.settings-body[data-settings-section="keys"]';
    const key = '[data-testid="passwords-recovery-key"]';
    // Each round is a passwords account of its own with no vault yet, so the section opens on
    // "Create your vault" and the setup shows a fresh key.
    let round = 0;
    const freshAccount = () => control('POST', '/test/passwords/account', { name: `look-vault-${process.pid}-${++round}` });
    const setValue = (selector, value) =>
      session.run(
        `const el = document.querySelector(arguments[0]);
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
         el.dispatchEvent(new Event('input', { bubbles: true }));`,
        selector,
        value,
      );
    const showKey = async () => {
      if (!(await session.present(`${section} #vault-new-password`))) {
        if (!(await session.present(kSettingsPanel))) await session.click('button[aria-label="Settings"]');
        await session.click(`${kSettingsPanel} .settings-nav-item[data-section="keys"]`);
      }
      await waitFor(() => session.present(`${section} #vault-new-password`), { what: 'Create your vault', timeoutMs: 30000 });
      await setValue(`${section} #vault-new-password`, 'Juniper-Harbor-73-Quill!');
      await setValue(`${section} #vault-confirm-password`, 'Juniper-Harbor-73-Quill!');
      await session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim() === 'Create vault').click()`, `${section} button`);
      await waitFor(() => session.present(key), { what: 'the recovery key', timeoutMs: 60000 });
    };
    // The key holds the section (its leave guard): saved and locked, the next round starts afresh.
    const leave = async () => {
      await session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim() === 'I have saved it').click()`, `${section} button`);
      await waitFor(async () => !(await session.present(key)), { what: 'the key saved' });
      await session.call('lock_passwords_vault');
      await freshAccount();
    };
    await freshAccount();
    await showKey();
    await review(session, 'passwords-recovery-key', { walk: false, leave, reach: showKey });
    // The agent bindings' views by their arrows, while the new vault is open.
    await tabsByKeys(session, `${section} [role="tablist"][aria-label="Agent bindings"]`);
    await leave();
    await control('POST', '/test/passwords/account', { name: 'desktop' });
  });

  it('the sessions panel, empty and with a session open', async () => {
    const panel = '.slide-panel[data-panel="sessions"]';
    const open = async (what) => {
      await win.session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'sessions' }))`);
      await waitFor(() => win.session.present(`${panel} ${what}`), { what: 'the sessions panel' });
    };
    await open('.sessions-empty');
    await review(win.session, 'sessions-empty', { reach: () => open('.sessions-empty') });
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New').click()`, `${panel} header button`);
    await win.session.typeInto(`${panel} .sessions-new input`, 'Fill in the expense form');
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === 'Create').click()`, `${panel} .sessions-new button`);
    await waitFor(() => win.session.present(`${panel} .session-open`), { what: 'the open session', timeoutMs: 30000 });
    // The open session is the panel's own state: it shows again when the panel does.
    await review(win.session, 'sessions-open', { reach: () => open('.session-open') });
  });
});
