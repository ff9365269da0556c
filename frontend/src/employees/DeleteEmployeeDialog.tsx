// The detail screen's "Delete": the deployment goes, and the employee's past chats either stay
// under an archived row or go with it. While it runs nothing closes the dialog.
import { useState } from 'react';
import { AlertDialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface DeleteEmployeeDialogProps {
  area: Pick<EmployeesArea, 'roster'>;
  employee: { id: string; name: string };
  // Another action of the screen is running: deleting waits for it.
  blocked?: boolean;
  // Tells the screen a deletion runs (true) or ended (false).
  onPending?: (pending: boolean) => void;
  onClose: () => void;
  onDeleted: () => void;
  // The deployment went but the wipe of its chats failed: they stay under the archived row.
  onChatsKept?: () => void;
}

// What the screen says once the deployment went and its chats could not be wiped.
export function ChatsKeptDialog({ name, onClose }: { name: string; onClose: () => void }) {
  return (
    <AlertDialog title={`${name} was deleted`} onClose={onClose}>
      <p role="alert" className="employees-error">
        {`The cloud deployment was removed, but the past chats with ${name} could not be. They stay under its archived row in the sidebar: open it and choose "Remove permanently" to try again.`}
      </p>
      <Button variant="primary" onClick={onClose}>
        Close
      </Button>
    </AlertDialog>
  );
}

export function DeleteEmployeeDialog({ area, employee, blocked = false, onPending, onClose, onDeleted, onChatsKept }: DeleteEmployeeDialogProps) {
  const [wipeChats, setWipeChats] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async () => {
    if (deleting || blocked) return;
    setDeleting(true);
    setError(null);
    onPending?.(true);
    try {
      const outcome = await area.roster.deleteEmployee(employee.id, { wipeChats });
      onPending?.(false);
      if (outcome.chatsKept) onChatsKept?.();
      else onDeleted();
    } catch (failure) {
      onPending?.(false);
      setError(errorText(failure));
      setDeleting(false);
    }
  };

  return (
    <AlertDialog title={`Delete ${employee.name}?`} onClose={onClose} dismissible={!deleting} backdropCloses={!deleting}>
      <p>
        {wipeChats
          ? `The cloud deployment and all chats with ${employee.name} will be permanently removed. This cannot be undone.`
          : `The cloud deployment will be removed. Past chats with ${employee.name} stay in your sidebar under an archived row so you can still read them.`}
      </p>
      <label className="employee-delete-wipe">
        <input type="checkbox" checked={wipeChats} disabled={deleting} onChange={(event) => setWipeChats(event.target.checked)} />
        Also remove past chats with this employee
      </label>
      <p className="employee-detail-hint">Default keeps chats; check to wipe them with the deployment.</p>
      {error !== null ? (
        <p role="alert" className="employees-error">
          {error}
        </p>
      ) : null}
      <Button disabled={deleting} onClick={onClose}>
        Cancel
      </Button>
      <Button variant="danger" disabled={deleting || blocked} onClick={() => void run()}>
        {deleting ? 'Deleting...' : 'Delete'}
      </Button>
    </AlertDialog>
  );
}
