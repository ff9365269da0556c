#pragma once
// Deleting meeting records from "chat.db", as the meeting command and every deletion of
// conversations, history or a whole profile do it.
//
// Both take an open connection and block; call them on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::database {

// The meeting, its speaker assignments and its transcript segments, in one transaction begun with
// BEGIN IMMEDIATE: a tombstone for each segment, each assignment and the meeting is queued first
// (while the rows exist, so each finds its owner), then the rows go. Answers the meeting rows
// deleted (0 or 1). The owner is not checked. Inside an open transaction the begin fails and
// nothing changes; any later failure rolls everything back, tombstones included. Files on disk
// (recordings) are not touched.
Result<std::int64_t> delete_meeting_record(database::Db& db, std::string_view meeting_id,
                                           Clock const& clock = system_clock());

// The non-null published note ids of those meetings, in the database's order; an empty list asks
// nothing. One parameter per id: a list over the database's parameter limit fails with its error.
Result<std::vector<std::string>> collect_meeting_note_ids(database::Db& db,
                                                          std::vector<std::string> const& meeting_ids);

}  // namespace tavro::database
