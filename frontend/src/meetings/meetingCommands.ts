// The meeting store's backend calls, one command each (with the reload or state change that goes
// with it): the list and the selected meeting's transcript, creating a meeting, starting, pausing
// and stopping its capture, the notes templates, publishing, skill candidates and editing.
import {
  bySegmentOrder,
  isIndexable,
  isNotDeletable,
  matchSpeakerAssignment,
  readAssignment,
  readList,
  readMeeting,
  readSegment,
  readTemplate,
  speakerSourceKey,
  startFailureMessage,
  type Meeting,
  type MeetingTemplate,
  type TranscriptSegment,
} from './model';
import type { MeetingCore, MeetingDraft, StopMeetingCaptureOutcome } from './meetingState';

export const kDefaultTemplatePrompt = 'Summarize key points, decisions, and next steps.';

// What the commands ask of the transcript index, which is made after them.
export interface MeetingIndexHooks {
  backfillTranscriptIndex: (ids: readonly string[]) => Promise<void>;
  indexMeetingTranscript: (meetingId: string) => Promise<number>;
  forgetMeetingTranscript: (meetingId: string) => void;
}

export type MeetingCommands = ReturnType<typeof createMeetingCommands>;

export function createMeetingCommands(core: MeetingCore, index: MeetingIndexHooks) {
  const { deps, get, set, call, desktop, quiet, setting, errorOr, entryOf, now } = core;
  let builtInTemplates: MeetingTemplate[] | null = null;

  // ---- List and selection ----

  const loadMeetings = async () => {
    set({ isLoading: true, error: null });
    if (!desktop()) {
      set({ meetings: [], autoDetectSourceApp: null, isLoading: false });
      return;
    }
    try {
      const answer = await call<unknown>('list_meetings', { profileId: deps.requireProfileId(), limit: 50 });
      const meetings = readList(answer, readMeeting, 50);
      set({ meetings });
      void index.backfillTranscriptIndex(meetings.filter((m) => isIndexable(m.status)).map((m) => m.id));
    } catch (error) {
      set({ error: errorOr(error, 'Failed to load meetings') });
    } finally {
      set({ isLoading: false });
    }
  };

  const readAssignments = async (meetingId: string) =>
    readList(await call<unknown>('list_meeting_speaker_assignments', { meetingId }).catch(() => []), readAssignment);

  const readDecoratedSegments = async (meetingId: string) => {
    const [segments, assignments] = await Promise.all([
      call<unknown>('get_transcript_segments', { meetingId }).then((answer) => readList(answer, readSegment)),
      readAssignments(meetingId),
    ]);
    return { segments: segments.map((s) => matchSpeakerAssignment(s, assignments)).sort(bySegmentOrder), assignments };
  };

  const setActiveMeeting = async (meeting: Meeting | null) => {
    set({ activeMeeting: meeting });
    if (meeting === null || !desktop()) {
      set({ liveSegments: [], speakerAssignments: [] });
      return;
    }
    try {
      const { segments, assignments } = await readDecoratedSegments(meeting.id);
      set({ speakerAssignments: assignments, liveSegments: segments });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to load transcript') });
    }
  };

  const reloadedEntry = async (meeting: Meeting) => {
    await loadMeetings();
    return entryOf(meeting.id);
  };

  const removeFromList = async (meeting: Meeting) => {
    const meetings = get().meetings.filter((m) => m.id !== meeting.id);
    set({ meetings });
    if (get().activeMeeting?.id === meeting.id) await setActiveMeeting(meetings[0] ?? null);
  };

  const createMeeting = async (input: MeetingDraft): Promise<Meeting> => {
    const answer = await call<unknown>('create_meeting', {
      profileId: deps.requireProfileId(),
      title: input.title,
      sourceApp: input.sourceApp,
      startedAt: now(),
      templateId: input.templateId ?? setting('meetingTemplateId'),
      triggerSource: input.triggerSource ?? null,
      calendarEventId: input.calendarEventId ?? null,
      calendarProvider: input.calendarProvider ?? null,
      attendeesJson: input.attendeesJson ?? null,
    });
    const meeting = readMeeting(answer);
    if (meeting === null) throw new Error('create_meeting answered no meeting');
    return meeting;
  };

  // ---- Capture ----

  const startCapture = async (meeting: Meeting): Promise<boolean> => {
    if (!desktop()) return false;
    console.info('[meeting] capture start requested', { meetingId: meeting.id });
    try {
      await call('start_meeting_capture', { meetingId: meeting.id });
    } catch (error) {
      quiet(call('set_tray_recording', { recording: false }));
      const reason = startFailureMessage(error);
      console.error('[meeting] capture startup failed', { meetingId: meeting.id, reason });
      set({ error: reason });
      return false;
    }
    console.info('[meeting] backend capture started', { meetingId: meeting.id });
    set({ captureLevel: 0, micCaptureLost: false });
    quiet(call('set_tray_recording', { recording: true }));
    return true;
  };

  const pauseCapture = async (meetingId: string) => {
    if (!desktop()) return;
    const paused = await call<unknown>('pause_meeting_capture', { meetingId }).catch(() => false);
    if (paused === true) set({ capturePaused: true, capturePausedAt: now() });
  };

  const resumeCapture = async (meetingId: string) => {
    if (!desktop()) return;
    const resumed = await call<unknown>('resume_meeting_capture', { meetingId }).catch(() => false);
    if (resumed !== true) return;
    const at = get().capturePausedAt;
    set({
      capturePausedAccumMs: get().capturePausedAccumMs + (at !== null ? Math.max(0, now() - at) : 0),
      capturePausedAt: null,
      capturePaused: false,
    });
  };

  const stopCapture = async (meetingId: string): Promise<StopMeetingCaptureOutcome | null> => {
    set({ captureLevel: 0, micCaptureLost: false });
    quiet(call('set_tray_recording', { recording: false }));
    if (!desktop()) return null;
    const outcome = await call<unknown>('stop_meeting_capture', { meetingId });
    return typeof outcome === 'object' && outcome !== null ? (outcome as StopMeetingCaptureOutcome) : {};
  };

  const captureBuilt = () => (deps.captureBuilt ?? (async () => true))().catch(() => false);

  // ---- Notes ----

  const templatePromptFor = async (templateId: string | null) => {
    builtInTemplates ??= readList(await call<unknown>('list_meeting_templates').catch(() => []), readTemplate);
    const custom = readList(setting('meetingCustomTemplates'), readTemplate);
    return [...builtInTemplates, ...custom].find((t) => t.id === templateId)?.prompt ?? kDefaultTemplatePrompt;
  };

  const generateNotes = async (meeting: Meeting, prompt: string) =>
    call('generate_meeting_notes', { meetingId: meeting.id, model: deps.resolvedModel(), templatePrompt: prompt, vocabulary: setting('voiceCustomVocabulary') });

  const republishToTavroNotes = async (meeting: Meeting) => {
    if (!desktop()) return;
    set({ error: null });
    try {
      await call('republish_meeting_to_tavro_notes', { meetingId: meeting.id });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to republish meeting notes') });
    }
  };

  const transcriptTextOf = async (meetingId: string) => {
    if (!desktop()) return '';
    const text = await call<unknown>('get_meeting_transcript_text', { meetingId }).catch(() => '');
    return typeof text === 'string' ? text : '';
  };

  const getMeetingSkillCandidates = async (meeting: Meeting) => {
    if ((await transcriptTextOf(meeting.id)).trim() === '') return [];
    const skills = deps.enabledSkills().map((s) => ({ slug: s.slug, name: s.name, description: s.description ?? '', tags: s.tags ?? [], path: s.path }));
    const answer = await call<unknown>('select_meeting_skills', { skills }).catch(() => []);
    const slugs = Array.isArray(answer) ? answer.filter((s): s is string => typeof s === 'string') : [];
    return slugs.flatMap((slug) => {
      const skill = skills.find((s) => s.slug === slug);
      return skill === undefined ? [] : [{ slug: skill.slug, name: skill.name, description: skill.description, tags: skill.tags }];
    });
  };

  // ---- Editing ----

  const renameMeeting = async (meeting: Meeting, title: string) => {
    const next = title.trim();
    if (next === meeting.title || !desktop()) return;
    try {
      await call('update_meeting_title', { id: meeting.id, title: next });
      core.patchMeeting(meeting.id, { title: next });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to rename meeting') });
    }
  };

  const setMeetingTemplate = async (meeting: Meeting, templateId: string) => {
    if (templateId === meeting.templateId || !desktop()) return;
    try {
      await call('update_meeting_template', { id: meeting.id, templateId });
      core.patchMeeting(meeting.id, { templateId });
    } catch (error) {
      set({ error: errorOr(error, 'Failed to set meeting template') });
    }
  };

  const refreshAssignments = async (meetingId: string) => {
    const assignments = await readAssignments(meetingId);
    set({
      speakerAssignments: assignments,
      liveSegments: get().liveSegments.map((s) => matchSpeakerAssignment(s, assignments)).sort(bySegmentOrder),
    });
  };

  const reindexWhenIndexable = (meeting: Meeting) => {
    const status = entryOf(meeting.id)?.status ?? meeting.status;
    if (isIndexable(status)) void index.indexMeetingTranscript(meeting.id).catch(() => undefined);
  };

  const assignSpeakerName = async (input: {
    meeting: Meeting;
    segment: TranscriptSegment;
    displayName: string;
    attendeeEmail: string | null;
    scope: 'meeting' | 'segment';
  }) => {
    if (!desktop()) return;
    const name = input.displayName.trim();
    if (name === '') {
      set({ error: 'Speaker name is required.' });
      return;
    }
    const key = speakerSourceKey(input.segment);
    try {
      await call('upsert_meeting_speaker_assignment', {
        input: {
          meetingId: input.meeting.id,
          source: key.source,
          sourceKey: key.sourceKey,
          displayName: name,
          attendeeEmail: input.attendeeEmail ?? null,
          scope: input.scope,
          segmentId: input.scope === 'segment' ? input.segment.id : null,
        },
      });
      await refreshAssignments(input.meeting.id);
      reindexWhenIndexable(input.meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to assign speaker') });
    }
  };

  const clearSpeakerAssignment = async (meeting: Meeting, assignmentId: string | null) => {
    if (!desktop() || assignmentId === null || assignmentId === '') return;
    try {
      await call('delete_meeting_speaker_assignment', { id: assignmentId });
      await refreshAssignments(meeting.id);
      reindexWhenIndexable(meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to clear speaker') });
    }
  };

  const deleteMeeting = async (meeting: Meeting) => {
    if (!desktop()) return;
    set({ error: null });
    if (isNotDeletable(entryOf(meeting.id)?.status ?? meeting.status)) {
      set({ error: 'Stop or finish this meeting before deleting it.' });
      return;
    }
    try {
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      index.forgetMeetingTranscript(meeting.id);
      await removeFromList(meeting);
    } catch (error) {
      set({ error: errorOr(error, 'Failed to delete meeting') });
    }
  };

  return {
    loadMeetings,
    readDecoratedSegments,
    setActiveMeeting,
    reloadedEntry,
    removeFromList,
    createMeeting,
    startCapture,
    pauseCapture,
    resumeCapture,
    stopCapture,
    captureBuilt,
    templatePromptFor,
    listTemplates: async () => readList(await call<unknown>('list_meeting_templates').catch(() => []), readTemplate),
    customTemplates: () => readList(setting('meetingCustomTemplates'), readTemplate),
    generateNotes,
    republishToTavroNotes,
    transcriptTextOf,
    getMeetingSkillCandidates,
    renameMeeting,
    setMeetingTemplate,
    assignSpeakerName,
    clearSpeakerAssignment,
    deleteMeeting,
  };
}
