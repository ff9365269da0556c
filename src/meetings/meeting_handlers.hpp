#pragma once
// The meeting commands of the page (registered in src/commands/meeting_commands.cpp) and the
// announcements of a meeting's state. Each command runs its SQL as run_db jobs on the shared
// connection and emits its events after the job, outside the connection's lock; a store error
// reaches the page as its text, unchanged.
//
// Kept as the page uses them: the update commands address a meeting by id alone (no profile),
// and a negative list limit lists every meeting of the profile.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/meeting_store.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::meetings {

template <class T>
using Command = boost::asio::awaitable<Result<T>>;
using JsonAnswer = nlohmann::ordered_json;

inline constexpr char kMeetingStatusEvent[] = "meeting://status";
inline constexpr char kSegmentsUpdatedEvent[] = "meeting://segments-updated";
inline constexpr std::int32_t kDefaultMeetingListLimit = 50;

// "meeting://status" with the record; a failed emit is only logged.
void emit_meeting_status(AppHandle& app, Meeting const& meeting);
// Reads the meeting again in a job of its own and announces it; a missing row or a failed read
// is only logged. Never fails its caller.
boost::asio::awaitable<void> emit_meeting_status_by_id(AppHandle& app, std::string meeting_id);
// "meeting://segments-updated" with {"meetingId"}; a failed emit is ignored.
void emit_segments_updated(AppHandle& app, std::string const& meeting_id);

// ---- Meetings ----
// The new "pending_capture" meeting (startedAt absent: the creation time), announced before the
// answer.
Command<JsonAnswer> create_meeting(AppHandle& app, std::string profile_id, std::string title,
                                   std::optional<std::string> source_app, std::optional<std::int64_t> started_at,
                                   std::optional<std::string> template_id, std::optional<std::string> trigger_source,
                                   std::optional<std::string> calendar_event_id,
                                   std::optional<std::string> calendar_provider,
                                   std::optional<std::string> attendees_json);
Command<JsonAnswer> list_meetings(AppHandle& app, std::string profile_id, std::optional<std::int32_t> limit);
// Null for an unknown id or another profile's meeting.
Command<JsonAnswer> get_meeting(AppHandle& app, std::string profile_id, std::string id);

// ---- Updates: null once written and announced ----
Command<void> update_meeting_status(AppHandle& app, std::string id, MeetingStatus status,
                                    std::optional<std::int64_t> ended_at, std::optional<std::string> failure_reason);
Command<void> update_meeting_notes(AppHandle& app, std::string id, std::string notes_markdown,
                                   std::string notes_struct_json);
Command<void> update_meeting_template(AppHandle& app, std::string id, std::optional<std::string> template_id);
Command<void> set_meeting_routed_skill(AppHandle& app, std::string id, std::optional<std::string> routed_skill_slug,
                                       std::optional<std::string> agent_conversation_id);

// ---- Segments ----
// Stored with a new id, no label, source "channel" and the current time; no event.
Command<JsonAnswer> append_transcript_segment(AppHandle& app, std::string meeting_id, std::int64_t seq, Speaker speaker,
                                              std::string text, std::int64_t start_ms, std::int64_t end_ms,
                                              SegmentStatus status);
Command<JsonAnswer> get_transcript_segments(AppHandle& app, std::string meeting_id);

// ---- Speaker assignments ----
Command<JsonAnswer> upsert_meeting_speaker_assignment(AppHandle& app, SpeakerAssignmentInput input);
Command<void> delete_meeting_speaker_assignment(AppHandle& app, std::string id);
Command<JsonAnswer> list_meeting_speaker_assignments(AppHandle& app, std::string meeting_id);

// ---- Transcript ----
// The assembled transcript ("" for an id without segments).
Command<std::string> get_meeting_transcript_text(AppHandle& app, std::string meeting_id);

// ---- Templates ----
JsonAnswer list_meeting_templates();

}  // namespace tavro::meetings
