// An employee conversation's messages that wait for the employee, under the chat, and the header's
// line about the version it serves.
import { useEffect, useState } from 'react';
import type { ChatMessage } from '../../conversations/messages';
import type { EmployeeQueueActions, EmployeeQueueRow } from '../chatTurns';

export interface EmployeeQueuePort extends EmployeeQueueActions {
  rows: (conversationId: string) => EmployeeQueueRow[];
  subscribe: (listener: () => void) => () => void;
}

const kOtherDevice = 'A message sent from another device';
const kServingEveryMs = 15_000;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function useRows(port: EmployeeQueuePort, conversationId: string): EmployeeQueueRow[] {
  const [rows, setRows] = useState(() => port.rows(conversationId));
  useEffect(() => {
    setRows(port.rows(conversationId));
    return port.subscribe(() => setRows(port.rows(conversationId)));
  }, [port, conversationId]);
  return rows;
}

export function WaitingTasksPanel(props: { port: EmployeeQueuePort; conversationId: string; messages: readonly ChatMessage[] }) {
  const { port, conversationId, messages } = props;
  const rows = useRows(port, conversationId);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [editing, setEditing] = useState<{ taskId: string; text: string } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (rows.length === 0) return null;

  const act = async (taskId: string, action: () => Promise<void>) => {
    setBusy((current) => new Set(current).add(taskId));
    setFailure(null);
    try {
      await action();
      return true;
    } catch (error) {
      setFailure(errorText(error));
      return false;
    } finally {
      setBusy((current) => {
        const next = new Set(current);
        next.delete(taskId);
        return next;
      });
    }
  };

  return (
    <section className="employee-queue" aria-label={`Waiting to start (${rows.length})`}>
      <h3>Waiting to start ({rows.length})</h3>
      <ol>
        {rows.map((row) => {
          const local = messages.find((message) => message.employeeTaskId === row.taskId);
          const text = local?.content ?? kOtherDevice;
          const files = (local?.files ?? []).map((file) => file.name).join(', ');
          const disabled = busy.has(row.taskId);
          const editingThis = editing?.taskId === row.taskId;
          return (
            <li key={row.taskId}>
              {editingThis ? (
                <div className="employee-queue-edit">
                  <textarea
                    rows={2}
                    aria-label="Change message"
                    value={editing.text}
                    onChange={(event) => setEditing({ taskId: row.taskId, text: event.target.value })}
                  />
                  <button
                    type="button"
                    disabled={disabled || editing.text.trim() === ''}
                    onClick={() =>
                      void act(row.taskId, () => port.change(conversationId, row.taskId, editing.text.trim())).then((done) => {
                        if (done) setEditing(null);
                      })
                    }
                  >
                    Save
                  </button>
                  <button type="button" disabled={disabled} onClick={() => setEditing(null)}>
                    Cancel
                  </button>
                </div>
              ) : (
                <span className="employee-queue-text" title={local === undefined ? kOtherDevice : undefined}>
                  {text}
                </span>
              )}
              {files !== '' ? <span className="employee-queue-files">{files}</span> : null}
              {row.holdLabel !== null ? <span className="employee-queue-hold">{row.holdLabel}</span> : null}
              {row.canRetry ? (
                <button type="button" disabled={disabled} onClick={() => void act(row.taskId, () => port.retry(conversationId, row.taskId))}>
                  Retry
                </button>
              ) : null}
              {local !== undefined && !editingThis ? (
                <button type="button" disabled={disabled} onClick={() => setEditing({ taskId: row.taskId, text: local.content })}>
                  Change
                </button>
              ) : null}
              <button type="button" disabled={disabled} onClick={() => void act(row.taskId, () => port.remove(conversationId, row.taskId))}>
                Remove
              </button>
            </li>
          );
        })}
      </ol>
      {failure !== null ? (
        <p className="employee-queue-failure" role="alert">
          {failure}
        </p>
      ) : null}
    </section>
  );
}

// Read while the pane is active, again 15 s after each read ends; a failed read shows nothing.
export function useServingLine(read: ((employeeId: string, signal: AbortSignal) => Promise<string | null>) | undefined, employeeId: string | null, active: boolean) {
  const [line, setLine] = useState<string | null>(null);
  useEffect(() => {
    setLine(null);
    if (read === undefined || employeeId === null || !active) return;
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const tick = async () => {
      let next: string | null = null;
      try {
        next = await read(employeeId, controller.signal);
      } catch {
        next = null;
      }
      if (controller.signal.aborted) return;
      setLine(next);
      timer = setTimeout(() => void tick(), kServingEveryMs);
    };
    void tick();
    return () => {
      controller.abort();
      if (timer !== null) clearTimeout(timer);
    };
  }, [read, employeeId, active]);
  return line;
}
