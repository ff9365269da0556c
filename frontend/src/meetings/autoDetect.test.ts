// Automatic start and stop and the calendar: which event a call belongs to, the calendar reply,
// skipped events' lifetimes, the refetch pause, and the suggestion's dismissal.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseCalendarEvent, readCalendarReply, type UpcomingEvent } from './calendar';
import { createFakeMeetingBackend, meeting, settle, storeOver, withMeetingRows } from './testMeetings';

const kMinute = 60_000;
const event = (overrides: Partial<UpcomingEvent>): UpcomingEvent => ({ id: 'e', title: 'Sync', startMs: 0, endMs: 30 * kMinute, attendees: [], meetingUrl: null, ...overrides });

describe('choosing the calendar event of a call', () => {
  const now = 10 * kMinute;
  const zoom = event({ id: 'zoom', meetingUrl: 'https://acme.zoom.us/j/1' });
  const meet = event({ id: 'meet', meetingUrl: 'https://meet.google.com/abc-defg' });

  it.each([
    ['two linked events and an app matching neither', [zoom, meet], 'Discord', null],
    ['two linked events and an app matching one', [zoom, meet], 'zoom.us', 'zoom'],
    ['one linked event beside an unlinked one', [zoom, event({ id: 'plain' })], null, 'zoom'],
    ['the only current event', [event({ id: 'solo' })], 'Discord', 'solo'],
  ])('%s', (_name, events, app, expected) => {
    expect(chooseCalendarEvent(events, now, app)?.id ?? null).toBe(expected);
  });

  it('counts an event starting within five minutes as current, not one six minutes away', () => {
    expect(chooseCalendarEvent([event({ id: 'soon', startMs: now + 4 * kMinute, endMs: now + 40 * kMinute })], now, null)?.id).toBe('soon');
    expect(chooseCalendarEvent([event({ id: 'later', startMs: now + 6 * kMinute, endMs: now + 40 * kMinute })], now, null)).toBeNull();
  });
});

describe('the calendar reply', () => {
  const at = (iso: string) => ({ dateTime: iso });
  it('keeps timed events only, sorted, with attendee names and the call link', () => {
    const body = JSON.stringify({
      data: {
        status: 200,
        body: JSON.stringify({
          items: [
            { id: 'b', summary: ' Later ', start: at('2026-12-28T12:00:00Z'), end: at('2026-12-28T13:00:00Z'), location: 'Room 1, https://x.zoom.us/j/9; floor 2' },
            { id: 'a', start: at('2026-12-28T10:00:00Z'), end: at('2026-12-28T11:00:00Z'), hangoutLink: 'https://meet.google.com/a-b-c', attendees: [{ displayName: 'Dana' }, { email: 'sam@x.test' }, { displayName: ' ' }] },
            { id: 'c', status: 'cancelled', start: at('2026-12-28T10:00:00Z'), end: at('2026-12-28T11:00:00Z') },
            { id: 'd', start: { date: '2026-12-28' }, end: { date: '2026-12-29' } },
            { id: 'e', eventType: 'workingLocation', start: at('2026-12-28T10:00:00Z'), end: at('2026-12-28T11:00:00Z') },
            { id: 'f', eventType: 'focusTime', start: at('2026-12-28T10:00:00Z'), end: at('2026-12-28T11:00:00Z') },
            { id: 'g', start: at('not a time'), end: at('2026-12-28T11:00:00Z') },
            { id: 'h', start: at('2026-12-28T14:00:00Z'), end: at('2026-12-28T15:00:00Z'), conferenceData: { entryPoints: [{ entryPointType: 'phone', uri: 'tel:1' }, { entryPointType: 'video', uri: 'http://insecure.test/x' }] } },
          ],
        }),
      },
    });
    const reply = readCalendarReply(200, body);
    expect(reply.status).toBe('connected');
    expect(reply.events.map((e) => [e.id, e.title, e.attendees, e.meetingUrl])).toEqual([
      ['a', 'Untitled event', ['Dana', 'sam@x.test'], 'https://meet.google.com/a-b-c'],
      ['b', 'Later', [], 'https://x.zoom.us/j/9'],
      ['h', 'Untitled event', [], null],
    ]);
  });

  it.each([
    [401, '', 'disconnected'],
    [403, '', 'disconnected'],
    [500, '', 'error'],
    [200, JSON.stringify({ status: 401, body: '{}' }), 'disconnected'],
    [200, JSON.stringify({ status: 503, body: '{}' }), 'error'],
    [200, 'not json', 'error'],
  ])('HTTP %i with %j reads as %s without events', (status, body, expected) => {
    expect(readCalendarReply(status, body)).toEqual({ status: expected, events: [] });
  });
});

describe('the detection poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const polling = (settings = {}) => {
    const fake = createFakeMeetingBackend(settings);
    const rows = withMeetingRows(fake, []);
    fake.handlers.set('meeting_lifecycle_tick', () => null);
    let detected = false;
    fake.handlers.set('meeting_autodetect', () => ({ detected, sourceApp: null }));
    const store = storeOver(fake);
    return { fake, rows, store, detect: (on: boolean) => (detected = on) };
  };
  const tick = async () => {
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
  };

  it('sends nothing and suggests nothing while auto-detection is off', async () => {
    const { fake, store } = polling({ meetingAutoDetectEnabled: false });
    store.startAutoDetect();
    await tick();
    expect(fake.names()).toEqual([]);
    expect(fake.fetches).toEqual([]);
    expect(store.get().autoDetectSuggested).toBe(false);
    store.stopAutoDetect();
  });

  it('keeps a dismissed call hidden while it lasts, and suggests it again after a tick without it', async () => {
    const { store, detect } = polling();
    detect(true);
    store.startAutoDetect();
    await settle();
    expect(store.get().autoDetectSuggested).toBe(true);
    store.dismissAutoDetect();
    await tick();
    expect(store.get().autoDetectSuggested).toBe(false);
    detect(false);
    await tick();
    detect(true);
    await tick();
    expect(store.get().autoDetectSuggested).toBe(true);
    store.stopAutoDetect();
  });

  it('asks the calendar again only after five minutes, also after a failure', async () => {
    const { fake, store } = polling();
    fake.fetchReply = () => new Error('network down');
    store.startAutoDetect();
    await settle();
    expect(store.get().upcomingStatus).toBe('error');
    expect(fake.fetches).toHaveLength(1);
    expect(fake.fetches[0]).toContain('/publishers/google-calendar/events?timeMin=');
    expect(fake.fetches[0]).toContain('singleEvents=true&orderBy=startTime&maxResults=20');
    await vi.advanceTimersByTimeAsync(295_000);
    expect(fake.fetches).toHaveLength(1);
    fake.fetchReply = () => ({ status: 401, body: '' });
    fake.now += 300_000;
    await tick();
    expect(fake.fetches).toHaveLength(2);
    expect(store.get().upcomingStatus).toBe('disconnected');
    store.stopAutoDetect();
  });

  it('stops and processes the noted meeting on the controller\'s word, without the manual-stop note', async () => {
    const { fake, rows, store } = polling();
    rows.rows = [];
    fake.handlers.set('start_meeting_capture', () => {
      rows.rows = rows.rows.map((m) => ({ ...m, status: 'capturing' }));
      return null;
    });
    fake.handlers.set('stop_meeting_capture', () => ({ failureReason: 'silence' }));
    await store.startNewMeeting({ title: 'Call', sourceApp: 'Manual' });
    fake.handlers.set('meeting_lifecycle_tick', () => ({ kind: 'stop_capture', reason: 'silence' }));
    store.startAutoDetect();
    await settle(60);
    expect(fake.commands('meeting_lifecycle_tick')[0]).toEqual({ activeMeetingId: 'm100', calendarEndMs: null });
    expect(fake.commands('stop_meeting_capture')).toEqual([{ meetingId: 'm100' }]);
    expect(fake.commands('meeting_lifecycle_note_manual_stop')).toEqual([]);
    store.stopAutoDetect();
  });
});

describe('skipped calendar events', () => {
  const calendarStore = (events: object[]) => {
    const fake = createFakeMeetingBackend();
    const rows = withMeetingRows(fake, []);
    fake.fetchReply = () => ({ status: 200, body: JSON.stringify({ items: events }) });
    fake.handlers.set('meeting_lifecycle_tick', () => null);
    fake.handlers.set('meeting_autodetect', () => ({ detected: false }));
    return { fake, rows, store: storeOver(fake) };
  };
  const iso = (ms: number) => ({ dateTime: new Date(ms).toISOString() });
  const fake0 = () => 2_000_000;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('hides an event whose recording stopped until its end, two hours without an end, and never once ended', async () => {
    const { fake, store } = calendarStore([{ id: 'cal', summary: 'Plan', start: iso(2_000_000 - 60_000), end: iso(2_000_000 + 3_600_000) }]);
    store.startAutoDetect();
    await settle();
    store.stopAutoDetect();
    expect(store.get().upcomingEvents.map((e) => e.id)).toEqual(['cal']);
    store.skipCalendarEventOfMeeting(meeting({ calendarEventId: 'cal' }));
    expect(fake.settings.meetingSkippedCalendarEvents).toEqual([{ id: 'cal', untilMs: new Date(iso(2_000_000 + 3_600_000).dateTime).getTime() }]);
    expect(store.get().upcomingEvents).toEqual([]);
    store.skipCalendarEventOfMeeting(meeting({ id: 'm9', calendarEventId: 'unknown' }));
    expect(fake.settings.meetingSkippedCalendarEvents).toContainEqual({ id: 'unknown', untilMs: fake.now + 7_200_000 });
    const before = fake.settings.meetingSkippedCalendarEvents;
    store.skipCalendarEventOfMeeting(meeting({ id: 'm8', calendarEventId: null }));
    expect(fake.settings.meetingSkippedCalendarEvents).toBe(before);
  });

  it('keeps a removed event that already ended hidden one more minute, and drops expired entries on reading', async () => {
    const { fake, store } = calendarStore([]);
    fake.settings.meetingSkippedCalendarEvents = [{ id: 'old', untilMs: fake.now - 1 }, 'junk'];
    store.skipUpcomingEvent(event({ id: 'done', endMs: fake.now - 10 * kMinute }));
    expect(fake.settings.meetingSkippedCalendarEvents).toEqual([{ id: 'done', untilMs: fake.now + kMinute }]);
  });

  it('asks nothing of the calendar while signed out, and asks at once after a sign-in', async () => {
    const { fake } = calendarStore([{ id: 'cal', summary: 'Plan', start: iso(fake0()), end: iso(fake0() + 3_600_000) }]);
    let signedIn = false;
    fake.deps.isSignedIn = () => signedIn;
    const signedOut = storeOver(fake);
    signedOut.startAutoDetect();
    await settle();
    expect(fake.fetches).toEqual([]);
    expect(signedOut.get().upcomingStatus).toBe('disconnected');
    signedIn = true;
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    signedOut.stopAutoDetect();
    expect(fake.fetches).toHaveLength(1);
    expect(signedOut.get().upcomingEvents.map((e) => e.id)).toEqual(['cal']);
  });

  it('starts from an event with its title, attendees and end', async () => {
    const { fake, store } = calendarStore([]);
    fake.handlers.set('start_meeting_capture', () => null);
    await store.startFromCalendarEvent(event({ id: 'cal', title: 'Plan', attendees: ['Dana'], endMs: fake.now + kMinute }));
    expect(fake.commands('create_meeting')[0]).toMatchObject({ title: 'Plan', sourceApp: 'Calendar', triggerSource: 'calendar', calendarEventId: 'cal', calendarProvider: 'google', attendeesJson: '["Dana"]' });
    expect(fake.commands('meeting_lifecycle_note_capture_started')).toEqual([{ appReleaseStopEnabled: false }]);
  });
});
