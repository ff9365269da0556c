// The meeting store's flows over several commands: starting with the one-time acknowledgment, stop
// and process (speakers, notes, the failure paths), stop and delete, the tray toggle, the guard on
// closing the window while recording, the start-up repair, regenerating notes and the hand-off to a
// meeting skill. The guards that keep two of them from crossing live here too.
import { errorMessage, isProcessing, isSettledAtStartup, notesFailureText, readList, readMeeting, timeOfDay, type Meeting } from './model';
import type { MeetingCommands } from './meetingCommands';
import { kDefaultStart, type CaptureStartOptions, type MeetingCore, type MeetingDraft } from './meetingState';

export const kCaptureNotBuiltText = 'Meeting capture is not available yet in this build.';
export const kQuitStopLimitMs = 60_000;
export const kQuitQuestion = 'A meeting is still recording. Stop and save it before quitting?';
export const kStopFailedPrefix = 'Stopping the recording failed: ';
export const kCancelledPrimingText = 'Capture was canceled before audio permissions were requested.';
export const kRepairTexts = {
  capturing: 'Tavro found a capturing meeting without an active backend capture. Capture was stopped to prevent a stale recording.',
  processing: 'Tavro restarted before this meeting finished processing.',
  transcript: 'Tavro restarted before meeting notes finished. Your transcript is ready to view.',
};

// What the flows ask of the automatic start and calendar and of the transcript index, both made
// after them.
export interface MeetingFlowHooks {
  skipCalendarEventOfMeeting: (meeting: Meeting) => void;
  noteCaptureToLifecycle: (meeting: Meeting, options: CaptureStartOptions) => void;
  clearLifecycle: () => void;
  calendarEndKnownFor: (meeting: Meeting) => number | null;
  forgetCalendarEnd: (meetingId: string) => void;
  forgetMeetingTranscript: (meetingId: string) => void;
}

export type MeetingFlows = ReturnType<typeof createMeetingFlows>;

export function createMeetingFlows(core: MeetingCore, commands: MeetingCommands, hooks: MeetingFlowHooks) {
  const { deps, get, set, call, desktop, quiet, setting, now, anotherLive, anyLive, firstCapturing } = core;
  const { loadMeetings, setActiveMeeting, reloadedEntry, startCapture, stopCapture, templatePromptFor, generateNotes } = commands;

  let captureStartInFlight = false;
  const processingMeetingIds = new Set<string>();
  let pendingPrimingOptions: CaptureStartOptions | null = null;
  let settlePriming: ((started: boolean) => void) | null = null;
  let creatingMeeting = false;
  let quitConfirmed = false;

  const markFailed = async (id: string, reason: string, endedAt: number | null = now()) => {
    await call('update_meeting_status', { id, status: 'failed', endedAt, failureReason: reason }).catch(() => undefined);
    await loadMeetings();
    set({ error: reason });
    const fresh = core.entryOf(id);
    if (get().activeMeeting?.id === id || fresh !== null) await setActiveMeeting(fresh);
  };

  // ---- Starting ----

  const beginCapture = async (meeting: Meeting, options: CaptureStartOptions): Promise<boolean> => {
    if (!desktop() || captureStartInFlight || anotherLive(meeting.id)) return false;
    captureStartInFlight = true;
    try {
      if (!(await startCapture(meeting))) return false;
      set({ capturePaused: false, capturePausedAt: null, capturePausedAccumMs: 0 });
      hooks.noteCaptureToLifecycle(meeting, options);
      await setActiveMeeting((await reloadedEntry(meeting)) ?? meeting);
      return true;
    } finally {
      captureStartInFlight = false;
    }
  };

  // A meeting whose capture never started holds nothing: it leaves the list, the banner keeps why.
  const discardUnstarted = async (meeting: Meeting) => {
    try {
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      hooks.forgetMeetingTranscript(meeting.id);
      await commands.removeFromList(meeting);
    } catch (error) {
      console.warn('[meeting] an unstarted meeting could not be deleted', { meetingId: meeting.id, error });
      await loadMeetings();
    }
  };

  const createAndBegin = async (draft: MeetingDraft, options: CaptureStartOptions): Promise<boolean> => {
    // Held across the creation, so a second start meanwhile finds one on its way.
    creatingMeeting = true;
    let meeting: Meeting;
    try {
      meeting = await commands.createMeeting(draft);
    } finally {
      creatingMeeting = false;
    }
    if (await beginCapture(meeting, options)) return true;
    await discardUnstarted(meeting);
    return false;
  };

  // Makes the meeting and starts its capture; the first time, only once the acknowledgment is given.
  // Answers whether the capture started.
  const startNewMeeting = async (draft: MeetingDraft, options: CaptureStartOptions = kDefaultStart): Promise<boolean> => {
    if (!desktop() || creatingMeeting || get().primingRequest !== null) return false;
    if (setting('meetingAudioPrimed') === true) return createAndBegin(draft, options);
    pendingPrimingOptions = options;
    set({ primingRequest: draft, error: null });
    return new Promise<boolean>((resolve) => {
      settlePriming = resolve;
    });
  };

  const takePriming = () => {
    const request = get().primingRequest;
    const options = pendingPrimingOptions ?? kDefaultStart;
    const settle = settlePriming ?? (() => undefined);
    pendingPrimingOptions = null;
    settlePriming = null;
    set({ primingRequest: null });
    return { request, options, settle };
  };

  const confirmPriming = async () => {
    const { request, options, settle } = takePriming();
    if (request === null) return;
    let started = false;
    try {
      await deps.settings.set('meetingAudioPrimed', true);
      started = await createAndBegin(request, options);
    } catch (error) {
      console.warn('[meeting] the acknowledged meeting could not be made', error);
    } finally {
      settle(started);
    }
  };

  const cancelPriming = async () => {
    const { request, settle } = takePriming();
    if (request !== null) set({ error: kCancelledPrimingText });
    settle(false);
  };

  // ---- Stopping ----

  const stopAndProcess = async (meeting: Meeting) => {
    if (processingMeetingIds.has(meeting.id)) return;
    processingMeetingIds.add(meeting.id);
    try {
      hooks.skipCalendarEventOfMeeting(meeting);
      const outcome = await stopCapture(meeting.id);
      await loadMeetings();
      if (!desktop()) return;
      const reason = typeof outcome?.failureReason === 'string' && outcome.failureReason !== '' ? outcome.failureReason : null;
      if (reason !== null) {
        console.warn('[meeting] capture stopped without transcript output', { meetingId: meeting.id, outcome });
        const transcription = outcome?.transcriptionError;
        if (typeof transcription === 'string' && transcription !== '') {
          deps.report('meeting_transcription_failed', `meeting transcription backend failed for ${meeting.id}: ${transcription}`, {
            http: { method: 'POST', url: `${deps.vendor.apiBase}/publishers/tavro-whisper/audio/transcriptions`, body: transcription },
          });
        }
        await markFailed(meeting.id, reason, null);
        return;
      }
      if (setting('meetingStableSpeakers') === true) quiet(call('reconcile_meeting_speakers', { meetingId: meeting.id }));
      const prompt = await templatePromptFor(meeting.templateId);
      try {
        await generateNotes(meeting, prompt);
      } catch (error) {
        const failure = notesFailureText(error);
        console.error('[meeting] post-capture processing failed', { meetingId: meeting.id, reason: failure });
        const transcript = await call<unknown>('get_meeting_transcript_text', { meetingId: meeting.id }).catch(() => '');
        if (typeof transcript === 'string' && transcript.trim() !== '') {
          await call('update_meeting_status', { id: meeting.id, status: 'transcript_ready', endedAt: null, failureReason: failure }).catch(() => undefined);
          await setActiveMeeting(await reloadedEntry(meeting));
          set({ error: failure });
        } else {
          await markFailed(meeting.id, failure, now());
        }
        return;
      }
      await setActiveMeeting(await reloadedEntry(meeting));
    } finally {
      hooks.forgetCalendarEnd(meeting.id);
      processingMeetingIds.delete(meeting.id);
    }
  };

  const stopByUser = async (meeting: Meeting) => {
    quiet(call('meeting_lifecycle_note_manual_stop'));
    hooks.skipCalendarEventOfMeeting(meeting);
    hooks.clearLifecycle();
    try {
      await stopAndProcess(meeting);
    } catch (error) {
      // The backend may have ended the capture before the part that failed: a capture that is
      // gone settles its meeting as failed, one still running keeps Stop on offer.
      const text = `${kStopFailedPrefix}${errorMessage(error) ?? 'Unknown error'}`;
      console.warn('[meeting] stopping the capture failed', { meetingId: meeting.id, error });
      const active = await call<unknown>('is_meeting_capture_active', { meetingId: meeting.id }).catch(() => true);
      if (active === false) await markFailed(meeting.id, text, now());
      else set({ error: text });
    }
  };

  const stopAndDelete = async (meeting: Meeting) => {
    if (!desktop()) return;
    const wasProcessing = processingMeetingIds.has(meeting.id);
    processingMeetingIds.add(meeting.id);
    set({ error: null });
    quiet(call('meeting_lifecycle_note_manual_stop'));
    hooks.skipCalendarEventOfMeeting(meeting);
    hooks.clearLifecycle();
    try {
      await stopCapture(meeting.id).catch(() => undefined);
      await call('delete_meeting', { profileId: deps.requireProfileId(), id: meeting.id });
      hooks.forgetMeetingTranscript(meeting.id);
      await commands.removeFromList(meeting);
      set({ capturePaused: false, capturePausedAt: null, capturePausedAccumMs: 0 });
    } catch (error) {
      await loadMeetings();
      set({ error: core.errorOr(error, 'Failed to delete recording') });
    } finally {
      if (!wasProcessing) processingMeetingIds.delete(meeting.id);
    }
  };

  // ---- The tray and the window ----

  const trayToggle = async () => {
    if (!desktop()) return;
    const capturing = firstCapturing();
    if (capturing !== null) {
      await stopByUser(capturing);
      return;
    }
    if (anyLive() || captureStartInFlight || get().primingRequest !== null) return;
    if (!(await commands.captureBuilt())) {
      set({ error: kCaptureNotBuiltText });
      return;
    }
    if (anyLive() || captureStartInFlight || get().primingRequest !== null) return;
    try {
      await startNewMeeting({ title: `Meeting ${timeOfDay(now())}`, sourceApp: 'Tray' });
    } catch (error) {
      console.warn('[meeting] the tray could not create a meeting:', error);
    }
  };

  // A quit the user accepted waits for the stop and the notes only so long; a meeting left
  // "transcribing" is repaired at the next start, as after any exit.
  const withinQuitLimit = (work: Promise<unknown>) =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, kQuitStopLimitMs);
      void work.finally(() => {
        clearTimeout(timer);
        resolve();
      });
    });

  const quitGuard = async () => {
    if (quitConfirmed || !anyLive()) {
      await deps.destroyWindow().catch(() => undefined);
      return;
    }
    let accepted: boolean;
    try {
      accepted = await deps.confirm(kQuitQuestion, { title: 'Recording in progress', kind: 'warning' });
    } catch {
      quitConfirmed = true;
      await deps.destroyWindow().catch(() => undefined);
      return;
    }
    if (!accepted) return;
    const capturing = firstCapturing();
    if (capturing !== null) await withinQuitLimit(stopAndProcess(capturing).catch(() => undefined));
    quitConfirmed = true;
    await deps.destroyWindow().catch(() => undefined);
  };

  // ---- Start-up repair ----

  const reconcileStaleCaptures = async () => {
    if (!desktop()) return;
    try {
      const listed = readList(await call<unknown>('list_meetings', { profileId: deps.requireProfileId(), limit: 50 }), readMeeting, 50);
      const stale = listed.filter((m) => isSettledAtStartup(m.status));
      if (stale.length === 0) return;
      for (const meeting of stale) {
        try {
          if (meeting.status === 'capturing' && (await call<unknown>('is_meeting_capture_active', { meetingId: meeting.id }).catch(() => false)) === true) {
            quiet(call('set_tray_recording', { recording: true }));
            const paused = (await call<unknown>('is_meeting_capture_paused', { meetingId: meeting.id }).catch(() => false)) === true;
            set({ capturePaused: paused, capturePausedAt: paused ? now() : null, capturePausedAccumMs: 0 });
            hooks.noteCaptureToLifecycle(meeting, { appReleaseStopEnabled: meeting.triggerSource === 'auto_mic', calendarEndMs: hooks.calendarEndKnownFor(meeting) });
            if (get().activeMeeting === null) await setActiveMeeting(meeting);
            continue;
          }
          if (isProcessing(meeting.status)) {
            if ((meeting.notesMarkdown ?? '').trim() !== '') {
              await call('update_meeting_status', { id: meeting.id, status: 'notes_ready', endedAt: null, failureReason: null }).catch(() => undefined);
              continue;
            }
            const transcript = await call<unknown>('get_meeting_transcript_text', { meetingId: meeting.id }).catch(() => '');
            if (typeof transcript === 'string' && transcript.trim() !== '') {
              await call('update_meeting_status', { id: meeting.id, status: 'transcript_ready', endedAt: null, failureReason: kRepairTexts.transcript }).catch(
                () => undefined,
              );
              continue;
            }
          }
          const text = meeting.status === 'capturing' ? kRepairTexts.capturing : kRepairTexts.processing;
          await call('update_meeting_status', { id: meeting.id, status: 'failed', endedAt: null, failureReason: text }).catch(() => undefined);
        } catch {
          // The repair goes on with the next meeting.
        }
      }
      await loadMeetings();
    } catch {
      // Start-up repair is best effort.
    }
  };

  // ---- Notes and the hand-off to a skill ----

  const regenerateNotes = async (meeting: Meeting, templateId: string) => {
    if (!desktop()) return;
    const prompt = await templatePromptFor(templateId);
    let failure: string | null = null;
    try {
      await generateNotes(meeting, prompt);
    } catch (error) {
      failure = notesFailureText(error);
    }
    await setActiveMeeting(await reloadedEntry(meeting));
    if (failure !== null) set({ error: failure });
  };

  const routeMeetingToSkill = async (meeting: Meeting, slug: string) => {
    const transcript = await commands.transcriptTextOf(meeting.id);
    if (transcript.trim() === '') {
      set({ error: 'No transcript available to route.' });
      return;
    }
    const skill = deps.enabledSkills().find((s) => s.slug === slug);
    if (skill === undefined) {
      set({ error: `Skill ${slug} is not installed.` });
      return;
    }
    const notes = core.entryOf(meeting.id)?.notesMarkdown ?? '';
    // The conversation is stored before the meeting names it.
    const conversationId = await deps.chat.createConversation(`Meeting: ${meeting.title}`.slice(0, 80), deps.resolvedModel());
    await call('set_meeting_routed_skill', { id: meeting.id, routedSkillSlug: slug, agentConversationId: conversationId });
    await call('update_meeting_status', { id: meeting.id, status: 'agent_running', endedAt: null, failureReason: null });
    await loadMeetings();
    const tags = skill.tags ?? [];
    const message = [
      `Process this completed meeting using the ${skill.name} meeting skill${tags.length > 0 ? ` (tags: ${tags.join(', ')})` : ''}.`,
      notes !== '' ? `Meeting notes:\n${notes}` : '',
      `Transcript:\n${transcript}`,
    ]
      .filter((part) => part !== '')
      .join('\n\n');
    let failure: string | null = null;
    try {
      await deps.chat.sendUserMessage(conversationId, message);
      await call('update_meeting_status', { id: meeting.id, status: 'done', endedAt: null, failureReason: null });
    } catch (error) {
      failure = `Agent handoff failed: ${errorMessage(error) ?? ''}`;
      await call('update_meeting_status', { id: meeting.id, status: 'failed', endedAt: null, failureReason: failure }).catch(() => undefined);
    }
    await loadMeetings();
    if (failure !== null) set({ error: failure });
  };

  return {
    captureStartInFlight: () => captureStartInFlight,
    startNewMeeting,
    confirmPriming,
    cancelPriming,
    stopAndProcess,
    stopByUser,
    stopAndDelete,
    trayToggle,
    quitGuard,
    reconcileStaleCaptures,
    regenerateNotes,
    routeMeetingToSkill,
  };
}
