// The detail screen's task report over the last 30 days' runs: totals, the completed list, the
// failures grouped by message, and the largest run; every row opens the run detail.
import { useEffect, useState } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { kThirtyDaysMs, listRecentRuns, mapRunRow } from './CostStrip';
import type { Employee } from './records';
import { chargeText, runCharge, type RunRow } from './runCosts';
import { failureGroups, isFailedRun, servedByText, timeAgo } from './runDetail';

export interface TaskRow extends RunRow {
  statusMessage: string | null;
  servedBy: string | null;
}

export function mapTaskRow(row: Record<string, unknown>): TaskRow {
  return {
    ...mapRunRow(row),
    statusMessage: typeof row.status_message === 'string' ? row.status_message : null,
    servedBy: servedByText(row.metadata),
  };
}

const systemNow = () => Date.now();

export function RunsPanel({
  area,
  employee,
  onOpenRun,
  now = systemNow,
}: {
  area: EmployeesArea;
  employee: Employee;
  onOpenRun: (runId: string) => void;
  now?: () => number;
}) {
  const [runs, setRuns] = useState<TaskRow[] | 'loading' | 'failed'>('loading');
  const [shown, setShown] = useState<'completed' | 'failed' | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setRuns('loading');
    const since = new Date(now() - kThirtyDaysMs).toISOString();
    listRecentRuns(area, employee.id, since, mapTaskRow).then(
      (listed) => current && setRuns(listed.runs),
      () => current && setRuns('failed'),
    );
    return () => {
      current = false;
    };
  }, [area, employee.id, now]);

  const heading = <h3>Task completion · last 30 days</h3>;
  if (runs === 'loading') {
    return (
      <section aria-label="Task completion" className="employee-runs">
        {heading}
        <p>Loading…</p>
      </section>
    );
  }
  if (runs === 'failed') {
    return (
      <section aria-label="Task completion" className="employee-runs">
        {heading}
        <p>Evaluation data unavailable.</p>
      </section>
    );
  }
  const at = now();
  const completed = runs.filter((run) => run.status === 'completed');
  const failed = runs.filter((run) => isFailedRun(run.status));
  const charged = runs.map((run) => ({ run, charge: runCharge(run, employee.runKinds) }));
  let largest: { run: TaskRow; charge: number } | null = null;
  for (const entry of charged) if (entry.charge !== null && (largest === null || entry.charge > largest.charge)) largest = { run: entry.run, charge: entry.charge };
  const row = (run: TaskRow) => {
    const kind = employee.runKinds?.find((candidate) => candidate.key === run.runFee?.runKind);
    return (
      <li key={run.id} className="employee-run-row">
        <span>{timeAgo(run.startedAt, at)}</span>
        {employee.runKinds !== null && kind !== undefined ? <span> · {kind.name}</span> : null}
        <span> · {chargeText(runCharge(run, employee.runKinds))}</span>
        {run.servedBy !== null ? <span> · Served by {run.servedBy}</span> : null}
        <Button variant="quiet" onClick={() => onOpenRun(run.id)}>
          View output
        </Button>
      </li>
    );
  };
  const toggle = (which: 'completed' | 'failed') => setShown((current) => (current === which ? null : which));

  return (
    <section aria-label="Task completion" className="employee-runs">
      {heading}
      <dl className="employee-runs-totals">
        <dt>Total tasks</dt>
        <dd>{runs.length}</dd>
      </dl>
      <Button aria-pressed={shown === 'completed'} disabled={completed.length === 0} onClick={() => toggle('completed')}>
        Completed {completed.length}
      </Button>
      <Button aria-pressed={shown === 'failed'} disabled={failed.length === 0} onClick={() => toggle('failed')}>
        Failed {failed.length}
      </Button>
      {shown === 'completed' ? <ul className="employee-run-list">{completed.map(row)}</ul> : null}
      {shown === 'failed' ? (
        <ul className="employee-failure-groups">
          {failureGroups(failed).map((group) => (
            <li key={group.message}>
              <Button variant="quiet" aria-expanded={expanded === group.message} onClick={() => setExpanded((open) => (open === group.message ? null : group.message))}>
                {group.message} ×{group.runs.length}
              </Button>
              {expanded === group.message ? <ul className="employee-run-list">{group.runs.map(row)}</ul> : null}
            </li>
          ))}
        </ul>
      ) : null}
      {largest !== null ? (
        <p>
          Largest run: {chargeText(largest.charge)} ·{' '}
          <Button variant="quiet" onClick={() => onOpenRun((largest as { run: TaskRow }).run.id)}>
            {timeAgo(largest.run.startedAt, at)}
          </Button>
        </p>
      ) : null}
    </section>
  );
}
