/*
 * Checks when a prompt's text counts as naming a folder in the user's home. A table runs whole
 * prompts with and without a known home path, and a second test tries single characters directly
 * after the reference.
 */
#include "sandbox/prompt_folders.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// `home` is empty when no home path is known; the `~` and `$HOME` forms must match even then.
struct PromptFolderCase {
    std::string_view label;
    std::string prompt;
    std::optional<std::string> home;
    bool names_documents;
};
void PrintTo(PromptFolderCase const& c, std::ostream* out) { *out << c.label; }

class PromptFoldersTest : public testing::TestWithParam<PromptFolderCase> {};

TEST_P(PromptFoldersTest, NamesTheFolderOnlyWhereTheReferenceEnds) {
    EXPECT_EQ(tavro::sandbox::prompt_names_home_folder(GetParam().prompt, "Documents", GetParam().home),
              GetParam().names_documents);
}

// The same absolute path appears in two rows, and it matches only in the one that passes this
// value.
std::optional<std::string> const kPromptHome = "/home/user";

// A full stop does not end a reference, since `~/Documents.zip` is another name, but after a slash
// the folder is already named. A rejected occurrence must not stop the search for a later one. The
// bytes E3 80 80 are the ideographic space U+3000.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptFoldersTest,
    testing::Values(
        PromptFolderCase{"ends_the_prompt", "look in ~/Documents", std::nullopt, true},
        PromptFolderCase{"file_inside", "open ~/Documents/report.txt now", std::nullopt, true},
        PromptFolderCase{"in_parentheses", "(~/Documents)", std::nullopt, true},
        PromptFolderCase{"in_quotes", "'~/Documents'", std::nullopt, true},
        PromptFolderCase{"unicode_space_after", "~/Documents\xE3\x80\x80next", std::nullopt, true},
        PromptFolderCase{"full_stop_after", "Summarise ~/Documents.", std::nullopt, false},
        PromptFolderCase{"slash_then_full_stop", "Summarise ~/Documents/.", std::nullopt, true},
        PromptFolderCase{"longer_name", "~/Documents2 ~/Documents.zip ~/Documents-old", std::nullopt, false},
        PromptFolderCase{"a_later_occurrence_counts", "~/Documents.zip then ~/Documents", std::nullopt, true},
        PromptFolderCase{"other_case", "~/documents", std::nullopt, false},
        PromptFolderCase{"home_variable", "$HOME/Documents", std::nullopt, true},
        PromptFolderCase{"braced_home_variable", "${HOME}/Documents/x", std::nullopt, true},
        PromptFolderCase{"bare_name", "my Documents folder", kPromptHome, false},
        PromptFolderCase{"home_path_with_home", "read /home/user/Documents/notes", kPromptHome, true},
        PromptFolderCase{"home_path_without_home", "read /home/user/Documents/notes", std::nullopt, false}),
    [](auto const& info) { return std::string(info.param.label); });

// Each character is the last of its prompt, so nothing after it can affect the answer. Opening
// brackets belong to the second set: they do not end a reference.
TEST(PromptFoldersTerminators, EachClosingCharacterEndsAReferenceOnItsOwn) {
    for (char const closer : std::string_view("/!\"'),:;?]`}")) {
        EXPECT_TRUE(
            tavro::sandbox::prompt_names_home_folder(std::string("~/Documents") + closer, "Documents", std::nullopt))
            << closer;
    }
    for (char const other : std::string_view(".-_([{<>+")) {
        EXPECT_FALSE(
            tavro::sandbox::prompt_names_home_folder(std::string("~/Documents") + other, "Documents", std::nullopt))
            << other;
    }
}

}  // namespace
