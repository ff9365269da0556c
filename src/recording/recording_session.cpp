/*
 * Converts the session records to JSON and reads the page's start request back from it. The enum
 * functions supply the fixed words that the writers put in place of enum values, and the larger
 * writers call the smaller ones for nested records, so a session pulls in its context, which pulls
 * in its prep. Keys appear in the order they are assigned, because ordered_json keeps insertion
 * order. The two readers at the end go the other way through ObjectReader, and the request reader
 * takes in a whole prep. Nothing here keeps state or touches the disk.
 */
#include "recording/recording_session.hpp"

#include <nlohmann/json.hpp>

namespace tavro::recording {
namespace {

using nlohmann::ordered_json;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The return after it is reached only by a value outside the enumerators, such as
// one made by a cast; the other enum functions here are built the same way.
std::string_view check_key_name(RecordingQualityCheckKey key) {
    switch (key) {
        case RecordingQualityCheckKey::Video:
            return "video";
        case RecordingQualityCheckKey::CaptureHealth:
            return "capture_health";
        case RecordingQualityCheckKey::ActionTrace:
            return "action_trace";
        case RecordingQualityCheckKey::Transcript:
            return "transcript";
        case RecordingQualityCheckKey::Target:
            return "target";
    }
    return "video";
}

// These words go into the "status" of a single check. The session's overall "qualityStatus" has
// its own set in quality_status_name, and the two are not interchangeable.
std::string_view check_status_name(RecordingQualityCheckStatus status) {
    switch (status) {
        case RecordingQualityCheckStatus::Pass:
            return "pass";
        case RecordingQualityCheckStatus::Warn:
            return "warn";
        case RecordingQualityCheckStatus::Fail:
            return "fail";
    }
    return "pass";
}

}  // namespace

// Unlike the words in marker_value_text, these carry no spaces; keyframe_file_name takes a reason
// too.
std::string_view marker_keyframe_reason(RecordingMarkerKind kind) {
    switch (kind) {
        case RecordingMarkerKind::Important:
            return "marker-important";
        case RecordingMarkerKind::Varies:
            return "marker-varies";
        case RecordingMarkerKind::Ignore:
            return "marker-ignore";
        case RecordingMarkerKind::Confirm:
            return "marker-confirm";
    }
    return "marker-important";
}

std::string_view marker_value_text(RecordingMarkerKind kind) {
    switch (kind) {
        case RecordingMarkerKind::Important:
            return "Important step";
        case RecordingMarkerKind::Varies:
            return "This varies";
        case RecordingMarkerKind::Ignore:
            return "Ignore this";
        case RecordingMarkerKind::Confirm:
            return "Needs confirmation";
    }
    return "Important step";
}

// The returned view points at a string literal, so it stays valid for the whole run and can be
// kept without copying. This holds for the other name functions here as well.
std::string_view target_kind_name(RecordingTargetKind kind) {
    switch (kind) {
        case RecordingTargetKind::Screen:
            return "screen";
        case RecordingTargetKind::Window:
            return "window";
        case RecordingTargetKind::Browser:
            return "browser";
    }
    return "screen";
}

// Request and session use separate enum types. Mapping them case by case, instead of casting the
// number, keeps the result right even if their enumerators are ordered differently.
RecordingTargetKind target_kind_of(RecordingRequestTargetKind kind) {
    switch (kind) {
        case RecordingRequestTargetKind::Screen:
            return RecordingTargetKind::Screen;
        case RecordingRequestTargetKind::Window:
            return RecordingTargetKind::Window;
        case RecordingRequestTargetKind::Browser:
            return RecordingTargetKind::Browser;
    }
    return RecordingTargetKind::Screen;
}

// A value outside the enumerators reads as "retry", so an unknown status is not presented as a
// ready recording.
std::string_view quality_status_name(RecordingQualityStatus status) {
    switch (status) {
        case RecordingQualityStatus::Ready:
            return "ready";
        case RecordingQualityStatus::NeedsReview:
            return "needs_review";
        case RecordingQualityStatus::Retry:
            return "retry";
    }
    return "retry";
}

// Every key is written, even for an empty string. JsonRead<RecordingPrep> below requires the same
// five names, so rename a key in both places or a written prep can no longer be read back.
ordered_json to_ordered_json(RecordingPrep const& prep) {
    ordered_json out;
    out["goal"] = prep.goal;
    out["successState"] = prep.success_state;
    out["variableInputs"] = prep.variable_inputs;
    out["preferences"] = prep.preferences;
    out["tosAcknowledged"] = prep.tos_acknowledged;
    return out;
}

ordered_json to_ordered_json(RecordingSessionContext const& context) {
    ordered_json out;
    out["targetId"] = context.target_id;
    // The optional fields are left out when absent, not written as null, so a reader has to test
    // for the key. An id that is present but empty is still written.
    if (context.capture_window_id) out["captureWindowId"] = *context.capture_window_id;
    if (context.capture_window) out["captureWindow"] = to_ordered_json(*context.capture_window);
    out["prep"] = to_ordered_json(context.prep);
    out["includeMicrophone"] = context.include_microphone;
    out["includeCamera"] = context.include_camera;
    out["executableUpgrade"] = context.executable_upgrade;
    if (context.trace_scope_note) out["traceScopeNote"] = *context.trace_scope_note;
    return out;
}

ordered_json to_ordered_json(RecordingQualityCheck const& check) {
    ordered_json out;
    out["key"] = check_key_name(check.key);
    out["status"] = check_status_name(check.status);
    out["label"] = check.label;
    out["message"] = check.message;
    return out;
}

// Field order in the output follows the statements below, so moving a line changes the written
// text though not its meaning. read_metadata in recording_library.cpp looks up startedAtMs,
// targetKind and targetLabel in a metadata file under these same spellings.
ordered_json to_ordered_json(RecordingSession const& session) {
    ordered_json out;
    out["id"] = session.id;
    out["targetKind"] = target_kind_name(session.target_kind);
    out["targetLabel"] = session.target_label;
    out["startedAtMs"] = session.started_at_ms;
    // The one optional here that keeps its key when absent, with null as its value; those below
    // drop the key.
    out["outputDir"] = session.output_dir ? ordered_json(*session.output_dir) : ordered_json(nullptr);
    out["maxVideoHeight"] = session.max_video_height;
    auto put = [&out](char const* key, auto const& value) {
        // This tests whether the optional holds something, not what it holds: a traceTruncated of
        // false is written as false and a markerCount of 0 as 0. Passing a plain bool or number
        // instead of an optional would break that, as well as the dereference.
        if (value) out[key] = *value;
    };
    put("artifactUrl", session.artifact_url);
    put("mimeType", session.mime_type);
    put("sizeBytes", session.size_bytes);
    put("traceArtifactUrl", session.trace_artifact_url);
    put("traceEventCount", session.trace_event_count);
    put("traceTruncated", session.trace_truncated);
    put("markerCount", session.marker_count);
    put("redactedEventCount", session.redacted_event_count);
    put("transcriptArtifactUrl", session.transcript_artifact_url);
    put("transcriptSegmentCount", session.transcript_segment_count);
    put("keyframeArtifactUrl", session.keyframe_artifact_url);
    put("keyframeCount", session.keyframe_count);
    put("metadataArtifactUrl", session.metadata_artifact_url);
    // These fields can't go through put: the nested records need their own to_ordered_json, and
    // the quality status has to become its word.
    if (session.capture_stats) out["captureStats"] = to_ordered_json(*session.capture_stats);
    if (session.context) out["context"] = to_ordered_json(*session.context);
    if (session.quality_status) out["qualityStatus"] = quality_status_name(*session.quality_status);
    if (session.quality_checks) {
        // Starting from an explicit array makes an empty list of checks come out as []. A
        // default-constructed value would be null when nothing is pushed. An absent list leaves
        // the key out altogether.
        ordered_json checks = ordered_json::array();
        for (auto const& check : *session.quality_checks)
            checks.push_back(to_ordered_json(check));
        out["qualityChecks"] = std::move(checks);
    }
    return out;
}

// Holds the still's file name and size, not its image data or folder, so a reader needs to know
// the folder from elsewhere.
ordered_json to_ordered_json(NativeKeyframe const& keyframe) {
    ordered_json out;
    out["id"] = keyframe.id;
    out["tMs"] = keyframe.t_ms;
    out["reason"] = keyframe.reason;
    out["mimeType"] = keyframe.mime_type;
    out["fileName"] = keyframe.file_name;
    out["sizeBytes"] = keyframe.size_bytes;
    return out;
}

}  // namespace tavro::recording

namespace tavro {

// The readers are members of JsonRead specialisations, which belong to namespace tavro, so they
// can't be defined inside tavro::recording above.
Result<recording::RecordingPrep> JsonRead<recording::RecordingPrep>::read(nlohmann::json const& value,
                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct RecordingPrep");
    // Braced initialisers are evaluated from left to right, so the keys are read in the order
    // written here. Designated initialisers must also follow the member order of the struct;
    // reordering its fields means reordering these lines.
    recording::RecordingPrep prep{.goal = object.required<std::string>("goal"),
                                  .success_state = object.required<std::string>("successState"),
                                  .variable_inputs = object.required<std::string>("variableInputs"),
                                  .preferences = object.required<std::string>("preferences"),
                                  .tos_acknowledged = object.required<bool>("tosAcknowledged")};
    // The outcome of the read comes from finish, not from the single fields, so returning prep
    // directly would skip it.
    return object.finish(std::move(prep));
}

Result<recording::RecordingStartRequest> JsonRead<recording::RecordingStartRequest>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct RecordingStartRequest");
    // Only the two capture window fields may be absent; the flags must be sent even when false,
    // and the defaults in the struct don't stand in for them. The target kind stays in its request
    // type here, and target_kind_of turns it into the session's type.
    recording::RecordingStartRequest request{
        .target_id = object.required<std::string>("targetId"),
        .target_kind = object.required<recording::RecordingRequestTargetKind>("targetKind"),
        .capture_window_id = object.optional<std::string>("captureWindowId"),
        .capture_window = object.optional<recording::RecordingCaptureWindowSelection>("captureWindow"),
        .prep = object.required<recording::RecordingPrep>("prep"),
        .include_microphone = object.required<bool>("includeMicrophone"),
        .include_camera = object.required<bool>("includeCamera"),
        .executable_upgrade = object.required<bool>("executableUpgrade")};
    return object.finish(std::move(request));
}

}  // namespace tavro
