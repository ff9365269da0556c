#pragma once
// The revocations a removed profile still owes the vendor (workspace API keys, its device session,
// all of its account's sessions), kept in "settings.json" under "pending_profile_revocations" and
// settled later with the profile's own retained credentials. Once nothing is owed for a profile
// whose record is gone, its retained credentials are deleted.
//
// Every read-modify-write of the ledger runs under the settings store's lock (StoreFile::update),
// so an enqueue or a clear never overwrites another change. A drain reads the ledger, settles
// entries over the network without any lock, and at its end re-reads the ledger and removes only
// the entries it settled or dropped: an entry queued meanwhile survives the drain.
//
// Threads: enqueue, has_pending, clear_profile, can_authenticate and the ledger reads are plain
// blocking calls (settings file, keyring); call them from the blocking pool or the dispatcher's thread,
// never with the credential-store mutation lock held. settle and drain_pending run on the run-time.
// Every failure is a plain message for the caller to log; nothing here emits events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "profiles/revocation_ledger.hpp"

namespace tavro {

class AppHandle;

namespace database {
class DbPool;
}

namespace revocation_queue {

inline constexpr std::string_view kLedgerKey = "pending_profile_revocations";
// An entry this old (in seconds) or older is dropped instead of settled.
inline constexpr std::int64_t kMaxAgeSeconds = 604'800;
// Each settlement request's limit, so a vendor that never answers cannot stall the maintenance task.
inline constexpr std::chrono::milliseconds kSettleRequestTimeLimit{30'000};

// "Pending revocation ledger was invalid: {}" or the store's own error; a missing key is empty.
Result<RevocationLedger> read_ledger(AppHandle const& app);
Result<void> write_ledger(AppHandle const& app, RevocationLedger const& ledger);

// Appends the entries not already owed (same revocation), auditing each one queued, and writes
// the ledger (also when all were duplicates). An empty list touches nothing.
Result<void> enqueue(AppHandle const& app, std::vector<PendingRevocation> const& entries);
Result<bool> has_pending(AppHandle const& app, std::string_view profile_id);
// Removes every entry of the profile; writes and audits only when one was there.
Result<void> clear_profile(AppHandle const& app, std::string_view profile_id);
// Whether the profile still holds an access token or a refresh token.
Result<bool> can_authenticate(AppHandle const& app, std::string_view profile_id);

// Whether a removed profile's record still exists. The start-up drain can run before the shared
// database connection is open, so a lookup may first have to wait for it.
class ProfileRecords {
public:
    virtual ~ProfileRecords();
    // Suspends until exists() can answer.
    virtual boost::asio::awaitable<void> wait_until_ready() = 0;
    virtual boost::asio::awaitable<Result<bool>> exists(std::string profile_id) = 0;
    // A device session the queue revoked for a profile under removal is journaled as that removal's
    // "session_revoked_precise" step, so its resume never asks again: with the id purged it would
    // find only a token and sign the whole account out. Nothing for a profile in any other state.
    virtual boost::asio::awaitable<Result<void>> journal_session_revoked(std::string profile_id,
                                                                         std::int64_t created_at) = 0;
};

// The application's lookup on the shared connection ("DB mutex poisoned: {}" and database errors
// are returned as they come). It takes the DbPool registered in the app's state registry; while
// none is registered (and none was handed in with set_pool), wait_until_ready() suspends.
class SharedConnectionProfileRecords final : public ProfileRecords {
public:
    explicit SharedConnectionProfileRecords(AppHandle& app);
    ~SharedConnectionProfileRecords() override;

    // When the shared connection is open and not registered; the first pool stays. Wakes every waiter.
    void set_pool(std::shared_ptr<database::DbPool> pool);

    boost::asio::awaitable<void> wait_until_ready() override;
    boost::asio::awaitable<Result<bool>> exists(std::string profile_id) override;
    boost::asio::awaitable<Result<void>> journal_session_revoked(std::string profile_id,
                                                                 std::int64_t created_at) override;

    // Tasks suspended until the connection is handed over.
    std::size_t waiting() const { return m_gate.waiter_count(); }

private:
    void adopt_registered_pool();

    AppHandle& m_app;
    AsyncMutex m_gate;  // held until a pool is known: waiting for it is waiting for the connection
    std::optional<AsyncMutex::Guard> m_gate_hold;
    std::mutex m_mutex;
    std::shared_ptr<database::DbPool> m_pool;
};

// Deletes the profile's credentials once its record is gone (auditing
// "profile_revocation_credentials_released"); does nothing while the record exists.
boost::asio::awaitable<Result<void>> release_retry_credentials(AppHandle& app, ProfileRecords& records,
                                                               std::string profile_id);

// One revocation at the vendor (api_base: scheme and host). Each request has `time_limit`.
boost::asio::awaitable<Result<void>> settle(AppHandle& app, PendingRevocation entry, std::string api_base,
                                            std::chrono::milliseconds time_limit = kSettleRequestTimeLimit);

// Settles the ledger one entry at a time against the build's vendor API: expired and unrevokable
// entries are dropped, settled ones removed, failed ones kept ("{} queued revocation(s) are still
// pending"). A settled device session is journaled through `records` first (waiting for it); an
// entry whose journal fails stays owed. Before the ledger is written it waits for `records` when some profile's
// credentials may be released, so a drain cut short by an exit while it waits has removed nothing. Drains never
// overlap.
boost::asio::awaitable<Result<void>> drain_pending(AppHandle& app, ProfileRecords& records,
                                                   Clock const& clock = system_clock());

}  // namespace revocation_queue
}  // namespace tavro
