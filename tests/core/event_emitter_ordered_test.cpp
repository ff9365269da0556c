/*
 * Checks what becomes of a payload's key order on the two ways out of an emitter, the text for the
 * windows and the json value for listeners. Ordered values and ready-made text must reach the
 * windows in declared order, while a plain json payload comes out sorted, because nlohmann::json
 * keeps object members by key. The remaining tests use emitters that leave out a delivery form of
 * their own and must still get the payload in another.
 */
#include <string>
#include <string_view>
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
    // The subscription has to stay in a named variable, since destroying it ends the listening.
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
    // Both sides are nlohmann::json, so the key order of the parsed text plays no part here.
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

TEST(EventEmitterText, PassesTheTextToWindowsAndGivesListenersOfThatNameTheValue) {
    test::RecordingEmitter emitter;
    std::vector<nlohmann::json> heard;
    auto listener = emitter.listen("text", [&](nlohmann::json const& payload) { heard.push_back(payload); });
    // Pushes into the same vector as the first listener, so a size of 1 below also proves that
    // this one stayed silent.
    auto other = emitter.listen("other", [&](nlohmann::json const& payload) { heard.push_back(payload); });
    ASSERT_TRUE(emitter.emit_text("text", R"({"zeta":1,"alpha":[true,null]})"));
    auto events = emitter.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "text");
    // Compared as text: a round trip through nlohmann::json would have put "alpha" first.
    EXPECT_EQ(events[0].payload, R"({"zeta":1,"alpha":[true,null]})");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], nlohmann::json::parse(R"({"alpha":[true,null],"zeta":1})"));
}

// An emitter that writes no text of its own still gets the payload, as a value in declared order.
class OrderedOnlyEmitter final : public EventEmitter {
public:
    // The prefix of each entry tells which of the two overrides ran.
    std::vector<std::string> delivered;

protected:
    Result<void> send_to_windows(std::string_view, nlohmann::json const& payload) override {
        delivered.push_back("sorted " + payload.dump());
        return {};
    }
    Result<void> send_ordered_to_windows(std::string_view, nlohmann::ordered_json const& payload) override {
        delivered.push_back("ordered " + payload.dump());
        return {};
    }
};

TEST(EventEmitterText, AnEmitterWithoutItsOwnTextDeliveryGetsTheValueInDeclaredOrder) {
    OrderedOnlyEmitter emitter;
    ASSERT_TRUE(emitter.emit_text("text", R"({"zeta":1,"alpha":2})"));
    // The single entry also rules out a second delivery through the sorted override.
    EXPECT_EQ(emitter.delivered, std::vector<std::string>{R"(ordered {"zeta":1,"alpha":2})"});
}

}  // namespace
}  // namespace tavro
