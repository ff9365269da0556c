// The meetings panel: header, capture bar with its level meter, banners, the error banner, the
// transcript search and upcoming events, then the list beside the selected meeting, or the settings.
import { useEffect, useState } from 'react';
import { AlertDialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';
import type { MeetingsArea } from './area';
import { useClock, useMeetingsArea, useMeetingState } from './hooks';
import { MeetingDetailView } from './MeetingDetailView';
import { MeetingSettingsView } from './MeetingSettingsView';
import { TranscriptSearchView } from './TranscriptSearchView';
import { UpcomingEventsView } from './UpcomingEventsView';
import {
  dayLabel,
  formatDuration,
  isProcessing,
  isReadyToReview,
  isRunningNow,
  kStatusLabels,
  meetingDisplayTitle,
  processingBannerText,
  readyBannerText,
  timeOfDay,
  type Meeting,
} from './model';
import { kCaptureNotBuiltText } from './meetingStore';
import './meetings.css';

export function meterBarHeight(index: number, level: number, capturing: boolean): number {
  if (!capturing) return 4;
  return Math.max(3, Math.min(22, 3 + level * 26 * (0.6 + 0.4 * Math.sin((index + 1) * 1.7))));
}

export function chipTone(meeting: Meeting): 'processing' | 'ready' | 'failed' | 'plain' {
  if (isProcessing(meeting.status)) return 'processing';
  if (isReadyToReview(meeting.status)) return 'ready';
  return meeting.status === 'failed' ? 'failed' : 'plain';
}

export function MeetingsPanel() {
  const area = useMeetingsArea();
  if (area === null) return null;
  return <MeetingsPanelOf area={area} />;
}

export function MeetingsPanelOf({ area }: { area: MeetingsArea }) {
  const store = area.meetings;
  const meetings = useMeetingState(area, (s) => s.meetings);
  const active = useMeetingState(area, (s) => s.activeMeeting);
  const level = useMeetingState(area, (s) => s.captureLevel);
  const micLost = useMeetingState(area, (s) => s.micCaptureLost);
  const error = useMeetingState(area, (s) => s.error);
  const priming = useMeetingState(area, (s) => s.primingRequest);
  const reviewId = useMeetingState(area, (s) => s.reviewReadyMeetingId);
  const [title, setTitle] = useState('');
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const [askDelete, setAskDelete] = useState<Meeting | null>(null);
  const [deleting, setDeleting] = useState(false);
  const desktop = store.desktop();
  const [built, setBuilt] = useState(true);

  useEffect(() => {
    void store.loadMeetings();
    let live = true;
    void store.captureBuilt().then((answer) => {
      if (live) setBuilt(answer);
    });
    return () => {
      live = false;
    };
  }, [store]);

  const capturing = meetings.find((m) => m.status === 'capturing') ?? null;
  const live = capturing ?? meetings.find((m) => m.status === 'pending_capture') ?? null;
  const processing = meetings.find((m) => isProcessing(m.status)) ?? null;
  const reviewReady = reviewId === null ? null : (meetings.find((m) => m.id === reviewId) ?? null);
  const now = useClock((live !== null && isRunningNow(live)) || (active !== null && isRunningNow(active)), store.now);

  const open = (meeting: Meeting) => {
    store.acknowledgeReviewReady(meeting.id);
    void store.setActiveMeeting(meeting);
  };

  const start = async () => {
    if (!desktop || !built || starting || priming !== null || live !== null) return;
    setStarting(true);
    try {
      const typed = title.trim();
      store.dismissAutoDetect();
      // The title stays in the field until a capture runs: a cancelled or refused start keeps it.
      if (await store.startNewMeeting({ title: typed === '' ? `Meeting ${timeOfDay(store.now())}` : typed, sourceApp: 'Manual' })) setTitle('');
    } catch (failure) {
      console.warn('[meeting] creating a meeting failed:', failure);
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    if (capturing === null) return;
    setStopping(true);
    try {
      await store.stopByUser(capturing);
      store.resetAutoDetectDismissal();
    } catch (failure) {
      console.warn('[meeting] stopping the capture failed:', failure);
    } finally {
      setStopping(false);
    }
  };

  const confirmDelete = async () => {
    if (askDelete === null) return;
    setDeleting(true);
    try {
      await store.deleteMeeting(askDelete);
    } finally {
      setDeleting(false);
    }
    if (store.get().error === null) setAskDelete(null);
  };

  let button;
  if (capturing !== null) {
    button = (
      <button type="button" className="meeting-capture-button is-stop" aria-label="Stop capture" title={desktop ? 'Stop capture' : 'Desktop runtime required'} disabled={!desktop || stopping} onClick={() => void stop()}>
        <Icon name="stop" />
      </button>
    );
  } else if (live !== null) {
    button = (
      <button type="button" className="meeting-capture-button" aria-label="Starting capture" title="Starting capture" disabled>
        <Icon name="meetings" />
      </button>
    );
  } else {
    button = (
      <button
        type="button"
        className="meeting-capture-button has-label"
        aria-label="Start capture"
        title={!desktop ? 'Desktop runtime required' : built ? 'Start capture' : kCaptureNotBuiltText}
        disabled={!desktop || !built || starting || priming !== null}
        onClick={() => void start()}
      >
        <Icon name="meetings" />
        <span>Start</span>
      </button>
    );
  }

  return (
    <div className="meetings-panel">
      <div className="meetings-header">
        <div>
          <h3>Meetings</h3>
          <p className="meetings-count">{`${meetings.length} saved`}</p>
        </div>
        <button
          type="button"
          className={`icon-button${showSettings ? ' is-active' : ''}`}
          aria-label="Meeting settings"
          title="Meeting settings"
          aria-pressed={showSettings}
          onClick={() => setShowSettings(!showSettings)}
        >
          <Icon name="settings" />
        </button>
      </div>

      <div className="meetings-capture-bar">
        <div className="meeting-meter" aria-hidden="true">
          {Array.from({ length: 7 }, (_, i) => (
            <span key={i} className="meeting-meter-bar" style={{ height: `${meterBarHeight(i, level, capturing !== null)}px` }} />
          ))}
        </div>
        <input
          className="meeting-title-input"
          placeholder="Meeting title"
          aria-label="Meeting title"
          value={title}
          disabled={live !== null}
          onChange={(event) => setTitle(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void start();
          }}
        />
        {button}
      </div>
      {live !== null ? (
        <div className="meeting-live-line">
          <span className={`meeting-dot ${live.status === 'capturing' ? 'is-recording' : 'is-pending'}`} />
          <span>{live.status === 'capturing' ? 'Recording' : 'Starting capture'}</span>
          <span className="meeting-duration">{formatDuration(live, now)}</span>
          <span className="meeting-live-title">{meetingDisplayTitle(live)}</span>
        </div>
      ) : null}
      {desktop && !built && live === null ? <p className="meeting-muted meeting-unbuilt">{kCaptureNotBuiltText}</p> : null}
      {capturing !== null && micLost ? <p className="meeting-mic-lost">Microphone disconnected — reconnecting…</p> : null}

      {processing !== null ? (
        <div className="meeting-banner is-processing">
          <span>{`${processingBannerText(processing.status)} for ${meetingDisplayTitle(processing)}`}</span>
          <button type="button" className="btn btn-secondary" onClick={() => open(processing)}>
            View transcript
          </button>
        </div>
      ) : reviewReady !== null ? (
        <div className="meeting-banner is-ready">
          <span>{`${readyBannerText(reviewReady.status)} for ${meetingDisplayTitle(reviewReady)}`}</span>
          <button type="button" className="btn btn-secondary" onClick={() => open(reviewReady)}>
            Open
          </button>
        </div>
      ) : null}

      {error !== null ? (
        <div className="meeting-error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss error" title="Dismiss error" onClick={() => store.clearError()}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}

      {!showSettings ? (
        <>
          <TranscriptSearchView area={area} />
          <UpcomingEventsView area={area} />
        </>
      ) : null}

      {showSettings ? (
        <MeetingSettingsView area={area} />
      ) : (
        <div className="meetings-body">
          <ul className="meetings-list" aria-label="Saved meetings">
            {meetings.length === 0 ? <li className="meetings-empty">No meetings saved.</li> : null}
            {meetings.map((meeting) => (
              <li key={meeting.id}>
                <button
                  type="button"
                  className={`meeting-row${active?.id === meeting.id ? ' is-selected' : ''}`}
                  aria-current={active?.id === meeting.id ? 'true' : undefined}
                  data-meeting-id={meeting.id}
                  onClick={() => open(meeting)}
                >
                  <span className="meeting-row-title">{meetingDisplayTitle(meeting)}</span>
                  <span className="meeting-row-meta">
                    <span>{`${dayLabel(meeting.startedAt, now)} · ${timeOfDay(meeting.startedAt)}`}</span>
                    <span className={`meeting-chip is-${chipTone(meeting)}`}>{kStatusLabels[meeting.status]}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
          <div className="meeting-detail-area">
            {active !== null ? (
              <MeetingDetailView key={active.id} area={area} meeting={active} now={now} onDelete={(meeting) => setAskDelete(meeting)} />
            ) : (
              <p className="meetings-empty">Select a meeting.</p>
            )}
          </div>
        </div>
      )}

      {askDelete !== null ? (
        <AlertDialog title="Delete meeting" onClose={() => (deleting ? undefined : setAskDelete(null))} dismissible={!deleting}>
          <p>{`Delete "${meetingDisplayTitle(askDelete)}"? Notes and transcript segments will be permanently removed.`}</p>
          <div className="meeting-dialog-actions">
            <button type="button" className="btn btn-secondary" disabled={deleting} onClick={() => setAskDelete(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn-danger" aria-busy={deleting} disabled={deleting} onClick={() => void confirmDelete()}>
              Delete
            </button>
          </div>
        </AlertDialog>
      ) : null}
    </div>
  );
}
