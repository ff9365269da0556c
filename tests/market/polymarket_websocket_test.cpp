// The subscription socket against a WebSocket stand-in behind the TLS front: the five message
// forms and what is dropped, subscribe frames, the close and the reconnect, a stalled handshake.
#include "market/polymarket_websocket.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "database/active_profile.hpp"
#include "market/polymarket_credentials.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "support/tls_front.hpp"
#include "support/websocket_stand_in.hpp"

namespace tavro::polymarket {
namespace {

using namespace std::chrono_literals;
using test::must;

// Used both as the active profile in the settings and as the profile the key is stored under; the
// user subscription finds the credentials only when the two agree.
constexpr std::string_view kSocketProfile = "3f1c2b7a-9d4e-4a6b-8c2d-1e5f7a9b0c3d";

class PolymarketSocket : public testing::Test {
protected:
    void SetUp() override {
        server = support::WebSocketStandIn::start();
        // The front needs the port of a running server, and the origin needs the front, so these
        // three steps keep their order and come before any connect.
        front = support::TlsFront::start(server->port());
        set_service_origin_for_testing(front->origin());
        must(states.put(std::make_shared<CredentialStoreState>(keyring)));
        // The 800 ms is the connect limit; the stalled handshake and the held resolver each wait
        // it out.
        must(states.put(std::make_shared<PolymarketWsState>(std::chrono::milliseconds(800))));
    }
    void TearDown() override {
        // The origin is set outside the fixture's own objects, so it would otherwise still point
        // at this test's front when the next test runs.
        set_service_origin_for_testing(std::nullopt);
        // Stopped before the members are destroyed: app, states and keyring are declared after
        // runtime and so go first, while a socket task could still be using them.
        runtime->stop();
    }

    template <class T>
    Result<T> run(boost::asio::awaitable<Result<T>> task) {
        // Blocks the calling thread until the coroutine ends and rethrows what it throws. Call it
        // from the test thread, not from a runtime worker, which would be held up waiting for work
        // it may have to run itself.
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    Result<std::string> connect() { return run(connect_polymarket_websocket(app)); }
    Result<std::string> market(std::string id) { return run(subscribe_polymarket_market(app, std::move(id))); }
    Result<std::string> user() { return run(subscribe_polymarket_user(app)); }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void connected() {
        ASSERT_EQ(connect(), Result<std::string>("Connected to Polymarket WebSocket"));
        ASSERT_TRUE(server->wait_for_handshakes(1));
    }

    // Declaration order matters: paths is read from home, stores from paths, and keyring is built
    // on budget. app takes the addresses of the others, so it stays last and is destroyed first.
    std::unique_ptr<support::WebSocketStandIn> server;
    std::unique_ptr<support::TlsFront> front;
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}));
    test::StepBudget budget;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>(budget);
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
};

TEST_F(PolymarketSocket, RelaysTheFiveFormsAndDropsTheRest) {
    test::LogCapture logs;
    connected();
    EXPECT_EQ(server->targets(), std::vector<std::string>{"/ws/"});
    EXPECT_EQ(connect(), Result<std::string>("Already connected"));

    // The members come shuffled and with an extra "ts"; the relayed payload has a fixed order and
    // leaves "ts" out.
    server->send_text(R"({"data":{"p":1},"market":"m1","event":"book","type":"market","ts":5})");
    // A null "data" counts as present and is relayed as null, unlike the next frame, where it is
    // missing.
    server->send_text(R"({"type":"market","event":"book","market":"m1","data":null})");
    server->send_text(R"({"type":"market","event":"book","market":"m1"})");  // no "data"
    // If this were handled like text, it would raise an error event ahead of the others and end
    // the wait below too early.
    server->send_binary(R"({"type":"error","message":"binary"})");
    server->send_ping("are you there");
    server->send_text(R"({"type":"book","market":"m1"})");
    server->send_text(R"({"type":7,"channel":"x"})");
    server->send_text(R"({"channel":"x"})");
    // The array form goes by position: channel, event, data. Here "fill" becomes the event and
    // [1,2] the data.
    server->send_text(R"(["user","fill",[1,2]])");
    server->send_text(R"({"channel":"market","type":"subscribed"})");
    server->send_text(R"(["unsubscribed","market"])");
    server->send_text(R"({"type":"error","message":"rate limited"})");
    // The error frame is sent last and one socket delivers in order, so its event means that every
    // earlier frame has been dealt with.
    ASSERT_TRUE(events.wait_for("polymarket-ws-error"));

    auto const names = events.names();
    EXPECT_EQ(names, (std::vector<std::string>{"polymarket-market-update", "polymarket-market-update",
                                               "polymarket-user-update", "polymarket-ws-subscribed",
                                               "polymarket-ws-unsubscribed", "polymarket-ws-error"}));
    auto const all = events.events();
    EXPECT_EQ(all[0].payload, R"({"event":"book","market":"m1","data":{"p":1}})");
    EXPECT_EQ(all[1].payload, R"({"event":"book","market":"m1","data":null})");
    EXPECT_EQ(all[2].payload, R"({"event":"fill","data":[1,2]})");
    EXPECT_EQ(all[3].payload, R"({"channel":"market"})");
    EXPECT_EQ(all[4].payload, R"({"channel":"market"})");
    EXPECT_EQ(all[5].payload, R"({"error":"rate limited"})");
    // The four are the market frame without "data", the unknown type "book", the numeric type 7
    // and the object without a type.
    EXPECT_EQ(logs.lines_containing("Error handling WebSocket message: ").size(), 4u);
    EXPECT_EQ(logs.lines_containing("binary").size(), 0u) << "a binary frame leaves no line";
    EXPECT_EQ(logs.lines_containing("Received ping: ").size(), 1u);
    EXPECT_TRUE(events.events_named("polymarket-ws-disconnected").empty()) << "an error frame keeps the socket";
}

// Three frames in all: two for the repeated m1 and one resent after the reconnect. That total also
// shows that m0 and m2, refused while no socket was open, were not remembered for later.
TEST_F(PolymarketSocket, SubscribingSendsEachTimeAndAReconnectResendsEachChannelOnce) {
    EXPECT_EQ(market("m0").error().message, "WebSocket not connected");
    connected();
    EXPECT_EQ(market("m1"), Result<std::string>("Subscribed to market m1"));
    EXPECT_EQ(market("m1"), Result<std::string>("Subscribed to market m1"));
    ASSERT_TRUE(server->wait_for_received(2));
    EXPECT_EQ(server->received(),
              (std::vector<std::string>{R"({"channel":"market","market_id":"m1","type":"subscribe"})",
                                        R"({"channel":"market","market_id":"m1","type":"subscribe"})"}));

    server->send_close(1000, "bye");
    // The refusal of m2 below relies on the slot already being empty when this event arrives.
    ASSERT_TRUE(events.wait_for("polymarket-ws-disconnected"));
    EXPECT_EQ(events.events_named("polymarket-ws-disconnected")[0].payload, "null");
    EXPECT_EQ(market("m2").error().message, "WebSocket not connected");

    EXPECT_EQ(connect(), Result<std::string>("Connected to Polymarket WebSocket"));
    ASSERT_TRUE(server->wait_for_received(3));
    // The wait above returns at the third frame; the pause gives an unwanted fourth time to show
    // up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server->received().size(), 3u) << "the one remembered channel, once";
    EXPECT_EQ(events.events_named("polymarket-ws-disconnected").size(), 1u);
}

// The same call meets three states in turn: no active profile, a profile without a stored key, and
// a stored key without a socket. Only the last gets as far as the socket check. The log capture
// starts first, so it also covers the storing of the key.
TEST_F(PolymarketSocket, TheUserChannelNeedsCredentialsFirstAndKeepsTheKeyOutOfTheLogs) {
    test::LogCapture logs;
    EXPECT_EQ(user().error().message, "Credentials not configured") << "checked before the empty slot";
    auto settings = must(stores.open(kSettingsStore));
    settings->set("activeProfileId", std::string(kSocketProfile));
    must(settings->save());
    EXPECT_EQ(user().error().message, "Credentials not configured");
    must(credential_store::store_profile_provider_api_key(
        app, kSocketProfile, kProviderKey,
        Secret(R"({"apiKey":"user-key-5150","apiSecret":"c2VjcmV0","passphrase":"p","walletAddress":"0xabc"})")));
    EXPECT_EQ(user().error().message, "WebSocket not connected");

    connected();
    EXPECT_EQ(user(), Result<std::string>("Subscribed to user updates"));
    ASSERT_TRUE(server->wait_for_received(1));
    // Of the stored credentials only the API key goes into the frame; the secret, passphrase and
    // address stay out.
    EXPECT_EQ(server->received()[0], R"({"api_key":"user-key-5150","channel":"user","type":"subscribe"})");
    EXPECT_EQ(logs.lines_containing("Adding subscription: user").size(), 1u);
    EXPECT_TRUE(logs.lines_containing("user-key-5150").empty());
}

TEST_F(PolymarketSocket, AStalledHandshakeGivesUpAndLeavesTheSlotEmpty) {
    server->stall_handshakes(true);
    auto const failed = connect();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Failed to connect: ")) << failed.error().message;
    EXPECT_EQ(market("m1").error().message, "WebSocket not connected");
    server->stall_handshakes(false);
    // A slot still marked as taken by the failed attempt would answer "Already connected" here
    // instead of connecting.
    connected();
}

TEST_F(PolymarketSocket, AResolverThatNeverAnswersEndsTheConnectAtItsLimitAndHoldsNoSubscribe) {
    hold_resolves_for_testing(true);
    auto const started = std::chrono::steady_clock::now();
    // Spawned directly because run() would block until the connect ends, leaving no moment to
    // subscribe during it.
    auto connecting =
        boost::asio::co_spawn(runtime->executor(), connect_polymarket_websocket(app), boost::asio::use_future);
    // A subscribe sent meanwhile waits behind the connect, and so only as long as its limit.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(market("m1").error().message, "WebSocket not connected");
    auto const failed = connecting.get();
    // Released before the assertions, since a failing ASSERT returns at once and would leave
    // lookups held for later tests.
    hold_resolves_for_testing(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to connect: looking up 127.0.0.1 took longer than the connect limit");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the 800 ms connect limit, not the resolver's own";
    connected();
}

// The members come out in alphabetical order, whichever channel is built. A quote inside the key
// is escaped, so k"1 stays one JSON string. The description used for logging names the user
// channel without its key.
TEST(PolymarketSubscribeMessage, IsCompactInItsMemberOrder) {
    EXPECT_EQ(build_subscribe_message(Channel::market("abc")),
              R"({"channel":"market","market_id":"abc","type":"subscribe"})");
    EXPECT_EQ(build_subscribe_message(Channel::user(Secret("k\"1"))),
              R"({"api_key":"k\"1","channel":"user","type":"subscribe"})");
    EXPECT_EQ(describe_channel(Channel::user(Secret("k"))), "user");
}

}  // namespace
}  // namespace tavro::polymarket
