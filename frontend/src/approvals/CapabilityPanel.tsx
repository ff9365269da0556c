// What runs without a prompt in one conversation: the bar under its messages and the lease panel
// it opens, with the conversation's authorization history.
import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { Invoke } from '../bridge/invoke';
import {
  auditText,
  leaseBadge,
  leaseUseLine,
  localDateTime,
  predicatesSummary,
  type AuditEntry,
  type CapabilityLease,
} from './approvalModel';
import { useApprovalsArea, type ApprovalsArea } from './area';
import './approvals.css';

const kPanelTag = '[CapabilityLeasePanel]';

export function CapabilityLeasePanel({ invoke, conversationId }: { invoke: Invoke; conversationId: string }) {
  const [leases, setLeases] = useState<CapabilityLease[]>([]);
  const [audit, setAudit] = useState<AuditEntry[]>([]);
  const [revoking, setRevoking] = useState<string | null>(null);
  const now = Date.now();

  const load = useCallback(async () => {
    await Promise.all([
      invoke<CapabilityLease[]>('list_capability_leases', { conversationId })
        .then(setLeases)
        .catch((error: unknown) => {
          console.error(`${kPanelTag} Failed to load leases:`, error);
          setLeases([]);
        }),
      invoke<AuditEntry[]>('list_authorization_audit', { conversationId, limit: 50 })
        .then(setAudit)
        .catch((error: unknown) => {
          console.error(`${kPanelTag} Failed to load audit:`, error);
          setAudit([]);
        }),
    ]);
  }, [invoke, conversationId]);
  useEffect(() => void load(), [load]);

  const revoke = async (leaseId: string) => {
    if (revoking !== null) return;
    setRevoking(leaseId);
    try {
      await invoke('revoke_capability_lease', { leaseId });
      await load();
    } catch (error) {
      console.error(`${kPanelTag} Failed to revoke lease:`, error);
    } finally {
      setRevoking(null);
    }
  };

  return (
    <div className="capability-panel">
      <h3>Capability leases</h3>
      {leases.length === 0 ? (
        <p>No capability leases for this task. Approve an action "for this task" to create one.</p>
      ) : (
        <ul className="capability-leases">
          {leases.map((lease) => {
            const badge = leaseBadge(lease, now);
            return (
              <li key={lease.id} data-lease-id={lease.id}>
                <span>{lease.label}</span>{' '}
                <span className={badge === 'active' ? 'ui-badge ui-badge-success' : 'ui-badge'} data-testid="capability-lease-badge">
                  {badge}
                </span>
                {badge === 'active' ? (
                  <button
                    type="button"
                    data-testid="capability-lease-revoke"
                    disabled={revoking !== null}
                    onClick={() => void revoke(lease.id)}
                  >
                    {revoking === lease.id ? 'Revoking…' : 'Revoke now'}
                  </button>
                ) : null}
                <div>{predicatesSummary(lease.predicates ?? {})}</div>
                <div>{leaseUseLine(lease)}</div>
              </li>
            );
          })}
        </ul>
      )}
      <h3>Authorization history</h3>
      {audit.length === 0 ? (
        <p>No authorization events recorded for this task yet.</p>
      ) : (
        <ul className="capability-history">
          {audit.map((entry, index) => (
            <li key={`${entry.createdAt}-${index}`}>
              <span className="mono">{localDateTime(entry.createdAt)}</span> {auditText(entry)}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function TaskCapabilityBar({ conversationId }: { conversationId: string }) {
  const area = useApprovalsArea();
  if (area === null) return null;
  return <CapabilityBar area={area} conversationId={conversationId} />;
}

export function CapabilityBar({ area, conversationId }: { area: ApprovalsArea; conversationId: string }) {
  useStore(area.approvals.store);
  const pendingCount = area.approvals.pendingForTask(conversationId).length;
  const status = area.approvals.statusLine(conversationId);
  const [leaseCount, setLeaseCount] = useState(0);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let cancelled = false;
    area
      .invoke<CapabilityLease[]>('list_capability_leases', { conversationId })
      .then((leases) => !cancelled && setLeaseCount(leases.length))
      .catch(() => !cancelled && setLeaseCount(0));
    return () => {
      cancelled = true;
    };
  }, [area, conversationId, pendingCount]);

  if (status === null && leaseCount === 0 && !open) return null;
  return (
    <div className="capability-bar-wrap">
      <div className="capability-bar">
        {status !== null ? (
          <span>
            <span className="status-dot status-dot-warning pulsing" /> {status}
          </span>
        ) : (
          <span>Task capabilities</span>
        )}
        <button type="button" onClick={() => setOpen((value) => !value)}>
          {open ? 'Hide capabilities' : 'Capabilities'}
        </button>
      </div>
      {open ? <CapabilityLeasePanel invoke={area.invoke} conversationId={conversationId} /> : null}
    </div>
  );
}
