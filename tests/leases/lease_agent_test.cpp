// A local agent as the lease hands it over: only `apiBaseUrl`, `mcpUrl` and the capability, used
// with a plain libcurl client. The broker and the lease manager reach the vendor over HTTPS (the
// TLS front with the test CA) and the vendor sees the leased key or the hosted-MCP token.
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "auth/mcp_oauth.hpp"
#include "core/clock.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "leases/lease_manager.hpp"
#include "support/lease_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timers_wait.hpp"
#include "support/must.hpp"
#include "support/tls_front.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::leases::agent_test {
namespace {

using support::VendorApp;
using support::VendorStandIn;
using test::must;

// The sign-in, the lease calls and the route lookups in these tests share this profile id, so a
// lookup by kProfile and "agent-1" finds the route that create_lease made.
constexpr char kProfile[] = "0f8e3c1a-5b2d-4c7e-9a10-2b3c4d5e6f70";

struct AgentAnswer {
    long status = 0;
    std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning a number other
// than size * count would make curl abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// What a coding agent does with its lease: a request to the given URL with the capability as bearer.
AgentAnswer agent_call(std::string const& url, std::string const& capability, std::string const& method = "GET",
                       std::string const& body = "", std::vector<std::string> extra_headers = {}) {
    AgentAnswer answer;
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    auto const bearer = fmt::format("Authorization: Bearer {}", capability);
    // curl copies the string into the list, but keeps only a pointer to the list itself, which is
    // why it is freed after the transfer and not before.
    headers = curl_slist_append(headers, bearer.c_str());
    for (auto const& header : extra_headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The "*" makes curl ignore proxy settings from the environment, so the call goes straight to
    // the host in the lease's URL.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Limits the whole transfer to 20 seconds, so a call that gets no answer fails the check on
    // the curl code instead of hanging the test run.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    // curl does not copy this body, so it has to outlive curl_easy_perform; the caller's string
    // does. The option alone would turn the request into a POST, and CURLOPT_CUSTOMREQUEST still
    // decides the method that is sent.
    if (!body.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    auto const code = curl_easy_perform(easy);
    // EXPECT rather than ASSERT, because a fatal check cannot be used in a function that returns a
    // value. After a failed connection the cleanup below still runs and the status stays 0.
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return answer;
}

// Repeats the call once a key was replaced, to show that the recovery lasts beyond the request
// that triggered it.
long status_after_recovery(std::string const& api_base, std::string const& capability) {
    return agent_call(api_base + "publishers/acme/refusing", capability).status;
}

class LeaseAgentTest : public testing::Test {
protected:
    void SetUp() override {
        // The sign-in yields the broker, which the manager takes at creation, so this has to come
        // first.
        auto rig = support::sign_in_behind_broker(app, *vendor, *front, kProfile);
        pool = std::move(rig.pool);
        broker = std::move(rig.broker);
        LeaseManagerConfig config;
        config.api_base = front->origin();
        // The maintenance worker's schedule is the test's: a pass now, the next after 900 s.
        config.clock = &clock;
        config.timers = &timers;
        // Monotonic time is derived from the manual timers, so it moves when a test calls
        // timers.advance and not while the test waits in real time.
        config.monotonic = [this] { return std::chrono::steady_clock::time_point(timers.elapsed()); };
        config.interval = [] { return std::chrono::nanoseconds(std::chrono::seconds(900)); };
        manager = CredentialLeaseManager::create(app.runtime().executor(), broker, std::move(config));
    }
    void TearDown() override {
        // The worker runs on the manager: it is stopped before the manager goes.
        if (worker.valid()) {
            // A cancellation signal is not thread-safe, and the worker's coroutine runs on this
            // strand, so the emit is posted there instead of being called from the test's thread.
            boost::asio::post(worker_strand, [this] { stop_worker.emit(boost::asio::cancellation_type::terminal); });
            ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        // The manager was created with the broker, so it is let go first, once the worker that
        // runs on it has finished.
        manager.reset();
        broker.reset();
    }

    // Sets up both ends of the sign-in with matching values: the service accepts "mcp-r0" for
    // "client-1", and the app stores the same pair. The stored expiry lies 3,600,000 ms, one hour,
    // ahead, so the access token does not look expired and a refresh has to come from a refusal.
    void sign_in_to_hosted_mcp() {
        vendor->set_mcp_sign_in({.client_id = "client-1", .refresh_token = "mcp-r0", .expires_in = 3600});
        app.store(std::string(kProfile), ProfileCredentialKind::McpAccessToken, "mcp-a0");
        app.store(std::string(kProfile), ProfileCredentialKind::McpRefreshToken, "mcp-r0");
        ASSERT_TRUE(mcp_oauth::write_json_string(app.handle(), mcp_oauth::client_id_key(kProfile), "client-1"));
        ASSERT_TRUE(mcp_oauth::write_json_string(app.handle(), mcp_oauth::expiry_key(kProfile),
                                                 std::to_string(now_ms() + 3'600'000)));
    }
    // The future lets TearDown wait for the coroutine's end, and the bound slot lets it be
    // cancelled. There is one signal and one future, so a test may start the worker once only.
    void start_worker() {
        worker =
            boost::asio::co_spawn(worker_strand, manager->run_maintenance(app.handle()),
                                  boost::asio::bind_cancellation_slot(stop_worker.slot(), boost::asio::use_future));
    }

    // Returns the raw text, so a search for a secret covers the whole file and not just known
    // fields. A missing file gives an empty string, in which such a search finds nothing, so a
    // test should also look for something that must be there.
    std::string ledger_file() {
        std::ifstream in(app.credentials().paths().data_dir() / std::string(kLeaseStore));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. lease_vendor and front need upstream, timers points at clock, and worker_strand
    // takes its executor from app.
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    std::unique_ptr<support::StandInServer> upstream = support::StandInServer::start();
    support::LeaseUpstream lease_vendor{*upstream};
    std::unique_ptr<support::TlsFront> front = support::TlsFront::start(upstream->port());
    VendorApp app;
    ManualClock clock{now_ms()};
    ManualTimers timers{&clock};
    boost::asio::strand<boost::asio::any_io_executor> worker_strand{app.runtime().executor()};
    boost::asio::cancellation_signal stop_worker;
    std::future<void> worker;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<PublisherCredentialBroker> broker;
    std::shared_ptr<CredentialLeaseManager> manager;
};

// Follows one lease from creation to revocation with the worker not started, so the hosted token
// arrives only because the test sets it. The capability and the two URLs stay the same throughout.
TEST_F(LeaseAgentTest, AnAgentWithItsLeaseReachesTheVendorWithTheLeasedKeyOrTheHostedToken) {
    test::LogCapture logs;
    auto const lease = must(app.run(manager->create_lease(app.handle(), kProfile, "agent-1")));
    auto const capability = lease["capability"].get<std::string>();
    auto const api_base = lease["apiBaseUrl"].get<std::string>();
    auto const mcp_url = lease["mcpUrl"].get<std::string>();
    ASSERT_EQ(lease_vendor.issued_keys().size(), 1u);
    auto const key = lease_vendor.issued_keys()[0];
    // The first request upstream is the creation of the key, and it carries the signed-in access
    // token; the agent's later calls carry the leased key instead.
    auto const creation = upstream->requests().at(0);
    EXPECT_EQ(creation.header("authorization"), "Bearer live-access");

    auto const echoed = agent_call(api_base + "publishers/acme/items?page=2", capability, "POST", R"({"q":1})",
                                   {"Content-Type: application/json"});
    // Fatal, since parsing an error body that is not JSON would throw and hide the real status.
    ASSERT_EQ(echoed.status, 200) << echoed.body;
    auto const echo = nlohmann::json::parse(echoed.body);
    EXPECT_EQ(echo["authorization"], "Bearer " + key);
    // The vendor sees the path without the broker's own prefix but with the query intact.
    EXPECT_EQ(echo["target"], "/publishers/acme/items?page=2");
    EXPECT_EQ(echo["body"], R"({"q":1})");

    // Server-sent events through the broker, in order and whole.
    lease_vendor.set_sse(3, std::chrono::milliseconds(5));
    auto const events =
        agent_call(api_base + "publishers/acme/stream", capability, "GET", "", {"Accept: text/event-stream"});
    // Comparing the whole body catches a lost, split, repeated or reordered event in one check.
    EXPECT_EQ(events.body, "id: 0\ndata: {\"n\":0}\n\nid: 1\ndata: {\"n\":1}\n\nid: 2\ndata: {\"n\":2}\n\n");

    // No hosted token is set yet, so the MCP call goes out with the leased key. After
    // set_profile_oauth_token the same URL and capability reach the vendor with the hosted token.
    EXPECT_EQ(nlohmann::json::parse(agent_call(mcp_url, capability, "POST", "{}").body)["bearer"], "lease");
    lease_vendor.accept_hosted_tokens([](std::string const& token) { return token == "hosted-token-1"; });
    manager->set_profile_oauth_token(kProfile, "hosted-token-1");
    EXPECT_EQ(nlohmann::json::parse(agent_call(mcp_url, capability, "POST", "{}").body)["bearer"], "hosted");

    // Another capability gets nowhere.
    EXPECT_EQ(agent_call(mcp_url, std::string(capability.size(), 'a'), "POST", "{}").status, 401);
    // A vendor fault is logged, with the session but no secret.
    lease_vendor.queue_status(500, R"({"error":"boom"})");
    // The vendor's 500 reaches the agent unchanged, and it is this call that the log check below
    // looks for.
    EXPECT_EQ(agent_call(api_base + "publishers/acme/items", capability).status, 500);

    // Nothing secret reaches the log or the ledger, while the lease lives and after it ended.
    auto const live_file = ledger_file();
    // Shows that the ledger really was written; without it, the search for secrets would also pass
    // on an empty file.
    EXPECT_NE(live_file.find("lease-rev-1"), std::string::npos) << live_file;
    must(app.run(manager->revoke_lease(app.handle(), "agent-1")));
    EXPECT_EQ(lease_vendor.deleted_ids(), (std::vector<std::string>{"lease-rev-1"}));
    // Taken after the revocation, so the lines cover the lease's end too.
    auto const lines = logs.lines();
    ASSERT_EQ(logs.lines_containing("answered 500 to the api_key bearer for session agent-1").size(), 1u);
    // Four values, each searched in two ledger snapshots, before and after the revocation, and in
    // every captured line.
    for (auto const& secret : {key, capability, std::string("hosted-token-1"), std::string("live-access")}) {
        for (auto const& file : {live_file, ledger_file()})
            EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        for (auto const& line : lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// Runs the same call through two recoveries: first a refresh that succeeds, then one that is
// refused and leaves the leased key as the way on.
TEST_F(LeaseAgentTest, ARefusedHostedTokenIsReplacedThroughTheWorkerAndAnEndedSignInFallsBackToTheKey) {
    sign_in_to_hosted_mcp();
    auto const lease = must(app.run(manager->create_lease(app.handle(), kProfile, "agent-1")));
    auto const capability = lease["capability"].get<std::string>();
    auto const mcp_url = lease["mcpUrl"].get<std::string>();
    start_worker();
    // The service has moved on from the stored token: only the one the refresh gives is accepted.
    lease_vendor.accept_hosted_tokens(
        [this](std::string const& token) { return token != "mcp-a0" && token == vendor->last_mcp_access_token(); });

    // The agent makes one call and sees one 200. Behind it "mcp-a0" is refused, one POST to /token
    // fetches a new token, and the vendor accepts that one.
    auto const recovered = agent_call(mcp_url, capability, "POST", "{}");
    EXPECT_EQ(recovered.status, 200) << recovered.body;
    EXPECT_EQ(nlohmann::json::parse(recovered.body)["bearer"], "hosted");
    EXPECT_EQ(vendor->count("POST", "/token"), 1u);
    // The new token must also be stored, not just held by the broker's route.
    EXPECT_EQ(app.stored(std::string(kProfile), ProfileCredentialKind::McpAccessToken),
              vendor->last_mcp_access_token());
    EXPECT_EQ(broker->routes().session_generation(kProfile, "agent-1"), 0u) << "no new key for a hosted token";

    // The sign-in has ended at the service: the refresh is refused, the page hears it, and the
    // agent's call goes on with the leased key.
    vendor->set_mcp_sign_in({.client_id = "client-1", .refresh_token = "not-the-stored-one", .expires_in = 3600});
    lease_vendor.accept_hosted_tokens([](std::string const&) { return false; });
    auto const fallen_back = agent_call(mcp_url, capability, "POST", "{}");
    EXPECT_EQ(fallen_back.status, 200) << fallen_back.body;
    EXPECT_EQ(nlohmann::json::parse(fallen_back.body)["bearer"], "lease");
    // The route has dropped the token, so the fallback is a lasting change of state and not only a
    // retry of this call.
    EXPECT_FALSE(broker->routes().session_mcp_oauth_token(kProfile, "agent-1"));
    EXPECT_EQ(app.events().events_named("mcp-oauth://ended").size(), 1u);
}

TEST_F(LeaseAgentTest, TheWorkerAnswersARefusedKeyWithANewOne) {
    auto const lease = must(app.run(manager->create_lease(app.handle(), kProfile, "agent-1")));
    auto const capability = lease["capability"].get<std::string>();
    auto const api_base = lease["apiBaseUrl"].get<std::string>();
    start_worker();
    // The first pass runs at once and finds nothing due.
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    EXPECT_EQ(lease_vendor.issued_keys().size(), 1u);

    // The vendor refuses the key: the broker asks the worker, which renews, and the call goes
    // through once with the new key, on the same capability and URL.
    upstream->on("GET", "/publishers/acme/refusing", [this](support::RecordedRequest const& sent) {
        // The size check is what makes the first call fail: with one key issued, keys.back() is
        // the key just sent, yet the answer is 401. After the renewal there are two keys, and the
        // newer one gets 200.
        auto const keys = lease_vendor.issued_keys();
        return sent.header("authorization") == "Bearer " + keys.back() && keys.size() == 2
                   ? support::Reply::json(200, R"({"ok":true})")
                   : support::Reply::json(401, R"({"error":"key_revoked"})");
    });
    auto const answer = agent_call(api_base + "publishers/acme/refusing", capability);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(lease_vendor.issued_keys().size(), 2u);
    EXPECT_EQ(lease_vendor.deleted_ids(), (std::vector<std::string>{"lease-rev-1"}));
    // The generation goes from 0 to 1 with the one renewal.
    EXPECT_EQ(broker->routes().session_generation(kProfile, "agent-1"), 1u);
    // A further renewal would make three keys and turn this answer into 401, so 200 shows the new
    // key is in use at once.
    EXPECT_EQ(status_after_recovery(api_base, capability), 200);
}

// The key starts with 21,600 + 600 = 22,200 s to live and is not due at the first pass. At the
// next pass, 900 s later, 21,300 s are left and it must be renewed.
TEST_F(LeaseAgentTest, TheWorkerRenewsAKeyThatFallsDueOnItsSchedule) {
    lease_vendor.set_key_lifetime(std::chrono::seconds(21'600 + 600));
    auto const lease = must(app.run(manager->create_lease(app.handle(), kProfile, "agent-1")));
    start_worker();
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    EXPECT_EQ(lease_vendor.issued_keys().size(), 1u) << "not due at the first pass";
    // Set before time moves, so that the replacement key gets a full day.
    lease_vendor.set_key_lifetime(std::chrono::seconds(86'400));
    // One second short of the 900 s interval: the worker must still be asleep.
    timers.advance(std::chrono::seconds(899));
    EXPECT_EQ(lease_vendor.issued_keys().size(), 1u);
    timers.advance(std::chrono::seconds(1));
    // The pass renews, then sleeps again.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The worker runs on the app's runtime, so its result is polled against a real-time deadline
    // and not expected right after advance returns.
    while (broker->routes().session_generation(kProfile, "agent-1") != 1u) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scheduled pass did not renew";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The generation can change before the pass is over; waiting for the next sleep ensures that
    // the old key's deletion is done before it is checked.
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    EXPECT_EQ(lease_vendor.issued_keys().size(), 2u);
    EXPECT_EQ(lease_vendor.deleted_ids(), (std::vector<std::string>{"lease-rev-1"}));
    // The lease now holds another key under the same capability, so the agent need not be told of
    // the renewal.
    EXPECT_EQ(manager->active_lease("agent-1")->key_id, "lk2");
    EXPECT_EQ(manager->active_lease("agent-1")->capability, lease["capability"].get<std::string>());
}

}  // namespace
}  // namespace tavro::leases::agent_test
