// The page's model of the meeting screens: the meeting list, the selected meeting with its live
// transcript, the capture's level and pause clock, the suggestion and acknowledgment flags and the
// error banner; every command the screens use, the meeting events, and the flows that span several
// commands (start with the one-time acknowledgment, stop and process, stop and delete, the tray
// toggle, the guard on closing the window, the start-up repair). One instance per page.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { ReportOptions } from '../support/report';
import { vendorHeaders, type VendorDeps } from '../providers/models';
import {
  bySegmentOrder,
  errorMessage,
  isIndexable,
  isLive,
  isNotDeletable,
  isProcessing,
  isReadyToReview,
  isSettledAtStartup,
  matchSpeakerAssignment,
  notesFailureText,
  readAssignment,
  readList,
  readMeeting,
  readSegment,
  readTemplate,
  speakerSourceKey,
  startFailureMessage,
  timeOfDay,
  type DecoratedSegment,
  type Meeting,
  type MeetingSpeakerAssignment,
  type MeetingStatus,
  type MeetingTemplate,
  type TranscriptSegment,
} from './model';
import {
  calendarEventsUrl,
  chooseCalendarEvent,
  kMaxCalendarReplyBytes,
  liveSkips,
  readCalendarReply,
  visibleEvents,
  type UpcomingEvent,
  type UpcomingStatus,
} from './calendar';
import {
  buildTranscriptChunks,
  filtersActive,
  kNoFilters,
  mergeHits,
  passesFilters,
  readHit,
  semanticFailureReason,
  type TranscriptHit,
  type TranscriptSearchFilters,
} from './transcriptIndex';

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

const kDefaultStart: CaptureStartOptions = { appReleaseStopEnabled: false, calendarEndMs: null };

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

export const kCaptureNotBuiltText = 'Meeting capture is not available yet in this build.';
export const kPublishFailedText = "Couldn't publish meeting notes to Tavro Notes. Use the Publish to Tavro Notes button to try again.";
export const kQuitStopLimitMs = 60_000;
export const kQuitQuestion = 'A meeting is still recording. Stop and save it before quitting?';
export const kStopFailedPrefix = 'Stopping the recording failed: ';
export interface MeetingDraft {
  title: string;
  sourceApp: string;
  templateId?: string;
  triggerSource?: string | null;
  calendarEventId?: string | null;
  calendarProvider?: string | null;
  attendeesJson?: string | null;
}

export const kCancelledPrimingText = 'Capture was canceled before audio permissions were requested.';
export const kDefaultTemplatePrompt = 'Summarize key points, decisions, and next steps.';
export const kRepairTexts = {
  capturing: 'Tavro found a capturing meeting without an active backend capture. Capture was stopped to prevent a stale recording.',
  processing: 'Tavro restarted before this meeting finished processing.',
  transcript: 'Tavro restarted before meeting notes finished. Your transcript is ready to view.',
};
export const kAutoDetectPollMs = 5000;
export const kCalendarRefetchMs = 300_000;
export const kSkipWithoutEndMs = 7_200_000;
export const kSkipUpcomingMinMs = 60_000;
export const kBackfillGiveUp = 3;

export type TranscriptSearchAnswer = { hits: TranscriptHit[]; semanticUnavailable: boolean; semanticUnavailableReason?: string };

export function createMeetingStore(deps: MeetingStoreDeps) {
  const now = deps.now ?? Date.now;
  const store: StoreApi<MeetingStoreState> = createStore<MeetingStoreState>()(() => ({ ...kInitialMeetingState }));
  const get = () => store.getState();
  const set = (partial: Partial<MeetingStoreState>) => store.setState(partial);
  const desktop = () => deps.desktop();
  const call = <T>(command: string, args?: Record<string, unknown>) => deps.invoke<T>(command, args);
  const quiet = (work: Promise<unknown>) => void work.catch(() => undefined);
  const setting = deps.settings.get;

  // Module values.
  let captureStartInFlight = false;
  const processingMeetingIds = new Set<string>();
  let pendingPrimingOptions: CaptureStartOptions | null = null;
  let settlePriming: ((started: boolean) => void) | null = null;
  let creatingMeeting = false;
  let lifecycleMeetingId: string | null = null;
  let lifecycleCalendarEndMs: number | null = null;
  const calendarEndByMeeting = new Map<string, number>();
  let quitConfirmed = false;
  let builtInTemplates: MeetingTemplate[] | null = null;
  let unsubscribes: (() => void)[] = [];
  let listenGeneration = 0;
  // Automatic start and calendar.
  let pendingLifecycleStart: { sourceApp: string | null } | null = null;
  let autoDetectDismissed = false;
  let autoStartInFlight = false;
  let autoDetectTickRunning = false;
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let cachedUpcomingEvents: UpcomingEvent[] = [];
  let lastCalendarFetchMs = 0;
  // Transcript index.
  const indexingMeetingIds = new Set<string>();
  const indexFailureCounts = new Map<string, number>();

  const entryOf = (id: string) => get().meetings.find((m) => m.id === id) ?? null;
  const anotherLive = (id: string) => get().meetings.some((m) => m.id !== id && isLive(m.status));
  const anyLive = () => get().meetings.some((m) => isLive(m.status));
  const firstCapturing = () => get().meetings.find((m) => m.status === 'capturing') ?? null;
  const errorOr = (error: unknown, fallback: string) => errorMessage(error) ?? fallback;

  // ---- List and selection ----

  const loadMeetings = async () => {
    set({ isLoading: true, error: null });
    if (!desktop()) {
      set({ meetings: [], autoDetectSourceApp: null, isLoading: false });
      return;
    }
    try {
      const answer = await call<unknown>('list_meetings', { profileId: deps.requireProfileId(), limit: 50 });
      const meetings = readList(answer, readMeeting, 50);
      set({ meetings });
      void backfillTranscriptIndex(meetings.filter((m) => isIndexable(m.status)).map((m) => m.id));
    } catch (error) {
      set({ error: errorOr(error, 'Failed to load meetings') });
    } finally {
      set({ isLoading: false });
    }
  };

  const readAssignments = async (meetingId: string) =>
    readList(await call<unknown>('list_meeting_speaker_assignments', { meetingId }).catch(() => []), readAssignment);

  const readDecoratedSegments = async (meetingId: string) => {
    const [segments, assignments] = await Promise.all([
      call<unknown>('get_transcript_segments', { meetingId }).then((answer) => readList(answer, readSegment)),
      readAssignments(meetingId),
    ]);
    return { segments: segments.map((s) => matchSpeakerAssignment(s, assignments)).sort(bySegmentOrder), assignments };
  };

  const setActiveMeeting = async (meeting: Meeting | null) => {
    set({ activeMeeting: meeting });
    if (meeting === null || !desktop()) {
      set({ liveSegments: [], speakerAssignments: [] });
      return;
    }
    try {
      const { segments, assignments } = await readDecoratedSegments(meeting.id);
      set({ speakerAssignments: assignments, liveSegments: segments });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to load transcript') });
    }
  };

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

  const acknowledgeReviewReady = (id?: string) => {
    if (id === undefined || get().reviewReadyMeetingId === id) set({ reviewReadyMeetingId: null });
  };

  const reloadedEntry = async (meeting: Meeting) => {
    await loadMeetings();
    return entryOf(meeting.id);
  };

  // ---- Events ----

  const onStatus = (payload: unknown) => {
    const record = readMeeting(payload);
    if (record === null) {
      console.warn('[meeting] dropped a malformed status event:', JSON.stringify(payload)?.slice(0, 500));
      return;
    }
    const previous = entryOf(record.id);
    if (isReadyToReview(record.status) && previous !== null && !isReadyToReview(previous.status)) set({ reviewReadyMeetingId: record.id });
    else if (!isReadyToReview(record.status) && get().reviewReadyMeetingId === record.id) set({ reviewReadyMeetingId: null });
    if (record.status === 'transcript_ready') void backfillTranscriptIndex([record.id]);
    const meetings = previous === null ? [record, ...get().meetings] : get().meetings.map((m) => (m.id === record.id ? record : m));
    meetings.sort((a, b) => b.startedAt - a.startedAt);
    set({ meetings, ...(get().activeMeeting?.id === record.id ? { activeMeeting: record } : {}) });
  };

  const handlers: Record<string, (payload: unknown) => void> = {
    'meeting://transcript-chunk': (payload) => {
      const segment = readSegment(payload);
      if (segment === null) {
        console.warn('[meeting] dropped a malformed transcript chunk:', JSON.stringify(payload)?.slice(0, 500));
        return;
      }
      if (segment.meetingId === get().activeMeeting?.id) appendLiveSegment(segment);
    },
    'meeting://status': onStatus,
    'meeting://capture-level': (payload) => {
      const p = payload as { meetingId?: unknown; speaker?: unknown; level?: unknown } | null;
      if (typeof p?.level !== 'number' || !Number.isFinite(p.level)) return;
      if (p.meetingId !== get().activeMeeting?.id || p.speaker !== 'me') return;
      set({ captureLevel: Math.min(1, Math.max(0, p.level)) });
    },
    'meeting://segments-updated': (payload) => {
      const id = (payload as { meetingId?: unknown } | null)?.meetingId;
      if (typeof id !== 'string' || id !== get().activeMeeting?.id) return;
      readDecoratedSegments(id).then(
        ({ segments, assignments }) => {
          if (get().activeMeeting?.id === id) set({ speakerAssignments: assignments, liveSegments: segments });
        },
        () => undefined,
      );
    },
    'meeting://notes-publish-failed': (payload) => {
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as { meetingId?: unknown; status?: unknown; body?: unknown };
      const meetingId = typeof p.meetingId === 'string' ? p.meetingId : String(p.meetingId);
      const status = typeof p.status === 'number' ? p.status : null;
      const body = typeof p.body === 'string' ? p.body.slice(0, 10_000) : '';
      set({ error: kPublishFailedText });
      deps.report('tavro_notes_publish_failed', `tavro-notes publish failed for meeting ${meetingId}${status !== null ? ` with HTTP ${status}` : ''}`, {
        http: { method: 'POST', url: `${deps.vendor.apiBase}/publishers/tavro-notes/notes`, ...(status !== null ? { status } : {}), body },
      });
    },
    'meeting://notes-published': () => {
      if (get().error?.includes('Publish to Tavro Notes')) set({ error: null });
    },
    'meeting://mic-status': (payload) => {
      const p = payload as { meetingId?: unknown; status?: unknown } | null;
      const capturing = firstCapturing();
      if (capturing === null || typeof p?.meetingId !== 'string' || capturing.id !== p.meetingId) return;
      set({ micCaptureLost: p.status === 'disconnected' });
    },
    'tray://toggle-capture': () => void trayToggle(),
  };

  // A quit the user accepted waits for the stop and the notes only so long; a meeting left
  // "transcribing" is repaired at the next start, as after any exit.
  const withinQuitLimit = (work: Promise<unknown>) =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, kQuitStopLimitMs);
      void work.finally(() => {
        clearTimeout(timer);
        resolve();
      });
    });

  const quitGuard = async () => {
    if (quitConfirmed || !anyLive()) {
      await deps.destroyWindow().catch(() => undefined);
      return;
    }
    let accepted: boolean;
    try {
      accepted = await deps.confirm(kQuitQuestion, { title: 'Recording in progress', kind: 'warning' });
    } catch {
      quitConfirmed = true;
      await deps.destroyWindow().catch(() => undefined);
      return;
    }
    if (!accepted) return;
    const capturing = firstCapturing();
    if (capturing !== null) await withinQuitLimit(stopAndProcess(capturing).catch(() => undefined));
    quitConfirmed = true;
    await deps.destroyWindow().catch(() => undefined);
  };

  const stopMeetingEventListeners = () => {
    listenGeneration += 1;
    for (const stop of unsubscribes) {
      try {
        stop();
      } catch {
        // Already gone.
      }
    }
    unsubscribes = [];
  };

  const startMeetingEventListeners = async () => {
    stopMeetingEventListeners();
    if (!desktop()) return;
    const generation = listenGeneration;
    const keep = (stop: () => void) => {
      // A stop that came while this subscription was being made drops it at once.
      if (generation === listenGeneration) unsubscribes.push(stop);
      else stop();
    };
    deps.onCloseRequested(() => void quitGuard()).then(keep, () => undefined);
    for (const [event, handler] of Object.entries(handlers)) {
      if (generation !== listenGeneration) return;
      try {
        keep(await deps.listen(event, handler));
      } catch (error) {
        console.warn(`[meeting] could not listen to ${event}:`, error);
      }
    }
  };

  // ---- Capture ----

  const markFailed = async (id: string, reason: string, endedAt: number | null = now()) => {
    await call('update_meeting_status', { id, status: 'failed', endedAt, failureReason: reason }).catch(() => undefined);
    await loadMeetings();
    set({ error: reason });
    const fresh = entryOf(id);
    if (get().activeMeeting?.id === id || fresh !== null) await setActiveMeeting(fresh);
  };

  const startCapture = async (meeting: Meeting): Promise<boolean> => {
    if (!desktop()) return false;
    console.info('[meeting] capture start requested', { meetingId: meeting.id });
    try {
      await call('start_meeting_capture', { meetingId: meeting.id });
    } catch (error) {
      quiet(call('set_tray_recording', { recording: false }));
      const reason = startFailureMessage(error);
      console.error('[meeting] capture startup failed', { meetingId: meeting.id, reason });
      set({ error: reason });
      return false;
    }
    console.info('[meeting] backend capture started', { meetingId: meeting.id });
    set({ captureLevel: 0, micCaptureLost: false });
    quiet(call('set_tray_recording', { recording: true }));
    return true;
  };

  const calendarEndKnownFor = (meeting: Meeting): number | null =>
    calendarEndByMeeting.get(meeting.id) ?? cachedUpcomingEvents.find((e) => e.id !== '' && e.id === meeting.calendarEventId)?.endMs ?? null;

  const noteCaptureToLifecycle = (meeting: Meeting, options: CaptureStartOptions) => {
    lifecycleMeetingId = meeting.id;
    lifecycleCalendarEndMs = options.calendarEndMs ?? calendarEndKnownFor(meeting);
    if (lifecycleCalendarEndMs !== null && Number.isFinite(lifecycleCalendarEndMs)) calendarEndByMeeting.set(meeting.id, lifecycleCalendarEndMs);
    quiet(call('meeting_lifecycle_note_capture_started', { appReleaseStopEnabled: options.appReleaseStopEnabled }));
  };

  const beginCapture = async (meeting: Meeting, options: CaptureStartOptions): Promise<boolean> => {
    if (!desktop() || captureStartInFlight || anotherLive(meeting.id)) return false;
    captureStartInFlight = true;
    try {
      if (!(await startCapture(meeting))) return false;
      set({ capturePaused: false, capturePausedAt: null, capturePausedAccumMs: 0 });
      noteCaptureToLifecycle(meeting, options);
      await setActiveMeeting((await reloadedEntry(meeting)) ?? meeting);
      return true;
    } finally {
      captureStartInFlight = false;
    }
  };

  // A meeting whose capture never started holds nothing: it leaves the list, the banner keeps why.
  const discardUnstarted = async (meeting: Meeting) => {
    try {
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      forgetMeetingTranscript(meeting.id);
      await removeFromList(meeting);
    } catch (error) {
      console.warn('[meeting] an unstarted meeting could not be deleted', { meetingId: meeting.id, error });
      await loadMeetings();
    }
  };

  const createAndBegin = async (draft: MeetingDraft, options: CaptureStartOptions): Promise<boolean> => {
    // Held across the creation, so a second start meanwhile finds one on its way.
    creatingMeeting = true;
    let meeting: Meeting;
    try {
      meeting = await createMeeting(draft);
    } finally {
      creatingMeeting = false;
    }
    if (await beginCapture(meeting, options)) return true;
    await discardUnstarted(meeting);
    return false;
  };

  // Makes the meeting and starts its capture; the first time, only once the acknowledgment is given.
  // Answers whether the capture started.
  const startNewMeeting = async (draft: MeetingDraft, options: CaptureStartOptions = kDefaultStart): Promise<boolean> => {
    if (!desktop() || creatingMeeting || get().primingRequest !== null) return false;
    if (setting('meetingAudioPrimed') === true) return createAndBegin(draft, options);
    pendingPrimingOptions = options;
    set({ primingRequest: draft, error: null });
    return new Promise<boolean>((resolve) => {
      settlePriming = resolve;
    });
  };

  const takePriming = () => {
    const request = get().primingRequest;
    const options = pendingPrimingOptions ?? kDefaultStart;
    const settle = settlePriming ?? (() => undefined);
    pendingPrimingOptions = null;
    settlePriming = null;
    set({ primingRequest: null });
    return { request, options, settle };
  };

  const confirmPriming = async () => {
    const { request, options, settle } = takePriming();
    if (request === null) return;
    let started = false;
    try {
      await deps.settings.set('meetingAudioPrimed', true);
      started = await createAndBegin(request, options);
    } catch (error) {
      console.warn('[meeting] the acknowledged meeting could not be made', error);
    } finally {
      settle(started);
    }
  };

  const cancelPriming = async () => {
    const { request, settle } = takePriming();
    if (request !== null) set({ error: kCancelledPrimingText });
    settle(false);
  };

  const pauseCapture = async (meetingId: string) => {
    if (!desktop()) return;
    const paused = await call<unknown>('pause_meeting_capture', { meetingId }).catch(() => false);
    if (paused === true) set({ capturePaused: true, capturePausedAt: now() });
  };

  const resumeCapture = async (meetingId: string) => {
    if (!desktop()) return;
    const resumed = await call<unknown>('resume_meeting_capture', { meetingId }).catch(() => false);
    if (resumed !== true) return;
    const at = get().capturePausedAt;
    set({
      capturePausedAccumMs: get().capturePausedAccumMs + (at !== null ? Math.max(0, now() - at) : 0),
      capturePausedAt: null,
      capturePaused: false,
    });
  };

  const stopCapture = async (meetingId: string): Promise<StopMeetingCaptureOutcome | null> => {
    set({ captureLevel: 0, micCaptureLost: false });
    quiet(call('set_tray_recording', { recording: false }));
    if (!desktop()) return null;
    const outcome = await call<unknown>('stop_meeting_capture', { meetingId });
    return typeof outcome === 'object' && outcome !== null ? (outcome as StopMeetingCaptureOutcome) : {};
  };

  const templatePromptFor = async (templateId: string | null) => {
    builtInTemplates ??= readList(await call<unknown>('list_meeting_templates').catch(() => []), readTemplate);
    const custom = readList(setting('meetingCustomTemplates'), readTemplate);
    return [...builtInTemplates, ...custom].find((t) => t.id === templateId)?.prompt ?? kDefaultTemplatePrompt;
  };

  const generateNotes = async (meeting: Meeting, prompt: string) =>
    call('generate_meeting_notes', { meetingId: meeting.id, model: deps.resolvedModel(), templatePrompt: prompt, vocabulary: setting('voiceCustomVocabulary') });

  const stopAndProcess = async (meeting: Meeting) => {
    if (processingMeetingIds.has(meeting.id)) return;
    processingMeetingIds.add(meeting.id);
    try {
      skipCalendarEventOfMeeting(meeting);
      const outcome = await stopCapture(meeting.id);
      await loadMeetings();
      if (!desktop()) return;
      const reason = typeof outcome?.failureReason === 'string' && outcome.failureReason !== '' ? outcome.failureReason : null;
      if (reason !== null) {
        console.warn('[meeting] capture stopped without transcript output', { meetingId: meeting.id, outcome });
        const transcription = outcome?.transcriptionError;
        if (typeof transcription === 'string' && transcription !== '') {
          deps.report('meeting_transcription_failed', `meeting transcription backend failed for ${meeting.id}: ${transcription}`, {
            http: { method: 'POST', url: `${deps.vendor.apiBase}/publishers/tavro-whisper/audio/transcriptions`, body: transcription },
          });
        }
        await markFailed(meeting.id, reason, null);
        return;
      }
      if (setting('meetingStableSpeakers') === true) quiet(call('reconcile_meeting_speakers', { meetingId: meeting.id }));
      const prompt = await templatePromptFor(meeting.templateId);
      try {
        await generateNotes(meeting, prompt);
      } catch (error) {
        const failure = notesFailureText(error);
        console.error('[meeting] post-capture processing failed', { meetingId: meeting.id, reason: failure });
        const transcript = await call<unknown>('get_meeting_transcript_text', { meetingId: meeting.id }).catch(() => '');
        if (typeof transcript === 'string' && transcript.trim() !== '') {
          await call('update_meeting_status', { id: meeting.id, status: 'transcript_ready', endedAt: null, failureReason: failure }).catch(() => undefined);
          await setActiveMeeting(await reloadedEntry(meeting));
          set({ error: failure });
        } else {
          await markFailed(meeting.id, failure, now());
        }
        return;
      }
      await setActiveMeeting(await reloadedEntry(meeting));
    } finally {
      calendarEndByMeeting.delete(meeting.id);
      processingMeetingIds.delete(meeting.id);
    }
  };

  const clearLifecycle = () => {
    lifecycleMeetingId = null;
    lifecycleCalendarEndMs = null;
  };

  const stopByUser = async (meeting: Meeting) => {
    quiet(call('meeting_lifecycle_note_manual_stop'));
    skipCalendarEventOfMeeting(meeting);
    clearLifecycle();
    try {
      await stopAndProcess(meeting);
    } catch (error) {
      // The backend may have ended the capture before the part that failed: a capture that is
      // gone settles its meeting as failed, one still running keeps Stop on offer.
      const text = `${kStopFailedPrefix}${errorMessage(error) ?? 'Unknown error'}`;
      console.warn('[meeting] stopping the capture failed', { meetingId: meeting.id, error });
      const active = await call<unknown>('is_meeting_capture_active', { meetingId: meeting.id }).catch(() => true);
      if (active === false) await markFailed(meeting.id, text, now());
      else set({ error: text });
    }
  };

  const removeFromList = async (meeting: Meeting) => {
    const meetings = get().meetings.filter((m) => m.id !== meeting.id);
    set({ meetings });
    if (get().activeMeeting?.id === meeting.id) await setActiveMeeting(meetings[0] ?? null);
  };

  const stopAndDelete = async (meeting: Meeting) => {
    if (!desktop()) return;
    const wasProcessing = processingMeetingIds.has(meeting.id);
    processingMeetingIds.add(meeting.id);
    set({ error: null });
    quiet(call('meeting_lifecycle_note_manual_stop'));
    skipCalendarEventOfMeeting(meeting);
    clearLifecycle();
    try {
      await stopCapture(meeting.id).catch(() => undefined);
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      forgetMeetingTranscript(meeting.id);
      await removeFromList(meeting);
      set({ capturePaused: false, capturePausedAt: null, capturePausedAccumMs: 0 });
    } catch (error) {
      await loadMeetings();
      set({ error: errorOr(error, 'Failed to delete recording') });
    } finally {
      if (!wasProcessing) processingMeetingIds.delete(meeting.id);
    }
  };

  const createMeeting = async (input: MeetingDraft): Promise<Meeting> => {
    const answer = await call<unknown>('create_meeting', {
      profileId: deps.requireProfileId(),
      title: input.title,
      sourceApp: input.sourceApp,
      startedAt: now(),
      templateId: input.templateId ?? setting('meetingTemplateId'),
      triggerSource: input.triggerSource ?? null,
      calendarEventId: input.calendarEventId ?? null,
      calendarProvider: input.calendarProvider ?? null,
      attendeesJson: input.attendeesJson ?? null,
    });
    const meeting = readMeeting(answer);
    if (meeting === null) throw new Error('create_meeting answered no meeting');
    return meeting;
  };

  const captureBuilt = () => (deps.captureBuilt ?? (async () => true))().catch(() => false);

  const trayToggle = async () => {
    if (!desktop()) return;
    const capturing = firstCapturing();
    if (capturing !== null) {
      await stopByUser(capturing);
      return;
    }
    if (anyLive() || captureStartInFlight || get().primingRequest !== null) return;
    if (!(await captureBuilt())) {
      set({ error: kCaptureNotBuiltText });
      return;
    }
    if (anyLive() || captureStartInFlight || get().primingRequest !== null) return;
    try {
      await startNewMeeting({ title: `Meeting ${timeOfDay(now())}`, sourceApp: 'Tray' });
    } catch (error) {
      console.warn('[meeting] the tray could not create a meeting:', error);
    }
  };

  // ---- Start-up repair ----

  const reconcileStaleCaptures = async () => {
    if (!desktop()) return;
    try {
      const listed = readList(await call<unknown>('list_meetings', { profileId: deps.requireProfileId(), limit: 50 }), readMeeting, 50);
      const stale = listed.filter((m) => isSettledAtStartup(m.status));
      if (stale.length === 0) return;
      for (const meeting of stale) {
        try {
          if (meeting.status === 'capturing' && (await call<unknown>('is_meeting_capture_active', { meetingId: meeting.id }).catch(() => false)) === true) {
            quiet(call('set_tray_recording', { recording: true }));
            const paused = (await call<unknown>('is_meeting_capture_paused', { meetingId: meeting.id }).catch(() => false)) === true;
            set({ capturePaused: paused, capturePausedAt: paused ? now() : null, capturePausedAccumMs: 0 });
            noteCaptureToLifecycle(meeting, { appReleaseStopEnabled: meeting.triggerSource === 'auto_mic', calendarEndMs: calendarEndKnownFor(meeting) });
            if (get().activeMeeting === null) await setActiveMeeting(meeting);
            continue;
          }
          if (isProcessing(meeting.status)) {
            if ((meeting.notesMarkdown ?? '').trim() !== '') {
              await call('update_meeting_status', { id: meeting.id, status: 'notes_ready', endedAt: null, failureReason: null }).catch(() => undefined);
              continue;
            }
            const transcript = await call<unknown>('get_meeting_transcript_text', { meetingId: meeting.id }).catch(() => '');
            if (typeof transcript === 'string' && transcript.trim() !== '') {
              await call('update_meeting_status', { id: meeting.id, status: 'transcript_ready', endedAt: null, failureReason: kRepairTexts.transcript }).catch(
                () => undefined,
              );
              continue;
            }
          }
          const text = meeting.status === 'capturing' ? kRepairTexts.capturing : kRepairTexts.processing;
          await call('update_meeting_status', { id: meeting.id, status: 'failed', endedAt: null, failureReason: text }).catch(() => undefined);
        } catch {
          // The repair goes on with the next meeting.
        }
      }
      await loadMeetings();
    } catch {
      // Start-up repair is best effort.
    }
  };

  // ---- Notes, routing and editing ----

  const regenerateNotes = async (meeting: Meeting, templateId: string) => {
    if (!desktop()) return;
    const prompt = await templatePromptFor(templateId);
    let failure: string | null = null;
    try {
      await generateNotes(meeting, prompt);
    } catch (error) {
      failure = notesFailureText(error);
    }
    await setActiveMeeting(await reloadedEntry(meeting));
    if (failure !== null) set({ error: failure });
  };

  const republishToTavroNotes = async (meeting: Meeting) => {
    if (!desktop()) return;
    set({ error: null });
    try {
      await call('republish_meeting_to_tavro_notes', { meetingId: meeting.id });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to republish meeting notes') });
    }
  };

  const transcriptTextOf = async (meetingId: string) => {
    if (!desktop()) return '';
    const text = await call<unknown>('get_meeting_transcript_text', { meetingId }).catch(() => '');
    return typeof text === 'string' ? text : '';
  };

  const getMeetingSkillCandidates = async (meeting: Meeting) => {
    if ((await transcriptTextOf(meeting.id)).trim() === '') return [];
    const skills = deps.enabledSkills().map((s) => ({ slug: s.slug, name: s.name, description: s.description ?? '', tags: s.tags ?? [], path: s.path }));
    const answer = await call<unknown>('select_meeting_skills', { skills }).catch(() => []);
    const slugs = Array.isArray(answer) ? answer.filter((s): s is string => typeof s === 'string') : [];
    return slugs.flatMap((slug) => {
      const skill = skills.find((s) => s.slug === slug);
      return skill === undefined ? [] : [{ slug: skill.slug, name: skill.name, description: skill.description, tags: skill.tags }];
    });
  };

  const routeMeetingToSkill = async (meeting: Meeting, slug: string) => {
    const transcript = await transcriptTextOf(meeting.id);
    if (transcript.trim() === '') {
      set({ error: 'No transcript available to route.' });
      return;
    }
    const skill = deps.enabledSkills().find((s) => s.slug === slug);
    if (skill === undefined) {
      set({ error: `Skill ${slug} is not installed.` });
      return;
    }
    const notes = entryOf(meeting.id)?.notesMarkdown ?? '';
    // The conversation is stored before the meeting names it.
    const conversationId = await deps.chat.createConversation(`Meeting: ${meeting.title}`.slice(0, 80), deps.resolvedModel());
    await call('set_meeting_routed_skill', { id: meeting.id, routedSkillSlug: slug, agentConversationId: conversationId });
    await call('update_meeting_status', { id: meeting.id, status: 'agent_running', endedAt: null, failureReason: null });
    await loadMeetings();
    const tags = skill.tags ?? [];
    const message = [
      `Process this completed meeting using the ${skill.name} meeting skill${tags.length > 0 ? ` (tags: ${tags.join(', ')})` : ''}.`,
      notes !== '' ? `Meeting notes:\n${notes}` : '',
      `Transcript:\n${transcript}`,
    ]
      .filter((part) => part !== '')
      .join('\n\n');
    let failure: string | null = null;
    try {
      await deps.chat.sendUserMessage(conversationId, message);
      await call('update_meeting_status', { id: meeting.id, status: 'done', endedAt: null, failureReason: null });
    } catch (error) {
      failure = `Agent handoff failed: ${errorMessage(error) ?? ''}`;
      await call('update_meeting_status', { id: meeting.id, status: 'failed', endedAt: null, failureReason: failure }).catch(() => undefined);
    }
    await loadMeetings();
    if (failure !== null) set({ error: failure });
  };

  const patchMeeting = (id: string, patch: Partial<Meeting>) =>
    set({
      meetings: get().meetings.map((m) => (m.id === id ? { ...m, ...patch } : m)),
      ...(get().activeMeeting?.id === id ? { activeMeeting: { ...get().activeMeeting!, ...patch } } : {}),
    });

  const renameMeeting = async (meeting: Meeting, title: string) => {
    const next = title.trim();
    if (next === meeting.title || !desktop()) return;
    try {
      await call('update_meeting_title', { id: meeting.id, title: next });
      patchMeeting(meeting.id, { title: next });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to rename meeting') });
    }
  };

  const setMeetingTemplate = async (meeting: Meeting, templateId: string) => {
    if (templateId === meeting.templateId || !desktop()) return;
    try {
      await call('update_meeting_template', { id: meeting.id, templateId });
      patchMeeting(meeting.id, { templateId });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to set meeting template') });
    }
  };

  const refreshAssignments = async (meetingId: string) => {
    const assignments = await readAssignments(meetingId);
    set({
      speakerAssignments: assignments,
      liveSegments: get().liveSegments.map((s) => matchSpeakerAssignment(s, assignments)).sort(bySegmentOrder),
    });
  };

  const reindexWhenIndexable = (meeting: Meeting) => {
    const status = entryOf(meeting.id)?.status ?? meeting.status;
    if (isIndexable(status)) void indexMeetingTranscript(meeting.id).catch(() => undefined);
  };

  const assignSpeakerName = async (input: {
    meeting: Meeting;
    segment: TranscriptSegment;
    displayName: string;
    attendeeEmail: string | null;
    scope: 'meeting' | 'segment';
  }) => {
    if (!desktop()) return;
    const name = input.displayName.trim();
    if (name === '') {
      set({ error: 'Speaker name is required.' });
      return;
    }
    const key = speakerSourceKey(input.segment);
    try {
      await call('upsert_meeting_speaker_assignment', {
        input: {
          meetingId: input.meeting.id,
          source: key.source,
          sourceKey: key.sourceKey,
          displayName: name,
          attendeeEmail: input.attendeeEmail ?? null,
          scope: input.scope,
          segmentId: input.scope === 'segment' ? input.segment.id : null,
        },
      });
      await refreshAssignments(input.meeting.id);
      reindexWhenIndexable(input.meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to assign speaker') });
    }
  };

  const clearSpeakerAssignment = async (meeting: Meeting, assignmentId: string | null) => {
    if (!desktop() || assignmentId === null || assignmentId === '') return;
    try {
      await call('delete_meeting_speaker_assignment', { id: assignmentId });
      await refreshAssignments(meeting.id);
      reindexWhenIndexable(meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to clear speaker') });
    }
  };

  const deleteMeeting = async (meeting: Meeting) => {
    if (!desktop()) return;
    set({ error: null });
    if (isNotDeletable(entryOf(meeting.id)?.status ?? meeting.status)) {
      set({ error: 'Stop or finish this meeting before deleting it.' });
      return;
    }
    try {
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      forgetMeetingTranscript(meeting.id);
      await removeFromList(meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to delete meeting') });
    }
  };

  // ---- Automatic start and stop, calendar ----

  const skipsNow = () => liveSkips(setting('meetingSkippedCalendarEvents'), now());

  const readSkips = () => {
    const raw = setting('meetingSkippedCalendarEvents');
    const kept = liveSkips(raw, now());
    // Expired or malformed entries are written away on every read.
    if (!Array.isArray(raw) || kept.length !== raw.length) quiet(deps.settings.set('meetingSkippedCalendarEvents', kept));
    return kept;
  };

  const recomputeUpcoming = () => set({ upcomingEvents: visibleEvents(cachedUpcomingEvents, readSkips()) });

  const writeSkip = (id: string, untilMs: number) => {
    const kept = skipsNow().filter((s) => s.id !== id);
    quiet(deps.settings.set('meetingSkippedCalendarEvents', [...kept, { id, untilMs }]));
  };

  const fetchUpcomingEvents = async (): Promise<{ status: UpcomingStatus; events: UpcomingEvent[] }> => {
    const url = calendarEventsUrl(deps.vendor.apiBase, now());
    let headers: Record<string, string>;
    try {
      headers = await vendorHeaders(deps.vendor, url, false);
    } catch {
      return { status: 'disconnected', events: [] };
    }
    try {
      const response = await deps.vendor.fetch(url, { method: 'GET', headers });
      const length = Number(response.headers.get('content-length') ?? '0');
      if (length > kMaxCalendarReplyBytes) return { status: 'error', events: [] };
      return readCalendarReply(response.status, response.ok ? await response.text() : '');
    } catch {
      return { status: 'error', events: [] };
    }
  };

  const refreshCalendar = async () => {
    // Signed out there is no calendar to read, and asking would only spend a session refresh.
    if (deps.isSignedIn !== undefined && !deps.isSignedIn()) {
      cachedUpcomingEvents = [];
      set({ upcomingStatus: 'disconnected', upcomingEvents: [] });
      return;
    }
    if (now() - lastCalendarFetchMs < kCalendarRefetchMs) return;
    lastCalendarFetchMs = now();
    const { status, events } = await fetchUpcomingEvents();
    cachedUpcomingEvents = events;
    set({ upcomingStatus: status });
    recomputeUpcoming();
  };

  const skipCalendarEventOfMeeting = (meeting: Meeting) => {
    const eventId = meeting.calendarEventId;
    if (eventId === null || eventId === '') return;
    const end =
      calendarEndByMeeting.get(meeting.id) ??
      cachedUpcomingEvents.find((e) => e.id === eventId)?.endMs ??
      (lifecycleMeetingId === meeting.id ? lifecycleCalendarEndMs : null);
    if (end !== null && end <= now()) return;
    writeSkip(eventId, end ?? now() + kSkipWithoutEndMs);
    cachedUpcomingEvents = cachedUpcomingEvents.filter((e) => e.id !== eventId);
    set({ upcomingEvents: get().upcomingEvents.filter((e) => e.id !== eventId) });
    calendarEndByMeeting.delete(meeting.id);
  };

  const skipUpcomingEvent = (event: UpcomingEvent) => {
    writeSkip(event.id, Math.max(event.endMs, now() + kSkipUpcomingMinMs));
    cachedUpcomingEvents = cachedUpcomingEvents.filter((e) => e.id !== event.id);
    set({ upcomingEvents: visibleEvents(cachedUpcomingEvents, skipsNow()).filter((e) => e.id !== event.id) });
  };

  const attendeesJsonOf = (event: UpcomingEvent | null) => (event !== null && event.attendees.length > 0 ? JSON.stringify(event.attendees) : null);

  const startFromCalendarEvent = async (event: UpcomingEvent) => {
    if (!desktop() || captureStartInFlight || get().primingRequest !== null || anyLive()) return;
    await startNewMeeting(
      {
        title: event.title,
        sourceApp: 'Calendar',
        triggerSource: 'calendar',
        calendarEventId: event.id,
        calendarProvider: 'google',
        attendeesJson: attendeesJsonOf(event),
      },
      { appReleaseStopEnabled: false, calendarEndMs: event.endMs },
    );
  };

  const hideSuggestion = () => set({ autoDetectSuggested: false, autoDetectSourceApp: null });

  const autoStartFromLifecycle = async (appName: string | null) => {
    autoStartInFlight = true;
    try {
      const event = chooseCalendarEvent(visibleEvents(cachedUpcomingEvents, skipsNow()), now(), appName);
      await startNewMeeting(
        {
          title: event?.title ?? `Meeting ${timeOfDay(now())}`,
          sourceApp: appName || 'Auto-detect',
          triggerSource: 'auto_mic',
          calendarEventId: event?.id ?? null,
          calendarProvider: event !== null ? 'google' : null,
          attendeesJson: attendeesJsonOf(event),
        },
        { appReleaseStopEnabled: true, calendarEndMs: event?.endMs ?? null },
      );
    } catch {
      quiet(call('meeting_lifecycle_note_start_failed'));
    } finally {
      autoStartInFlight = false;
    }
  };

  const dismissAutoDetect = () => {
    autoDetectDismissed = true;
    set({ autoDetectSuggested: false });
  };

  const resetAutoDetectDismissal = () => {
    autoDetectDismissed = false;
  };

  const acceptAutoDetect = async () => {
    if (!desktop() || captureStartInFlight || get().primingRequest !== null) return;
    const proposal = pendingLifecycleStart;
    pendingLifecycleStart = null;
    if (proposal !== null) {
      set({ autoDetectSuggested: false });
      await autoStartFromLifecycle(proposal.sourceApp ?? get().autoDetectSourceApp);
      return;
    }
    const app = get().autoDetectSourceApp;
    dismissAutoDetect();
    await startNewMeeting({ title: `Meeting ${timeOfDay(now())}`, sourceApp: app || 'Auto-detect' });
  };

  const autoDetectTick = async () => {
    if (!desktop() || autoStartInFlight || captureStartInFlight) return;
    if (setting('meetingAutoDetectEnabled') === false) {
      pendingLifecycleStart = null;
      hideSuggestion();
      return;
    }
    void refreshCalendar().catch(() => undefined);
    if (lifecycleMeetingId !== null && !anyLive()) {
      quiet(call('meeting_lifecycle_note_manual_stop'));
      clearLifecycle();
    }
    if (lifecycleMeetingId === null && anyLive()) {
      hideSuggestion();
      return;
    }
    const action = await call<unknown>('meeting_lifecycle_tick', { activeMeetingId: lifecycleMeetingId, calendarEndMs: lifecycleCalendarEndMs }).catch(() => null);
    const kind = typeof action === 'object' && action !== null ? (action as { kind?: unknown }).kind : null;
    if (kind === 'start_capture') {
      if (!anyLive()) {
        quiet(call('meeting_lifecycle_note_manual_stop'));
        const sourceApp = (action as { sourceApp?: unknown }).sourceApp;
        const name = typeof sourceApp === 'string' ? sourceApp : null;
        pendingLifecycleStart = { sourceApp: name };
        set({ autoDetectSourceApp: name, autoDetectSuggested: !autoDetectDismissed });
      }
      return;
    }
    if (kind === 'stop_capture') {
      const id = lifecycleMeetingId;
      clearLifecycle();
      const meeting = id === null ? null : entryOf(id);
      if (meeting !== null) await stopAndProcess(meeting);
      return;
    }
    if (lifecycleMeetingId !== null || anyLive()) return;
    const detection = await call<unknown>('meeting_autodetect').catch(() => null);
    const d = typeof detection === 'object' && detection !== null ? (detection as { detected?: unknown; sourceApp?: unknown }) : null;
    const app = typeof d?.sourceApp === 'string' && d.sourceApp !== '' ? d.sourceApp : null;
    if (d?.detected === true && (app === null || pendingLifecycleStart !== null)) {
      set({ autoDetectSourceApp: app, autoDetectSuggested: !autoDetectDismissed });
    } else {
      pendingLifecycleStart = null;
      autoDetectDismissed = false;
      hideSuggestion();
    }
  };

  const runTick = async () => {
    if (autoDetectTickRunning) return;
    autoDetectTickRunning = true;
    try {
      await autoDetectTick();
    } catch (error) {
      console.warn('[meeting] auto-detection tick failed:', error);
    } finally {
      autoDetectTickRunning = false;
    }
  };

  const stopAutoDetect = () => {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
  };

  const startAutoDetect = () => {
    stopAutoDetect();
    if (!desktop()) return;
    void runTick();
    pollTimer = setInterval(() => void runTick(), kAutoDetectPollMs);
  };

  // ---- Transcript index ----

  const semanticOn = () => setting('historySemanticSearchEnabled') !== false;

  const indexMeetingTranscript = async (meetingId: string): Promise<number> => {
    if (indexingMeetingIds.has(meetingId)) return 0;
    indexingMeetingIds.add(meetingId);
    try {
      const { segments } = await readDecoratedSegments(meetingId);
      const chunks = buildTranscriptChunks(segments);
      if (chunks.length === 0) {
        await call('delete_meeting_transcript_index', { meetingId });
        return 0;
      }
      const vectors = await deps.embeddings.embedTexts(chunks.map((c) => c.text));
      if (vectors.length !== chunks.length) throw new Error('the embedding publisher answered a different number of vectors');
      await call('index_meeting_transcript', { meetingId, chunks: chunks.map((c, i) => ({ ...c, embedding: vectors[i]!.embedding })) });
      return chunks.length;
    } finally {
      indexingMeetingIds.delete(meetingId);
    }
  };

  const backfillTranscriptIndex = async (ids: readonly string[]) => {
    if (!semanticOn() || ids.length === 0 || !desktop()) return;
    const answer = await call<unknown>('indexed_transcript_meeting_ids').catch(() => []);
    const indexed = new Set(Array.isArray(answer) ? answer.filter((id): id is string => typeof id === 'string') : []);
    for (const id of ids) {
      if (!semanticOn()) return;
      if (indexed.has(id) || (indexFailureCounts.get(id) ?? 0) >= kBackfillGiveUp || indexingMeetingIds.has(id)) continue;
      try {
        await indexMeetingTranscript(id);
        indexFailureCounts.delete(id);
      } catch (error) {
        indexFailureCounts.set(id, (indexFailureCounts.get(id) ?? 0) + 1);
        console.warn(`[meeting] indexing the transcript of ${id} failed:`, error);
      }
    }
  };

  const forgetMeetingTranscript = (meetingId: string) => quiet(call('delete_meeting_transcript_index', { meetingId }));

  const searchTranscripts = async (
    query: string,
    options: { limit?: number; meetings?: readonly Meeting[]; filters?: TranscriptSearchFilters } = {},
  ): Promise<TranscriptSearchAnswer> => {
    const q = query.trim();
    if (q === '') return { hits: [], semanticUnavailable: false };
    const limit = options.limit ?? 20;
    const filters = options.filters ?? kNoFilters;
    const wanted = filtersActive(filters) ? Math.max(5 * limit, 100) : limit;
    const exact = readList(await call<unknown>('search_transcripts_like', { query: q, limit: wanted }).catch(() => []), readHit);
    let semantic: TranscriptHit[] = [];
    let reason: string | undefined;
    if (semanticOn()) {
      try {
        const vector = await deps.embeddings.embedText(q);
        semantic = readList(await call<unknown>('search_transcripts', { queryEmbedding: vector, limit: wanted }), readHit);
      } catch (error) {
        reason = semanticFailureReason(error);
      }
    } else {
      reason = 'it is turned off in Settings';
    }
    const meetings = options.meetings ?? get().meetings;
    const hits = mergeHits(semantic, exact, wanted)
      .filter((h) => passesFilters(h, filters, meetings))
      .slice(0, limit);
    return reason === undefined ? { hits, semanticUnavailable: false } : { hits, semanticUnavailable: true, semanticUnavailableReason: reason };
  };

  return {
    store,
    get: () => get(),
    loadMeetings,
    setActiveMeeting,
    appendLiveSegment,
    acknowledgeReviewReady,
    clearError: () => set({ error: null }),
    startMeetingEventListeners,
    stopMeetingEventListeners,
    reconcileStaleCaptures,
    startNewMeeting,
    confirmPriming,
    cancelPriming,
    startCapture,
    pauseCapture,
    resumeCapture,
    stopCapture,
    stopAndProcess,
    stopByUser,
    stopAndDelete,
    createMeeting,
    regenerateNotes,
    republishToTavroNotes,
    getMeetingSkillCandidates,
    routeMeetingToSkill,
    renameMeeting,
    setMeetingTemplate,
    assignSpeakerName,
    clearSpeakerAssignment,
    deleteMeeting,
    requestSegmentScroll: (meetingId: string, seq: number) => set({ searchScrollTarget: { meetingId, seq } }),
    clearSegmentScroll: () => set({ searchScrollTarget: null }),
    requestSearchFocus: (query?: string) => set({ pendingSearchFocus: true, ...(query !== undefined && query !== '' ? { pendingSearchQuery: query } : {}) }),
    clearSearchFocus: () => set({ pendingSearchFocus: false }),
    clearSearchQuery: () => set({ pendingSearchQuery: null }),
    startAutoDetect,
    stopAutoDetect,
    acceptAutoDetect,
    dismissAutoDetect,
    resetAutoDetectDismissal,
    startFromCalendarEvent,
    skipUpcomingEvent,
    skipCalendarEventOfMeeting,
    templatePromptFor,
    listTemplates: async () => readList(await call<unknown>('list_meeting_templates').catch(() => []), readTemplate),
    customTemplates: () => readList(setting('meetingCustomTemplates'), readTemplate),
    indexMeetingTranscript,
    backfillTranscriptIndex,
    forgetMeetingTranscript,
    searchTranscripts,
    // For the views: the running-capture clock.
    recordingElapsedMs: (meeting: Meeting, at: number = now()) => {
      const s = get();
      return (s.capturePausedAt ?? at) - meeting.startedAt - s.capturePausedAccumMs;
    },
    desktop,
    captureBuilt,
    settings: deps.settings,
    now,
  };
}

export type MeetingStore = ReturnType<typeof createMeetingStore>;
export type { MeetingStatus };
