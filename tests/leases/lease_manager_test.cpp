/*
 * Drives the lease manager against a scripted vendor server and checks what each operation leaves
 * in the vendor's request log, the ledger on disk, the broker's routes and the audit trail. The
 * fixture signs in two profiles, gives them database rows and builds a broker and a manager. A
 * test then scripts replies, calls the manager and reads the traces back. Replies must be scripted
 * before the call that consumes them, and some are handlers that look at local state while a
 * request is in flight. A key starts with a POST, gains a ledger record and a route, and ends with
 * a DELETE that names its revoke id.
 */
#include "leases/lease_manager.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "profiles/revocation_queue.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timers_wait.hpp"
#include "support/must.hpp"
#include "support/tls_front.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::leases {
namespace {

using support::RecordedRequest;
using support::Reply;
using support::VendorApp;
using support::VendorStandIn;
using test::must;

// Its first eight characters appear in the key name sent to the vendor, as in
// "desktop-lease:0f8e3c1a:s1".
constexpr char kProfile[] = "0f8e3c1a-5b2d-4c7e-9a10-2b3c4d5e6f70";
constexpr char kOther[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Both profiles belong to org-1, so a POST count on this path covers the two of them together.
constexpr char kKeys[] = "/organizations/org-1/api-keys";

// The expiry is a JSON value, not a string, so that a test can send null. An empty api_key asks
// for a derived one, k1 giving "tavro_k1_secret"; a test that wants blank key material has to pass
// a space instead.
std::string created_reply(std::string const& id, std::string const& key_id, nlohmann::json expires_at,
                          std::string const& api_key = "") {
    nlohmann::json data{{"id", id},
                        {"key_id", key_id},
                        {"api_key", api_key.empty() ? fmt::format("tavro_{}_secret", key_id) : api_key},
                        {"expires_at", std::move(expires_at)}};
    return nlohmann::json{{"data", data}}.dump();
}

LeaseLedgerEntry record(std::string session, std::string profile, std::string org, std::string revoke_id) {
    // Initialisers in braces run in order, so key_id copies revoke_id before the later initialiser
    // moves from it. For "rev-a" the record holds key_id "k-rev-a" and revoke_id "rev-a".
    return LeaseLedgerEntry{.session_id = std::move(session),
                            .profile_id = std::move(profile),
                            .org_id = std::move(org),
                            .key_id = "k-" + revoke_id,
                            .revoke_id = std::move(revoke_id),
                            .expires_at = "2099-01-01T00:00:00Z",
                            .pending_revocation = false};
}

// Members are built from top to bottom and destroyed in reverse, so the manager and broker go
// before the timers, app and servers they were set up with. Keep that order when adding members.
class LeaseManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // The vendor and both sign-ins below get the same token pair, so the bearer header of a
        // request does not tell which profile sent it.
        vendor->set_session(
            {.access_token = "live-access", .refresh_token = "live-refresh", .session_id = std::nullopt});
        app.sign_in(std::string(kProfile), "live-access", "live-refresh");
        app.sign_in(std::string(kOther), "live-access", "live-refresh");
        database::DbOpenOptions options;
        options.path = app.credentials().paths().data_dir() / "chat.db";
        pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        // Issuing looks for a profile row: a valid UUID without one is refused with "Profile not
        // found". The row's org-1 matches the organization in the key path. Parameter ?1 is bound
        // once and fills both id and account_user_id.
        for (auto const* id : {kProfile, kOther}) {
            must(pool->with_connection([id](database::Db& db) -> Result<std::int64_t> {
                return db.execute(
                    "INSERT INTO profiles(id, account_user_id, email, display_name, org_id, org_name, state, "
                    "created_at, last_active_at) VALUES(?1, ?1, 'e', 'd', 'org-1', 'n', 'ready', 0, 0)",
                    std::string(id));
            }));
        }
        // The manager is handed the app handle but not the pool, so the pool must be in the
        // handle's states before a lease is asked for.
        must(app.handle().states().put(pool));
        start_manager(true);
    }

    // Replaces the broker and the manager, while the ledger on disk stays as it was. The old
    // manager is released first because it was created with the old broker. Passing false leaves
    // the broker null, which is how a test gets the refusal for a missing broker.
    void start_manager(bool with_broker) {
        manager.reset();
        broker.reset();
        if (with_broker) {
            BrokerOptions options;
            options.api_base = front->origin();
            options.mcp_endpoint = front->url("/mcp");
            broker = must(PublisherCredentialBroker::start(app.runtime().executor(), std::move(options)));
        }
        LeaseManagerConfig config;
        // The front was started on the vendor's port, so the manager's API calls end up in the
        // vendor's request log.
        config.api_base = front->origin();
        // The manager keeps a plain pointer to the fixture's timers, which therefore have to
        // outlive it. Otherwise the config keeps its default timers.
        if (manual_poll) config.timers = &timers;
        manager = CredentialLeaseManager::create(app.runtime().executor(), broker, std::move(config));
    }

    // Reads through the stores at every call, so a vendor handler can use it to see the ledger in
    // the middle of an operation.
    CredentialLeaseLedger ledger() { return must(read_ledger(app.handle().stores())); }
    // Replaces the whole list; earlier records are not merged in.
    void put_ledger(std::vector<LeaseLedgerEntry> records) {
        must(write_ledger(app.handle().stores(), CredentialLeaseLedger{.leases = std::move(records)}));
    }
    // Goes around write_ledger to put a value of the wrong shape under the ledger's key. The file
    // itself stays valid JSON, so the failure comes from reading the value as a ledger.
    void corrupt_ledger(nlohmann::json value) {
        auto store = must(app.handle().stores().open(kLeaseStore));
        store->set(std::string(kLedgerKey), std::move(value));
        must(store->save());
    }
    // Joins event and detail into one string, so a comparison checks both, along with the order in
    // which read_recent gives the entries.
    std::vector<std::string> audit_events() {
        std::vector<std::string> events;
        for (auto const& entry : must(identity_audit::read_recent(app.handle())))
            events.push_back(entry.event + ":" + entry.detail);
        return events;
    }
    // Hands back the Result unopened, so refusal tests can read the error and the others can wrap
    // the call in must.
    Result<nlohmann::ordered_json> create(std::string session = "s1", std::string profile = kProfile) {
        return app.run(manager->create_lease(app.handle(), std::move(profile), std::move(session)));
    }
    // Returns the raw text of the store, for checks that parsed records cannot answer: whether a
    // secret was written, or whether the content changed.
    std::string ledger_file() {
        std::ifstream in(app.credentials().paths().data_dir() / std::string(kLeaseStore));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Has to come before the front, whose initialiser asks this server for its port.
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    std::unique_ptr<support::TlsFront> front = support::TlsFront::start(vendor->server().port());
    VendorApp app;
    ManualTimers timers;
    bool manual_poll = false;  // the start-up poll on `timers`
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<PublisherCredentialBroker> broker;
    std::shared_ptr<CredentialLeaseManager> manager;
};

TEST_F(LeaseManagerTest, IssuingRecordsTheKeyRegistersARouteAndAnswersTheLease) {
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2099-01-01T00:00:00Z")));
    // The padding is deliberate: the id is trimmed before use, so the answer, the key name and the
    // ledger show "s1", and the later call with plain "s1" finds this lease.
    auto const lease = must(create("  s1 "));
    // The answer is an ordered JSON object, so this list pins the order of the fields as well as
    // their names.
    std::vector<std::string> keys;
    for (auto const& [key, value] : lease.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "profileId", "keyId", "expiresAt", "capability", "mcpUrl",
                                              "apiBaseUrl"}));
    EXPECT_EQ(lease["sessionId"], "s1");
    EXPECT_EQ(lease["keyId"], "k1");
    // The session is pointed at the broker's loopback port and gets a capability, while the field
    // list above has no place for the vendor's key.
    EXPECT_TRUE(lease["mcpUrl"].get<std::string>().starts_with(fmt::format("http://127.0.0.1:{}/", broker->port())));

    auto const posts = vendor->requests("POST", kKeys);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("authorization"), "Bearer live-access");
    // The body is compared as text, so a change in the order of fields or scopes fails here too.
    EXPECT_EQ(posts[0].body,
              R"({"expires_in_days":1,"name":"desktop-lease:0f8e3c1a:s1","scopes":["publisher:*",)"
              R"("managed-deployment:read","managed-deployment:create","managed-deployment:preview",)"
              R"("managed-deployment:start","managed-deployment:update","managed-deployment:stop",)"
              R"("managed-deployment:delete","organization:read","publisher-definition:read",)"
              R"("publisher-definition:create","publisher-definition:update","publisher-pricing:update",)"
              R"("oauth-provider:read","oauth-provider:create","oauth-provider:update","oauth-connection:read"]})");
    // The record keeps two ids from the reply: key_id, which the lease also shows, and revoke_id,
    // taken from the reply's "id" and needed later in the DELETE path.
    EXPECT_EQ(ledger().leases, (std::vector<LeaseLedgerEntry>{{.session_id = "s1",
                                                               .profile_id = kProfile,
                                                               .org_id = "org-1",
                                                               .key_id = "k1",
                                                               .revoke_id = "rev-1",
                                                               .expires_at = "2099-01-01T00:00:00Z",
                                                               .pending_revocation = false}}));
    EXPECT_EQ(broker->routes().size(), 1u);
    EXPECT_EQ(audit_events(), (std::vector<std::string>{"lease_created:profile-bound credential route"}));

    // The same session again: the same lease, no key made.
    auto const again = must(create("s1"));
    // The whole answer is equal, capability and URL included, so asking twice does not cut off a
    // session that already uses the first answer.
    EXPECT_EQ(again, lease);
    EXPECT_EQ(vendor->count("POST", kKeys), 1u);
    EXPECT_EQ(manager->active_sessions(kProfile), 1u);
    EXPECT_EQ(manager->active_profile_session_ids(kProfile), (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(manager->active_profile_session_ids(kOther).empty());

    // Another profile may not take the session over.
    auto const taken = create("s1", kOther);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "Credential lease session already belongs to a different profile");
}

TEST_F(LeaseManagerTest, RefusalsBeforeAnyKeyIsMade) {
    EXPECT_EQ(create("s1", "not-a-uuid").error().message, "profile id must be a UUID");
    // A well-formed UUID, so it passes the format check and fails on the missing row.
    EXPECT_EQ(create("s1", "2b3c4d5e-6f70-4a81-9b2c-3d4e5f607182").error().message, "Profile not found");
    EXPECT_EQ(create("   ").error().message, "A credential lease requires a session id.");
    // One byte over the limit of 256.
    EXPECT_EQ(create(std::string(257, 's')).error().message, "Credential lease session id is too long.");

    // An unreadable ledger could not record a key: none is made.
    corrupt_ledger("not a list");
    auto const invalid = create();
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().message.starts_with("Credential lease ledger was invalid: "))
        << invalid.error().message;

    // The ledger is still unreadable here, yet the error names the broker, so the broker is
    // checked before the ledger.
    start_manager(false);
    EXPECT_EQ(create().error().message, "The publisher credential broker is unavailable; refusing to issue a lease.");
    // The count covers the whole test, so it shows for every refusal above that no key was
    // requested.
    EXPECT_EQ(vendor->count("POST", kKeys), 0u);
}

// By the time the reply is found unusable, the vendor has already made a key. It has to be revoked
// at once where possible, since it gets no ledger record that a later pass could retry from.
TEST_F(LeaseManagerTest, AKeyThatCannotBeUsedIsRevokedAndRefused) {
    // The error is matched as a prefix, because the invalid expiry message goes on with the
    // parser's own text.
    struct Case {
        std::string reply;
        std::string error;
        bool revoked;
    };
    // The second row has a blank id. The DELETE path is built from that id, so this is the one row
    // that expects no revocation.
    std::vector<Case> const cases{
        {created_reply("rev-a", "ka", "2099-01-01T00:00:00Z", " "),
         "Credential lease creation response omitted key material.", true},
        {created_reply(" ", "kb", "2099-01-01T00:00:00Z"),
         "Credential lease creation response omitted its revocation id.", false},
        {created_reply("rev-c", "kc", nullptr), "Credential lease creation response omitted expiry; key was revoked.",
         true},
        {created_reply("rev-d", "kd", "tomorrow"), "Credential lease creation response had invalid expiry: ", true},
    };
    for (auto const& row : cases) {
        vendor->script("POST", kKeys, Reply::json(201, row.reply));
        auto const refused = create();
        ASSERT_FALSE(refused) << row.reply;
        EXPECT_TRUE(refused.error().message.starts_with(row.error)) << refused.error().message;
        // Counts each DELETE since the test began, so the last row sees three. The exact list
        // after the loop pins which keys they named.
        std::size_t deletes = 0;
        for (auto const& sent : vendor->server().requests())
            if (sent.method == "DELETE") ++deletes;
        // The rows share session s1 and one manager. A lease left over from one row would be
        // answered to the next instead of a new key being requested.
        EXPECT_TRUE(ledger().leases.empty()) << row.reply;
        EXPECT_EQ(broker->routes().size(), 0u);
        if (row.revoked) {
            EXPECT_GE(deletes, 1u) << row.reply;
        }
    }
    std::vector<std::string> deleted;
    for (auto const& sent : vendor->server().requests())
        if (sent.method == "DELETE") deleted.push_back(sent.path);
    // One DELETE per revocable key, in row order, each with the revoke id and not the key id.
    EXPECT_EQ(deleted,
              (std::vector<std::string>{"/organizations/org-1/api-keys/rev-a", "/organizations/org-1/api-keys/rev-c",
                                        "/organizations/org-1/api-keys/rev-d"}));
}

// Covers the ways a record can be settled: revoked, already gone at the vendor, failed, without a
// usable revoke id, and without a profile. The error counts one failure, so the last two kinds
// leave the ledger without being counted as failed.
TEST_F(LeaseManagerTest, SettlingGivesEachRecordOneOutcome) {
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-fail", Reply::json(500, "{}"));
    // A 404 means the key no longer exists, which counts as revoked: the record goes and the event
    // is the same as for a normal revocation.
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-gone", Reply::json(404, "{}"));
    auto const ok = record("s1", kProfile, "org-1", "rev-ok");
    auto const gone = record("s2", kProfile, "org-1", "rev-gone");
    auto const failing = record("s3", kProfile, "org-1", "rev-fail");
    auto const blank = record("s4", kProfile, "org-1", " ");
    auto const legacy = record("s5", "", "", "rev-legacy");
    auto const untouched = record("s6", kOther, "org-1", "rev-other");
    // The sixth record is in the file but is not passed to the call, to show that settling
    // rewrites the list without disturbing records it was not given.
    put_ledger({ok, gone, failing, blank, legacy, untouched});
    auto const settled = app.run(manager->revoke_records_locked(app.handle(), {ok, gone, failing, blank, legacy}));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message, "1 credential lease revocation request(s) failed");
    // A failed record stays, with the flag turned on, so that a later pass can find it and try
    // again.
    auto kept_failing = failing;
    kept_failing.pending_revocation = true;
    EXPECT_EQ(ledger().leases, (std::vector<LeaseLedgerEntry>{kept_failing, untouched}));
    // Five settled records give four events, so a record can leave the ledger without one.
    EXPECT_EQ(audit_events(),
              (std::vector<std::string>{
                  "lease_revoked:remote key revoked", "lease_revoked:remote key revoked",
                  "lease_revocation_deferred:remote revocation failed",
                  "ledger_record_dropped:unrevokable record from before workspace profiles; no matching sign-in "
                  "remains and the key expires server-side"}));
}

TEST_F(LeaseManagerTest, RevokingCutsTheRouteBeforeAnyNetworkCall) {
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2099-01-01T00:00:00Z")));
    must(create());
    ASSERT_EQ(broker->routes().size(), 1u);
    // The count cannot really be 99, so the check below also fails if the handler never runs.
    std::size_t routes_at_delete = 99;
    // Runs while the DELETE is in flight, so it sees the broker as it is at that moment. A route
    // still present here would mean that the session could go on using a key being revoked.
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-1", [&](RecordedRequest const&) {
        routes_at_delete = broker->routes().size();
        return Reply::json(503, "{}");
    });
    auto const revoked = app.run(manager->revoke_lease(app.handle(), " s1 "));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(routes_at_delete, 0u);
    // The vendor answered 503, but the local side is not rolled back: the session is no longer
    // active and the request is counted. What remains is the pending ledger record.
    EXPECT_EQ(manager->active_sessions(kProfile), 0u);
    EXPECT_EQ(manager->revocations_requested("s1"), 1u);
    ASSERT_EQ(ledger().leases.size(), 1u);
    EXPECT_TRUE(ledger().leases[0].pending_revocation);

    // The next issue retries the pending record first.
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-2", "k2", "2099-01-01T00:00:00Z")));
    must(create("s2"));
    auto const now_listed = ledger().leases;
    // The list can hold rev-2 alone only if the second DELETE of rev-1 succeeded, so the scripted
    // 503 served one request and the default answer served the retry.
    ASSERT_EQ(now_listed.size(), 1u);
    EXPECT_EQ(now_listed[0].revoke_id, "rev-2");
}

TEST_F(LeaseManagerTest, TheStartupReaperKeepsOnlyFailuresAndClearsTheFlag) {
    // Records already in the ledger at start-up have no running lease behind them in this manager,
    // so the reaper tries to revoke each of them.
    put_ledger({record("old-1", kProfile, "org-1", "rev-a"), record("old-2", kProfile, "org-1", "rev-b")});
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-b", Reply::json(500, "{}"));
    manager->set_startup_pending(true);
    auto const reaped = app.run(manager->startup_reaper(app.handle()));
    EXPECT_FALSE(reaped);
    // The flag goes down although the reaper reported a failure. A new lease waits while it is
    // set, so leaving it up would block issuing over one key that could not be revoked.
    EXPECT_FALSE(manager->startup_pending());
    ASSERT_EQ(ledger().leases.size(), 1u);
    EXPECT_EQ(ledger().leases[0].revoke_id, "rev-b");
    EXPECT_TRUE(ledger().leases[0].pending_revocation);

    // An unreadable ledger still clears the flag.
    corrupt_ledger(7);
    manager->set_startup_pending(true);
    EXPECT_FALSE(app.run(manager->startup_reaper(app.handle())));
    EXPECT_FALSE(manager->startup_pending());
}

TEST_F(LeaseManagerTest, RenewalRotatesTheKeyKeepingCapabilityAndListsBothKeysBetweenItsSteps) {
    // An expiry in 2000 makes the lease due at once, and the 2099 expiry of its replacement keeps
    // it from being due again.
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2000-01-01T00:00:00Z")));
    auto const lease = must(create());
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-2", "k2", "2099-01-01T00:00:00Z")));
    std::vector<std::string> listed_at_old_delete;
    // The old key is deleted only after the new one is recorded. At this point both are listed, so
    // stopping between the steps would leave neither key without a record to revoke it by.
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-1", [&](RecordedRequest const&) {
        for (auto const& entry : ledger().leases)
            listed_at_old_delete.push_back(entry.revoke_id);
        return Reply::text(204, "");
    });
    app.run(manager->renew_due_leases(app.handle()));
    EXPECT_EQ(listed_at_old_delete, (std::vector<std::string>{"rev-1", "rev-2"}));
    auto const renewed = manager->active_lease("s1");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->key_id, "k2");
    // Capability and URL survive the rotation, so the running session carries on without being
    // told; the key behind the route is what changes.
    EXPECT_EQ(renewed->capability, lease["capability"].get<std::string>());
    EXPECT_EQ(renewed->mcp_url, lease["mcpUrl"].get<std::string>());
    EXPECT_EQ(ledger().leases.size(), 1u);
    // The generation starts at 0 when the route is registered and goes up by one with each key
    // swap.
    EXPECT_EQ(broker->routes().session_generation(kProfile, "s1"), 1u);

    // Two recoveries that saw generation 0 make one key between them.
    auto const posts = vendor->count("POST", kKeys);
    // The caller saw generation 0 and the route is at 1, so another renewal has already replaced
    // the key that failed for it. The call succeeds without a POST.
    EXPECT_TRUE(app.run(manager->renew_lease(app.handle(), "s1", 0)));
    EXPECT_EQ(vendor->count("POST", kKeys), posts);
    // Generation 5 is ahead of the route's 1, so it cannot come from this route and the renewal is
    // refused.
    EXPECT_EQ(app.run(manager->renew_lease(app.handle(), "s1", 5)).error().message,
              "Credential broker route is no longer recoverable.");
}

// Two leases due for renewal; only the first one's session still runs.
TEST_F(LeaseManagerTest, RenewalRevokesTheLeaseOfAnEndedSessionAndRenewsTheLiveOne) {
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2000-01-01T00:00:00Z")));
    must(create("s1"));
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-2", "k2", "2000-01-01T00:00:00Z")));
    must(create("s2"));
    // One reply is enough, because one of the two due leases gets a new key.
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-3", "k3", "2099-01-01T00:00:00Z")));
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-1", Reply::text(204, ""));
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-2", Reply::text(204, ""));
    int asked = 0;
    // The source is asked once per pass, not once per lease: two leases are due and the count ends
    // at 1. Its answer leaves out s2, which marks that session as ended.
    manager->set_live_session_source(
        [&asked](AppHandle&) -> boost::asio::awaitable<std::optional<std::vector<std::string>>> {
            ++asked;
            co_return std::vector<std::string>{"s1"};
        });
    app.run(manager->renew_due_leases(app.handle()));
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(manager->active_lease("s1"));
    EXPECT_EQ(manager->active_lease("s1")->key_id, "k3");
    EXPECT_FALSE(manager->active_lease("s2"));
    // Two keys issued and one renewed. A fourth POST would mean that the ended session got a fresh
    // key before being revoked.
    EXPECT_EQ(vendor->count("POST", kKeys), 3u);
    EXPECT_EQ(vendor->count("DELETE", "/organizations/org-1/api-keys/rev-2"), 1u);
    for (auto const& entry : ledger().leases)
        EXPECT_NE(entry.session_id, "s2");
}

// When the runtime cannot say which sessions run, a pass neither renews nor revokes.
TEST_F(LeaseManagerTest, RenewalWaitsWhileTheRunningSessionsAreUnknown) {
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2000-01-01T00:00:00Z")));
    must(create("s1"));
    // No value means "unknown", which differs from an empty list. An empty list would say that no
    // session runs, and s1 would then be revoked as ended.
    manager->set_live_session_source(
        [](AppHandle&) -> boost::asio::awaitable<std::optional<std::vector<std::string>>> { co_return std::nullopt; });
    app.run(manager->renew_due_leases(app.handle()));
    EXPECT_EQ(vendor->count("POST", kKeys), 1u);
    ASSERT_TRUE(manager->active_lease("s1"));
    // The lease is long past its expiry and still keeps its key, since acting on a guess could cut
    // off a live session.
    EXPECT_EQ(manager->active_lease("s1")->key_id, "k1");
}

TEST_F(LeaseManagerTest, AFailedLedgerAppendAtRenewalRevokesTheNewKeyAndKeepsTheOld) {
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2000-01-01T00:00:00Z")));
    must(create());
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-2", "k2", "2099-01-01T00:00:00Z")));
    // An unreadable ledger makes the append fail once the new key exists.
    corrupt_ledger("broken");
    // No generation is given, so there is nothing to compare with the route and the call goes
    // straight to making a key.
    auto const renewed = app.run(manager->renew_lease(app.handle(), "s1", std::nullopt));
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().message.starts_with("Could not persist renewed lease cleanup record: "))
        << renewed.error().message;
    // The new key has no ledger record, so this is the last moment at which it can be found and
    // revoked.
    EXPECT_EQ(vendor->count("DELETE", "/organizations/org-1/api-keys/rev-2"), 1u);
    EXPECT_EQ(manager->active_lease("s1")->key_id, "k1");
    // Still 0: the route is swapped only after the append succeeds, so the session keeps working
    // with its old key.
    EXPECT_EQ(broker->routes().session_generation(kProfile, "s1"), 0u);
}

TEST_F(LeaseManagerTest, RecordsFromBeforeProfilesAreAdoptedByTheFirstProfile) {
    auto const owned = record("s1", kOther, "org-2", "rev-owned");
    // An empty profile and organization mark a record from before profiles. Adoption fills in
    // those two fields, while the other record keeps its own profile and org-2.
    put_ledger({record("s0", "", "", "rev-old"), owned});
    must(app.run(manager->assign_legacy_ledger_profile(app.handle(), kProfile, "org-1")));
    EXPECT_EQ(ledger().leases, (std::vector<LeaseLedgerEntry>{record("s0", kProfile, "org-1", "rev-old"), owned}));

    // Nothing to adopt: the file is not written.
    put_ledger({owned});
    // Compares the raw text, so a change in layout would show as well as a change in the records.
    auto const before = ledger_file();
    must(app.run(manager->assign_legacy_ledger_profile(app.handle(), kProfile, "org-1")));
    EXPECT_EQ(ledger_file(), before);
}

TEST_F(LeaseManagerTest, NoKeyOrCapabilityReachesTheLogOrTheLedger) {
    // Must exist before the lease is made, so that lines logged while issuing are captured.
    test::LogCapture logs;
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2099-01-01T00:00:00Z")));
    auto const lease = must(create());
    auto const capability = lease["capability"].get<std::string>();
    auto const file = ledger_file();
    // Shows that the file was really read. An empty string would pass each of the searches for a
    // secret below.
    EXPECT_NE(file.find("rev-1"), std::string::npos);
    for (auto const& secret : {std::string("tavro_k1_secret"), capability, std::string("live-access")}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        for (auto const& line : logs.lines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(LeaseManagerTest, ALeaseWaitsBehindTheStartupReaperAndIsNotReaped) {
    // start_manager reads this flag, so it is set first and the manager from SetUp is then
    // replaced by one on manual timers.
    manual_poll = true;
    start_manager(true);
    put_ledger({record("old-1", kProfile, "org-1", "rev-old")});
    manager->set_startup_pending(true);
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-new", "k1", "2099-01-01T00:00:00Z")));
    // Spawned instead of run to its end, because the call does not finish while the start-up flag
    // is set and this thread still has to run the reaper.
    auto waiting = boost::asio::co_spawn(app.runtime().executor(), manager->create_lease(app.handle(), kProfile, "s1"),
                                         boost::asio::use_future);
    // A sleeper on the timers shows that the call has reached its wait, so the reaper really does
    // run with a lease request pending.
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    std::size_t posts_while_reaping = 99;
    vendor->script("DELETE", "/organizations/org-1/api-keys/rev-old", [&](RecordedRequest const&) {
        posts_while_reaping = vendor->count("POST", kKeys);
        return Reply::text(204, "");
    });
    must(app.run(manager->startup_reaper(app.handle())));
    // No key is requested during the reaping. A key recorded at that time could be taken for a
    // leftover and revoked.
    EXPECT_EQ(posts_while_reaping, 0u);
    EXPECT_TRUE(ledger().leases.empty());
    // The waiting call sleeps on manual time, so it does not notice the cleared flag until the
    // clock moves.
    timers.advance(std::chrono::milliseconds(10));
    // The limit turns a call that never wakes into a failed test instead of a hang.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const lease = must(waiting.get());
    EXPECT_EQ(lease["keyId"], "k1");
    ASSERT_EQ(ledger().leases.size(), 1u);
    EXPECT_EQ(ledger().leases[0].revoke_id, "rev-new");
    EXPECT_EQ(vendor->count("DELETE", "/organizations/org-1/api-keys/rev-new"), 0u);
}

TEST_F(LeaseManagerTest, ActiveSessionCountsArePerProfile) {
    for (auto const* session : {"s1", "s2"}) {
        // Each session gets its own ids, so revoking s1 later names a key that no other lease
        // shares.
        vendor->script("POST", kKeys,
                       Reply::json(201, created_reply(fmt::format("rev-{}", session), fmt::format("k-{}", session),
                                                      "2099-01-01T00:00:00Z")));
        must(create(session));
    }
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-s3", "k-s3", "2099-01-01T00:00:00Z")));
    must(create("s3", kOther));
    EXPECT_EQ(manager->active_session_counts(), (std::map<std::string, std::uint64_t>{{kProfile, 2}, {kOther, 1}}));
    must(app.run(manager->revoke_lease(app.handle(), "s1")));
    // Revoking s1 lowers the count of its own profile and leaves the other profile's alone.
    EXPECT_EQ(manager->active_session_counts(), (std::map<std::string, std::uint64_t>{{kProfile, 1}, {kOther, 1}}));
}

TEST_F(LeaseManagerTest, TheStartupTaskSettlesQueuedRevocationsThenKeepsRenewing) {
    // Removed profiles: no row, but their tokens are kept until the vendor has revoked their sessions.
    constexpr char kGone[] = "5d6e7f80-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    constexpr char kGoneLater[] = "6e7f8091-2b3c-4d4e-9f50-6b7c8d9e0f1a";
    // Only tokens are stored for these two; the fixture inserts rows for kProfile and kOther
    // alone.
    for (auto const* id : {kGone, kGoneLater})
        app.sign_in(std::string(id), "live-access", "live-refresh");
    auto const queued = [&](char const* id) {
        must(revocation_queue::enqueue(app.handle(), {{std::string(id), revocation_queue::AccountSessionsTarget{},
                                                       system_clock().now_seconds()}}));
    };
    // Reads the queue again at each call, so it follows what the background task has done so far.
    auto const pending = [&] { return must(revocation_queue::read_ledger(app.handle())).pending.size(); };
    queued(kGone);
    manual_poll = true;
    start_manager(true);
    manager->set_startup_pending(true);

    // Declared before the task that is bound to its slot, because the signal has to live until the
    // task has ended.
    boost::asio::cancellation_signal stop;
    auto task = boost::asio::co_spawn(app.runtime().executor(), run_lease_startup_task(app.handle(), manager),
                                      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
    // The maintenance worker sleeps once the start-up drain is done.
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    EXPECT_EQ(pending(), 0u);
    // The removed profile's token goes once its queue entry is settled. The signed-in profile has
    // no entry, and its token stays.
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(app.stored(std::string(kProfile), ProfileCredentialKind::AccessToken), "live-access");
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 1u) << "settled, not dropped";

    // The next pass renews a due lease, and its drain meets an entry the vendor settles.
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-1", "k1", "2000-01-01T00:00:00Z")));
    // This can return only because the task has cleared the start-up flag; otherwise the call
    // would sleep on timers that nobody advances here.
    must(create());
    vendor->script("POST", kKeys, Reply::json(201, created_reply("rev-2", "k2", "2099-01-01T00:00:00Z")));
    // Queued before the clock moves, so the same pass that renews the lease also finds this entry.
    queued(kGoneLater);
    // Longer than the longest jittered interval, which is under 1080 seconds, so the worker wakes
    // whatever delay it drew.
    timers.advance(std::chrono::hours(1));
    ASSERT_TRUE(test::wait_for_sleepers(timers)) << "the pass never ended";
    EXPECT_EQ(manager->active_lease("s1")->key_id, "k2");
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(app.stored(std::string(kGoneLater), ProfileCredentialKind::AccessToken), std::nullopt);

    // The signal is emitted from the runtime's executor because cancellation signals are not
    // thread-safe, and the task may be using the slot there.
    boost::asio::post(app.runtime().executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
    // Checks that the task ends after cancellation; its result is not read. Waiting here also
    // keeps the signal alive for as long as the task needs it.
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace tavro::leases
