#pragma once
// The vocabulary of the meeting store: the three records that cross the command boundary, their
// enumerations (one text form each, the same in the database, in JSON and as a command
// argument), their JSON forms and the row mappers of the three tables of "chat.db".
//
// JSON forms are written in declared key order with every key present (absent values as null);
// the meeting record carries no owner profile. Enumeration arguments are read as the text or as
// a one-member object {"text": null}.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::meetings {

enum class MeetingStatus {
    PendingCapture,
    Capturing,
    Transcribing,
    TranscriptReady,
    NotesReady,
    AgentRunning,
    Done,
    Failed,
};
enum class SegmentStatus { Ok, Gap };
enum class Speaker { Me, Them };
enum class SpeakerSource { Channel, Diarization };
enum class SpeakerAssignmentScope { Meeting, Segment };

std::string_view text_of(MeetingStatus value);
std::string_view text_of(SegmentStatus value);
std::string_view text_of(Speaker value);
std::string_view text_of(SpeakerSource value);
std::string_view text_of(SpeakerAssignmentScope value);

// Exact, case-sensitive matches; anything else fails (InvalidInput) with "Unknown meeting
// status: {}", "Unknown transcript segment status: {}", "Unknown transcript speaker: {}",
// "Unknown speaker source: {}" or "Unknown speaker assignment scope: {}", the input unchanged.
Result<MeetingStatus> parse_meeting_status(std::string_view text);
Result<SegmentStatus> parse_segment_status(std::string_view text);
Result<Speaker> parse_speaker(std::string_view text);
Result<SpeakerSource> parse_speaker_source(std::string_view text);
Result<SpeakerAssignmentScope> parse_speaker_assignment_scope(std::string_view text);

struct Meeting {
    std::string id;
    std::string title;
    std::optional<std::string> source_app;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    MeetingStatus status = MeetingStatus::PendingCapture;
    std::optional<std::string> template_id;
    std::optional<std::string> routed_skill_slug;
    std::optional<std::string> agent_conversation_id;
    std::optional<std::string> notes_markdown;
    std::optional<std::string> notes_struct_json;  // a JSON document kept as text, never parsed here
    std::optional<std::string> failure_reason;
    std::optional<std::string> capture_diagnostics_json;
    std::optional<std::string> tavro_notes_id;  // the published note
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> trigger_source;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> calendar_provider;
    std::optional<std::string> attendees_json;

    bool operator==(Meeting const&) const = default;
};

struct TranscriptSegment {
    std::string id;
    std::string meeting_id;
    std::int64_t seq = 0;
    Speaker speaker = Speaker::Me;
    std::string text;
    std::int64_t start_ms = 0;  // from the start of capture
    std::int64_t end_ms = 0;
    SegmentStatus status = SegmentStatus::Ok;
    std::optional<std::string> speaker_label;
    SpeakerSource speaker_source = SpeakerSource::Channel;
    std::int64_t created_at = 0;

    bool operator==(TranscriptSegment const&) const = default;
};

struct MeetingSpeakerAssignment {
    std::string id;
    std::string meeting_id;
    SpeakerSource source = SpeakerSource::Channel;
    std::string source_key;
    std::string display_name;
    std::optional<std::string> attendee_email;
    SpeakerAssignmentScope scope = SpeakerAssignmentScope::Meeting;
    std::optional<std::string> segment_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(MeetingSpeakerAssignment const&) const = default;
};

void to_json(nlohmann::ordered_json& out, Meeting const& meeting);
void to_json(nlohmann::ordered_json& out, TranscriptSegment const& segment);
void to_json(nlohmann::ordered_json& out, MeetingSpeakerAssignment const& assignment);

// The column lists every query of the records selects, in the mappers' index order.
inline constexpr std::string_view kMeetingColumns =
    "id, title, source_app, started_at, ended_at, status, template_id, routed_skill_slug, agent_conversation_id, "
    "notes_markdown, notes_struct_json, failure_reason, capture_diagnostics_json, tavro_notes_id, created_at, "
    "updated_at, trigger_source, calendar_event_id, calendar_provider, attendees_json";
inline constexpr std::string_view kSegmentColumns =
    "id, meeting_id, seq, speaker, text, start_ms, end_ms, status, speaker_label, speaker_source, created_at";
inline constexpr std::string_view kSpeakerAssignmentColumns =
    "id, meeting_id, source, source_key, display_name, attendee_email, scope, segment_id, created_at, updated_at";

// One row of the matching column list. A stored enumeration text that is no member fails with
// "Conversion error from type Text at index: {column}, {the parse failure text}"; a NULL
// speaker_source reads as "channel"; a NULL or mistyped value elsewhere fails with the
// library's column error.
Result<Meeting> row_to_meeting(database::Statement const& row);
Result<TranscriptSegment> row_to_segment(database::Statement const& row);
Result<MeetingSpeakerAssignment> row_to_speaker_assignment(database::Statement const& row);

}  // namespace tavro::meetings

namespace tavro {

template <>
struct JsonEnum<meetings::MeetingStatus> {
    using E = meetings::MeetingStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 8> kTags{{
        {E::PendingCapture, "pending_capture"},
        {E::Capturing, "capturing"},
        {E::Transcribing, "transcribing"},
        {E::TranscriptReady, "transcript_ready"},
        {E::NotesReady, "notes_ready"},
        {E::AgentRunning, "agent_running"},
        {E::Done, "done"},
        {E::Failed, "failed"},
    }};
};
template <>
struct JsonEnum<meetings::SegmentStatus> {
    using E = meetings::SegmentStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 2> kTags{{{E::Ok, "ok"}, {E::Gap, "gap"}}};
};
template <>
struct JsonEnum<meetings::Speaker> {
    using E = meetings::Speaker;
    static constexpr std::array<std::pair<E, std::string_view>, 2> kTags{{{E::Me, "me"}, {E::Them, "them"}}};
};
template <>
struct JsonEnum<meetings::SpeakerSource> {
    using E = meetings::SpeakerSource;
    static constexpr std::array<std::pair<E, std::string_view>, 2> kTags{
        {{E::Channel, "channel"}, {E::Diarization, "diarization"}}};
};
template <>
struct JsonEnum<meetings::SpeakerAssignmentScope> {
    using E = meetings::SpeakerAssignmentScope;
    static constexpr std::array<std::pair<E, std::string_view>, 2> kTags{
        {{E::Meeting, "meeting"}, {E::Segment, "segment"}}};
};

}  // namespace tavro
