// The wallet in the real window, signed in against the stand-in: the status bar shows the vendor's
// balance, "Add VezarEvezu" refuses an amount under $5, the daily credits are offered once a message
// is written, the chat's /balance and /topup reach the wallet, a chat turn refused for payment shows the
// balance the gateway gave, and a transfer that failed is sent again with the same key. The checkout itself is not opened here: it would hand an outside address to the
// desktop's browser.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'wren@wallet.test',
  password: 'coins please',
  user_id: 'user-wren',
  name: 'Wren Moss',
  org_id: 'org-wallet',
  org_name: 'Wallet',
};
const kBalance = '[data-testid="status-balance"]';

describe('wallet', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    // Daily credits on offer from the sign-in on; the stand-in offers none to the other files.
    await control('POST', '/test/wallet', { balance_atomic: 12_340_000, can_claim: true });
    driver = await Driver.start(freshEnv('wallet'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'wallet.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await control('POST', '/test/wallet', { can_claim: false });
  });

  const balanceText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null;`, kBalance);

  it('shows the stand-in balance in the status bar', async () => {
    await waitFor(async () => (await balanceText()) === '$12.34', { what: 'the balance in the status bar', timeoutMs: 30000 });
  });

  it('refuses $4.99 in Add VezarEvezu and posts nothing', async () => {
    await session.click(kBalance);
    const dialog = '[data-testid="deposit-dialog"]';
    await waitFor(() => session.present(dialog), { what: 'the deposit dialog' });
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Custom').click();`,
      dialog,
    );
    await waitFor(() => session.present(`${dialog} input[aria-label="Custom amount in dollars"]`), { what: 'the custom amount' });
    await session.typeInto(`${dialog} input[aria-label="Custom amount in dollars"]`, '4.99');
    const disabled = await session.run(
      `return [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Add $4.99')?.disabled ?? null;`,
      dialog,
    );
    assert.equal(disabled, true);
    assert.deepEqual((await control('GET', '/test/wallet')).deposits_cents, []);
    // Both methods; USDC is disabled until a crypto wallet is connected, and says so in text.
    const methods = await session.run(
      `const group = document.querySelector(arguments[0] + ' [role="group"][aria-label="Payment method"]');
       const buttons = [...group.querySelectorAll('button')];
       const usdc = buttons.find((b) => b.textContent === 'USDC (Crypto)');
       return { names: buttons.map((b) => b.textContent), usdcDisabled: usdc.disabled, text: group.innerText };`,
      dialog,
    );
    assert.deepEqual(methods.names, ['Card (Stripe)', 'USDC (Crypto)']);
    assert.equal(methods.usdcDisabled, true);
    assert.match(methods.text, /Configure crypto wallet in Settings first/);
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Cancel').click();`, dialog);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the dialog closed' });
  });

  it('offers the daily credits once a message is written, and claims them', async () => {
    const dialog = '[data-testid="daily-credit-dialog"]';
    assert.equal(await session.present(dialog), false, 'the offer opened at sign-in');
    const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
    await control('POST', '/test/chat-answers', {
      chunks: sse({ choices: [{ delta: { content: 'Hello.' } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }),
    });
    const input = '.chat-screen[data-active="true"] textarea';
    await waitFor(() => session.present(input), { what: 'the chat input', timeoutMs: 30000 });
    await session.typeInto(input, 'hello');
    await session.press('\uE007');
    await waitFor(() => session.present(dialog), { what: 'the daily-credit dialog', timeoutMs: 30000 });
    const dialogText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, dialog);
    assert.ok((await dialogText()).includes('You have $0.25 unclaimed VezarEvezu today!'));
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Claim Now').click();`, dialog);
    await waitFor(async () => (await dialogText()).includes('New balance: $12.59'), { what: 'the claim result', timeoutMs: 15000 });
    await waitFor(async () => (await balanceText()) === '$12.59', { what: 'the claimed balance in the status bar' });
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Done').click();`, dialog);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the daily-credit dialog closed' });
  });

  it('answers /balance with the balance and opens the deposit dialog for /topup', async () => {
    const input = '.chat-screen[data-active="true"] textarea';
    const status = () => session.run(`return document.querySelector('.chat-screen[data-active="true"] .composer-status')?.textContent ?? null`);
    await session.typeInto(input, '/balance ');
    await session.press('\uE007');
    await waitFor(async () => (await status()) === 'Balance: $12.59', { what: 'the answer of /balance' });
    const dialog = '[data-testid="deposit-dialog"]';
    await session.typeInto(input, '/topup ');
    await session.press('\uE007');
    await waitFor(() => session.present(dialog), { what: 'the deposit dialog' });
    assert.equal(await status(), 'Opening deposit...');
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === 'Cancel').click();`, dialog);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the dialog closed' });
  });

  it("shows the balance a chat turn's 402 gave in the status bar", async () => {
    await control('POST', '/test/chat-answers', {
      status: 402,
      content_type: 'application/json',
      chunks: [JSON.stringify({ error: 'insufficient balance', availableBalanceAtomic: '4560000' })],
    });
    const input = '.chat-screen[data-active="true"] textarea';
    await session.typeInto(input, 'one more question');
    await session.press('\uE007');
    // The stand-in's wallet still holds $12.59: only the refused turn's figure gives $4.56.
    await waitFor(async () => (await balanceText()) === '$4.56', { what: "the 402's balance in the status bar", timeoutMs: 30000 });
  });

  const press = (scope, text) =>
    session.run(
      `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
       if (!b) return false; b.click(); return true;`,
      scope,
      text,
    );

  it('sends a failed transfer again with the same Idempotency-Key', async () => {
    const panel = '.slide-panel[data-panel="settings"]';
    await control('POST', '/test/script', { method: 'POST', path: '/wallet/transfers', status: 503, body: { message: 'try later' } });
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${panel} .settings-nav-item[data-section="wallet"]`), { what: 'the wallet entry' });
    await session.click(`${panel} .settings-nav-item[data-section="wallet"]`);
    await waitFor(() => session.present(`${panel} .settings-body[data-settings-section="wallet"]`), { what: 'the wallet section' });
    assert.ok(await press(`${panel} .settings-body`, 'Send'));
    const dialog = '[data-testid="transfer-dialog"]';
    await waitFor(() => session.present(dialog), { what: 'the transfer dialog' });
    await session.typeInto(`${dialog} input[aria-label="Recipient email"]`, 'friend@wallet.test');
    await session.typeInto(`${dialog} input[aria-label="Amount in dollars"]`, '2.50');
    await waitFor(() => press(dialog, 'Preview Send'), { what: 'Preview Send' });
    await waitFor(() => session.present(`${dialog} [data-testid="transfer-preview"]`), { what: 'the preview', timeoutMs: 15000 });
    assert.ok(await press(`${dialog} [data-testid="transfer-preview"]`, 'Send'));
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, `${dialog} [role="alert"]`)).includes('503'),
      { what: 'the failed send', timeoutMs: 15000 },
    );
    assert.ok(await press(`${dialog} [data-testid="transfer-preview"]`, 'Send'));
    await waitFor(() => session.present(`${dialog} [data-testid="transfer-result"]`), { what: 'the sent transfer', timeoutMs: 15000 });
    const wallet = await control('GET', '/test/wallet');
    assert.equal(wallet.transfer_request_keys.length, 2);
    assert.notEqual(wallet.transfer_request_keys[0], '');
    assert.equal(wallet.transfer_request_keys[1], wallet.transfer_request_keys[0]);
    assert.deepEqual(wallet.transfer_keys, [wallet.transfer_request_keys[0]]);
  });

  it('pays a send whose answer was lost once, from a dialog closed and opened again', async () => {
    const panel = '.slide-panel[data-panel="settings"]';
    const dialog = '[data-testid="transfer-dialog"]';
    const closeDialog = async () => {
      await session.press('\uE00C');
      await waitFor(async () => !(await session.present(dialog)), { what: 'the dialog closed' });
    };
    // Each send from a dialog opened anew, as a user coming back to it would.
    const sendFrom = async (amount) => {
      if (await session.present(dialog)) await closeDialog();
      await waitFor(() => press(`${panel} .settings-body`, 'Send'), { what: 'the Send button' });
      await waitFor(() => session.present(dialog), { what: 'the transfer dialog' });
      await session.typeInto(`${dialog} input[aria-label="Recipient email"]`, 'friend@wallet.test');
      await session.typeInto(`${dialog} input[aria-label="Amount in dollars"]`, amount);
      await waitFor(() => press(dialog, 'Preview Send'), { what: 'Preview Send' });
      await waitFor(() => session.present(`${dialog} [data-testid="transfer-preview"]`), { what: 'the preview', timeoutMs: 15000 });
      assert.ok(await press(`${dialog} [data-testid="transfer-preview"]`, 'Send'));
    };
    const paid = async () => (await control('GET', '/test/wallet')).transfers_paid;
    const before = await paid();
    // The vendor pays, then its answer is lost on the way back.
    await control('POST', '/test/wallet', { lose_next_transfer_reply: true });
    await sendFrom('3.00');
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, `${dialog} [role="alert"]`)) !== '',
      { what: 'the failed send', timeoutMs: 15000 },
    );
    await sendFrom('3.00');
    await waitFor(() => session.present(`${dialog} [data-testid="transfer-result"]`), { what: 'the repeated send', timeoutMs: 15000 });
    const keys = (await control('GET', '/test/wallet')).transfer_request_keys;
    assert.equal(keys.at(-1), keys.at(-2), 'the reopened dialog sent the same key');
    assert.equal(await paid(), before + 1, 'paid once');
    // Confirmed: the same request again is a new transfer, and another amount has its own key.
    await sendFrom('3.00');
    await waitFor(() => session.present(`${dialog} [data-testid="transfer-result"]`), { what: 'a new send', timeoutMs: 15000 });
    const after = (await control('GET', '/test/wallet')).transfer_request_keys;
    assert.notEqual(after.at(-1), keys.at(-1));
    assert.equal(await paid(), before + 2);
  });
});
