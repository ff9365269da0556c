// The runtime-sessions panel: the sessions list, one session with its controls, and its events as
// a plain list.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { usePageServices } from '../../frame/services';
import type { SessionEnvironment, SessionStatus, SessionStore } from '../sessionStore';
import './sessions.css';

const kBadges: Record<SessionStatus, string> = {
  idle: 'Idle',
  running: 'Running',
  waiting_approval: 'Awaiting Approval',
  completed: 'Completed',
  error: 'Error',
  paused: 'Paused',
};

export const statusBadgeText = (status: string) => kBadges[status as SessionStatus] ?? 'Idle';

const contextUrl = (context: Record<string, unknown> | null) => (typeof context?.url === 'string' ? context.url : null);

export function SessionsPanel({ sessions }: { sessions: SessionStore }) {
  useStore(sessions.view);
  const [creating, setCreating] = useState(false);
  const [title, setTitle] = useState('');
  const [environment, setEnvironment] = useState<SessionEnvironment>('browser');
  const [busy, setBusy] = useState(false);
  const active = sessions.activeSession();
  const activeId = active?.id ?? null;

  useEffect(() => {
    void sessions.loadSessions();
  }, [sessions]);
  useEffect(() => {
    if (activeId !== null) void sessions.loadEvents(activeId);
  }, [sessions, activeId]);

  const create = async () => {
    setBusy(true);
    try {
      const made = await sessions.createSession(title.trim() || 'New Session', environment);
      sessions.setActiveSession(made.id);
      setCreating(false);
      setTitle('');
    } finally {
      setBusy(false);
    }
  };

  const background = sessions.backgroundSessions().length;
  return (
    <section className="sessions-panel" aria-label="Sessions">
      <header>
        <h3>Sessions</h3>
        <span className="sessions-count">{sessions.activeSessions().length}</span>
        <button type="button" onClick={() => setCreating((value) => !value)}>
          {creating ? 'Cancel' : '+ New'}
        </button>
      </header>
      {creating ? (
        <div className="sessions-new">
          <input
            placeholder="Session title..."
            value={title}
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') void create();
            }}
          />
          <select value={environment} onChange={(event) => setEnvironment(event.target.value as SessionEnvironment)}>
            <option value="browser">Browser</option>
            <option value="desktop">Desktop</option>
            <option value="file">File</option>
          </select>
          <button type="button" disabled={busy} onClick={() => void create()}>
            {busy ? 'Creating...' : 'Create'}
          </button>
        </div>
      ) : null}
      {active === null ? (
        sessions.sessions().length === 0 ? (
          <p className="sessions-empty">
            No sessions yet
            <br />
            Create a session to start a computer-use runtime
          </p>
        ) : (
          <ul className="sessions-list">
            {sessions.sessions().map((session) => (
              <li key={session.id} onClick={() => sessions.setActiveSession(session.id)}>
                <span className="session-title">{session.title}</span>
                <span className="session-badge" data-status={session.status}>
                  {statusBadgeText(session.status)}
                </span>
                <span className="session-environment">{session.environment}</span>
                {contextUrl(session.context) !== null ? <span className="session-url">{contextUrl(session.context)}</span> : null}
              </li>
            ))}
          </ul>
        )
      ) : (
        <div className="session-open">
          <button type="button" onClick={() => sessions.setActiveSession(null)}>
            ← All sessions
          </button>
          <h4>{active.title}</h4>
          <span className="session-badge" data-status={active.status}>
            {statusBadgeText(active.status)}
          </span>
          <span className="session-environment">{active.environment}</span>
          {contextUrl(active.context) !== null ? <span className="session-url">{contextUrl(active.context)}</span> : null}
          <div className="session-actions">
            {active.status === 'paused' || active.status === 'idle' ? (
              <button type="button" onClick={() => void sessions.resumeSession(active.id)}>
                Resume
              </button>
            ) : null}
            {active.status === 'running' ? (
              <button type="button" onClick={() => void sessions.pauseSession(active.id)}>
                Pause
              </button>
            ) : null}
            {active.status !== 'completed' && active.status !== 'error' ? (
              <button type="button" onClick={() => void sessions.completeSession(active.id)}>
                Complete
              </button>
            ) : null}
            <button type="button" onClick={() => void sessions.deleteSession(active.id)}>
              Delete
            </button>
          </div>
          <h5>Timeline</h5>
          <ol className="session-events">
            {sessions.activeSessionEvents().map((event) => (
              <li key={event.id} data-status={event.status}>
                <span className="session-event-title">{event.title}</span>
                {event.content !== null ? <span className="session-event-content">{event.content}</span> : null}
              </li>
            ))}
          </ol>
        </div>
      )}
      {background > 0 ? <p className="sessions-background">{`${background} session${background === 1 ? '' : 's'} running in background`}</p> : null}
    </section>
  );
}

// What the panel reads of the page's services.
export interface SessionsPanelServices {
  chat?: { sessions: SessionStore };
}

// The panel as the shell mounts it.
export function ChatSessionsPanel() {
  const chat = usePageServices<SessionsPanelServices>().chat;
  return chat === undefined ? null : <SessionsPanel sessions={chat.sessions} />;
}
