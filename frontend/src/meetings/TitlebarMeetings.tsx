// The titlebar's Meetings button, tinted by what the meetings are doing, and the detected-call prompt.
import { ButtonTooltip } from '../frame/components/Button';
import { Icon } from '../frame/icons';
import type { MeetingsArea } from './area';
import { useMeetingsArea, useMeetingState } from './hooks';
import { isProcessing } from './model';

export function meetingsButtonLabel(flags: { recording: boolean; processing: boolean; ready: boolean }): { label: string; tooltip: string; tone: string | null } {
  const label = flags.recording ? 'Recording in progress' : flags.processing ? 'Generating meeting notes' : flags.ready ? 'Transcript ready to view' : 'Meetings';
  const tone = flags.recording ? 'recording' : flags.processing ? 'processing' : flags.ready ? 'ready' : null;
  return { label, tooltip: tone !== null ? `${label} — open Meetings` : 'Meetings', tone };
}

export function TitlebarMeetingsButton({ active }: { active: boolean }) {
  const area = useMeetingsArea();
  if (area === null) return null;
  return <TitlebarMeetingsButtonOf area={area} active={active} />;
}

export function TitlebarMeetingsButtonOf({ area, active }: { area: MeetingsArea; active: boolean }) {
  const meetings = useMeetingState(area, (s) => s.meetings);
  const ready = useMeetingState(area, (s) => s.reviewReadyMeetingId !== null);
  const { label, tooltip, tone } = meetingsButtonLabel({
    recording: meetings.some((m) => m.status === 'capturing'),
    processing: meetings.some((m) => isProcessing(m.status)),
    ready,
  });
  return (
    <ButtonTooltip content={tooltip}>
      <button
        type="button"
        className={['icon-button', 'titlebar-meetings', active ? 'is-active' : '', tone !== null ? `is-${tone}` : '', tone === 'recording' ? 'meeting-recording-glow' : '']
          .filter(Boolean)
          .join(' ')}
        aria-label={label}
        aria-pressed={active}
        data-panel-button="meetings"
        onClick={() => area.togglePanel()}
      >
        <Icon name="meetings" />
        {tone !== null ? <span className={`titlebar-meetings-dot is-${tone}`} aria-hidden="true" /> : null}
      </button>
    </ButtonTooltip>
  );
}

export function TitlebarRecordPrompt() {
  const area = useMeetingsArea();
  if (area === null) return null;
  return <TitlebarRecordPromptOf area={area} />;
}

export function TitlebarRecordPromptOf({ area }: { area: MeetingsArea }) {
  const meetings = useMeetingState(area, (s) => s.meetings);
  const suggested = useMeetingState(area, (s) => s.autoDetectSuggested);
  const priming = useMeetingState(area, (s) => s.primingRequest);
  const app = useMeetingState(area, (s) => s.autoDetectSourceApp);
  if (meetings.some((m) => m.status === 'capturing') || !suggested || priming !== null) return null;
  const name = (app ?? '').trim();
  return (
    <div className="titlebar-record-prompt" role="group" aria-label="Record detected conversation">
      <span className="titlebar-record-text">
        <span>Call detected</span>
        <span className="meeting-muted">{name === '' ? 'Voice app' : name}</span>
      </span>
      <button type="button" className="btn btn-primary" onClick={() => void area.meetings.acceptAutoDetect()}>
        Take notes
      </button>
      <button type="button" className="btn btn-quiet" onClick={() => area.meetings.dismissAutoDetect()}>
        Not now
      </button>
    </div>
  );
}
