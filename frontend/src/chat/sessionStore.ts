// The runtime sessions behind the chat screen's sessions panel, per profile.
import { createProfileScopedStore, type ScopedSlot } from '../core/profileScopedStore';
import type { ChatCommands, RuntimeSessionRow, SessionEventRow } from '../conversations/commands';

export type SessionStatus = 'idle' | 'running' | 'waiting_approval' | 'paused' | 'completed' | 'error';
export type SessionEnvironment = 'browser' | 'desktop' | 'file';

export interface RuntimeSession {
  id: string;
  profile_id: string | null;
  title: string;
  status: SessionStatus;
  environment: SessionEnvironment;
  context: Record<string, unknown> | null;
  policy: Record<string, unknown> | null;
  thread_id: string | null;
  project_root: string | null;
  created_at: number;
  updated_at: number;
  resumed_at: number | null;
}

export interface SessionEvent {
  id: string;
  session_id: string;
  event_type: string;
  title: string;
  content: string | null;
  metadata: Record<string, unknown> | null;
  status: string;
  created_at: number;
}

export interface SessionState {
  sessions: RuntimeSession[];
  activeSessionId: string | null;
  events: Record<string, SessionEvent[]>;
  isLoading: boolean;
  error: string | null;
}

const initialSessionState = (): SessionState => ({
  sessions: [],
  activeSessionId: null,
  events: {},
  isLoading: false,
  error: null,
});

function parsedObject(text: string | null | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function sessionFromRow(row: RuntimeSessionRow): RuntimeSession {
  return {
    id: row.id,
    profile_id: row.profile_id ?? null,
    title: row.title,
    status: row.status as SessionStatus,
    environment: row.environment as SessionEnvironment,
    context: parsedObject(row.context),
    policy: parsedObject(row.policy),
    thread_id: row.thread_id ?? null,
    project_root: row.project_root ?? null,
    created_at: row.created_at,
    updated_at: row.updated_at,
    resumed_at: row.resumed_at ?? null,
  };
}

export function eventFromRow(row: SessionEventRow): SessionEvent {
  return {
    id: row.id,
    session_id: row.session_id,
    event_type: row.event_type,
    title: row.title,
    content: row.content ?? null,
    metadata: parsedObject(row.metadata),
    status: row.status,
    created_at: row.created_at,
  };
}

export interface SessionStoreDeps {
  commands: ChatCommands;
  activeProfileId: () => string | null;
  onActiveProfileChange?: (listener: () => void) => () => void;
  newId?: () => string;
  now?: () => number;
}

export function createSessionStore(deps: SessionStoreDeps) {
  const scoped = createProfileScopedStore(initialSessionState, deps.activeProfileId, deps.onActiveProfileChange);
  const { commands } = deps;
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;
  const state = () => scoped.active().state;
  const holding = (id: string): ScopedSlot<SessionState> => {
    for (const [key, s] of scoped.entries())
      if (s.sessions.some((session) => session.id === id)) return scoped.forProfile(key === 'none' ? null : key);
    return scoped.active();
  };
  const patchSession = (slot: ScopedSlot<SessionState>, id: string, patch: Partial<RuntimeSession>) =>
    slot.setState((s) => ({ sessions: s.sessions.map((x) => (x.id === id ? { ...x, ...patch } : x)) }));

  const api = {
    scoped,
    view: scoped.view,
    sessions: () => state().sessions,
    activeSessionId: () => state().activeSessionId,
    activeSession: () => state().sessions.find((s) => s.id === state().activeSessionId) ?? null,
    activeSessionEvents: () => {
      const id = state().activeSessionId;
      return id === null ? [] : (state().events[id] ?? []);
    },
    isLoading: () => state().isLoading,
    error: () => state().error,
    activeSessions: () => state().sessions.filter((s) => s.status !== 'completed' && s.status !== 'error'),
    backgroundSessions: () =>
      state().sessions.filter(
        (s) => (s.status === 'running' || s.status === 'waiting_approval') && s.id !== state().activeSessionId,
      ),
    getEventsFor: (id: string) => holding(id).state.events[id] ?? [],
    getSessionForThread: (threadId: string) => state().sessions.find((s) => s.thread_id === threadId) ?? null,
    getSession: (id: string) => holding(id).state.sessions.find((s) => s.id === id) ?? null,
    profileIdOwning: (id: string): string | null => {
      for (const [key, s] of scoped.entries())
        if (s.sessions.some((session) => session.id === id)) return key === 'none' ? null : key;
      return null;
    },
    async createSession(
      title: string,
      environment: SessionEnvironment,
      options: {
        id?: string;
        profileId?: string;
        policy?: Record<string, unknown>;
        threadId?: string;
        projectRoot?: string;
      } = {},
    ): Promise<RuntimeSession> {
      const slot = options.profileId !== undefined ? scoped.forProfile(options.profileId) : scoped.active();
      try {
        const row = await commands.createRuntimeSession({
          id: options.id ?? newId(),
          title,
          environment,
          threadId: options.threadId ?? null,
          projectRoot: options.projectRoot ?? null,
          policy: options.policy === undefined ? null : JSON.stringify(options.policy),
          ...(options.profileId !== undefined ? { profileId: options.profileId } : {}),
        });
        const session = sessionFromRow(row);
        slot.setState((s) => ({ sessions: [session, ...s.sessions], events: { ...s.events, [session.id]: [] } }));
        return session;
      } catch (error) {
        slot.setState({ error: error instanceof Error && error.message ? error.message : typeof error === 'string' ? error : 'Failed to create session' });
        throw error;
      }
    },
    setActiveSession: (id: string | null) => scoped.active().setState({ activeSessionId: id }),
    async loadSessions(threadId?: string) {
      const slot = scoped.active();
      slot.setState({ isLoading: true });
      try {
        const rows = await commands.listRuntimeSessions(50, threadId ?? null);
        slot.setState({ sessions: rows.map(sessionFromRow) });
      } catch (error) {
        console.warn('[SessionStore] Failed to load sessions:', error);
      } finally {
        slot.setState({ isLoading: false });
      }
    },
    async loadEvents(sessionId: string) {
      const slot = holding(sessionId);
      try {
        const rows = await commands.getSessionEvents(sessionId);
        slot.setState((s) => ({ events: { ...s.events, [sessionId]: rows.map(eventFromRow) } }));
      } catch (error) {
        console.warn('[SessionStore] Failed to load events:', error);
      }
    },
    async updateSession(
      id: string,
      fields: {
        title?: string;
        status?: SessionStatus;
        context?: Record<string, unknown>;
        policy?: Record<string, unknown>;
        threadId?: string;
      },
      profileId?: string,
    ): Promise<boolean> {
      const slot = profileId !== undefined ? scoped.forProfile(profileId) : holding(id);
      try {
        await commands.updateRuntimeSession({
          id,
          ...(fields.title !== undefined ? { title: fields.title } : {}),
          ...(fields.status !== undefined ? { status: fields.status } : {}),
          ...(fields.context !== undefined ? { context: JSON.stringify(fields.context) } : {}),
          ...(fields.policy !== undefined ? { policy: JSON.stringify(fields.policy) } : {}),
          ...(fields.threadId !== undefined ? { threadId: fields.threadId } : {}),
          ...(profileId !== undefined ? { profileId } : {}),
        });
      } catch (error) {
        console.warn('[SessionStore] Failed to update session:', error);
        return false;
      }
      const { threadId, ...rest } = fields;
      patchSession(slot, id, { ...rest, ...(threadId !== undefined ? { thread_id: threadId } : {}), updated_at: now() });
      return true;
    },
    async resumeSession(id: string) {
      const slot = holding(id);
      try {
        await commands.resumeRuntimeSession(id);
      } catch (error) {
        console.warn('[SessionStore] Failed to resume session:', error);
        return;
      }
      patchSession(slot, id, { status: 'running', resumed_at: now(), updated_at: now() });
      await api.addEvent(id, 'status_change', 'Session resumed', {
        metadata: { old_status: 'paused', new_status: 'running' },
      });
    },
    async pauseSession(id: string) {
      if (await api.updateSession(id, { status: 'paused' }))
        await api.addEvent(id, 'status_change', 'Session paused', {
          metadata: { old_status: 'running', new_status: 'paused' },
        });
    },
    async completeSession(id: string) {
      if (await api.updateSession(id, { status: 'completed' }))
        await api.addEvent(id, 'status_change', 'Session completed', {
          metadata: { old_status: 'running', new_status: 'completed' },
        });
    },
    async deleteSession(id: string) {
      const slot = holding(id);
      try {
        await commands.deleteRuntimeSession(id);
      } catch (error) {
        console.warn('[SessionStore] Failed to delete session:', error);
        return;
      }
      slot.setState((s) => {
        const { [id]: _dropped, ...events } = s.events;
        return {
          sessions: s.sessions.filter((x) => x.id !== id),
          events,
          activeSessionId: s.activeSessionId === id ? null : s.activeSessionId,
        };
      });
    },
    async addEvent(
      sessionId: string,
      eventType: string,
      title: string,
      options: { content?: string; metadata?: Record<string, unknown>; status?: string; profileId?: string } = {},
    ): Promise<SessionEvent | null> {
      const slot = options.profileId !== undefined ? scoped.forProfile(options.profileId) : holding(sessionId);
      try {
        const row = await commands.addSessionEvent({
          id: newId(),
          sessionId,
          eventType,
          title,
          content: options.content ?? null,
          metadata: options.metadata === undefined ? null : JSON.stringify(options.metadata),
          status: options.status ?? null,
          ...(options.profileId !== undefined ? { profileId: options.profileId } : {}),
        });
        const event = eventFromRow(row);
        slot.setState((s) => ({ events: { ...s.events, [sessionId]: [...(s.events[sessionId] ?? []), event] } }));
        return event;
      } catch (error) {
        console.warn('[SessionStore] Failed to add event:', error);
        return null;
      }
    },
    async updateEventStatus(eventId: string, sessionId: string, status: string) {
      const slot = holding(sessionId);
      try {
        await commands.updateSessionEventStatus(eventId, status);
      } catch (error) {
        console.warn('[SessionStore] Failed to update event status:', error);
        return;
      }
      slot.setState((s) => ({
        events: {
          ...s.events,
          [sessionId]: (s.events[sessionId] ?? []).map((e) => (e.id === eventId ? { ...e, status } : e)),
        },
      }));
    },
    clear: () => scoped.resetAll(),
  };
  return api;
}

export type SessionStore = ReturnType<typeof createSessionStore>;
