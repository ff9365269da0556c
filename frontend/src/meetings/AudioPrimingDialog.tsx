// The one-time acknowledgment before the first capture: what is recorded and that others are not
// told automatically.
import { Dialog } from '../frame/components/Dialog';
import { useMeetingsArea, useMeetingState } from './hooks';
import type { MeetingsArea } from './area';

export function AudioPrimingDialog() {
  const area = useMeetingsArea();
  if (area === null) return null;
  return <AudioPrimingDialogOf area={area} />;
}

export function AudioPrimingDialogOf({ area }: { area: MeetingsArea }) {
  const request = useMeetingState(area, (s) => s.primingRequest);
  if (request === null) return null;
  const store = area.meetings;
  return (
    <Dialog title="Before we start recording" onClose={() => void store.cancelPriming()} backdropCloses className="modal audio-priming-dialog">
      <p>Tavro captures both sides of the conversation so notes cover what everyone said. Your system will ask for permission next.</p>
      <dl className="audio-priming-rows">
        <dt>System audio</dt>
        <dd>Records what the other participants say through your speakers.</dd>
        <dt>Microphone</dt>
        <dd>Records your voice. Audio is transcribed and never stored.</dd>
      </dl>
      <p className="meeting-hint">
        Recording happens locally — other participants aren&apos;t automatically notified. Please let them know you&apos;re taking notes; some regions require everyone&apos;s consent.
      </p>
      <div className="meeting-dialog-actions">
        <button type="button" className="btn btn-secondary" onClick={() => void store.cancelPriming()}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={() => void store.confirmPriming()}>
          Continue
        </button>
      </div>
    </Dialog>
  );
}
