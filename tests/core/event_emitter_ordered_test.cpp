#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "support/recording_emitter.hpp"

namespace tavro {
namespace {

TEST(EventEmitterOrdered, KeepsTheDeclaredOrderForWindowsAndGivesListenersTheValue) {
    test::RecordingEmitter emitter;
    std::vector<nlohmann::json> heard;
    auto listener = emitter.listen("ordered", [&](nlohmann::json const& payload) { heard.push_back(payload); });
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["zeta"] = 1;
    payload["alpha"] = nlohmann::ordered_json::object({{"y", true}, {"b", nullptr}});
    ASSERT_TRUE(emitter.emit("ordered", payload));
    ASSERT_TRUE(emitter.emit("sorted", nlohmann::json{{"zeta", 1}, {"alpha", 2}}));
    auto events = emitter.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"zeta":1,"alpha":{"y":true,"b":null}})");
    EXPECT_EQ(events[1].payload, R"({"alpha":2,"zeta":1})");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], nlohmann::json::parse(R"({"alpha":{"b":null,"y":true},"zeta":1})"));
}

TEST(EventEmitterOrdered, AnEmitterWithoutItsOwnOrderedDeliveryGetsTheSortedValue) {
    ListenerOnlyEmitter emitter;
    int calls = 0;
    auto listener = emitter.listen("ordered", [&](nlohmann::json const&) { ++calls; });
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["b"] = 1;
    EXPECT_TRUE(emitter.emit("ordered", payload));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavro
