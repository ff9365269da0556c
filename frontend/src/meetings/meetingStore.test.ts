// The meeting store over a scripted backend: starts with and without the acknowledgment, this
// build's refusal, stop verdicts and notes failures, the quit guard, event filters, the tray
// toggle's guards, the start-up repair and routing.
import { describe, expect, it, vi } from 'vitest';
import { kCancelledPrimingText, kDefaultTemplatePrompt, kPublishFailedText, kQuitQuestion, kQuitStopLimitMs, kRepairTexts } from './meetingStore';
import { createFakeMeetingBackend, meeting, settle, storeOver, withMeetingRows } from './testMeetings';

const kBlocked = 'Microphone access is blocked. Allow microphone access for Tavro, then start capture again.';
const kRefusal = 'native microphone capture unavailable on this platform';

describe('the meeting store outside the shell', () => {
  it('sends nothing: an empty list, no start, no route', async () => {
    const fake = createFakeMeetingBackend();
    fake.desktop = false;
    const store = storeOver(fake);
    store.store.setState({ meetings: [meeting()] });
    await store.loadMeetings();
    expect(store.get().meetings).toEqual([]);
    expect(await store.startCapture(meeting())).toBe(false);
    expect(await store.startNewMeeting({ title: 'x', sourceApp: 'Manual' })).toBe(false);
    await store.startMeetingEventListeners();
    await store.routeMeetingToSkill(meeting(), 'x');
    expect(store.get().error).toBe('No transcript available to route.');
    expect(fake.calls).toEqual([]);
  });
});

describe('starting a capture', () => {
  const kDraft = { title: 'Design sync', sourceApp: 'Manual' };
  const capturingOnStart = (rows: { rows: ReturnType<typeof meeting>[] }) => () => {
    rows.rows = rows.rows.map((m) => ({ ...m, status: 'capturing' }));
    return null;
  };

  it('makes the meeting only once the acknowledgment is given; Continue remembers it and the next start goes straight on', async () => {
    const fake = createFakeMeetingBackend({ meetingAudioPrimed: false });
    const rows = withMeetingRows(fake, []);
    fake.handlers.set('start_meeting_capture', capturingOnStart(rows));
    const store = storeOver(fake);
    const started = store.startNewMeeting(kDraft);
    await settle();
    expect(store.get().primingRequest?.title).toBe('Design sync');
    expect(fake.commands('create_meeting')).toEqual([]);
    await store.confirmPriming();
    expect(await started).toBe(true);
    expect(fake.settings.meetingAudioPrimed).toBe(true);
    expect(store.get().primingRequest).toBeNull();
    expect(fake.commands('create_meeting')).toHaveLength(1);
    expect(fake.commands('create_meeting')[0]).toMatchObject({ title: 'Design sync', startedAt: fake.now });
    expect(fake.commands('start_meeting_capture')).toEqual([{ meetingId: 'm100' }]);
    expect(fake.commands('set_tray_recording')).toEqual([{ recording: true }]);
    expect(store.get().activeMeeting?.status).toBe('capturing');

    rows.rows = [];
    expect(await store.startNewMeeting({ title: 'Second', sourceApp: 'Manual' })).toBe(true);
    expect(store.get().primingRequest).toBeNull();
    expect(fake.commands('start_meeting_capture')).toHaveLength(2);
  });

  it('makes nothing when the acknowledgment is cancelled, and shows why', async () => {
    const fake = createFakeMeetingBackend({ meetingAudioPrimed: false });
    const rows = withMeetingRows(fake, [meeting({ id: 'kept', status: 'transcript_ready' })]);
    const store = storeOver(fake);
    await store.loadMeetings();
    const started = store.startNewMeeting(kDraft);
    await settle();
    await store.cancelPriming();
    expect(await started).toBe(false);
    expect(fake.commands('create_meeting')).toEqual([]);
    expect(fake.commands('update_meeting_status')).toEqual([]);
    expect(rows.rows.map((m) => m.id)).toEqual(['kept']);
    expect(store.get().error).toBe(kCancelledPrimingText);
    expect(fake.settings.meetingAudioPrimed).toBe(false);
  });

  it("deletes a meeting this build refuses to start, keeping the blocked-microphone banner, and switches the tray off", async () => {
    const fake = createFakeMeetingBackend();
    const rows = withMeetingRows(fake, [meeting({ id: 'kept', status: 'transcript_ready' })]);
    fake.handlers.set('start_meeting_capture', () => {
      rows.rows = rows.rows.map((m) => (m.id === 'kept' ? m : { ...m, status: 'failed', failureReason: kRefusal }));
      throw kRefusal;
    });
    const store = storeOver(fake);
    await store.loadMeetings();
    expect(await store.startNewMeeting(kDraft)).toBe(false);
    expect(store.get().error).toBe(kBlocked);
    expect(fake.commands('set_tray_recording')).toEqual([{ recording: false }]);
    expect(fake.commands('delete_meeting')).toEqual([{ profileId: 'p1', id: 'm101' }]);
    expect(rows.rows.map((m) => m.id)).toEqual(['kept']);
    expect(store.get().meetings.map((m) => m.id)).toEqual(['kept']);
    expect(fake.commands('meeting_lifecycle_note_capture_started')).toEqual([]);
  });

  it('does nothing while another meeting is live, and leaves no meeting behind', async () => {
    const fake = createFakeMeetingBackend();
    const rows = withMeetingRows(fake, [meeting({ id: 'other', status: 'capturing' })]);
    const store = storeOver(fake);
    await store.loadMeetings();
    expect(await store.startNewMeeting(kDraft)).toBe(false);
    expect(fake.commands('start_meeting_capture')).toEqual([]);
    expect(rows.rows.map((m) => m.id)).toEqual(['other']);
    expect(store.get().error).toBeNull();
  });
});

describe('stopping and processing', () => {
  const stopped = (outcome: Record<string, unknown>) => {
    const fake = createFakeMeetingBackend();
    const rows = withMeetingRows(fake, [meeting()]);
    fake.handlers.set('stop_meeting_capture', () => {
      rows.rows = rows.rows.map((m) => ({ ...m, status: outcome.failureReason ? 'failed' : 'transcribing' }));
      return outcome;
    });
    return { fake, rows, store: storeOver(fake) };
  };

  it.each([
    ['gone', false, 'failed', 1],
    ['still running', true, 'capturing', 0],
  ])('shows a failed stop whose capture is %s, and settles the meeting only then', async (_name, active, status, updates) => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting()]);
    fake.handlers.set('stop_meeting_capture', () => {
      throw 'database is locked';
    });
    fake.handlers.set('is_meeting_capture_active', () => active);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = storeOver(fake);
    await store.loadMeetings();
    await store.stopByUser(meeting());
    const text = 'Stopping the recording failed: database is locked';
    expect(store.get().error).toBe(text);
    expect(fake.commands('is_meeting_capture_active')).toEqual([{ meetingId: 'm1' }]);
    expect(fake.commands('update_meeting_status')).toHaveLength(updates);
    if (updates === 1) expect(fake.commands('update_meeting_status')[0]).toEqual({ id: 'm1', status: 'failed', endedAt: fake.now, failureReason: text });
    expect(store.get().meetings.find((m) => m.id === 'm1')?.status).toBe(status);
  });

  it.each([
    ['with', { failureReason: 'No speech was heard.', transcriptionError: 'HTTP 500 from whisper' }, 1],
    ['without', { failureReason: 'No speech was heard.', transcriptionError: null }, 0],
  ])('marks a failure verdict failed, reporting %s a transcription error', async (_name, outcome, reports) => {
    const { fake, store } = stopped(outcome);
    await store.stopAndProcess(meeting());
    expect(fake.commands('update_meeting_status')).toEqual([{ id: 'm1', status: 'failed', endedAt: null, failureReason: 'No speech was heard.' }]);
    expect(store.get().error).toBe('No speech was heard.');
    expect(fake.commands('generate_meeting_notes')).toEqual([]);
    expect(fake.reports).toHaveLength(reports);
    if (reports === 1)
      expect(fake.reports[0]).toMatchObject({
        kind: 'meeting_transcription_failed',
        message: 'meeting transcription backend failed for m1: HTTP 500 from whisper',
        options: { http: { method: 'POST', url: 'http://127.0.0.1:9/publishers/tavro-whisper/audio/transcriptions', body: 'HTTP 500 from whisper' } },
      });
  });

  it.each([
    ['no transcript', 'no transcript to summarize', '', 'failed', 'No transcript was captured. Check microphone and system-audio permissions, then start capture again.'],
    ['a transcript', 'model overloaded', 'Me: hello', 'transcript_ready', 'Meeting notes could not be generated: model overloaded'],
  ])('a notes failure with %s', async (_name, failure, transcript, status, text) => {
    const { fake, store } = stopped({ failureReason: null });
    fake.handlers.set('generate_meeting_notes', () => {
      throw failure;
    });
    fake.handlers.set('get_meeting_transcript_text', () => transcript);
    await store.stopAndProcess(meeting());
    const update = fake.commands('update_meeting_status').at(-1);
    expect(update).toMatchObject({ id: 'm1', status, failureReason: text });
    expect(store.get().error).toBe(text);
    expect(store.get().activeMeeting?.status).toBe(status);
  });

  it('generates notes with the template prompt, the model and the vocabulary; the unknown template falls back', async () => {
    const { fake, store } = stopped({ failureReason: null });
    fake.handlers.set('generate_meeting_notes', () => null);
    await store.stopAndProcess(meeting({ templateId: 'discovery' }));
    await store.stopAndProcess(meeting({ templateId: 'nowhere' }));
    expect(fake.commands('generate_meeting_notes')).toEqual([
      { meetingId: 'm1', model: 'gpt-test', templatePrompt: 'Discovery prompt', vocabulary: ['Affinity'] },
      { meetingId: 'm1', model: 'gpt-test', templatePrompt: kDefaultTemplatePrompt, vocabulary: ['Affinity'] },
    ]);
    // The template list is read once for the page's life.
    expect(fake.commands('list_meeting_templates')).toHaveLength(1);
    expect(fake.commands('set_tray_recording')).toEqual([{ recording: false }, { recording: false }]);
  });

  it('runs one stop-and-process per meeting at a time', async () => {
    const { fake, store } = stopped({ failureReason: null });
    fake.handlers.set('generate_meeting_notes', () => null);
    await Promise.all([store.stopAndProcess(meeting()), store.stopAndProcess(meeting())]);
    expect(fake.commands('stop_meeting_capture')).toHaveLength(1);
  });
});

describe('regenerating notes', () => {
  it('shows the missing transcript as the notes failure sentence, never the raw answer', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting({ status: 'failed', failureReason: null })]);
    fake.handlers.set('generate_meeting_notes', () => {
      throw 'no transcript to summarize';
    });
    const store = storeOver(fake);
    await store.regenerateNotes(meeting(), 'general');
    expect(store.get().error).toBe('No transcript was captured. Check microphone and system-audio permissions, then start capture again.');
  });
});

describe('the quit guard', () => {
  const guarded = async (answer: boolean | Error, live = true) => {
    const fake = createFakeMeetingBackend();
    const rows = withMeetingRows(fake, [meeting({ status: live ? 'capturing' : 'done' })]);
    fake.handlers.set('stop_meeting_capture', () => {
      rows.rows = rows.rows.map((m) => ({ ...m, status: 'transcribing' }));
      return {};
    });
    fake.handlers.set('generate_meeting_notes', () => null);
    fake.confirmAnswer = answer;
    const store = storeOver(fake);
    await store.startMeetingEventListeners();
    await store.loadMeetings();
    fake.closeHandler?.();
    await settle(60);
    return fake;
  };

  it('closes at once without a live meeting', async () => {
    const fake = await guarded(true, false);
    expect(fake.confirmed).toEqual([]);
    expect(fake.destroyed).toBe(1);
  });

  it('asks while recording: accepting stops and processes, then closes', async () => {
    const fake = await guarded(true);
    expect(fake.confirmed).toEqual([kQuitQuestion]);
    expect(fake.commands('stop_meeting_capture')).toEqual([{ meetingId: 'm1' }]);
    expect(fake.names().indexOf('generate_meeting_notes')).toBeGreaterThan(-1);
    expect(fake.destroyed).toBe(1);
  });

  it('closes after the limit when the stop never answers', async () => {
    vi.useFakeTimers();
    try {
      const fake = createFakeMeetingBackend();
      withMeetingRows(fake, [meeting({ status: 'capturing' })]);
      fake.handlers.set('stop_meeting_capture', () => new Promise(() => {}));
      fake.confirmAnswer = true;
      const store = storeOver(fake);
      await store.startMeetingEventListeners();
      await store.loadMeetings();
      fake.closeHandler?.();
      await vi.advanceTimersByTimeAsync(kQuitStopLimitMs - 1);
      expect(fake.destroyed).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(fake.destroyed).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the window when declined, and closes when the dialog itself fails', async () => {
    const declined = await guarded(false);
    expect(declined.destroyed).toBe(0);
    expect(declined.commands('stop_meeting_capture')).toEqual([]);
    const failed = await guarded(new Error('no dialog'));
    expect(failed.destroyed).toBe(1);
  });
});

describe('meeting events', () => {
  const listening = async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting(), meeting({ id: 'm2', status: 'done', startedAt: 500 })]);
    const store = storeOver(fake);
    await store.startMeetingEventListeners();
    await store.loadMeetings();
    await store.setActiveMeeting(store.get().meetings[0]!);
    return { fake, store };
  };

  it('takes only the selected meeting\'s own microphone level, clamped', async () => {
    const { fake, store } = await listening();
    fake.fire('meeting://capture-level', { meetingId: 'm1', speaker: 'them', level: 0.9 });
    fake.fire('meeting://capture-level', { meetingId: 'm2', speaker: 'me', level: 0.9 });
    expect(store.get().captureLevel).toBe(0);
    fake.fire('meeting://capture-level', { meetingId: 'm1', speaker: 'me', level: 3 });
    expect(store.get().captureLevel).toBe(1);
    fake.fire('meeting://capture-level', { meetingId: 'm1', speaker: 'me', level: 'loud' });
    expect(store.get().captureLevel).toBe(1);
  });

  it("follows the capturing meeting's microphone only", async () => {
    const { fake, store } = await listening();
    fake.fire('meeting://mic-status', { meetingId: 'm2', status: 'disconnected' });
    expect(store.get().micCaptureLost).toBe(false);
    fake.fire('meeting://mic-status', { meetingId: 'm1', status: 'disconnected' });
    expect(store.get().micCaptureLost).toBe(true);
    fake.fire('meeting://mic-status', { meetingId: 'm1', status: 'connected' });
    expect(store.get().micCaptureLost).toBe(false);
  });

  it('drops malformed records with their text, never throwing', async () => {
    const { fake, store } = await listening();
    const before = store.get().meetings;
    for (const payload of [null, 7, 'text', { id: 'x' }, { id: 'x', status: 'exploded', startedAt: 1 }, { id: '', status: 'done', startedAt: 1 }])
      expect(() => fake.fire('meeting://status', payload)).not.toThrow();
    for (const payload of [null, { id: 's', meetingId: 'm1', seq: 'one', speaker: 'me' }, { id: 's', meetingId: 'm1', seq: 1, speaker: 'bot' }])
      expect(() => fake.fire('meeting://transcript-chunk', payload)).not.toThrow();
    expect(store.get().meetings).toBe(before);
    expect(store.get().liveSegments).toEqual([]);
  });

  it('puts a live chunk of the selected meeting in order, replacing one of the same id', async () => {
    const { fake, store } = await listening();
    const seg = (id: string, seq: number, startMs: number, text: string) => ({ id, meetingId: 'm1', seq, speaker: 'me', text, startMs, endMs: startMs + 10, status: 'ok' });
    fake.fire('meeting://transcript-chunk', seg('b', 2, 200, 'second'));
    fake.fire('meeting://transcript-chunk', seg('a', 1, 100, 'first'));
    fake.fire('meeting://transcript-chunk', seg('b', 2, 200, 'second, again'));
    fake.fire('meeting://transcript-chunk', { ...seg('z', 1, 0, 'elsewhere'), meetingId: 'm2' });
    expect(store.get().liveSegments.map((s) => s.text)).toEqual(['first', 'second, again']);
  });

  it('tracks a meeting turning ready to review, and a publish failure with its report', async () => {
    const { fake, store } = await listening();
    fake.fire('meeting://status', meeting({ status: 'notes_ready' }));
    expect(store.get().reviewReadyMeetingId).toBe('m1');
    expect(store.get().activeMeeting?.status).toBe('notes_ready');
    fake.fire('meeting://notes-publish-failed', { meetingId: 'm1', status: 502, body: 'bad gateway' });
    expect(store.get().error).toBe(kPublishFailedText);
    expect(fake.reports).toEqual([
      {
        kind: 'tavro_notes_publish_failed',
        message: 'tavro-notes publish failed for meeting m1 with HTTP 502',
        options: { http: { method: 'POST', url: 'http://127.0.0.1:9/publishers/tavro-notes/notes', status: 502, body: 'bad gateway' } },
      },
    ]);
    fake.fire('meeting://notes-published', {});
    expect(store.get().error).toBeNull();
  });
});

describe('the tray toggle', () => {
  it.each([
    ['the acknowledgment is open', false],
    ['a start is on its way', true],
  ])('starts one meeting however often it is pressed while %s', async (_case, primed) => {
    const fake = createFakeMeetingBackend({ meetingAudioPrimed: primed });
    const rows = withMeetingRows(fake, []);
    fake.handlers.set('start_meeting_capture', () => {
      rows.rows = rows.rows.map((m) => ({ ...m, status: 'capturing' }));
      return null;
    });
    const store = storeOver(fake);
    await store.startMeetingEventListeners();
    fake.fire('tray://toggle-capture', null);
    fake.fire('tray://toggle-capture', null);
    await settle();
    fake.fire('tray://toggle-capture', null);
    await settle();
    if (!primed) {
      expect(fake.commands('create_meeting')).toEqual([]);
      expect(store.get().primingRequest?.title).toMatch(/^Meeting \d\d:\d\d$/);
      await store.confirmPriming();
    }
    expect(fake.commands('create_meeting')).toHaveLength(1);
    expect(fake.commands('create_meeting')[0]).toMatchObject({ sourceApp: 'Tray', templateId: 'discovery', profileId: 'p1' });
    expect(String(fake.commands('create_meeting')[0]!.title)).toMatch(/^Meeting \d\d:\d\d$/);
    expect(fake.commands('start_meeting_capture')).toHaveLength(1);
  });

  it('stops the capturing meeting', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting()]);
    fake.handlers.set('stop_meeting_capture', () => ({ failureReason: 'No speech was heard.' }));
    const store = storeOver(fake);
    await store.startMeetingEventListeners();
    await store.loadMeetings();
    fake.fire('tray://toggle-capture', null);
    await settle(60);
    expect(fake.commands('meeting_lifecycle_note_manual_stop')).toHaveLength(1);
    expect(fake.commands('stop_meeting_capture')).toEqual([{ meetingId: 'm1' }]);
  });
});

describe('the start-up repair', () => {
  it('settles each stale meeting by what is left of it, and resumes one the backend still records', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [
      meeting({ id: 'rec', status: 'capturing' }),
      meeting({ id: 'lost', status: 'capturing', startedAt: 900 }),
      meeting({ id: 'notes', status: 'transcribing', notesMarkdown: '# Notes', startedAt: 800 }),
      meeting({ id: 'text', status: 'agent_running', startedAt: 700 }),
      meeting({ id: 'none', status: 'transcribing', startedAt: 600 }),
      meeting({ id: 'pending', status: 'pending_capture', startedAt: 500 }),
      meeting({ id: 'fine', status: 'done', startedAt: 400 }),
    ]);
    fake.handlers.set('is_meeting_capture_active', (args) => args.meetingId === 'rec');
    fake.handlers.set('is_meeting_capture_paused', () => true);
    fake.handlers.set('get_meeting_transcript_text', (args) => (args.meetingId === 'text' ? 'Me: hi' : ''));
    const store = storeOver(fake);
    await store.reconcileStaleCaptures();
    const updates = Object.fromEntries(fake.commands('update_meeting_status').map((u) => [u.id, [u.status, u.failureReason]]));
    expect(updates).toEqual({
      lost: ['failed', kRepairTexts.capturing],
      notes: ['notes_ready', null],
      text: ['transcript_ready', kRepairTexts.transcript],
      none: ['failed', kRepairTexts.processing],
      pending: ['failed', kRepairTexts.processing],
    });
    expect(fake.commands('set_tray_recording')).toEqual([{ recording: true }]);
    expect(store.get()).toMatchObject({ capturePaused: true, capturePausedAt: fake.now, capturePausedAccumMs: 0 });
    expect(store.get().activeMeeting?.id).toBe('rec');
    expect(fake.commands('meeting_lifecycle_note_capture_started')).toEqual([{ appReleaseStopEnabled: false }]);
  });
});

describe('routing to a meeting skill', () => {
  it.each([
    ['without transcript text', '', 'No transcript available to route.'],
    ['to a skill that is not enabled', 'Me: hello', 'Skill ghost is not installed.'],
  ])('refuses %s and changes nothing', async (_name, transcript, text) => {
    const fake = createFakeMeetingBackend();
    fake.handlers.set('get_meeting_transcript_text', () => transcript);
    const store = storeOver(fake);
    await store.routeMeetingToSkill(meeting({ status: 'notes_ready' }), 'ghost');
    expect(store.get().error).toBe(text);
    expect(fake.names().filter((n) => n !== 'get_meeting_transcript_text')).toEqual([]);
  });

  it('stores the chat before naming it on the meeting, hands over notes and transcript, then marks it done', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting({ status: 'notes_ready', notesMarkdown: '- decided' })]);
    fake.handlers.set('get_meeting_transcript_text', () => 'Me: hello');
    fake.handlers.set('set_meeting_routed_skill', () => null);
    fake.skills = [{ slug: 'crm', name: 'CRM sync', tags: ['meeting', 'sales'], path: '/s/crm' }];
    const store = storeOver(fake);
    await store.loadMeetings();
    await store.routeMeetingToSkill(store.get().meetings[0]!, 'crm');
    const order = fake.names().filter((n) => ['(chat) create', 'set_meeting_routed_skill', '(chat) send'].includes(n));
    expect(order).toEqual(['(chat) create', 'set_meeting_routed_skill', '(chat) send']);
    expect(fake.commands('(chat) create')).toEqual([{ title: 'Meeting: Standup' }]);
    expect(fake.commands('(chat) send')[0]!.text).toBe(
      'Process this completed meeting using the CRM sync meeting skill (tags: meeting, sales).\n\nMeeting notes:\n- decided\n\nTranscript:\nMe: hello',
    );
    expect(fake.commands('update_meeting_status').map((u) => u.status)).toEqual(['agent_running', 'done']);
  });

  it('marks a failed hand-off failed and says so after the reload', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting({ status: 'notes_ready' })]);
    fake.handlers.set('get_meeting_transcript_text', () => 'Me: hello');
    fake.handlers.set('set_meeting_routed_skill', () => null);
    fake.skills = [{ slug: 'crm', name: 'CRM sync', path: '/s/crm' }];
    fake.sendFailure = new Error('no model');
    const store = storeOver(fake);
    await store.routeMeetingToSkill(meeting({ status: 'notes_ready' }), 'crm');
    expect(fake.commands('update_meeting_status').at(-1)).toMatchObject({ status: 'failed', failureReason: 'Agent handoff failed: no model' });
    expect(store.get().error).toBe('Agent handoff failed: no model');
  });
});

describe('editing and deleting', () => {
  it('refuses to delete a live or processing meeting, sending nothing', async () => {
    const fake = createFakeMeetingBackend();
    const store = storeOver(fake);
    for (const status of ['pending_capture', 'capturing', 'transcribing', 'agent_running'] as const) {
      await store.deleteMeeting(meeting({ status }));
      expect(store.get().error).toBe('Stop or finish this meeting before deleting it.');
    }
    expect(fake.calls).toEqual([]);
  });

  it('stores a blank rename as an empty title, and asks for a speaker name', async () => {
    const fake = createFakeMeetingBackend();
    fake.handlers.set('update_meeting_title', () => null);
    const store = storeOver(fake);
    store.store.setState({ meetings: [meeting()], activeMeeting: meeting() });
    await store.renameMeeting(meeting(), '   ');
    expect(fake.commands('update_meeting_title')).toEqual([{ id: 'm1', title: '' }]);
    expect(store.get().activeMeeting?.title).toBe('');
    const segment = { id: 's1', meetingId: 'm1', seq: 1, speaker: 'them' as const, text: 'hi', startMs: 0, endMs: 1, status: 'ok' as const, speakerLabel: 'SPEAKER_01', speakerSource: null, createdAt: 0 };
    await store.assignSpeakerName({ meeting: meeting(), segment, displayName: '  ', attendeeEmail: null, scope: 'meeting' });
    expect(store.get().error).toBe('Speaker name is required.');
  });

  it('assigns a diarized speaker by its label, and a single row by its id', async () => {
    const fake = createFakeMeetingBackend();
    withMeetingRows(fake, [meeting({ status: 'done' })]);
    fake.handlers.set('upsert_meeting_speaker_assignment', () => null);
    const store = storeOver(fake);
    const segment = { id: 's1', meetingId: 'm1', seq: 1, speaker: 'them' as const, text: 'hi', startMs: 0, endMs: 1, status: 'ok' as const, speakerLabel: ' SPEAKER_01 ', speakerSource: null, createdAt: 0 };
    await store.assignSpeakerName({ meeting: meeting({ status: 'done' }), segment, displayName: ' Dana ', attendeeEmail: 'dana@example.test', scope: 'meeting' });
    await store.assignSpeakerName({ meeting: meeting({ status: 'done' }), segment, displayName: 'Dana', attendeeEmail: null, scope: 'segment' });
    expect(fake.commands('upsert_meeting_speaker_assignment').map((c) => c.input)).toEqual([
      { meetingId: 'm1', source: 'diarization', sourceKey: 'SPEAKER_01', displayName: 'Dana', attendeeEmail: 'dana@example.test', scope: 'meeting', segmentId: null },
      { meetingId: 'm1', source: 'diarization', sourceKey: 'SPEAKER_01', displayName: 'Dana', attendeeEmail: null, scope: 'segment', segmentId: 's1' },
    ]);
  });
});
