/*
 * Pins down how an emit and its subscriptions behave together. An emit hands the payload to the
 * windows and calls the listeners of that name in the order they subscribed, before it returns, so
 * the tests can check the results on the next line. A listener is heard until its subscription is
 * reset or destroyed, even when that happens in the middle of a delivery. The last test covers
 * waiting for events that another thread emits.
 */
#include "core/event_emitter.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/recording_emitter.hpp"

namespace {

using nlohmann::json;
using tavro::EventSubscription;
using tavro::test::RecordingEmitter;

TEST(EventEmitter, DeliversToWindowsAndToListenersOfThatEventInOrder) {
    RecordingEmitter emitter;
    std::vector<std::string> heard;
    auto first = emitter.listen("oauth-callback", [&](json const& payload) { heard.push_back("1:" + payload.dump()); });
    auto second =
        emitter.listen("oauth-callback", [&](json const& payload) { heard.push_back("2:" + payload.dump()); });
    auto other = emitter.listen("open-about", [&](json const&) { heard.push_back("other"); });

    ASSERT_TRUE(emitter.emit("oauth-callback", json("tavro://auth/callback?code=x")));
    EXPECT_THAT(heard,
                testing::ElementsAre(R"(1:"tavro://auth/callback?code=x")", R"(2:"tavro://auth/callback?code=x")"));
    ASSERT_EQ(emitter.events().size(), 1u);
    EXPECT_EQ(emitter.events()[0].name, "oauth-callback");
    EXPECT_EQ(emitter.events()[0].payload_json(), json("tavro://auth/callback?code=x"));
}

TEST(EventEmitter, EndedSubscriptionsHearNothingMore) {
    RecordingEmitter emitter;
    int calls = 0;
    auto subscription = emitter.listen("tick", [&](json const&) { ++calls; });
    ASSERT_TRUE(emitter.emit("tick", nullptr));
    subscription.reset();
    ASSERT_TRUE(emitter.emit("tick", nullptr));
    {
        auto scoped = emitter.listen("tick", [&](json const&) { ++calls; });
        // Moving hands the listening on without a gap or a second call; it ends when the block
        // destroys the new owner.
        EventSubscription moved = std::move(scoped);
        ASSERT_TRUE(emitter.emit("tick", nullptr));
    }
    ASSERT_TRUE(emitter.emit("tick", nullptr));
    // The four emits add 1, 0 after the reset, 1 through the moved subscription, and 0 after the
    // block.
    EXPECT_EQ(calls, 2);
}

TEST(EventEmitter, ListenersMayUnsubscribeOthersAndEmitDuringDelivery) {
    RecordingEmitter emitter;
    std::vector<std::string> heard;
    EventSubscription later;
    auto chain = emitter.listen("first", [&](json const&) {
        heard.push_back("first");
        later.reset();  // removed before its turn in this very delivery
        // Emits while "first" is still being delivered, so delivery must allow re-entry from a
        // listener.
        ASSERT_TRUE(emitter.emit("second", 2));
    });
    later = emitter.listen("first", [&](json const&) { heard.push_back("removed"); });
    auto nested = emitter.listen("second", [&](json const& payload) { heard.push_back("second:" + payload.dump()); });

    ASSERT_TRUE(emitter.emit("first", 1));
    EXPECT_THAT(heard, testing::ElementsAre("first", "second:2"));
    // "second" is emitted from inside a listener of "first", so this order needs "first" recorded
    // before its listeners run.
    EXPECT_THAT(emitter.names(), testing::ElementsAre("first", "second"));
}

TEST(EventEmitter, ListenersHearEventsTheWindowsMissed) {
    RecordingEmitter emitter;
    int calls = 0;
    auto subscription = emitter.listen("state", [&](json const&) { ++calls; });
    emitter.fail_window_delivery(tavro::Error{"web view is gone", tavro::ErrorKind::Unavailable, std::nullopt});

    auto sent = emitter.emit("state", json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "web view is gone");
    EXPECT_EQ(calls, 1);
    // A failed window delivery leaves no record, although the listener was called.
    EXPECT_TRUE(emitter.events().empty());
}

TEST(EventEmitter, SubscriptionMayOutliveItsEmitter) {
    EventSubscription subscription;
    {
        tavro::ListenerOnlyEmitter emitter;
        subscription = emitter.listen("x", [](json const&) {});
    }
    // The emitter is already destroyed here, so ending the subscription must not depend on it
    // being alive.
    subscription.reset();
    EXPECT_FALSE(subscription.active());
}

TEST(RecordingEmitter, WaitForReturnsAnEventEmittedOnAnotherThread) {
    RecordingEmitter emitter;
    std::thread producer([&] {
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(emitter.emit("progress", json{{"step", i}}));
        ASSERT_TRUE(emitter.emit("done", json{{"ok", true}}));
    });
    auto done = emitter.wait_for("done");
    // Occurrences count from 1, so 2 means the event with step 2. It was recorded before "done",
    // so the wait must also find past events.
    auto second = emitter.wait_for("progress", 2);
    // Joined before a check can leave the test: destroying a joinable std::thread terminates the
    // process.
    producer.join();
    if (!done || !second) {
        FAIL() << "events not recorded";
    }
    EXPECT_EQ(done->payload_json(), json({{"ok", true}}));
    EXPECT_EQ(second->payload, R"({"step":2})");
    EXPECT_THAT(emitter.names(), testing::ElementsAre("progress", "progress", "progress", "done"));
    EXPECT_FALSE(emitter.wait_for("never", 1, std::chrono::milliseconds(1)));
}

}  // namespace
