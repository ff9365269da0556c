// The meeting store's reactive state and what every part of the store shares: the records it keeps,
// the backend and settings it reaches, and the readers and small writers of the state. Nothing here
// calls a command of its own.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { ReportOptions } from '../support/report';
import type { VendorDeps } from '../providers/models';
import {
  bySegmentOrder,
  errorMessage,
  isLive,
  matchSpeakerAssignment,
  type DecoratedSegment,
  type Meeting,
  type MeetingSpeakerAssignment,
  type TranscriptSegment,
} from './model';
import type { UpcomingEvent, UpcomingStatus } from './calendar';

export interface MeetingStoreState {
  meetings: Meeting[];
  activeMeeting: Meeting | null;
  liveSegments: DecoratedSegment[];
  speakerAssignments: MeetingSpeakerAssignment[];
  captureLevel: number;
  capturePaused: boolean;
  capturePausedAt: number | null;
  capturePausedAccumMs: number;
  upcomingEvents: UpcomingEvent[];
  upcomingStatus: UpcomingStatus;
  micCaptureLost: boolean;
  isLoading: boolean;
  error: string | null;
  autoDetectSuggested: boolean;
  autoDetectSourceApp: string | null;
  // A start waiting on the one-time acknowledgment: what the meeting will be, not yet made.
  primingRequest: MeetingDraft | null;
  reviewReadyMeetingId: string | null;
  searchScrollTarget: { meetingId: string; seq: number } | null;
  pendingSearchFocus: boolean;
  pendingSearchQuery: string | null;
}

export const kInitialMeetingState: MeetingStoreState = {
  meetings: [],
  activeMeeting: null,
  liveSegments: [],
  speakerAssignments: [],
  captureLevel: 0,
  capturePaused: false,
  capturePausedAt: null,
  capturePausedAccumMs: 0,
  upcomingEvents: [],
  upcomingStatus: 'connected',
  micCaptureLost: false,
  isLoading: false,
  error: null,
  autoDetectSuggested: false,
  autoDetectSourceApp: null,
  primingRequest: null,
  reviewReadyMeetingId: null,
  searchScrollTarget: null,
  pendingSearchFocus: false,
  pendingSearchQuery: null,
};

export interface CaptureStartOptions {
  appReleaseStopEnabled: boolean;
  calendarEndMs: number | null;
}

export const kDefaultStart: CaptureStartOptions = { appReleaseStopEnabled: false, calendarEndMs: null };

export interface StopMeetingCaptureOutcome {
  failureReason?: string | null;
  transcriptionError?: string | null;
  [key: string]: unknown;
}

// The settings the store reads and writes, through the page's one settings writer.
export interface MeetingSettings {
  meetingTemplateId: string;
  meetingCustomTemplates: unknown[];
  meetingStableSpeakers: boolean;
  meetingAudioPrimed: boolean;
  voiceCustomVocabulary: string[];
  voiceCleanupEnabled: boolean;
  meetingAutoDetectEnabled: boolean;
  meetingSkippedCalendarEvents: unknown[];
  historySemanticSearchEnabled: boolean;
}

export interface MeetingSettingsAccess {
  get: <K extends keyof MeetingSettings>(key: K) => MeetingSettings[K];
  set: <K extends keyof MeetingSettings>(key: K, value: MeetingSettings[K]) => Promise<void>;
  subscribe: (listener: () => void) => () => void;
}

export interface MeetingSkill {
  slug: string;
  name: string;
  description?: string;
  tags?: string[];
  path: string;
}

export interface MeetingStoreDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
  desktop: () => boolean;
  // The active profile; throws its own message when none is chosen.
  requireProfileId: () => string;
  settings: MeetingSettingsAccess;
  // The main window's close request: the handler holds the close until `destroyWindow`.
  onCloseRequested: (handler: () => void) => Promise<() => void>;
  destroyWindow: () => Promise<void>;
  confirm: (text: string, options: { title: string; kind: 'warning' }) => Promise<boolean>;
  report: (kind: string, message: string, options?: ReportOptions) => void;
  vendor: VendorDeps;
  embeddings: { embedTexts: (texts: string[]) => Promise<{ embedding: number[] }[]>; embedText: (text: string) => Promise<number[]> };
  resolvedModel: () => string;
  enabledSkills: () => MeetingSkill[];
  chat: {
    createConversation: (title: string, model: string) => Promise<string>;
    sendUserMessage: (conversationId: string, text: string) => Promise<void>;
  };
  now?: () => number;
  // Whether this build's backend can capture at all; the start controls say so when it cannot.
  captureBuilt?: () => Promise<boolean>;
  // Whether a user is signed in; the calendar is not asked for anyone else.
  isSignedIn?: () => boolean;
}

export interface MeetingDraft {
  title: string;
  sourceApp: string;
  templateId?: string;
  triggerSource?: string | null;
  calendarEventId?: string | null;
  calendarProvider?: string | null;
  attendeesJson?: string | null;
}

export type MeetingCore = ReturnType<typeof createMeetingCore>;

export function createMeetingCore(deps: MeetingStoreDeps) {
  const now = deps.now ?? Date.now;
  const store: StoreApi<MeetingStoreState> = createStore<MeetingStoreState>()(() => ({ ...kInitialMeetingState }));
  const get = () => store.getState();
  const set = (partial: Partial<MeetingStoreState>) => store.setState(partial);

  // The ids of the shown transcript, kept beside the list they were read from.
  let idsOf: { list: DecoratedSegment[]; ids: Set<string> } | null = null;
  const liveIds = (list: DecoratedSegment[]) => {
    if (idsOf?.list !== list) idsOf = { list, ids: new Set(list.map((s) => s.id)) };
    return idsOf.ids;
  };

  const appendLiveSegment = (segment: TranscriptSegment) => {
    const decorated = matchSpeakerAssignment(segment, get().speakerAssignments);
    const list = get().liveSegments;
    const ids = liveIds(list);
    const last = list[list.length - 1];
    // A chunk usually arrives in order and new: it goes at the end without sorting the list again.
    if (!ids.has(segment.id) && (last === undefined || bySegmentOrder(last, decorated) <= 0)) {
      const next = [...list, decorated];
      ids.add(segment.id);
      idsOf = { list: next, ids };
      set({ liveSegments: next });
      return;
    }
    set({ liveSegments: [...list.filter((s) => s.id !== segment.id), decorated].sort(bySegmentOrder) });
  };

  return {
    deps,
    store,
    get,
    set,
    now,
    desktop: () => deps.desktop(),
    call: <T>(command: string, args?: Record<string, unknown>) => deps.invoke<T>(command, args),
    quiet: (work: Promise<unknown>) => void work.catch(() => undefined),
    setting: deps.settings.get,
    errorOr: (error: unknown, fallback: string) => errorMessage(error) ?? fallback,

    // Readers.
    entryOf: (id: string) => get().meetings.find((m) => m.id === id) ?? null,
    anotherLive: (id: string) => get().meetings.some((m) => m.id !== id && isLive(m.status)),
    anyLive: () => get().meetings.some((m) => isLive(m.status)),
    firstCapturing: () => get().meetings.find((m) => m.status === 'capturing') ?? null,
    // The running-capture clock.
    recordingElapsedMs: (meeting: Meeting, at: number = now()) => {
      const s = get();
      return (s.capturePausedAt ?? at) - meeting.startedAt - s.capturePausedAccumMs;
    },

    // Writers that touch the state alone.
    appendLiveSegment,
    acknowledgeReviewReady: (id?: string) => {
      if (id === undefined || get().reviewReadyMeetingId === id) set({ reviewReadyMeetingId: null });
    },
    patchMeeting: (id: string, patch: Partial<Meeting>) =>
      set({
        meetings: get().meetings.map((m) => (m.id === id ? { ...m, ...patch } : m)),
        ...(get().activeMeeting?.id === id ? { activeMeeting: { ...get().activeMeeting!, ...patch } } : {}),
      }),
    clearError: () => set({ error: null }),
    requestSegmentScroll: (meetingId: string, seq: number) => set({ searchScrollTarget: { meetingId, seq } }),
    clearSegmentScroll: () => set({ searchScrollTarget: null }),
    requestSearchFocus: (query?: string) => set({ pendingSearchFocus: true, ...(query !== undefined && query !== '' ? { pendingSearchQuery: query } : {}) }),
    clearSearchFocus: () => set({ pendingSearchFocus: false }),
    clearSearchQuery: () => set({ pendingSearchQuery: null }),
  };
}
