// The titlebar's record button, the floating toolbar while a recording runs, and the start dialog,
// which loads with its rules on the first click.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { ButtonTooltip, IconButton } from '../frame/components/Button';
import { Tooltip } from '../frame/components/Popover';
import { detectPlatform, shortcutHint } from '../keybindings/chord';
import type { RecordingAdapter } from './adapter';
import { RecorderController } from './recorderController';
import { elapsedText, kMarkerKinds, markerForKey } from './recorderRules';
import type { RecordingSession } from './types';
import { useController } from './useController';
import './recording.css';

const RecordWorkflowDialog = lazy(() => import('./RecordWorkflowDialog'));

export const kRecorderUnbuilt = 'Workflow recording is not available yet.';

export interface WorkflowRecorderControlProps {
  adapter: RecordingAdapter;
  onSessionStop: (session: RecordingSession | null) => void;
  // Whether the backend has the recorder's start command; unknown while it is asked.
  built: () => Promise<boolean>;
}

export function WorkflowRecorderControl({ adapter, onSessionStop, built }: WorkflowRecorderControlProps) {
  const [available, setAvailable] = useState<boolean | null>(null);
  const handOff = useRef(onSessionStop);
  handOff.current = onSessionStop;
  const controller = useMemo(() => new RecorderController(adapter, (session) => handOff.current(session)), [adapter]);
  const state = useController(controller);
  useEffect(() => {
    let live = true;
    void built().then(
      (answer) => live && setAvailable(answer),
      () => live && setAvailable(false),
    );
    return () => {
      live = false;
    };
  }, [built]);
  useEffect(() => {
    controller.attach();
    return () => controller.dispose();
  }, [controller]);
  useEffect(() => {
    if (state.status !== 'recording') return;
    const onKey = (event: KeyboardEvent) => {
      const marker = markerForKey(event);
      if (marker === undefined) return;
      event.preventDefault();
      void controller.addMarker(marker.kind);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller, state.status]);

  const recording = state.status === 'recording';
  const label = recording ? 'Stop workflow recording' : 'Record workflow';
  const busy = state.status === 'loading' || state.status === 'preparing' || state.status === 'processing';
  const unbuilt = available !== true;
  return (
    <span className="recorder-control">
      <IconButton
        label={label}
        icon={recording ? 'stopSquare' : 'record'}
        className={`record-button${recording || state.status === 'error' ? ' record-alert' : ''}`}
        title={unbuilt ? kRecorderUnbuilt : label}
        disabled={unbuilt || busy}
        onClick={() => void controller.press()}
      />
      {available === false ? <span className="control-reason recorder-reason">{kRecorderUnbuilt}</span> : null}
      {recording && state.session !== null ? <RecordingToolbar controller={controller} session={state.session} /> : null}
      {state.dialogOpen ? (
        <Suspense fallback={null}>
          <RecordWorkflowDialog controller={controller} />
        </Suspense>
      ) : null}
    </span>
  );
}

export function RecordingToolbar({ controller, session }: { controller: RecorderController; session: RecordingSession }) {
  const state = useController(controller);
  const success = (session.context?.prep?.successState ?? '').trim();
  const platform = detectPlatform();
  return (
    <div className="recording-toolbar" role="toolbar" aria-label="Workflow recording">
      <span className="recording-dot" aria-hidden="true" />
      <span className="recording-elapsed">{elapsedText(state.elapsedMs)}</span>
      {session.targetLabel ? <span className="recording-target">{session.targetLabel}</span> : null}
      {success !== '' ? (
        <span className="recording-success">
          <Tooltip content={`Stop when: ${success}`}>
            <span>{success}</span>
          </Tooltip>
          <ButtonTooltip content="Stop recording">
            <button type="button" aria-label="Stop recording" onClick={() => void controller.stop()}>
              Done
            </button>
          </ButtonTooltip>
        </span>
      ) : null}
      {state.markerCount > 0 ? (
        <Tooltip content={state.lastMarkerLabel ?? 'Recording marker added'}>
          <span className="recording-markers">{state.markerCount === 1 ? '1 marker' : `${state.markerCount} markers`}</span>
        </Tooltip>
      ) : null}
      {kMarkerKinds.map((marker) => (
        <ButtonTooltip key={marker.kind} content={marker.title}>
          <button type="button" onClick={() => void controller.addMarker(marker.kind)}>
            <kbd>{shortcutHint([marker.key], platform)}</kbd> {marker.text}
          </button>
        </ButtonTooltip>
      ))}
    </div>
  );
}
