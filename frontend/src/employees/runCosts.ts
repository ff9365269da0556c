/**
 * What an employee's runs cost the user, and the cost strip's texts: the run-charge rule (base cost,
 * the hire's run fee, the runs left unrated), the 30-day list read in pages (at most 500 runs,
 * "(partial)" beyond), and the re-reads after a manual run (+1, +2, +4, +8 s).
 */
import { formatMicros, usdToMicros, type RunKind } from './records';

export interface RunRow {
  id: string;
  status: string;
  startedAt: string;
  stopReason: string | null;
  inferenceCostAtomic: number;
  computeCostAtomic: number;
  runFee: { runKind: string; charge: string } | null;
}

const kCostOnlyStatuses = new Set(['failed', 'error', 'cancelled', 'timeout']);
const kCostOnlyStops = new Set(['budget_reached', 'balance_exhausted']);

/** The run's charge in micro-USD, or null when it is unrated. */
export function runCharge(run: RunRow, runKinds: RunKind[] | null): number | null {
  const base = run.inferenceCostAtomic + run.computeCostAtomic;
  if (runKinds === null) return base;
  if (run.runFee === null) return null;
  if (run.runFee.charge === 'cost_only' || kCostOnlyStatuses.has(run.status)) return base;
  if (run.status !== 'completed') return null;
  if (run.stopReason !== null && kCostOnlyStops.has(run.stopReason)) return base;
  const kind = runKinds.find((candidate) => candidate.key === run.runFee?.runKind);
  if (kind === undefined) return null;
  if (kind.amount === null) return base;
  if (kind.changedAt !== null && Date.parse(kind.changedAt) > Date.parse(run.startedAt)) return null;
  const fee = usdToMicros(kind.amount.usd) ?? (typeof kind.amount.atomic === 'number' ? kind.amount.atomic : Number(kind.amount.atomic));
  return Number.isFinite(fee) ? base + fee : null;
}

export const chargeText = (charge: number | null) => (charge === null ? '—' : formatMicros(charge));

export interface CostTiles {
  lastRun: string;
  largestRun: string;
  last30Days: string;
}

/** The strip's tiles over the last 30 days' runs (any order). */
export function costTiles(runs: RunRow[], runKinds: RunKind[] | null, truncated: boolean): CostTiles {
  const charges = runs.map((run) => ({ run, charge: runCharge(run, runKinds) }));
  const latest = [...charges].sort((a, b) => Date.parse(b.run.startedAt) - Date.parse(a.run.startedAt))[0];
  const rated = charges.filter((entry) => entry.charge !== null).map((entry) => entry.charge as number);
  const unrated = charges.length - rated.length;
  const total = rated.length === 0 && unrated > 0 ? '—' : formatMicros(rated.reduce((sum, charge) => sum + charge, 0));
  let last30Days = `${total} · ${runs.length} runs`;
  if (unrated > 0) last30Days += ` · ${unrated} with no recorded charge`;
  if (truncated) last30Days += ' (partial)';
  return {
    lastRun: latest === undefined ? '—' : chargeText(latest.charge),
    largestRun: rated.length === 0 ? '—' : formatMicros(Math.max(...rated)),
    last30Days,
  };
}

export const kRunPageSize = 100;
export const kRunPages = 5;

/** Every run since `since`, in pages of 100, at most five; `truncated` when the fifth page had more. */
export async function listRunsSince<T = RunRow>(
  readPage: (offset: number, limit: number) => Promise<{ runs: T[]; hasMore: boolean }>,
): Promise<{ runs: T[]; truncated: boolean }> {
  const runs: T[] = [];
  for (let page = 0; page < kRunPages; page += 1) {
    const read = await readPage(page * kRunPageSize, kRunPageSize);
    runs.push(...read.runs);
    if (!read.hasMore || read.runs.length === 0) return { runs, truncated: false };
  }
  return { runs, truncated: true };
}

/** The delays of the spend re-reads after a manual run, while the run count has not grown. */
export const kSpendRereadDelaysMs = [1_000, 2_000, 4_000, 8_000] as const;

/**
 * Reads the run count again until it passes `baseline`, at most four more times; answers the last
 * count read. `wait` is the timer (a test passes its own).
 */
export async function awaitRunCountGrowth(
  baseline: number,
  readCount: () => Promise<number>,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): Promise<number> {
  let count = await readCount();
  for (const delay of kSpendRereadDelaysMs) {
    if (count > baseline) return count;
    await wait(delay);
    count = await readCount();
  }
  return count;
}
