// The row of answers every approval prompt shares, with the "approve for this task" limits form.
import { useState } from 'react';
import { buttonClass } from '../frame/components/Button';
import { grantBudgets, kLeaseHourChoices, type GrantBudgets } from './approvalModel';

export interface ApprovalActionHandlers {
  onApproveOnce: () => void;
  onApproveForTask: (durationSecs: number, budgets: GrantBudgets) => void;
  onDeny: () => void;
  onSkip: () => void;
  onStopTask: () => void;
}

export function ApprovalActionBar({
  busy,
  approveLabel,
  approveDisabled,
  leaseSummary,
  handlers,
}: {
  busy: boolean;
  approveLabel: string;
  approveDisabled: boolean;
  leaseSummary: string;
  handlers: ApprovalActionHandlers;
}) {
  const [formOpen, setFormOpen] = useState(false);
  const [hours, setHours] = useState<number>(4);
  const [maxCalls, setMaxCalls] = useState('100');
  const [maxSpend, setMaxSpend] = useState('');
  const approveOff = busy || approveDisabled;
  return (
    <div className="approval-actions">
      {formOpen ? (
        <div className="approval-lease-form">
          <p>
            Allow <strong>{leaseSummary}</strong> to run without further prompts for this task, within these limits:
          </p>
          <label>
            Duration
            <select value={hours} disabled={busy} onChange={(event) => setHours(Number(event.target.value))}>
              {kLeaseHourChoices.map((choice) => (
                <option key={choice} value={choice}>{`${choice}h`}</option>
              ))}
            </select>
          </label>
          <label>
            Max calls
            <input
              type="number"
              min={1}
              value={maxCalls}
              disabled={busy}
              onChange={(event) => setMaxCalls(event.target.value)}
            />
          </label>
          <label>
            Max spend
            <input
              type="number"
              step={0.01}
              placeholder="none"
              value={maxSpend}
              disabled={busy}
              onChange={(event) => setMaxSpend(event.target.value)}
            />
            USDC
          </label>
          <button
            type="button"
            disabled={approveOff}
            onClick={() => handlers.onApproveForTask(hours * 3600, grantBudgets(maxCalls, maxSpend))}
          >
            Grant &amp; approve
          </button>
          <p className="approval-note">You can inspect or revoke this lease at any time from the thread's capability panel.</p>
        </div>
      ) : null}
      <div className="approval-action-row">
        <button type="button" className={buttonClass('danger')} title="Deny this action and stop the whole task" disabled={busy} onClick={handlers.onStopTask}>
          Stop task
        </button>
        <span className="approval-action-spacer" />
        <button type="button" title="Continue the task without this action" disabled={busy} onClick={handlers.onSkip}>
          Skip action
        </button>
        <button type="button" title="Deny this action; the agent adapts and continues" disabled={busy} onClick={handlers.onDeny}>
          Deny
        </button>
        <button
          type="button"
          title="Pre-approve matching actions for this task, with limits you set"
          disabled={approveOff}
          onClick={() => setFormOpen((open) => !open)}
        >
          Approve for this task…
        </button>
        <button type="button" className={buttonClass('primary')} data-testid="approval-approve-once" disabled={approveOff} onClick={handlers.onApproveOnce}>
          {approveLabel}
        </button>
      </div>
    </div>
  );
}
