// Settings > Recordings: the workflow recordings kept on disk, with reveal and delete.
import { useCallback, useEffect, useState } from 'react';
import { Icon } from '../frame/icons';
import { reportError } from '../support/report';
import { captureSummary, dateText, reportPayload, sizeText } from './formats';
import type { LocalRecordingSummary } from './types';
import './recording.css';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

const kKinds = new Set(['screen', 'window', 'browser']);

function failure(error: unknown, fallback: string): string {
  return error instanceof Error && error.message !== '' ? error.message : typeof error === 'string' && error !== '' ? error : fallback;
}

function report(kind: string, error: unknown) {
  const payload = reportPayload(error);
  reportError(kind, payload.message, { cause: error, agentContext: payload.stack === undefined ? {} : { stack: payload.stack } });
}

// `invoke` is null outside the desktop shell: the list is empty there.
export default function LocalRecordingsSection({ invoke }: { invoke: Invoke | null }) {
  const [recordings, setRecordings] = useState<LocalRecordingSummary[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const answer = invoke === null ? [] : await invoke('recording_list_local', {});
      setRecordings(Array.isArray(answer) ? (answer as LocalRecordingSummary[]) : []);
    } catch (caught) {
      setError(failure(caught, 'Could not load recordings.'));
    } finally {
      setLoading(false);
    }
  }, [invoke]);
  useEffect(() => {
    void load();
  }, [load]);

  const act = async (recording: LocalRecordingSummary, kind: 'reveal' | 'delete') => {
    if (busyId !== null || invoke === null) return;
    setBusyId(recording.id);
    setError(null);
    try {
      if (kind === 'reveal') await invoke('recording_reveal_local', { id: recording.id });
      else {
        await invoke('recording_delete_local', { id: recording.id });
        setRecordings((current) => (current ?? []).filter((entry) => entry.id !== recording.id));
      }
    } catch (caught) {
      setError(failure(caught, kind === 'reveal' ? 'Could not reveal.' : 'Could not delete.'));
      report(kind === 'reveal' ? 'RecordingRevealFailure' : 'RecordingDeleteFailure', caught);
    } finally {
      setBusyId(null);
    }
  };

  const count = recordings?.length ?? 0;
  return (
    <section className="local-recordings" aria-label="Workflow recordings">
      <h3>
        Workflow recordings{recordings !== null && !loading && count > 0 ? ` (${count})` : ''}
      </h3>
      <p>Native recordings are stored locally and never uploaded. Remove them here to reclaim space.</p>
      <button type="button" disabled={loading || busyId !== null} onClick={() => void load()}>
        Refresh
      </button>
      {error !== null ? <p className="recorder-error-text">{error}</p> : null}
      {loading ? (
        <ul className="local-recordings-list" aria-busy="true">
          {[0, 1, 2].map((row) => (
            <li key={row} className="local-recording placeholder" />
          ))}
        </ul>
      ) : count === 0 ? (
        <p>No recordings yet. Use the record button in the titlebar to capture a workflow.</p>
      ) : (
        <ul className="local-recordings-list">
          {recordings!.map((recording) => {
            const kind = kKinds.has(recording.targetKind ?? '') ? recording.targetKind! : 'recording';
            const frames = recording.keyframeCount ?? 0;
            const summary = captureSummary(recording.captureStats);
            return (
              <li key={recording.id} className="local-recording">
                <span className="local-recording-label">{recording.targetLabel || 'Workflow recording'}</span>
                <span className="chip">{kind}</span>
                <span>{dateText(recording.startedAtMs)}</span>
                <span>{sizeText(recording.sizeBytes)}</span>
                {frames > 0 ? <span>{frames === 1 ? '1 frame' : `${frames} frames`}</span> : null}
                {summary !== '' ? <span>{summary}</span> : null}
                {recording.videoUrl ? null : <span className="chip warn">no video</span>}
                <button type="button" aria-label="Reveal in Finder" title="Reveal in Finder" disabled={busyId !== null} onClick={() => void act(recording, 'reveal')}>
                  <Icon name="reveal" />
                </button>
                <button type="button" aria-label="Delete recording" title="Delete recording from disk" disabled={busyId !== null} onClick={() => void act(recording, 'delete')}>
                  <Icon name="trash" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
