// The detail screen's cost strip: the last run, the largest run and the last 30 days from the run
// list (run charges of runCosts.ts), and "Since launch" from the spend.
import { useEffect, useRef, useState } from 'react';
import type { EmployeesArea } from './area';
import { envelopeData, kCloudBase } from './client';
import { prefixedError } from './errorText';
import { formatMicros, type Employee } from './records';
import { awaitRunCountGrowth, costTiles, listRunsSince, type CostTiles, type RunRow } from './runCosts';

export const kThirtyDaysMs = 30 * 24 * 3600 * 1000;
const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const integer = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function mapRunRow(row: Record<string, unknown>): RunRow {
  const fee = isObject(row.run_fee) ? row.run_fee : null;
  return {
    id: text(row.id ?? row.run_id),
    status: text(row.status),
    startedAt: text(row.started_at),
    stopReason: typeof row.stop_reason === 'string' ? row.stop_reason : null,
    inferenceCostAtomic: integer(row.inference_cost_atomic),
    computeCostAtomic: integer(row.compute_cost_atomic),
    runFee: fee === null ? null : { runKind: text(fee.run_kind), charge: text(fee.charge) },
  };
}

// A page of the run list: the runs as the data or its "runs" member, "has_more" in the pagination.
function readRunPage<T>(body: unknown, map: (row: Record<string, unknown>) => T): { runs: T[]; hasMore: boolean } {
  const data = envelopeData(body);
  const rows = Array.isArray(data) ? data : isObject(data) && Array.isArray(data.runs) ? data.runs : [];
  const pagination = isObject(body) && isObject(body.pagination) ? body.pagination : isObject(data) && isObject(data.pagination) ? data.pagination : {};
  return { runs: rows.filter(isObject).map(map), hasMore: pagination.has_more === true };
}

/** The employee's runs of the last 30 days (at most five pages), each mapped by `map`. */
export function listRecentRuns<T>(area: EmployeesArea, employeeId: string, since: string, map: (row: Record<string, unknown>) => T) {
  return listRunsSince(async (offset, limit) => {
    const result = await area.client.request({
      method: 'GET',
      base: kCloudBase,
      path: '/deployments/{id}/runs',
      pathParams: { id: employeeId },
      query: { limit, offset, started_after: since },
    });
    if (result.error !== undefined) throw prefixedError('Failed to list employee runs', result.error, result.response);
    return readRunPage(result.data, map);
  });
}

interface Costs {
  tiles: CostTiles;
  sinceLaunch: string;
}

const systemNow = () => Date.now();

type Wait = (ms: number) => Promise<void>;
const systemWait: Wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function CostStrip({
  area,
  employee,
  refreshes = 0,
  now = systemNow,
  wait = systemWait,
}: {
  area: EmployeesArea;
  employee: Employee;
  // Moves when a manual run ends: the spend is read again until its run count grows.
  refreshes?: number;
  now?: () => number;
  wait?: Wait;
}) {
  const [costs, setCosts] = useState<Costs | 'loading' | 'failed'>('loading');
  const [updating, setUpdating] = useState(false);
  // The last run count seen, per employee: the baseline of the re-reads after a manual run.
  const seen = useRef<{ id: string; count: number } | null>(null);
  useEffect(() => {
    let current = true;
    const since = new Date(now() - kThirtyDaysMs).toISOString();
    const hired = employee.runKinds !== null;
    const baseline = refreshes > 0 && seen.current?.id === employee.id ? seen.current.count : null;
    if (seen.current?.id !== employee.id) seen.current = null;
    const runs = listRecentRuns(area, employee.id, since, mapRunRow);
    const sinceLaunch = (spend: Awaited<ReturnType<typeof area.service.getSpend>>) =>
      hired ? `${spend.runCount} runs` : `${formatMicros(spend.totalMicros)} · ${spend.runCount} runs`;
    let latest: Awaited<ReturnType<typeof area.service.getSpend>> | null = null;
    const readCount = async () => {
      latest = await area.service.getSpend(employee.id);
      return latest.runCount;
    };
    if (baseline !== null) setUpdating(true);
    const counted = baseline === null ? readCount() : awaitRunCountGrowth(baseline, readCount, (ms) => (current ? wait(ms) : Promise.resolve()));
    void Promise.all([runs, counted]).then(
      ([listed]) => {
        if (!current || latest === null) return;
        seen.current = { id: employee.id, count: latest.runCount };
        setCosts({ tiles: costTiles(listed.runs, employee.runKinds, listed.truncated), sinceLaunch: sinceLaunch(latest) });
        setUpdating(false);
      },
      () => {
        if (!current) return;
        setCosts('failed');
        setUpdating(false);
      },
    );
    return () => {
      current = false;
    };
  }, [area, employee.id, employee.runKinds, now, refreshes, wait]);
  if (costs === 'loading') return null;
  if (costs === 'failed') return <p className="employee-costs">Costs unavailable</p>;
  return (
    <dl className="employee-costs employee-detail-rows" aria-label="Costs">
      <dt>Last run</dt>
      <dd>{costs.tiles.lastRun}</dd>
      <dt>Largest run</dt>
      <dd>{costs.tiles.largestRun}</dd>
      <dt>Last 30 days</dt>
      <dd>{costs.tiles.last30Days}</dd>
      <dt>Since launch</dt>
      <dd>
        {costs.sinceLaunch}
        {updating ? ' · updating…' : ''}
      </dd>
    </dl>
  );
}
