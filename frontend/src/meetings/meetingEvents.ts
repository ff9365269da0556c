// The meeting store's events: live transcript chunks, status records, levels, reloaded speakers,
// the notes publisher's outcome, the microphone's health and the tray's toggle, and the window's
// close request handed to the quit guard. A malformed event is dropped with its text.
import { isReadyToReview, readMeeting, readSegment } from './model';
import type { MeetingCommands } from './meetingCommands';
import type { MeetingFlows } from './meetingFlows';
import type { MeetingCore } from './meetingState';

export const kPublishFailedText = "Couldn't publish meeting notes to Tavro Notes. Use the Publish to Tavro Notes button to try again.";

export interface MeetingEventHooks {
  readDecoratedSegments: MeetingCommands['readDecoratedSegments'];
  backfillTranscriptIndex: (ids: readonly string[]) => Promise<void>;
  trayToggle: MeetingFlows['trayToggle'];
  quitGuard: MeetingFlows['quitGuard'];
}

export type MeetingEvents = ReturnType<typeof createMeetingEvents>;

export function createMeetingEvents(core: MeetingCore, hooks: MeetingEventHooks) {
  const { deps, get, set, desktop, entryOf, firstCapturing } = core;
  let unsubscribes: (() => void)[] = [];
  let listenGeneration = 0;

  const onStatus = (payload: unknown) => {
    const record = readMeeting(payload);
    if (record === null) {
      console.warn('[meeting] dropped a malformed status event:', JSON.stringify(payload)?.slice(0, 500));
      return;
    }
    const previous = entryOf(record.id);
    if (isReadyToReview(record.status) && previous !== null && !isReadyToReview(previous.status)) set({ reviewReadyMeetingId: record.id });
    else if (!isReadyToReview(record.status) && get().reviewReadyMeetingId === record.id) set({ reviewReadyMeetingId: null });
    if (record.status === 'transcript_ready') void hooks.backfillTranscriptIndex([record.id]);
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
      if (segment.meetingId === get().activeMeeting?.id) core.appendLiveSegment(segment);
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
      hooks.readDecoratedSegments(id).then(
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
    'tray://toggle-capture': () => void hooks.trayToggle(),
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
    deps.onCloseRequested(() => void hooks.quitGuard()).then(keep, () => undefined);
    for (const [event, handler] of Object.entries(handlers)) {
      if (generation !== listenGeneration) return;
      try {
        keep(await deps.listen(event, handler));
      } catch (error) {
        console.warn(`[meeting] could not listen to ${event}:`, error);
      }
    }
  };

  return { startMeetingEventListeners, stopMeetingEventListeners };
}
