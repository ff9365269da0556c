/*
 * Checks three text helpers of a chat turn against fixed values: the recap that pauses a turn when
 * it reaches a cap, the removal of tool-call markup from a reply, and the JSON entry kept for an
 * assistant's tool call. The first two run as tables whose rows are named by their labels. No
 * worker or network is involved.
 */
#include "workers/chat_turn_guards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "workers/chat_stream_outcome.hpp"
#include "workers/tool_markup.hpp"

namespace tavro::chat_model_worker {
namespace {

// An empty recap means that the turn may go on.
struct GuardCase {
    char const* label;
    std::uint64_t calls;
    std::uint64_t failed;
    double cost;
    std::optional<std::string> recap;
};

std::string guard_row(testing::TestParamInfo<GuardCase> const& info) { return info.param.label; }

class TurnGuardTable : public testing::TestWithParam<GuardCase> {};

TEST_P(TurnGuardTable, Recap) {
    auto const& c = GetParam();
    EXPECT_EQ(turn_guard_recap(c.calls, c.failed, c.cost), c.recap);
}

// The caps count as reached at the value itself: 60 calls, 12 failures or $2.00 pause, while 59,
// 11 and 1.999 do not. When several are passed, cost is named first, as the row with 70 calls, 15
// failures and $2.50 shows.
INSTANTIATE_TEST_SUITE_P(
    Caps, TurnGuardTable,
    testing::Values(
        GuardCase{"sixty_calls", 60, 0, 0.10,
                  "(Paused: tool-call count reached 60 (cap 60). 60 tool calls fired this turn, 0 failed. Ask me to "
                  "continue if you want another diagnostic pass.)"},
        GuardCase{"fifty_nine_calls", 59, 0, 0.10, std::nullopt},
        GuardCase{"cost_reason_first_two_decimals", 70, 15, 2.5,
                  "(Paused: reported turn cost reached $2.50 (cap $2.00). 70 tool calls fired this turn, 15 failed. "
                  "Ask me to continue if you want another diagnostic pass.)"},
        GuardCase{"cost_exactly_cap", 0, 0, 2.0,
                  "(Paused: reported turn cost reached $2.00 (cap $2.00). 0 tool calls fired this turn, 0 failed. "
                  "Ask me to continue if you want another diagnostic pass.)"},
        GuardCase{"cost_just_below_cap", 0, 0, 1.999, std::nullopt},
        GuardCase{"twelve_failed_of_twenty", 20, 12, 0,
                  "(Paused: failed tool-call count reached 12 (cap 12). 20 tool calls fired this turn, 12 failed. "
                  "Ask me to continue if you want another diagnostic pass.)"},
        GuardCase{"eleven_failed", 20, 11, 0, std::nullopt}),
    guard_row);

struct MarkupCase {
    char const* label;
    std::string text;
    std::string stripped;
};

std::string markup_row(testing::TestParamInfo<MarkupCase> const& info) { return info.param.label; }

class MarkupTable : public testing::TestWithParam<MarkupCase> {};

TEST_P(MarkupTable, Strip) { EXPECT_EQ(tool_markup::strip_tool_call_markup(GetParam().text), GetParam().stripped); }

// A std::string, so that the rows can join it to literals with +.
std::string const kMark(tool_markup::kMarker);

// Without a marker the text stays as it is, blank runs and trailing spaces included. With one, the
// marker's line goes, CRLF becomes LF, runs of blank lines shrink to one and the ends are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Texts, MarkupTable,
    testing::Values(MarkupCase{"only_a_marker_line", "<" + kMark + "invoke name=\"x\">", ""},
                    MarkupCase{"text_marker_blank_text", "Before\n<" + kMark + "call>\n\nAfter", "Before\n\nAfter"},
                    MarkupCase{"no_marker_untouched", "\n\n  lead\n\n\nx  ", "\n\n  lead\n\n\nx  "},
                    MarkupCase{"blank_runs_shrink_and_crlf", "\r\n\r\nA\r\n" + kMark + "\r\n\r\n\r\nB\r\n  ", "A\n\nB"},
                    MarkupCase{"leading_blank_after_marker_dropped", kMark + "\n \nText", "Text"}),
    markup_row);

TEST(AssistantToolCallEntry, KeepsArgumentsAsText) {
    auto const entry = assistant_tool_call_entry({"call_1", "read_file", R"({"path":"a"})"});
    // The arguments stay a quoted string and are not parsed into an object. dump() writes keys in
    // alphabetical order, so comparing text is stable.
    EXPECT_EQ(entry.dump(),
              R"({"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"call_1","type":"function"})");
}

}  // namespace
}  // namespace tavro::chat_model_worker
