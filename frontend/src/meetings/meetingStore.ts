// The page's model of the meeting screens, one instance per page. It composes the parts of the
// store: the state and its readers (`meetingState`), the backend calls (`meetingCommands`), the
// events (`meetingEvents`), the flows over several commands (`meetingFlows`), the automatic start
// and calendar (`meetingAutoStart`) and the transcript index (`meetingIndexing`).
import { createMeetingAutoStart } from './meetingAutoStart';
import { createMeetingCommands } from './meetingCommands';
import { createMeetingEvents } from './meetingEvents';
import { createMeetingFlows } from './meetingFlows';
import { createMeetingIndexing } from './meetingIndexing';
import { createMeetingCore, type MeetingStoreDeps } from './meetingState';

export {
  kInitialMeetingState,
  type CaptureStartOptions,
  type MeetingDraft,
  type MeetingSettings,
  type MeetingSettingsAccess,
  type MeetingSkill,
  type MeetingStoreDeps,
  type MeetingStoreState,
  type StopMeetingCaptureOutcome,
} from './meetingState';
export { kDefaultTemplatePrompt } from './meetingCommands';
export { kPublishFailedText } from './meetingEvents';
export { kCancelledPrimingText, kCaptureNotBuiltText, kQuitQuestion, kQuitStopLimitMs, kRepairTexts, kStopFailedPrefix } from './meetingFlows';
export { kAutoDetectPollMs, kCalendarRefetchMs, kSkipUpcomingMinMs, kSkipWithoutEndMs } from './meetingAutoStart';
export { kBackfillGiveUp, type TranscriptSearchAnswer } from './meetingIndexing';
export type { MeetingStatus } from './model';

export function createMeetingStore(deps: MeetingStoreDeps) {
  const core = createMeetingCore(deps);
  // The parts made after the one that needs them are reached only once the page acts.
  const commands = createMeetingCommands(core, {
    backfillTranscriptIndex: (ids) => indexing.backfillTranscriptIndex(ids),
    indexMeetingTranscript: (id) => indexing.indexMeetingTranscript(id),
    forgetMeetingTranscript: (id) => indexing.forgetMeetingTranscript(id),
  });
  const indexing = createMeetingIndexing(core, commands);
  const flows = createMeetingFlows(core, commands, {
    skipCalendarEventOfMeeting: (meeting) => autoStart.skipCalendarEventOfMeeting(meeting),
    noteCaptureToLifecycle: (meeting, options) => autoStart.noteCaptureToLifecycle(meeting, options),
    clearLifecycle: () => autoStart.clearLifecycle(),
    calendarEndKnownFor: (meeting) => autoStart.calendarEndKnownFor(meeting),
    forgetCalendarEnd: (id) => autoStart.forgetCalendarEnd(id),
    forgetMeetingTranscript: indexing.forgetMeetingTranscript,
  });
  const autoStart = createMeetingAutoStart(core, flows);
  const events = createMeetingEvents(core, {
    readDecoratedSegments: commands.readDecoratedSegments,
    backfillTranscriptIndex: indexing.backfillTranscriptIndex,
    trayToggle: flows.trayToggle,
    quitGuard: flows.quitGuard,
  });

  return {
    store: core.store,
    get: () => core.get(),
    loadMeetings: commands.loadMeetings,
    setActiveMeeting: commands.setActiveMeeting,
    appendLiveSegment: core.appendLiveSegment,
    acknowledgeReviewReady: core.acknowledgeReviewReady,
    clearError: core.clearError,
    startMeetingEventListeners: events.startMeetingEventListeners,
    stopMeetingEventListeners: events.stopMeetingEventListeners,
    reconcileStaleCaptures: flows.reconcileStaleCaptures,
    startNewMeeting: flows.startNewMeeting,
    confirmPriming: flows.confirmPriming,
    cancelPriming: flows.cancelPriming,
    startCapture: commands.startCapture,
    pauseCapture: commands.pauseCapture,
    resumeCapture: commands.resumeCapture,
    stopCapture: commands.stopCapture,
    stopAndProcess: flows.stopAndProcess,
    stopByUser: flows.stopByUser,
    stopAndDelete: flows.stopAndDelete,
    createMeeting: commands.createMeeting,
    regenerateNotes: flows.regenerateNotes,
    republishToTavroNotes: commands.republishToTavroNotes,
    getMeetingSkillCandidates: commands.getMeetingSkillCandidates,
    routeMeetingToSkill: flows.routeMeetingToSkill,
    renameMeeting: commands.renameMeeting,
    setMeetingTemplate: commands.setMeetingTemplate,
    assignSpeakerName: commands.assignSpeakerName,
    clearSpeakerAssignment: commands.clearSpeakerAssignment,
    deleteMeeting: commands.deleteMeeting,
    requestSegmentScroll: core.requestSegmentScroll,
    clearSegmentScroll: core.clearSegmentScroll,
    requestSearchFocus: core.requestSearchFocus,
    clearSearchFocus: core.clearSearchFocus,
    clearSearchQuery: core.clearSearchQuery,
    startAutoDetect: autoStart.startAutoDetect,
    stopAutoDetect: autoStart.stopAutoDetect,
    acceptAutoDetect: autoStart.acceptAutoDetect,
    dismissAutoDetect: autoStart.dismissAutoDetect,
    resetAutoDetectDismissal: autoStart.resetAutoDetectDismissal,
    startFromCalendarEvent: autoStart.startFromCalendarEvent,
    skipUpcomingEvent: autoStart.skipUpcomingEvent,
    skipCalendarEventOfMeeting: autoStart.skipCalendarEventOfMeeting,
    templatePromptFor: commands.templatePromptFor,
    listTemplates: commands.listTemplates,
    customTemplates: commands.customTemplates,
    indexMeetingTranscript: indexing.indexMeetingTranscript,
    backfillTranscriptIndex: indexing.backfillTranscriptIndex,
    forgetMeetingTranscript: indexing.forgetMeetingTranscript,
    searchTranscripts: indexing.searchTranscripts,
    // For the views: the running-capture clock.
    recordingElapsedMs: core.recordingElapsedMs,
    desktop: core.desktop,
    captureBuilt: commands.captureBuilt,
    settings: deps.settings,
    now: core.now,
  };
}

export type MeetingStore = ReturnType<typeof createMeetingStore>;
