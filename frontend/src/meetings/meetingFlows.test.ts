// The flows over several commands, on the real meeting store over the scripted backend: stop and
// process from a started capture to the meeting shown with its notes (speakers, the calendar event
// skipped until the end remembered at the start), the processing mark stop and delete shares with
// it, and a stop the backend refuses leaving the meeting free for another try.
import { describe, expect, it, vi } from 'vitest';
import { kStopFailedPrefix } from './meetingFlows';
import { createFakeMeetingBackend, storeOver, withMeetingRows, type FakeMeetingBackend } from './testMeetings';
import type { Meeting } from './model';

const kSegment = { id: 's1', meetingId: 'm100', seq: 1, speaker: 'me', text: 'hello', startMs: 0, endMs: 900, status: 'ok', createdAt: 1 };

// A backend whose rows move as the real one's do: start makes the meeting capturing, stop
// transcribing, and notes make it notes_ready with its notes.
function recordingBackend(settings: Parameters<typeof createFakeMeetingBackend>[0] = {}) {
  const fake = createFakeMeetingBackend(settings);
  const rows = withMeetingRows(fake, []);
  const move = (id: unknown, patch: Partial<Meeting>) => {
    rows.rows = rows.rows.map((m) => (m.id === id ? { ...m, ...patch } : m));
    return null;
  };
  fake.handlers.set('start_meeting_capture', (args) => move(args.meetingId, { status: 'capturing' }));
  fake.handlers.set('stop_meeting_capture', (args) => {
    move(args.meetingId, { status: 'transcribing', endedAt: fake.now });
    return { failureReason: null, transcriptionError: null };
  });
  fake.handlers.set('reconcile_meeting_speakers', () => null);
  fake.handlers.set('generate_meeting_notes', (args) => move(args.meetingId, { status: 'notes_ready', notesMarkdown: '# Notes' }));
  fake.handlers.set('get_transcript_segments', (args) => (args.meetingId === 'm100' ? [kSegment] : []));
  fake.handlers.set('index_meeting_transcript', () => null);
  return { fake, rows };
}

async function started(fake: FakeMeetingBackend, calendarEndMs: number | null = null) {
  const store = storeOver(fake);
  const draft = { title: 'Planning', sourceApp: 'Calendar', calendarEventId: 'ev1' };
  expect(await store.startNewMeeting(draft, { appReleaseStopEnabled: false, calendarEndMs })).toBe(true);
  return { store, capturing: store.get().activeMeeting! };
}

// A handler that answers only once the test lets it.
function held(fake: FakeMeetingBackend, command: string) {
  const inner = fake.handlers.get(command)!;
  let release = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  fake.handlers.set(command, async (args) => {
    await gate;
    return inner(args);
  });
  return () => release();
}

describe('stop and process', () => {
  it.each([
    ['on', true],
    ['off', false],
  ])('with stable speakers %s: stops, generates the notes and shows the meeting as the backend left it', async (_name, stable) => {
    const { fake } = recordingBackend({ meetingStableSpeakers: stable });
    const { store, capturing } = await started(fake);
    fake.calls.length = 0;
    await store.stopAndProcess(capturing);

    const names = fake.names();
    expect(names.indexOf('stop_meeting_capture')).toBeLessThan(names.indexOf('list_meetings'));
    expect(names.indexOf('list_meetings')).toBeLessThan(names.indexOf('generate_meeting_notes'));
    expect(fake.commands('reconcile_meeting_speakers')).toEqual(stable ? [{ meetingId: 'm100' }] : []);
    expect(fake.commands('generate_meeting_notes')).toEqual([
      { meetingId: 'm100', model: 'gpt-test', templatePrompt: 'Discovery prompt', vocabulary: ['Affinity'] },
    ]);
    expect(fake.commands('set_tray_recording')).toEqual([{ recording: false }]);
    expect(store.get()).toMatchObject({ error: null, captureLevel: 0, micCaptureLost: false });
    expect(store.get().activeMeeting).toMatchObject({ id: 'm100', status: 'notes_ready', notesMarkdown: '# Notes' });
    expect(store.get().liveSegments.map((s) => s.id)).toEqual(['s1']);
  });

  it.each([
    ['the end remembered when its capture began', 2_600_000, 2_600_000],
    ['two hours on when no end is known', null, 2_000_000 + 7_200_000],
  ])('skips the calendar event of the meeting until %s', async (_name, end, until) => {
    const { fake } = recordingBackend();
    const { store, capturing } = await started(fake, end);
    await store.stopAndProcess(capturing);
    expect(fake.settings.meetingSkippedCalendarEvents).toEqual([{ id: 'ev1', untilMs: until }]);
  });
});

describe('the processing mark', () => {
  it('a stop and delete holds it: a stop and process meanwhile returns at once, and afterwards runs again', async () => {
    const { fake } = recordingBackend();
    const { store, capturing } = await started(fake);
    const release = held(fake, 'delete_meeting');
    const deleting = store.stopAndDelete(capturing);
    await vi.waitFor(() => expect(fake.commands('delete_meeting')).toHaveLength(1));
    await store.stopAndProcess(capturing);
    expect(fake.commands('stop_meeting_capture')).toHaveLength(1);
    expect(fake.commands('generate_meeting_notes')).toEqual([]);
    release();
    await deleting;
    expect(store.get().meetings).toEqual([]);
    await store.stopAndProcess(capturing);
    expect(fake.commands('stop_meeting_capture')).toHaveLength(2);
  });

  it('a stop and delete during a running stop and process leaves the mark to it', async () => {
    const { fake } = recordingBackend();
    const { store, capturing } = await started(fake);
    const release = held(fake, 'generate_meeting_notes');
    const processing = store.stopAndProcess(capturing);
    await vi.waitFor(() => expect(fake.commands('generate_meeting_notes')).toHaveLength(1));
    await store.stopAndDelete(capturing);
    // Not awaited: a second run would wait on the held notes.
    const again = store.stopAndProcess(capturing);
    expect(fake.commands('stop_meeting_capture')).toHaveLength(2);
    release();
    await Promise.all([processing, again]);
    await store.stopAndProcess(capturing);
    expect(fake.commands('stop_meeting_capture')).toHaveLength(3);
  });
});

describe('a stop the backend refuses', () => {
  it('shows why, keeps Stop on offer while the capture runs, and a second Stop goes through', async () => {
    const { fake } = recordingBackend();
    const { store, capturing } = await started(fake);
    const stop = fake.handlers.get('stop_meeting_capture')!;
    fake.handlers.set('stop_meeting_capture', () => {
      throw 'the capture registry is busy';
    });
    fake.handlers.set('is_meeting_capture_active', () => true);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await store.stopByUser(capturing);
    expect(store.get().error).toBe(`${kStopFailedPrefix}the capture registry is busy`);
    expect(fake.commands('generate_meeting_notes')).toEqual([]);
    expect(store.get().meetings[0]?.status).toBe('capturing');

    fake.handlers.set('stop_meeting_capture', stop);
    await store.stopByUser(capturing);
    expect(fake.commands('generate_meeting_notes')).toHaveLength(1);
    expect(store.get().activeMeeting?.status).toBe('notes_ready');
  });
});
