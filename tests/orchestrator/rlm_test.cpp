/*
 * Checks the size rules, history trimming and document splitting behind sectioned processing, by
 * calling the functions directly without a vendor. A model id gives a limit, and the oversize
 * threshold, history reserve and section budget are fixed shares of it. Trimming uses what the
 * limit leaves after the reserve, the prompt and the attachments, and then repairs the front of
 * the kept history. Splitting takes a plain byte budget. Sizes are counted in bytes, so several
 * texts are built to land exactly on a boundary or one byte past it.
 */
#include "orchestrator/rlm.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace tavro::orchestrator::rlm {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// Its limit is 800,000, from which the figures 680,000, 160,000 and 360,000 used below follow.
constexpr std::string_view kSizingDefaultModel = "anthropic/claude-sonnet-4";

// Limits come from the family name in the model id; an id that matches none gets 400,000.
TEST(RlmLimitTest, FamiliesAndFractions) {
    struct Case {
        std::string_view model;
        std::uint64_t limit;
    };
    // Matching is case sensitive and a family name counts at the start of the id or after a slash
    // or colon. So "fable" and "vendor:haiku_3" match, while "my-sonnet" and "Claude-Sonnet" get
    // the default.
    for (auto const& c : std::vector<Case>{{"google/gemini-1.5-pro", 4'000'000},
                                           {"google/gemini-2.5-pro", 4'000'000},
                                           {"google/gemini-3-flash", 4'000'000},
                                           {"anthropic/claude-sonnet-4", 800'000},
                                           {"vendor/opus-4.1", 800'000},
                                           {"vendor:haiku_3", 800'000},
                                           {"fable", 800'000},
                                           {"my-sonnet", 400'000},
                                           {"Claude-Sonnet", 400'000},
                                           {"openai/gpt-4o", 512'000},
                                           {"openai/gpt-5", 400'000},
                                           {"", 400'000}}) {
        EXPECT_EQ(model_context_limit_chars(c.model), c.limit) << c.model;
    }
    // The shares are 85, 20 and 45 percent: of 800,000 that is 680,000, 160,000 and 360,000.
    EXPECT_EQ(oversize_threshold(kSizingDefaultModel), 680'000u);
    EXPECT_EQ(history_reserve(kSizingDefaultModel), 160'000u);
    EXPECT_EQ(section_budget(kSizingDefaultModel), 360'000u);
    EXPECT_EQ(oversize_threshold("openai/gpt-4o"), 435'200u);
    EXPECT_EQ(history_reserve("openai/gpt-4o"), 102'400u);
    EXPECT_EQ(section_budget("openai/gpt-4o"), 230'400u);
    EXPECT_EQ(section_budget("x"), 180'000u);
}

// Attachment data is base64, where four characters carry three bytes, so the estimate is three
// quarters of the length.
TEST(RlmLimitTest, OnlyTextAttachmentsCountAtTheirDecodedSize) {
    auto attach = [](std::string type, std::size_t length) {
        return ImageAttachment{"f", std::move(type), std::string(length, 'A')};
    };
    EXPECT_EQ(image_chars_estimate({attach("image/png", 4'000'000)}), 0u);
    // 1,001 * 3 / 4 is 750.75, rounded down.
    EXPECT_EQ(image_chars_estimate({attach("text/plain", 1'001)}), 750u);
    // The type is compared case sensitively, so the upper-case spelling counts nothing.
    EXPECT_EQ(image_chars_estimate({attach("application/PDF", 1'000)}), 0u);
    // 6 + 3 + 3: the estimates of several attachments are added up.
    EXPECT_EQ(image_chars_estimate(
                  {attach("application/pdf", 8), attach("application/json", 4), attach("text/javascript", 4)}),
              12u);
}

// A prompt of exactly 680,000 bytes still goes out whole; one byte more makes it oversized.
TEST(RlmOversizeTest, StrictlyAboveTheThresholdAndTheHistoryNeverCounts) {
    EXPECT_FALSE(needs_rlm(std::string(680'000, 'a'), {}, {}, kSizingDefaultModel));
    EXPECT_TRUE(needs_rlm(std::string(680'001, 'a'), {}, {}, kSizingDefaultModel));
    // Bytes, not characters: 226,667 three-byte characters are 680,001 bytes.
    std::string wide;
    for (int i = 0; i < 226'667; ++i)
        wide += "\u20ac";
    EXPECT_TRUE(needs_rlm(wide, {}, {}, kSizingDefaultModel));
    // An attachment pushes a prompt at the threshold over it.
    EXPECT_TRUE(needs_rlm(std::string(680'000, 'a'), {}, {{"n", "text/plain", "AAAA"}}, kSizingDefaultModel));
    // Ten million bytes of history do not matter here, since history can be trimmed instead.
    std::vector<json> history(10, json{{"role", "user"}, {"content", std::string(1'000'000, 'h')}});
    EXPECT_FALSE(needs_rlm("short", history, {}, kSizingDefaultModel));
}

// Only the content counts towards the size, so the message weighs exactly size bytes in the
// trimming tests.
json sized_message(std::string role, std::size_t size) {
    return json{{"role", std::move(role)}, {"content", std::string(size, 'x')}};
}

// Walks from the newest message backwards and stops at the first that does not fit, so what is
// kept is an unbroken tail of the history.
TEST(RlmTrimTest, KeepsTheNewestThatFitAndLogsOnlyWhenItDropped) {
    tavro::test::LogCapture log;
    EXPECT_THAT(trim_history({}, "p", {}, "x"), IsEmpty());
    // Model "x": limit 400,000, reserve 80,000; a 20,000-byte prompt leaves 300,000 available.
    std::string const prompt(20'000, 'p');
    // Together exactly 300,000, which still fits.
    std::vector<json> fits{sized_message("user", 100'000), sized_message("assistant", 200'000)};
    EXPECT_EQ(trim_history(fits, prompt, {}, "x"), fits);
    EXPECT_THAT(log.lines_containing("[RLM] Trimmed"), IsEmpty());

    // From the end: 200,000 fits, the array content counts as 0, and 100,001 more would make
    // 300,001. The walk stops there, so the oldest message is dropped too, although its single
    // byte would have fitted.
    std::vector<json> history{sized_message("user", 1), sized_message("assistant", 100'001),
                              json{{"role", "user"}, {"content", json::array({{{"type", "text"}}})}},
                              sized_message("user", 200'000)};
    auto const kept = trim_history(history, prompt, {}, "x");
    EXPECT_THAT(kept, ElementsAre(history[2], history[3]));
    EXPECT_THAT(log.lines_containing("[RLM] Trimmed"),
                ElementsAre("INFO [RLM] Trimmed history from 4 to 2 messages (200000 chars kept, 300000 available)"));

    // The newest message gets no exception: if it is too large, the history is empty.
    EXPECT_THAT(trim_history({sized_message("user", 300'001)}, prompt, {}, "x"), IsEmpty());
    // A prompt beyond the limit leaves nothing available, not a wrapped-around huge number.
    EXPECT_THAT(trim_history({sized_message("user", 1)}, std::string(400'001, 'p'), {}, "x"), IsEmpty());
}

// The id ties this result to the call with the same id in an assistant message.
json tool_result_message(std::string id) {
    return json{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", "r"}};
}
json assistant_calling_tools(std::vector<std::string> const& ids) {
    json calls = json::array();
    for (auto const& id : ids)
        calls.push_back({{"id", id}, {"type", "function"}});
    return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}

// A history may not start with a tool result whose call was cut off, nor with a call that lacks
// one of its results. The repair drops messages from the front until neither is the case.
TEST(RlmTrimTest, FrontRepairDropsOrphanedResultsAndUnansweredCalls) {
    json const user{{"role", "user"}, {"content", "u"}};
    struct Case {
        std::string_view label;
        std::vector<json> input;
        std::vector<json> expected;
    };
    // Dropping one message can orphan the next. In the second row the call goes because "b" has no
    // result, which leaves the result for "a" in front, and that goes as well. Results may come in
    // any order, as the third row shows, and a numeric id can never be answered.
    std::vector<Case> const cases{
        {"two leading results", {tool_result_message("a"), tool_result_message("b"), user}, {user}},
        {"a call missing one result, then its orphaned result",
         {assistant_calling_tools({"a", "b"}), tool_result_message("a"), user},
         {user}},
        {"a fully answered call stays",
         {assistant_calling_tools({"a", "b"}), tool_result_message("b"), tool_result_message("a"), user},
         {assistant_calling_tools({"a", "b"}), tool_result_message("b"), tool_result_message("a"), user}},
        {"a call without a text id", {json{{"role", "assistant"}, {"tool_calls", {{{"id", 7}}}}}, user}, {user}},
        {"only the front is inspected", {user, tool_result_message("z")}, {user, tool_result_message("z")}},
        {"a dropped result no longer answers a later call",
         {tool_result_message("a"), assistant_calling_tools({"a"}), user},
         {user}},
    };
    for (auto const& c : cases) {
        // The repair changes the list in place, so it works on a copy.
        auto messages = c.input;
        repair_tool_pairing_at_front(messages);
        EXPECT_EQ(messages, c.expected) << c.label;
    }
    // trim_history applies it: the cut lands between a call and its result.
    std::vector<json> history{assistant_calling_tools({"a"}), sized_message("assistant", 300'000),
                              tool_result_message("a"), user};
    EXPECT_THAT(trim_history(history, std::string(20'000, 'p'), {}, "x"), ElementsAre(user));
}

// The last blank line divides document from question, and both are trimmed. Where one side would
// be empty, or there is no blank line, the same trimmed text serves as both.
TEST(RlmSplitTest, ContentAndQuestion) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(split_content_and_question("  one line  "), (P{"one line", "one line"}));
    EXPECT_EQ(split_content_and_question("doc a\n\ndoc b\n\n  What is it? \n"), (P{"doc a\n\ndoc b", "What is it?"}));
    EXPECT_EQ(split_content_and_question("the document\n\n\n\n"), (P{"the document", "the document"}));
    EXPECT_EQ(split_content_and_question("\n\nquestion"), (P{"question", "question"}));
}

// Puts the document together again. The list must not be empty, and each later section must repeat
// exactly overlap bytes, otherwise the result differs from the source.
std::string joined_without_overlaps(std::vector<std::string> const& sections, std::size_t overlap) {
    std::string out = sections.front();
    for (std::size_t i = 1; i < sections.size(); ++i)
        out += sections[i].substr(overlap);
    return out;
}

// A text at the budget stays whole; one byte more makes two sections.
TEST(RlmSplitTest, SectionsAtTheBudget) {
    std::string const exact(2'000, 'a');
    EXPECT_THAT(split_at_budget(exact, 2'000), ElementsAre(exact));

    std::string const over(2'001, 'a');
    auto const two = split_at_budget(over, 2'000);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), 2'000u);
    // The second section starts at 2,000 - 800 = 1,200, which leaves 801 of the 2,001 bytes.
    EXPECT_EQ(two[1].size(), 801u);
    EXPECT_EQ(joined_without_overlaps(two, 800), over);

    // A 1,000,000-byte document without cut places on the default budget: three sections.
    auto const three = split_at_budget(std::string(1'000'000, 'd'), section_budget(kSizingDefaultModel));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].size(), 360'000u);
    EXPECT_EQ(three[1].size(), 360'000u);
    // Each full section moves the start forward by 359,200, so the third begins at 718,400 and has
    // 281,600 bytes.
    EXPECT_EQ(three[2].size(), 1'000'000u - 2 * (360'000u - 800u));
}

// A cut is looked for in the second half of the window: before a heading or numbered line, after a
// blank line, after a line end, after a sentence, and failing all of these at the full budget.
TEST(RlmSplitTest, CutPlacesInOrderOfPreference) {
    struct Case {
        std::string_view label;
        std::string text;
        std::size_t first_size;
    };
    // Puts the mark after the half at 1,000, where it can be used; the 300-byte filler puts it
    // before the half, where it must be passed over.
    std::string const a1200(1'200, 'a');
    std::string const a300(300, 'a');
    // The size shows which mark won. A heading cut falls after the line end at 1,200, so 1,201; a
    // blank line or a full stop with its space takes two characters, so 1,202. In the row with two
    // marks around the half, 300 + 2 + 1,000 + 1 gives 1,303.
    std::vector<Case> const cases{
        // Budget 2,000, half 1,000. A line before a heading wins over a later blank line.
        {"heading", a1200 + "\n#h" + std::string(300, 'b') + "\n\n" + std::string(1'000, 'c'), 1'201},
        {"numbered line", a1200 + "\n1. x" + std::string(1'000, 'c'), 1'201},
        {"heading before the half does not count", a300 + "\n#" + std::string(1'800, 'c'), 2'000},
        {"blank line", a1200 + "\n\n" + std::string(300, 'b') + "\nx" + std::string(1'000, 'c'), 1'202},
        {"line end", a1200 + "\nx" + std::string(1'000, 'c'), 1'201},
        {"full stop", a1200 + ". x" + std::string(1'000, 'c'), 1'202},
        {"exclamation", a1200 + "! x" + std::string(1'000, 'c'), 1'202},
        {"question", a1200 + "? x" + std::string(1'000, 'c'), 1'202},
        {"a last blank line before the half gives way to a later line end",
         a300 + "\n\n" + std::string(1'000, 'b') + "\nx" + std::string(1'000, 'c'), 1'303},
        {"only the window is searched", std::string(2'000, 'a') + "\n#" + std::string(100, 'c'), 2'000},
    };
    for (auto const& c : cases) {
        auto const sections = split_at_budget(c.text, 2'000);
        ASSERT_GE(sections.size(), 2u) << c.label;
        EXPECT_EQ(sections[0].size(), c.first_size) << c.label;
        EXPECT_EQ(sections[0], c.text.substr(0, c.first_size)) << c.label;
        // The next section starts 800 bytes before the cut, so a cut at 1,201 makes it start at
        // 401.
        EXPECT_EQ(sections[1], c.text.substr(c.first_size - 800, sections[1].size())) << c.label;
    }
}

// The euro sign takes three bytes in UTF-8, so a byte position can fall inside it. Both the cut
// and the overlap start then move back to its first byte.
TEST(RlmSplitTest, MultiByteCharactersAreNeverSplit) {
    // The window ends inside a euro sign: it moves back to the sign's start.
    std::string text = std::string(1'999, 'a') + "\u20ac" + std::string(500, 'b');
    auto sections = split_at_budget(text, 2'000);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], std::string(1'999, 'a'));

    // The overlap start falls on the second byte of a sign: it moves back, so the overlap grows.
    std::string overlap_start = std::string(1'199, 'a') + "\u20ac" + std::string(798, 'b') + std::string(500, 'c');
    sections = split_at_budget(overlap_start, 2'000);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].size(), 2'000u);
    EXPECT_TRUE(sections[1].starts_with("\u20ac")) << sections[1].substr(0, 4);
    EXPECT_EQ(sections[1].size(), overlap_start.size() - 1'199);
    // Malformed text: a long row of lead bytes without the bytes that should follow. Splitting
    // must still end and give no empty section.
    for (auto const& section : split_at_budget(std::string(3'001, 'a') + std::string(3'000, '\xC3'), 2'000))
        EXPECT_FALSE(section.empty());
}

TEST(RlmSplitTest, ShortCutsStartWithoutOverlap) {
    // A first section of at most 800 bytes: the rest starts at the cut.
    auto const sections = split_at_budget(std::string(700, 'a') + ". " + std::string(800, 'b'), 1'400);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], std::string(700, 'a') + ". ");
    EXPECT_EQ(sections[1], std::string(800, 'b'));
}

}  // namespace
}  // namespace tavro::orchestrator::rlm
