// The per-profile VezarEvezu balance every wallet screen reads: polled every minute while signed in
// (one jitter draw per start; an auth-looking failure or five in a row stop it until the next
// sign-in), the low-balance rule, daily credits, and the notice of VezarEvezu received, which is
// told once per transfer through a marker per wallet address.
import { createStore } from 'zustand/vanilla';
import type { DailyEligibility, UnreadReceivedTransfer, WalletService } from './walletService';
import { newIdempotencyKey } from './transfers';

// One transfer as the vendor would pay it: the key follows the request, not the dialog.
export interface TransferRequest {
  recipient: string;
  cents: number;
  memo?: string | undefined;
}

export interface WalletProfileState {
  balance: number | null;
  balance_atomic: number | null;
  balance_usd: string | null;
  lastUpdated: string | null;
  isLoading: boolean;
  error: string | null;
  lastDismissedBalanceAtomic: number | null;
  dailyClaim: DailyEligibility | null;
  dailyClaimDismissed: boolean;
  dailyClaimDismissedThreadId: string | null;
  dailyClaimRecheckAfterMs: number | null;
}

export const initialWalletState = (): WalletProfileState => ({
  balance: null,
  balance_atomic: null,
  balance_usd: null,
  lastUpdated: null,
  isLoading: false,
  error: null,
  lastDismissedBalanceAtomic: null,
  dailyClaim: null,
  dailyClaimDismissed: true,
  dailyClaimDismissedThreadId: null,
  dailyClaimRecheckAfterMs: null,
});

export interface WalletStoreState {
  profiles: Record<string, WalletProfileState>;
}

export interface WalletTimers {
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export interface WalletStoreDeps {
  service: WalletService;
  activeProfileId: () => string | null;
  signedIn: () => boolean;
  notify: (title: string, body: string) => Promise<void>;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  now?: () => number;
  random?: () => number;
  timers?: WalletTimers;
  log?: (message: string, ...details: unknown[]) => void;
}

export const kPollMs = 60_000;
export const kDailyClaimMs = 1_800_000;
const kMaxFailures = 5;
const kAuthWords = ['expired', '401', 'Authentication', 'Unauthorized'];
export const markerKey = (address: string) => `tavro:last-received-transfer:${address}`;

interface Marker {
  version: 1;
  latestTransferId: string | null;
  initializedAtMs: number;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function readMarker(text: string | null): Marker | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    // The older form: a bare transfer id, "none" for no id.
    return { version: 1, latestTransferId: text === 'none' ? null : text, initializedAtMs: 0 };
  }
  if (!isRecord(value) || value.version !== 1 || typeof value.initializedAtMs !== 'number') return null;
  if (value.latestTransferId !== null && typeof value.latestTransferId !== 'string') return null;
  return { version: 1, latestTransferId: value.latestTransferId, initializedAtMs: value.initializedAtMs };
}

// Whether a received transfer is told, by the marker the address had before it.
export function shouldNotifyTransfer(marker: Marker | null, transfer: Pick<UnreadReceivedTransfer, 'transfer_id' | 'received_at'>, now: number): boolean {
  const received = Date.parse(transfer.received_at);
  const recent = !Number.isNaN(received) && received - now <= 60_000 && now - received <= 86_400_000;
  if (marker === null) return recent;
  if (marker.latestTransferId === transfer.transfer_id) return false;
  if (marker.initializedAtMs <= 0) return recent;
  if (Number.isNaN(received)) return false;
  return received >= marker.initializedAtMs - 60_000 || recent;
}

export const createWalletStore = (deps: WalletStoreDeps) => {
  const now = deps.now ?? (() => Date.now());
  const random = deps.random ?? Math.random;
  const timers = deps.timers ?? {
    setInterval: (run: () => void, ms: number) => globalThis.setInterval(run, ms),
    clearInterval: (handle: unknown) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
  };
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));
  const storage = deps.storage === undefined ? (globalThis.localStorage ?? null) : deps.storage;
  const key = () => deps.activeProfileId() ?? 'none';

  let refreshTimer: unknown = null;
  let dailyTimer: unknown = null;
  let failures = 0;
  let topUpInProgress = false;
  const markers = new Map<string, Marker>();
  // A sent transfer's key until the vendor confirms it, per profile and request: a failed send,
  // closing the dialog and opening it again all reuse it, so a send that was paid before its
  // answer was lost is never paid twice. Kept through a sign-out too.
  const transferKeys = new Map<string, string>();
  const requestOf = (request: TransferRequest) =>
    JSON.stringify([key(), request.recipient.trim(), request.cents, request.memo?.trim() ?? '']);

  const store = createStore<WalletStoreState>()(() => ({ profiles: {} }));
  // One object for every profile without a state yet, so a screen's selector sees no change.
  const empty = initialWalletState();
  const active = (): WalletProfileState => store.getState().profiles[key()] ?? empty;
  const patch = (change: Partial<WalletProfileState>, profile = key()) =>
    store.setState((state) => ({
      profiles: { ...state.profiles, [profile]: { ...(state.profiles[profile] ?? initialWalletState()), ...change } },
    }));
  const jittered = (ms: number) => Math.round(ms * (1 + (random() * 0.4 - 0.2)));

  const getMarker = (address: string): Marker | null => {
    try {
      const stored = storage?.getItem(markerKey(address));
      if (stored !== undefined && stored !== null) return readMarker(stored);
    } catch {
      // Storage that cannot be used leaves the copy in memory.
    }
    return markers.get(address) ?? null;
  };
  const putMarker = (address: string, marker: Marker) => {
    markers.set(address, marker);
    try {
      storage?.setItem(markerKey(address), JSON.stringify(marker));
    } catch {
      // The copy in memory serves alone.
    }
  };

  async function tellTransfers(address: string, transfers: UnreadReceivedTransfer[]) {
    if (transfers.length === 0) {
      if (getMarker(address) === null) putMarker(address, { version: 1, latestTransferId: null, initializedAtMs: now() });
      return;
    }
    for (const transfer of [...transfers].reverse()) {
      const marker = getMarker(address);
      const notify = shouldNotifyTransfer(marker, transfer, now());
      putMarker(address, {
        version: 1,
        latestTransferId: transfer.transfer_id,
        initializedAtMs: marker !== null && marker.initializedAtMs > 0 ? marker.initializedAtMs : now(),
      });
      const marking = transfer.notification_id
        ? deps.service.markNotificationRead(transfer.notification_id).catch((error: unknown) => log('[Wallet Store] Failed to mark transfer notification read:', error))
        : Promise.resolve();
      if (notify) {
        const sender = transfer.sender_display_name || transfer.sender_email || '';
        await deps.notify('VezarEvezu received', `${sender} sent ${transfer.amount_usd}`).catch((error: unknown) =>
          log('[Notifications] Failed to post notification:', error),
        );
      }
      await marking;
    }
  }

  const applyEligibility = (record: DailyEligibility, profile = key()) => {
    const recheck = record.can_claim
      ? null
      : now() + (record.resets_in_seconds === null || record.resets_in_seconds === undefined ? 1_800_000 : Math.max(0, record.resets_in_seconds) * 1000);
    patch({ dailyClaim: record, dailyClaimRecheckAfterMs: recheck }, profile);
  };

  const actions = {
    active,
    formattedBalance: () => active().balance_usd ?? '--',
    autoRefreshRunning: () => refreshTimer !== null,

    refreshBalance: async () => {
      const profile = key();
      if (active().isLoading) return;
      patch({ isLoading: true, error: null }, profile);
      try {
        const reply = await deps.service.fetchWalletBalance();
        failures = 0;
        patch(
          {
            balance: reply.balance_atomic / 1_000_000,
            balance_atomic: reply.balance_atomic,
            balance_usd: reply.balance_usd,
            lastUpdated: new Date(now()).toISOString(),
            isLoading: false,
          },
          profile,
        );
        void tellTransfers(reply.wallet_address, reply.unread_received_transfers ?? []);
      } catch (error) {
        failures += 1;
        const message = error instanceof Error && error.message ? error.message : 'Failed to fetch balance';
        log('[Wallet Store] Error refreshing balance:', message);
        if (kAuthWords.some((word) => message.includes(word))) {
          log('[Wallet Store] Auth error, stopping poller (backend handles refresh)');
          actions.stopAutoRefresh();
        } else if (failures >= kMaxFailures) {
          log(`[Wallet Store] Stopping auto-refresh after ${failures} consecutive failures`);
          actions.stopAutoRefresh();
        }
        patch({ isLoading: false, error: message }, profile);
      }
    },

    startAutoRefresh: () => {
      if (refreshTimer !== null) return;
      failures = 0;
      refreshTimer = timers.setInterval(() => void actions.refreshBalance(), jittered(kPollMs));
      if (!active().isLoading) void actions.refreshBalance();
    },
    stopAutoRefresh: () => {
      if (refreshTimer !== null) timers.clearInterval(refreshTimer);
      refreshTimer = null;
    },

    setBalanceAtomic: (atomic: number | string) => {
      const value = typeof atomic === 'number' ? atomic : /^-?\d+$/.test(atomic.trim()) ? Number(atomic) : NaN;
      if (!Number.isSafeInteger(value)) return;
      patch({
        balance: value / 1_000_000,
        balance_atomic: value,
        balance_usd: `$${(value / 1_000_000).toFixed(2)}`,
        lastUpdated: new Date(now()).toISOString(),
        error: null,
      });
    },

    dismissLowBalance: () => patch({ lastDismissedBalanceAtomic: active().balance_atomic }),
    shouldShowLowBalance: (threshold: number) => {
      const state = active();
      if (state.balance_atomic === null) return false;
      if (state.balance_atomic >= threshold * 1_000_000) return false;
      return state.lastDismissedBalanceAtomic === null || state.balance_atomic < state.lastDismissedBalanceAtomic;
    },

    checkDailyClaim: async () => {
      const profile = key();
      try {
        applyEligibility(await deps.service.checkDailyEligibility(), profile);
      } catch (error) {
        log('[Wallet Store] Failed to check daily claim:', error);
        patch({ dailyClaim: null }, profile);
      }
    },
    claimDaily: async () => {
      const profile = key();
      const reply = await deps.service.claimDailyCredits();
      patch(
        {
          balance: reply.balance_atomic / 1_000_000,
          balance_atomic: reply.balance_atomic,
          balance_usd: reply.balance_usd,
          lastUpdated: new Date(now()).toISOString(),
          dailyClaimDismissed: true,
          dailyClaimDismissedThreadId: null,
        },
        profile,
      );
      applyEligibility(
        { can_claim: false, claims_remaining_this_month: reply.claims_remaining_this_month, reason: 'Already claimed today', resets_in_seconds: null },
        profile,
      );
      return reply;
    },
    dismissDailyClaim: (threadId: string | null) => patch({ dailyClaimDismissed: true, dailyClaimDismissedThreadId: threadId }),
    refreshDailyClaimOnThread: async (threadId: string) => {
      if (!deps.signedIn()) return;
      const state = active();
      if (state.dailyClaimDismissedThreadId === threadId) return;
      const open = state.dailyClaim !== null && state.dailyClaim.can_claim && !state.dailyClaimDismissed;
      if (open) return;
      if (state.dailyClaimRecheckAfterMs !== null && now() < state.dailyClaimRecheckAfterMs) return;
      const profile = key();
      try {
        const record = await deps.service.checkDailyEligibility();
        applyEligibility(record, profile);
        if (record.can_claim) patch({ dailyClaimDismissed: false, dailyClaimDismissedThreadId: null }, profile);
      } catch (error) {
        log('[Wallet Store] Failed to refresh daily claim on thread engagement:', error);
      }
    },
    startDailyClaimTimer: () => {
      if (dailyTimer !== null) return;
      dailyTimer = timers.setInterval(() => {
        const profile = key();
        deps.service.checkDailyEligibility().then((record) => applyEligibility(record, profile), () => undefined);
      }, jittered(kDailyClaimMs));
    },
    stopDailyClaimTimer: () => {
      if (dailyTimer !== null) timers.clearInterval(dailyTimer);
      dailyTimer = null;
    },

    transferKey: (request: TransferRequest): string => {
      const id = requestOf(request);
      let found = transferKeys.get(id);
      if (found === undefined) {
        found = newIdempotencyKey();
        transferKeys.set(id, found);
      }
      return found;
    },
    transferConfirmed: (request: TransferRequest) => void transferKeys.delete(requestOf(request)),

    resetWallet: () => {
      actions.stopAutoRefresh();
      actions.stopDailyClaimTimer();
      markers.clear();
      store.setState({ profiles: {} });
      topUpInProgress = false;
      failures = 0;
    },
    isTopUpInProgress: () => topUpInProgress,
    setTopUpInProgress: (flag: boolean) => {
      topUpInProgress = flag;
    },
  };
  return Object.assign(store, actions);
};

export type WalletStore = ReturnType<typeof createWalletStore>;
