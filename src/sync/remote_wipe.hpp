#pragma once
// Dropping the remote history copy of one scope after a typed confirmation, the local reset that
// makes the next run upload the profile's history afresh, and the pending count the page shows.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "sync/sync_scope.hpp"

namespace tavro {

class AppHandle;

namespace sync {

// The scope's seven cursors and back-fill flags back to 0 (rows made where missing), the synced
// marks of the scope's profile cleared and its upsert entries (parked ones too) deleted; its
// tombstones stay queued, parked ones queued again. Only that profile: the others' outbox rows
// are the only record of their unpushed changes. Each statement
// commits by itself. Blocking; the caller holds the shared connection.
Result<void> reset_local_sync_state(database::Db& db, std::string_view scope, Clock const& clock = system_clock());

// The whole wipe, under HistorySyncLock: connect, reset, "DROP SCHEMA IF EXISTS tavro_desktop
// CASCADE", recreate; the remote part with the run's retry rule.
boost::asio::awaitable<Result<void>> wipe_remote_history(AppHandle& app, HistorySyncConfig config);

// The command `history_sync_wipe_remote`: refused before the lock unless `confirmation` equals the
// database name byte for byte ("Type {} to wipe the remote history copy").
boost::asio::awaitable<Result<void>> history_sync_wipe_remote(AppHandle& app, std::string profile_id,
                                                              std::string project_id, std::string branch_id,
                                                              std::string database_name, std::string confirmation);

// The profile's outbox rows, parked and held-back ones included; takes no history-sync lock.
Result<std::int64_t> pending_outbox_count(AppHandle& app, std::string const& profile_id);
boost::asio::awaitable<Result<std::int64_t>> history_sync_pending_count(AppHandle& app, std::string profile_id);

}  // namespace sync
}  // namespace tavro
