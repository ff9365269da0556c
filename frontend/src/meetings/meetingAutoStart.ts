// The meeting store's automatic start and stop and the calendar: the capture noted to the backend's
// lifecycle controller, the detection poll and its suggestion, the upcoming events and the events
// the user skipped, and starting a meeting from one.
import { vendorHeaders } from '../providers/models';
import { timeOfDay, type Meeting } from './model';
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
import type { MeetingFlows } from './meetingFlows';
import type { CaptureStartOptions, MeetingCore } from './meetingState';

export const kAutoDetectPollMs = 5000;
export const kCalendarRefetchMs = 300_000;
export const kSkipWithoutEndMs = 7_200_000;
export const kSkipUpcomingMinMs = 60_000;

export type MeetingAutoStart = ReturnType<typeof createMeetingAutoStart>;

export function createMeetingAutoStart(core: MeetingCore, flows: Pick<MeetingFlows, 'startNewMeeting' | 'stopAndProcess' | 'captureStartInFlight'>) {
  const { deps, get, set, call, desktop, quiet, setting, now, anyLive, entryOf } = core;
  const { startNewMeeting } = flows;

  // The meeting whose capture was noted to the lifecycle controller, and the calendar end sent with its tick.
  let lifecycleMeetingId: string | null = null;
  let lifecycleCalendarEndMs: number | null = null;
  const calendarEndByMeeting = new Map<string, number>();
  let pendingLifecycleStart: { sourceApp: string | null } | null = null;
  let autoDetectDismissed = false;
  let autoStartInFlight = false;
  let autoDetectTickRunning = false;
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let cachedUpcomingEvents: UpcomingEvent[] = [];
  let lastCalendarFetchMs = 0;

  // ---- The lifecycle controller ----

  const calendarEndKnownFor = (meeting: Meeting): number | null =>
    calendarEndByMeeting.get(meeting.id) ?? cachedUpcomingEvents.find((e) => e.id !== '' && e.id === meeting.calendarEventId)?.endMs ?? null;

  const noteCaptureToLifecycle = (meeting: Meeting, options: CaptureStartOptions) => {
    lifecycleMeetingId = meeting.id;
    lifecycleCalendarEndMs = options.calendarEndMs ?? calendarEndKnownFor(meeting);
    if (lifecycleCalendarEndMs !== null && Number.isFinite(lifecycleCalendarEndMs)) calendarEndByMeeting.set(meeting.id, lifecycleCalendarEndMs);
    quiet(call('meeting_lifecycle_note_capture_started', { appReleaseStopEnabled: options.appReleaseStopEnabled }));
  };

  const clearLifecycle = () => {
    lifecycleMeetingId = null;
    lifecycleCalendarEndMs = null;
  };

  // ---- Calendar ----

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
    if (!desktop() || flows.captureStartInFlight() || get().primingRequest !== null || anyLive()) return;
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

  // ---- Detection ----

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
    if (!desktop() || flows.captureStartInFlight() || get().primingRequest !== null) return;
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
    if (!desktop() || autoStartInFlight || flows.captureStartInFlight()) return;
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
      if (meeting !== null) await flows.stopAndProcess(meeting);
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

  return {
    calendarEndKnownFor,
    noteCaptureToLifecycle,
    clearLifecycle,
    forgetCalendarEnd: (meetingId: string) => void calendarEndByMeeting.delete(meetingId),
    skipCalendarEventOfMeeting,
    skipUpcomingEvent,
    startFromCalendarEvent,
    startAutoDetect,
    stopAutoDetect,
    acceptAutoDetect,
    dismissAutoDetect,
    resetAutoDetectDismissal,
  };
}
