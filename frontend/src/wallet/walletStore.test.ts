import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createWalletService, type VendorFetch, type WalletBalance } from './walletService';
import { createWalletStore, markerKey, readMarker, shouldNotifyTransfer } from './walletStore';

const kNow = Date.parse('2026-03-01T12:00:00Z');

function memoryStorage() {
  const items = new Map<string, string>();
  return { items, getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
}

const jsonResponse = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

function setup(replies: Array<() => Response>) {
  const requests: Array<{ path: string; init?: RequestInit | undefined }> = [];
  const fetch: VendorFetch = async (path, init) => {
    requests.push({ path, init });
    const next = path === '/wallet/balance' ? replies.shift() : undefined;
    if (next) return next();
    if (path.startsWith('/notifications/')) return jsonResponse(200, { data: {} });
    return jsonResponse(200, { data: { can_claim: false, claims_remaining_this_month: 3, reason: 'x', resets_in_seconds: 7200 } });
  };
  const service = createWalletService({ fetch, openUrl: async () => undefined, log: () => undefined });
  const notices: string[] = [];
  const logs: string[] = [];
  const storage = memoryStorage();
  const store = createWalletStore({
    service,
    activeProfileId: () => 'p1',
    signedIn: () => true,
    notify: async (title, body) => void notices.push(`${title}: ${body}`),
    storage,
    now: () => Date.now(),
    random: () => 0.5,
    log: (message) => void logs.push(String(message)),
  });
  return { store, requests, notices, logs, storage };
}

const balance = (atomic: number, extra: Partial<WalletBalance> = {}) => () =>
  jsonResponse(200, { data: { balance_atomic: atomic, balance_usd: `$${(atomic / 1e6).toFixed(2)}`, wallet_address: '0xW', ...extra } });
const failure = (status: number, message: string) => () => jsonResponse(status, { message });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(kNow);
});
afterEach(() => vi.useRealTimers());

describe('the balance poller', () => {
  it('polls every minute with one jitter draw and stops after five failures in a row', async () => {
    const { store, requests } = setup([balance(1_234_567), ...Array.from({ length: 6 }, () => failure(500, 'boom'))]);
    store.startAutoRefresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.active()).toMatchObject({ balance: 1.234567, balance_usd: '$1.23', balance_atomic: 1_234_567 });
    // r = 0.5 draws a jitter of +0: the period is 60,000 ms.
    await vi.advanceTimersByTimeAsync(60_000 * 5);
    expect(requests.filter((r) => r.path === '/wallet/balance').length).toBe(6);
    expect(store.autoRefreshRunning()).toBe(false);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(requests.filter((r) => r.path === '/wallet/balance').length).toBe(6);
    expect(store.active().error).toBe('Failed to fetch balance: boom');
    expect(store.active().balance_atomic).toBe(1_234_567);
  });

  it('a success between failures resets the count', async () => {
    const { store } = setup([failure(500, 'a'), failure(500, 'b'), failure(500, 'c'), failure(500, 'd'), balance(1), failure(500, 'e'), failure(500, 'f')]);
    store.startAutoRefresh();
    await vi.advanceTimersByTimeAsync(60_000 * 6);
    expect(store.autoRefreshRunning()).toBe(true);
    store.stopAutoRefresh();
  });

  it('stops at once on an auth-looking failure', async () => {
    const { store, logs } = setup([failure(401, 'Unauthorized')]);
    store.startAutoRefresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.autoRefreshRunning()).toBe(false);
    expect(logs).toContain('[Wallet Store] Auth error, stopping poller (backend handles refresh)');
  });

  it('takes a 402 balance as atomic units', () => {
    const { store } = setup([]);
    store.setBalanceAtomic('1234567');
    expect(store.active()).toMatchObject({ balance: 1.234567, balance_usd: '$1.23', error: null });
    expect(store.formattedBalance()).toBe('$1.23');
  });
});

describe('low balance', () => {
  it('shows below the threshold until dismissed, then only below the dismissed balance', () => {
    const { store } = setup([]);
    store.setBalanceAtomic(500_000);
    expect(store.shouldShowLowBalance(1)).toBe(true);
    store.dismissLowBalance();
    expect(store.shouldShowLowBalance(1)).toBe(false);
    store.setBalanceAtomic(490_000);
    expect(store.shouldShowLowBalance(1)).toBe(true);
  });
});

describe('daily credits', () => {
  it.each([
    [7200, 7_200_000],
    [null, 1_800_000],
  ])('a closed offer resetting in %s s holds thread checks for %s ms', async (resets, hold) => {
    const { store, requests } = setup([]);
    const eligibility = () => requests.filter((r) => r.path === '/wallet/daily/eligibility').length;
    await store.checkDailyClaim();
    if (resets === null) {
      // A record without a reset time.
      store.setState((state) => ({
        profiles: { ...state.profiles, p1: { ...state.profiles.p1!, dailyClaimRecheckAfterMs: Date.now() + 1_800_000 } },
      }));
    }
    await store.refreshDailyClaimOnThread('t1');
    expect(eligibility()).toBe(1);
    await vi.advanceTimersByTimeAsync(hold - 1);
    await store.refreshDailyClaimOnThread('t1');
    expect(eligibility()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await store.refreshDailyClaimOnThread('t1');
    expect(eligibility()).toBe(2);
  });

  it('skips the thread the offer was dismissed in', async () => {
    const { store, requests } = setup([]);
    store.dismissDailyClaim('t9');
    await store.refreshDailyClaimOnThread('t9');
    expect(requests).toEqual([]);
  });
});

describe('received transfers', () => {
  const ago = (ms: number) => new Date(kNow - ms).toISOString();

  it.each([
    ['no marker, ten minutes ago', null, ago(600_000), true],
    ['no marker, three days ago', null, ago(3 * 86_400_000), false],
    ['no marker, two minutes ahead', null, new Date(kNow + 120_000).toISOString(), false],
    ['the marker names it', { version: 1 as const, latestTransferId: 't1', initializedAtMs: kNow - 1 }, ago(1), false],
    ['an old-form marker, recent', { version: 1 as const, latestTransferId: 'x', initializedAtMs: 0 }, ago(1000), true],
    ['after the marker began, two days ago', { version: 1 as const, latestTransferId: null, initializedAtMs: kNow - 3 * 86_400_000 }, ago(2 * 86_400_000), true],
    ['before the marker began, beyond the slack', { version: 1 as const, latestTransferId: null, initializedAtMs: kNow - 86_400_000 }, ago(2 * 86_400_000), false],
    ['within the minute of slack', { version: 1 as const, latestTransferId: null, initializedAtMs: kNow - 2 * 86_400_000 }, ago(2 * 86_400_000 + 59_000), true],
    ['an unreadable date', { version: 1 as const, latestTransferId: null, initializedAtMs: kNow }, 'yesterday', false],
  ])('%s', (_name, marker, receivedAt, notify) => {
    expect(shouldNotifyTransfer(marker, { transfer_id: 't1', received_at: receivedAt }, kNow)).toBe(notify);
  });

  it('reads the older bare-id form and refuses other shapes', () => {
    expect(readMarker('t5')).toEqual({ version: 1, latestTransferId: 't5', initializedAtMs: 0 });
    expect(readMarker('none')).toEqual({ version: 1, latestTransferId: null, initializedAtMs: 0 });
    expect(readMarker('{"version":2}')).toBeNull();
  });

  it('tells a fresh transfer once across replies and marks it read', async () => {
    const transfer = { transfer_id: 'tr-1', received_at: ago(600_000), notification_id: 'n-1', sender_display_name: '', sender_email: 'a@b.c', amount_usd: '$5.00' };
    const { store, notices, requests, storage } = setup([
      balance(1, { unread_received_transfers: [transfer] }),
      balance(1, { unread_received_transfers: [transfer] }),
    ]);
    await store.refreshBalance();
    await vi.advanceTimersByTimeAsync(0);
    await store.refreshBalance();
    await vi.advanceTimersByTimeAsync(0);
    expect(notices).toEqual(['VezarEvezu received: a@b.c sent $5.00']);
    expect(requests.filter((r) => r.path === '/notifications/n-1/read').length).toBe(2);
    expect(JSON.parse(storage.items.get(markerKey('0xW')) ?? 'null')).toMatchObject({ version: 1, latestTransferId: 'tr-1' });
  });
});

describe('walletService', () => {
  it('sends nothing for a blank transfer key and keeps the key it was given', async () => {
    const requests: Array<{ path: string; init?: RequestInit | undefined }> = [];
    const service = createWalletService({
      fetch: async (path, init) => {
        requests.push({ path, init });
        return jsonResponse(200, { data: { kind: 'instant', balance_after_cents: 100 } });
      },
      openUrl: async () => undefined,
    });
    await expect(service.sendTransfer('a@b.c', 100, '   ')).rejects.toThrow('idempotencyKey is required');
    expect(requests).toEqual([]);
    await service.sendTransfer('a@b.c', 100, 'key-1', 'hi');
    expect((requests[0]?.init?.headers as Record<string, string>)['Idempotency-Key']).toBe('key-1');
    expect(JSON.parse(String(requests[0]?.init?.body))).toEqual({ recipient_email: 'a@b.c', amount_cents: 100, memo: 'hi' });
  });

  it('asks for a deposit in cents and says why one is refused', async () => {
    const service = createWalletService({
      fetch: async (_path, init) =>
        JSON.parse(String(init?.body)).amount_cents === 2501
          ? jsonResponse(200, { data: { checkout_url: 'https://pay.example/x' } })
          : jsonResponse(403, { error: 'email_unverified', message: 'Confirm first' }),
      openUrl: async () => undefined,
      log: () => undefined,
    });
    expect(await service.initiateTopUp(25.005)).toEqual({ checkout_url: 'https://pay.example/x' });
    await expect(service.initiateTopUp(5)).rejects.toMatchObject({
      message: 'Failed to initiate top-up: 403 - Confirm first',
      code: 'email_unverified',
      serverMessage: 'Confirm first',
    });
  });
});
