#pragma once
// The credential lease manager: issues a short-lived vendor key per agent session, keeps it behind
// a broker route, renews it before it runs out, revokes it when the session, its profile or the
// process ends, and keeps the routes' hosted-MCP tokens current. One shared object, registered as
// shared state at start-up; every operation is a coroutine on the run-time.
//
// Locks: the lease lock (an AsyncMutex) is held across the vendor calls of issuing, renewal,
// revocation and the start-up reaper, and is the only guard of the ledger file. The table of live
// leases and the revocation counters have mutexes of their own, held for one lookup or update.
// Ledger and audit file work runs on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/forward.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "leases/active_lease.hpp"
#include "leases/credential_broker.hpp"
#include "leases/lease_ledger.hpp"
#include "leases/lease_rules.hpp"

namespace tavro {
class AppHandle;
class Clock;
class TimerSource;
namespace http {
class HttpClient;
}
}  // namespace tavro

namespace tavro::leases {

struct LeaseManagerConfig {
    std::string api_base;                                 // the vendor's https origin, no trailing "/"
    std::chrono::milliseconds vendor_time_limit{10'000};  // each vendor call of the manager
    std::chrono::milliseconds startup_poll{10};
    Clock const* clock = nullptr;   // the renewal due test; the system clock when null
    TimerSource* timers = nullptr;  // maintenance waits and the start-up poll; steady when null
    std::function<std::chrono::steady_clock::time_point()> monotonic;  // maintenance deadlines
    std::function<std::chrono::nanoseconds()> interval;                // jittered 900 s when empty
};

// The vendor API origin of core/service_urls, and the defaults above.
LeaseManagerConfig default_lease_manager_config();

// The ids of the agent sessions still running; none when that cannot be known now.
using LiveSessionSource = std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>(AppHandle&)>;

class CredentialLeaseManager {
public:
    // Never fails: without a broker no lease is issued and the maintenance worker ends at once.
    static std::shared_ptr<CredentialLeaseManager> create(boost::asio::any_io_executor const& executor,
                                                          std::shared_ptr<PublisherCredentialBroker> broker,
                                                          LeaseManagerConfig config = default_lease_manager_config());
    ~CredentialLeaseManager();
    CredentialLeaseManager(CredentialLeaseManager const&) = delete;
    CredentialLeaseManager& operator=(CredentialLeaseManager const&) = delete;

    PublisherCredentialBroker* broker() const { return m_broker.get(); }

    // The page's CredentialLease, or the error text.
    boost::asio::awaitable<Result<nlohmann::ordered_json>> create_lease(AppHandle& app, std::string profile_id,
                                                                        std::string session_id);
    boost::asio::awaitable<Result<ApiKeyCreated>> create_remote_key(AppHandle& app, std::string profile_id,
                                                                    std::string org_id, std::string session_id);

    // One DELETE at the vendor with the record's profile sign-in.
    boost::asio::awaitable<Result<void>> revoke_remote_key(AppHandle& app, LeaseLedgerEntry record);
    boost::asio::awaitable<Result<void>> persist_or_revoke(AppHandle& app, LeaseLedgerEntry record,
                                                           std::string_view what);
    // The caller holds the lease lock. The ledger keeps exactly the keys still owed.
    boost::asio::awaitable<Result<void>> revoke_records_locked(AppHandle& app, std::vector<LeaseLedgerEntry> records);
    boost::asio::awaitable<Result<void>> revoke_lease(AppHandle& app, std::string session_id);
    boost::asio::awaitable<Result<void>> revoke_profile(AppHandle& app, std::string profile_id);
    boost::asio::awaitable<Result<void>> revoke_all(AppHandle& app);

    boost::asio::awaitable<Result<nlohmann::ordered_json>> renew_lease(
        AppHandle& app, std::string session_id, std::optional<std::uint64_t> expected_generation);
    // A due lease whose session is gone is revoked, not renewed; when the source cannot say which
    // sessions run, nothing is renewed in that pass. Without a source every due lease is renewed.
    boost::asio::awaitable<void> renew_due_leases(AppHandle& app);
    void set_live_session_source(LiveSessionSource source);

    boost::asio::awaitable<void> refresh_active_oauth_tokens(AppHandle& app);
    boost::asio::awaitable<bool> recover_refused_mcp_oauth(AppHandle& app, std::string profile_id,
                                                           std::string session_id);
    void set_profile_oauth_token(std::string_view profile_id, std::optional<std::string_view> token);
    boost::asio::awaitable<void> refresh_profile_oauth(AppHandle& app, std::string profile_id);

    // Records from before workspace profiles become records of that profile; the file is written
    // only when one changed.
    boost::asio::awaitable<Result<void>> assign_legacy_ledger_profile(AppHandle& app, std::string profile_id,
                                                                      std::string org_id);

    // The worker: passes on schedule and the broker's recovery requests, until the channel closes.
    boost::asio::awaitable<void> run_maintenance(AppHandle& app);
    // Every ledger record of earlier runs settled; clears startup_pending on every path.
    boost::asio::awaitable<Result<void>> startup_reaper(AppHandle& app);

    void set_startup_pending(bool pending) { m_startup_pending->store(pending); }
    bool startup_pending() const { return m_startup_pending->load(); }

    void note_revocation_request(std::string_view session_id) { m_revocations.note(session_id); }
    std::uint64_t revocations_requested(std::string_view session_id) const { return m_revocations.count(session_id); }

    std::optional<UpstreamFault> last_upstream_fault(std::string_view session_id) const;
    // Live leases of that profile; of every profile that has one.
    std::size_t active_sessions(std::string_view profile_id) const;
    // The session ids of that profile's live leases, in session-id order; the lock is held only
    // while they are copied.
    std::vector<std::string> active_profile_session_ids(std::string_view profile_id) const;
    std::map<std::string, std::uint64_t> active_session_counts() const;
    std::optional<ActiveLease> active_lease(std::string_view session_id) const;

private:
    CredentialLeaseManager(std::shared_ptr<PublisherCredentialBroker> broker, std::unique_ptr<http::HttpClient> client,
                           Receiver<BrokerRecoveryRequest> recovery, LeaseManagerConfig config);

    boost::asio::awaitable<Result<nlohmann::ordered_json>> issue_locked(AppHandle& app, std::string profile_id,
                                                                        std::string org_id, std::string session_id,
                                                                        std::chrono::steady_clock::time_point started,
                                                                        std::int64_t waited_ms);
    boost::asio::awaitable<Result<nlohmann::ordered_json>> renew_lease_locked(
        AppHandle& app, std::string session_id, std::optional<std::uint64_t> expected_generation);
    boost::asio::awaitable<Result<void>> revoke_taken_locked(AppHandle& app, std::vector<LeaseLedgerEntry> ledger_part,
                                                             std::vector<std::pair<std::string, ActiveLease>> taken);
    // What the record's DELETE settled as.
    enum class Settled { Revoked, Dropped, Deferred };
    boost::asio::awaitable<std::pair<Settled, std::string>> settle_pre_profile_record(AppHandle& app,
                                                                                      LeaseLedgerEntry record);
    boost::asio::awaitable<bool> answer_recovery(AppHandle& app, BrokerRecoveryRequest const& request);
    boost::asio::awaitable<void> maintenance_pass(AppHandle& app);

    std::chrono::steady_clock::time_point monotonic_now() const;
    std::chrono::nanoseconds next_interval() const;
    TimerSource& timers() const;

    std::shared_ptr<PublisherCredentialBroker> m_broker;
    std::unique_ptr<http::HttpClient> m_client;
    LeaseManagerConfig m_config;
    AsyncMutex m_lease_lock;
    mutable std::mutex m_sessions_mutex;
    std::map<std::string, ActiveLease, std::less<>> m_sessions;
    RevocationRequests m_revocations;
    LiveSessionSource m_live_sessions;  // under m_sessions_mutex
    std::shared_ptr<std::atomic<bool>> m_startup_pending = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_recovery_mutex;
    std::optional<Receiver<BrokerRecoveryRequest>> m_recovery;
};

// The start-up task: the reaper, the queued profile revocations, then the maintenance worker.
boost::asio::awaitable<void> run_lease_startup_task(AppHandle& app, std::shared_ptr<CredentialLeaseManager> manager);

}  // namespace tavro::leases
