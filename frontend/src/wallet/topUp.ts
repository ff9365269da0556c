// The rules of adding money: the deposit dialog's amount, the low-balance dialog's reopening, and
// the automatic top-up, which opens one checkout per drop below its threshold and none again until
// the balance has been seen at or above it: a browser tab opened by itself must not repeat while
// the balance stays low.
import { TopUpRefusedError, type WalletService } from './walletService';

export const kMinDeposit = 5;
export const kMaxDeposit = 500;
export const kDepositRange = 'Amount must be between $5 and $500';

// The custom amount's next text, or the previous one when the change is refused.
export function nextCustomAmount(previous: string, typed: string): string {
  const kept = typed.replace(/[^\d.]/g, '');
  const dots = kept.split('.').length - 1;
  if (dots >= 2) return previous;
  const fraction = kept.split('.')[1];
  if (fraction !== undefined && fraction.length > 2) return previous;
  return kept;
}

export function depositAmount(text: string): number {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

export const depositValid = (amount: number) => amount >= kMinDeposit && amount <= kMaxDeposit;

// The low-balance dialog: opens below the threshold when it never opened or the balance fell lower
// than at its last opening; at or above the threshold it forgets.
export function createLowBalanceOpener() {
  let openedAt: number | null = null;
  return (balance: number | null, threshold: number): boolean => {
    if (balance === null) return false;
    if (balance >= threshold) {
      openedAt = null;
      return false;
    }
    if (openedAt === null || balance < openedAt) {
      openedAt = balance;
      return true;
    }
    return false;
  };
}

export interface AutoTopUpSettings {
  autoTopUpEnabled: boolean;
  autoTopUpThreshold: number;
  autoTopUpAmount: number;
}

export interface AutoTopUpEntry {
  type: 'triggered' | 'checkout_opened' | 'failed';
  timestamp: string;
  balance: number;
  threshold: number;
  amount: number;
  error?: string;
}

export interface AutoTopUpDeps {
  service: Pick<WalletService, 'initiateTopUp' | 'openCheckout'>;
  refreshBalance: () => Promise<void>;
  isTopUpInProgress: () => boolean;
  setTopUpInProgress: (flag: boolean) => void;
  setTimeout?: (run: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
  now?: () => number;
  warn?: (message: string, ...details: unknown[]) => void;
  onPaused?: (notice: string) => void;
}

export function createAutoTopUp(deps: AutoTopUpDeps) {
  const later = deps.setTimeout ?? ((run: () => void, ms: number) => globalThis.setTimeout(run, ms));
  const cancel = deps.clearTimeout ?? ((handle: unknown) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>));
  const now = deps.now ?? (() => Date.now());
  const warn = deps.warn ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));
  const entries: AutoTopUpEntry[] = [];
  let scheduled: unknown = null;
  let paused = false;
  let running = false;
  // Set when a checkout was opened for this drop; cleared once the balance is seen at or above the
  // threshold again.
  let spentThisDrop = false;

  const record = (entry: Omit<AutoTopUpEntry, 'timestamp'>) => {
    entries.push({ ...entry, timestamp: new Date(now()).toISOString() });
    if (entries.length > 50) entries.shift();
    if (entry.type === 'failed') warn('[AutoTopUp]', entry.error);
  };

  async function attempt(balance: number | null, settings: AutoTopUpSettings) {
    if (!settings.autoTopUpEnabled || paused || balance === null || deps.isTopUpInProgress()) return;
    if (balance >= settings.autoTopUpThreshold || spentThisDrop) return;
    const base = { balance, threshold: settings.autoTopUpThreshold, amount: settings.autoTopUpAmount };
    deps.setTopUpInProgress(true);
    spentThisDrop = true;
    record({ type: 'triggered', ...base });
    try {
      const reply = await deps.service.initiateTopUp(settings.autoTopUpAmount);
      record({ type: 'checkout_opened', ...base });
      await deps.service.openCheckout(reply.checkout_url);
      later(() => {
        deps.setTopUpInProgress(false);
        void deps.refreshBalance();
      }, 30_000);
    } catch (error) {
      record({ type: 'failed', ...base, error: error instanceof Error && error.message ? error.message : 'Unknown error' });
      deps.setTopUpInProgress(false);
      // A failed attempt opened nothing: the same drop may try again at the next change.
      spentThisDrop = false;
      if (error instanceof TopUpRefusedError && error.code === 'email_unverified') {
        paused = true;
        deps.onPaused?.(error.serverMessage ?? 'Confirm your email address before adding money.');
      }
    }
  }

  return {
    entries: () => [...entries],
    paused: () => paused,
    start: () => {
      running = true;
    },
    stop: () => {
      running = false;
      if (scheduled !== null) cancel(scheduled);
      scheduled = null;
    },
    // Every change of the balance or of the settings.
    observe: (balance: number | null, settings: AutoTopUpSettings) => {
      if (!running) return;
      if (balance !== null && balance >= settings.autoTopUpThreshold) spentThisDrop = false;
      if (!settings.autoTopUpEnabled || balance === null || balance >= settings.autoTopUpThreshold) return;
      if (scheduled !== null) cancel(scheduled);
      scheduled = later(() => {
        scheduled = null;
        void attempt(balance, settings);
      }, 5_000);
    },
  };
}
