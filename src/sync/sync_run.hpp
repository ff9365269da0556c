#pragma once
// One history sync run: the profile check and the scope's connection string before
// HistorySyncLock (no keyring call is made under it), then under it the check again and one
// blocking job that connects, prepares the remote schema, back-fills the scope once, pushes and
// counts; after a success, the due cloud-memory erases. The remote part gets at most two attempts:
// the second, with a freshly fetched string, only after a refused login
// (is_refreshable_postgres_error_text); the lock is let go while that string is fetched. Every
// remote statement has the client's own limits (RemoteDeadlines), so the lock is never held
// without bound.
//
// Threads: the coroutines run on the run-time; everything that touches the remote client runs in
// one job on the blocking pool, which owns the client for the whole job. The DbPool mutex is taken
// per short step, never across a remote statement or a wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "database/forward.hpp"
#include "sync/sync_scope.hpp"

namespace tavro {

class AppHandle;
using AsyncMutexGuard = AsyncMutex::Guard;

namespace sync {

class RemoteClient;

struct HistorySyncSummary {
    std::uint64_t pushed = 0;
    std::uint64_t pulled = 0;
    std::uint64_t backfilled = 0;
    std::uint64_t queued = 0;     // every outbox row of the profile after the run
    std::uint64_t conflicts = 0;  // the parked ones among them
    bool operator==(HistorySyncSummary const&) const = default;
};
void to_json(nlohmann::json& json, HistorySyncSummary const& summary);

// The remote step of a run or wipe, run inside the blocking job with the job's client.
template <class T>
using RemoteStep = std::function<Result<T>(RemoteClient& client)>;

// Connects with `connection_string` and runs `step` in one job on the blocking pool; the client is
// closed when the job ends. A job that dies gives "history sync task failed: {}".
boost::asio::awaitable<Result<nlohmann::json>> run_with_connection(AppHandle& app, Secret connection_string,
                                                                   RemoteStep<nlohmann::json> step);

// At most two attempts of `step` (see the top of this file), the step's result as JSON. Takes
// HistorySyncLock itself around each attempt and never around a keyring call:
// the string is got first, then under the lock `check` and `step` run; before a second attempt the
// lock is let go, the string fetched afresh, the lock taken again and `check` run again. Answers
// with the lock still held when an attempt ran (`guard`), so the caller can finish under it.
struct LockedRemoteResult {
    std::optional<AsyncMutexGuard> guard;
    // Never null; behind a pointer so that this header needs the JSON library's declarations only.
    std::unique_ptr<Result<nlohmann::json>> result;
};
boost::asio::awaitable<LockedRemoteResult> with_remote_client_locked(AppHandle& app, HistorySyncConfig config,
                                                                     std::function<Result<void>()> check,
                                                                     RemoteStep<nlohmann::json> step);

// Refused unless the profile is registered here and not being removed: "profile is not registered
// on this device", "profile is being removed".
Result<void> ensure_profile_can_sync(database::Db& db, std::string const& profile_id);

// Runs `op(Db&)` on the shared connection, on the calling thread.
Result<database::DbPool*> shared_pool(AppHandle& app);

// The lock every run, wipe, deletion and erasure takes.
AsyncMutex& history_sync_lock(AppHandle& app);

#ifdef TAVRO_TEST_BUILD
// How often a scope's runs look for rows below the cursors (nothing: the built-in 50 s).
void set_below_cursor_check_every_for_testing(std::optional<std::int64_t> every_ms);
#endif

// The whole run. Errors: "history sync refused for profile {}: {}", then the texts of the steps.
boost::asio::awaitable<Result<HistorySyncSummary>> run_history_sync_once(AppHandle& app, HistorySyncConfig config);

// The command `history_sync_run_now`.
boost::asio::awaitable<Result<HistorySyncSummary>> history_sync_run_now(
    AppHandle& app, std::string profile_id, std::string project_id, std::string branch_id, std::string database_name,
    std::optional<std::vector<std::string>> excluded_conversation_ids);

}  // namespace sync
}  // namespace tavro
