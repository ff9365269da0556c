// The mission control panel: the history layer, the shown mission, else the launch form.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import './runs.css';
import { LaunchForm, type LaunchFormProps } from './LaunchForm';
import { thumbHeight } from './lists';
import { agentLabel, counted, dateText } from './missionText';
import { MissionView, type TimelineEvent } from './MissionView';
import type { RunStore } from './runStore';
import { isSettled, waitsForApproval } from './types';
import { kOpenMissionTaskEvent } from './missionEvents';

export { kOpenMissionTaskEvent };

export interface MissionControlProps extends Omit<LaunchFormProps, 'openHistory'> {
  sessionEvents?: (sessionId: string) => Promise<TimelineEvent[]>;
  confirm: (text: string) => Promise<boolean>;
  events?: EventTarget;
}

function HistoryScreen({ store, onClose, confirm }: { store: RunStore; onClose: () => void; confirm: (text: string) => Promise<boolean> }) {
  useStore(store.view);
  const history = store.history();
  const running = store.liveRunRunning();
  const error = store.historyError();
  const open = async (runId: string) => {
    await store.openHistoryRun(runId);
    if (store.snapshot()?.run.id === runId) onClose();
  };
  const rerun = async (runId: string) => {
    await store.prepareRerun(runId);
    if (store.launchDraft() !== null) onClose();
  };
  const remove = async (runId: string) => {
    if (await confirm('Delete this settled mission and its evidence? This cannot be undone.')) await store.deleteHistoryRun(runId);
  };
  return (
    <section className="mission-history" aria-label="Mission history">
      <header className="mission-history-head">
        <p className="mission-eyebrow">Mission control archive</p>
        <h3>Mission history</h3>
        <p className="mission-lede">Reopen durable evidence or reuse a settled brief as a new mission.</p>
        {running ? null : (
          <button className="btn btn-primary"
            type="button"
            onClick={() => {
              store.showLaunchForm();
              onClose();
            }}
          >
            New Mission
          </button>
        )}
        <button className="btn btn-quiet" type="button" onClick={onClose}>
          Back
        </button>
      </header>
      {store.historyLoading() ? <p>Loading mission history…</p> : null}
      {error !== null ? <p role="alert">{error}</p> : null}
      {!store.historyLoading() && history.length === 0 ? (
        <div className="mission-empty">
          <p>No past missions yet</p>
          <p>Completed and interrupted work will stay available here.</p>
        </div>
      ) : null}
      {history.map((snapshot) => {
        const run = snapshot.run;
        const settled = isSettled(run.status);
        const labels = [...new Set(snapshot.assignments.map((a) => agentLabel(a.agent_type)))];
        const waiting = snapshot.findings.filter(waitsForApproval).length;
        return (
          <article key={run.id} className="mission-history-card" aria-label={run.objective}>
            <small>{run.status}</small> <small>{`Started ${dateText(run.created_at)}`}</small>
            <p className="mission-objective mission-plain">{run.objective}</p>
            <small>{labels.length === 0 ? 'No agents' : labels.join(' · ')}</small>
            <small>{`${snapshot.findings.length} findings`}</small>
            <small data-highlight={waiting > 0 ? 'true' : undefined}>{`${waiting} need you`}</small>
            <small>{counted(snapshot.tasks.length, 'task')}</small>
            <small>{`${settled ? 'Finished' : 'Updated'} ${dateText(run.completed_at ?? run.updated_at)}`}</small>
            <button className="btn btn-secondary" type="button" onClick={() => void open(run.id)}>
              {settled ? 'Open' : 'Resume'}
            </button>
            {settled ? (
              <>
                <button className="btn btn-secondary"
                  type="button"
                  disabled={running}
                  title={running ? 'Stop the running mission before rerunning a past brief.' : undefined}
                  onClick={() => void rerun(run.id)}
                >
                  Rerun brief
                </button>
                <button className="btn btn-danger" type="button" onClick={() => void remove(run.id)}>
                  Delete
                </button>
              </>
            ) : null}
          </article>
        );
      })}
    </section>
  );
}

// The launch form's own scroll bar.
function ScrollRegion({ children }: { children: React.ReactNode }) {
  const region = useRef<HTMLDivElement>(null);
  const [thumb, setThumb] = useState<{ height: number; top: number } | null>(null);
  const measure = () => {
    const el = region.current;
    if (el === null) return;
    const height = thumbHeight(el.clientHeight, el.scrollHeight);
    if (height === null) return setThumb(null);
    const track = Math.max(0, el.clientHeight - 32);
    const room = Math.max(0, track - height);
    const top = Math.round((el.scrollTop / (el.scrollHeight - el.clientHeight)) * room);
    // Measured after every render: only a change may render again.
    setThumb((old) => (old !== null && old.height === height && old.top === top ? old : { height, top }));
  };
  useLayoutEffect(measure);
  return (
    <div className="mission-scroll">
      <div ref={region} role="region" aria-label="Mission launch form" className="mission-scroll-region" onScroll={measure}>
        {children}
      </div>
      {thumb !== null ? <div className="mission-scroll-thumb" aria-hidden="true" style={{ height: thumb.height, top: 16 + thumb.top }} /> : null}
    </div>
  );
}

export function MissionControl(props: MissionControlProps) {
  const { store } = props;
  const [historyOpen, setHistoryOpen] = useState(false);
  const [requestedTask, setRequestedTask] = useState<{ taskId: string; seq: number } | null>(null);
  const requests = useStore(store.view, (s) => s.launchFormRequests);
  const shown = useStore(store.view, (s) => s.historicalSnapshot ?? s.snapshot);

  useEffect(() => {
    void store.ensureEventSubscription().catch(() => undefined);
    void store.hydrateLatest();
  }, [store]);
  // The history layer closes whenever the launch form is asked for.
  useEffect(() => setHistoryOpen(false), [requests]);
  useEffect(() => {
    const target = props.events ?? window;
    const onTask = (event: Event) => {
      const detail = (event as CustomEvent<{ taskId?: unknown }>).detail;
      if (typeof detail?.taskId === 'string') setRequestedTask((old) => ({ taskId: detail.taskId as string, seq: (old?.seq ?? 0) + 1 }));
    };
    target.addEventListener(kOpenMissionTaskEvent, onTask);
    return () => target.removeEventListener(kOpenMissionTaskEvent, onTask);
  }, [props.events]);

  const openHistory = () => {
    setHistoryOpen(true);
    void store.loadHistory();
  };
  if (historyOpen) return <HistoryScreen store={store} onClose={() => setHistoryOpen(false)} confirm={props.confirm} />;
  if (shown !== null)
    return (
      <MissionView
        store={store}
        openHistory={() => setHistoryOpen(true)}
        requestedTask={requestedTask}
        {...(props.sessionEvents ? { sessionEvents: props.sessionEvents } : {})}
      />
    );
  return (
    <ScrollRegion>
      <LaunchForm {...props} openHistory={openHistory} />
    </ScrollRegion>
  );
}
