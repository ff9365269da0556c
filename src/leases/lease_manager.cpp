/*
 * Issues, renews and revokes the vendor API keys behind agent sessions, keeping three places in
 * step: the broker's routes, the in-memory session map and the durable ledger. A new key is
 * created remotely, recorded in the ledger, put on a route and only then entered in the map;
 * revocation cuts the route first and deletes the remote key last. The asynchronous lease lock
 * covers each whole sequence, while the sessions mutex guards just brief map access and is not
 * held across a suspension. Start-up clears the old ledger before any lease is issued, then one
 * worker renews leases and answers the broker's recovery requests.
 */
#include "leases/lease_manager.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "auth/mcp_oauth.hpp"
#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "profiles/profiles.hpp"
#include "profiles/revocation_queue.hpp"

namespace tavro::leases {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

log::Logger& lease_log() {
    static log::Logger& logger = log::get("leases");
    return logger;
}

// The result is a view into the argument, so it must not outlive that text. For "  ab " first is 2
// and last is 3, giving two characters; text of nothing but whitespace gives an empty view, which
// the callers treat as a missing value.
std::string_view lease_trimmed(std::string_view text) {
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Audit failures never fail the operation that writes them.
asio::awaitable<void> lease_audit(AppHandle& app, std::string profile_id, std::string event, std::string detail) {
    // The lambda borrows the coroutine's parameters by reference. They are held by value in the
    // coroutine frame, which stays alive until the awaited work is done, so the borrowed strings
    // remain valid on the other thread.
    auto writing = run_blocking(app.runtime(), [&app, &profile_id, &event, &detail] {
        return identity_audit::append(app, profile_id, event, detail);
    });
    (void)co_await std::move(writing);
}

asio::awaitable<Result<CredentialLeaseLedger>> lease_read_ledger(AppHandle& app) {
    auto reading = run_blocking(app.runtime(), [&app] { return read_ledger(app.stores()); });
    co_return co_await std::move(reading);
}

asio::awaitable<Result<void>> lease_write_ledger(AppHandle& app, CredentialLeaseLedger ledger) {
    auto writing = run_blocking(app.runtime(), [&app, &ledger] { return write_ledger(app.stores(), ledger); });
    co_return co_await std::move(writing);
}

asio::awaitable<Result<void>> lease_append_record(AppHandle& app, LeaseLedgerEntry entry) {
    auto writing = run_blocking(app.runtime(), [&app, &entry] { return append_ledger_record(app.stores(), entry); });
    co_return co_await std::move(writing);
}

// Gives the profile only when it is Ready. The other outcomes keep distinct kinds: no database
// pool is Unavailable, a missing row is NotFound, and any other state is InvalidInput.
// create_lease calls this both before and after its wait, since the state can change in between.
asio::awaitable<Result<profiles::Profile>> lease_ready_profile(AppHandle& app, std::string profile_id) {
    auto pool = app.states().get<database::DbPool>();
    if (!pool) co_return fail(ErrorKind::Unavailable, pool.error().message);
    database::DbPool* shared = *pool;
    auto loading = run_blocking(app.runtime(), [shared, &profile_id]() -> Result<std::optional<profiles::Profile>> {
        return shared->with_connection(
            [&profile_id](database::Db& db) { return profiles::get_profile(db, profile_id); });
    });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(loaded.error().kind, loaded.error().message);
    if (!*loaded) co_return fail(ErrorKind::NotFound, "Profile not found");
    if ((*loaded)->state != profiles::ProfileState::Ready)
        co_return fail(ErrorKind::InvalidInput, "Profile must be ready before starting an agent");
    co_return std::move(**loaded);
}

auth::RequestBuilder lease_request(std::string method, std::string url, std::string body,
                                   std::chrono::milliseconds limit) {
    // The builder owns its method, URL and body and copies them into a fresh request at each call,
    // so it can be called again and can outlive this function. An empty body, as in the DELETE
    // calls, sends no content type.
    return [method = std::move(method), url = std::move(url), body = std::move(body), limit] {
        http::Request request;
        request.method = method;
        request.url = url;
        if (!body.empty()) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = body;
        }
        request.timeout_ms = limit.count();
        return request;
    };
}

// The revocation id comes from the reply's id, not from its key_id; the ledger matches records by
// it and the DELETE URL is built from it. A missing expiry is stored as empty text, which keeps
// the record writable.
LeaseLedgerEntry lease_record_of(std::string_view session_id, std::string_view profile_id, std::string_view org_id,
                                 ApiKeyCreated const& created) {
    return LeaseLedgerEntry{.session_id = std::string(session_id),
                            .profile_id = std::string(profile_id),
                            .org_id = std::string(org_id),
                            .key_id = created.key_id,
                            .revoke_id = created.id,
                            .expires_at = created.expires_at.value_or(""),
                            .pending_revocation = false};
}

// Makes an owned copy of the token. Callers build a string_view on that copy, so it has to stay in
// scope until the route call has returned.
std::optional<std::string> lease_token_text(std::optional<Secret> const& token) {
    if (!token) return std::nullopt;
    return std::string(token->expose());
}

}  // namespace

LeaseManagerConfig default_lease_manager_config() {
    LeaseManagerConfig config;
    config.api_base = vendor_api_origin();
    return config;
}

std::shared_ptr<CredentialLeaseManager> CredentialLeaseManager::create(
    asio::any_io_executor const& executor, std::shared_ptr<PublisherCredentialBroker> broker,
    LeaseManagerConfig config) {
    auto [sender, receiver] = make_unbounded_channel<BrokerRecoveryRequest>();
    if (broker) broker->set_recovery_sender(std::move(sender));
    // Without a broker the sender goes here, so the worker finds the channel closed.
    sender = Sender<BrokerRecoveryRequest>();
    // A client that cannot be built does not stop the manager from existing. The pointer stays
    // null, and the methods that need HTTP test it and fail or return early.
    auto client = http::HttpClient::create(executor);
    std::unique_ptr<http::HttpClient> built = client ? std::move(*client) : nullptr;
    return std::shared_ptr<CredentialLeaseManager>(
        new CredentialLeaseManager(std::move(broker), std::move(built), std::move(receiver), std::move(config)));
}

CredentialLeaseManager::CredentialLeaseManager(std::shared_ptr<PublisherCredentialBroker> broker,
                                               std::unique_ptr<http::HttpClient> client,
                                               Receiver<BrokerRecoveryRequest> recovery, LeaseManagerConfig config)
    : m_broker(std::move(broker)),
      m_client(std::move(client)),
      m_config(std::move(config)),
      m_recovery(std::move(recovery)) {}

CredentialLeaseManager::~CredentialLeaseManager() = default;

std::chrono::steady_clock::time_point CredentialLeaseManager::monotonic_now() const {
    // The clock, renewal interval and timers can each be replaced through the config. Time is
    // measured through these helpers so that a replaced clock governs both the lease timings and
    // the worker's deadline.
    return m_config.monotonic ? m_config.monotonic() : std::chrono::steady_clock::now();
}

std::chrono::nanoseconds CredentialLeaseManager::next_interval() const {
    return m_config.interval ? m_config.interval() : jittered_renewal_interval();
}

TimerSource& CredentialLeaseManager::timers() const {
    return m_config.timers != nullptr ? *m_config.timers : steady_timers();
}

std::optional<UpstreamFault> CredentialLeaseManager::last_upstream_fault(std::string_view session_id) const {
    if (!m_broker) return std::nullopt;
    return m_broker->last_upstream_fault(session_id);
}

std::size_t CredentialLeaseManager::active_sessions(std::string_view profile_id) const {
    std::lock_guard lock(m_sessions_mutex);
    return static_cast<std::size_t>(std::count_if(m_sessions.begin(), m_sessions.end(), [&](auto const& entry) {
        return entry.second.profile_id == profile_id;
    }));
}

std::vector<std::string> CredentialLeaseManager::active_profile_session_ids(std::string_view profile_id) const {
    std::vector<std::string> ids;
    std::lock_guard lock(m_sessions_mutex);
    for (auto const& [session_id, lease] : m_sessions)
        if (lease.profile_id == profile_id) ids.push_back(session_id);
    return ids;
}

std::map<std::string, std::uint64_t> CredentialLeaseManager::active_session_counts() const {
    std::map<std::string, std::uint64_t> counts;
    std::lock_guard lock(m_sessions_mutex);
    // The index operator starts a new profile at zero. Sessions a and b of P1 and c of P2 give P1:
    // 2 and P2: 1, and a profile with no session has no entry at all.
    for (auto const& [session_id, lease] : m_sessions)
        ++counts[lease.profile_id];
    return counts;
}

std::optional<ActiveLease> CredentialLeaseManager::active_lease(std::string_view session_id) const {
    // Returns a copy taken under the mutex, so a caller can suspend and still use it. The copy may
    // then be out of date unless the caller holds the lease lock, under which the map's entries
    // are added, replaced and removed.
    std::lock_guard lock(m_sessions_mutex);
    if (auto found = m_sessions.find(session_id); found != m_sessions.end()) return found->second;
    return std::nullopt;
}

// ---- Issuing ----

asio::awaitable<Result<ApiKeyCreated>> CredentialLeaseManager::create_remote_key(AppHandle& app, std::string profile_id,
                                                                                 std::string org_id,
                                                                                 std::string session_id) {
    // Creates the key at the vendor and records nothing locally. Once this succeeds a live key
    // exists, so the caller must either write it to the ledger or revoke it. The organization id
    // is percent-encoded because it becomes one path segment of the URL.
    if (!m_client) co_return fail(ErrorKind::Unavailable, "Request failed: no HTTP client");
    auto const url = fmt::format("{}/organizations/{}/api-keys", m_config.api_base, auth::percent_encode(org_id));
    auto build = lease_request("POST", url, api_key_request_body(profile_id, session_id), m_config.vendor_time_limit);
    auto sending = auth::authenticated_request(app, *m_client, profile_id, std::move(build));
    auto sent = co_await std::move(sending);
    auto response = CO_TRY(std::move(sent));
    if (!http::is_success(response.status)) {
        co_return fail(ErrorKind::Http, fmt::format("Credential lease creation failed with HTTP {}",
                                                    http::status_text(response.status)));
    }
    auto created = read_api_key_created(response.body);
    if (!created) {
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Credential lease creation response was invalid: {}", created.error().message));
    }
    co_return std::move(*created);
}

// Does the checks that need no lock, waits for its turn, then repeats the ones that may have
// changed before handing over to issue_locked. The start time is taken before the waiting, so the
// logged total includes the start-up wait and the lock wait.
asio::awaitable<Result<ordered_json>> CredentialLeaseManager::create_lease(AppHandle& app, std::string profile_id,
                                                                           std::string session_id) {
    if (!is_uuid(profile_id)) co_return fail(ErrorKind::InvalidInput, "profile id must be a UUID");
    auto loading = lease_ready_profile(app, profile_id);
    auto loading_done = co_await std::move(loading);
    auto profile = CO_TRY(std::move(loading_done));
    auto const session = CO_TRY(validate_session_id(session_id));
    auto const started = monotonic_now();
    // Taken before the first wait on start-up or the lock. revoke_lease notes its request before
    // it queues for the lock, so a revoke that arrives while this call waits changes the value
    // compared below, and the lease is cancelled instead of appearing after its own revocation.
    auto const snapshot = revocations_requested(session);
    if (!m_broker) {
        co_return fail(ErrorKind::Unavailable,
                       "The publisher credential broker is unavailable; refusing to issue a lease.");
    }
    // This wait must come before the lease lock is taken. The start-up reaper needs that lock to
    // finish and clear the flag, so polling while holding it would leave both waiting for ever.
    while (startup_pending()) {
        auto polling = timers().sleep_for(m_config.startup_poll);
        auto polling_done = co_await std::move(polling);
        CO_TRY(std::move(polling_done));
    }
    auto locking = m_lease_lock.lock();
    // The guard lives to the end of the coroutine, so the lock also covers issue_locked and the
    // ledger changes made there.
    auto guard = co_await std::move(locking);
    auto const waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - started).count();
    if (revocations_requested(session) != snapshot) {
        co_return fail(ErrorKind::Cancelled,
                       "The session's credential was revoked while its lease waited; no lease was issued.");
    }
    // The first check may be long past by now, and the profile may have left the ready state
    // meanwhile. This one is made under the lock, right before a key would be created; a refusal
    // here is audited as well as returned.
    auto reloading = lease_ready_profile(app, profile_id);
    auto still_ready = co_await std::move(reloading);
    if (!still_ready) {
        auto auditing = lease_audit(app, profile_id, "lease_refused", "profile left ready state before the lease lock");
        co_await std::move(auditing);
        co_return fail(still_ready.error().kind, still_ready.error().message);
    }
    auto issuing = issue_locked(app, profile_id, profile.org_id, session, started, waited_ms);
    co_return co_await std::move(issuing);
}

// The caller must hold the lease lock: the ledger is read and rewritten in several steps, and the
// check for an existing session holds only while no other issue or renewal can run.
asio::awaitable<Result<ordered_json>> CredentialLeaseManager::issue_locked(
    AppHandle& app, std::string profile_id, std::string org_id, std::string session_id,
    std::chrono::steady_clock::time_point started, std::int64_t waited_ms) {
    // An unreadable ledger could not record the new key: refuse before creating one.
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    // Each issue also retries keys whose earlier revocation failed. Only records marked pending
    // are taken, since the unmarked ones may belong to sessions that are still running. A failed
    // retry is logged and does not block the new lease.
    std::vector<LeaseLedgerEntry> pending;
    for (auto const& record : ledger.leases)
        if (record.pending_revocation) pending.push_back(record);
    auto retrying = revoke_records_locked(app, std::move(pending));
    if (auto retried = co_await std::move(retrying); !retried)
        lease_log().warn("[credential-lease] Pending revocation retry failed: {}", retried.error().message);

    // Asking again for the same session and profile returns the lease already held, without a
    // second key. The same session under another profile is refused, because replacing the entry
    // would move a running session to different credentials.
    if (auto existing = active_lease(session_id)) {
        if (existing->profile_id == profile_id) co_return credential_lease_json(session_id, *existing);
        auto auditing = lease_audit(app, profile_id, "lease_refused", "session belongs to another profile");
        co_await std::move(auditing);
        co_return fail(ErrorKind::AlreadyExists, "Credential lease session already belongs to a different profile");
    }

    auto creating = create_remote_key(app, profile_id, org_id, session_id);
    auto creating_done = co_await std::move(creating);
    auto created = CO_TRY(std::move(creating_done));
    auto record = lease_record_of(session_id, profile_id, org_id, created);
    // A key the reply does not let us use, or whose expiry does not read, is revoked rather than
    // left live unrecorded or churned on every pass.
    if (lease_trimmed(created.api_key.expose()).empty() || lease_trimmed(created.id).empty()) {
        // The result is read as an error further down without a test, so validate_created_key has
        // to reject a blank key and a blank id alike. With a blank id there is nothing to name in
        // a DELETE, so the remote revocation is skipped.
        auto const check = validate_created_key(created);
        if (!lease_trimmed(created.id).empty()) {
            auto revoking = revoke_remote_key(app, record);
            (void)co_await std::move(revoking);
        }
        co_return fail(ErrorKind::Corrupt, check.error().message);
    }
    // From here on the key is in the ledger. Later failures must therefore go through
    // revoke_records_locked, which removes the record or marks it pending; calling
    // revoke_remote_key alone would leave a record of a key that is already gone.
    auto persisting = persist_or_revoke(app, record, "credential lease");
    auto persisted = co_await std::move(persisting);
    CO_TRY(std::move(persisted));
    // A missing expiry is handled apart from the general check so that the message can say whether
    // the key was revoked or its revocation was queued.
    if (lease_trimmed(created.expires_at.value_or("")).empty()) {
        auto settling = revoke_records_locked(app, {record});
        auto settled = co_await std::move(settling);
        if (settled)
            co_return fail(ErrorKind::Corrupt, "Credential lease creation response omitted expiry; key was revoked.");
        co_return fail(ErrorKind::Corrupt,
                       fmt::format("Credential lease creation response omitted expiry; key revocation was queued: {}",
                                   settled.error().message));
    }
    // Catches what the earlier tests let through, such as an expiry that is present but cannot be
    // read. Renewal depends on that value, so such a lease must not become active.
    if (auto check = validate_created_key(created); !check) {
        auto settling = revoke_records_locked(app, {record});
        (void)co_await std::move(settling);
        co_return fail(ErrorKind::Corrupt, check.error().message);
    }

    auto token_reading = mcp_oauth::current_access_token(app, profile_id, *m_client);
    auto token = co_await std::move(token_reading);
    auto const token_text = lease_token_text(token);
    // The route is registered before the session enters the map, so a lease found there already
    // has its endpoints and capability. A profile without a hosted-MCP token still gets a route,
    // with no token passed for it.
    auto const endpoints = m_broker->register_route(
        profile_id, session_id, created.api_key,
        token_text ? std::optional<std::string_view>(*token_text) : std::nullopt, created.expires_at.value_or(""));
    ActiveLease lease{.profile_id = profile_id,
                      .org_id = org_id,
                      .key_id = created.key_id,
                      .revoke_id = created.id,
                      .expires_at = created.expires_at.value_or(""),
                      .mcp_url = endpoints.mcp_url,
                      .api_base_url = endpoints.api_base_url,
                      .capability = endpoints.capability};
    {
        std::lock_guard lock(m_sessions_mutex);
        m_sessions.insert_or_assign(session_id, lease);
    }
    auto auditing = lease_audit(app, profile_id, "lease_created", "profile-bound credential route");
    co_await std::move(auditing);
    auto const total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - started).count();
    lease_log().info("[credential-lease] Issued the lease for session {} in {} ms ({} ms waiting for the lease lock)",
                     session_id, total_ms, waited_ms);
    co_return credential_lease_json(session_id, lease);
}

// ---- Revocation ----

// The new key's cleanup record goes to the ledger before the key is used; a key that cannot be
// recorded is revoked at once, so no live key is left that nothing would clean up.
asio::awaitable<Result<void>> CredentialLeaseManager::persist_or_revoke(AppHandle& app, LeaseLedgerEntry record,
                                                                        std::string_view what) {
    // Success means that the record is saved. Both other outcomes are errors even when the
    // emergency revocation works, because the caller must not go on to use a key that is
    // unrecorded or already revoked. Only the message tells the two apart.
    auto appending = lease_append_record(app, record);
    auto appended = co_await std::move(appending);
    if (appended) co_return Result<void>{};
    auto revoking = revoke_remote_key(app, record);
    auto revoked = co_await std::move(revoking);
    if (revoked) {
        co_return fail(ErrorKind::Io,
                       fmt::format("Could not persist {} cleanup record: {}", what, appended.error().message));
    }
    co_return fail(ErrorKind::Io,
                   fmt::format("Could not persist {} cleanup record ({}); emergency revocation failed: {}", what,
                               appended.error().message, revoked.error().message));
}

// Deletes the key at the vendor and leaves the ledger alone, so the caller settles the record. The
// request is signed in as the record's profile and addressed to its organization, which is why a
// record lacking either is refused before anything is sent.
asio::awaitable<Result<void>> CredentialLeaseManager::revoke_remote_key(AppHandle& app, LeaseLedgerEntry record) {
    auto const revoke_id = lease_trimmed(record.revoke_id);
    if (revoke_id.empty()) co_return fail(ErrorKind::InvalidInput, "Credential lease record omitted a revocation id.");
    if (lease_trimmed(record.profile_id).empty() || lease_trimmed(record.org_id).empty()) {
        co_return fail(ErrorKind::InvalidInput, "Credential lease record omitted its owning profile or workspace.");
    }
    if (!m_client) co_return fail(ErrorKind::Unavailable, "Request failed: no HTTP client");
    auto const url = fmt::format("{}/organizations/{}/api-keys/{}", m_config.api_base,
                                 auth::percent_encode(record.org_id), auth::percent_encode(revoke_id));
    auto build = lease_request("DELETE", url, "", m_config.vendor_time_limit);
    auto sending = auth::authenticated_request(app, *m_client, record.profile_id, std::move(build));
    auto sent = co_await std::move(sending);
    auto response = CO_TRY(std::move(sent));
    // A 404 counts as success: the key no longer exists, which is the state wanted. Treating it as
    // a failure would keep the record pending and retry it without end.
    if (http::is_success(response.status) || response.status == 404) co_return Result<void>{};
    co_return fail(ErrorKind::Http,
                   fmt::format("Credential lease revocation failed with HTTP {}", http::status_text(response.status)));
}

// Settles a record that lacks its profile or organization, using the sign-in from before profiles.
// Revoked and Dropped both let the caller remove the record; Deferred keeps it for another try.
// The text explains the outcome and is empty for Revoked.
asio::awaitable<std::pair<CredentialLeaseManager::Settled, std::string>>
CredentialLeaseManager::settle_pre_profile_record(AppHandle& app, LeaseLedgerEntry record) {
    auto signed_in = run_blocking(app.runtime(), [&app]() -> Result<bool> {
        // Either kind of old token is enough to attempt the request. With neither there is no
        // identity to sign it with, and repeating the attempt would not change that, so the record
        // is dropped.
        for (auto kind : {ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken}) {
            auto read = credential_store::read(app, legacy_descriptor(kind));
            if (read && *read) return true;
        }
        return false;
    });
    auto found = co_await std::move(signed_in);
    if (!found || !*found) {
        co_return std::pair{Settled::Dropped,
                            std::string("unrevokable record from before workspace profiles; no matching sign-in "
                                        "remains and the key expires server-side")};
    }
    if (!m_client) co_return std::pair{Settled::Deferred, std::string("Request failed: no HTTP client")};
    auto const url = fmt::format("{}/organizations/default/api-keys/{}", m_config.api_base,
                                 auth::percent_encode(lease_trimmed(record.revoke_id)));
    auto build = lease_request("DELETE", url, "", m_config.vendor_time_limit);
    auto sending = auth::legacy_authenticated_request(app, *m_client, std::move(build));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::pair{Settled::Deferred, sent.error().message};
    if (http::is_success(sent->status) || sent->status == 404) co_return std::pair{Settled::Revoked, std::string()};
    // The order of the tests matters, since 404 also lies in this range and has already been taken
    // as Revoked. So 403 drops the record as a lasting refusal, while 503 falls through and is
    // deferred as possibly passing.
    if (sent->status >= 400 && sent->status <= 499) {
        co_return std::pair{Settled::Dropped, std::string("record from before workspace profiles was refused "
                                                          "revocation; the key expires server-side")};
    }
    co_return std::pair{Settled::Deferred, fmt::format("Credential lease revocation failed with HTTP {}",
                                                       http::status_text(sent->status))};
}

// Attempts every record before touching the ledger, then applies all results in one write. The
// caller must hold the lease lock. For a ledger of A, B, C and D, where A is revoked, B dropped, C
// fails and D was not passed in, C marked pending and D remain, and the result is an error
// counting one failure.
asio::awaitable<Result<void>> CredentialLeaseManager::revoke_records_locked(AppHandle& app,
                                                                            std::vector<LeaseLedgerEntry> records) {
    if (records.empty()) co_return Result<void>{};
    std::set<std::string, std::less<>> settled;
    std::set<std::string, std::less<>> deferred;
    std::size_t failures = 0;
    for (auto const& record : records) {
        if (lease_trimmed(record.revoke_id).empty()) {
            lease_log().warn(
                "[credential-lease] Discarding a lease record with no revocation id; the remote key expires on its "
                "own.");
            // The id is stored as it stands, not trimmed, because the removal below compares exact
            // text. A record whose id is two spaces is matched only by those two spaces.
            settled.insert(record.revoke_id);
            continue;
        }
        Settled outcome = Settled::Deferred;
        std::string reason;
        // A record missing just one of the two ids also takes the older path, because the normal
        // request needs both.
        if (lease_trimmed(record.profile_id).empty() || lease_trimmed(record.org_id).empty()) {
            auto settling = settle_pre_profile_record(app, record);
            auto settled_as = co_await std::move(settling);
            outcome = settled_as.first;
            reason = std::move(settled_as.second);
        } else {
            auto revoking = revoke_remote_key(app, record);
            auto revoked = co_await std::move(revoking);
            outcome = revoked ? Settled::Revoked : Settled::Deferred;
        }
        if (outcome == Settled::Revoked) {
            settled.insert(record.revoke_id);
            auto auditing = lease_audit(app, record.profile_id, "lease_revoked", "remote key revoked");
            co_await std::move(auditing);
        } else if (outcome == Settled::Dropped) {
            lease_log().warn("[credential-lease] Dropping a lease record: {}", reason);
            settled.insert(record.revoke_id);
            auto auditing = lease_audit(app, record.profile_id, "ledger_record_dropped", reason);
            co_await std::move(auditing);
        } else {
            // One failure does not stop the loop, so an unreachable key does not keep the others
            // from being revoked.
            deferred.insert(record.revoke_id);
            ++failures;
            auto auditing =
                lease_audit(app, record.profile_id, "lease_revocation_deferred", "remote revocation failed");
            co_await std::move(auditing);
        }
    }
    // The ledger is read here instead of being passed in, because the callers hand over only a
    // selection of records. Editing the full current list keeps the records they left out.
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    std::erase_if(ledger.leases, [&](LeaseLedgerEntry const& entry) { return settled.contains(entry.revoke_id); });
    for (auto const& record : records) {
        if (!deferred.contains(record.revoke_id)) continue;
        // A deferred record may be missing from the ledger, as when revoke_taken_locked made it
        // from an active lease. It is then added, so that the failed revocation is still retried
        // later.
        auto found = std::find_if(ledger.leases.begin(), ledger.leases.end(),
                                  [&](LeaseLedgerEntry const& entry) { return entry.revoke_id == record.revoke_id; });
        if (found != ledger.leases.end()) {
            found->pending_revocation = true;
        } else {
            auto kept = record;
            kept.pending_revocation = true;
            ledger.leases.push_back(std::move(kept));
        }
    }
    auto writing = lease_write_ledger(app, std::move(ledger));
    auto writing_done = co_await std::move(writing);
    CO_TRY(std::move(writing_done));
    // The error is returned only after the ledger has been saved, so a caller that sees it can
    // rely on the failed records being kept as pending.
    if (failures > 0) {
        co_return fail(ErrorKind::Http, fmt::format("{} credential lease revocation request(s) failed", failures));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> CredentialLeaseManager::revoke_taken_locked(
    AppHandle& app, std::vector<LeaseLedgerEntry> ledger_part, std::vector<std::pair<std::string, ActiveLease>> taken) {
    // Joins the ledger's records with the leases taken from the map. An active lease is normally
    // in both, so the revocation id decides whether to add it; without that test the same key
    // would be deleted and audited twice.
    for (auto const& [session_id, lease] : taken) {
        bool const listed = std::any_of(ledger_part.begin(), ledger_part.end(), [&](LeaseLedgerEntry const& entry) {
            return entry.revoke_id == lease.revoke_id;
        });
        if (!listed) ledger_part.push_back(lease_record(session_id, lease));
    }
    auto settling = revoke_records_locked(app, std::move(ledger_part));
    co_return co_await std::move(settling);
}

// Ends one session's lease. A session with no lease and no record passes through with empty lists
// and succeeds, so repeating a revoke is harmless.
asio::awaitable<Result<void>> CredentialLeaseManager::revoke_lease(AppHandle& app, std::string session_id) {
    auto const session = CO_TRY(validate_session_id(session_id));
    // This must happen before waiting for the lock: a create_lease already queued ahead compares
    // the value after it gets the lock and gives up. Noted any later, that lease would first be
    // issued and then have to be revoked.
    note_revocation_request(session);
    // The route is cut at once, without waiting behind a slow issue or renewal that holds the
    // lock.
    if (m_broker) m_broker->revoke_session(session);
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    // Whoever held the lock meanwhile may have registered a route for this session after the first
    // cut, so the cut is repeated now that no other lease operation can run.
    if (m_broker) m_broker->revoke_session(session);
    std::vector<std::pair<std::string, ActiveLease>> taken;
    {
        std::lock_guard lock(m_sessions_mutex);
        // The entry leaves the map before any remote call, so renewal and recovery no longer find
        // the session even if the vendor cannot be reached.
        if (auto found = m_sessions.find(session); found != m_sessions.end()) {
            taken.emplace_back(found->first, found->second);
            m_sessions.erase(found);
        }
    }
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    // One session can have several records, for example when an earlier renewal could not revoke
    // the old key. All of them are collected, not just the one for the active lease.
    std::vector<LeaseLedgerEntry> part;
    for (auto const& entry : ledger.leases)
        if (entry.session_id == session) part.push_back(entry);
    auto settling = revoke_taken_locked(app, std::move(part), std::move(taken));
    co_return co_await std::move(settling);
}

// Follows the order of revoke_lease for all sessions of one profile: cut the routes, wait for the
// lock, cut them again, empty the map, then revoke the keys. The second cut catches routes
// registered by an operation that was finishing during the wait.
asio::awaitable<Result<void>> CredentialLeaseManager::revoke_profile(AppHandle& app, std::string profile_id) {
    if (m_broker) m_broker->routes().revoke_profile(profile_id);
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    if (m_broker) m_broker->routes().revoke_profile(profile_id);
    std::vector<std::pair<std::string, ActiveLease>> taken;
    {
        std::lock_guard lock(m_sessions_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second.profile_id == profile_id) {
                taken.emplace_back(it->first, it->second);
                // Erasing invalidates the iterator, so the loop continues from the one erase
                // returns and advances by itself only when it keeps an entry.
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    std::vector<LeaseLedgerEntry> part;
    for (auto const& entry : ledger.leases)
        if (entry.profile_id == profile_id) part.push_back(entry);
    auto settling = revoke_taken_locked(app, std::move(part), std::move(taken));
    co_return co_await std::move(settling);
}

asio::awaitable<Result<void>> CredentialLeaseManager::revoke_all(AppHandle& app) {
    if (m_broker) m_broker->routes().revoke_all();
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    if (m_broker) m_broker->routes().revoke_all();
    std::vector<std::pair<std::string, ActiveLease>> taken;
    {
        std::lock_guard lock(m_sessions_mutex);
        // The leases can be moved out because the map is cleared under the same lock, before
        // anyone else can see the emptied entries.
        for (auto& [session_id, lease] : m_sessions)
            taken.emplace_back(session_id, std::move(lease));
        m_sessions.clear();
    }
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    // Passes every ledger record, including pending ones with no active session, so keys left by
    // earlier failures are tried again here too.
    auto settling = revoke_taken_locked(app, std::move(ledger.leases), std::move(taken));
    co_return co_await std::move(settling);
}

asio::awaitable<Result<void>> CredentialLeaseManager::assign_legacy_ledger_profile(AppHandle& app,
                                                                                   std::string profile_id,
                                                                                   std::string org_id) {
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    // Nothing is saved when no record lacked an id. Once filled in, a record is revoked through
    // the normal request of its profile and organization instead of the path for records from
    // before profiles.
    if (!adopt_legacy_records(ledger, profile_id, org_id)) co_return Result<void>{};
    auto writing = lease_write_ledger(app, std::move(ledger));
    co_return co_await std::move(writing);
}

// ---- Renewal ----

asio::awaitable<Result<ordered_json>> CredentialLeaseManager::renew_lease(
    AppHandle& app, std::string session_id, std::optional<std::uint64_t> expected_generation) {
    // Takes the lease lock around renew_lease_locked, which expects it to be held. The lock keeps
    // a revoke from removing the session halfway through the exchange of keys.
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    auto renewing = renew_lease_locked(app, std::move(session_id), expected_generation);
    co_return co_await std::move(renewing);
}

asio::awaitable<Result<ordered_json>> CredentialLeaseManager::renew_lease_locked(
    AppHandle& app, std::string session_id, std::optional<std::uint64_t> expected_generation) {
    if (!m_broker) co_return fail(ErrorKind::Unavailable, "The publisher credential broker is unavailable.");
    auto old = active_lease(session_id);
    if (!old) co_return fail(ErrorKind::NotFound, "Credential lease is no longer active.");
    auto& routes = m_broker->routes();
    // The expected generation is the one that the failing request used. If it is 5 and the route
    // is at 6, another renewal has already replaced the key, so the current lease is returned
    // without creating one more. At 5 the renewal goes on; at 4, or with no route, it is refused.
    if (expected_generation) {
        auto const current = routes.session_generation(old->profile_id, session_id);
        if (!current || *current < *expected_generation)
            co_return fail(ErrorKind::NotFound, "Credential broker route is no longer recoverable.");
        if (*current > *expected_generation) co_return credential_lease_json(session_id, *old);
    }
    // Read in every case, since a scheduled renewal brings no expected value. The rotation below
    // is given this generation, which ties it to the route as it was before the remote call
    // suspended.
    auto const generation = routes.session_generation(old->profile_id, session_id);
    if (!generation) co_return fail(ErrorKind::NotFound, "Credential broker route is no longer recoverable.");

    auto creating = create_remote_key(app, old->profile_id, old->org_id, session_id);
    auto creating_done = co_await std::move(creating);
    auto created = CO_TRY(std::move(creating_done));
    auto record = lease_record_of(session_id, old->profile_id, old->org_id, created);
    // Unlike the issuing path, this runs before the record is saved, so a rejected key is revoked
    // directly and the ledger needs no change. The dereferences of the expiry below rely on this
    // check having passed.
    if (auto check = validate_created_key(created); !check) {
        if (!lease_trimmed(created.id).empty()) {
            auto revoking = revoke_remote_key(app, record);
            (void)co_await std::move(revoking);
        }
        co_return fail(ErrorKind::Corrupt, check.error().message);
    }
    auto persisting = persist_or_revoke(app, record, "renewed lease");
    auto persisted = co_await std::move(persisting);
    CO_TRY(std::move(persisted));
    auto rotated =
        routes.rotate_session(old->profile_id, session_id, created.api_key, *created.expires_at, *generation);
    // An error and a false result are different messages but need the same cleanup: the new key
    // never reached a route, so it is revoked. The map is untouched and still describes the old
    // lease.
    if (!rotated || !*rotated) {
        auto settling = revoke_records_locked(app, {record});
        (void)co_await std::move(settling);
        if (!rotated) {
            co_return fail(ErrorKind::Internal,
                           fmt::format("Credential broker rotation failed: {}", rotated.error().message));
        }
        co_return fail(ErrorKind::NotFound, "Credential broker route disappeared during renewal.");
    }
    auto token_reading = mcp_oauth::current_access_token(app, old->profile_id, *m_client);
    auto token = co_await std::move(token_reading);
    auto const token_text = lease_token_text(token);
    routes.set_session_mcp_oauth_token(old->profile_id, session_id,
                                       token_text ? std::optional<std::string_view>(*token_text) : std::nullopt);
    // Starting from a copy keeps the URLs and the capability, so the agent's endpoints stay the
    // same across a renewal. Only the key's ids and expiry change.
    ActiveLease renewed = *old;
    renewed.key_id = created.key_id;
    renewed.revoke_id = created.id;
    renewed.expires_at = *created.expires_at;
    {
        std::lock_guard lock(m_sessions_mutex);
        m_sessions.insert_or_assign(session_id, renewed);
    }
    // The old key goes last, once the route has the new one; revoking it sooner would leave the
    // session without a working key if a later step failed. A failure here is only logged, because
    // the renewal itself has succeeded.
    if (!lease_trimmed(old->revoke_id).empty()) {
        auto settling = revoke_records_locked(app, {lease_record(session_id, *old)});
        if (auto settled = co_await std::move(settling); !settled) {
            lease_log().warn("[credential-lease] Renewed {}, but old-key revocation was queued: {}", session_id,
                             settled.error().message);
        }
    }
    auto auditing = lease_audit(app, old->profile_id, "lease_renewed", "profile-bound credential route");
    co_await std::move(auditing);
    co_return credential_lease_json(session_id, renewed);
}

asio::awaitable<void> CredentialLeaseManager::renew_due_leases(AppHandle& app) {
    // Until the start-up pass is over its reaper may still be working through the ledger, so the
    // worker's renewals wait for a later pass.
    if (startup_pending()) co_return;
    auto const now = UnixTime::from_ms(m_config.clock != nullptr ? m_config.clock->now_ms() : now_ms());
    std::vector<std::string> due;
    {
        // Only the ids are gathered under the mutex. Revoking and renewing suspend and lock the
        // same mutex themselves, so that work has to happen after it is released.
        std::lock_guard lock(m_sessions_mutex);
        for (auto const& [session_id, lease] : m_sessions)
            if (lease_needs_renewal(lease.expires_at, now)) due.push_back(session_id);
    }
    if (due.empty()) co_return;
    LiveSessionSource source;
    {
        std::lock_guard lock(m_sessions_mutex);
        // The callback is copied out and called without the mutex, so it may take its time, and it
        // may be replaced meanwhile without affecting this pass. When none is set, every due lease
        // is renewed.
        source = m_live_sessions;
    }
    if (source) {
        auto asking = source(app);
        auto const live = co_await std::move(asking);
        // No value is different from an empty list. Empty means that no session runs, so every due
        // lease is revoked; no value means that this is unknown, and revoking on that basis could
        // cut off running agents.
        if (!live.has_value()) {
            lease_log().warn("[credential-lease] Renewal skipped: the running agent sessions are unknown");
            co_return;
        }
        std::vector<std::string> renewing_ids;
        for (auto& session_id : due) {
            // With a and b due and b and c live, a is revoked and b is renewed. Session c is not
            // due and is left alone.
            if (std::find(live->begin(), live->end(), session_id) != live->end()) {
                renewing_ids.push_back(std::move(session_id));
                continue;
            }
            // Its session ended without the revoke reaching us: the key goes instead of renewing.
            auto revoking = revoke_lease(app, session_id);
            if (auto revoked = co_await std::move(revoking); !revoked) {
                lease_log().warn("[credential-lease] Revoking the lease of ended session {} failed: {}", session_id,
                                 revoked.error().message);
            }
        }
        due = std::move(renewing_ids);
    }
    for (auto const& session_id : due) {
        // No generation is expected here because the expiry, not a failed request, is the reason
        // to renew. A failure is logged and the rest still get their turn; the lease stays in the
        // map, so a later pass finds it due again.
        auto renewing = renew_lease(app, session_id, std::nullopt);
        if (auto renewed = co_await std::move(renewing); !renewed) {
            lease_log().warn("[credential-lease] Scheduled renewal failed for {}: {}", session_id,
                             renewed.error().message);
        }
    }
}

void CredentialLeaseManager::set_live_session_source(LiveSessionSource source) {
    std::lock_guard lock(m_sessions_mutex);
    m_live_sessions = std::move(source);
}

// ---- Hosted-MCP sign-in upkeep ----

asio::awaitable<void> CredentialLeaseManager::refresh_active_oauth_tokens(AppHandle& app) {
    if (startup_pending() || !m_broker || !m_client) co_return;
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        // The pairs are copied so that the mutex is free during the token reads. A session may end
        // in the meantime, so a pair can name a route that no longer exists when its token is set.
        std::lock_guard lock(m_sessions_mutex);
        for (auto const& [session_id, lease] : m_sessions)
            pairs.emplace_back(lease.profile_id, session_id);
    }
    for (auto const& [profile_id, session_id] : pairs) {
        auto reading = mcp_oauth::current_access_token(app, profile_id, *m_client);
        auto token = co_await std::move(reading);
        // A missing token is passed on as no value instead of being skipped, so the route is told
        // that the profile has no current token.
        auto const text = lease_token_text(token);
        m_broker->routes().set_session_mcp_oauth_token(profile_id, session_id,
                                                       text ? std::optional<std::string_view>(*text) : std::nullopt);
    }
}

// Gives one token, or none, to all active sessions of the profile. The ids are collected first so
// that the broker's routes are not called while the sessions mutex is held.
void CredentialLeaseManager::set_profile_oauth_token(std::string_view profile_id,
                                                     std::optional<std::string_view> token) {
    if (!m_broker) return;
    std::vector<std::string> sessions;
    {
        std::lock_guard lock(m_sessions_mutex);
        for (auto const& [session_id, lease] : m_sessions)
            if (lease.profile_id == profile_id) sessions.push_back(session_id);
    }
    for (auto const& session_id : sessions)
        m_broker->routes().set_session_mcp_oauth_token(profile_id, session_id, token);
}

asio::awaitable<bool> CredentialLeaseManager::recover_refused_mcp_oauth(AppHandle& app, std::string profile_id,
                                                                        std::string session_id) {
    if (!m_broker || !m_client) co_return false;
    auto refused = m_broker->routes().session_mcp_oauth_token(profile_id, session_id);
    // A route without a token has nothing to replace, and the request counts as handled.
    if (!refused) co_return true;
    // The refused token itself is passed along, so the replacement can be judged against the exact
    // token that failed and not merely against the newest one.
    auto replacing = mcp_oauth::replace_refused_access_token(app, *m_client, profile_id, refused->clone());
    auto replacement = co_await std::move(replacing);
    auto const text = lease_token_text(replacement);
    // The result goes to every session of the profile, not just the one that reported the refusal,
    // because they share the sign-in. When there is no replacement this withdraws the token, the
    // page is told that the sign-in ended, and the answer is still true.
    set_profile_oauth_token(profile_id, text ? std::optional<std::string_view>(*text) : std::nullopt);
    if (!replacement) (void)app.events().emit("mcp-oauth://ended", nlohmann::json{{"profileId", profile_id}});
    co_return true;
}

asio::awaitable<void> CredentialLeaseManager::refresh_profile_oauth(AppHandle& app, std::string profile_id) {
    if (!m_client) co_return;
    // Reads the current token without reporting any as refused, and emits no event when there is
    // none; that is left to recover_refused_mcp_oauth.
    auto reading = mcp_oauth::current_access_token(app, profile_id, *m_client);
    auto token = co_await std::move(reading);
    auto const text = lease_token_text(token);
    set_profile_oauth_token(profile_id, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// ---- Maintenance worker and start-up ----

asio::awaitable<bool> CredentialLeaseManager::answer_recovery(AppHandle& app, BrokerRecoveryRequest const& request) {
    // The request may have waited in the channel while its session ended or was issued again under
    // another profile, so both ids are checked against the active lease before anything is
    // changed.
    auto const lease = active_lease(request.session_id);
    if (!lease || lease->profile_id != request.profile_id) co_return false;
    if (!request.mcp_oauth_refused) {
        // Passing the generation lets several requests about the same failed key share one
        // renewal: the first rotates the route, and the later ones find a newer generation and
        // succeed without a new key.
        auto renewing = renew_lease(app, request.session_id, request.generation);
        auto renewed = co_await std::move(renewing);
        co_return renewed.has_value();
    }
    auto recovering = recover_refused_mcp_oauth(app, request.profile_id, request.session_id);
    co_return co_await std::move(recovering);
}

asio::awaitable<void> CredentialLeaseManager::maintenance_pass(AppHandle& app) {
    // Leases are renewed before the tokens are refreshed, so sessions revoked by the first step
    // are no longer in the map for the second. The queue of profile revocations comes last and
    // needs the registered states, hence the test before it.
    auto renewing = renew_due_leases(app);
    co_await std::move(renewing);
    auto refreshing = refresh_active_oauth_tokens(app);
    co_await std::move(refreshing);
    if (!app.has_states()) co_return;
    revocation_queue::SharedConnectionProfileRecords records(app);
    auto draining = revocation_queue::drain_pending(app, records);
    if (auto drained = co_await std::move(draining); !drained)
        lease_log().warn("[profiles] Queued profile revocations deferred: {}", drained.error().message);
}

asio::awaitable<void> CredentialLeaseManager::run_maintenance(AppHandle& app) {
    std::optional<Receiver<BrokerRecoveryRequest>> inbox;
    {
        std::lock_guard lock(m_recovery_mutex);
        // Swapping the receiver out under the mutex lets just one worker run. A second call finds
        // it empty, logs that and returns, so two loops cannot compete for the same requests.
        inbox.swap(m_recovery);
    }
    if (!inbox) {
        lease_log().warn("[credential-lease] Maintenance worker already started");
        co_return;
    }
    // The deadline starts at the present moment, so the first pass runs at once instead of after a
    // full interval.
    auto deadline = monotonic_now();
    for (;;) {
        auto const now = monotonic_now();
        if (now >= deadline) {
            // Set before the pass, so the interval runs from start to start. With an interval of
            // 60 seconds and a pass of 5, the worker then waits about 55; a pass longer than the
            // interval is followed directly by the next.
            deadline = now + next_interval();
            auto passing = maintenance_pass(app);
            co_await std::move(passing);
            continue;
        }
        // A request may come first; the deadline stays where it was.
        auto const wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        using namespace asio::experimental::awaitable_operators;
        // The wait above is rounded up to whole milliseconds. With 0.4 ms left it becomes 1 ms;
        // rounding down would give 0 and make the loop spin until the deadline.
        auto receiving = inbox->receive();
        auto sleeping = timers().sleep_for(wait);
        // The first of the two to finish wins and the other is cancelled. Index 0 is the channel
        // and index 1 the timer, in the order in which they are written.
        auto woke = co_await (std::move(receiving) || std::move(sleeping));
        if (woke.index() == 1) {
            if (!std::get<1>(woke)) co_return;  // cancelled: the run-time is stopping
            // The timer and the clock may disagree slightly, above all when they are replaced. If
            // the timer fires at 99 for a deadline of 100, the deadline becomes 99 and the next
            // turn runs the pass instead of sleeping again.
            deadline = std::min(deadline, monotonic_now());
            continue;
        }
        auto& received = std::get<0>(woke);
        if (!received) {
            // A cancelled receive does not mean that the channel is closed, so the loop goes on;
            // any other error ends the worker.
            if (received.error().kind == ErrorKind::Cancelled) continue;
            co_return;  // every sender is gone
        }
        // Requests are answered one at a time, and a due pass waits until the answer is done. The
        // outcome of the reply is ignored, since the requester may have stopped waiting and the
        // worker must carry on.
        auto answering = answer_recovery(app, *received);
        bool const answer = co_await std::move(answering);
        (void)received->reply.send(answer);
    }
}

// Revokes the keys left by an earlier run while new leases wait for the pending flag. If the
// ledger cannot be read the flag is still cleared, so create_lease stops polling and meets the
// same ledger check in issue_locked, where it refuses before creating a key.
asio::awaitable<Result<void>> CredentialLeaseManager::startup_reaper(AppHandle& app) {
    auto locking = m_lease_lock.lock();
    auto guard = co_await std::move(locking);
    // Cleared on every path, before the lease lock goes.
    struct StartupDone {
        // Locals are destroyed in reverse order, and this one is declared after the guard, so the
        // flag is cleared while the lock is still held. It must stay below the guard.
        std::atomic<bool>* flag;
        ~StartupDone() { flag->store(false); }
    } done{m_startup_pending.get()};
    auto reading = lease_read_ledger(app);
    auto reading_done = co_await std::move(reading);
    auto ledger = CO_TRY(std::move(reading_done));
    auto settling = revoke_records_locked(app, select_startup_reaper_records(ledger.leases));
    co_return co_await std::move(settling);
}

// The manager is held by shared pointer for as long as the worker runs, and the handle must
// outlive it too. The reaper comes first because leases wait for it; its failure, like that of the
// queue, is logged and does not keep the maintenance loop from starting.
asio::awaitable<void> run_lease_startup_task(AppHandle& app, std::shared_ptr<CredentialLeaseManager> manager) {
    auto reaping = manager->startup_reaper(app);
    if (auto reaped = co_await std::move(reaping); !reaped)
        lease_log().warn("[credential-lease] Startup reaper deferred: {}", reaped.error().message);
    {
        revocation_queue::SharedConnectionProfileRecords records(app);
        auto draining = revocation_queue::drain_pending(app, records);
        if (auto drained = co_await std::move(draining); !drained)
            lease_log().warn("[profiles] Queued profile revocations deferred: {}", drained.error().message);
    }
    auto maintaining = manager->run_maintenance(app);
    co_await std::move(maintaining);
}

}  // namespace tavro::leases
