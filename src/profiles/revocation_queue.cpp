/*
 * Keeps a ledger of owed vendor revocations in the settings store and settles it over the network.
 * Changes go through change_ledger, which loads, edits and saves under one mutex; plain reads do
 * without it. drain_pending works on a snapshot, calls settle entry by entry, collects what is
 * finished and at the end removes exactly those entries from a freshly read ledger. It leaves a
 * profile's credentials alone while entries remain, because the settlement requests need them, and
 * then hands the profile to release_retry_credentials. SharedConnectionProfileRecords answers the
 * profile lookups and holds callers back until a database pool is known.
 */
#include "profiles/revocation_queue.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "profiles/profile_removal.hpp"
#include "profiles/profiles.hpp"
#include "profiles/vendor_revocations.hpp"

namespace asio = boost::asio;

namespace tavro::revocation_queue {

namespace {

log::Logger& revocation_log() {
    static auto& instance = log::get("profiles");
    return instance;
}

// Marks a parse failure as Corrupt and keeps the reader's text at the end of the message, so
// callers can tell a damaged ledger from a store that would not open.
Error invalid_ledger(Error error) {
    return Error{fmt::format("Pending revocation ledger was invalid: {}", error.message), ErrorKind::Corrupt,
                 std::nullopt};
}

Result<std::shared_ptr<StoreFile>> settings_store(AppHandle const& app) { return app.stores().open(kSettingsStore); }

// A missing key means nothing was ever queued and gives an empty ledger. A value that does not
// parse is an error instead: taken as empty, it would be overwritten by the next change and the
// owed revocations lost.
Result<RevocationLedger> ledger_of(StoreFile const& store) {
    auto value = store.get(kLedgerKey);
    if (!value) return RevocationLedger{};
    auto ledger = parse_ledger(*value);
    if (!ledger) return fail(invalid_ledger(std::move(ledger).error()));
    return ledger;
}

// The one lock of every read-modify-write of the ledger. The queue is the ledger's only writer,
// so holding it across read, change and save keeps concurrent changes from overwriting each other.
std::mutex& ledger_mutex() {
    static std::mutex mutex;
    return mutex;
}

// `change` answers whether anything is to be written; the ledger is saved only then.
template <class F>
Result<void> change_ledger(AppHandle const& app, F&& change) {
    // std::mutex is not recursive, so `change` must not call anything that comes back here, such
    // as enqueue or clear_profile. The lock is also held across file I/O.
    std::lock_guard lock(ledger_mutex());
    auto store = TRY(settings_store(app));
    auto ledger = TRY(ledger_of(*store));
    // An error from opening, parsing or `change` itself returns before set(), so the stored ledger
    // stays as it was.
    bool const write = TRY(change(ledger));
    if (!write) return {};
    store->set(std::string(kLedgerKey), ledger_json(ledger));
    return store->save();
}

// Audit failures never change an outcome.
void audit(AppHandle const& app, std::string_view profile_id, std::string_view event, std::string_view detail) {
    auto const appended = identity_audit::append(app, profile_id, event, detail);
    if (!appended)
        revocation_log().debug("[profiles] Identity audit entry {} not written: {}", event, appended.error().message);
}

// Runs `job` off the coroutine's thread and resumes with its result. Callers pass lambdas that
// capture locals by reference; that works because they await the result at once, which keeps those
// locals alive in the suspended frame while the job runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppHandle& app, F job) {
    auto done = co_await run_blocking(app.runtime(), std::move(job));
    co_return done;
}

// Computes now - created_at clamped to the int64 range, since created_at comes from a stored file
// and signed overflow is undefined. With created_at = -5 and now = kMax - 3 the difference would
// be kMax + 2; the first test sees now > kMax - 5 and returns kMax. A created_at in the future
// gives a negative age, which drain_pending treats as not expired.
std::int64_t age_seconds(std::int64_t now, std::int64_t created_at) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (created_at < 0 && now > kMax + created_at) return kMax;
    // The mirror case: created_at = 5 and now = kMin + 3 would give kMin - 2, so kMin is returned.
    if (created_at > 0 && now < kMin + created_at) return kMin;
    return now - created_at;
}

// Drains never overlap; the maintenance task runs one at a time, and this keeps it so.
AsyncMutex& drain_lock() {
    static AsyncMutex lock;
    return lock;
}

// The same on the blocking pool: the audit log is file I/O under a process-wide lock.
asio::awaitable<void> audit_off(AppHandle& app, std::string profile_id, std::string event, std::string detail) {
    (void)co_await blocking(app, [&]() -> Result<void> {
        // The strings are by-value parameters held in the coroutine frame, so the job may read
        // them by reference from another thread.
        audit(app, profile_id, event, detail);
        return {};
    });
}

}  // namespace

// Takes no ledger lock, so the result is a snapshot that may be outdated at once. Code that wants
// to write back a change must go through change_ledger, not through this and write_ledger.
Result<RevocationLedger> read_ledger(AppHandle const& app) {
    auto store = TRY(settings_store(app));
    return ledger_of(*store);
}

// Replaces the whole ledger with the caller's, including anything queued since that one was built.
// The stored ledger must still parse first, so a corrupt one makes this fail and is not replaced.
Result<void> write_ledger(AppHandle const& app, RevocationLedger const& ledger) {
    return change_ledger(app, [&](RevocationLedger& current) -> Result<bool> {
        current = ledger;
        return true;
    });
}

Result<void> enqueue(AppHandle const& app, std::vector<PendingRevocation> const& entries) {
    if (entries.empty()) return {};
    return change_ledger(app, [&](RevocationLedger& ledger) -> Result<bool> {
        for (auto const& incoming : entries) {
            // Checks the ledger as it grows, so a duplicate within `entries` is caught too: the
            // same target given with created_at 100 and then 200 is added once, with 100. Keeping
            // the earlier time also means that queuing again does not postpone the expiry.
            bool const owed = std::any_of(ledger.pending.begin(), ledger.pending.end(),
                                          [&](auto const& queued) { return queued.same_revocation(incoming); });
            if (owed) continue;
            audit(app, incoming.profile_id, "profile_revocation_queued", target_label(incoming.target));
            ledger.pending.push_back(incoming);
        }
        return true;
    });
}

Result<bool> has_pending(AppHandle const& app, std::string_view profile_id) {
    auto const ledger = TRY(read_ledger(app));
    return std::any_of(ledger.pending.begin(), ledger.pending.end(),
                       [&](auto const& entry) { return entry.profile_id == profile_id; });
}

Result<void> clear_profile(AppHandle const& app, std::string_view profile_id) {
    // Set inside the callback but read after change_ledger has returned, so the completion is
    // audited with the ledger lock released, and not at all when the save failed.
    bool removed = false;
    TRY(change_ledger(app, [&](RevocationLedger& ledger) -> Result<bool> {
        auto const before = ledger.pending.size();
        std::erase_if(ledger.pending, [&](auto const& entry) { return entry.profile_id == profile_id; });
        removed = ledger.pending.size() != before;
        return removed;
    }));
    if (removed) audit(app, profile_id, "profile_revocation_completed", "removal settled every queued revocation");
    return {};
}

// Either token is enough, and the refresh token is looked up only when there is no access token. A
// store error is passed on, not turned into false, because drain_pending drops an entry for good
// on false.
Result<bool> can_authenticate(AppHandle const& app, std::string_view profile_id) {
    for (auto kind : {ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken}) {
        auto const stored = TRY(credential_store::get_profile_credential(app, profile_id, kind));
        if (stored) return true;
    }
    return false;
}

ProfileRecords::~ProfileRecords() = default;

// Locks the fresh gate before anyone can wait on it, then opens it at once if a pool is already
// registered. m_gate must stay declared before m_gate_hold, since members are initialised in
// declaration order.
SharedConnectionProfileRecords::SharedConnectionProfileRecords(AppHandle& app)
    : m_app(app), m_gate_hold(m_gate.try_lock()) {
    adopt_registered_pool();
}

SharedConnectionProfileRecords::~SharedConnectionProfileRecords() = default;

void SharedConnectionProfileRecords::set_pool(std::shared_ptr<database::DbPool> pool) {
    std::optional<AsyncMutex::Guard> hold;
    {
        std::lock_guard lock(m_mutex);
        // The first pool wins; a null pool is ignored and leaves the gate closed.
        if (m_pool || !pool) return;
        m_pool = std::move(pool);
        // Moves the guard out under m_mutex but releases it after the block, so a resumed waiter
        // that goes on to read m_pool does not run into a mutex this call still holds. The pool is
        // stored first, so whoever passes the gate finds it.
        hold.swap(m_gate_hold);
    }
    if (hold) hold->unlock();
}

// Called from the constructor and again before each wait, so a pool registered later is picked up
// without a call to set_pool. Repeating it is harmless, as set_pool keeps the first pool.
void SharedConnectionProfileRecords::adopt_registered_pool() {
    if (!m_app.has_states()) return;
    if (auto registered = m_app.states().shared<database::DbPool>()) set_pool(std::move(*registered));
}

asio::awaitable<void> SharedConnectionProfileRecords::wait_until_ready() {
    // The application registers its pool before any drain starts; only a lookup made earlier
    // waits for the hand-over.
    adopt_registered_pool();
    // The gate is passed, not kept: unlocking at once lets the next waiter through, and after the
    // hand-over each later call goes straight on.
    auto passed = co_await m_gate.lock();
    passed.unlock();
}

asio::awaitable<Result<bool>> SharedConnectionProfileRecords::exists(std::string profile_id) {
    co_await wait_until_ready();
    std::shared_ptr<database::DbPool> pool;
    {
        std::lock_guard lock(m_mutex);
        // Copies the shared_ptr so that m_mutex is not held across the co_await and the pool
        // outlives the blocking job.
        pool = m_pool;
    }
    if (!pool) co_return fail(ErrorKind::Unavailable, "the shared database connection is not open");
    auto found = co_await blocking(m_app, [&]() -> Result<bool> {
        return pool->with_connection([&](database::Db& db) -> Result<bool> {
            auto profile = TRY(profiles::get_profile(db, profile_id));
            return profile.has_value();
        });
    });
    co_return found;
}

asio::awaitable<Result<void>> SharedConnectionProfileRecords::journal_session_revoked(std::string profile_id,
                                                                                      std::int64_t created_at) {
    co_await wait_until_ready();
    std::shared_ptr<database::DbPool> pool;
    {
        std::lock_guard lock(m_mutex);
        pool = m_pool;
    }
    if (!pool) co_return fail(ErrorKind::Unavailable, "the shared database connection is not open");
    auto journaled = co_await blocking(m_app, [&]() -> Result<void> {
        return pool->with_connection([&](database::Db& db) -> Result<void> {
            auto const profile = TRY(profiles::get_profile(db, profile_id));
            // A missing profile, or one not under removal, is success with nothing written, so
            // drain_pending still counts the settled session as finished.
            if (!profile || profile->state != profiles::ProfileState::Removing) return {};
            return profiles::journal_step(db, profile_id, profiles::kSessionRevokedPrecise, created_at);
        });
    });
    co_return journaled;
}

// Does not look at the ledger itself: the caller must know that nothing is owed for the profile
// any more, or the remaining entries lose the tokens they need. A failed lookup is returned as an
// error and deletes nothing.
asio::awaitable<Result<void>> release_retry_credentials(AppHandle& app, ProfileRecords& records,
                                                        std::string profile_id) {
    auto looked_up = co_await records.exists(profile_id);
    bool const exists = CO_TRY(std::move(looked_up));
    if (exists) co_return Result<void>{};
    auto deleted =
        co_await blocking(app, [&] { return credential_store::delete_profile_credentials(app, profile_id); });
    CO_TRY(std::move(deleted));
    auto auditing = audit_off(app, profile_id, "profile_revocation_credentials_released", "queued revocations settled");
    co_await std::move(auditing);
    co_return Result<void>{};
}

// Performs one vendor request chain for one entry and leaves the ledger alone; removing the entry
// is the caller's job. `entry` is taken by value, so the pointers from get_if stay valid across
// the awaits.
asio::awaitable<Result<void>> settle(AppHandle& app, PendingRevocation entry, std::string api_base,
                                     std::chrono::milliseconds time_limit) {
    auto executor = co_await asio::this_coro::executor;
    auto created = http::HttpClient::create(executor);
    auto client = CO_TRY(std::move(created));
    Result<void> settled;
    if (auto const* key = std::get_if<ApiKeyTarget>(&entry.target)) {
        // The vendor call takes a list of keys, while the ledger holds one entry per key, so that
        // each key can succeed or be deferred by itself.
        std::vector<std::string> key_ids{key->key_id};
        settled = co_await profiles::revoke_workspace_api_keys(app, *client, entry.profile_id, key->org_id,
                                                               std::move(key_ids), std::move(api_base), time_limit);
    } else if (auto const* session = std::get_if<DeviceSessionTarget>(&entry.target)) {
        settled = co_await profiles::revoke_device_session(app, *client, entry.profile_id, std::move(api_base),
                                                           session->session_id, time_limit);
    } else {
        settled =
            co_await profiles::revoke_account_sessions(app, *client, entry.profile_id, std::move(api_base), time_limit);
    }
    co_return settled;
}

asio::awaitable<Result<void>> drain_pending(AppHandle& app, ProfileRecords& records, Clock const& clock) {
    // Held until the coroutine ends, network requests included. Enqueues are not blocked by it,
    // since they take only ledger_mutex.
    auto serialised = co_await drain_lock().lock();
    std::int64_t const now_ms = clock.now_ms();
    if (now_ms < 0) {
        co_return fail(ErrorKind::Internal, fmt::format("system clock is before Unix epoch: {} ms", -now_ms));
    }
    // Whole seconds, the unit of created_at: 1,999 ms becomes 1.
    std::int64_t const now = now_ms / 1000;

    // From here the loop works on this snapshot. The ledger is written once, after the loop, so an
    // early error return leaves every entry stored and the next drain takes them up again, settled
    // ones included.
    auto read = co_await blocking(app, [&] { return read_ledger(app); });
    auto ledger = CO_TRY(std::move(read));
    if (ledger.pending.empty()) co_return Result<void>{};

    std::set<std::string> touched;
    for (auto const& entry : ledger.pending)
        touched.insert(entry.profile_id);

    std::vector<PendingRevocation> finished;  // settled or dropped: removed at the end
    std::size_t deferred = 0;
    std::string const api_base = vendor_api_origin();
    for (auto const& entry : ledger.pending) {
        std::string_view const label = target_label(entry.target);
        // Checked before any credential or network access. 604,800 seconds are seven days: an
        // entry aged exactly that is dropped, one aged 604,799 is still tried.
        if (age_seconds(now, entry.created_at) >= kMaxAgeSeconds) {
            auto auditing = audit_off(app, entry.profile_id, "profile_revocation_expired", std::string(label));
            co_await std::move(auditing);
            finished.push_back(entry);
            continue;
        }
        auto checked = co_await blocking(app, [&] { return can_authenticate(app, entry.profile_id); });
        // A credential store that cannot be read ends the whole drain here, since "unknown" must
        // not be handled as "cannot authenticate" and drop the entry.
        bool const can = CO_TRY(std::move(checked));
        if (!can) {
            auto auditing = audit_off(app, entry.profile_id, "profile_revocation_unrevokable", std::string(label));
            co_await std::move(auditing);
            finished.push_back(entry);
            continue;
        }
        auto settled = co_await settle(app, entry, api_base);
        // The journal step comes after the vendor's success and before the entry counts as
        // finished. If it fails, `settled` becomes that error and the entry falls through to the
        // deferred branch below.
        if (settled && std::holds_alternative<DeviceSessionTarget>(entry.target)) {
            auto journaling = records.journal_session_revoked(entry.profile_id, now);
            settled = co_await std::move(journaling);
        }
        if (settled) {
            auto auditing = audit_off(app, entry.profile_id, "profile_revocation_completed", std::string(label));
            co_await std::move(auditing);
            finished.push_back(entry);
            continue;
        }
        revocation_log().warn("[profiles] Queued revocation deferred: {}", settled.error().message);
        auto auditing = audit_off(app, entry.profile_id, "profile_revocation_deferred", std::string(label));
        co_await std::move(auditing);
        // A deferred entry is not added to `finished`, so it stays in the ledger, and the loop
        // goes on with the next one.
        ++deferred;
    }

    // Profiles whose last entry this drain settled may have their credentials released; that needs
    // the database, so wait for it before the ledger changes on disk.
    bool const may_release = std::any_of(touched.begin(), touched.end(), [&](std::string const& profile) {
        return std::none_of(ledger.pending.begin(), ledger.pending.end(), [&](auto const& entry) {
            return entry.profile_id == profile && std::find(finished.begin(), finished.end(), entry) == finished.end();
        });
    });
    if (may_release) co_await records.wait_until_ready();

    RevocationLedger after;
    auto written = co_await blocking(app, [&] {
        return change_ledger(app, [&](RevocationLedger& current) -> Result<bool> {
            // Only what this drain finished goes; whatever was queued meanwhile stays.
            std::erase_if(current.pending, [&](auto const& entry) {
                // Compares whole entries, created_at included, so the same target queued anew with
                // another time is not mistaken for the finished one.
                return std::find(finished.begin(), finished.end(), entry) != finished.end();
            });
            // Keeps the ledger as saved, with entries queued during the drain, for the release
            // decision below.
            after = current;
            return true;
        });
    });
    CO_TRY(std::move(written));

    for (auto const& profile : touched) {
        bool const still_owed = std::any_of(after.pending.begin(), after.pending.end(),
                                            [&](auto const& entry) { return entry.profile_id == profile; });
        // Uses `after`, not the snapshot: a profile that had a new revocation queued meanwhile
        // keeps its credentials for the next drain.
        if (still_owed) continue;
        auto released = co_await release_retry_credentials(app, records, profile);
        CO_TRY(std::move(released));
    }
    // Reported last, when the finished entries are already removed and the releases done, so this
    // error means "some remain", not "nothing happened".
    if (deferred > 0)
        co_return fail(ErrorKind::Unavailable, fmt::format("{} queued revocation(s) are still pending", deferred));
    co_return Result<void>{};
}

}  // namespace tavro::revocation_queue
