/*
 * Checks how a prompt is cut into sub-tasks and how sub-tasks are then sorted into layers by their
 * dependencies. The split tests first classify the whole prompt and hand that result in, as
 * `decompose` needs it for prompts that stay in one piece. They compare the pieces' texts, ids,
 * links and classifications. The layer tests build sub-tasks by hand with short ids, so they do
 * not depend on the splitter.
 */
#include "orchestrator/decomposer.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "orchestrator/classifier.hpp"

namespace tavro::orchestrator {
namespace {

// `Chain` means that a sub-task depends on the one just before it; `None` means that the pieces
// are independent and could run side by side.
enum class Links { None, Chain };

struct DecomposeCase {
    std::string_view label;
    std::string prompt;
    std::vector<std::string> prompts;  // the sub-tasks' prompts, in order
    Links links = Links::None;
};

void PrintTo(DecomposeCase const& c, std::ostream* out) { *out << c.label; }

class DecomposeTest : public testing::TestWithParam<DecomposeCase> {};

TEST_P(DecomposeTest, SplitsOnlyWhatWasPlainlyAskedFor) {
    auto const& c = GetParam();
    auto const classification = classify(c.prompt, {});
    // The classification of the whole prompt goes in as well, and it decides some cases: a prompt
    // classified as a skill execution is not split.
    auto subtasks = decompose(c.prompt, classification, {});
    std::vector<std::string> prompts;
    for (auto const& subtask : subtasks)
        prompts.push_back(subtask.prompt);
    EXPECT_EQ(prompts, c.prompts);
    // Gathers the ids, so that its size can be compared with the number of sub-tasks at the end: a
    // repeated id would make the set smaller.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < subtasks.size(); ++i) {
        auto const& subtask = subtasks[i];
        auto id = parse_uuid(subtask.id);
        // Stops on an id that does not parse, because the next lines read through it.
        ASSERT_TRUE(id) << subtask.id;
        EXPECT_EQ(id->version(), 4);
        // Parsing and printing must give back the same text, so the id has to be stored in its
        // canonical form.
        EXPECT_EQ(id->to_string(), subtask.id);
        ids.insert(subtask.id);
        if (c.links == Links::Chain && i > 0) {
            // Exactly one dependency, the direct predecessor; the third of four items does not
            // also name the first.
            EXPECT_THAT(subtask.depends_on, testing::ElementsAre(subtasks[i - 1].id)) << i;
        } else {
            EXPECT_THAT(subtask.depends_on, testing::IsEmpty()) << i;
        }
        // A single task keeps what it came with; pieces are classified anew.
        auto const expected = subtasks.size() == 1 ? classification : classify(subtask.prompt, {});
        EXPECT_EQ(subtask.classification, expected) << i;
    }
    EXPECT_EQ(ids.size(), subtasks.size());
}

// Sequential connectives split without a verb after them, but a plain "and" needs one: "fix the
// tests" qualifies, "oranges" does not. An empty side passes the turn on: in " and then , then run
// tests" nothing stands before "and then", so ", then" makes the cut and leaves "and then" as the
// first piece. Numbered lists split with two to four items here, while five items, an item without
// a verb, a closing line or a word such as "them" keep the prompt whole.
INSTANTIATE_TEST_SUITE_P(
    Prompts, DecomposeTest,
    testing::Values(
        DecomposeCase{"sequential_and_then",
                      "Research the options and then write a report",
                      {"Research the options", "write a report"},
                      Links::Chain},
        DecomposeCase{"sequential_needs_no_verb",
                      "Write the intro, then the conclusion",
                      {"Write the intro", "the conclusion"},
                      Links::Chain},
        DecomposeCase{"sequential_ignores_ascii_case", "Build it AND THEN ship", {"Build it", "ship"}, Links::Chain},
        DecomposeCase{"after_that", "Fetch the data. After that, plot it", {"Fetch the data", "plot it"}, Links::Chain},
        DecomposeCase{"empty_part_passes_to_the_next_connective",
                      " and then , then run tests",
                      {"and then", "run tests"},
                      Links::Chain},
        DecomposeCase{"parallel_and", "Find the bug and fix the tests", {"Find the bug", "fix the tests"}},
        DecomposeCase{
            "parallel_and_also", "Draft the memo and also review the budget", {"Draft the memo", "review the budget"}},
        DecomposeCase{"and_also_without_verb_falls_to_and",
                      "Draft the memo and also the budget",
                      {"Draft the memo and also the budget"}},
        DecomposeCase{"no_verb_after_and", "Compare apples and oranges", {"Compare apples and oranges"}},
        DecomposeCase{"dangling_and_then", "Check the logs and then", {"Check the logs and then"}},
        DecomposeCase{"and_at_the_start", "And then run it", {"And then run it"}},
        DecomposeCase{"only_the_first_plain_and", "Cats and dogs and fix it", {"Cats and dogs and fix it"}},
        DecomposeCase{"list_of_two",
                      "1. Search for the latest release notes\n2. Summarize the changes",
                      {"Search for the latest release notes", "Summarize the changes"},
                      Links::Chain},
        DecomposeCase{"list_with_parentheses_and_crlf",
                      "Please:\r\n1) Build the app\r\n\r\n2) Test the app\r\n",
                      {"Build the app", "Test the app"},
                      Links::Chain},
        DecomposeCase{"list_of_four",
                      "1. Run a\n2. Run b\n3. Run c\n4. Run d",
                      {"Run a", "Run b", "Run c", "Run d"},
                      Links::Chain},
        DecomposeCase{"list_of_five",
                      "1. Run a\n2. Run b\n3. Run c\n4. Run d\n5. Run e",
                      {"1. Run a\n2. Run b\n3. Run c\n4. Run d\n5. Run e"}},
        DecomposeCase{"reference_word",
                      "1. Search for the latest release notes\n2. Summarize them",
                      {"1. Search for the latest release notes\n2. Summarize them"}},
        DecomposeCase{"closing_line", "1. Run a\n2. Run b\nThanks!", {"1. Run a\n2. Run b\nThanks!"}},
        DecomposeCase{"three_lines_of_introduction",
                      "Hi\nThere\nFolks\n1. Run a\n2. Run b",
                      {"Hi\nThere\nFolks\n1. Run a\n2. Run b"}},
        DecomposeCase{"bullets_are_plain_lines", "- Run a\n- Run b", {"- Run a\n- Run b"}},
        DecomposeCase{"items_are_not_split_further",
                      "1. Fix the login and then deploy\n2. Test the login",
                      {"Fix the login and then deploy", "Test the login"},
                      Links::Chain},
        DecomposeCase{"item_without_verb", "1. Apples\n2. Run b", {"1. Apples\n2. Run b"}},
        DecomposeCase{"skill_prompt_never_split",
                      "<skill-invocation>Find the bug and fix the tests",
                      {"<skill-invocation>Find the bug and fix the tests"}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(Decompose, SingleTaskKeepsTheClassificationItCameWith) {
    TaskClassification given;
    given.task_type = "document_generation";
    // No skills are passed to `decompose` below, so "x" can survive just by being carried over. A
    // fresh classification would lose it.
    given.relevant_skills = {"x"};
    auto subtasks = decompose("hello there", given, {});
    ASSERT_EQ(subtasks.size(), 1u);
    EXPECT_EQ(subtasks[0].classification, given);
    EXPECT_EQ(subtasks[0].prompt, "hello there");
}

TEST(Decompose, ClassifiesPiecesWithTheInstalledSkills) {
    std::vector<SkillRef> skills{SkillRef{"git-helper", "Git", "", {}, "/g"}};
    // The incoming classification has no skills, and the prompt is cut at "and". "git-helper" can
    // thus come just from classifying "fix it with git" anew, where the name "Git" matches; the
    // first piece does not mention it.
    auto subtasks = decompose("Find the bug and fix it with git", classify("", {}), skills);
    ASSERT_EQ(subtasks.size(), 2u);
    EXPECT_THAT(subtasks[0].classification.relevant_skills, testing::IsEmpty());
    EXPECT_THAT(subtasks[1].classification.relevant_skills, testing::ElementsAre("git-helper"));
}

struct ClauseCase {
    std::string_view text;
    bool clause;
};

TEST(LooksLikeClause, TakesTheFirstWordAsWritten) {
    // The first word is taken with its punctuation, so "Fix," is not the verb "fix". Leading
    // whitespace is skipped, including the ideographic space U+3000, and case does not matter.
    // "fixing" is a different word, and blank text has no first word at all.
    for (auto const& c :
         {ClauseCase{"Fix the bug", true}, ClauseCase{"Fix, please", false}, ClauseCase{"  \u3000deploy now", true},
          ClauseCase{"FIX", true}, ClauseCase{"", false}, ClauseCase{"   ", false}, ClauseCase{"oranges", false},
          ClauseCase{"then", false}, ClauseCase{"fixing it", false}}) {
        EXPECT_EQ(looks_like_clause(c.text), c.clause) << c.text;
    }
}

// ---- Layers ----

SubTask layered(std::string id, std::vector<std::string> depends_on = {}) {
    // Layering is tested with just an id and its dependencies; the prompt and classification keep
    // their defaults.
    SubTask subtask;
    subtask.id = std::move(id);
    subtask.depends_on = std::move(depends_on);
    return subtask;
}

// Turns the layers into plain ids, which can be compared by value and printed on a failure. The
// layers hold pointers, so the ids are copied while the input is still alive.
std::vector<std::vector<std::string>> layer_ids(std::vector<SubTask> const& subtasks) {
    std::vector<std::vector<std::string>> ids;
    for (auto const& layer : dependency_layers(subtasks)) {
        auto& row = ids.emplace_back();
        for (auto const* subtask : layer)
            row.push_back(subtask->id);
    }
    return ids;
}

using Layers = std::vector<std::vector<std::string>>;

TEST(DependencyLayers, FansOutAndKeepsInputOrder) {
    EXPECT_EQ(layer_ids({layered("A"), layered("B", {"A"}), layered("C", {"A"})}), (Layers{{"A"}, {"B", "C"}}));
    // Listed before its dependency: placed in a later pass, order within the layer still by input.
    EXPECT_EQ(
        layer_ids({layered("D", {"B", "C"}), layered("B", {"A"}), layered("A"), layered("C", {"A"}), layered("E")}),
        (Layers{{"A", "E"}, {"B", "C"}, {"D"}}));
}

TEST(DependencyLayers, LeavesOutUnknownIdsCyclesAndTheirDependants) {
    // D waits for an id that nobody has, so it is left out without an error and the others are
    // layered as usual. A caller can notice this just by counting.
    EXPECT_EQ(layer_ids({layered("A"), layered("B", {"A"}), layered("C", {"A"}), layered("D", {"nobody"})}),
              (Layers{{"A"}, {"B", "C"}}));
    // X and Y wait for each other, and Z waits for X, so none of the three can be placed. No empty
    // layer follows A's.
    EXPECT_EQ(layer_ids({layered("A"), layered("X", {"Y"}), layered("Y", {"X"}), layered("Z", {"X"})}),
              (Layers{{"A"}}));
    // When nothing at all can be placed, the result is one empty layer, not zero layers as for the
    // empty input below. A caller must therefore cope with a layer that has no sub-tasks.
    EXPECT_EQ(layer_ids({layered("S", {"S"})}), (Layers{{}}));
    EXPECT_EQ(layer_ids({}), Layers{});
}

}  // namespace
}  // namespace tavro::orchestrator
