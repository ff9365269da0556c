#pragma once
// The page's capture commands over the managed capture registry: start and stop (the row's
// status, diagnostics and verdict, then "meeting://status"), pause and resume, the two
// questions, and the end-to-end injection. None checks who owns the meeting: the registry is
// the only party that can refuse a start.
#include <string>

#include "core/state_registry.hpp"
#include "meetings/capture_registry.hpp"
#include "meetings/meeting_handlers.hpp"

namespace tavro::meetings {

// Null, or the registry's refusal (stored as the row's failure) or a database error.
Command<void> start_meeting_capture(AppHandle& app, State<CaptureRegistry> registry, std::string meeting_id);
// The outcome's 25 keys, or a database error (the capture is stopped either way).
Command<JsonAnswer> stop_meeting_capture(AppHandle& app, State<CaptureRegistry> registry, std::string meeting_id);

bool pause_meeting_capture(State<CaptureRegistry> registry, std::string const& meeting_id);
bool resume_meeting_capture(State<CaptureRegistry> registry, std::string const& meeting_id);
bool is_meeting_capture_paused(State<CaptureRegistry> registry, std::string const& meeting_id);
bool is_meeting_capture_active(State<CaptureRegistry> registry, std::string const& meeting_id);

Command<void> e2e_inject_meeting_capture_audio(AppHandle& app, State<CaptureRegistry> registry, std::string meeting_id);

// Stored segments of any status, and those with status ok and text that is not blank.
struct PersistedCounts {
    std::uint64_t segments = 0;
    std::uint64_t text_segments = 0;
};
PersistedCounts count_persisted_segments(std::vector<TranscriptSegment> const& segments);

}  // namespace tavro::meetings
