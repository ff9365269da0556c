// U+0000 out of what history sync sends: each becomes U+FFFD, and a member name that the replacement
// would make equal to another name of its object stays distinct, so no member is lost to the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "sync/nul_free.hpp"

namespace tavro::sync {
namespace {

// Counts object members at every depth. An array adds nothing itself, but its items are searched,
// so {"x":{"a":1},"y":{"a":2}} gives 2 + 1 + 1 = 4.
std::size_t members_of(nlohmann::json const& value) {
    std::size_t count = value.is_object() ? value.size() : 0;
    if (value.is_structured()) {
        for (auto const& item : value)
            count += members_of(item);
    }
    return count;
}

TEST(JsonWithoutNul, ReplacesEveryU0000AndKeepsCollidingNamesApart) {
    struct Case {
        char const* name;
        // Held as std::string because one input contains a raw NUL byte: built with an explicit
        // length of 6, it keeps the byte at which a C string would end.
        std::string input;
        std::string output;
    };
    Case const cases[] = {
        {"in a string and a name", R"({"a\u0000b":"c\u0000"})", R"({"a\ufffdb":"c\ufffd"})"},
        {"a raw NUL byte", std::string("[\"a\0\"]", 6), R"(["a\ufffd"])"},
        {"an escaped backslash before u0000", R"(["\\u0000"])", R"(["\\u0000"])"},
        {"a name meeting an escaped U+FFFD", R"({"a\u0000":1,"a\ufffd":2})", R"({"a\ufffd\ufffd":1,"a\ufffd":2})"},
        {"the same, the other way round", R"({"a\ufffd":2,"a\u0000":1})", R"({"a\ufffd":2,"a\ufffd\ufffd":1})"},
        {"a name meeting a written U+FFFD", "{\"a\xEF\xBF\xBD\":2,\"a\\u0000\":1}",
         "{\"a\xEF\xBF\xBD\":2,\"a\\ufffd\\ufffd\":1}"},
        {"each name taking the next free one", R"({"a\u0000\u0000":1,"a\u0000":2,"a\ufffd":3})",
         R"({"a\ufffd\ufffd\ufffd":1,"a\ufffd\ufffd":2,"a\ufffd":3})"},
        {"a repeated name stays one name", R"({"a\u0000":1,"a\u0000":2,"a\ufffd":3})",
         R"({"a\ufffd\ufffd":1,"a\ufffd\ufffd":2,"a\ufffd":3})"},
        {"names in other objects are no collision", R"({"x":{"a\u0000":1},"y":{"a\ufffd":2}})",
         R"({"x":{"a\ufffd":1},"y":{"a\ufffd":2}})"},
        {"a string value is no name", R"({"k":"a\u0000","a\ufffd":1,"l":["a\u0000"]})",
         R"({"k":"a\ufffd","a\ufffd":1,"l":["a\ufffd"]})"},
        {"a nested object's names", R"([{"n":{"\u0000":1,"\ufffd":2}}])", R"([{"n":{"\ufffd\ufffd":1,"\ufffd":2}}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const out = json_without_nul(c.input);
        EXPECT_EQ(out, c.output);
        // An input that parse_strict refuses has no member count to compare, so its case ends with
        // the text comparison above.
        auto const before = parse_strict(c.input);
        if (!before) continue;
        auto const after = parse_strict(out);
        ASSERT_TRUE(after.has_value()) << out;
        // Comparing the totals catches two names merging into one, which the parsed object would
        // otherwise hide by keeping a single member.
        EXPECT_EQ(members_of(after->root()), members_of(before->root())) << "a member was lost";
    }
}

}  // namespace
}  // namespace tavro::sync
