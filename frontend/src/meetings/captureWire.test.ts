// The capture commands' answers as the backend's own tests pin them (tests/support/meeting_capture_wire.json),
// read by the meeting store: the refusal banner, the stop outcome's verdict, the lifecycle's proposals.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startFailureMessage } from './model';
import { createFakeMeetingBackend, meeting, settle, storeOver, withMeetingRows } from './testMeetings';

const wire = JSON.parse(readFileSync(path.resolve(import.meta.dirname, '../../../tests/support/meeting_capture_wire.json'), 'utf8')) as {
  startMeetingCaptureRefusal: string;
  stopMeetingCaptureOutcome: { failureReason: string; transcriptionError: null };
  lifecycleTickAnswers: unknown[];
  meetingAutodetect: unknown;
};

describe("the capture commands' wire", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows this build's refusal as the blocked-microphone banner", () => {
    expect(startFailureMessage(wire.startMeetingCaptureRefusal)).toBe('Microphone access is blocked. Allow microphone access for Tavro, then start capture again.');
  });

  it("fails a stopped meeting with the outcome's verdict and reports nothing without a transcription error", async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting()]);
    fake.handlers.set('stop_meeting_capture', () => wire.stopMeetingCaptureOutcome);
    const store = storeOver(fake);
    await store.stopAndProcess(meeting());
    expect(store.get().error).toBe(wire.stopMeetingCaptureOutcome.failureReason);
    expect(fake.reports).toEqual([]);
  });

  it('suggests the proposed application and hides the suggestion on a negative detection', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, []);
    const [none, , zoom] = wire.lifecycleTickAnswers;
    let answer: unknown = zoom;
    fake.handlers.set('meeting_lifecycle_tick', () => answer);
    fake.handlers.set('meeting_autodetect', () => wire.meetingAutodetect);
    const store = storeOver(fake);
    store.startAutoDetect();
    await settle();
    expect(store.get()).toMatchObject({ autoDetectSuggested: true, autoDetectSourceApp: 'Zoom' });
    answer = none;
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    store.stopAutoDetect();
    expect(store.get()).toMatchObject({ autoDetectSuggested: false, autoDetectSourceApp: null });
  });
});
