import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAutoTopUp, createLowBalanceOpener, depositAmount, depositValid, nextCustomAmount } from './topUp';
import { TopUpRefusedError } from './walletService';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the deposit amount', () => {
  it.each([
    ['5', true],
    ['4.99', false],
    ['500', true],
    ['500.01', false],
    ['25', true],
  ])('%s is valid: %s', (text, valid) => {
    expect(depositValid(depositAmount(text))).toBe(valid);
  });

  it('refuses a third decimal and a second point, and drops other characters', () => {
    expect(nextCustomAmount('12.34', '12.345')).toBe('12.34');
    expect(nextCustomAmount('1.2', '1.2.')).toBe('1.2');
    expect(nextCustomAmount('', '$1,000')).toBe('1000');
  });
});

describe('the low-balance dialog', () => {
  it('opens at each new low and forgets once the balance recovers', () => {
    const opens = createLowBalanceOpener();
    expect([0.8, 0.8, 0.7, 0.6, 1.5, 0.9].map((balance) => opens(balance, 1))).toEqual([true, false, true, true, false, true]);
  });
});

describe('automatic top-up', () => {
  const settings = { autoTopUpEnabled: true, autoTopUpThreshold: 5, autoTopUpAmount: 25 };
  function setup(initiate = vi.fn(async () => ({ checkout_url: 'https://pay.example/c' }))) {
    let inProgress = false;
    const opened: string[] = [];
    const notices: string[] = [];
    const watcher = createAutoTopUp({
      service: { initiateTopUp: initiate, openCheckout: async (url: string) => void opened.push(url) },
      refreshBalance: async () => undefined,
      isTopUpInProgress: () => inProgress,
      setTopUpInProgress: (flag) => {
        inProgress = flag;
      },
      warn: () => undefined,
      onPaused: (notice) => void notices.push(notice),
    });
    watcher.start();
    return { watcher, opened, notices, initiate };
  }

  it('opens one checkout per drop below the threshold, another only after the balance was back up', async () => {
    const { watcher, opened } = setup();
    watcher.observe(4, settings);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(opened.length).toBe(1);
    // Still low after the in-progress window: no second tab.
    await vi.advanceTimersByTimeAsync(30_000);
    watcher.observe(3.9, settings);
    await vi.advanceTimersByTimeAsync(60_000);
    watcher.observe(3.5, settings);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(opened.length).toBe(1);
    watcher.observe(6, settings);
    watcher.observe(4.5, settings);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(opened.length).toBe(2);
  });

  it('pauses for the run when the email is not confirmed', async () => {
    const initiate = vi.fn(async () => {
      throw new TopUpRefusedError({ error: 'email_unverified' }, 403);
    });
    const { watcher, notices } = setup(initiate);
    watcher.observe(4, settings);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(notices).toEqual(['Confirm your email address before adding money.']);
    watcher.observe(6, settings);
    watcher.observe(1, settings);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(initiate).toHaveBeenCalledTimes(1);
    expect(watcher.paused()).toBe(true);
  });
});
