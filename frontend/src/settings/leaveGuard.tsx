// The settings panel's leave guard, apart from the frame so the shell's panel close can ask with it
// before the settings sections have loaded.
import { createContext, useContext, useEffect } from 'react';
import { AlertDialog } from '../frame/components/Dialog';

// A body may hold something the user would lose by leaving (the vault's unsaved recovery key): it
// sets a leave guard, the text the frame asks with before another section is shown, and which the
// panel's close asks too.
let leaveGuardText: string | null = null;
export const settingsLeaveText = () => leaveGuardText;
export const setLeaveGuardText = (text: string | null) => {
  leaveGuardText = text;
};
export const LeaveGuardContext = createContext<(text: string | null) => void>(() => undefined);
export function useSettingsLeaveGuard(text: string | null) {
  const setGuard = useContext(LeaveGuardContext);
  useEffect(() => {
    setGuard(text);
    return () => setGuard(null);
  }, [setGuard, text]);
}

export function LeaveGuardDialog({ text, onStay, onLeave }: { text: string; onStay: () => void; onLeave: () => void }) {
  return (
    <AlertDialog title="Leave without saving?" onClose={onStay}>
      <p>{text}</p>
      <div className="settings-dialog-actions">
        <button type="button" onClick={onStay}>
          Stay
        </button>
        <button type="button" className="danger" onClick={onLeave}>
          Leave
        </button>
      </div>
    </AlertDialog>
  );
}
