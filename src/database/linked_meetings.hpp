#pragma once
// Meetings deleted together with conversations, and the compaction after a deletion. Blocking:
// each takes an open connection to "chat.db" outside any transaction.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::database {

// What a deletion of meetings hands on to its clean-ups.
struct LinkedMeetingErasure {
    std::vector<std::string> meeting_ids;  // in the order they were deleted
    std::vector<std::string> note_ids;     // their published notes, read before the delete
    bool operator==(LinkedMeetingErasure const&) const = default;
};

// Every meeting whose agent_conversation_id is one of the conversations, whoever owns it; each in
// a transaction of its own (the first failure stops, earlier ones stay deleted). No ids: nothing is
// asked. Long lists are looked up in slices, so no statement exceeds the parameter limit.
Result<LinkedMeetingErasure> cascade_delete_linked_meetings(database::Db& db,
                                                            std::vector<std::string> const& conversation_ids);

// The note ids of all the meetings, then each meeting in list order.
Result<LinkedMeetingErasure> delete_meetings_by_id(database::Db& db, std::vector<std::string> meeting_ids);

// VACUUM, then a TRUNCATE checkpoint on the same connection. Answers whether the whole log was
// written back and truncated: false when a reader's snapshot kept part of it (the deleted bytes
// may still be in "chat.db-wal" until a later checkpoint).
Result<bool> vacuum_database(database::Db& db);

}  // namespace tavro::database
