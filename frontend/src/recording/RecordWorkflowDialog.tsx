// The start dialog of a workflow recording: target, window and preview, permissions, the intent
// fields, the policy box and the start blocker.
import { useEffect, useRef, useState } from 'react';
import { Dialog } from '../frame/components/Dialog';
import { useController } from './useController';
import type { RecorderController } from './recorderController';
import { capabilitySummary, listedWindows, suitableWindows } from './recorderRules';
import type { RecordingPermissionCheck, RecordingTarget } from './types';

const kBadges: Record<string, string> = { screen: 'SC', window: 'APP' };

function TargetCard({ target, selected, onChoose }: { target: RecordingTarget; selected: boolean; onChoose: () => void }) {
  const choosable = target.isAvailable || target.kind === 'window';
  return (
    <button type="button" className={`recorder-target${selected ? ' selected' : ''}`} aria-pressed={selected} disabled={!choosable} onClick={onChoose}>
      <span className="recorder-badge">{kBadges[target.kind] ?? 'BR'}</span>
      {selected ? <span className="recorder-selected">Selected</span> : null}
      <span className="recorder-target-label">{target.label}</span>
      <span className="recorder-target-summary">{capabilitySummary(target)}</span>
      {!target.isAvailable ? (
        <span className="recorder-unavailable">
          Unavailable{target.limitations[0] !== undefined ? ` ${target.limitations[0]}` : ''}
        </span>
      ) : null}
    </button>
  );
}

function PermissionRow({ check, requesting, controller }: { check: RecordingPermissionCheck; requesting: boolean; controller: RecorderController }) {
  const tone = check.status === 'granted' ? 'granted' : check.status === 'denied' ? 'denied' : 'pending';
  const openLabel = `Open System Settings for ${check.label}`;
  return (
    <li className="recorder-permission">
      <span className={`recorder-permission-dot ${tone}`} aria-hidden="true" />
      <span className="recorder-permission-label">{check.label}</span>
      <span className="recorder-permission-message">{check.message}</span>
      {check.status === 'granted' ? (
        <span>Allowed</span>
      ) : check.canRequest ? (
        <>
          <button type="button" aria-label={`Allow ${check.label}`} disabled={requesting} onClick={() => void controller.requestPermission(check.key)}>
            {requesting ? 'Requesting…' : 'Allow'}
          </button>
          <button type="button" className="link-button" aria-label={openLabel} onClick={() => void controller.openPermissionSettings(check.key)}>
            Open System Settings
          </button>
        </>
      ) : check.status === 'denied' ? (
        <button type="button" aria-label={openLabel} onClick={() => void controller.openPermissionSettings(check.key)}>
          Open Settings
        </button>
      ) : null}
    </li>
  );
}

export default function RecordWorkflowDialog({ controller }: { controller: RecorderController }) {
  const state = useController(controller);
  const goal = useRef<HTMLInputElement>(null);
  const [imageFailed, setImageFailed] = useState(false);
  useEffect(() => {
    const onFocus = () => void controller.recheckPermissions();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [controller]);
  useEffect(() => setImageFailed(false), [state.preview]);
  useEffect(() => {
    if (imageFailed) controller.previewUnloadable();
  }, [imageFailed, controller]);

  const target = controller.selectedTarget();
  const picksWindow = target?.kind === 'window' || target?.kind === 'browser';
  const browser = target?.kind === 'browser';
  const windows = listedWindows(suitableWindows(state.windows, target?.kind));
  const shownChecks = target === undefined ? [] : (state.preflight?.checks ?? []).filter((check) => check.requiredFor.includes(target.kind));
  const showPermissions = shownChecks.some((check) => check.status !== 'unsupported');
  const blocker = controller.blocker();
  const preparing = state.status === 'preparing';
  const limitations = (target?.limitations ?? []).filter((text) => text.trim() !== '');
  const can = (capability: string) => target?.capabilities.includes(capability as never) === true;

  return (
    <Dialog title="Record workflow" heading={false} onClose={() => controller.closeDialog()} dismissible={!preparing} initialFocus={goal} className="modal record-dialog">
      <header className="record-dialog-head">
        <h2>Record workflow</h2>
        <p>Capture a short workflow and turn it into a draft skill.</p>
        <button type="button" aria-label="Close" onClick={() => controller.closeDialog()}>
          x
        </button>
      </header>
      <section aria-label="Target">
        <h3>Target</h3>
        {state.status === 'loading' ? (
          <p>Loading targets...</p>
        ) : state.targets.length === 0 ? (
          <p>No recording targets found.</p>
        ) : (
          <div className="recorder-targets">
            {state.targets.map((candidate) => (
              <TargetCard key={candidate.id} target={candidate} selected={candidate.id === state.targetId} onChoose={() => controller.selectTarget(candidate.id)} />
            ))}
          </div>
        )}
        {target !== undefined ? (
          <div className="recorder-status-strip">
            <strong>{target.isAvailable ? capabilitySummary(target) : 'Target unavailable'}</strong>
            <span>{target.detail}</span>
            {limitations.length === 0 ? <span>Ready</span> : limitations.map((text) => <span key={text}>{text}</span>)}
          </div>
        ) : null}
      </section>
      {picksWindow ? (
        <section className="recorder-windows" aria-label={browser ? 'Browser preview' : 'Window preview'}>
          <h3>{browser ? 'Browser preview' : 'Window preview'}</h3>
          <p>{browser ? 'Choose a browser window to preview and record.' : 'Choose an app window to preview and record.'}</p>
          <button type="button" disabled={state.refreshing} onClick={() => void controller.refreshWindows()}>
            {state.refreshing ? 'Refreshing' : 'Refresh'}
          </button>
          {state.previewError !== null ? <p className="recorder-error-text">{state.previewError}</p> : null}
          {windows.length === 0 ? (
            <p>{browser ? 'No previewable browser windows found.' : 'No previewable app windows found.'}</p>
          ) : (
            <div className="recorder-window-pick">
              <ul>
                {windows.map((window) => {
                  const title = window.title.trim() === '' ? 'Untitled window' : window.title;
                  const previewing = state.previewingId === window.id;
                  const badge = previewing ? '...' : window.id === state.windowId ? 'Selected' : window.isFocused ? 'Focused' : window.isRecordable ? 'View' : 'Hidden';
                  return (
                    <li key={window.id}>
                      <button type="button" title={`${window.appName} - ${title}`} disabled={!window.isRecordable || previewing} onClick={() => void controller.fetchPreview(window.id)}>
                        <span>{window.appName}</span>
                        <span>{title}</span>
                        <span className="recorder-badge">{badge}</span>
                      </button>
                    </li>
                  );
                })}
              </ul>
              {state.preview !== null ? (
                <img className="recorder-preview" src={state.preview.artifactUrl} alt="Window preview" onError={() => setImageFailed(true)} />
              ) : (
                <p>Select a window to preview.</p>
              )}
            </div>
          )}
        </section>
      ) : null}
      {showPermissions ? (
        <section className="recorder-permissions" aria-label="Permissions">
          <h3>
            Permissions {shownChecks.filter((check) => check.status === 'granted').length}/{shownChecks.length} ready
          </h3>
          <ul>
            {shownChecks.map((check) => (
              <PermissionRow key={check.key} check={check} requesting={state.requestingKey === check.key} controller={controller} />
            ))}
          </ul>
        </section>
      ) : null}
      <section className="recorder-intent">
        <label>
          Goal
          <input ref={goal} value={state.prep.goal} placeholder="Submit a receipt" onChange={(event) => controller.setPrep({ goal: event.target.value })} />
        </label>
        <label>
          Success state
          <input value={state.prep.successState} placeholder="Expense shows submitted" onChange={(event) => controller.setPrep({ successState: event.target.value })} />
        </label>
        <label>
          Variable inputs
          <input value={state.prep.variableInputs} placeholder="Receipt file, date, amount, project" onChange={(event) => controller.setPrep({ variableInputs: event.target.value })} />
        </label>
        <label>
          Preferences
          <input
            value={state.prep.preferences}
            placeholder="Defaults, naming rules, or values that are easy to miss"
            onChange={(event) => controller.setPrep({ preferences: event.target.value })}
          />
        </label>
      </section>
      <section className="recorder-toggles">
        <label>
          <input type="checkbox" checked={state.toggles.microphone && can('microphone')} disabled={!can('microphone')} onChange={(event) => controller.setToggles({ microphone: event.target.checked })} />
          Mic
        </label>
        {can('camera') ? (
          <label>
            <input type="checkbox" checked={state.toggles.camera} onChange={(event) => controller.setToggles({ camera: event.target.checked })} />
            Camera
          </label>
        ) : null}
        <label>
          <input
            type="checkbox"
            checked={state.toggles.executable && can('action_trace')}
            disabled={!can('action_trace')}
            onChange={(event) => controller.setToggles({ executable: event.target.checked })}
          />
          Executable
        </label>
      </section>
      <label className="recorder-policy">
        <input type="checkbox" checked={state.prep.tosAcknowledged} onChange={(event) => controller.setPrep({ tosAcknowledged: event.target.checked })} />
        I am responsible for recording and automating this target under its applicable policies.
      </label>
      {state.error !== null ? (
        <p className="recorder-error" role="alert">
          {state.error}
        </p>
      ) : null}
      <footer className="record-dialog-foot">
        {blocker !== null ? <span className="recorder-blocker">{blocker}</span> : null}
        <button type="button" disabled={preparing} onClick={() => controller.closeDialog()}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={preparing || blocker !== null} title={blocker ?? undefined} onClick={() => void controller.start()}>
          Start recording
        </button>
      </footer>
    </Dialog>
  );
}
