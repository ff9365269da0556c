// The transcript index's page side: chunks, the merge of meaning and exact hits, the filters, and
// why meaning search was not there.
import { describe, expect, it } from 'vitest';
import { buildTranscriptChunks, mergeHits, passesFilters, semanticFailureReason, type TranscriptHit } from './transcriptIndex';
import { dayBound } from './TranscriptSearchView';
import { createFakeMeetingBackend, meeting, storeOver, withMeetingRows } from './testMeetings';
import type { DecoratedSegment } from './model';

const seg = (seq: number, text: string, overrides: Partial<DecoratedSegment> = {}): DecoratedSegment => ({
  id: `s${seq}`,
  meetingId: 'm1',
  seq,
  speaker: 'me',
  text,
  startMs: seq * 1000,
  endMs: seq * 1000 + 500,
  status: 'ok',
  speakerLabel: null,
  speakerSource: null,
  createdAt: 0,
  speakerDisplayName: null,
  speakerAssignmentId: null,
  speakerAssignmentScope: null,
  ...overrides,
});
const hit = (meetingId: string, seqStart: number, text = 'Me: x'): TranscriptHit => ({ meetingId, seqStart, seqEnd: seqStart, text });

describe('transcript chunks', () => {
  it('closes a chunk at eight segments', () => {
    const chunks = buildTranscriptChunks(Array.from({ length: 9 }, (_, i) => seg(i + 1, `line ${i + 1}`)));
    expect(chunks.map((c) => [c.seqStart, c.seqEnd])).toEqual([
      [1, 8],
      [9, 9],
    ]);
    expect(chunks[1]!.text).toBe('Me: line 9');
  });

  it('puts a 2000-character segment in a chunk of its own, and leaves gaps and blanks out', () => {
    const chunks = buildTranscriptChunks([seg(1, 'short'), seg(2, 'x'.repeat(2000)), seg(3, 'after'), seg(4, '   '), seg(5, 'gap', { status: 'gap' })]);
    expect(chunks.map((c) => [c.seqStart, c.seqEnd])).toEqual([
      [1, 2],
      [3, 3],
    ]);
    expect(buildTranscriptChunks([seg(1, ' '), seg(2, 'x', { status: 'gap' })])).toEqual([]);
  });

  it('labels lines by the assigned name', () => {
    expect(buildTranscriptChunks([seg(1, ' hi ', { speakerDisplayName: 'Dana', speaker: 'them' })])[0]!.text).toBe('Dana: hi');
  });
});

describe('merging hits', () => {
  it('gives 10 meaning and 10 exact hits out of 20 and 20', () => {
    const semantic = Array.from({ length: 20 }, (_, i) => hit('s', i));
    const exact = Array.from({ length: 20 }, (_, i) => hit('e', i));
    const merged = mergeHits(semantic, exact, 20);
    expect(merged).toEqual([...semantic.slice(0, 10), ...exact.slice(0, 10)]);
  });

  it('shows a hit found both ways once, as the meaning hit, and fills up from the rest', () => {
    const semantic = [hit('m', 1, 'semantic'), hit('m', 2)];
    const exact = [hit('m', 1, 'exact'), hit('m', 3)];
    expect(mergeHits(semantic, exact, 20)).toEqual([hit('m', 1, 'semantic'), hit('m', 2), hit('m', 3)]);
  });
});

describe('filters', () => {
  const meetings = [meeting({ id: 'm1', startedAt: new Date(2026, 11, 28, 23, 59).getTime(), attendeesJson: '["Dana Lee", "sam@x.test"]' })];
  it.each([
    ['Me', 'me', true],
    ['Me · Speaker 1', 'me', true],
    ['Melissa', 'me', true],
    ['Dana', 'me', false],
    ['Them · Speaker 2', 'them', true],
  ])('the speaker filter on a line of %s for %s', (label, speaker, kept) => {
    expect(passesFilters(hit('m1', 1, `Other: x\n  ${label}: words`), { speaker: speaker as 'me' | 'them', attendee: '' }, meetings)).toBe(kept);
  });

  it('counts a meeting at 23:59 into a to-date of that day, and matches attendees by part', () => {
    const before = dayBound('2026-12-28', true)!;
    expect(passesFilters(hit('m1', 1), { speaker: 'all', attendee: '', startedBeforeMs: before }, meetings)).toBe(true);
    expect(passesFilters(hit('m1', 1), { speaker: 'all', attendee: '', startedAfterMs: dayBound('2026-12-29', false)! }, meetings)).toBe(false);
    expect(passesFilters(hit('m1', 1), { speaker: 'all', attendee: ' LEE ' }, meetings)).toBe(true);
    expect(passesFilters(hit('m1', 1), { speaker: 'all', attendee: 'kim' }, meetings)).toBe(false);
    expect(passesFilters(hit('gone', 1), { speaker: 'all', attendee: 'lee' }, meetings)).toBe(false);
    expect(dayBound('28/12/2026', true)).toBeUndefined();
  });
});

describe('searching', () => {
  it.each([
    ['Embedding publisher API error: 402 - out of funds', 'embedding publisher needs payment or balance'],
    ['Not authenticated - please log in', 'sign in is required'],
    ['Embedding publisher API error: 404 - nope', 'embedding endpoint was not found'],
    ['Failed to fetch', 'could not reach the embedding publisher'],
    ['boom', 'embedding request failed'],
  ])('tells %j as %j', (message, reason) => {
    expect(semanticFailureReason(new Error(message))).toBe(reason);
  });

  it('says meaning search is off and shows exact hits only when the setting is off', async () => {
    const fake = createFakeMeetingBackend({ historySemanticSearchEnabled: false });
    fake.handlers.set('search_transcripts_like', () => [hit('m1', 1)]);
    const store = storeOver(fake);
    const answer = await store.searchTranscripts(' budget ');
    expect(answer).toEqual({ hits: [hit('m1', 1)], semanticUnavailable: true, semanticUnavailableReason: 'it is turned off in Settings' });
    expect(fake.commands('search_transcripts')).toEqual([]);
    expect(fake.commands('search_transcripts_like')).toEqual([{ query: 'budget', limit: 20 }]);
  });

  it('reads more raw hits with filters on, and reports a 402 from the embedder', async () => {
    const fake = createFakeMeetingBackend();
    fake.handlers.set('search_transcripts_like', () => []);
    fake.embedFailure = new Error('Embedding publisher API error: 402 - balance');
    const store = storeOver(fake);
    const answer = await store.searchTranscripts('budget', { filters: { speaker: 'me', attendee: '' } });
    expect(answer.semanticUnavailableReason).toBe('embedding publisher needs payment or balance');
    expect(fake.commands('search_transcripts_like')).toEqual([{ query: 'budget', limit: 100 }]);
  });

  it('indexes a meeting once at a time, removes an empty one, and gives up on a meeting after three failures', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting({ status: 'done' })]);
    fake.handlers.set('get_transcript_segments', () => [seg(1, 'hello')]);
    fake.handlers.set('index_meeting_transcript', () => 1);
    const store = storeOver(fake);
    await Promise.all([store.indexMeetingTranscript('m1'), store.indexMeetingTranscript('m1')]);
    expect(fake.commands('index_meeting_transcript')).toEqual([{ meetingId: 'm1', chunks: [{ seqStart: 1, seqEnd: 1, text: 'Me: hello', embedding: [0, 1] }] }]);
    fake.handlers.set('get_transcript_segments', () => []);
    await store.indexMeetingTranscript('m1');
    expect(fake.commands('delete_meeting_transcript_index')).toEqual([{ meetingId: 'm1' }]);
    fake.handlers.set('get_transcript_segments', () => [seg(1, 'hello')]);
    fake.embedFailure = new Error('network');
    for (let i = 0; i < 5; i++) await store.backfillTranscriptIndex(['m1']);
    // One read for the two concurrent asks, one for the empty transcript, three failed tries.
    expect(fake.commands('get_transcript_segments').length).toBe(1 + 1 + 3);
  });
});
