/*
 * Checks how shell command strings are split into the words they run, and how such strings are
 * gathered from settings JSON under fixed size and count limits. The first suite is table-driven:
 * each row goes through command_run_words with the same project and home directories, and the
 * result is compared as a whole. The settings tests cover which JSON places count as commands,
 * what gets refused, and which kinds of file are read at all. Successful results are unwrapped
 * with must, while refusals are inspected directly.
 */
#include "sandbox/hook_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::test::must;

// What a command runs, as (word, command word) pairs.
struct RunWordsCase {
    // Also becomes the test name suffix, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    std::string_view label;
    std::string command;
    // In the order found. The flag is true for a word in command position and false for a script
    // handed to another command: "bash -e ./s.sh" gives bash with true, then ./s.sh with false.
    std::vector<std::pair<std::string, bool>> runs;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RunWordsCase.
void PrintTo(RunWordsCase const& c, std::ostream* out) { *out << c.label; }

class HookRunWordsTest : public testing::TestWithParam<RunWordsCase> {};

TEST_P(HookRunWordsTest, FindsWhatTheCommandRuns) {
    auto const& c = GetParam();
    std::vector<std::pair<std::string, bool>> runs;
    // "/p" replaces the project variables and "/h" a leading "~", which is why those prefixes
    // appear in the expected paths.
    for (auto& word : tavro::sandbox::command_run_words(c.command, "/p", "/h"))
        runs.emplace_back(std::move(word.text), word.command_word);
    // Vector equality makes order, repeats and extra words count, not just presence.
    EXPECT_EQ(runs, c.runs) << c.command;
}

// Options decide what a later word means. With "sh -ec" the next word is itself parsed as a
// command, so both sides of its pipe are reported; with "node -e" it is inline code, and the path
// after it is a mere argument. Prefixes such as env and nohup are skipped together with their
// assignments, leaving only ./x.sh. In the keywords row "$f" has no known value, so the loop
// yields sh alone.
INSTANTIATE_TEST_SUITE_P(
    Commands, HookRunWordsTest,
    testing::Values(
        RunWordsCase{
            "project_variable", R"("$CLAUDE_PROJECT_DIR"/.claude/hooks/a.sh x)", {{"/p/.claude/hooks/a.sh", true}}},
        RunWordsCase{"braced_gemini_variable", "${GEMINI_PROJECT_DIR}/h.sh", {{"/p/h.sh", true}}},
        RunWordsCase{"quotes_and_escapes",
                     R"('./my hooks/a.sh' && ./b\ c.sh; "./d\"e.sh")",
                     {{"./my hooks/a.sh", true}, {"./b c.sh", true}, {"./d\"e.sh", true}}},
        RunWordsCase{
            "interpreter_script", "python3.12 -u tools/x.py --flag y", {{"python3.12", true}, {"tools/x.py", false}}},
        RunWordsCase{"deno_run", "deno run -A tools/x.ts", {{"deno", true}, {"tools/x.ts", false}}},
        RunWordsCase{"inline_code", "node -e 'x()' tools/not.js; python3 -m tool", {{"node", true}, {"python3", true}}},
        RunWordsCase{"shell_inline_is_a_command",
                     "sh -ec './in.sh | ./two.sh'",
                     {{"sh", true}, {"./in.sh", true}, {"./two.sh", true}}},
        RunWordsCase{"shell_errexit_runs_a_script", "bash -e ./s.sh", {{"bash", true}, {"./s.sh", false}}},
        RunWordsCase{"prefixes_and_assignments", "A=1 env -i B=2 nohup ./x.sh", {{"./x.sh", true}}},
        RunWordsCase{"source",
                     ". ./env.sh; source lib.sh",
                     {{".", true}, {"./env.sh", false}, {"source", true}, {"lib.sh", false}}},
        RunWordsCase{"redirections_are_not_run", "./a.sh > ./out.sh 2>&1 < in.sh >> ./log &> all", {{"./a.sh", true}}},
        RunWordsCase{"substitutions_run",
                     "echo \"$(./s.sh)\" `./t.sh` <(./u.sh)",
                     {{"echo", true}, {"./s.sh", true}, {"./t.sh", true}, {"./u.sh", true}}},
        RunWordsCase{"unknown_expansions_are_left_out", "$HOME/x.sh; \"$X\"/y.sh; ./*.sh; ~other/z.sh; $(($1))", {}},
        RunWordsCase{"home", "~/bin/x.sh", {{"/h/bin/x.sh", true}}},
        RunWordsCase{"keywords",
                     "if [ -x ./a.sh ]; then ./a.sh; fi; for f in ./b.sh; do sh \"$f\"; done",
                     {{"[", true}, {"./a.sh", true}, {"sh", true}}},
        RunWordsCase{"comment", "./a.sh # ./b.sh\n./c.sh", {{"./a.sh", true}, {"./c.sh", true}}},
        RunWordsCase{"quoted_assignment_is_a_command", "'A=1' ./x.sh", {{"A=1", true}}},
        RunWordsCase{"unterminated_quote", "./a.sh 'x", {{"./a.sh", true}}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(HookSettingsCommands, ReadsTheHooksStatusLineAndHelpers) {
    // "b" is left out because its type is prompt, whereas "c" counts although it has no type. "f"
    // and "g" sit outside the hooks, so a key named command is not enough.
    auto const commands = must(tavro::sandbox::settings_commands(
        R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"},)"
        R"({"type":"prompt","prompt":"b"}]}],"Stop":[{"hooks":[{"command":"c"}]}]},)"
        R"("statusLine":{"type":"command","command":"d"},"apiKeyHelper":"e","mcpServers":{"x":{"command":"f"}},)"
        R"("command":"g"})"));
    EXPECT_THAT(commands, testing::UnorderedElementsAre("a", "c", "d", "e"));
}

TEST(HookSettingsCommands, RefusesWhatPassesItsBounds) {
    using tavro::sandbox::kMaxCommandBytes;
    using tavro::sandbox::kMaxSettingsBytes;
    using tavro::sandbox::kMaxSettingsCommands;
    std::string many = R"({"hooks":[)";
    // The inclusive bound writes one entry more than the limit allows.
    for (std::size_t i = 0; i <= kMaxSettingsCommands; ++i)
        many += std::string(i ? "," : "") + R"({"command":"x"})";
    many += "]}";
    // The brackets balance, so this is well-formed JSON, nested 200 levels deep.
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    struct Refused {
        std::string text;
        // Part of the expected message; an empty string matches any message, so those rows check
        // only the refusal.
        std::string said;
    };
    for (auto const& [text, said] :
         {Refused{many, "more than 256 commands"},
          Refused{R"({"hooks":{"x":{"command":")" + std::string(kMaxCommandBytes + 1, 'a') + "\"}}}", "longer than"},
          Refused{std::string(kMaxSettingsBytes + 1, ' '), "larger than"}, Refused{deep, ""},
          Refused{R"({"hooks": )", ""}}) {
        auto const commands = tavro::sandbox::settings_commands(text);
        // Must come before error() is read, which needs a failed result. The excerpt keeps a
        // failure from printing an oversized input.
        ASSERT_FALSE(commands.has_value()) << text.substr(0, 40);
        EXPECT_THAT(commands.error().message, testing::HasSubstr(said));
    }
    // Sixteen characters are one entry plus its comma. Dropping them leaves exactly the limit,
    // which is accepted, and the identical commands are counted separately, not merged.
    many.erase(many.find(R"({"command":"x"},)"), 16);
    EXPECT_EQ(must(tavro::sandbox::settings_commands(many)).size(), kMaxSettingsCommands);
}

// The settings file lies where the agent writes: only a regular file is read, never through a
// last link, never blocking on a FIFO, and never past the bound.
TEST(HookSettingsCommands, ReadsOnlyARegularFileWithinItsBound) {
    tavro::test::TempAppData data;
    auto const folder = data.root();
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // anything reads it.
    std::ofstream(folder / "settings.json") << R"({"hooks":{}})";
    fs::create_symlink(folder / "settings.json", folder / "link.json");
    // Asserted because without the FIFO the name would simply be missing, and the refusal below
    // would prove nothing. No writer ever opens it, so a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    std::ofstream(folder / "large.json") << std::string(tavro::sandbox::kMaxSettingsBytes + 1, ' ');
    EXPECT_EQ(must(tavro::sandbox::read_settings_file(folder / "settings.json")), R"({"hooks":{}})");
    // The link's target was just read successfully, so its refusal comes from the link itself.
    for (auto const* name : {"link.json", "fifo.json", "large.json", "missing.json"})
        EXPECT_FALSE(tavro::sandbox::read_settings_file(folder / name).has_value()) << name;
}

}  // namespace
