// A scripted backend for the meeting store's tests: handlers per command, every call recorded,
// events fired by name, settings in memory, and the window's close hook.
import { createMeetingStore, type MeetingSettings, type MeetingStoreDeps } from './meetingStore';
import type { Meeting } from './model';

export function meeting(overrides: Partial<Meeting> = {}): Meeting {
  return {
    id: 'm1',
    title: 'Standup',
    sourceApp: 'Manual',
    startedAt: 1_000_000,
    endedAt: null,
    status: 'capturing',
    templateId: 'discovery',
    routedSkillSlug: null,
    agentConversationId: null,
    notesMarkdown: null,
    notesStructJson: null,
    failureReason: null,
    captureDiagnosticsJson: null,
    tavroNotesId: null,
    createdAt: 1_000_000,
    updatedAt: 1_000_000,
    triggerSource: null,
    calendarEventId: null,
    calendarProvider: null,
    attendeesJson: null,
    ...overrides,
  };
}

export const kDefaultMeetingSettings: MeetingSettings = {
  meetingTemplateId: 'discovery',
  meetingCustomTemplates: [],
  meetingStableSpeakers: false,
  meetingAudioPrimed: true,
  voiceCustomVocabulary: ['Affinity'],
  voiceCleanupEnabled: true,
  meetingAutoDetectEnabled: true,
  meetingSkippedCalendarEvents: [],
  historySemanticSearchEnabled: true,
};

export function createFakeMeetingBackend(settings: Partial<MeetingSettings> = {}) {
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const settingListeners = new Set<() => void>();
  const fake = {
    desktop: true,
    now: 2_000_000,
    calls: [] as { command: string; args: Record<string, unknown> }[],
    handlers: new Map<string, (args: Record<string, unknown>) => unknown>(),
    settings: { ...kDefaultMeetingSettings, ...settings } as MeetingSettings,
    reports: [] as { kind: string; message: string; options: unknown }[],
    closeHandler: null as (() => void) | null,
    destroyed: 0,
    confirmAnswer: true as boolean | Error,
    confirmed: [] as string[],
    fetches: [] as string[],
    fetchReply: (() => ({ status: 200, body: JSON.stringify({ items: [] }) })) as (url: string) => { status: number; body: string } | Error,
    embedFailure: null as Error | null,
    skills: [] as { slug: string; name: string; description?: string; tags?: string[]; path: string }[],
    chatLog: [] as string[],
    sendFailure: null as Error | null,
    commands: (name: string) => fake.calls.filter((c) => c.command === name).map((c) => c.args),
    names: () => fake.calls.map((c) => c.command),
    fire: (event: string, payload: unknown) => {
      for (const listener of listeners.get(event) ?? []) listener(payload);
    },
    deps: {} as MeetingStoreDeps,
  };
  fake.deps = {
    invoke: async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      fake.calls.push({ command, args });
      const handler = fake.handlers.get(command);
      if (handler === undefined) throw `command \`${command}\` is not available yet`;
      return (await handler(args)) as T;
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
    desktop: () => fake.desktop,
    requireProfileId: () => 'p1',
    settings: {
      get: (key) => fake.settings[key],
      set: async (key, value) => {
        fake.settings = { ...fake.settings, [key]: value };
        for (const listener of settingListeners) listener();
      },
      subscribe: (listener) => {
        settingListeners.add(listener);
        return () => settingListeners.delete(listener);
      },
    },
    onCloseRequested: async (handler) => {
      fake.closeHandler = handler;
      return () => {
        fake.closeHandler = null;
      };
    },
    destroyWindow: async () => {
      fake.destroyed += 1;
    },
    confirm: async (text) => {
      fake.confirmed.push(text);
      if (fake.confirmAnswer instanceof Error) throw fake.confirmAnswer;
      return fake.confirmAnswer;
    },
    report: (kind, message, options) => void fake.reports.push({ kind, message, options }),
    vendor: {
      apiBase: 'http://127.0.0.1:9',
      isProxied: () => true,
      getToken: async () => null,
      fetch: async (url) => {
        fake.fetches.push(url);
        const reply = fake.fetchReply(url);
        if (reply instanceof Error) throw reply;
        return new Response(reply.body, { status: reply.status });
      },
    },
    embeddings: {
      embedTexts: async (texts) => {
        if (fake.embedFailure !== null) throw fake.embedFailure;
        return texts.map((_, i) => ({ embedding: [i, 1] }));
      },
      embedText: async () => {
        if (fake.embedFailure !== null) throw fake.embedFailure;
        return [0.5, 0.5];
      },
    },
    resolvedModel: () => 'gpt-test',
    enabledSkills: () => fake.skills,
    chat: {
      createConversation: async (title) => {
        fake.chatLog.push(`create ${title}`);
        fake.calls.push({ command: '(chat) create', args: { title } });
        return 'conv-1';
      },
      sendUserMessage: async (id, text) => {
        fake.chatLog.push(`send ${id}`);
        if (fake.sendFailure !== null) throw fake.sendFailure;
        fake.calls.push({ command: '(chat) send', args: { id, text } });
      },
    },
    now: () => fake.now,
  };
  return fake;
}

export type FakeMeetingBackend = ReturnType<typeof createFakeMeetingBackend>;

// A backend that keeps a meeting list: list, create, status updates and deletes act on it.
export function withMeetingRows(fake: FakeMeetingBackend, rows: Meeting[]) {
  const state = { rows: [...rows] };
  fake.handlers.set('list_meetings', () => [...state.rows].sort((a, b) => b.startedAt - a.startedAt));
  fake.handlers.set('create_meeting', (args) => {
    const made = meeting({ id: `m${state.rows.length + 100}`, title: String(args.title), sourceApp: String(args.sourceApp), status: 'pending_capture', startedAt: Number(args.startedAt), calendarEventId: (args.calendarEventId as string | null) ?? null, templateId: String(args.templateId) });
    state.rows.push(made);
    return made;
  });
  fake.handlers.set('update_meeting_status', (args) => {
    state.rows = state.rows.map((m) =>
      m.id === args.id ? { ...m, status: args.status as Meeting['status'], failureReason: (args.failureReason as string | null) ?? null, endedAt: (args.endedAt as number | null) ?? m.endedAt } : m,
    );
    return null;
  });
  fake.handlers.set('delete_meeting', (args) => {
    state.rows = state.rows.filter((m) => m.id !== args.id);
    return null;
  });
  fake.handlers.set('get_transcript_segments', () => []);
  fake.handlers.set('list_meeting_speaker_assignments', () => []);
  fake.handlers.set('set_tray_recording', () => null);
  fake.handlers.set('indexed_transcript_meeting_ids', () => []);
  fake.handlers.set('delete_meeting_transcript_index', () => null);
  fake.handlers.set('meeting_lifecycle_note_capture_started', () => null);
  fake.handlers.set('meeting_lifecycle_note_manual_stop', () => null);
  fake.handlers.set('list_meeting_templates', () => [{ id: 'discovery', name: 'Discovery', prompt: 'Discovery prompt' }]);
  return state;
}

export function storeOver(fake: FakeMeetingBackend) {
  return createMeetingStore(fake.deps);
}

export const settle = async (rounds = 20) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};
