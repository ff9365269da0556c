/*
 * Checks how a list of tool definitions is cut down to suit a model. A list within the model's
 * tool count passes through in its given order; a longer one is ranked against the prompt, and the
 * byte cap is then applied to whatever is left. Most tests send generated tools through
 * select_relevant_tools and compare order as well as membership. The last ones take the steps
 * singly: publisher from the name, searchable text, tokens and BM25 scores.
 */
#include "orchestrator/tool_relevance.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace tavro::orchestrator {
namespace {

using nlohmann::json;

json relevance_tool(std::string const& name, std::string const& description = "", json properties = json::object()) {
    return json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters", {{"type", "object"}, {"properties", properties}, {"required", json::array()}}}}}};
}

// Needs a definition with function and name members, since reading a missing key through
// operator[] on a const json is undefined.
std::string tool_name(json const& tool) { return tool["function"]["name"].get<std::string>(); }

std::vector<std::string> names_of(std::vector<json> const& tools) {
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool_name(tool));
    return names;
}

// Two letters per index, so that every name has the same number of tokens.
std::string letters(std::size_t i) {
    // Counts like a two-digit base-26 number: 24 gives "ay" and 129 gives "ez" (129 / 26 = 4,
    // remainder 25). Indexes from 676 on would repeat earlier names.
    return std::string{static_cast<char>('a' + (i / 26) % 26), static_cast<char>('a' + i % 26)};
}

// These 39 tools are kept without having to score. Other expectations rest on the count: Gemini's
// limit of 50 tools leaves 50 - 39 = 11 places for the rest, so a change to the pinned set changes
// those numbers too.
std::vector<std::string> const kAllPinned{"read_tool_result",
                                          "read_file",
                                          "read_file_base64",
                                          "write_file",
                                          "write_pdf_from_html",
                                          "list_directory",
                                          "path_exists",
                                          "create_directory",
                                          "tavro_web_fetch",
                                          "run_skill_script",
                                          "tavro__call_publisher",
                                          "tavro__run_sql",
                                          "tavro__run_sql_transaction",
                                          "tavro__list_projects",
                                          "tavro__create_project",
                                          "tavro__list_databases",
                                          "tavro__create_database",
                                          "mcp__playwright__playwright_navigate",
                                          "mcp__playwright__playwright_navigate_back",
                                          "mcp__playwright__playwright_navigate_forward",
                                          "mcp__playwright__playwright_click",
                                          "mcp__playwright__playwright_hover",
                                          "mcp__playwright__playwright_press",
                                          "mcp__playwright__playwright_fill",
                                          "mcp__playwright__playwright_select",
                                          "mcp__playwright__playwright_evaluate",
                                          "mcp__playwright__playwright_extract_content",
                                          "mcp__playwright__playwright_screenshot",
                                          "mcp__playwright__playwright_list_browsers",
                                          "mcp__playwright__playwright_set_browser",
                                          "mcp__playwright__playwright_reset",
                                          "mcp__playwright__playwright_close",
                                          "mcp__playwright__playwright_list_running_browsers",
                                          "mcp__playwright__playwright_connect_browser",
                                          "mcp__playwright__playwright_list_pages",
                                          "mcp__playwright__playwright_select_page",
                                          "mcp__playwright__safari_list_tabs",
                                          "mcp__playwright__safari_read_tab",
                                          "mcp__playwright__safari_run_javascript"};

std::vector<std::string> const kNoRecent;

TEST(SelectRelevantTools, AFittingListComesBackUnchangedWhateverThePrompt) {
    // Three entries are far below the count limit, so nothing is ranked. The entry without a
    // function member shows that a fitting list need not hold well-formed definitions.
    std::vector<json> tools{relevance_tool("zeta", "unrelated"), relevance_tool("alpha"), json{{"odd", true}}};
    for (std::string_view prompt : {"", "alpha please", "zzz"}) {
        EXPECT_EQ(select_relevant_tools(prompt, tools, "openai/gpt-5.3", kNoRecent), tools) << prompt;
    }
    EXPECT_TRUE(select_relevant_tools("x", std::vector<json>{}, "openai/gpt-5.3", kNoRecent).empty());
}

TEST(SelectRelevantTools, AFittingListIgnoresTheTokenBudget) {
    std::vector<json> tools;
    // At about four characters per token each description is some 3,000 tokens, about 30,000 in
    // all. In bytes the list is little over 120,000, still under kToolByteCap, which does apply to
    // fitting lists.
    for (std::size_t i = 0; i < 10; ++i)
        tools.push_back(relevance_tool("tool_" + letters(i), "search " + std::string(12'000, 'x')));
    EXPECT_EQ(select_relevant_tools("search", tools, "openai/gpt-5.3", kNoRecent), tools);
}

TEST(SelectRelevantTools, APromptWithoutTokensKeepsEveryToolThatFitsBeyondTheCountLimit) {
    std::vector<json> tools;
    for (std::size_t i = 0; i < 130; ++i)
        tools.push_back(relevance_tool("tool_" + letters(i), "does things"));
    // Neither prompt yields a token: in the second, each piece is a separator or a single byte.
    // With nothing to rank by, all 130 tools come back although ranking would stop at 120.
    for (std::string_view prompt : {"", "a ! b ? 7 _"}) {
        EXPECT_EQ(select_relevant_tools(prompt, tools, "openai/gpt-5.3", kNoRecent), tools) << prompt;
    }
}

TEST(SelectRelevantTools, GeminiWithAllPinnedToolsOffersAtMostElevenOthers) {
    std::vector<json> tools;
    // 60 candidates and 39 pinned tools make 99, over Gemini's 50 but under the 120 of the other
    // model.
    for (std::size_t i = 0; i < 60; ++i)
        tools.push_back(relevance_tool("mcp__search__find_" + letters(i), "search the web"));
    for (auto const& name : kAllPinned)
        tools.push_back(relevance_tool(name));
    auto selected = select_relevant_tools("search the web", tools, "Google/GEMINI-2.5-flash", kNoRecent);
    ASSERT_EQ(selected.size(), 50u);
    auto names = names_of(selected);
    for (auto const& pinned : kAllPinned)
        EXPECT_THAT(names, testing::Contains(pinned));
    // Back in input order: the eleven candidates come first, as they were given.
    for (std::size_t i = 0; i < 11; ++i)
        EXPECT_EQ(names[i], "mcp__search__find_" + letters(i));
    // Any other model has room for them all.
    EXPECT_EQ(select_relevant_tools("search the web", tools, "openai/gpt-5.3", kNoRecent).size(), tools.size());
}

TEST(SelectRelevantTools, TakesAtMostTwentyFivePerPublisher) {
    std::vector<json> tools;
    // 60 + 70 + 1 = 131 tools exceed the limit of 120, so the list is ranked and the publisher
    // limit comes into play.
    for (std::size_t i = 0; i < 60; ++i)
        tools.push_back(relevance_tool("mcp__github__issue_" + letters(i), "github issues"));
    // These share no word with the prompt, yet 25 of them are expected: a zero score does not
    // exclude a tool while there is room.
    for (std::size_t i = 0; i < 70; ++i)
        tools.push_back(relevance_tool("gateway__slack__post_" + letters(i), "chat message"));
    tools.push_back(relevance_tool("mcp__playwright__playwright_click"));  // pinned: not counted for its publisher
    auto names = names_of(select_relevant_tools("github issues", tools, "openai/gpt-5.3", kNoRecent));
    auto count = [&](std::string_view prefix) {
        return std::count_if(names.begin(), names.end(), [&](std::string const& n) { return n.starts_with(prefix); });
    };
    EXPECT_EQ(count("mcp__github__"), 25);
    EXPECT_EQ(count("gateway__slack__"), 25);
    EXPECT_EQ(count("mcp__playwright__"), 1);
    // The best-scoring github tools are the first ones, as all score alike.
    EXPECT_EQ(names[0], "mcp__github__issue_aa");
    EXPECT_EQ(names[24], "mcp__github__issue_ay");
}

TEST(SelectRelevantTools, EqualScoresKeepInputOrderAndNoToolTwice) {
    std::vector<json> tools;
    // The names run backwards from "ez" to "aa", so breaking ties by name would give another order
    // than the expected input order.
    for (std::size_t i = 0; i < 130; ++i)
        tools.push_back(relevance_tool("tool_" + letters(129 - i), "web search helper"));
    tools.push_back(tools[0]);  // the same definition given twice stays two entries at most once each
    auto selected = select_relevant_tools("search", tools, "openai/gpt-5.3", kNoRecent);
    // 131 entries go in and 120 come out. The repeated definition sits at index 130 and ties with
    // the rest, so it falls behind the cut.
    ASSERT_EQ(selected.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i)
        EXPECT_EQ(selected[i], tools[i]) << i;
}

TEST(SelectRelevantTools, RanksByThePromptAndBoostsRecentPublishers) {
    std::vector<json> tools;
    for (auto const& name : kAllPinned)
        tools.push_back(relevance_tool(name));
    for (std::size_t i = 0; i < 20; ++i) {
        // The alpha and beta texts have equally many tokens and match "report" equally, so without
        // a boost they tie. The "a" in the prompt is too short to be a token.
        tools.push_back(relevance_tool("mcp__alpha__make_" + letters(i), "build a report"));
        tools.push_back(relevance_tool("mcp__beta__make_" + letters(i), "build a report"));
        tools.push_back(relevance_tool("plain_" + letters(i), "unrelated words"));
    }
    auto others = [&](std::vector<std::string> const& recent) {
        std::vector<std::string> names;
        for (auto const& name : names_of(select_relevant_tools("a report", tools, "gemini-pro", recent))) {
            if (std::find(kAllPinned.begin(), kAllPinned.end(), name) == kAllPinned.end()) names.push_back(name);
        }
        return names;
    };
    // Beta has 20 tools, under the publisher limit of 25, so the boost can fill all 11 free places
    // from it.
    auto boosted = others({"beta", "beta"});
    ASSERT_EQ(boosted.size(), 11u);
    for (auto const& name : boosted)
        EXPECT_THAT(name, testing::StartsWith("mcp__beta__")) << name;
    auto plain = others({"gamma"});
    ASSERT_EQ(plain.size(), 11u);
    for (auto const& name : plain)
        EXPECT_THAT(name, testing::Not(testing::StartsWith("plain_"))) << name;
}

TEST(SelectRelevantTools, PinnedToolsStayOverTheTokenBudgetAndTheFillTargetStillAdds) {
    std::string const huge(40'000, 'x');  // ~10,000 tokens each, over Gemini's 8,000
    auto candidates = [] {
        std::vector<json> tools;
        for (std::size_t i = 0; i < 60; ++i)
            tools.push_back(relevance_tool("tool_" + letters(i), "search helper"));
        return tools;
    };
    auto two_pinned = candidates();
    two_pinned.insert(two_pinned.begin(), relevance_tool("read_file", huge));
    two_pinned.push_back(relevance_tool("write_file", huge));
    // The two pinned tools already take about 20,000 tokens against 8,000, yet three candidates
    // join them: selection fills up to five tools before the budget can stop it. write_file comes
    // last because input order is restored.
    auto names = names_of(select_relevant_tools("search", two_pinned, "gemini", kNoRecent));
    EXPECT_THAT(names, testing::ElementsAre("read_file", "tool_aa", "tool_ab", "tool_ac", "write_file"));

    auto five_pinned = candidates();
    for (std::string name : {"read_file", "write_file", "path_exists", "list_directory", "create_directory"})
        five_pinned.push_back(relevance_tool(name, huge));
    EXPECT_EQ(select_relevant_tools("search", five_pinned, "gemini", kNoRecent).size(), 5u);
}

// ---- The byte cap ----

// A tool whose compact JSON is exactly `bytes` long.
json tool_of_length(std::string const& name, std::size_t bytes) {
    json tool = relevance_tool(name, "");
    // Measured with an empty description; each 'd' then adds exactly one byte, as it needs no JSON
    // escape. The requested size must not be below this base, since the unsigned subtraction would
    // wrap around.
    std::size_t const base = write_json(tool).size();
    tool["function"]["description"] = std::string(bytes - base, 'd');
    EXPECT_EQ(write_json(tool).size(), bytes);
    return tool;
}

TEST(ApplyHardBudget, PassesAListOfExactlyTheCapWhole) {
    // [a,b]: 2 brackets + 1 comma.
    std::vector<json> tools{tool_of_length("a", 200'000), tool_of_length("b", kToolByteCap - 200'000 - 3)};
    // 200,000 + 209,597 + 3 = 409,600. Counted tool by tool with a separator for each, the sum
    // would be 409,601 and b would be dropped, so a list that fits as a whole has to be recognised
    // before that count.
    EXPECT_EQ(write_json(json(tools)).size(), kToolByteCap);
    EXPECT_EQ(apply_hard_budget(tools), tools);
}

TEST(ApplyHardBudget, CountsASeparatorPerKeptToolAndStopsAtTheFirstThatDoesNotFit) {
    auto small = tool_of_length("small", 200);
    // 2 + (409,597 + 1) = 409,600 fits; the next tool does not.
    std::vector<json> tools{tool_of_length("big", kToolByteCap - 3), small};
    EXPECT_EQ(names_of(apply_hard_budget(tools)), std::vector<std::string>{"big"});
    // 2 + (409,598 + 1) is over: nothing is kept, and the small tool after it is not tried.
    tools[0] = tool_of_length("big", kToolByteCap - 2);
    EXPECT_TRUE(apply_hard_budget(tools).empty());
    // After a the count is 2 + 200,001 = 200,003; b would bring it to 409,604. The small tool
    // would still fit, but nothing after b is considered.
    std::vector<json> three{tool_of_length("a", 200'000), tool_of_length("b", 209'600), small};
    EXPECT_EQ(names_of(apply_hard_budget(three)), std::vector<std::string>{"a"});
}

TEST(SelectRelevantTools, TheByteCapAppliesAfterSelection) {
    // The first tool is one byte too long once brackets and separator are counted, and the cut
    // ends there. The pinned read_file behind it goes too: pinning holds for the selection, not
    // for the byte cap.
    std::vector<json> tools{tool_of_length("big", kToolByteCap - 2), tool_of_length("read_file", 200)};
    EXPECT_TRUE(select_relevant_tools("", tools, "openai/gpt-5.3", kNoRecent).empty());
    EXPECT_TRUE(select_relevant_tools("big", tools, "openai/gpt-5.3", kNoRecent).empty());
}

// ---- The pieces ----

TEST(ExtractMcpPublisher, ReadsThePartAfterThePrefix) {
    struct Row {
        std::string_view name;
        std::optional<std::string_view> publisher;
    };
    // The publisher runs from the prefix to the next double underscore or the end of the name. An
    // empty part, as in mcp____x, counts as none, and the prefix is case-sensitive.
    for (auto const& row : {Row{"mcp__github__create_issue", "github"}, Row{"gateway__acme__search", "acme"},
                            Row{"mcp__github", "github"}, Row{"mcp____x", std::nullopt}, Row{"mcp__", std::nullopt},
                            Row{"MCP__github__x", std::nullopt}, Row{"tavro__run_sql", std::nullopt},
                            Row{"read_file", std::nullopt}, Row{"gateway__a__b__c", "a"}}) {
        EXPECT_EQ(extract_mcp_publisher(row.name), row.publisher) << row.name;
    }
}

TEST(ToolText, JoinsNamePublisherDescriptionAndParametersLowerCased) {
    auto tool = relevance_tool("mcp__GitHub__Create_Issue", "Opens an Issue",
                               json{{"title", {{"description", "The Title"}}}, {"body", {{"type", "string"}}}});
    // The publisher appears three times after the name, which raises its term count. Each property
    // gives its key and then its description if it has one; body precedes title because nlohmann
    // json sorts object keys.
    EXPECT_EQ(tool_text(tool), "mcp__github__create_issue github github github opens an issue body title the title");
    EXPECT_EQ(tool_text(json{{"function", {{"name", 5}, {"description", "Only this"}}}}), "only this");
    EXPECT_EQ(tool_text(json::array()), "");
}

TEST(Tokenize, SplitsAtNonAlphanumericsAndDropsSingleBytes) {
    // Length is measured in UTF-8 bytes, not characters: x has one byte and is dropped, while é
    // has two and 中 three, so both stay. ÉTÉ shows that lower-casing reaches beyond ASCII.
    EXPECT_THAT(tokenize("Read_File a/b.c-d ÉTÉ x 42 é 中 ⅳx"),
                testing::ElementsAre("read", "file", "été", "42", "é", "中", "ⅳx"));
    EXPECT_THAT(tokenize("web web"), testing::ElementsAre("web", "web"));
}

TEST(Bm25Scores, FollowsTheFormulaInThirtyTwoBits) {
    std::vector<std::string> documents{"alpha beta", "gamma", ""};
    auto once = bm25_scores(std::vector<std::string>{"alpha"}, documents);
    float const idf = std::log((3.0F - 1.0F + 0.5F) / (1.0F + 0.5F) + 1.0F);
    // The average length is the constant 60, not the real average of these documents: 1.5 * (0.25
    // + 0.75 * 2 / 60) = 0.4125. With an idf of ln(2.5 / 1.5 + 1), about 0.981, the score is 0.981
    // * 2.5 / 1.4125, about 1.74.
    float const k = 1.5F * (0.25F + 0.75F * 2.0F / 60.0F);
    ASSERT_EQ(once.size(), 3u);
    EXPECT_FLOAT_EQ(once[0], idf * 1.0F * 2.5F / (k + 1.0F));
    EXPECT_EQ(once[1], 0.0F);
    EXPECT_EQ(once[2], 0.0F);
    // A repeated query word counts once per repetition.
    auto twice = bm25_scores(std::vector<std::string>{"alpha", "alpha"}, documents);
    EXPECT_FLOAT_EQ(twice[0], 2.0F * once[0]);
    // More occurrences in the document raise the score, with saturation.
    auto tf = bm25_scores(std::vector<std::string>{"alpha"}, std::vector<std::string>{"alpha alpha", "beta"});
    // The document has two tokens again, so k2 equals k. Two occurrences give the factor 2 * 2.5 /
    // 2.4125, about 2.07, against 1.77 for one.
    float const k2 = 1.5F * (0.25F + 0.75F * 2.0F / 60.0F);
    float const idf2 = std::log((2.0F - 1.0F + 0.5F) / (1.0F + 0.5F) + 1.0F);
    EXPECT_FLOAT_EQ(tf[0], idf2 * 2.0F * 2.5F / (k2 + 2.0F));
}

}  // namespace
}  // namespace tavro::orchestrator
