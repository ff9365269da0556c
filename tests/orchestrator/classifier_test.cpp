/*
 * Checks how a prompt's text is turned into a task type, flags, a complexity and a list of
 * matching skills. The tests call the functions directly with literal text and skills built in
 * memory, so they share no state and can run in any order. One table shows which type wins when a
 * prompt fits several, another takes the word-boundary rule on its own, and the last tests apply
 * that rule to installed skills. A changed keyword list or boundary rule therefore shows up as a
 * failing row with its own label.
 */
#include "orchestrator/classifier.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::orchestrator {
namespace {

// The third and fifth fields are fixed filler; the expectations below rest on the slug, name and
// tags alone.
SkillRef classifier_skill(std::string slug, std::string name, std::vector<std::string> tags = {}) {
    return SkillRef{std::move(slug), std::move(name), "never read", std::move(tags), "/never/read"};
}

struct ClassifyCase {
    // Becomes the suffix of the test's name, so it must be unique in its table and hold just
    // letters, digits and underscores.
    std::string_view label;
    std::string prompt;
    std::string_view task_type;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(ClassifyCase const& c, std::ostream* out) { *out << c.label; }

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, GivesTheFirstListThatHits) {
    auto const& c = GetParam();
    auto classification = classify(c.prompt, {});
    EXPECT_EQ(classification.task_type, c.task_type);
    // No skills were passed in, so whatever the type, none may come back.
    EXPECT_TRUE(classification.relevant_skills.empty());
}

// Several rows hold words of two types to fix the order: "explain this function" has a research
// word and a code word, and code wins. The hyphen counts differently by type: "debug-mode" and
// "bug-fix" miss the code words, while "explain-it" still hits the research word and "re-read
// file" the file phrase. "debugger" and "emails" show that a longer word does not count as its
// stem.
INSTANTIATE_TEST_SUITE_P(
    Prompts, ClassifyTest,
    testing::Values(ClassifyCase{"skill_marker", "<skill-invocation name=\"x\"> explain", "skill_execution"},
                    // The marker test is case-sensitive and runs on the prompt as written.
                    ClassifyCase{"marker_in_another_case", "<Skill-Invocation name=\"x\">", "general_chat"},
                    ClassifyCase{"fence_beats_research", "explain this:\n```\nx = 1\n```", "code_generation"},
                    ClassifyCase{"bug_before_question_mark", "what is a bug?", "code_generation"},
                    ClassifyCase{"bug_in_parentheses", "(bug)", "code_generation"},
                    ClassifyCase{"debugger_falls_through", "debugger", "general_chat"},
                    ClassifyCase{"debug_mode_hyphen_is_a_word_byte", "debug-mode", "general_chat"},
                    ClassifyCase{"bug_fix_hyphen", "a bug-fix please", "general_chat"},
                    ClassifyCase{"api_hyphen_endpoint", "the api-endpoint", "general_chat"},
                    ClassifyCase{"api_endpoint", "the api endpoint", "code_generation"},
                    ClassifyCase{"code_word_upper_case", "Write Code for me", "code_generation"},
                    ClassifyCase{"code_before_research", "explain this function", "code_generation"},
                    ClassifyCase{"explain", "explain gravity", "research"},
                    ClassifyCase{"explaining", "explaining gravity", "general_chat"},
                    ClassifyCase{"explain_hyphen_it", "explain-it", "research"},
                    ClassifyCase{"re_read_file", "re-read file", "file_operations"},
                    ClassifyCase{"file_before_document", "save to file a short report", "file_operations"},
                    ClassifyCase{"emails", "three emails", "general_chat"},
                    ClassifyCase{"email_colon", "email: hello", "document_generation"},
                    ClassifyCase{"accented_letter_is_a_boundary", "\u00e9report", "document_generation"},
                    // Full lower-casing: the Kelvin sign lowers to an ASCII "k".
                    ClassifyCase{"kelvin_sign_lowers_to_k", "\u212Aubernetes cluster", "code_generation"},
                    ClassifyCase{"upper_case_research", "SUMMARIZE this", "research"},
                    ClassifyCase{"empty", "", "general_chat"}),
    [](auto const& info) { return std::string(info.param.label); });

// Flags and complexity are expected to depend on the type alone, so one prompt per type is enough.
// No row expects `Complex`; just its text is checked, at the end.
TEST(Classify, FlagsAndComplexityFollowTheType) {
    struct Row {
        std::string prompt;
        std::string_view type;
        bool tools;
        bool files;
        TaskComplexity complexity;
    };
    for (auto const& row : {Row{"<skill-invocation>", "skill_execution", true, false, TaskComplexity::Simple},
                            Row{"fix the bug", "code_generation", true, true, TaskComplexity::Moderate},
                            Row{"read file a.txt", "file_operations", true, true, TaskComplexity::Simple},
                            Row{"look up the news", "research", true, false, TaskComplexity::Simple},
                            Row{"a memo", "document_generation", false, false, TaskComplexity::Moderate},
                            Row{"hello", "general_chat", false, false, TaskComplexity::Simple}}) {
        auto c = classify(row.prompt, {});
        // The rows share one test, so the prompt is streamed to tell which of them failed.
        EXPECT_EQ(c.task_type, row.type) << row.prompt;
        EXPECT_EQ(c.requires_tools, row.tools) << row.prompt;
        EXPECT_EQ(c.requires_file_access, row.files) << row.prompt;
        EXPECT_EQ(c.complexity, row.complexity) << row.prompt;
    }
    EXPECT_EQ(complexity_text(TaskComplexity::Simple), "Simple");
    EXPECT_EQ(complexity_text(TaskComplexity::Moderate), "Moderate");
    EXPECT_EQ(complexity_text(TaskComplexity::Complex), "Complex");
}

struct KeywordCase {
    std::string_view label;
    std::string_view text;
    std::string_view keyword;
    // True when the keyword stands in the text under the boundary rule, not merely as a substring.
    bool hit;
};

void PrintTo(KeywordCase const& c, std::ostream* out) { *out << c.label; }

class ContainsKeywordTest : public testing::TestWithParam<KeywordCase> {};

TEST_P(ContainsKeywordTest, NeedsNonAlphanumericBytesAround) {
    auto const& c = GetParam();
    EXPECT_EQ(contains_keyword(c.text, c.keyword), c.hit);
}

// In "aaa-aa" the keyword "aa" fails at offsets 0 and 1, where another "a" touches it, and hits at
// offset 4, between the hyphen and the end. A keyword with a space in it skips the boundary test,
// so "deploy runner" hits inside "xdeploy runnerx". An empty keyword needs a non-alphanumeric byte
// on both sides: in "hello, world" offset 6 has the comma before it and the space at it. The end
// of a non-empty text does not count, so "hello," misses.
INSTANTIATE_TEST_SUITE_P(
    Texts, ContainsKeywordTest,
    testing::Values(KeywordCase{"whole", "git", "git", true}, KeywordCase{"prefix_of_word", "github", "git", false},
                    KeywordCase{"later_occurrence_counts", "github git", "git", true},
                    KeywordCase{"overlapping_retry", "aaa-aa", "aa", true},
                    KeywordCase{"hyphen_is_a_boundary", "explain-it", "explain", true},
                    KeywordCase{"digit_is_a_word_byte", "git2", "git", false},
                    KeywordCase{"longer_than_text", "gi", "git", false},
                    KeywordCase{"space_keyword_is_substring", "xdeploy runnerx", "deploy runner", true},
                    KeywordCase{"empty_in_empty", "", "", true},
                    KeywordCase{"empty_at_space_after_comma", "hello, world", "", true},
                    KeywordCase{"empty_never_at_the_end", "hello", "", false},
                    KeywordCase{"empty_not_at_the_end_after_punctuation", "hello,", "", false},
                    KeywordCase{"empty_text_nonempty_keyword", "", "a", false}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(SelectRelevantSkills, MatchesNameTagsOrSlugInInstalledOrder) {
    // The third skill has an empty tag on purpose: it may be selected just where an empty keyword
    // hits, and must stay out of the other results.
    std::vector<SkillRef> skills{
        classifier_skill("deployer", "Deploy Runner"),
        classifier_skill("vcs", "Version control", {"Git"}),
        classifier_skill("empty-tag", "Nothing", {""}),
        classifier_skill("PDF-Maker", "Papers"),
    };
    // The name matches once lowered; the slug "deployer" does not occur in the prompt.
    EXPECT_THAT(select_relevant_skills("please deploy runner now", skills), testing::ElementsAre("deployer"));
    EXPECT_THAT(select_relevant_skills("use git now", skills), testing::ElementsAre("vcs"));
    // The tag "Git" is found inside "github", but the "h" after it breaks the boundary.
    EXPECT_THAT(select_relevant_skills("open github", skills), testing::IsEmpty());
    // The comma followed by a space is what lets the empty tag hit; the plain "hello" below has no
    // such place.
    EXPECT_THAT(select_relevant_skills("hello, world", skills), testing::ElementsAre("empty-tag"));
    EXPECT_THAT(select_relevant_skills("hello", skills), testing::IsEmpty());
    // The slug is lowered for the test and returned as installed.
    EXPECT_THAT(select_relevant_skills("make a pdf-maker file", skills), testing::ElementsAre("PDF-Maker"));
}

TEST(Classify, ComputesSkillsForEveryTypeAndKeepsDuplicates) {
    std::vector<SkillRef> skills{classifier_skill("deploy", "Deploy Runner"), classifier_skill("deploy", "Shipper"),
                                 classifier_skill("other", "Unrelated")};
    // The first skill matches by its name and the second by "Shipper". They share a slug, which is
    // then expected twice: results are not merged by slug.
    auto c = classify("Use Deploy Runner and the Shipper", skills);
    EXPECT_EQ(c.task_type, "code_generation");  // "deploy" is a code word
    EXPECT_THAT(c.relevant_skills, testing::ElementsAre("deploy", "deploy"));
    std::vector<SkillRef> const unnamed{classifier_skill("s", "")};
    // An empty name hits in an empty prompt, so a skill can be selected even when there is no text
    // at all.
    EXPECT_THAT(classify("", unnamed).relevant_skills, testing::ElementsAre("s"));
}

}  // namespace
}  // namespace tavro::orchestrator
