// A live meeting's transcript growing to 2,000 segments one chunk at a time through the meeting
// store (each chunk decorated with its speaker and kept in order, the list replaced for the views),
// against appending the same records to a plain array that is copied on each append.
import { describe } from 'vitest';
import { bench } from './bench';
import { createMeetingStore } from '../../frontend/src/meetings/meetingStore';
import { createFakeMeetingBackend } from '../../frontend/src/meetings/testMeetings';
import type { TranscriptSegment } from '../../frontend/src/meetings/model';

const kSegments = 2000;
const segments: TranscriptSegment[] = Array.from({ length: kSegments }, (_, i) => ({
  id: `s${i}`,
  meetingId: 'm1',
  seq: i,
  speaker: i % 2 === 0 ? 'me' : 'them',
  text: `segment ${i} of the running meeting, a sentence or two long`,
  startMs: i * 3000,
  endMs: i * 3000 + 2500,
  status: 'ok',
  speakerLabel: i % 2 === 0 ? null : 'SPEAKER_01',
  speakerSource: null,
  createdAt: 0,
}));

describe('a 2,000-segment live transcript', () => {
  bench('appending to a plain array', () => {
    let list: TranscriptSegment[] = [];
    for (const segment of segments) list = [...list, { ...segment }];
    if (list.length !== kSegments) throw new Error('lost a segment');
  });

  bench('appendLiveSegment', () => {
    const store = createMeetingStore(createFakeMeetingBackend().deps);
    for (const segment of segments) store.appendLiveSegment(segment);
    if (store.get().liveSegments.length !== kSegments) throw new Error('lost a segment');
  });
});
