// The view of an employee that was deleted but kept as an archived row: its past chats stay
// readable, and "Remove permanently" deletes them with the row.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { AlertDialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { modeLabel } from './presentation';
import './employees.css';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function deletedAt(iso: string): string {
  const at = Date.parse(iso);
  return Number.isFinite(at) ? new Date(at).toLocaleString() : 'earlier';
}

export function ArchivedEmployeeView({ area, employeeId, onClose }: { area: EmployeesArea; employeeId: string; onClose: () => void }) {
  useStore(area.roster.view);
  const employee = area.roster.archivedById(employeeId);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !confirming && !removing) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [confirming, removing, onClose]);
  if (employee === undefined) {
    return (
      <section className="archived-employee" aria-label="Archived employee">
        <p>This archived employee is no longer available.</p>
        <Button onClick={onClose}>Close</Button>
      </section>
    );
  }
  const chats = area.history?.store.conversations().filter((conversation) => conversation.employeeId === employeeId) ?? [];
  const plural = chats.length === 1 ? '' : 's';
  const remove = async () => {
    setRemoving(true);
    setError(null);
    try {
      await area.roster.removePermanently(employeeId);
      setConfirming(false);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRemoving(false);
    }
  };
  return (
    <section className="archived-employee" aria-labelledby="archived-employee-name">
      <header>
        <span className="employee-avatar" aria-hidden="true" style={{ width: 44, height: 44 }}>
          {employee.name.trim().charAt(0).toUpperCase() || '?'}
        </span>
        <div>
          <h2 id="archived-employee-name">
            {employee.name} <span className="employee-tag">Archived</span>
          </h2>
          <p>
            {modeLabel({ mode: employee.mode as never, runKinds: null })} · Deleted {deletedAt(employee.archivedAt)}
          </p>
        </div>
        <Button onClick={onClose}>Close</Button>
      </header>
      <h3>Past chats</h3>
      {chats.length === 0 ? (
        <p>No chats with this employee.</p>
      ) : (
        <ul className="employee-threads">
          {chats.map((chat) => (
            <li key={chat.id}>
              <button
                type="button"
                className="employee-thread"
                onClick={() => {
                  void area.history?.threads.selectThread(chat.id, 'chat', { initiatedByUser: true });
                  onClose();
                }}
              >
                {chat.title}
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3>Remove permanently</h3>
      <p>Drops {employee.name} from your sidebar and permanently deletes all chats with them. This cannot be undone.</p>
      <Button variant="danger" onClick={() => setConfirming(true)}>
        Remove permanently
      </Button>
      {confirming ? (
        <AlertDialog title={`Permanently remove ${employee.name}?`} onClose={() => setConfirming(false)} dismissible={!removing}>
          <p>
            The archived row and {chats.length} past chat{plural} will be deleted from your sidebar. This cannot be undone.
          </p>
          {error !== null ? (
            <p className="employees-error" role="alert">
              {error}
            </p>
          ) : null}
          <Button onClick={() => setConfirming(false)} disabled={removing}>
            Cancel
          </Button>
          <Button variant="danger" onClick={() => void remove()} disabled={removing}>
            {removing ? 'Removing...' : 'Remove permanently'}
          </Button>
        </AlertDialog>
      ) : null}
    </section>
  );
}
