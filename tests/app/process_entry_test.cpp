/*
 * Checks how the argument list picks between the desktop and the two helper modes, and what the
 * entry does with that choice. A table drives the pure choice, comparing the word after the
 * program name exactly. The other tests call the runner itself: it answers nullopt when the
 * desktop should start, and otherwise the helper's exit status, with the helper's message on
 * stderr.
 */
#include "app/process_entry.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tavro::ProcessMode;

struct ModeCase {
    // A view is enough here because the labels are string literals, which outlive the test
    // parameters.
    std::string_view label;
    std::vector<std::string> arguments;
    ProcessMode expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. Failures then show the label instead of raw bytes.
void PrintTo(ModeCase const& c, std::ostream* out) { *out << c.label; }

class ProcessModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ProcessModeTest, IsChosenByTheFirstArgumentByteForByte) {
    EXPECT_EQ(tavro::choose_process_mode(GetParam().arguments), GetParam().expected);
}

// Only index 1 counts: {"tavro-desktop", "--x", "__tavro-sandbox-spec"} has "--x" there and stays
// Desktop, and a reserved word at index 0 is just the program name. The labels become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ProcessModeTest,
    testing::Values(
        ModeCase{"no_arguments_at_all", {}, ProcessMode::Desktop},
        ModeCase{"program_name_only", {"tavro-desktop"}, ProcessMode::Desktop},
        ModeCase{"ordinary_argument", {"tavro-desktop", "--verbose"}, ProcessMode::Desktop},
        ModeCase{
            "spec_helper", {"tavro-desktop", "__tavro-sandbox-spec", "plan", "true", "/p"}, ProcessMode::SandboxSpec},
        ModeCase{"run_helper", {"tavro-desktop", "__tavro-sandbox-run", "policy"}, ProcessMode::SandboxRun},
        ModeCase{"trailing_space", {"tavro-desktop", "__tavro-sandbox-spec "}, ProcessMode::Desktop},
        ModeCase{"leading_space", {"tavro-desktop", " __tavro-sandbox-run"}, ProcessMode::Desktop},
        ModeCase{"other_letter_case", {"tavro-desktop", "__TAVRO-SANDBOX-RUN"}, ProcessMode::Desktop},
        ModeCase{"longer_word", {"tavro-desktop", "__tavro-sandbox-specs"}, ProcessMode::Desktop},
        ModeCase{"prefix_only", {"tavro-desktop", "__tavro-sandbox-"}, ProcessMode::Desktop},
        ModeCase{"reserved_word_second", {"tavro-desktop", "--x", "__tavro-sandbox-spec"}, ProcessMode::Desktop},
        ModeCase{"reserved_word_as_program_name", {"__tavro-sandbox-run"}, ProcessMode::Desktop}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ProcessEntry, LeavesTheDesktopToTheCaller) {
    std::vector<std::string> const arguments{"tavro-desktop", "tavro://callback?code=1"};
    EXPECT_EQ(tavro::run_helper_mode(arguments), std::nullopt);
}

// The helper modes own their argument checks; the entry only hands the whole list over. The
// launcher's words are refused here (tavro-launcher runs them).
TEST(ProcessEntry, HandsAHelperModeItsArgumentsAndEndsWithItsStatus) {
    struct Case {
        std::string mode;
        std::string usage;
    };
    for (auto const& c :
         {Case{"__tavro-sandbox-spec",
               "Tavro sandbox spec: usage: __tavro-sandbox-spec <mode> <network-enabled> <project-root>\n"},
          Case{"__tavro-sandbox-run",
               "Tavro sandbox launcher: this program starts nothing confined; tavro-launcher beside it does\n"}}) {
        std::vector<std::string> const arguments{"tavro-desktop", c.mode};
        // GoogleTest allows one stderr capture at a time, so each pass closes its own before the
        // next begins.
        testing::internal::CaptureStderr();
        auto const status = tavro::run_helper_mode(arguments);
        auto const message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 64) << c.mode;
        EXPECT_EQ(message, c.usage);
    }
}

}  // namespace
