// The detail screen's "Session checkpoints" section: the deployment's checkpoints newest first on a
// timeline, more pages on demand, and the box that settles a tool call cut off mid-flight (only
// on each session's newest checkpoint: an older one's state is already superseded).
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '../frame/components/Button';
import {
  checkpointAge,
  createCheckpointCalls,
  interruptedCalls,
  newestOfEachSession,
  type Checkpoint,
  type CheckpointCalls,
  type InterruptedCall,
  type Resolution,
} from './checkpoints';
import type { EmployeesClient } from './client';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface CheckpointsPanelProps {
  client: EmployeesClient;
  deploymentId: string;
  organizationId: string;
  now?: () => number;
}

export function CheckpointsPanel(props: CheckpointsPanelProps) {
  const [open, setOpen] = useState(false);
  return (
    <section aria-label="Session checkpoints" className="employee-checkpoints">
      <h3>
        <button type="button" className="employee-checkpoints-toggle" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
          <span aria-hidden="true">{open ? '-' : '+'}</span> Session checkpoints
        </button>
      </h3>
      {open ? <CheckpointList {...props} /> : null}
    </section>
  );
}

const kButtons: [Resolution, string][] = [
  ['completed', 'Mark completed'],
  ['error', 'Mark failed'],
  ['cancelled', 'Cancel'],
];

function CheckpointList({ client, deploymentId, organizationId, now = () => Date.now() }: CheckpointsPanelProps) {
  const calls = useRef<CheckpointCalls>(createCheckpointCalls(client));
  calls.current = createCheckpointCalls(client);
  const [first, setFirst] = useState<Checkpoint[] | null>(null);
  const [more, setMore] = useState<Checkpoint[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const [moreError, setMoreError] = useState<string | null>(null);
  const [saving, setSaving] = useState<{ checkpointId: string; callId: string; status: Resolution } | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  // Answers of an earlier deployment or organisation, or of a reload since, are dropped.
  const generation = useRef(0);

  const loadFirst = useCallback(async () => {
    const mine = ++generation.current;
    setLoadError(null);
    setMoreError(null);
    try {
      const page = await calls.current.list(deploymentId, organizationId);
      if (mine !== generation.current) return;
      setFirst(page.entries);
      setMore([]);
      setCursor(page.next_cursor);
    } catch (error) {
      if (mine !== generation.current) return;
      setFirst(null);
      setMore([]);
      setCursor(null);
      setLoadError(message(error));
    }
  }, [deploymentId, organizationId]);

  useEffect(() => {
    setFirst(null);
    void loadFirst();
  }, [loadFirst]);

  const loadMore = async () => {
    if (cursor === null || loadingMore) return;
    const mine = generation.current;
    setLoadingMore(true);
    setMoreError(null);
    try {
      const page = await calls.current.list(deploymentId, organizationId, cursor);
      if (mine !== generation.current) return;
      setMore((earlier) => [...earlier, ...page.entries]);
      setCursor(page.next_cursor);
    } catch (error) {
      if (mine === generation.current) setMoreError(message(error));
    } finally {
      setLoadingMore(false);
    }
  };

  const resolve = async (checkpoint: Checkpoint, call: InterruptedCall, status: Resolution) => {
    if (saving !== null) return;
    setSaving({ checkpointId: checkpoint.checkpoint_id, callId: call.id, status });
    setRowErrors(({ [checkpoint.checkpoint_id]: _dropped, ...rest }) => rest);
    try {
      await calls.current.resolve(deploymentId, organizationId, checkpoint.session_id ?? '', call, status);
      await loadFirst();
    } catch (error) {
      setRowErrors((errors) => ({ ...errors, [checkpoint.checkpoint_id]: message(error) }));
    } finally {
      setSaving(null);
    }
  };

  if (loadError !== null) {
    return (
      <p role="alert" className="employee-checkpoints-error">
        {loadError}
      </p>
    );
  }
  if (first === null) {
    return (
      <ul className="employee-checkpoints-list" aria-label="Loading checkpoints" aria-busy="true">
        {[0, 1, 2].map((index) => (
          <li key={index} className="employee-checkpoint employee-checkpoint-placeholder" />
        ))}
      </ul>
    );
  }
  const entries = [...first, ...more];
  if (entries.length === 0) {
    return (
      <div className="employee-checkpoints-empty">
        <p>No checkpoints yet</p>
        <p>Agents write a checkpoint each time they pause for approval or hit an iteration cap.</p>
      </div>
    );
  }
  const newest = newestOfEachSession(entries);
  const at = now();
  return (
    <>
      <ol className="employee-checkpoints-list">
        {entries.map((checkpoint, index) => {
          const interrupted = newest.has(checkpoint.checkpoint_id) ? interruptedCalls(checkpoint.tool_call_state) : [];
          const busy = saving !== null && saving.checkpointId === checkpoint.checkpoint_id;
          return (
            <li
              key={`${checkpoint.checkpoint_id}-${index}`}
              className="employee-checkpoint"
              data-checkpoint={checkpoint.checkpoint_id}
              data-first={index === 0 ? 'true' : undefined}
              data-last={index === entries.length - 1 ? 'true' : undefined}
            >
              <span className="employee-checkpoint-line" aria-hidden="true" />
              <div className="employee-checkpoint-body">
                <div className="employee-checkpoint-head">
                  <code>
                    {(checkpoint.session_id ?? '').slice(0, 12)}/#{checkpoint.sequence_number ?? ''}
                  </code>
                  <span>iter {checkpoint.iteration_count ?? ''}</span>
                  <span title={checkpoint.created_at ?? ''}>{checkpointAge(checkpoint.created_at, at)}</span>
                </div>
                {checkpoint.reason !== undefined ? (
                  <p className="employee-checkpoint-reason" title={checkpoint.reason}>
                    {checkpoint.reason}
                  </p>
                ) : null}
                {interrupted.length > 0 ? (
                  <div className="employee-checkpoint-interrupted" role="group" aria-label="Interrupted tool call">
                    <strong>Interrupted tool call</strong>
                    <p>Resolve only after confirming the external side effect outcome.</p>
                    <ul>
                      {interrupted.map((call) => (
                        <li key={call.id} data-call={call.id}>
                          <span>{call.tool !== null ? `${call.id} (${call.tool})` : call.id}</span> <span>{call.status}</span>
                          {kButtons.map(([status, label]) => (
                            <Button key={status} disabled={busy} onClick={() => void resolve(checkpoint, call, status)}>
                              {saving?.callId === call.id && saving.status === status && busy ? 'Saving...' : label}
                            </Button>
                          ))}
                        </li>
                      ))}
                    </ul>
                    {rowErrors[checkpoint.checkpoint_id] !== undefined ? <p role="alert">{rowErrors[checkpoint.checkpoint_id]}</p> : null}
                  </div>
                ) : null}
              </div>
            </li>
          );
        })}
      </ol>
      {cursor !== null ? (
        <Button disabled={loadingMore} onClick={() => void loadMore()}>
          {loadingMore ? 'Loading...' : 'Load more'}
        </Button>
      ) : null}
      {moreError !== null ? <p role="alert">{moreError}</p> : null}
    </>
  );
}
