// The formatting every meeting view shares, the start-failure table, speaker matching, attendee
// parsing, and the readers of outside records under seeded random input.
import { describe, expect, it } from 'vitest';
import { seededRandom } from '../test/random';
import {
  bestRowFor,
  customTemplateId,
  formatDuration,
  matchSpeakerAssignment,
  meetingDisplayTitle,
  normalizeSpeakerLabel,
  parseAttendees,
  readAssignment,
  readMeeting,
  readSegment,
  speakerChannelLabel,
  shownFailureReason,
  startFailureMessage,
  type MeetingSpeakerAssignment,
  type TranscriptSegment,
} from './model';
import { readCalendarReply } from './calendar';

const segment = (overrides: Partial<TranscriptSegment> = {}): TranscriptSegment => ({
  id: 's1',
  meetingId: 'm1',
  seq: 1,
  speaker: 'them',
  text: 'hello',
  startMs: 0,
  endMs: 1,
  status: 'ok',
  speakerLabel: null,
  speakerSource: null,
  createdAt: 0,
  ...overrides,
});

const assignment = (overrides: Partial<MeetingSpeakerAssignment>): MeetingSpeakerAssignment => ({
  id: 'a',
  meetingId: 'm1',
  source: 'channel',
  sourceKey: 'them',
  displayName: 'Name',
  attendeeEmail: null,
  scope: 'meeting',
  segmentId: null,
  ...overrides,
});

describe('meeting formatting', () => {
  it.each([
    ['SPEAKER_00', 'Speaker 00'],
    ['speaker 2', 'Speaker 2'],
    ['B', 'Speaker B'],
    ['Dana_Lee', 'Dana Lee'],
    ['  ME ', null],
    ['them', null],
    ['speaker__', null],
    ['', null],
    ['speaker-dana-lee', 'dana lee'],
  ])('normalises the speaker label %j to %j', (label, expected) => {
    expect(normalizeSpeakerLabel(label)).toBe(expected);
  });

  it('labels channels and writes durations in padded minutes and seconds', () => {
    expect(speakerChannelLabel(segment({ speaker: 'me' }))).toBe('Me');
    expect(speakerChannelLabel(segment({ speakerLabel: 'SPEAKER_01' }))).toBe('Them · Speaker 01');
    expect(formatDuration({ startedAt: 0, endedAt: 425_000 })).toBe('07:05');
    expect(formatDuration({ startedAt: 0, endedAt: 6_000_000 })).toBe('100:00');
    expect(formatDuration({ startedAt: 10_000, endedAt: 0 })).toBe('00:00');
    expect(formatDuration({ startedAt: 0, endedAt: null }, 61_500)).toBe('01:01');
  });

  it('titles an untitled meeting by its start time with seconds', () => {
    const start = new Date(2026, 0, 2, 9, 5, 7).getTime();
    expect(meetingDisplayTitle({ title: '  ', startedAt: start })).toBe('Meeting 09:05:07');
    expect(meetingDisplayTitle({ title: ' Retro ', startedAt: start })).toBe('Retro');
  });

  it.each([
    [
      'no sound server answered: Connection refused',
      'No sound server answered. Meeting capture records through the sound server (PulseAudio or PipeWire), so one must be running; start it, then start capture again.',
    ],
    [
      'no microphone or system audio to record: audio device unavailable: the sound server has no default source',
      'The sound server has no input or output device to record. Connect or enable a microphone or speakers, then start capture again.',
    ],
    ['native microphone capture unavailable on this platform', 'Microphone access is blocked. Allow microphone access for Tavro, then start capture again.'],
    ['process tap failed', 'System audio capture could not start. Allow system-audio recording for Tavro and make sure an output device is available, then start capture again.'],
    ['Requested device not found', 'No microphone was found. Connect or enable a microphone, then start capture again.'],
    ['the audio context is suspended', 'Audio capture could not start because the audio engine is suspended. Click Start capture again from the app window.'],
    ['no media devices', 'Microphone capture is unavailable in this desktop WebView. Restart Tavro and try capture again.'],
    ['disk full', 'Meeting capture could not start: disk full'],
    ['', 'Meeting capture could not start: Unknown error'],
  ])('tells a start failure %j as its row', (text, message) => {
    expect(startFailureMessage(text)).toBe(message);
  });

  it.each([
    ['a sentence the page stored', 'No transcript was captured. Check microphone and system-audio permissions, then start capture again.', null],
    ['the backend\'s sound-server refusal', 'native microphone capture unavailable: no sound server answered: Connection refused', /^No sound server answered\./],
    ['the backend\'s missing transcript', 'no transcript to summarize', /^No transcript was captured\./],
    ['a raw backend text', 'io_error: disk full', /^Meeting capture could not start: /],
  ])('shows %s on the meeting row as a sentence', (_name, stored, shown) => {
    const text = shownFailureReason(stored);
    if (shown === null) expect(text).toBe(stored);
    else expect(text).toMatch(shown);
    expect(text).toMatch(/^[A-Z]/);
  });

  it('reads the exception name of a browser refusal', () => {
    expect(startFailureMessage(Object.assign(new Error('x'), { name: 'NotFoundError' }))).toMatch(/^No microphone was found/);
    expect(startFailureMessage(Object.assign(new Error('x'), { name: 'SecurityError' }))).toMatch(/^Microphone access is blocked/);
  });
});

describe('speaker matching', () => {
  it('prefers the row’s own assignment, then the label’s, then the channel’s', () => {
    const diarized = segment({ speakerLabel: 'SPEAKER_01' });
    const all = [
      assignment({ id: 'channel', displayName: 'Guest' }),
      assignment({ id: 'label', source: 'diarization', sourceKey: 'SPEAKER_01', displayName: 'Dana' }),
      assignment({ id: 'row', scope: 'segment', segmentId: 's1', source: 'diarization', sourceKey: 'SPEAKER_01', displayName: 'Just here' }),
    ];
    expect(matchSpeakerAssignment(diarized, all)).toMatchObject({ speakerDisplayName: 'Just here', speakerAssignmentId: 'row', speakerAssignmentScope: 'segment' });
    expect(matchSpeakerAssignment(diarized, all.slice(0, 2)).speakerDisplayName).toBe('Dana');
    expect(matchSpeakerAssignment(diarized, all.slice(0, 1)).speakerDisplayName).toBe('Guest');
    expect(matchSpeakerAssignment(segment({ id: 's9', speaker: 'me' }), all)).toMatchObject({ speakerDisplayName: null, speakerAssignmentId: null, speakerAssignmentScope: null });
  });
});

describe('attendees and action items', () => {
  it('reads names, addresses and objects, dropping empties and repeats', () => {
    expect(parseAttendees(JSON.stringify(['Dana Lee <dana@x.test>', '<sam@x.test>', 'kim@x.test', ' Lou ', '', { name: 'Ann', email: 'ann@x.test' }, { email: 'bo@x.test' }, 4, 'Lou']))).toEqual([
      { label: 'Dana Lee <dana@x.test>', name: 'Dana Lee', email: 'dana@x.test' },
      { label: 'sam@x.test <sam@x.test>', name: 'sam@x.test', email: 'sam@x.test' },
      { label: 'kim@x.test', name: 'kim@x.test', email: 'kim@x.test' },
      { label: 'Lou', name: 'Lou', email: null },
      { label: 'Ann <ann@x.test>', name: 'Ann', email: 'ann@x.test' },
      { label: 'bo@x.test', name: 'bo@x.test', email: 'bo@x.test' },
    ]);
    expect(parseAttendees('{"not":"a list"}')).toEqual([]);
    expect(parseAttendees('nope')).toEqual([]);
  });

  it('points an action item at the first row with most of its words, and stop words at nothing', () => {
    const rows = [segment({ seq: 1, text: 'we should ship the budget' }), segment({ seq: 2, text: 'budget review for the launch budget' }), segment({ seq: 3, status: 'gap', text: 'launch budget review' })];
    expect(bestRowFor('Review the launch budget', rows)).toBe(2);
    expect(bestRowFor('Ship budget', rows)).toBe(1);
    expect(bestRowFor('to the and of we', rows)).toBeNull();
    expect(bestRowFor('Call the dentist', rows)).toBeNull();
  });

  it('makes custom template ids from the name', () => {
    expect(customTemplateId('Sales Call!')).toBe('custom-sales-call-');
  });
});

// Seeded random values into every reader of outside records: each answers a value or null, never throws.
describe('the readers of outside records', () => {
  const atoms = [null, true, 0, -1, 1e308, NaN, '', 'x', 'capturing', 'me', 'them', 'gap', '{"items":[]}', [], {}];
  const value = (random: ReturnType<typeof seededRandom>, depth: number): unknown => {
    if (depth <= 0 || random.below(3) === 0) return random.pick(atoms);
    if (random.below(2) === 0) return Array.from({ length: random.below(4) }, () => value(random, depth - 1));
    const keys = ['id', 'meetingId', 'status', 'startedAt', 'seq', 'speaker', 'text', 'source', 'scope', 'sourceKey', 'items', 'start', 'end', 'dateTime', 'summary', 'data', 'body'];
    return Object.fromEntries(Array.from({ length: random.below(8) }, () => [random.pick(keys), value(random, depth - 1)]));
  };

  it('survives a thousand random records per reader', () => {
    for (let seed = 1; seed <= 1000; seed++) {
      const random = seededRandom(seed);
      const input = value(random, 4);
      expect(() => [readMeeting(input), readSegment(input), readAssignment(input), readCalendarReply(200, JSON.stringify(input) ?? 'null'), parseAttendees(JSON.stringify(input) ?? null)], `seed ${seed}`).not.toThrow();
    }
  });
});
