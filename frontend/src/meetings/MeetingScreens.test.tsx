// @vitest-environment happy-dom
// The meeting screens over a scripted backend: the panel's empty, pending and capturing states,
// the detail view's failure boxes, delete button and action items, the speaker editor, the
// settings' templates and vocabulary, the recording indicator and its placement.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import { createMeetingsArea, type MeetingsArea } from './area';
import { MeetingsPanelOf, meterBarHeight } from './MeetingsPanel';
import { RecordingIndicatorOf, clampPosition, kIndicatorPositionKey, placeRecordingIndicator } from './RecordingIndicator';
import { TitlebarMeetingsButtonOf, meetingsButtonLabel } from './TitlebarMeetings';
import { createFakeMeetingBackend, meeting, withMeetingRows, type FakeMeetingBackend } from './testMeetings';
import type { Meeting } from './model';

function areaOver(fake: FakeMeetingBackend): MeetingsArea {
  return createMeetingsArea({ ...fake.deps, signedIn: () => false, watchSignIn: () => () => undefined, openSignIn: () => undefined, openLink: () => undefined, togglePanel: () => undefined });
}

async function panelWith(rows: Meeting[], setup: (fake: FakeMeetingBackend) => void = () => undefined) {
  const fake = createFakeMeetingBackend();
  const state = withMeetingRows(fake, rows);
  setup(fake);
  const area = areaOver(fake);
  const view = await render(<MeetingsPanelOf area={area} />);
  await settle();
  return { fake, state, area, ...view };
}

const text = (root: ParentNode) => root.textContent ?? '';
const button = (root: ParentNode, label: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.getAttribute('aria-label') === label || b.textContent?.trim() === label) ?? null;
const typeInto = async (input: HTMLInputElement | HTMLTextAreaElement, value: string) => {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

describe('the meetings panel', () => {
  it('says so when there are no meetings and none is selected', async () => {
    const { container } = await panelWith([]);
    expect(text(container)).toContain('0 saved');
    expect(text(container)).toContain('No meetings saved.');
    expect(text(container)).toContain('Select a meeting.');
  });

  it('creates "Meeting HH:MM" from a blank title and starts it', async () => {
    const { container, fake } = await panelWith([], (f) => f.handlers.set('start_meeting_capture', () => null));
    await act(async () => button(container, 'Start capture')!.click());
    await settle();
    const created = fake.commands('create_meeting')[0]!;
    expect(created).toMatchObject({ sourceApp: 'Manual', templateId: 'discovery' });
    expect(String(created.title)).toMatch(/^Meeting \d\d:\d\d$/);
    expect(fake.commands('start_meeting_capture')).toHaveLength(1);
  });

  it.each([
    ['gone', false],
    ['still running', true],
  ])('shows a failed stop in the banner; a capture %s leaves Stop on offer only while it runs', async (_name, active) => {
    const { container } = await panelWith([meeting()], (f) => {
      f.handlers.set('stop_meeting_capture', () => {
        throw 'database is locked';
      });
      f.handlers.set('is_meeting_capture_active', () => active);
    });
    expect(text(container)).toContain('Recording');
    await act(async () => button(container, 'Stop capture')!.click());
    await settle();
    expect(container.querySelector('.meeting-error')?.textContent).toContain('Stopping the recording failed: database is locked');
    expect(button(container, 'Stop capture') !== null).toBe(active);
    expect(text(container).includes('Recording')).toBe(active);
  });

  it('offers a disabled microphone while a meeting is pending, with the title field off', async () => {
    const { container } = await panelWith([meeting({ status: 'pending_capture' })]);
    const pending = button(container, 'Starting capture')!;
    expect(pending.disabled).toBe(true);
    expect(pending.title).toBe('Starting capture');
    expect(container.querySelector<HTMLInputElement>('.meeting-title-input')!.disabled).toBe(true);
    expect(text(container)).toContain('Starting capture');
  });

  it('keeps the meter flat unless a meeting is capturing, whatever the last level', () => {
    expect(Array.from({ length: 7 }, (_, i) => meterBarHeight(i, 1, false))).toEqual([4, 4, 4, 4, 4, 4, 4]);
    const live = Array.from({ length: 7 }, (_, i) => meterBarHeight(i, 0.5, true));
    expect(new Set(live).size).toBeGreaterThan(1);
    expect(Math.max(...live)).toBeLessThanOrEqual(22);
    expect(meterBarHeight(0, 0, true)).toBe(3);
  });

  it('disables Delete for a live or processing meeting, and shows failure texts red or amber', async () => {
    for (const status of ['capturing', 'transcribing', 'agent_running'] as const) {
      const { container, area, unmount } = await panelWith([meeting({ status })]);
      await act(async () => area.meetings.setActiveMeeting(area.meetings.get().meetings[0]!));
      const remove = button(container, 'Delete meeting')!;
      expect(remove.disabled).toBe(true);
      expect(remove.title).toBe('Stop capture before deleting');
      await unmount();
    }
    const failed = await panelWith([meeting({ status: 'failed', failureReason: 'Mic blocked' })]);
    await act(async () => failed.area.meetings.setActiveMeeting(failed.area.meetings.get().meetings[0]!));
    expect(failed.container.querySelector('.meeting-failure')!.className).toContain('is-failed');
    await failed.unmount();
    const ready = await panelWith([meeting({ status: 'transcript_ready', failureReason: 'Meeting notes could not be generated: x' })]);
    await act(async () => ready.area.meetings.setActiveMeeting(ready.area.meetings.get().meetings[0]!));
    expect(ready.container.querySelector('.meeting-failure')!.className).toContain('is-warning');
    expect(text(ready.container)).toContain('Transcript is ready below. Regenerate notes when you want a notes summary.');
    expect(text(ready.container)).not.toContain('Route to skill');
  });

  it('asks before deleting and closes the question once the deletion went through', async () => {
    const { container, area, fake } = await panelWith([meeting({ status: 'done', title: 'Retro' })]);
    await act(async () => area.meetings.setActiveMeeting(area.meetings.get().meetings[0]!));
    await act(async () => button(container, 'Delete meeting')!.click());
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain('Delete "Retro"? Notes and transcript segments will be permanently removed.');
    await act(async () => button(dialog, 'Delete')!.click());
    await settle();
    expect(fake.commands('delete_meeting')).toEqual([{ profileId: 'p1', id: 'm1' }]);
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(text(container)).toContain('No meetings saved.');
  });

  it('stores an attendee’s e-mail when the speaker editor gets the attendee’s exact label, and none for other text', async () => {
    const rows = [meeting({ status: 'done', attendeesJson: '["Dana Lee <dana@x.test>"]' })];
    const { container, area, fake } = await panelWith(rows, (f) => {
      f.handlers.set('get_transcript_segments', () => [{ id: 's1', meetingId: 'm1', seq: 1, speaker: 'them', text: 'hi', startMs: 0, endMs: 1, status: 'ok', speakerLabel: null }]);
      f.handlers.set('upsert_meeting_speaker_assignment', () => null);
    });
    await act(async () => area.meetings.setActiveMeeting(area.meetings.get().meetings[0]!));
    for (const [typed, email] of [
      ['Dana Lee <dana@x.test>', 'dana@x.test'],
      ['Dana', null],
    ] as const) {
      await act(async () => button(container, 'Assign speaker for Them')!.click());
      await typeInto(container.querySelector<HTMLInputElement>('input[aria-label="Speaker name"]')!, typed);
      await act(async () => button(container, 'Save')!.click());
      await settle();
      expect(fake.commands('upsert_meeting_speaker_assignment').at(-1)!.input).toMatchObject({ attendeeEmail: email, displayName: typed === 'Dana' ? 'Dana' : 'Dana Lee' });
    }
  });

  it('adds a custom template once by its made id, and ignores blank or repeated vocabulary', async () => {
    const { container, fake } = await panelWith([]);
    await act(async () => button(container, 'Meeting settings')!.click());
    await settle();
    await typeInto(container.querySelector<HTMLInputElement>('input[placeholder="Template name"]')!, 'Sales Call!');
    await typeInto(container.querySelector<HTMLTextAreaElement>('textarea')!, 'Capture pricing');
    await act(async () => button(container, 'Add template')!.click());
    expect(fake.settings.meetingCustomTemplates).toEqual([{ id: 'custom-sales-call-', name: 'Sales Call!', prompt: 'Capture pricing' }]);
    await typeInto(container.querySelector<HTMLInputElement>('input[placeholder="Template name"]')!, 'Sales Call!');
    await typeInto(container.querySelector<HTMLTextAreaElement>('textarea')!, 'Other');
    await act(async () => button(container, 'Add template')!.click());
    expect(fake.settings.meetingCustomTemplates).toHaveLength(1);
    expect(container.querySelector<HTMLInputElement>('input[placeholder="Template name"]')!.value).toBe('Sales Call!');
    const term = container.querySelector<HTMLInputElement>('input[placeholder="Add a term (e.g. Affinity)"]')!;
    for (const typed of ['   ', 'Affinity']) {
      await typeInto(term, typed);
      await act(async () => button(container, 'Add')!.click());
      expect(fake.settings.voiceCustomVocabulary).toEqual(['Affinity']);
      expect(term.value).toBe(typed);
    }
  });

  it('jumps from an action item to its transcript row, and not for stop words', async () => {
    const rows = [meeting({ status: 'notes_ready', notesMarkdown: '# Notes', notesStructJson: JSON.stringify({ actionItems: ['Send the budget', 'to the and'] }) })];
    const { container, area } = await panelWith(rows, (f) => {
      f.handlers.set('get_transcript_segments', () => [
        { id: 's1', meetingId: 'm1', seq: 1, speaker: 'me', text: 'hello all', startMs: 0, endMs: 1, status: 'ok' },
        { id: 's2', meetingId: 'm1', seq: 2, speaker: 'them', text: 'I will send the budget', startMs: 5, endMs: 6, status: 'ok' },
      ]);
      f.handlers.set('get_meeting_transcript_text', () => '');
    });
    await act(async () => area.meetings.setActiveMeeting(area.meetings.get().meetings[0]!));
    const items = container.querySelectorAll<HTMLButtonElement>('.meeting-action-items button');
    await act(async () => items[1]!.click());
    expect(container.querySelector('.meeting-segment.is-highlighted')).toBeNull();
    await act(async () => items[0]!.click());
    expect(container.querySelector('.meeting-segment.is-highlighted')?.getAttribute('data-seq')).toBe('2');
  });
});

describe('the recording indicator', () => {
  const win = { width: 1000, height: 800 };
  const capsule = { width: 200, height: 40 };
  const rect = (top: number, bottom: number) => ({ top, bottom, left: 0, right: 500, width: 500, height: bottom - top }) as DOMRect;

  it('sits 16 px above the bottom without a composer, above a low composer, under the titlebar for a high one', () => {
    expect(placeRecordingIndicator(capsule, win, 40, [])).toEqual({ x: 784, y: 744 });
    expect(placeRecordingIndicator(capsule, win, 40, [rect(600, 700), rect(650, 760), rect(0, 0)])).toEqual({ x: 784, y: 598 });
    expect(placeRecordingIndicator(capsule, win, 40, [rect(60, 120)])).toEqual({ x: 784, y: 52 });
    expect(placeRecordingIndicator(capsule, win, 40, [rect(900, 950)])).toEqual({ x: 784, y: 744 });
  });

  it('shows a saved place outside a smaller window clamped inside it', () => {
    expect(clampPosition({ x: 1500, y: -20 }, capsule, win)).toEqual({ x: 800, y: 0 });
  });

  it('withdraws a pending Delete when the recording ends by other means', async () => {
    const fake = createFakeMeetingBackend();
    const state = withMeetingRows(fake, [meeting()]);
    const area = areaOver(fake);
    await area.meetings.loadMeetings();
    const storage = new Map<string, string>();
    const store = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) } as unknown as Storage;
    storage.set(kIndicatorPositionKey, JSON.stringify({ x: 5, y: 6 }));
    const { container } = await render(<RecordingIndicatorOf area={area} storage={store} />);
    expect(container.querySelector('.recording-indicator')!.getAttribute('aria-label')).toBe('Recording in progress');
    await act(async () => button(container, 'Delete')!.click());
    expect(button(container, 'Confirm?')).not.toBeNull();
    state.rows = [meeting({ status: 'transcribing' })];
    await act(async () => area.meetings.loadMeetings());
    expect(container.querySelector('.recording-indicator')).toBeNull();
    state.rows = [meeting()];
    await act(async () => area.meetings.loadMeetings());
    expect(button(container, 'Delete')).not.toBeNull();
    expect(button(container, 'Confirm?')).toBeNull();
  });

  it('offers a detected call with Start and Dismiss, and names a lost microphone', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, []);
    const area = areaOver(fake);
    area.meetings.store.setState({ autoDetectSuggested: true, autoDetectSourceApp: 'Zoom' });
    const { container } = await render(<RecordingIndicatorOf area={area} />);
    expect(container.querySelector('.recording-indicator')!.getAttribute('aria-label')).toBe('Call in Zoom. Recording has not started.');
    await act(async () => button(container, 'Dismiss')!.click());
    expect(container.querySelector('.recording-indicator')).toBeNull();
    area.meetings.store.setState({ meetings: [meeting()], micCaptureLost: true, capturePaused: true, capturePausedAt: 1_000_000 + 65_000 });
    await settle();
    expect(container.querySelector('.recording-indicator')!.getAttribute('aria-label')).toBe('Recording paused, microphone disconnected');
    expect(text(container)).toContain('Paused 1:05');
    expect(text(container)).toContain('mic lost');
  });
});

describe('the titlebar button', () => {
  it.each([
    [{ recording: true, processing: true, ready: true }, 'Recording in progress', 'Recording in progress — open Meetings'],
    [{ recording: false, processing: true, ready: true }, 'Generating meeting notes', 'Generating meeting notes — open Meetings'],
    [{ recording: false, processing: false, ready: true }, 'Transcript ready to view', 'Transcript ready to view — open Meetings'],
    [{ recording: false, processing: false, ready: false }, 'Meetings', 'Meetings'],
  ])('labels %j', (flags, label, tooltip) => {
    expect(meetingsButtonLabel(flags)).toMatchObject({ label, tooltip });
  });

  it('glows while recording', async () => {
    const fake = createFakeMeetingBackend();
    const area = areaOver(fake);
    area.meetings.store.setState({ meetings: [meeting()] });
    const { container } = await render(<TitlebarMeetingsButtonOf area={area} active={false} />);
    expect(container.querySelector('button')!.className).toContain('meeting-recording-glow');
  });
});

describe('a build without meeting capture', () => {
  it('keeps Start off with the reason, and the tray toggle creates nothing', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, []);
    fake.deps.captureBuilt = async () => false;
    const area = areaOver(fake);
    const { container } = await render(<MeetingsPanelOf area={area} />);
    await settle();
    const start = button(container, 'Start capture')!;
    expect(start.disabled).toBe(true);
    expect(start.title).toBe('Meeting capture is not available yet in this build.');
    expect(text(container)).toContain('Meeting capture is not available yet in this build.');
    await area.meetings.startMeetingEventListeners();
    fake.fire('tray://toggle-capture', null);
    await settle();
    expect(fake.commands('create_meeting')).toEqual([]);
    expect(area.meetings.get().error).toBe('Meeting capture is not available yet in this build.');
  });
});

describe('the transcript search', () => {
  it('takes the focus the store asks for, and runs an asked query', async () => {
    const fake = createFakeMeetingBackend({ historySemanticSearchEnabled: false });
    withMeetingRows(fake, []);
    fake.handlers.set('search_transcripts_like', () => []);
    const area = areaOver(fake);
    const { container } = await render(<MeetingsPanelOf area={area} />);
    await settle();
    await act(async () => area.meetings.requestSearchFocus('launch plan'));
    await settle();
    const field = container.querySelector<HTMLInputElement>('input[aria-label="Search transcripts"]')!;
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe('launch plan');
    expect(fake.commands('search_transcripts_like')).toEqual([{ query: 'launch plan', limit: 20 }]);
    expect(text(container)).toContain('Semantic search unavailable: it is turned off in Settings — showing exact matches.');
    expect(text(container)).toContain('No matches.');
    expect(area.meetings.get()).toMatchObject({ pendingSearchFocus: false, pendingSearchQuery: null });
  });
});

describe('the upcoming events', () => {
  it.each([
    ['disconnected', 'Connect Google Calendar to see upcoming meetings.'],
    ['error', "Couldn't load your calendar — it'll retry shortly."],
  ] as const)('says why there are none when the calendar is %s', async (status, says) => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, []);
    const area = areaOver(fake);
    area.meetings.store.setState({ upcomingStatus: status });
    const { container } = await render(<MeetingsPanelOf area={area} />);
    await settle();
    expect(container.querySelector('.meeting-upcoming')?.textContent).toContain(says);
  });

  it('shows nothing when connected without events, and an event with its attendees and call', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, []);
    const area = areaOver(fake);
    const { container } = await render(<MeetingsPanelOf area={area} />);
    await settle();
    expect(container.querySelector('.meeting-upcoming')).toBeNull();
    await act(async () =>
      area.meetings.store.setState({
        upcomingEvents: [
          { id: 'e1', title: 'Plan', startMs: fake.now + 60_000, endMs: fake.now + 600_000, attendees: ['Dana'], meetingUrl: 'https://meet.google.com/x' },
          { id: 'e0', title: 'Over', startMs: fake.now - 600_000, endMs: fake.now - 60_000, attendees: [], meetingUrl: null },
        ],
      }),
    );
    const shown = [...container.querySelectorAll('.meeting-upcoming-event')].map((e) => e.textContent);
    expect(shown).toHaveLength(1);
    expect(shown[0]).toMatch(/Plan\d\d:\d\d · 1 attendee · video/);
  });
});
