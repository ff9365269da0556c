// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { memoryArea } from '../test/memoryArea';
import { render, settle } from '../test/render';
import { createSettingsStore } from '../settings/settingsStore';
import type { WalletArea } from './area';
import { createAutoTopUp } from './topUp';
import { TransferDialog } from './TransferDialog';
import { formatCents, newIdempotencyKey, transferCents, transferValid } from './transfers';
import { DailyCreditDialog, LowBalanceDialog, TopUpPausedDialog } from './WalletDialogs';
import { WalletSection } from './WalletSection';
import { createWalletService } from './walletService';
import { createWalletStore } from './walletStore';

interface Sent {
  path: string;
  method: string;
  key: string | null;
  body: unknown;
}

type Reply = { status: number; body: unknown };

// A wallet over the real service and store, its vendor a table of replies per route.
function walletWith(routes: Record<string, (sent: Sent) => Reply>) {
  const sent: Sent[] = [];
  const service = createWalletService({
    fetch: async (path, init) => {
      const headers = (init?.headers ?? {}) as Record<string, string>;
      const request: Sent = {
        path,
        method: init?.method ?? 'GET',
        key: headers['Idempotency-Key'] ?? null,
        body: typeof init?.body === 'string' ? JSON.parse(init.body) : null,
      };
      sent.push(request);
      const route = routes[`${request.method} ${path.split('?')[0]}`];
      const reply = route === undefined ? { status: 404, body: { message: 'no route' } } : route(request);
      return new Response(JSON.stringify(reply.body), { status: reply.status });
    },
    openUrl: async () => undefined,
    log: () => undefined,
  });
  const store = createWalletStore({ service, activeProfileId: () => 'p', signedIn: () => true, notify: async () => undefined, storage: null, log: () => undefined });
  const topUpPaused = createStore<{ notice: string | null }>()(() => ({ notice: null }));
  const wallet = { service, store, topUpPaused } as unknown as WalletArea;
  return { wallet, sent };
}

const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const text = () => document.body.textContent ?? '';
async function type(label: string, value: string) {
  const input = document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function press(label: string) {
  const target = button(label);
  if (target === undefined) throw new Error(`no button ${label}`);
  await act(async () => target.click());
  await settle();
}

describe('transfer amounts', () => {
  it.each([
    ['1', 100, true],
    ['300', 30_000, true],
    ['0.99', 99, false],
    ['300.01', 30_001, false],
    ['5.', 500, true],
    [' 12.5 ', 1_250, true],
    ['1,50', null, false],
    ['1.505', null, false],
    ['+5', null, false],
    ['-5', null, false],
    ['', null, false],
  ] as const)('%j is %s cents, valid %s', (typed, cents, valid) => {
    expect(transferCents(typed)).toBe(cents);
    expect(transferValid('a@b.c', transferCents(typed))).toBe(valid);
  });

  it('needs an e-mail and shows unknown cents as $0.00', () => {
    expect(transferValid('   ', 500)).toBe(false);
    expect(formatCents(null)).toBe('$0.00');
    expect(formatCents(1234)).toBe('$12.34');
  });

  it('makes a key from the best random source there is', () => {
    expect(newIdempotencyKey({ randomUUID: () => 'uuid' })).toBe('uuid');
    expect(newIdempotencyKey({ getRandomValues: (bytes) => bytes.fill(171) })).toBe('ab'.repeat(16));
    expect(newIdempotencyKey({}, () => 36 ** 3)).toMatch(/^transfer-1000-[0-9a-z]{10}$/);
  });
});

const preview = { status: 200, body: { data: { kind: 'pending_invite', recipient_email: 'friend@example.com', balance_after_cents: 750 } } };

describe('Send VezarEvezu', () => {
  it('sends nothing for an invalid request', async () => {
    const { wallet, sent } = walletWith({ 'GET /wallet/transfers': () => ({ status: 200, body: { data: { items: [] } } }) });
    const view = await render(<TransferDialog wallet={wallet} onClose={() => undefined} />);
    await settle();
    await type('Recipient email', 'friend@example.com');
    await type('Amount in dollars', '0.99');
    expect(button('Preview Send')?.disabled).toBe(true);
    await type('Amount in dollars', '300.01');
    expect(button('Preview Send')?.disabled).toBe(true);
    expect(sent.filter((request) => request.method === 'POST')).toEqual([]);
    expect(text()).toContain('No pending invites.');
    await view.unmount();
  });

  it('retries a failed send with the same key, and a success or an edit renews it', async () => {
    let failSends = 1;
    let pending: unknown[] = [];
    const { wallet, sent } = walletWith({
      'GET /wallet/transfers': () => ({ status: 200, body: { data: { items: pending } } }),
      'POST /wallet/transfers/preview': () => preview,
      'POST /wallet/transfers': () => {
        if (failSends > 0) {
          failSends -= 1;
          return { status: 503, body: { message: 'try later' } };
        }
        pending = [{ id: 't1', counterparty: 'friend@example.com', amount_usd: '$2.50' }];
        return { status: 200, body: { data: { kind: 'pending_invite', balance_after_cents: 750, invite_url: 'https://invite.example/t1' } } };
      },
      'GET /wallet/balance': () => ({ status: 200, body: { data: { balance_atomic: 7_500_000, balance_usd: '$7.50', wallet_address: '0xa' } } }),
    });
    const view = await render(<TransferDialog wallet={wallet} onClose={() => undefined} />);
    await settle();
    await type('Recipient email', ' friend@example.com ');
    await type('Amount in dollars', '2.5');
    await type('Memo', 'lunch');
    await press('Preview Send');
    expect(text()).toContain('Create invite for friend@example.com');
    expect(text()).toContain('Balance after send: $7.50');
    await press('Send');
    expect(text()).toContain('Failed to send transfer: 503 - try later');
    await press('Send');
    const sends = sent.filter((request) => request.method === 'POST' && request.path === '/wallet/transfers');
    expect(sends).toHaveLength(2);
    expect(sends[0]!.key).not.toBeNull();
    expect(sends[1]!.key).toBe(sends[0]!.key);
    expect(sends[0]!.body).toEqual({ recipient_email: 'friend@example.com', amount_cents: 250, memo: 'lunch' });
    expect(text()).toContain('Invite created');
    expect((document.querySelector('input[aria-label="Invite link"]') as HTMLInputElement).value).toBe('https://invite.example/t1');
    expect(text()).toContain('$2.50');
    expect(sent.some((request) => request.path === '/wallet/balance')).toBe(true);

    // The next transfer fails once; an edit then forgets the preview and the key with it.
    failSends = 1;
    await press('Preview Send');
    await press('Send');
    await type('Memo', 'dinner');
    expect(button('Send')).toBeUndefined();
    await press('Preview Send');
    await press('Send');
    const later = sent.filter((request) => request.method === 'POST' && request.path === '/wallet/transfers').slice(2);
    expect(later).toHaveLength(2);
    expect(new Set([sends[0]!.key, later[0]!.key, later[1]!.key]).size).toBe(3);
    await view.unmount();
  });

  it('keeps an unconfirmed send\'s key across a closed and reopened dialog, per request', async () => {
    let failSends = 2;
    const { wallet, sent } = walletWith({
      'GET /wallet/transfers': () => ({ status: 200, body: { data: { items: [] } } }),
      'POST /wallet/transfers/preview': () => preview,
      'POST /wallet/transfers': () => {
        // The vendor may have paid before this answer went wrong.
        if (failSends > 0) {
          failSends -= 1;
          return { status: 502, body: { message: 'bad gateway' } };
        }
        return { status: 200, body: { data: { kind: 'pending_invite', balance_after_cents: 750, invite_url: 'https://invite.example/t2' } } };
      },
      'GET /wallet/balance': () => ({ status: 200, body: { data: { balance_atomic: 7_500_000, balance_usd: '$7.50', wallet_address: '0xa' } } }),
    });
    const sendOnce = async (amount: string) => {
      const view = await render(<TransferDialog wallet={wallet} onClose={() => undefined} />);
      await settle();
      await type('Recipient email', 'friend@example.com');
      await type('Amount in dollars', amount);
      await press('Preview Send');
      await press('Send');
      await view.unmount();
    };
    const keys = () => sent.filter((request) => request.method === 'POST' && request.path === '/wallet/transfers').map((request) => request.key);

    await sendOnce('2.50');
    await sendOnce('4.00');
    // The first request again, from a dialog opened again: the same key, so it is paid once.
    await sendOnce('2.5');
    const [first, other, again] = keys();
    expect(first).not.toBeNull();
    expect(other).not.toBe(first);
    expect(again).toBe(first);
    // Confirmed now: the same request later is a new transfer.
    await sendOnce('2.50');
    expect(keys()[3]).not.toBe(first);
  });

  it('shows a failed list and a failed recall in the dialog', async () => {
    let listFails = true;
    const { wallet } = walletWith({
      'GET /wallet/transfers': () =>
        listFails ? { status: 500, body: {} } : { status: 200, body: { data: { items: [{ id: 't9', counterparty: 'x@y.z', amount_usd: '$3.00' }] } } },
      'POST /wallet/transfers/pending/t9/recall': () => ({ status: 409, body: { message: 'already accepted' } }),
    });
    const view = await render(<TransferDialog wallet={wallet} onClose={() => undefined} />);
    await settle();
    expect(text()).toContain('Pending invites could not be loaded.');
    listFails = false;
    await press('Refresh');
    await press('Recall');
    expect(text()).toContain('Failed to recall transfer: 409 - already accepted');
    await view.unmount();
  });
});

describe('the wallet dialogs', () => {
  it('opens the low-balance dialog again only when the balance falls lower', async () => {
    const { wallet } = walletWith({});
    const view = await render(<LowBalanceDialog wallet={wallet} threshold={1} topUpAmount={25} />);
    const dialog = () => document.querySelector('[data-testid="low-balance-dialog"]');
    const seen: boolean[] = [];
    for (const atomic of [800_000, 700_000, 700_000, 600_000, 1_500_000]) {
      await act(async () => wallet.store.setBalanceAtomic(atomic));
      seen.push(dialog() !== null);
      if (dialog() !== null) {
        expect(text()).toContain(`Your VezarEvezu balance ($${(atomic / 1e6).toFixed(2)}) is below $1.00.`);
        await press('Dismiss');
      }
    }
    expect(seen).toEqual([true, true, false, true, false]);
    // A threshold change at a balance it already warned about opens nothing.
    await act(async () => wallet.store.setBalanceAtomic(550_000));
    await act(async () => view.root.render(<LowBalanceDialog wallet={wallet} threshold={1} topUpAmount={25} />));
    await press('Dismiss');
    await act(async () => view.root.render(<LowBalanceDialog wallet={wallet} threshold={2} topUpAmount={25} />));
    expect(dialog()).toBeNull();
    await view.unmount();
  });

  it('shows the paused notice of a refused automatic top-up until OK', async () => {
    const { wallet } = walletWith({ 'POST /wallet/deposit': () => ({ status: 403, body: { error: 'email_unverified' } }) });
    const timers: (() => void)[] = [];
    const watcher = createAutoTopUp({
      service: wallet.service,
      refreshBalance: async () => undefined,
      isTopUpInProgress: () => false,
      setTopUpInProgress: () => undefined,
      setTimeout: (run) => timers.push(run),
      clearTimeout: () => undefined,
      warn: () => undefined,
      onPaused: (notice) => wallet.topUpPaused.setState({ notice }),
    });
    const view = await render(<TopUpPausedDialog wallet={wallet} />);
    watcher.start();
    watcher.observe(4, { autoTopUpEnabled: true, autoTopUpThreshold: 5, autoTopUpAmount: 25 });
    await act(async () => timers.shift()!());
    await settle();
    expect(text()).toContain('Confirm your email address before adding money.');
    expect(text()).toContain('Automatic top-up stays off until Tavro Desktop restarts.');
    await press('OK');
    expect(document.querySelector('[data-testid="top-up-paused"]')).toBeNull();
    expect(watcher.paused()).toBe(true);
    await view.unmount();
  });

  it('claims the daily credits, shows the result until Done, and a dismissal names the thread', async () => {
    const { wallet } = walletWith({
      'GET /wallet/daily/eligibility': () => ({ status: 200, body: { data: { can_claim: true, claim_amount_usd: '$0.25', claims_remaining_this_month: 20, reason: '' } } }),
      'POST /wallet/daily/claim': () => ({
        status: 200,
        body: { data: { amount_usd: '$0.25', balance_atomic: 1_250_000, balance_usd: '$1.25', claims_remaining_this_month: 19 } },
      }),
    });
    const view = await render(<DailyCreditDialog wallet={wallet} activeThreadId={() => 'thread-1'} />);
    await act(async () => wallet.store.refreshDailyClaimOnThread('thread-1'));
    expect(text()).toContain('You have $0.25 unclaimed VezarEvezu today! Claim your $0.25 of VezarEvezu to use with AI models and publisher tools.');
    expect(text()).toContain('20 claims remaining this month');
    await press('Claim Now');
    expect(text()).toContain('+$0.25');
    expect(text()).toContain('New balance: $1.25');
    expect(text()).toContain('19 claims remaining this month');
    await press('Done');
    expect(document.querySelector('[data-testid="daily-credit-dialog"]')).toBeNull();

    // A fresh offer dismissed in one thread stays closed there.
    wallet.store.setState({ profiles: { p: { ...wallet.store.active(), dailyClaim: { can_claim: true, claims_remaining_this_month: 3, reason: '' }, dailyClaimDismissed: false } } });
    await settle();
    expect(text()).toContain('You have unclaimed VezarEvezu today!');
    await press('Dismiss');
    expect(wallet.store.active().dailyClaimDismissedThreadId).toBe('thread-1');
    expect(document.querySelector('[data-testid="daily-credit-dialog"]')).toBeNull();
    await view.unmount();
  });
});

describe('the Wallet section', () => {
  it('saves typed numbers, shows top-up fields only while on, and keeps Crypto Wallet off without a wallet', async () => {
    const { wallet } = walletWith({
      'GET /wallet/transfers': () => ({ status: 200, body: { data: { items: [] } } }),
    });
    const settings = createSettingsStore({ area: memoryArea(), platform: 'linux' });
    const view = await render(<WalletSection wallet={wallet} settings={settings} cryptoConnected={false} />);
    await type('Low Balance Warning', '-');
    expect(settings.store.getState().app.lowBalanceThreshold).toBe(1);
    await type('Low Balance Warning', '2.5');
    expect(settings.store.getState().app.lowBalanceThreshold).toBe(2.5);
    expect(document.querySelector('input[aria-label="Top-Up Threshold"]')).toBeNull();
    await act(async () => (document.querySelector('input[aria-label="Enable Auto Top-Up"]') as HTMLInputElement).click());
    await settle();
    expect(settings.store.getState().app.autoTopUpEnabled).toBe(true);
    expect(document.querySelector('input[aria-label="Top-Up Threshold"]')).not.toBeNull();
    expect(button('Crypto Wallet')?.disabled).toBe(true);
    expect(button('VezarEvezu')?.getAttribute('aria-pressed')).toBe('true');
    expect((document.querySelector('input[aria-label="Auto-approve limit in USD"]') as HTMLInputElement).value).toBe('0.1');
    await press('Send');
    expect(document.querySelector('[data-testid="transfer-dialog"]')).not.toBeNull();
    await act(async () => (document.querySelector('[data-testid="transfer-dialog"] button[aria-label="Close"]') as HTMLButtonElement).click());
    expect(document.querySelector('[data-testid="transfer-dialog"]')).toBeNull();
    await view.unmount();
  });
});
