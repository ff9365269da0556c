/*
 * Turns the counters of a capture into what the meeting row and the page get to see. The stop path
 * first asks for a verdict, then builds the diagnostics text with that verdict inside, and finally
 * the outcome, which embeds the finished text as a string. The functions keep no state; apart from
 * the clock read for the timestamp, their results depend on their arguments. Diagnostics use a
 * sorted JSON type and the outcome an insertion-ordered one, so the order of assignments matters
 * in the outcome alone.
 */
#include "meetings/capture_diagnostics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::meetings {

namespace {

using SortedJson = nlohmann::json;  // a std::map: members in ascending byte order of their keys

// A clock set before the epoch gives a negative reading; it is stored as 0, so updatedAt is never
// negative.
std::int64_t build_time(Clock const& clock) {
    auto const now = clock.now_ms();
    return now < 0 ? 0 : now;
}

// An absent text becomes an explicit null, so the key stays in the record and readers can tell
// "none" from an empty string.
SortedJson text_or_null(std::optional<std::string> const& text) {
    return text ? SortedJson(*text) : SortedJson(nullptr);
}

// An indent of -1 puts everything on one line, and non-ASCII text is kept as it is. The replace
// handler matters for error texts that come from outside: with the default handler an invalid
// UTF-8 byte makes dump throw, here it becomes U+FFFD.
std::string compact(SortedJson const& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Built by hand as a sorted object, so the nested record follows the same key order as the one
// around it.
SortedJson sorted_apm(ApmDiagnostics const& apm) {
    SortedJson out = SortedJson::object();
    out["active"] = apm.active;
    out["captureFrameCount"] = apm.capture_frame_count;
    out["echoCancellerEnabled"] = apm.echo_canceller_enabled;
    out["initialized"] = apm.initialized;
    out["lastError"] = text_or_null(apm.last_error);
    out["processedSampleCount"] = apm.processed_sample_count;
    out["renderFrameCount"] = apm.render_frame_count;
    return out;
}

}  // namespace

// The phase follows `started` alone and the error is written as given, so callers must pass a
// matching pair: true with no error, or false with the refusal.
std::string capture_start_diagnostics_json(bool started, std::optional<std::string> const& error, Clock const& clock) {
    SortedJson out = SortedJson::object();
    out["apmRequired"] = true;
    out["backend"] = kCaptureBackend;
    out["error"] = text_or_null(error);
    out["nativeMicRequired"] = true;
    out["phase"] = started ? "started" : "start_failed";
    out["rendererPushPath"] = "disabled";
    out["schema"] = kCaptureDiagnosticsSchema;
    out["updatedAt"] = build_time(clock);
    return compact(out);
}

// The persisted counts and the verdict come from the caller, since the summary knows what was
// emitted but not what reached the database.
std::string capture_stop_diagnostics_json(CaptureStopSummary const& s, std::uint64_t persisted_segments,
                                          std::uint64_t persisted_text_segments,
                                          std::optional<std::string> const& failure_reason, Clock const& clock) {
    SortedJson out = SortedJson::object();
    out["acceptedPushFrameCount"] = s.accepted_push_frames;
    out["apm"] = sorted_apm(s.apm);
    out["apmActive"] = s.apm_active;
    out["apmReady"] = s.apm_ready;
    out["backend"] = kCaptureBackend;
    out["chunkCount"] = s.chunks;
    out["droppedPushFrameCount"] = s.dropped_push_frames;
    out["droppedPushSampleCount"] = s.dropped_push_samples;
    out["emittedGapCount"] = s.emitted_gaps;
    out["emittedSegmentCount"] = s.emitted_segments;
    out["failureReason"] = text_or_null(failure_reason);
    out["frameCount"] = s.frames;
    out["hadCapture"] = s.had_capture;
    out["levelEventCount"] = s.level_events;
    out["nativeMicDisconnectCount"] = s.native_mic_disconnects;
    out["nativeMicFrameCount"] = s.mic_source_frames;
    out["nativeMicReady"] = s.native_mic_ready;
    out["persistedSegmentCount"] = persisted_segments;
    out["persistedTextSegmentCount"] = persisted_text_segments;
    out["phase"] = "stopped";
    out["pushFrameCount"] = s.push_frames;
    out["rendererPushPath"] = "disabled";
    out["sampleCount"] = s.samples;
    out["schema"] = kCaptureDiagnosticsSchema;
    out["speechFrameCount"] = s.speech_frames;
    out["systemAudioFrameCount"] = s.system_source_frames;
    out["systemAudioReady"] = s.system_audio_ready;
    out["transcriptionError"] = text_or_null(s.transcription_error);
    out["updatedAt"] = build_time(clock);
    return compact(out);
}

// The tests follow the audio's path: capture, frames, speech, chunks, transcription, storage. Each
// one relies on those above having failed to match, so the order is part of the result. With
// had_capture true, 500 frames, 80 speech frames, 0 chunks and no stored text, the first match is
// "too short or quiet".
std::optional<std::string> stop_capture_failure_reason(CaptureStopSummary const& s, std::uint64_t persisted_segments,
                                                       std::uint64_t persisted_text_segments) {
    // Stored text outweighs everything else: a capture that also met a transcription error, or
    // lost its slot, still gets no failure.
    if (persisted_text_segments > 0) return std::nullopt;
    // Must stand before the plain had_capture test, which would match too and hide that frames did
    // arrive.
    if (!s.had_capture && s.dropped_push_frames > 0) {
        return "Audio frames reached Tavro, but Meeting capture had no active stream to accept them. Restart capture; "
               "if it repeats, send logs with the dropped-frame counters.";
    }
    if (!s.had_capture) {
        return "Meeting capture was no longer active when Stop was pressed. Restart Tavro and start capture again.";
    }
    // The three zero-frame cases run from specific to general; the last one is reached when no
    // pushed frame was either accepted or dropped.
    if (s.frames == 0 && s.accepted_push_frames > 0) {
        return "Audio frames reached Meeting capture, but the transcription worker did not process them. Restart "
               "capture; if it repeats, send logs with the accepted-frame counters.";
    }
    if (s.frames == 0 && s.dropped_push_frames > 0) {
        return "Audio frames reached Tavro, but were dropped before transcription. Restart capture; if it repeats, "
               "send logs with the dropped-frame counters.";
    }
    if (s.frames == 0) {
        return "No audio reached Meeting capture. Check microphone and system-audio permissions, then start capture "
               "again.";
    }
    if (s.speech_frames == 0) {
        return "Audio reached Meeting capture, but no speech was detected. Check the selected microphone and "
               "system-audio source, then start capture again.";
    }
    if (s.chunks == 0) {
        return "Audio reached Meeting capture, but it was too short or quiet to transcribe. Speak for a few seconds, "
               "then start capture again.";
    }
    // An absent error compares unequal to the text. This test precedes the general one because
    // being signed out must not be reported as a service-side problem.
    if (s.transcription_error == kSignedOutText) return std::string(kSignedOutText);
    if (s.transcription_error) {
        return fmt::format(
            "Audio reached transcription, but the speech-to-text service kept returning an error ({}). "
            "This is a service-side problem, not your audio. Try again once the service recovers.",
            *s.transcription_error);
    }
    // Rows exist but none has usable text, for instance 2 segments and 0 text segments. With no
    // rows at all the last message applies instead.
    if (persisted_segments > 0) {
        return "Audio reached transcription, but no words were transcribed. Check input levels and try capture again.";
    }
    return "Audio reached transcription, but no transcript segments were saved. Check network and speech-to-text "
           "service connectivity, then start capture again.";
}

// Takes the verdict and diagnostics ready-made, so the page's failureReason agrees with the text
// stored on the row.
nlohmann::ordered_json stop_meeting_capture_outcome(CaptureStopSummary const& s, std::uint64_t persisted_segments,
                                                    std::uint64_t persisted_text_segments,
                                                    std::string const& diagnostics_json,
                                                    std::optional<std::string> const& failure_reason) {
    auto text = [](std::optional<std::string> const& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    // Keys come out in the order they are assigned, so moving a line here changes the answer's
    // layout.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["hadCapture"] = s.had_capture;
    out["nativeMicReady"] = s.native_mic_ready;
    out["nativeMicDisconnectCount"] = s.native_mic_disconnects;
    out["systemAudioReady"] = s.system_audio_ready;
    out["apmReady"] = s.apm_ready;
    out["apmActive"] = s.apm_active;
    out["nativeMicFrameCount"] = s.mic_source_frames;
    out["systemAudioFrameCount"] = s.system_source_frames;
    out["levelEventCount"] = s.level_events;
    out["pushFrameCount"] = s.push_frames;
    out["acceptedPushFrameCount"] = s.accepted_push_frames;
    out["droppedPushFrameCount"] = s.dropped_push_frames;
    out["droppedPushSampleCount"] = s.dropped_push_samples;
    out["frameCount"] = s.frames;
    out["sampleCount"] = s.samples;
    out["speechFrameCount"] = s.speech_frames;
    out["chunkCount"] = s.chunks;
    out["emittedSegmentCount"] = s.emitted_segments;
    out["emittedGapCount"] = s.emitted_gaps;
    out["persistedSegmentCount"] = persisted_segments;
    out["persistedTextSegmentCount"] = persisted_text_segments;
    nlohmann::ordered_json apm;
    to_json(apm, s.apm);
    out["apm"] = std::move(apm);
    // Added as a string and not as a nested object: the page receives the same characters that go
    // to the row, and must parse them separately.
    out["captureDiagnosticsJson"] = diagnostics_json;
    out["failureReason"] = text(failure_reason);
    out["transcriptionError"] = text(s.transcription_error);
    return out;
}

}  // namespace tavro::meetings
