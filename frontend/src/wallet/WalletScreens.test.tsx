// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import type { WalletArea } from './area';
import { createCryptoWalletStore, type CryptoWalletStore } from './cryptoWalletStore';
import { createWalletService } from './walletService';
import { createWalletStore } from './walletStore';
import { DepositDialog, PaymentRequiredDialog, balanceLevel } from './WalletScreens';
import { createX402PaymentStore, kDefaultPaymentSettings, x402PortOf } from './x402PaymentStore';

function walletWith(deposits: unknown[], crypto: CryptoWalletStore = createCryptoWalletStore()) {
  const service = createWalletService({
    fetch: async (path, init) => {
      if (path === '/wallet/deposit') deposits.push(JSON.parse(String(init?.body)));
      return new Response(JSON.stringify({ data: { checkout_url: 'https://pay.example/c' } }), { status: 200 });
    },
    openUrl: async () => undefined,
    log: () => undefined,
  });
  const store = createWalletStore({ service, activeProfileId: () => 'p', signedIn: () => true, notify: async () => undefined, storage: null });
  const payments = createX402PaymentStore({ settings: () => kDefaultPaymentSettings, account: () => null, log: () => undefined });
  return { service, store, payments, crypto, x402: x402PortOf(payments), updateBalance: () => undefined } as unknown as WalletArea;
}

const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.includes(text)) as HTMLButtonElement;

describe('Add VezarEvezu', () => {
  it('refuses $4.99 and posts one $25 deposit', async () => {
    const deposits: unknown[] = [];
    const wallet = walletWith(deposits);
    let closed = 0;
    const view = await render(<DepositDialog wallet={wallet} onClose={() => (closed += 1)} />);
    await act(async () => button('Custom').click());
    const input = document.querySelector('input[aria-label="Custom amount in dollars"]') as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
      setter?.call(input, '4.99');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(button('Add $4.99').disabled).toBe(true);
    await act(async () => button('$25').click());
    await act(async () => button('Add $25.00').click());
    await settle();
    expect(deposits).toEqual([{ amount_cents: 2500 }]);
    expect(closed).toBe(1);
    await view.unmount();
  });
});

async function typeCustom(text: string) {
  await act(async () => button('Custom').click());
  const input = document.querySelector('input[aria-label="Custom amount in dollars"]') as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the deposit method', () => {
  it('offers USDC only once a crypto wallet is connected, and says why in text', async () => {
    const view = await render(<DepositDialog wallet={walletWith([])} onClose={() => undefined} />);
    const crypto = button('USDC (Crypto)');
    expect(crypto.disabled).toBe(true);
    expect(crypto.title).toBe('Configure crypto wallet in Settings first');
    const reason = document.getElementById(crypto.getAttribute('aria-describedby') ?? '');
    expect(reason?.textContent).toBe('Configure crypto wallet in Settings first');
    expect(button('Card (Stripe)').getAttribute('aria-pressed')).toBe('true');
    await view.unmount();
  });

  it('pays with USDC through the crypto deposit, which says it is not supported', async () => {
    const deposits: unknown[] = [];
    const crypto = createCryptoWalletStore();
    crypto.setState({ isConfigured: true, address: '0x1234567890abcdef1234567890abcdef12345678' });
    let closed = 0;
    const view = await render(<DepositDialog wallet={walletWith(deposits, crypto)} onClose={() => (closed += 1)} />);
    expect(document.getElementById('wallet-deposit-crypto-reason')).toBeNull();
    await act(async () => button('USDC (Crypto)').click());
    await act(async () => button('Pay with USDC').click());
    await settle();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('Crypto deposits not yet supported');
    expect(deposits).toEqual([]);
    expect(closed).toBe(0);
    await view.unmount();
  });

  it.each(['4', '501'])('says the range for a custom amount of %s and sends nothing', async (typed) => {
    const deposits: unknown[] = [];
    const view = await render(<DepositDialog wallet={walletWith(deposits)} onClose={() => undefined} />);
    await typeCustom(typed);
    expect(button(`Add $${Number(typed).toFixed(2)}`).disabled).toBe(true);
    expect(document.body.textContent).toContain('Amount must be between $5 and $500');
    expect(deposits).toEqual([]);
    await view.unmount();
  });
});

describe('Payment Required', () => {
  it('offers only an unavailable VezarEvezu for a prepaid shortfall, and Decline ends the call', async () => {
    const wallet = walletWith([]);
    const answer = wallet.payments
      .getState()
      .handlePaymentRequired('tavro-gateway/weather', 'forecast', new Error(JSON.stringify({ minimumRequired: 500, currentBalance: 1 })), {
        requireApproval: true,
      });
    const view = await render(<PaymentRequiredDialog wallet={wallet} preferred="crypto" connectedAddress={null} />);
    await settle();
    expect(document.body.textContent).toContain('The tool forecast on tavro-gateway/weather requires payment to proceed.');
    expect(document.body.textContent).toContain('Insufficient balance');
    expect(document.body.textContent).not.toContain('Crypto Wallet');
    expect(button('Pay with').disabled).toBe(true);
    await act(async () => button('Decline').click());
    expect(await answer).toBeNull();
    await view.unmount();
  });
});

it.each([
  [null, 0, 'unknown'],
  [0.05, 0, 'critical'],
  [0.5, 1, 'low'],
  [2, 1, 'normal'],
] as const)('a balance of %s under a threshold of %s is %s', (balance, threshold, level) => {
  expect(balanceLevel(balance, threshold)).toBe(level);
});
