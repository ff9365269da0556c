/*
 * Checks how inject_dependency_results appends the results of a sub-task's dependencies to a chat
 * history. The tests build small plans, pass them with a result map, a limit of five results and
 * one of 4,096 bytes, and compare the added entries with the expected text. Between them they
 * cover the walk order, cycles, missing or blank results, truncation and labels.
 */
#include "orchestrator/subtask_context.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::orchestrator {
namespace {

using nlohmann::json;

SubTask dep_subtask(std::string id, std::string prompt, std::vector<std::string> depends_on = {}) {
    SubTask made;
    made.id = std::move(id);
    made.prompt = std::move(prompt);
    made.depends_on = std::move(depends_on);
    return made;
}

// Keys the plan by sub-task id; if an id occurs twice, the later sub-task wins.
std::map<std::string, SubTask> dep_plan(std::vector<SubTask> const& subtasks) {
    std::map<std::string, SubTask> map;
    for (auto const& s : subtasks)
        map[s.id] = s;
    return map;
}

// Spells out the expected entry format on its own, so a change to the wording in the tested code
// shows up as a failure.
std::string dep_entry(std::string const& label, std::string const& text) {
    return "[Sub-task result from \"" + label + "\"]:\n" + text;
}

// The contents of the entries added after the history.
std::vector<std::string> dep_added(std::vector<json> const& out, std::size_t history_size) {
    std::vector<std::string> contents;
    // Starts after the history, so these entries are not checked here. If nothing was added the
    // result is empty.
    for (std::size_t i = history_size; i < out.size(); ++i) {
        EXPECT_EQ(out[i].at("role"), "assistant");
        contents.push_back(out[i].at("content").get<std::string>());
    }
    return contents;
}

// nlohmann reads a brace list of pairs that begin with strings as an object, so this is one
// message with a role and a content.
std::vector<json> const kDepHistory{json{{"role", "user"}, {"content", "earlier"}}};

TEST(DependencyContextTest, TransitiveBreadthFirstWithTheFirstDirectDependencyLast) {
    auto const a = dep_subtask("a", "Find A");
    auto const b = dep_subtask("b", "Build B", {"a"});
    auto const c = dep_subtask("c", "Check C", {"b"});
    auto const plan = dep_plan({a, b, c});
    // c reaches b first and a through b. Writing in reverse puts a before b, so the closest
    // dependency stands last, next to whatever follows.
    auto const out = inject_dependency_results(kDepHistory, c, plan, {{"a", "result a"}, {"b", "result b"}}, 5, 4096);
    EXPECT_EQ(out.front(), kDepHistory.front());
    EXPECT_THAT(dep_added(out, 1),
                testing::ElementsAre(dep_entry("Find A", "result a"), dep_entry("Build B", "result b")));

    // Two direct dependencies, each with a dependency of its own, one listed twice and a cycle.
    auto const d = dep_subtask("d", "D", {"e", "f", "e"});
    auto const e = dep_subtask("e", "E", {"g"});
    // f points back to the starting task. The walk does not exclude d itself, so d's own result is
    // added when it is reached this way. Ids already seen, such as the second e, are not visited
    // again, which ends the cycle.
    auto const f = dep_subtask("f", "F", {"d"});
    auto const g = dep_subtask("g", "G", {"e"});
    auto const cyclic = dep_plan({d, e, f, g});
    auto const walked =
        inject_dependency_results({}, d, cyclic, {{"d", "rd"}, {"e", "re"}, {"f", "rf"}, {"g", "rg"}}, 5, 4096);
    // Breadth first: e, f, g, d; written in reverse.
    EXPECT_THAT(dep_added(walked, 0), testing::ElementsAre(dep_entry("D", "rd"), dep_entry("G", "rg"),
                                                           dep_entry("F", "rf"), dep_entry("E", "re")));
}

TEST(DependencyContextTest, NothingToAddLeavesTheHistoryAlone) {
    auto const a = dep_subtask("a", "A");
    auto const b = dep_subtask("b", "B", {"a"});
    auto const plan = dep_plan({a, b});
    // The sub-task has no dependencies, so its own result in the map is not used.
    EXPECT_EQ(inject_dependency_results(kDepHistory, a, plan, {{"a", "x"}}, 5, 4096), kDepHistory);
    EXPECT_EQ(inject_dependency_results(kDepHistory, b, plan, {}, 5, 4096), kDepHistory);
    // A result of nothing but whitespace counts as missing, and "z" is ignored because b does not
    // depend on it.
    EXPECT_EQ(inject_dependency_results(kDepHistory, b, plan, {{"a", " \n\t"}, {"z", "other"}}, 5, 4096), kDepHistory);
}

TEST(DependencyContextTest, AtMostFiveResultsInBreadthFirstOrder) {
    std::vector<SubTask> plan_list;
    std::vector<std::string> ids;
    std::map<std::string, std::string> results;
    for (int i = 0; i < 7; ++i) {
        std::string id = "s" + std::to_string(i);
        plan_list.push_back(dep_subtask(id, "P" + std::to_string(i)));
        ids.push_back(id);
        results[id] = "r" + std::to_string(i);
    }
    // A result without text is skipped and does not use up a place.
    results["s1"] = "";
    auto const last = dep_subtask("last", "L", ids);
    plan_list.push_back(last);
    auto const out = inject_dependency_results({}, last, dep_plan(plan_list), results, 5, 4096);
    // s1 is blank, so the five places go to s0, s2, s3, s4 and s5, and s6 is left out. The limit
    // applies in walk order, before the reversal, so it drops the dependencies found last.
    EXPECT_THAT(dep_added(out, 0),
                testing::ElementsAre(dep_entry("P5", "r5"), dep_entry("P4", "r4"), dep_entry("P3", "r3"),
                                     dep_entry("P2", "r2"), dep_entry("P0", "r0")));
}

TEST(DependencyContextTest, LongResultsAreCutOnACharacterBoundary) {
    auto const a = dep_subtask("a", "A");
    auto const b = dep_subtask("b", "B", {"a"});
    auto const plan = dep_plan({a, b});
    auto const ascii = inject_dependency_results({}, b, plan, {{"a", std::string(5'000, 'x')}}, 5, 4096);
    // The marker comes on top of the limit: 4,096 bytes of the result are kept and the marker is
    // added after them.
    EXPECT_EQ(dep_added(ascii, 0).at(0), dep_entry("A", std::string(4'096, 'x') + "\n[\u2026truncated\u2026]"));

    // Byte 4,096 is the middle of a euro sign (bytes 4,095 to 4,097): the cut comes before it.
    std::string const wide = std::string(4'095, 'x') + "\u20ac" + "tail";
    // The text has 4,102 bytes. Cutting at 4,096 would leave one byte of the euro sign and make
    // the string invalid UTF-8, so one byte fewer is kept.
    auto const cut = inject_dependency_results({}, b, plan, {{"a", wide}}, 5, 4096);
    EXPECT_EQ(dep_added(cut, 0).at(0), dep_entry("A", std::string(4'095, 'x') + "\n[\u2026truncated\u2026]"));

    // A result of exactly the limit is passed on whole and gets no marker.
    std::string const exact(4'096, 'y');
    EXPECT_EQ(dep_added(inject_dependency_results({}, b, plan, {{"a", exact}}, 5, 4096), 0).at(0),
              dep_entry("A", exact));
}

TEST(DependencyContextTest, LabelsAreOneLineOf160CharactersOrUnknown) {
    std::string long_prompt;
    for (int i = 0; i < 200; ++i)
        long_prompt += "\u00e9";  // 200 two-byte characters
    auto const a = dep_subtask("a", long_prompt);
    auto const lines = dep_subtask("l", "first\nsecond\r\nthird");
    // "ghost" is not in the plan, so it has no prompt to use as a label, yet its result is still
    // added.
    auto const b = dep_subtask("b", "B", {"a", "l", "ghost"});
    auto const plan = dep_plan({a, lines, b});
    auto const out = inject_dependency_results({}, b, plan, {{"a", "ra"}, {"l", "rl"}, {"ghost", "rg"}}, 5, 4096);
    std::string cut_label;
    // The limit counts characters, not bytes: 160 of these take 320 bytes. Cutting at 160 bytes
    // would keep just 80 of them.
    for (int i = 0; i < 160; ++i)
        cut_label += "\u00e9";
    // Line feeds become spaces while the carriage return stays, so "second\r\nthird" turns into
    // "second\r third". The order is again the reverse of the dependency list.
    EXPECT_THAT(dep_added(out, 0),
                testing::ElementsAre(dep_entry("(unknown sub-task)", "rg"), dep_entry("first second\r third", "rl"),
                                     dep_entry(cut_label + "\u2026", "ra")));
    // Exactly 160 characters stay whole.
    auto const exact = dep_subtask("x", cut_label);
    auto const y = dep_subtask("y", "Y", {"x"});
    // At 160 characters nothing is cut, so no ellipsis is added; this pins the limit as inclusive.
    EXPECT_EQ(dep_added(inject_dependency_results({}, y, dep_plan({exact, y}), {{"x", "r"}}, 5, 4096), 0).at(0),
              dep_entry(cut_label, "r"));
}

}  // namespace
}  // namespace tavro::orchestrator
