// A plug-in command's argument text, read as strictly as a command's.
#include "shell/plugin_args.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tavro::shell {
namespace {

using nlohmann::json;

// The refusals below quote this name in their messages.
constexpr char kEmit[] = "plugin:event|emit";

TEST(PluginArgs, ObjectsAreTakenWhole) {
    auto read =
        read_plugin_args(kEmit, R"({"event":"e","payload":{"id":"a","decision":"approve_once","n":[1,{"k":2}]}})");
    ASSERT_TRUE(read) << read.error().message;
    // Compared with the library's own parse, so nested objects and arrays must arrive unchanged.
    EXPECT_EQ(*read, json::parse(R"({"event":"e","payload":{"id":"a","decision":"approve_once","n":[1,{"k":2}]}})"));
    EXPECT_TRUE(read_plugin_args(kEmit, R"({"a":{"k":1},"b":{"k":2}})")) << "the same key in two objects is no repeat";
}

// Text that is no JSON object, or has more after it, gets the plain message. A repeated key is
// named together with its top-level field: a second "k" deep inside payload reports `payload`
// first, then `k`. The library's default parse would keep one of the two values without a word.
TEST(PluginArgs, RefusedTexts) {
    struct Case {
        char const* text;
        std::string expected;
    } const cases[] = {
        {"not json", "invalid args for command plugin:event|emit"},
        {"[1]", "invalid args for command plugin:event|emit"},
        {R"({"a":1} x)", "invalid args for command plugin:event|emit"},
        {R"({"event":"a","event":"b"})", "invalid args `event` for command plugin:event|emit: duplicate field `event`"},
        {R"({"event":"e","payload":{"decision":"deny","decision":"approve_once"}})",
         "invalid args `payload` for command plugin:event|emit: duplicate field `decision`"},
        {R"({"payload":[{"x":{"k":1,"k":2}}]})",
         "invalid args `payload` for command plugin:event|emit: duplicate field `k`"},
    };
    for (auto const& c : cases) {
        auto read = read_plugin_args(kEmit, c.text);
        // Fatal, so the first text wrongly accepted ends the loop.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().message, c.expected) << c.text;
        EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput);
    }
}

}  // namespace
}  // namespace tavro::shell
