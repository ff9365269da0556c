#pragma once
// The seven synced row records, one field per column of the remote table in its column order, and
// their loaders from "chat.db". Local columns without a remote column of their own travel in
// `payload`, a JSON object with its members in ascending key order (compact text).
//
// Loaders take a connection the caller holds under the DbPool mutex, select by id alone and answer
// the record, nothing when no row matches, or the database error (a too-large payload included).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::sync {

inline constexpr std::size_t kPayloadCapBytes = 2'097'152;

// The synced tables, parents before their children: the order of the push and of the pull.
inline constexpr std::array<std::string_view, 7> kSyncedTables = {
    "conversations",
    "messages",
    "message_events",
    "thread_drafts",
    "meetings",
    "transcript_segments",
    "meeting_speaker_assignments",
};

struct ConversationRow {
    std::string id, title;
    std::int64_t created_at = 0, updated_at = 0;
    std::optional<std::int64_t> archived_at, deleted_at;
    std::string payload;  // compact, sorted
    std::int64_t row_version = 0;
};
struct MessageRow {
    std::string id, conversation_id;
    std::int64_t seq = 0;
    std::string role, content;
    std::int64_t created_at = 0, updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::string payload;
    std::int64_t row_version = 0;
};
struct MessageEventRow {
    std::string id, conversation_id, message_id, event_type, status;
    std::string payload;
    std::int64_t created_at = 0, updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::int64_t row_version = 0;
};
struct ThreadDraftRow {
    std::string conversation_id, text;
    std::int64_t updated_at = 0, row_version = 0;
};
struct MeetingRow {
    std::string id, title;
    std::optional<std::string> source_app;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::string status;
    std::optional<std::string> template_id, routed_skill_slug, agent_conversation_id, notes_markdown;
    std::optional<std::string> notes_struct_json;  // compact JSON text; absent for NULL or JSON null
    std::optional<std::int64_t> archived_at, deleted_at;
    std::int64_t created_at = 0, updated_at = 0;
    std::string payload;
    std::int64_t row_version = 0;
};
struct TranscriptSegmentRow {
    std::string id, meeting_id;
    std::int64_t seq = 0;
    std::string speaker, text;
    std::int64_t start_ms = 0, end_ms = 0;
    std::string status;
    std::int64_t created_at = 0, updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::string payload;
    std::int64_t row_version = 0;
};
struct MeetingSpeakerAssignmentRow {
    std::string id, meeting_id, source, source_key, display_name;
    std::optional<std::string> attendee_email;
    std::string scope;
    std::optional<std::string> segment_id;
    std::int64_t created_at = 0, updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::string payload;
    std::int64_t row_version = 0;
};

Result<std::optional<ConversationRow>> load_conversation(database::Db& db, std::string_view id);
Result<std::optional<MessageRow>> load_message(database::Db& db, std::string_view id);
// The seq load_message gives, for a caller that loads many messages of a conversation one by one:
// each conversation is numbered in one ordered read, kept while "chat.db" stays as it was then.
// A change through this connection (its total_changes) or another (the file's data_version)
// drops everything kept, except a write of the caller's own that moves no message, made between
// `before_own_write` and `after_own_write` in one hold of the connection. Holds up to
// kKeptMessageSeqs ids (one conversation at least).
inline constexpr std::size_t kKeptMessageSeqs = 50'000;
class MessageSeqs {
public:
    Result<std::int64_t> seq_of(database::Db& db, std::string_view conversation_id, std::string_view message_id);

    Result<void> before_own_write(database::Db& db);
    Result<void> after_own_write(database::Db& db);

private:
    struct Stamp {
        std::int64_t changes = -1;
        std::int64_t data_version = -1;
        bool operator==(Stamp const&) const = default;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Seqs = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

    static Result<Stamp> stamp_of(database::Db& db);
    // Drops what is kept when the database changed since it was read.
    Result<void> refresh(database::Db& db);
    Result<Seqs const*> numbered(database::Db& db, std::string_view conversation_id);

    Stamp m_stamp;
    // Per conversation, its message ids and their seqs; nothing for a conversation with a row
    // whose id is NULL, which the ordered read cannot number as the count does.
    std::unordered_map<std::string, std::optional<Seqs>, TextHash, std::equal_to<>> m_conversations;
    std::size_t m_kept = 0;
};
// load_message with the seq taken from `seqs`.
Result<std::optional<MessageRow>> load_message(database::Db& db, std::string_view id, MessageSeqs& seqs);
Result<std::optional<MessageEventRow>> load_message_event(database::Db& db, std::string_view id);
Result<std::optional<ThreadDraftRow>> load_thread_draft(database::Db& db, std::string_view conversation_id);
Result<std::optional<MeetingRow>> load_meeting(database::Db& db, std::string_view id);
Result<std::optional<TranscriptSegmentRow>> load_transcript_segment(database::Db& db, std::string_view id);
Result<std::optional<MeetingSpeakerAssignmentRow>> load_meeting_speaker_assignment(database::Db& db,
                                                                                   std::string_view id);

// ---- value functions, shared with the apply of pulled rows ----

// The compact serialisation of the value when it holds at most 2,097,152 bytes; else
// "history sync payload is too large: {} bytes exceeds 2097152".
Result<std::string> checked_payload(nlohmann::json const& value);
// A database error whose text is exactly `text`.
Error to_sqlite_invalid(std::string text);
// NULL gives null; JSON text its value; any other text a JSON string of the text unchanged.
nlohmann::json parse_json_opt(std::optional<std::string> const& text);
// A member that is a JSON string gives its text; missing, null or another type gives nothing.
std::optional<std::string> value_opt_str(nlohmann::json const& value, std::string_view member);
std::optional<std::string> value_str(nlohmann::json const& value);  // the member "kind"
// Absent or null gives nothing; a string its text; anything else its compact (sorted) JSON text.
std::optional<std::string> value_to_string_opt(nlohmann::json const* value);

}  // namespace tavro::sync
