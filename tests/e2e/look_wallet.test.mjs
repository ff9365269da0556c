// The look review of look_kit.mjs over the wallet: its settings section, "Send VezarEvezu" and
// "Add VezarEvezu", in a window of its own.
import { after, before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, kSettingsPanel, review, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the wallet in the real window', () => {
  // The section's daily-credit card shows while credits are on offer.
  before(() => control('POST', '/test/wallet', { can_claim: true }));
  after(() => control('POST', '/test/wallet', { can_claim: false }));
  const win = signedInWindow('lookwallet', 'wallet-driver-output.log');

  it('the wallet section', async () => {
    await reviewSections(win.session, ['wallet']);
  });

  it('"Send VezarEvezu" and "Add VezarEvezu"', async () => {
    const { session } = win;
    const section = `${kSettingsPanel} .settings-body[data-settings-section="wallet"]`;
    const transfer = '[data-testid="transfer-dialog"]';
    const openTransfer = async () => {
      if (!(await session.present(section))) {
        await session.click('button[aria-label="Settings"]');
        await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="wallet"]`), { what: 'the wallet entry' });
        await session.click(`${kSettingsPanel} .settings-nav-item[data-section="wallet"]`);
        await waitFor(() => session.present(section), { what: 'the wallet section' });
      }
      await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Send').click()`, section);
      await waitFor(() => session.present(transfer), { what: 'the transfer dialog' });
      // The list has loaded once its button reads Refresh again (other files may have left invites).
      await waitFor(
        () => session.run(`return [...document.querySelectorAll(arguments[0] + ' button')].some((b) => b.textContent.trim() === 'Refresh')`, transfer),
        { what: 'the pending invites' },
      );
    };
    const closeTransfer = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(transfer)), { what: 'the transfer dialog closing' });
    };
    await openTransfer();
    await review(session, 'wallet-transfer', { leave: closeTransfer, reach: openTransfer });
    await closeTransfer();
    await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kSettingsPanel)), { what: 'the settings panel closing' });

    const deposit = '[data-testid="deposit-dialog"]';
    const openDeposit = async () => {
      await waitFor(() => session.present('[data-testid="status-balance"]'), { what: 'the balance button', timeoutMs: 30000 });
      await session.click('[data-testid="status-balance"]');
      await waitFor(() => session.present(deposit), { what: 'the deposit dialog' });
    };
    const closeDeposit = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(deposit)), { what: 'the deposit dialog closing' });
    };
    await openDeposit();
    await review(session, 'wallet-deposit', { leave: closeDeposit, reach: openDeposit });
    await closeDeposit();
  });
});
