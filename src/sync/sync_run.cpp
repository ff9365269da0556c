/*
 * Runs one history sync of a profile: it refuses profiles that may not sync, fetches a connection
 * string, takes the sync lock and does the database work as a blocking job. That job prepares the
 * remote schema, queues the backfill, pushes, pulls and counts what is left. A failure whose text
 * calls for a fresh connection string gets one second attempt. Scopes that finished a run are
 * remembered in the app's state, which decides whether the next pull starts from the beginning or
 * from the cursors. Index clean-ups follow every attempted run, and pending memory erases are
 * retried after a successful one, while its lock is still held.
 */
#include "sync/sync_run.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "database/connection.hpp"
#include "database/history_sync_lock.hpp"
#include "database/sqlite.hpp"
#include "erasure/memory_source_erase.hpp"
#include "erasure/pending_cleanups.hpp"
#include "profiles/profiles.hpp"
#include "sync/connection_cache.hpp"
#include "sync/initial_backfill.hpp"
#include "sync/outbox_push.hpp"
#include "sync/pull_remote.hpp"
#include "sync/remote_client.hpp"
#include "sync/remote_schema.hpp"
#include "sync/sync_log.hpp"

namespace tavro::sync {

namespace {

// Counted in Unicode scalars so that the cut can't split a multi-byte character. It shortens the
// log line; the caller still receives the full message.
constexpr std::size_t kLoggedErrorScalars = 500;

// `sql` must be a COUNT query whose one parameter is the profile id. Such a query gives exactly
// one row and no negative number, so the cast to unsigned keeps the value.
Result<std::uint64_t> count_rows(database::DbPool& pool, std::string_view sql, std::string const& profile_id) {
    return pool.with_connection([&](database::Db& db) -> Result<std::uint64_t> {
        auto const count = TRY(db.query_one<std::int64_t>(sql, profile_id));
        return static_cast<std::uint64_t>(count);
    });
}

// Rows another device writes below this device's cursors are looked for at most this often per
// scope: runs come a minute apart, so each run looks and such a row arrives within two minutes.
constexpr std::int64_t kBelowCursorCheckEveryMs = 50'000;
// Atomic because it can be replaced while a run on another thread reads it.
std::atomic<std::int64_t> g_below_cursor_check_every_ms{kBelowCursorCheckEveryMs};

// The steady clock is not moved by changes of the system time. Its values mean something just as
// differences within this process, so they must not be stored for a later launch.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The blocking job of a run, in order; the first failing step ends it.
Result<HistorySyncSummary> sync_steps(database::DbPool& pool, RemoteClient& client, HistorySyncConfig const& config,
                                      std::string const& scope, PullFrom pull_from, bool check_below,
                                      PulledDeletions& deletions) {
    // The order matters: the schema is ensured before anything is pushed or pulled, and the
    // backfill is queued ahead of the push so that the same run can send it. A failing step does
    // not undo the ones before it.
    TRY(ensure_remote_schema(client));
    HistorySyncSummary summary;
    summary.backfilled = static_cast<std::uint64_t>(TRY(pool.with_connection([&](database::Db& db) {
        return enqueue_initial_backfill_for_profile(db, config.profile_id, scope, config.excluded_conversation_ids);
    })));
    summary.pushed = TRY(push_outbox(pool, config.profile_id, client, config.excluded_conversation_ids));
    summary.pulled = TRY(pull_remote(pool, config.profile_id, client, scope, pull_from, &deletions));
    if (check_below) summary.pulled += TRY(pull_below_cursors(pool, config.profile_id, client, &deletions));
    // Counted after the push and the pulls, so this is what remains in the outbox. Conflicts are a
    // subset of it: five rows left, two of them marked, give queued 5 and conflicts 2.
    summary.queued = TRY(count_rows(pool, "SELECT COUNT(*) FROM sync_outbox WHERE profile_id = ?1", config.profile_id));
    summary.conflicts = TRY(
        count_rows(pool, "SELECT COUNT(*) FROM sync_outbox WHERE conflict = 1 AND profile_id = ?1", config.profile_id));
    return summary;
}

// The scopes that finished a run in this launch. A row another device wrote below this device's
// cursor is never above it, so each launch's first run of a scope pulls everything once more; the
// version rule makes that re-pull change nothing already current.
struct PulledScopes {
    // Guards both members below; hold it for each look and each change, and not across a co_await.
    std::mutex mutex;
    std::set<std::string> scopes;
    std::map<std::string, std::int64_t> checked_at;  // steady ms of each scope's last look below the cursors
};

// Creates the shared record on first use, then asks the registry again, so the pointer is to the
// registered instance and the registry keeps ownership. Null means it could not be registered; a
// run then pulls from the start and remembers nothing.
PulledScopes* pulled_scopes(AppHandle& app) {
    if (auto found = app.states().get<PulledScopes>()) return *found;
    (void)app.states().put(std::make_shared<PulledScopes>());
    auto found = app.states().get<PulledScopes>();
    return found ? *found : nullptr;
}

}  // namespace

#ifdef TAVRO_TEST_BUILD
void set_below_cursor_check_every_for_testing(std::optional<std::int64_t> every_ms) {
    g_below_cursor_check_every_ms = every_ms.value_or(kBelowCursorCheckEveryMs);
}
#endif

// run_history_sync_once reads these same keys back with at(), which throws on a missing one, so a
// renamed key must change in both places.
void to_json(nlohmann::json& json, HistorySyncSummary const& summary) {
    json = nlohmann::json{{"pushed", summary.pushed},
                          {"pulled", summary.pulled},
                          {"backfilled", summary.backfilled},
                          {"queued", summary.queued},
                          {"conflicts", summary.conflicts}};
}

Result<database::DbPool*> shared_pool(AppHandle& app) {
    auto pool = app.states().get<database::DbPool>();
    if (!pool) return fail(ErrorKind::Unavailable, "the local database is not open yet");
    return *pool;
}

AsyncMutex& history_sync_lock(AppHandle& app) {
    // Used when no shared lock is registered. Being static, it is one mutex for all callers that
    // end up here, so they still wait for each other.
    static AsyncMutex fallback;
    auto shared = app.states().get<database::HistorySyncLock>();
    return shared ? static_cast<AsyncMutex&>(**shared) : fallback;
}

boost::asio::awaitable<Result<nlohmann::json>> run_with_connection(AppHandle& app, Secret connection_string,
                                                                   RemoteStep<nlohmann::json> step) {
    // Captures by reference, which holds because this coroutine's frame stays alive until the job
    // is done. The client is opened and destroyed inside the job, so no connection outlives it.
    auto job = [&]() -> Result<nlohmann::json> {
        // Exceptions become error Results here, so the caller's retry test and logging treat them
        // like any other failure.
        try {
            auto client = TRY(connect_client(connection_string.expose()));
            return step(*client);
        } catch (std::exception const& error) {
            return fail(fmt::format("history sync task failed: {}", error.what()));
        } catch (...) {
            return fail("history sync task failed: the job ended abnormally");
        }
    };
    auto done = co_await run_blocking(app.runtime(), job);
    co_return done;
}

boost::asio::awaitable<LockedRemoteResult> with_remote_client_locked(AppHandle& app, HistorySyncConfig config,
                                                                     std::function<Result<void>()> check,
                                                                     RemoteStep<nlohmann::json> step) {
    // One full attempt: the string is fetched before the lock is taken, so others are not kept
    // waiting by that request. `check` runs under the lock because the profile may have changed
    // while this attempt waited. The guard travels back with the result, leaving the caller to
    // decide when the lock is released.
    auto attempt = [&](ForceRefresh force) -> boost::asio::awaitable<LockedRemoteResult> {
        auto fetched = co_await get_connection_string(app, config, force);
        if (!fetched) {
            // The empty guard marks an attempt that ended before the lock, and the retry test
            // below relies on it.
            co_return LockedRemoteResult{std::nullopt,
                                         std::make_unique<Result<nlohmann::json>>(fail(std::move(fetched).error()))};
        }
        LockedRemoteResult out{co_await history_sync_lock(app).lock(),
                               std::make_unique<Result<nlohmann::json>>(nlohmann::json())};
        if (auto allowed = check(); !allowed) {
            *out.result = fail(std::move(allowed).error());
            co_return out;
        }
        *out.result = co_await run_with_connection(app, std::move(*fetched), step);
        co_return out;
    };
    auto first = co_await attempt(ForceRefresh::No);
    // Success, a failed fetch and errors the classifier does not recognise are final. Anything
    // else gets a second attempt with a forced refresh, so `step` may run twice and must cope with
    // what its first run left behind.
    if (*first.result || !first.guard || !is_refreshable_postgres_error_text(first.result->error().message)) {
        co_return first;
    }
    // The second attempt asks for the same lock, so the first hold has to end before it starts.
    first.guard.reset();
    auto second = co_await attempt(ForceRefresh::Yes);
    co_return second;
}

// An unknown profile gives NotFound and one in removal gives Busy; every other state may sync.
Result<void> ensure_profile_can_sync(database::Db& db, std::string const& profile_id) {
    auto const profile = TRY(profiles::get_profile(db, profile_id));
    if (!profile) {
        return fail(
            ErrorKind::NotFound,
            fmt::format("history sync refused for profile {}: profile is not registered on this device", profile_id));
    }
    if (profile->state == profiles::ProfileState::Removing) {
        return fail(ErrorKind::Busy,
                    fmt::format("history sync refused for profile {}: profile is being removed", profile_id));
    }
    return {};
}

boost::asio::awaitable<Result<HistorySyncSummary>> run_history_sync_once(AppHandle& app, HistorySyncConfig config) {
    auto pool_found = shared_pool(app);
    if (!pool_found) co_return fail(std::move(pool_found).error());
    database::DbPool& pool = **pool_found;
    // Holds references to the pool and to this coroutine's config, and runs up to three times:
    // once below and once under the lock in each attempt.
    std::function<Result<void>()> check = [&pool, &config] {
        return pool.with_connection([&](database::Db& db) { return ensure_profile_can_sync(db, config.profile_id); });
    };
    // Checked before the string is fetched too, so a refused profile costs no request.
    if (auto allowed = check(); !allowed) co_return fail(std::move(allowed).error());

    auto const scope = history_sync_scope(config);
    auto* pulled = pulled_scopes(app);
    bool const pulled_before = pulled != nullptr && [&] {
        std::lock_guard lock(pulled->mutex);
        return pulled->scopes.contains(scope);
    }();
    auto const pull_from = pulled_before ? PullFrom::Cursors : PullFrom::Start;
    // A pull from version 0 sees every row; later runs look below the cursors at the cadence.
    auto const started_ms = steady_ms();
    bool const check_below = pulled_before && [&] {
        std::lock_guard lock(pulled->mutex);
        auto const last = pulled->checked_at.find(scope);
        return last == pulled->checked_at.end() || started_ms - last->second >= g_below_cursor_check_every_ms.load();
    }();
    PulledDeletions deletions;
    RemoteStep<nlohmann::json> step = [&pool, &config, &scope, pull_from, check_below,
                                       &deletions](RemoteClient& client) -> Result<nlohmann::json> {
        // Clears what a failed first attempt collected, so a second one starts empty.
        deletions = {};
        auto summary = TRY(sync_steps(pool, client, config, scope, pull_from, check_below, deletions));
        // The locked helper passes JSON results, so the summary travels in that form and is
        // rebuilt at the end.
        return nlohmann::json(summary);
    };
    // The retry pass after the run sends as these, read now: no keyring call is made under the lock.
    auto bearers = co_await erasure::read_memory_erase_bearers(app);
    auto attempt = co_await with_remote_client_locked(app, config, check, step);
    auto& done = *attempt.result;
    // Pulled deletions queued the index clean-ups of what they removed: worked off whatever the
    // run's outcome, so a failure after the pull (or a second attempt) leaves nothing searchable.
    co_await erasure::work_off_index_cleanups(app);
    if (!done) {
        sync_log().warn("[HistorySync] sync failed for profile {}: {}", config.profile_id,
                        unicode::cut_to_scalars(done.error().message, kLoggedErrorScalars));
        co_return fail(std::move(done).error());
    }
    // Reached on success alone: a scope whose first run failed stays unmarked and pulls from the
    // start again next time.
    if (pulled != nullptr) {
        std::lock_guard lock(pulled->mutex);
        pulled->scopes.insert(scope);
        // The time is renewed when this run covered the rows below the cursors, by a full pull or
        // by the extra look. Renewing it on other runs would push the next look further and
        // further away.
        if (!pulled_before || check_below) pulled->checked_at[scope] = started_ms;
    }
    // This is the guard from the run itself, still held, so no other sync gets in between the run
    // and these retries.
    if (attempt.guard) {
        co_await erasure::retry_pending_memory_erases(app, vendor_api_origin(), bearers, history_sync_lock(app),
                                                      *attempt.guard);
    }
    auto const& json = *done;
    co_return HistorySyncSummary{
        .pushed = json.at("pushed").get<std::uint64_t>(),
        .pulled = json.at("pulled").get<std::uint64_t>(),
        .backfilled = json.at("backfilled").get<std::uint64_t>(),
        .queued = json.at("queued").get<std::uint64_t>(),
        .conflicts = json.at("conflicts").get<std::uint64_t>(),
    };
}

// Packs the separate arguments into a config and runs once; an absent exclusion list counts as an
// empty one, so no conversation is left out.
boost::asio::awaitable<Result<HistorySyncSummary>> history_sync_run_now(
    AppHandle& app, std::string profile_id, std::string project_id, std::string branch_id, std::string database_name,
    std::optional<std::vector<std::string>> excluded_conversation_ids) {
    HistorySyncConfig config{
        .profile_id = std::move(profile_id),
        .project_id = std::move(project_id),
        .branch_id = std::move(branch_id),
        .database_name = std::move(database_name),
        .excluded_conversation_ids = excluded_conversation_ids.value_or(std::vector<std::string>{}),
    };
    auto done = co_await run_history_sync_once(app, std::move(config));
    co_return done;
}

}  // namespace tavro::sync
