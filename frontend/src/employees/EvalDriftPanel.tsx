// "Eval drift" under an employee's eval gate: the last evaluation run against the apply baseline,
// its left edge coloured by the direction of the change.
import { useEffect, useState } from 'react';
import type { EmployeesArea } from './area';
import { changeBadge, driftDirection, driftView, readEvalDrift, type EvalDrift } from './evalDrift';
import './evalDrift.css';

const kArrows = { up: '↑', down: '↓', flat: '→' } as const;

function Figure({ label, current, baseline, delta, lowerIsBetter }: { label: string; current: number | null; baseline: number | null; delta: number | null; lowerIsBetter: boolean }) {
  const badge = changeBadge(delta, lowerIsBetter);
  return (
    <div className="employee-drift-figure" data-figure={label}>
      <span className="employee-drift-label">{label}</span>
      <strong>{current === null ? '-' : current}</strong>
      {baseline !== null ? <span className="employee-drift-from">from {baseline}</span> : null}
      {badge !== null ? (
        <span className="employee-drift-badge" data-tone={badge.tone} data-arrow={badge.arrow} aria-label={`Delta ${badge.text}`} title={badge.text}>
          <span aria-hidden="true">{kArrows[badge.arrow]}</span>
          {badge.amount}
        </span>
      ) : null}
    </div>
  );
}

export function EvalDriftPanel({ area, organizationId, deploymentId }: { area: Pick<EmployeesArea, 'client'>; organizationId: string; deploymentId: string }) {
  const [state, setState] = useState<{ key: string; drift: EvalDrift | null; error: string | null } | null>(null);
  const key = `${organizationId}\n${deploymentId}`;

  useEffect(() => {
    const controller = new AbortController();
    setState(null);
    readEvalDrift(area.client, organizationId, deploymentId, controller.signal).then(
      (drift) => {
        if (!controller.signal.aborted) setState({ key, drift, error: null });
      },
      (error: unknown) => {
        if (!controller.signal.aborted) setState({ key, drift: null, error: error instanceof Error ? error.message : String(error) });
      },
    );
    return () => controller.abort();
  }, [area.client, organizationId, deploymentId, key]);

  const current = state?.key === key ? state : null;
  const drift = current?.drift ?? null;
  const view = drift === null ? null : driftView(drift);
  return (
    <section aria-label="Eval drift" className="employee-drift" data-direction={driftDirection(drift)}>
      <header className="employee-drift-header">
        <h4>Eval drift</h4>
        <span className="employee-drift-subtitle">Last run vs apply baseline</span>
        {drift?.currentRunId != null ? <code title={drift.currentRunId}>{drift.currentRunId.slice(0, 8)}</code> : null}
      </header>
      {current === null ? <div className="employee-drift-placeholder" role="status" aria-label="Loading eval drift" /> : null}
      {current?.error != null ? <p role="alert">{current.error}</p> : null}
      {view?.kind === 'noBaseline' ? (
        <>
          <p>
            <strong>No baseline captured</strong>
          </p>
          <p className="employee-drift-message">{view.message}</p>
        </>
      ) : null}
      {view?.kind === 'baselineReady' ? (
        <>
          <p>
            <strong>Baseline ready</strong>
          </p>
          <p className="employee-drift-message">{view.message}</p>
        </>
      ) : null}
      {view?.kind === 'figures' && drift !== null ? (
        <>
          <div className="employee-drift-figures">
            <Figure label="Passed" current={drift.currentPassed} baseline={drift.baseline?.passed ?? null} delta={drift.passedDelta} lowerIsBetter={false} />
            <Figure label="Failed" current={drift.currentFailed} baseline={drift.baseline?.failed ?? null} delta={drift.failedDelta} lowerIsBetter />
          </div>
          {view.message !== null ? <p className="employee-drift-message">{view.message}</p> : null}
        </>
      ) : null}
    </section>
  );
}
