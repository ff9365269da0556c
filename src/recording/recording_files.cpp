/*
 * Produces what sits beside a recording's video in its folder: PNG stills with a manifest, a trace
 * of focus and marker events, and a metadata file, plus a quality verdict on the session. Each
 * still yields a record, and the collected records feed the manifest. The trace merges anchors
 * derived from the session with the markers handed in. The verdict and the metadata only read the
 * session, so counts, stats and quality results must be stored in it beforehand to show up there.
 * No state is kept between calls. A failed still is simply dropped, while a failed JSON write
 * comes back as an Io error.
 */
#include "recording/recording_files.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "recording/image_codec.hpp"

namespace tavro::recording {
namespace {

using nlohmann::json;

std::string trim_text(std::string_view text) { return std::string(unicode::trim(text)); }

// With a window id the still shows that window or fails; it never falls back to a monitor, which
// could put other windows in the picture. Without an id it takes the primary monitor.
Result<Frame> keyframe_image(CaptureFacility& facility, std::optional<std::uint32_t> window_id) {
    if (window_id) {
        // The list is fetched anew for each still, because the window may have closed or become
        // unrecordable since the recording began.
        auto windows = TRY(facility.windows());
        auto found =
            std::ranges::find_if(windows, [&](CaptureWindowInfo const& info) { return info.id == *window_id; });
        if (found == windows.end()) return fail("window gone");
        auto summary = capture_window_summary(*found);
        if (!summary || !summary->is_recordable) return fail("window not recordable");
        return facility.capture_window(*window_id);
    }
    auto monitors = TRY(facility.monitors());
    if (monitors.empty()) return fail("no monitor");
    // A monitor whose primary flag is absent counts as not primary. If none is marked, the first
    // in the list is used, which the empty check above makes valid.
    auto primary = std::ranges::find_if(monitors, [](CaptureMonitor const& m) { return m.primary && *m.primary; });
    return facility.capture_monitor(primary != monitors.end() ? *primary : monitors.front());
}

// nlohmann::json holds object keys in alphabetical order, so the order in which the builders below
// assign keys has no effect on the file. Values from to_ordered_json lose their own order too when
// they are converted to json.
Result<void> write_sorted(std::filesystem::path const& path, json const& value) {
    return replace_file(path, write_json(value, JsonLayout::Pretty));
}

// Sort key for the trace. The event must have a tMs member, since at() throws without one; a value
// not stored as an unsigned integer sorts as 0.
std::uint64_t event_time(json const& event) {
    auto const& t = event.at("tMs");
    return t.is_number_unsigned() ? t.get<std::uint64_t>() : 0;
}

// Writes an absent value as an explicit null, so the key stays in the metadata and a reader can
// tell "not known" from a real 0.
template <class T>
json metadata_or_null(std::optional<T> const& value) {
    return value ? json(*value) : json(nullptr);
}

RecordingQualityCheck quality_check(RecordingQualityCheckKey key, RecordingQualityCheckStatus status, std::string label,
                                    std::string message) {
    return RecordingQualityCheck{
        .key = key, .status = status, .label = std::move(label), .message = std::move(message)};
}

}  // namespace

// The index is padded to at least two digits: index 3 with reason "start" gives
// workflow-keyframe-03-start.png, while index 120 keeps its three digits. The reason goes into the
// name unchanged, so it must be fit for a file name.
std::string keyframe_file_name(std::uint32_t index, std::string_view reason) {
    return fmt::format("workflow-keyframe-{:02}-{}.png", index, reason);
}

// Every failure ends in nullopt without the cause, so a caller can carry on without this still.
// Index and reason together form the file name, so a repeated pair within one folder targets the
// same file. The time is only recorded, not used to choose the frame.
std::optional<NativeKeyframe> capture_native_keyframe(CaptureFacility& facility, std::filesystem::path const& folder,
                                                      std::string_view reason, std::uint64_t t_ms, std::uint32_t index,
                                                      std::optional<std::uint32_t> window_id) {
    auto const file_name = keyframe_file_name(index, reason);
    auto const path = folder / file_name;
    auto image = keyframe_image(facility, window_id);
    if (!image) return std::nullopt;
    if (!write_png(path, *image)) return std::nullopt;
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    // An empty file is no usable image, so it is removed and no record of it reaches the manifest.
    // The outcome of the removal is not looked at.
    if (size == 0) {
        std::filesystem::remove(path, error);
        return std::nullopt;
    }
    return NativeKeyframe{.id = fmt::format("keyframe-{}", index),
                          .t_ms = t_ms,
                          .reason = std::string(reason),
                          .mime_type = "image/png",
                          .file_name = file_name,
                          .size_bytes = size};
}

// Has three outcomes: a path when the manifest was written, success with an empty optional when
// there were no frames and no file was made, and an error when writing failed. Callers must test
// both the result and the optional.
Result<std::optional<std::filesystem::path>> write_native_keyframe_manifest(std::filesystem::path const& folder,
                                                                            std::vector<NativeKeyframe> const& frames) {
    if (frames.empty()) return std::optional<std::filesystem::path>();
    json manifest;
    manifest["version"] = 1;
    manifest["source"] = "native_desktop";
    manifest["localOnly"] = true;
    manifest["redactionStatus"] = "not_scanned";
    manifest["note"] = "Raw frames are retained locally for review and are not forwarded in run payloads.";
    json list = json::array();
    for (auto const& frame : frames)
        list.push_back(json(to_ordered_json(frame)));
    manifest["frames"] = std::move(list);
    auto const path = folder / kKeyframeManifestFile;
    if (auto written = write_sorted(path, manifest); !written)
        return fail(fmt::format("Failed to write keyframe manifest: {}", written.error().message), ErrorKind::Io);
    return std::optional(path);
}

// Gives a context only if the session names a captured window whose app name is not blank after
// trimming. A blank title does not reject the window; it is just left out, so "Notes" with a title
// of spaces yields the app alone.
std::optional<NativeActionContext> selected_window_action_context(RecordingSession const& session) {
    if (!session.context || !session.context->capture_window) return std::nullopt;
    auto const& window = *session.context->capture_window;
    auto app = trim_text(window.app_name);
    if (app.empty()) return std::nullopt;
    auto title = trim_text(window.title);
    return NativeActionContext{.app_name = std::move(app),
                               .window_title = title.empty() ? std::nullopt : std::optional(std::move(title)),
                               .kind = ActionContextKind::SelectedWindow};
}

// Only the Accessibility kind puts the real app name or window title into the target. The other
// two write fixed texts, so a selected window appears as "App window" whatever it is called. An
// Accessibility context for app "Notes" without a title gets the name "Notes" and the selector
// "app=Notes".
json native_action_context_target(NativeActionContext const& context) {
    json target;
    switch (context.kind) {
        case ActionContextKind::Accessibility:
            target["role"] = "window";
            target["name"] = context.window_title.value_or(context.app_name);
            target["selector"] = json::array({"app=" + context.app_name});
            break;
        case ActionContextKind::SelectedWindow:
            target["role"] = "window";
            target["name"] = "App window";
            target["selector"] = json::array({"capture_window=selected"});
            break;
        case ActionContextKind::Desktop:
            target["role"] = "screen";
            target["name"] = "Desktop";
            target["selector"] = json::array({"capture_screen=visible_desktop"});
            break;
    }
    return target;
}

namespace {
// Anything but an Accessibility context, including none at all, is reported as raw input. It takes
// an optional so that markers can pass theirs directly; a plain context converts on the call.
std::string_view source_of(std::optional<NativeActionContext> const& context) {
    return context && context->kind == ActionContextKind::Accessibility ? "ax" : "raw_input";
}
}  // namespace

json native_focus_trace_event(std::uint64_t t_ms, NativeActionContext const& context, std::string_view label) {
    json event;
    event["tMs"] = t_ms;
    event["type"] = "focus";
    event["source"] = source_of(context);
    event["confidence"] = 0.7;
    event["value"] = json{{"after", label}};
    event["redacted"] = false;
    event["target"] = native_action_context_target(context);
    return event;
}

// Unlike a focus event, a marker may have no context; the target key is then left out altogether
// rather than set to null.
json native_marker_trace_event(RecordingMarker const& marker) {
    json event;
    event["tMs"] = marker.elapsed_ms;
    event["type"] = "marker";
    event["source"] = source_of(marker.action_context);
    event["confidence"] = 1.0;
    // The last branch catches every remaining kind, so a kind added to the enum would be written
    // as "confirm" until it gets a case here.
    event["markerKind"] = json(marker.kind == RecordingMarkerKind::Important ? "important"
                               : marker.kind == RecordingMarkerKind::Varies  ? "varies"
                               : marker.kind == RecordingMarkerKind::Ignore  ? "ignore"
                                                                             : "confirm");
    event["value"] = json{{"after", marker_value_text(marker.kind)}};
    event["redacted"] = false;
    if (marker.action_context) event["target"] = native_action_context_target(*marker.action_context);
    return event;
}

// Yields a start and a stop anchor when the session has a usable window or records a screen, plus
// one event per marker. A session of another kind without a usable window gets no anchors, so with
// no markers the result is empty.
std::vector<json> native_trace_events(RecordingSession const& session, std::vector<RecordingMarker> const& markers,
                                      std::uint64_t stop_ms) {
    std::vector<json> events;
    auto focus = selected_window_action_context(session);
    // A usable selected window takes precedence, and the desktop stands in only for screen
    // recordings.
    if (!focus && session.target_kind == RecordingTargetKind::Screen) {
        focus = NativeActionContext{
            .app_name = "Desktop", .window_title = std::nullopt, .kind = ActionContextKind::Desktop};
    }
    if (focus) {
        events.push_back(native_focus_trace_event(0, *focus, "Recording started"));
        events.push_back(native_focus_trace_event(stop_ms, *focus, "Recording stopped"));
    }
    for (auto const& marker : markers)
        events.push_back(native_marker_trace_event(marker));
    // Stability settles ties by insertion order, and anchors go in before markers. With a stop at
    // 5000 and markers at 5000 and 1200, the order is start 0, marker 1200, stop 5000, marker
    // 5000.
    std::ranges::stable_sort(events, {}, event_time);
    return events;
}

// Without events no file is written and the result is success with an empty optional. Otherwise it
// returns the path together with the event count, anchors included.
Result<std::optional<WrittenTrace>> write_native_trace(std::filesystem::path const& folder,
                                                       RecordingSession const& session,
                                                       std::vector<RecordingMarker> const& markers,
                                                       std::uint64_t stop_ms) {
    auto events = native_trace_events(session, markers, stop_ms);
    if (events.empty()) return std::optional<WrittenTrace>();
    // Taken now because the events are moved into the trace below.
    auto const count = static_cast<std::uint64_t>(events.size());
    json trace;
    trace["version"] = 1;
    trace["source"] = "native_desktop";
    trace["truncated"] = false;
    trace["events"] = json(std::move(events));
    auto const path = folder / kTraceFile;
    if (auto written = write_sorted(path, trace); !written)
        return fail(fmt::format("Failed to write marker trace: {}", written.error().message), ErrorKind::Io);
    return std::optional(WrittenTrace{.path = path, .event_count = count});
}

// Judges the session by what it already holds and does not open the video. Four checks are made
// each time and a fifth only when capture stats exist. The worst status decides: one failure means
// Retry, otherwise one warning means NeedsReview, and only passes give Ready.
std::pair<RecordingQualityStatus, std::vector<RecordingQualityCheck>> recording_quality(
    RecordingSession const& session) {
    using Key = RecordingQualityCheckKey;
    using Status = RecordingQualityCheckStatus;
    std::vector<RecordingQualityCheck> checks;
    bool const video = session.artifact_url && session.size_bytes && *session.size_bytes > 0;
    // A max height of 0 is read as "not normalized" and costs a warning, so such a video can be
    // NeedsReview at best.
    if (video && session.max_video_height != 0) {
        checks.push_back(quality_check(Key::Video, Status::Pass, "Video", "720p video artifact is present."));
    } else if (video) {
        checks.push_back(quality_check(Key::Video, Status::Warn, "Video",
                                       "Raw video artifact is present; 720p normalization was unavailable."));
    } else {
        checks.push_back(quality_check(Key::Video, Status::Fail, "Video", "No usable video artifact was produced."));
    }
    // All three branches pass, so the trace never lowers the verdict; only the message differs.
    // Markers are tested first because the event count may consist of nothing but the focus
    // anchors.
    if (session.marker_count && *session.marker_count > 0) {
        checks.push_back(
            quality_check(Key::ActionTrace, Status::Pass, "Trace", "Explicit recording markers were captured."));
    } else if (session.trace_event_count && *session.trace_event_count > 0) {
        checks.push_back(
            quality_check(Key::ActionTrace, Status::Pass, "Trace", "Native target context anchors were captured."));
    } else {
        checks.push_back(quality_check(Key::ActionTrace, Status::Pass, "Trace",
                                       "Native accessibility action trace was not requested."));
    }
    // Asking for the microphone brings a warning each time, so such a session cannot reach Ready.
    if (session.context && session.context->include_microphone) {
        checks.push_back(
            quality_check(Key::Transcript, Status::Warn, "Transcript",
                          "Native microphone audio may be present in the video, but transcript generation is "
                          "pending."));
    } else {
        checks.push_back(
            quality_check(Key::Transcript, Status::Pass, "Transcript", "Microphone transcript was not requested."));
    }
    if (!trim_text(session.target_label).empty()) {
        checks.push_back(quality_check(Key::Target, Status::Pass, "Target", "Recording target is identified."));
    } else {
        checks.push_back(
            quality_check(Key::Target, Status::Warn, "Target", "Recording target identity is incomplete."));
    }
    if (auto const& stats = session.capture_stats) {
        std::uint64_t const errors = stats->encode_error_count.value_or(0);
        // A frame count that is absent is not taken as zero and falls through to the error test.
        // Zero frames with 3 errors fails with the message about no frames; 80 frames with 3
        // errors only warns and names the 3.
        if (stats->frames_encoded && *stats->frames_encoded == 0) {
            checks.push_back(
                quality_check(Key::CaptureHealth, Status::Fail, "Capture",
                              fmt::format("The {} backend did not encode any video frames.", stats->backend)));
        } else if (errors > 0) {
            checks.push_back(
                quality_check(Key::CaptureHealth, Status::Warn, "Capture",
                              fmt::format("The {} backend reported {} encode error(s).", stats->backend, errors)));
        } else {
            checks.push_back(quality_check(Key::CaptureHealth, Status::Pass, "Capture",
                                           fmt::format("The {} backend reported a usable capture.", stats->backend)));
        }
    }
    auto const any = [&](Status status) {
        return std::ranges::any_of(checks, [status](auto const& c) { return c.status == status; });
    };
    // Must be worked out before the return, which moves the checks away.
    RecordingQualityStatus const overall = any(Status::Fail)   ? RecordingQualityStatus::Retry
                                           : any(Status::Warn) ? RecordingQualityStatus::NeedsReview
                                                               : RecordingQualityStatus::Ready;
    return {overall, std::move(checks)};
}

// Copies the quality results from the session instead of computing them, so a session without them
// gets null for status and checks.
json recording_metadata_json(RecordingSession const& session) {
    json out;
    out["version"] = 1;
    out["source"] = "native_desktop";
    out["session"] = json{{"id", session.id},
                          {"targetKind", target_kind_name(session.target_kind)},
                          {"targetLabel", session.target_label},
                          {"startedAtMs", session.started_at_ms},
                          {"maxVideoHeight", session.max_video_height}};
    json capture;
    capture["mimeType"] = metadata_or_null(session.mime_type);
    capture["sizeBytes"] = metadata_or_null(session.size_bytes);
    capture["stats"] = session.capture_stats ? json(to_ordered_json(*session.capture_stats)) : json(nullptr);
    capture["traceEventCount"] = metadata_or_null(session.trace_event_count);
    capture["traceTruncated"] = metadata_or_null(session.trace_truncated);
    capture["markerCount"] = metadata_or_null(session.marker_count);
    capture["redactedEventCount"] = metadata_or_null(session.redacted_event_count);
    capture["transcriptSegmentCount"] = metadata_or_null(session.transcript_segment_count);
    capture["keyframeCount"] = metadata_or_null(session.keyframe_count);
    out["capture"] = std::move(capture);
    out["context"] = session.context ? json(to_ordered_json(*session.context)) : json(nullptr);
    json quality;
    quality["status"] = session.quality_status ? json(quality_status_name(*session.quality_status)) : json(nullptr);
    // An empty list is written as an empty array, which stays distinct from null for checks that
    // were never stored.
    if (session.quality_checks) {
        json checks = json::array();
        for (auto const& c : *session.quality_checks)
            checks.push_back(json(to_ordered_json(c)));
        quality["checks"] = std::move(checks);
    } else {
        quality["checks"] = nullptr;
    }
    out["quality"] = std::move(quality);
    return out;
}

// On failure the message gets a prefix naming the file's role and the kind becomes Io, whatever
// kind the underlying error had.
Result<std::filesystem::path> write_recording_metadata(std::filesystem::path const& folder,
                                                       RecordingSession const& session) {
    auto path = folder / kMetadataFile;
    if (auto written = write_sorted(path, recording_metadata_json(session)); !written)
        return fail(fmt::format("Failed to write recording metadata: {}", written.error().message), ErrorKind::Io);
    return path;
}

}  // namespace tavro::recording
