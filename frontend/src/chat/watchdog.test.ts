import { describe, expect, it } from 'vitest';
import { createProgressWatchdog } from './watchdog';
import { manualClock } from './testClock';


function setUp(over: { noProgressTimeoutMs?: number } = {}) {
  const m = manualClock();
  const stalls: boolean[] = [];
  let timeouts = 0;
  const errors: unknown[] = [];
  const watchdog = createProgressWatchdog({
    conversationId: 'c',
    clock: m.clock,
    onStallChange: (s) => stalls.push(s),
    onTimeout: () => {
      timeouts += 1;
      return Promise.reject(new Error('cancel failed'));
    },
    onTimeoutError: (e) => errors.push(e),
    ...over,
  });
  return { ...m, watchdog, stalls, timeouts: () => timeouts, errors };
}

describe('createProgressWatchdog', () => {
  it('shows a stall after 30 s of silence and clears it on progress', () => {
    const t = setUp();
    t.advance(25_000);
    expect(t.stalls).toEqual([]);
    t.advance(5_000);
    expect(t.stalls).toEqual([true]);
    t.advance(10_000);
    expect(t.stalls).toEqual([true]);
    t.watchdog.markProgress();
    expect(t.stalls).toEqual([true, false]);
    t.advance(25_000);
    expect(t.stalls).toEqual([true, false]);
  });

  it('times out after 300 s without progress, cancelling once and rejecting the wait', async () => {
    const t = setUp();
    const wait = t.watchdog.waitForTimeout();
    t.advance(299_999);
    expect(t.timeouts()).toBe(0);
    t.advance(1);
    expect(t.timeouts()).toBe(1);
    expect(t.stalls).toEqual([true, false]);
    expect(t.watchdog.timedOut()).toBe(true);
    await expect(wait).rejects.toMatchObject({
      name: 'OrchestratorNoProgressTimeoutError',
      message:
        'The model stopped sending progress for 5 minutes, so Tavro stopped this turn and made the chat usable again. Please retry or switch models.',
    });
    await Promise.resolve();
    expect(t.errors).toHaveLength(1);
    expect(t.active()).toBe(0);
    t.advance(600_000);
    expect(t.timeouts()).toBe(1);
  });

  it('does not count while paused and starts again from resume', () => {
    const t = setUp();
    t.advance(40_000);
    t.watchdog.pause();
    expect(t.stalls).toEqual([true, false]);
    t.advance(1_000_000);
    expect(t.timeouts()).toBe(0);
    t.watchdog.resume();
    t.advance(295_000);
    expect(t.timeouts()).toBe(0);
    t.advance(5_000);
    expect(t.timeouts()).toBe(1);
  });

  it('rounds the minutes of a short time-out up to one', async () => {
    const t = setUp({ noProgressTimeoutMs: 10_000 });
    const wait = t.watchdog.waitForTimeout();
    t.advance(10_000);
    await expect(wait).rejects.toThrow('for 1 minutes');
  });

  it('ignores everything after stop', () => {
    const t = setUp();
    t.watchdog.stop();
    expect(t.active()).toBe(0);
    t.watchdog.resume();
    t.watchdog.markProgress();
    t.advance(1_000_000);
    expect(t.stalls).toEqual([]);
    expect(t.timeouts()).toBe(0);
  });
});
