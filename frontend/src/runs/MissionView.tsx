// The shown mission: head, notices, verdict, actions, the overview's lanes and the findings, with
// the artifact review and the task drawer over them. Agent output is shown as plain text only.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { Dialog } from '../frame/components/Dialog';
import { Icon, type IconName } from '../frame/icons';
import { TabPanel, Tabs } from '../frame/components/Tabs';
import { agentLabel, attemptDuration, counted, dateText, eventDuration, formatCap, spendText, verdictDetail, verdictOf } from './missionText';
import type { RunStore } from './runStore';
import { errorText, isSettled, waitsForApproval, type Attempt, type Finding, type RunSnapshot, type Task } from './types';

export interface TimelineEvent {
  id: string;
  type: string;
  title: string;
  content: string | null;
  timestamp: number;
  status: string | null;
  metadata: Record<string, unknown> | null;
}

export interface MissionViewProps {
  store: RunStore;
  openHistory: () => void;
  sessionEvents?: (sessionId: string) => Promise<TimelineEvent[]>;
  // A task the window event asked to show.
  requestedTask: { taskId: string; seq: number } | null;
  now?: () => number;
}

function latestAttempt(snapshot: RunSnapshot, taskId: string): Attempt | undefined {
  return sortedAttempts(snapshot, taskId)[0];
}

function sortedAttempts(snapshot: RunSnapshot, taskId: string): Attempt[] {
  return snapshot.attempts
    .filter((a) => a.task_id === taskId)
    .sort((a, b) => b.attempt_number - a.attempt_number || b.started_at - a.started_at || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

function assignmentLabel(snapshot: RunSnapshot, id: string | null | undefined): string | null {
  const assignment = snapshot.assignments.find((a) => a.id === id);
  if (assignment === undefined) return null;
  return assignment.role_label?.trim() || agentLabel(assignment.agent_type);
}

function cardAgent(snapshot: RunSnapshot, task: Task): string {
  const attempt = latestAttempt(snapshot, task.id);
  const id = attempt?.agent_assignment_id ?? snapshot.assignments[0]?.id;
  return assignmentLabel(snapshot, id) ?? 'Tavro team';
}

const kStatusBadge: Record<string, string> = { open: 'Open', accepted: '✓ Approved', rejected: '✗ Rejected', superseded: '— Superseded' };
const capital = (text: string) => (text === '' ? text : text[0]!.toUpperCase() + text.slice(1));
// An evidence or gap kind as words ("command_result" reads "Command result"): the stored key is not
// shown. The evidence's reference is the agent's own locator (a command, a path), shown as code.
const kindWords = (kind: string) => capital(kind.replace(/_/g, ' '));

export function ArtifactReview({
  store,
  finding,
  historical,
  onClose,
}: {
  store: RunStore;
  finding: Finding;
  historical: boolean;
  onClose: () => void;
}) {
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const readOnly = historical && !waitsForApproval(finding);
  const artifact = finding.proposed_artifact;
  const decide = async (approve: boolean) => {
    setSaving(true);
    setFailure(null);
    try {
      await (approve ? store.approveFinding(finding.id) : store.rejectFinding(finding.id));
      onClose();
    } catch (error) {
      setFailure(errorText(error) || 'The decision could not be saved.');
    } finally {
      setSaving(false);
    }
  };
  const canDecide = finding.status === 'open' && !saving;
  return (
    <Dialog title="Artifact review" heading={false} onClose={onClose} dismissible={!saving} className="mission-dialog" overlayClassName="modal-layer">
      <header>
        <p>Artifact review</p>
        <h4>{artifact?.title || 'Proposed response'}</h4>
        <button className="btn btn-quiet" type="button" onClick={onClose}>
          Close
        </button>
      </header>
      <h5>Claim</h5>
      <p>{finding.claim}</p>
      <h5>{`Proposed ${artifact?.kind || 'artifact'}`}</h5>
      <pre className="mission-artifact">{artifact?.content ?? 'No content was proposed.'}</pre>
      <h5>Evidence used</h5>
      <ul>
        {finding.evidence.map((e, i) => (
          <li key={i}>
            <code>{e.reference}</code>
            {e.excerpt !== null ? <q>{e.excerpt}</q> : null}
          </li>
        ))}
      </ul>
      {readOnly ? (
        <p>Historical artifact · read-only</p>
      ) : (
        <footer>
          <p>Nothing sends without your approval.</p>
          <button className="btn btn-danger" type="button" disabled={!canDecide} onClick={() => void decide(false)}>
            Reject
          </button>
          <button className="btn btn-primary" type="button" disabled={!canDecide} onClick={() => void decide(true)}>
            {saving ? 'Saving…' : 'Approve'}
          </button>
        </footer>
      )}
      {failure !== null ? <p role="alert">{failure}</p> : null}
    </Dialog>
  );
}

// One line icon per event type, in the text's colour.
const kMarks: Record<string, IconName> = {
  navigation: 'arrowRight',
  action: 'zap',
  screenshot: 'camera',
  approval: 'circleCheck',
  content: 'fileText',
  command: 'terminal',
  error: 'warning',
  status_change: 'circleDot',
};

function Mark({ type }: { type: string }) {
  return <Icon name={kMarks[type] ?? 'circle'} size={14} />;
}

function Timeline({ events }: { events: TimelineEvent[] }) {
  if (events.length === 0) return <p>No events recorded yet</p>;
  const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
  return (
    <ol className="mission-timeline">
      {events.map((event) => {
        const meta = event.metadata ?? {};
        const duration = typeof meta.duration === 'number' ? meta.duration : typeof meta.durationMs === 'number' ? meta.durationMs : null;
        const error = typeof meta.error === 'object' && meta.error !== null ? text((meta.error as Record<string, unknown>).message) : text(meta.error);
        return (
          <li key={event.id}>
            <Mark type={event.type} /> <strong>{event.title}</strong>{' '}
            <time>{new Date(event.timestamp).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })}</time>
            {event.content !== null ? <pre>{event.content}</pre> : null}
            {text(meta.url) !== null ? <small>{text(meta.url)}</small> : null}
            {text(meta.toolName) !== null ? <small>{text(meta.toolName)}</small> : null}
            {duration !== null ? <small>{eventDuration(duration)}</small> : null}
            {event.type === 'approval' && event.status !== null && event.status !== 'completed' ? <small>{event.status}</small> : null}
            {error !== null ? <small>{error}</small> : null}
          </li>
        );
      })}
    </ol>
  );
}

function TaskDrawer({
  snapshot,
  task,
  onClose,
  sessionEvents,
  now,
}: {
  snapshot: RunSnapshot;
  task: Task;
  onClose: () => void;
  sessionEvents?: MissionViewProps['sessionEvents'];
  now: () => number;
}) {
  const attempts = sortedAttempts(snapshot, task.id);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [events, setEvents] = useState<TimelineEvent[] | null>(null);
  const selected = attempts.find((a) => a.id === selectedId) ?? attempts[0];
  const gap = snapshot.coverage_gaps
    .filter((g) => g.task_id === task.id && g.kind === 'unparseable')
    .sort((a, b) => b.created_at - a.created_at)[0];
  const sessionId = selected?.agent_session_id ?? null;
  useEffect(() => setSelectedId(null), [task.id]);
  useEffect(() => {
    setEvents(null);
    if (sessionId === null || sessionEvents === undefined) return;
    let live = true;
    void sessionEvents(sessionId)
      .then((rows) => live && setEvents(rows))
      .catch(() => live && setEvents([]));
    return () => {
      live = false;
    };
  }, [sessionId, sessionEvents]);
  const gapText =
    gap === undefined
      ? null
      : !gap.detail || gap.detail === 'agent response did not contain a valid tavro-findings block'
        ? "The agent finished, but Tavro could not read the structured findings it needs to save this task's result."
        : gap.detail;
  return (
    // A dialog anchored to the window's side, so the board stays in view beside it.
    <Dialog title="Task detail" heading={false} onClose={onClose} className="mission-drawer" overlayClassName="mission-drawer-layer">
      <header>
        <p>Task detail</p>
        <h4>{task.title}</h4>
        <button className="btn btn-quiet" type="button" onClick={onClose}>
          Close
        </button>
      </header>
      <p>
        <span>State</span> <strong>{task.state}</strong>
      </p>
      {task.blocked_reason ? <p>{task.blocked_reason}</p> : null}
      {gapText !== null ? (
        <section>
          <h5>What happened</h5>
          <p>{gapText}</p>
          <p>{`Tavro retries this automatically while attempts remain. This task used ${attempts.length} of ${snapshot.run.max_attempts || '—'} attempts.`}</p>
        </section>
      ) : null}
      <h5>Brief</h5>
      <p className="mission-plain">{task.brief}</p>
      <section>
        <h5>Attempt history</h5>
        <small>{spendText(snapshot.spend, task.id)}</small> <small>{`${attempts.length} total`}</small>
        {attempts.length === 0 ? <p>Not dispatched yet.</p> : null}
        <ol>
          {attempts.map((a, index) => {
            const latest = index === 0;
            const spend = snapshot.spend.filter((s) => s.attempt_id === a.id);
            const evidence = snapshot.findings.filter((f) => f.attempt_id === a.id).reduce((n, f) => n + f.evidence.length, 0);
            const tokens = spend.reduce((n, s) => n + (s.input_tokens ?? 0) + (s.output_tokens ?? 0), 0);
            const estimated = spend.some((s) => s.kind === 'estimated');
            const outcome = a.outcome === 'parse_failed' ? "Couldn't read findings" : (a.outcome ?? (latest ? task.state : 'interrupted'));
            return (
              <li key={a.id}>
                <button className="mission-attempt" type="button" aria-pressed={selected?.id === a.id} onClick={() => setSelectedId(a.id)}>
                  <strong>{`Attempt ${a.attempt_number}`}</strong> <span>{assignmentLabel(snapshot, a.agent_assignment_id) ?? 'Unknown agent'}</span>
                  {latest ? <span className={a.outcome === null ? 'mission-current pulsing' : 'mission-current'}>Current</span> : null}
                  <span>{`${outcome} · ${attemptDuration((a.ended_at ?? now()) - a.started_at)}`}</span>
                  <span>{spendText(spend)}</span>
                  <span>{`${evidence} evidence`}</span>
                  {tokens > 0 || estimated ? <span>{tokens > 0 ? `${tokens} tokens` : 'Provider charge'}</span> : null}
                  {estimated ? <span>Estimated</span> : null}
                </button>
              </li>
            );
          })}
        </ol>
      </section>
      {snapshot.run.budget_micros !== null ? (
        <p>{`Mission cap: $${formatCap(snapshot.run.budget_micros)}. Local-agent rows use a marked token benchmark; Gateway rows are charged amounts.`}</p>
      ) : null}
      <section>
        <h5>Agent activity</h5>
        {selected !== undefined ? <small>{`attempt ${selected.attempt_number}`}</small> : null}
        {sessionId === null ? <p>No live session is attached yet.</p> : events === null ? null : <Timeline events={events} />}
      </section>
    </Dialog>
  );
}

const kLanes = [
  ['queued', 'Waiting'],
  ['working', 'Working'],
  ['review', 'Review'],
  ['done', 'Done'],
] as const;

export function MissionView({ store, openHistory, sessionEvents, requestedTask, now = Date.now }: MissionViewProps) {
  useStore(store.view);
  const snapshot = store.snapshot()!;
  const historical = store.isHistorical();
  const live = store.liveSnapshot();
  const error = store.error();
  const [tab, setTab] = useState<'overview' | 'findings'>('overview');
  const [reviewId, setReviewId] = useState<string | null>(null);
  const [taskId, setTaskId] = useState<string | null>(null);
  const [gapsOpen, setGapsOpen] = useState(false);
  useEffect(() => {
    if (requestedTask !== null && snapshot.tasks.some((t) => t.id === requestedTask.taskId)) setTaskId(requestedTask.taskId);
  }, [requestedTask]);
  const run = snapshot.run;
  const status = run.status || 'ready';
  const settled = isSettled(run.status);
  const verdict = settled ? verdictOf(run.status) : null;
  const needsYou = store.needsYou();
  const lanes = store.lanes();
  const gaps = store.coverageGaps();
  const findings = snapshot.findings;
  const review =
    findings.find((f) => f.id === reviewId) ?? needsYou.find((f) => f.id === reviewId) ?? null;
  const shownTask = snapshot.tasks.find((t) => t.id === taskId) ?? null;
  const active = run.status === 'running' || run.status === 'interrupted';

  return (
    <section className="mission-view" aria-label="Mission">
      <header className="mission-head">
        <p>{`${historical ? 'History' : 'Run'} · ${status}`}</p>
        <h3 className="mission-plain">{run.objective}</h3>
        <dl>
          <dt>Agents</dt>
          <dd>{snapshot.assignments.length}</dd>
          <dt>Findings</dt>
          <dd>{findings.length}</dd>
          <dt>Spend</dt>
          <dd>{`${spendText(snapshot.spend)}${run.budget_micros !== null ? ` / $${formatCap(run.budget_micros)}` : ''}`}</dd>
        </dl>
        <button className="btn btn-secondary"
          type="button"
          onClick={() => {
            openHistory();
            void store.loadHistory();
          }}
        >
          Missions
        </button>
      </header>
      {error !== null ? <p role="alert" className="mission-error">{error}</p> : null}
      {run.status === 'interrupted' && !historical ? (
        <div className="mission-notice">
          <p>This run was interrupted by an app restart — completed work is kept.</p>
          <button className="btn btn-primary" type="button" onClick={() => void store.relaunch()}>
            Relaunch
          </button>
        </div>
      ) : null}
      {historical ? (
        <div className="mission-notice">
          <p>Historical mission · evidence and decisions are read-only.</p>
          <button className="btn btn-secondary" type="button" onClick={() => store.closeHistoryRun()}>
            {live !== null ? 'Back to current mission' : 'Close'}
          </button>
        </div>
      ) : null}
      {verdict !== null ? (
        <div className="mission-verdict" data-tone={verdict.tone}>
          <strong>{verdict.text}</strong>
          <p>{verdictDetail(snapshot)}</p>
        </div>
      ) : null}
      <div className="mission-actions">
        {historical ? (
          <>
            {active ? (
              <button className="btn btn-danger" type="button" onClick={() => void store.cancel()}>
                Stop
              </button>
            ) : null}
            <button className="btn btn-secondary"
              type="button"
              disabled={store.liveRunRunning()}
              title={store.liveRunRunning() ? 'Stop the running mission before rerunning a past brief.' : undefined}
              onClick={() => void store.prepareRerun(run.id)}
            >
              Rerun brief
            </button>
          </>
        ) : verdict !== null ? (
          <button className="btn btn-primary" type="button" onClick={() => store.showLaunchForm()}>
            New Mission
          </button>
        ) : (
          <button className="btn btn-danger" type="button" disabled={!active} onClick={() => void store.cancel()}>
            Stop
          </button>
        )}
      </div>
      <Tabs
        value={tab}
        onValueChange={(value) => setTab(value === 'findings' ? 'findings' : 'overview')}
        label="Mission views"
        listClassName="mission-tabs"
        tabs={[
          { value: 'overview', label: 'Overview', className: 'mission-tab' },
          { value: 'findings', label: `Findings ${findings.length}`, className: 'mission-tab' },
        ]}
      >
        <TabPanel value="overview">
          {needsYou[0] !== undefined ? (
            <section className="mission-needs-you" aria-label="Needs you">
              <h4>Needs you</h4>
              <p className="mission-plain">{needsYou[0].claim}</p>
              <p>A proposed artifact is waiting. Nothing sends until you approve it.</p>
              <button className="btn btn-primary" type="button" onClick={() => setReviewId(needsYou[0]!.id)}>
                Review artifact →
              </button>
            </section>
          ) : null}
          {settled ? (
            <section className="mission-total">
              <h4>{run.budget_exhausted ? 'Spend cap reached' : 'Mission total'}</h4>
              <p>{run.budget_exhausted ? 'New dispatch stopped when the configured budget was reached.' : 'Final measured and estimated spend across all attempts.'}</p>
              <strong>{spendText(snapshot.spend)}</strong>
            </section>
          ) : null}
          <h4>What the team is doing</h4>
          <div className="mission-lanes">
            {kLanes.map(([key, label]) => (
              <section key={key} className="mission-lane" aria-label={label}>
                <h5>
                  {label} <span>{lanes[key].length}</span>
                </h5>
                {lanes[key].length === 0 ? <p>Nothing here yet.</p> : null}
                {lanes[key].map((t) => {
                  const attempt = latestAttempt(snapshot, t.id);
                  const line = t.blocked_reason ?? (t.state === 'pending' ? 'Waiting on an earlier task' : t.state === 'ready' ? 'Queued' : null);
                  return (
                    <button type="button" key={t.id} className="mission-card" onClick={() => setTaskId(t.id)}>
                      <small>{cardAgent(snapshot, t)}</small> <small>{t.state}</small>
                      <strong>{t.title}</strong>
                      <span className="mission-brief">{t.brief}</span>
                      {line !== null ? <small>{line}</small> : null}
                      <small>{`${spendText(snapshot.spend, t.id)} · Open task detail →`}</small>
                      {attempt?.agent_session_id ? <small>Activity attached</small> : null}
                    </button>
                  );
                })}
              </section>
            ))}
          </div>
        </TabPanel>
        <TabPanel value="findings">
          <section className="mission-coverage">
            <h4>Coverage</h4>
            <span>{gaps.length === 0 ? 'No known gaps' : `${counted(gaps.length, 'gap')} · ${gaps[0]!.subject}`}</span>
            {gaps.length > 0 ? (
              <button className="btn btn-quiet" type="button" onClick={() => setGapsOpen(!gapsOpen)}>
                {gapsOpen ? 'Hide' : 'Details'}
              </button>
            ) : null}
            {gapsOpen ? (
              <ul>
                {gaps.map((g) => (
                  <li key={g.id}>{`${kindWords(g.kind)} ${g.subject}${g.detail ? ` — ${g.detail}` : ''}`}</li>
                ))}
              </ul>
            ) : null}
          </section>
          {findings.length === 0 ? <p>Findings will appear here as the team verifies its work.</p> : null}
          {findings.map((f) => (
            <article key={f.id} className="mission-finding" aria-label={f.claim}>
              <small>{capital(f.confidence)}</small>
              {waitsForApproval(f) ? <small>Needs you</small> : null}
              <small>{kStatusBadge[f.status] ?? f.status}</small>
              {f.status !== 'open' ? <small>{`Updated ${dateText(f.updated_at)}`}</small> : null}
              <p className="mission-plain">{f.claim}</p>
              <h5>Evidence</h5>
              <ul>
                {f.evidence.map((e, i) => (
                  <li key={i}>
                    <small>{kindWords(e.kind)}</small> <code>{e.reference}</code> {e.excerpt !== null ? <q>{e.excerpt}</q> : null}
                  </li>
                ))}
              </ul>
              <small>Agent evidence · reviewable before action</small>
              {f.proposed_artifact !== null || waitsForApproval(f) ? (
                <button className="btn btn-secondary" type="button" onClick={() => setReviewId(f.id)}>
                  {f.proposed_artifact !== null ? 'Review artifact' : 'Review'}
                </button>
              ) : null}
            </article>
          ))}
        </TabPanel>
      </Tabs>
      {review !== null ? <ArtifactReview store={store} finding={review} historical={historical} onClose={() => setReviewId(null)} /> : null}
      {shownTask !== null ? (
        <TaskDrawer snapshot={snapshot} task={shownTask} onClose={() => setTaskId(null)} now={now} {...(sessionEvents ? { sessionEvents } : {})} />
      ) : null}
    </section>
  );
}
