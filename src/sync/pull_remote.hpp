#pragma once
// The pull: for each synced table, the remote rows above the table's cursor in ascending version
// order, applied one by one; a row the local database refuses for a missing parent gets that
// parent fetched and applied first. Runs on the run's blocking job under the history-sync lock.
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

// One fetched row at resolution depth `depth` (0 for the pull's own rows; parents below 3 only).
Result<void> apply_remote_row_resolving_parents(database::DbPool& pool, std::string const& profile_id,
                                                RemoteClient& client, std::string_view table, PgRows const& rows,
                                                std::size_t row, int depth);

}  // namespace tavro::sync
