// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';
import { createX402PaymentStore, kDefaultPaymentSettings, kWalletNotConnected, type PaymentSettings } from './x402PaymentStore';
import { kBaseUsdc } from './x402';

const payTo = '0x2222222222222222222222222222222222222222';
const key = generatePrivateKey();
const account = privateKeyToAccount(key);

function requirement(amount: string, overrides: Record<string, unknown> = {}) {
  return {
    x402Version: 2,
    resource: { url: 'https://tools.example/run' },
    accepts: [{ scheme: 'exact', network: 'base', asset: kBaseUsdc, amount, payTo, maxTimeoutSeconds: 60, extra: { settlementReceiptId: 'r1' }, ...overrides }],
  };
}
const proxyError = (requirements: unknown) => new Error(JSON.stringify({ payment_requirements: requirements }));

function setup(settings: Partial<PaymentSettings> = {}, connected = true) {
  const logs: unknown[][] = [];
  const store = createX402PaymentStore({
    settings: () => ({ ...kDefaultPaymentSettings, preferredPaymentMethod: 'crypto', ...settings }),
    account: () => (connected ? account : null),
    log: (...line) => logs.push(line),
  });
  return { store, logs };
}

afterEach(() => vi.restoreAllMocks());

describe('automatic approval', () => {
  it.each([
    ['100,000 micros under the limit', '100000', {}, true],
    ['100,001 micros over it', '100001', {}, false],
    ['another chain', '100', { network: 'eip155:10' }, false],
    ['another token on Base', '100', { asset: '0x0000000000000000000000000000000000000001' }, false],
    ['USDC on Base written in lower case', '100', { asset: kBaseUsdc.toLowerCase() }, true],
  ])('%s', async (_name, amount, overrides, signedUnasked) => {
    const { store } = setup();
    const answer = store.getState().handlePaymentRequired('tavro-gateway/weather', 'forecast', proxyError(requirement(amount, overrides)), { requireApproval: false });
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (signedUnasked) {
      expect(store.getState().pendingPayment).toBeNull();
      const result = await answer;
      expect(result).toMatchObject({ success: true, method: 'crypto' });
      expect(result?.paymentHeader).toBeTruthy();
    } else {
      expect(store.getState().pendingPayment).toMatchObject({ toolName: 'forecast', amount });
      store.getState().declinePendingPayment();
      expect(await answer).toBeNull();
    }
  });

  it('asks whenever the caller asks for approval, and never while VezarEvezu is preferred', async () => {
    for (const [settings, requireApproval] of [[{}, true], [{ preferredPaymentMethod: 'vezarevezu' as const }, false]] as const) {
      const { store } = setup(settings);
      const answer = store.getState().handlePaymentRequired('s', 't', proxyError(requirement('1')), { requireApproval });
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(store.getState().pendingPayment).not.toBeNull();
      store.getState().approveWithMethod('vezarevezu');
      expect(await answer).toEqual({ success: true, method: 'vezarevezu' });
      expect(store.getState().pendingPayment).toBeNull();
    }
  });
});

describe('the amount the dialog shows', () => {
  const token = '0x0000000000000000000000000000000000000008';
  it.each([
    ['USDC on Base, in dollars', '100000000', {}, '$100'],
    ['an 8-decimal token on Base, in its own units', '100000000', { asset: token }, `100000000 of the smallest units of ${token} on Base`],
    ['USDC on another chain, in its own units', '5000000', { network: 'eip155:10' }, `5000000 of the smallest units of ${kBaseUsdc} on Chain 10`],
  ])('%s', async (_name, amount, overrides, shown) => {
    const { store } = setup();
    const answer = store.getState().handlePaymentRequired('s', 't', proxyError(requirement(amount, overrides)), { requireApproval: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const text = store.getState().pendingPayment?.amountFormatted ?? '';
    expect(text).toBe(shown);
    if (shown.includes('units')) expect(text).not.toContain('$');
    store.getState().declinePendingPayment();
    expect(await answer).toBeNull();
  });
});

describe('the dialog', () => {
  it('declines a second request at once and leaves the open one as it was', async () => {
    const { store, logs } = setup();
    const first = store.getState().handlePaymentRequired('s', 'first', proxyError(requirement('5000000')), { requireApproval: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const open = store.getState().pendingPayment;
    expect(open).toMatchObject({ toolName: 'first', amountFormatted: '$5', chainName: 'Base', recipient: payTo });
    expect(await store.getState().handlePaymentRequired('s', 'second', proxyError(requirement('1')), { requireApproval: true })).toBeNull();
    expect(store.getState().pendingPayment).toBe(open);
    expect(logs.some(([line]) => String(line).includes('already waiting'))).toBe(true);
    store.getState().approveWithMethod('crypto');
    expect(await first).toMatchObject({ success: true, method: 'crypto' });
  });

  it('offers the prepaid form and declines to no payment', async () => {
    const { store } = setup();
    const answer = store.getState().handlePaymentRequired('s', 't', proxyError({ minimumRequired: 500, currentBalance: 1 }), { requireApproval: false });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.getState().pendingPayment).toMatchObject({ amount: '0', recipient: '', network: '' });
    store.getState().declinePendingPayment();
    expect(await answer).toBeNull();
  });

  it('answers nothing for what is no requirement', async () => {
    const { store, logs } = setup();
    expect(await store.getState().handlePaymentRequired('s', 't', new Error('plain failure'), { requireApproval: false })).toBeNull();
    expect(logs[0]?.[0]).toBe('Could not parse payment requirements from error:');
  });
});

describe('signing', () => {
  it('says the wallet is not connected', async () => {
    const { store } = setup({}, false);
    expect(await store.getState().signPayment(JSON.stringify(requirement('1')))).toEqual({ success: false, error: kWalletNotConnected });
    expect(store.getState().isProcessing).toBe(false);
  });

  it('reads the requirement from a Base64 header too', () => {
    const { store } = setup();
    const header = btoa(JSON.stringify(requirement('42')));
    const extracted = store.getState().extractRequirements(new Error(`gateway said ${JSON.stringify({ payment_required_header: header })}`));
    expect(extracted?.requirements.accepts[0]).toMatchObject({ type: 'x402', option: { amount: '42' } });
  });

  it('keeps the test key out of every log line and of storage', async () => {
    const spies = (['log', 'warn', 'error', 'info', 'debug'] as const).map((name) => vi.spyOn(console, name));
    const { store, logs } = setup();
    await store.getState().signPayment(JSON.stringify(requirement('1')));
    const seen = JSON.stringify([logs, ...spies.map((spy) => spy.mock.calls)]);
    expect(seen).not.toContain(key.slice(2));
    for (let i = 0; i < localStorage.length; i += 1) expect(localStorage.getItem(localStorage.key(i) ?? '')).not.toContain(key.slice(2));
  });
});
