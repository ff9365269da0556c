// One pending approval of the conversation shown, under its messages. It can answer only a
// request this run of the page is still waiting on; older ones just say when they lapse.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { ApprovalActionBar } from './ApprovalActionBar';
import { elapsedText, localDateTime, proposalForCapability, type ContinuationView } from './approvalModel';
import { grantThenApprove, useApprovalsArea, type ApprovalsArea } from './area';
import type { ResponseAnswer } from './approvalsStore';
import './approvals.css';

const kCardTag = '[ApprovalRequestCard]';

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function ApprovalRequestCard({ view, area }: { view: ContinuationView; area: ApprovalsArea }) {
  const now = useNow();
  const [busy, setBusy] = useState(false);
  const live = useStore(area.approvals.store, () => area.approvals.liveFor(view.approvalId));
  const capability = view.requestedCapability;
  const proposal = proposalForCapability(capability, typeof capability.skillSlug === 'string' && capability.skillSlug !== '' ? capability.skillSlug : null);

  const answer = async (reply: ResponseAnswer) => {
    if (live === undefined) return;
    setBusy(true);
    try {
      await area.approvals.respond(live.requestId, reply);
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    await answer({ approved: false });
    try {
      await area.stopTask(view.taskId);
    } catch (error) {
      console.error(`${kCardTag} Failed to stop task:`, error);
    }
  };

  const details = [`${capability.route} · ${capability.publisherSlug}/${capability.toolName}`];
  if (capability.command !== undefined) details.push(capability.command);
  if (capability.host !== undefined) details.push(capability.host);
  if (capability.target !== undefined) details.push(`account/resource: ${capability.target}`);

  return (
    <article className="approval-card ui-card ui-card-warning" data-approval-id={view.approvalId}>
      <header className="approval-card-header ui-card-head">
        <strong>Approval needed</strong>
        {capability.isDestructive ? <span className="ui-badge ui-badge-danger">destructive</span> : null}
        <span className={capability.operationClass === 'high-risk' ? 'ui-badge ui-badge-warning' : 'ui-badge'}>{capability.operationClass}</span>
        <span className="approval-card-elapsed">pending for {elapsedText(view.createdAt, now)}</span>
      </header>
      <p>{capability.description !== '' ? capability.description : `${capability.publisherSlug}/${capability.toolName}`}</p>
      <p className="mono">{details.join(' · ')}</p>
      <p>
        {capability.operationClass === 'high-risk'
          ? 'High-risk operations require an explicit decision — no lease covers them unless you opt in.'
          : 'No active capability lease for this task covers this operation.'}
      </p>
      <p>
        {view.blockedScope === 'linear'
          ? 'The task is paused until you decide.'
          : 'Unrelated work in this task is continuing while this action waits.'}
      </p>
      {proposal.predicates === null ? (
        <p className="approval-note" data-testid="approval-once-only">
          No task lease can be scoped to this action: approving it for the task approves it once.
        </p>
      ) : null}
      {live === undefined ? (
        <p className="approval-card-stale">
          This request is no longer resolvable from here (it belongs to an earlier app session). It expires automatically at{' '}
          {localDateTime(view.expiresAt)}.
        </p>
      ) : (
        <ApprovalActionBar
          busy={busy}
          approveLabel="Approve once"
          approveDisabled={false}
          leaseSummary={proposal.summary}
          handlers={{
            onApproveOnce: () => void answer({ approved: true }),
            onDeny: () => void answer({ approved: false }),
            onSkip: () => void answer({ approved: false, skipped: true }),
            onStopTask: () => void stop(),
            onApproveForTask: (durationSecs, budgets) =>
              void grantThenApprove(
                area,
                kCardTag,
                { conversationId: view.taskId, summary: proposal.summary, predicates: proposal.predicates },
                durationSecs,
                budgets,
                () => answer({ approved: true }),
              ),
          }}
        />
      )}
    </article>
  );
}

// Every pending approval of one conversation but the one a prompt dialog shows.
export function ApprovalCards({ conversationId }: { conversationId: string }) {
  const area = useApprovalsArea();
  if (area === null) return null;
  return <ApprovalCardList area={area} conversationId={conversationId} />;
}

function ApprovalCardList({ area, conversationId }: { area: ApprovalsArea; conversationId: string }) {
  useStore(area.approvals.store);
  const pending = area.approvals.cardsForTask(conversationId);
  return (
    <div className="approval-cards">
      {pending.map((view) => (
        <ApprovalRequestCard key={view.approvalId} view={view} area={area} />
      ))}
    </div>
  );
}
