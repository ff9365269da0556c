/*
 * Checks how the installed claude's version is found, by running small shell scripts in its place
 * and by parsing output text directly. The answer is the first word of the output, and an optional
 * without a value stands for every kind of failure.
 */
#include "terminals/claude_version.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_app_data.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

// A folder holding one executable "claude" with the given shell body.
fs::path folder_with_claude(test::TempAppData const& data, std::string const& body) {
    fs::path const bin = data.root() / "bin";
    fs::create_directories(bin);
    fs::path const program = bin / "claude";
    // The stream closes at the end of this statement, so the script is complete before it is run.
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return bin;
}

// An empty expected value means that no version may be reported.
struct VersionCase {
    char const* name;
    char const* body;
    std::optional<std::string> expected;
};

class ClaudeVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(ClaudeVersionTest, AnswersTheFirstWordOfASuccessfulRun) {
    test::TempAppData data;
    fs::path const bin = folder_with_claude(data, GetParam().body);
    EXPECT_EQ(claude_version(bin.string() + ":/usr/bin:/bin", std::chrono::seconds(5)), GetParam().expected);
}

// Release prints only when its first argument is --version, so it also checks how the program is
// called. FailingStatus prints a good version, yet exit status 3 discards it. The octal 377 is
// byte 0xFF, which can't occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ClaudeVersionTest,
    testing::Values(VersionCase{"Release", "[ \"$1\" = --version ] && echo '2.1.3 (Claude Code)'", "2.1.3"},
                    VersionCase{"LeadingBlanks", "printf '  \\n\\t9.0.1-beta rest\\n'", "9.0.1-beta"},
                    VersionCase{"ErrorsOnlyOnStderr", "echo 2.1.3 >&2", std::nullopt},
                    VersionCase{"FailingStatus", "echo 2.1.3; exit 3", std::nullopt},
                    VersionCase{"BlankOutput", "printf '  \\n'", std::nullopt},
                    VersionCase{"NotUtf8", "printf '2.1.3\\377\\n'", std::nullopt}),
    [](testing::TestParamInfo<VersionCase> const& info) { return std::string(info.param.name); });

// The first literal is split because a hex escape takes in all hex digits that follow, and would
// swallow the 2.
TEST(ClaudeVersionOutput, WhiteSpaceIsUnicodesNotOnlyAscii) {
    // An ideographic space before, a next-line character after.
    EXPECT_EQ(claude_version_from_output("\xE3\x80\x80"
                                         "2.0\xC2\x85next"),
              "2.0");
    EXPECT_EQ(claude_version_from_output("\xE3\x80\x80\n"), std::nullopt);
    // A lead byte without its continuation makes the whole output invalid, even though 2.0
    // precedes it.
    EXPECT_EQ(claude_version_from_output("2.0\xC2"), std::nullopt);
}

TEST(ClaudeVersion, NoneWhenClaudeIsNotOnThePath) {
    test::TempAppData data;
    // The search path is this folder alone, so a claude installed on the machine can't be found.
    fs::create_directories(data.root() / "empty");
    EXPECT_EQ(claude_version((data.root() / "empty").string(), std::chrono::seconds(5)), std::nullopt);
}

// A program that never ends is killed at the bound and answers nothing.
TEST(ClaudeVersion, NoneWhenTheProgramOutlivesTheBound) {
    test::TempAppData data;
    // The version is printed before the sleep, so output from a killed run must not count.
    fs::path const bin = folder_with_claude(data, "echo 2.1.3; exec sleep 600");
    EXPECT_EQ(claude_version(bin.string() + ":/usr/bin:/bin", std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace tavro::terminals
