import { describe, expect, it } from 'vitest';
import type { RunKind } from './records';
import { awaitRunCountGrowth, costTiles, listRunsSince, runCharge, type RunRow } from './runCosts';

const run = (extra: Partial<RunRow> = {}): RunRow => ({
  id: 'r',
  status: 'completed',
  startedAt: '2026-03-01T10:00:00Z',
  stopReason: null,
  inferenceCostAtomic: 1_000,
  computeCostAtomic: 500,
  runFee: { runKind: 'report', charge: 'fee' },
  ...extra,
});

const kind = (extra: Partial<RunKind> = {}): RunKind => ({
  key: 'report',
  name: 'Report',
  charge: 'fee',
  amount: { atomic: 250_000, usd: '0.25' },
  changedAt: null,
  changedSinceHireAt: null,
  ...extra,
});

describe('runCharge', () => {
  it.each<[string, RunRow, RunKind[] | null, number | null]>([
    ["an organisation's own employee pays the base cost", run({ runFee: null }), null, 1_500],
    ['a hired run without a fee record is unrated', run({ runFee: null }), [kind()], null],
    ['cost_only pays the base cost', run({ runFee: { runKind: 'report', charge: 'cost_only' } }), [kind()], 1_500],
    ['a failed run pays the base cost', run({ status: 'failed' }), [kind()], 1_500],
    ['a timed-out run pays the base cost', run({ status: 'timeout' }), [kind()], 1_500],
    ['a running run is unrated', run({ status: 'running' }), [kind()], null],
    ['budget_reached pays the base cost only', run({ stopReason: 'budget_reached' }), [kind()], 1_500],
    ['balance_exhausted pays the base cost only', run({ stopReason: 'balance_exhausted' }), [kind()], 1_500],
    ['a completed run pays base cost and fee', run(), [kind()], 251_500],
    ['a missing run kind is unrated', run({ runFee: { runKind: 'other', charge: 'fee' } }), [kind()], null],
    ['a kind without an amount pays the base cost', run(), [kind({ amount: null })], 1_500],
    ['a fee changed after the run started is unrated', run(), [kind({ changedAt: '2026-03-02T00:00:00Z' })], null],
    ['a fee changed before the run started counts', run(), [kind({ changedAt: '2026-02-01T00:00:00Z' })], 251_500],
  ])('%s', (_label, row, kinds, expected) => {
    expect(runCharge(row, kinds)).toBe(expected);
  });
});

describe('costTiles', () => {
  it('counts unrated runs and shows the latest and largest charge', () => {
    const tiles = costTiles(
      [
        run({ id: 'a', startedAt: '2026-03-01T10:00:00Z' }),
        run({ id: 'b', startedAt: '2026-03-03T10:00:00Z', status: 'running' }),
        run({ id: 'c', startedAt: '2026-03-02T10:00:00Z', status: 'failed' }),
      ],
      [kind()],
      false,
    );
    expect(tiles).toEqual({ lastRun: '—', largestRun: '$0.25', last30Days: '$0.25 · 3 runs · 1 with no recorded charge' });
  });

  it('shows "—" when nothing is rated, and "(partial)" for a truncated list', () => {
    expect(costTiles([run({ runFee: null })], [kind()], true).last30Days).toBe('— · 1 runs · 1 with no recorded charge (partial)');
    expect(costTiles([], null, false)).toEqual({ lastRun: '—', largestRun: '—', last30Days: '$0.00 · 0 runs' });
  });
});

describe('listRunsSince', () => {
  it('stops after 500 of 520 runs and marks the list truncated', async () => {
    const all = Array.from({ length: 520 }, (_, index) => run({ id: `r${index}` }));
    const offsets: number[] = [];
    const read = await listRunsSince(async (offset, limit) => {
      offsets.push(offset);
      return { runs: all.slice(offset, offset + limit), hasMore: offset + limit < all.length };
    });
    expect(read.runs).toHaveLength(500);
    expect(read.truncated).toBe(true);
    expect(offsets).toEqual([0, 100, 200, 300, 400]);
    expect(costTiles(read.runs, null, read.truncated).last30Days).toMatch(/ \(partial\)$/);
  });

  it('is whole when the last page says so', async () => {
    const read = await listRunsSince(async (offset) => ({ runs: offset === 0 ? [run()] : [], hasMore: false }));
    expect(read).toEqual({ runs: [run()], truncated: false });
  });
});

describe('awaitRunCountGrowth', () => {
  it('reads again at +1, +2, +4 and +8 s until the count grows', async () => {
    const waits: number[] = [];
    const counts = [3, 3, 3, 3, 3];
    const last = await awaitRunCountGrowth(3, async () => counts.shift() ?? 3, async (ms) => void waits.push(ms));
    expect(waits).toEqual([1_000, 2_000, 4_000, 8_000]);
    expect(last).toBe(3);
  });

  it('stops as soon as the count grows', async () => {
    const waits: number[] = [];
    const counts = [3, 4];
    expect(await awaitRunCountGrowth(3, async () => counts.shift() ?? 9, async (ms) => void waits.push(ms))).toBe(4);
    expect(waits).toEqual([1_000]);
  });
});
