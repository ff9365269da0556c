#pragma once
// The pull: for each synced table, the remote rows above the table's cursor in (row_version, key)
// order, read in pages that list keys, versions and sizes and then fetch the rows in groups of at
// most 8 MiB, applied one by one; a row the local database refuses for a missing parent gets that
// parent fetched and applied first; a row past 8 MiB is skipped with a warning and counted. Runs on
// the run's blocking job under the history-sync lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::sync {

class PgRows;
class RemoteClient;

enum class PullFrom { Cursors, Start };

// The conversations and meetings that pulled deletions removed here, for the search index clean-up.
struct PulledDeletions {
    std::vector<std::string> conversation_ids;
    std::vector<std::string> meeting_ids;
};

// The number of rows handled (applied, refused by the version rule, or skipped as orphans). The
// first error ends the pull; cursors written for earlier tables stay. `PullFrom::Start` reads every
// table from version 0 (the cursors still only move up).
Result<std::uint64_t> pull_remote(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                  std::string_view scope, PullFrom from = PullFrom::Cursors,
                                  PulledDeletions* deletions = nullptr);

// A remote row larger than this (its text form) is never fetched.
inline constexpr std::int64_t kMaxPulledRowBytes = 8 * 1024 * 1024;

// The rows another device wrote below this device's cursors: each table's (key, row_version) in
// pages by key, compared with the local versions, and only the rows missing here (tombstones of
// rows never seen here aside) or newer remotely fetched and applied. Rows under a deleted parent
// are not listed. Moves no cursor. The number of rows handled.
Result<std::uint64_t> pull_below_cursors(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                         PulledDeletions* deletions = nullptr);

// One fetched row at resolution depth `depth` (0 for the pull's own rows; parents below 3 only).
Result<void> apply_remote_row_resolving_parents(database::DbPool& pool, std::string const& profile_id,
                                                RemoteClient& client, std::string_view table, PgRows const& rows,
                                                std::size_t row, int depth);

}  // namespace tavro::sync
