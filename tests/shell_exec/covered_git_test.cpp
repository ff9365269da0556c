// The pieces a covered git line is run with: its words as /bin/sh makes them (checked against the
// real /bin/sh for every line it reads), a gitlink's ".git" file, and which subcommands are pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "shell_exec/covered_git.hpp"

namespace tavro {
namespace {

using shell_exec::plain_line_words;
using Words = std::optional<std::vector<std::string>>;

// The words /bin/sh itself makes of the line's arguments (with HOME=/h), NUL-separated.
std::vector<std::string> shell_words(std::string const& line) {
    SpawnOptions options;
    options.program = "/bin/sh";
    // printf repeats its format for each argument, so each word ends in a NUL, which no argument
    // can contain. The line is added unquoted so that the shell splits it. With no words printf
    // would still print one NUL, which is why the caller compares just non-empty readings.
    options.args = {"-c", "printf '%s\\0' " + line};
    // The same home is given to plain_line_words below, so both expand "~" alike.
    options.environment.set("HOME", "/h");
    options.environment.set("PATH", "/usr/bin:/bin");
    CaptureOptions capture;
    capture.time_limit = std::chrono::seconds(10);
    auto ran = run_and_capture(std::move(options), std::move(capture));
    // GoogleTest's fatal assertions work only in functions that return void, hence the separate
    // check before ran is used.
    EXPECT_TRUE(ran && ran->status.success()) << line;
    std::vector<std::string> words;
    if (!ran) return words;
    std::string_view text = ran->stdout_text;
    while (!text.empty()) {
        auto const end = text.find('\0');
        // An empty word is kept: '' prints a lone NUL and gives "".
        words.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return words;
}

TEST(PlainLineWords, ReadsALineAsTheShellDoesAndRefusesWhatItCannotFollow) {
    // nullopt means the line is refused, while an empty list means it was read and holds no words.
    struct Case {
        std::string line;
        Words words;
    };
    using V = std::vector<std::string>;
    // Position decides for two characters: "~" is expanded at the start of a word and "#" starts a
    // comment there, but both are plain text in "a~b" and "a#b". "~x/" names another user's home
    // and is refused. Inside double quotes a backslash is dropped before a quote or another
    // backslash and stays before "n". The explicit length 11 keeps the NUL and the "b" after it in
    // the string, and the literal with \x0b is split because the "b" would otherwise be read as a
    // further hex digit.
    std::vector<Case> const cases{
        {"git status", V{"git", "status"}},
        {"  git\t-C  repo   log  ", V{"git", "-C", "repo", "log"}},
        {"git commit -m 'two words'", V{"git", "commit", "-m", "two words"}},
        {"git commit -m \"say \\\"hi\\\" \\\\ \\n\"", V{"git", "commit", "-m", "say \"hi\" \\ \\n"}},
        {"git log a\\ b", V{"git", "log", "a b"}},
        {"git log ''", V{"git", "log", ""}},
        {"git log x'y'\"z\"", V{"git", "log", "xyz"}},
        {"git -C ~/repo status", V{"git", "-C", "/h/repo", "status"}},
        {"git -C ~ status", V{"git", "-C", "/h", "status"}},
        {"git log a~b ~x/", std::nullopt},
        {"git log a~b", V{"git", "log", "a~b"}},
        {"git log # a comment", V{"git", "log"}},
        {"git log a#b", V{"git", "log", "a#b"}},
        {"git log '#'", V{"git", "log", "#"}},
        {"git log --format=%h,%s!^", V{"git", "log", "--format=%h,%s!^"}},
        {"git log \xc3\xa9t\xc3\xa9", V{"git", "log", "\xc3\xa9t\xc3\xa9"}},
        {"", V{}},
        // What the shell would expand, run or refuse.
        {"git log $HOME", std::nullopt},
        {"git log \"$HOME\"", std::nullopt},
        {"git log `id`", std::nullopt},
        {"git status; id", std::nullopt},
        {"git status && id", std::nullopt},
        {"git log | id", std::nullopt},
        {"git log > out", std::nullopt},
        {"git log (x)", std::nullopt},
        {"git log *", std::nullopt},
        {"git log {a,b}", std::nullopt},
        {"git log 'open", std::nullopt},
        {"git log \"open", std::nullopt},
        {"git log end\\", std::nullopt},
        {"git log a\nb", std::nullopt},
        {"git log 'a\nb'", std::nullopt},
        {std::string("git log a\0b", 11), std::nullopt},
        {"git log a\x0b"
         "b",
         std::nullopt},
    };
    for (auto const& c : cases) {
        auto const read = plain_line_words(c.line, "/h");
        EXPECT_EQ(read, c.words) << c.line;
        // Whatever it reads, the shell reads the same (the shell's own first word is printf's).
        if (read && !read->empty()) EXPECT_EQ(shell_words(c.line), *read) << c.line;
    }
    // The same form of line is read above when a home is given, so the refusal comes from the
    // missing home.
    EXPECT_EQ(plain_line_words("git -C ~/r status", std::nullopt), std::nullopt) << "no home to read ~ with";
}

TEST(GitdirFile, NamesTheFolderOfOneGitdirLine) {
    std::filesystem::path const folder = "/w/sub";
    // A relative target is joined to the folder and its ".." is left in place, so the result is
    // not normalised.
    EXPECT_EQ(shell_exec::gitdir_file_target("gitdir: ../.git/modules/sub\n", folder),
              std::filesystem::path("/w/sub/../.git/modules/sub"));
    // An absolute target replaces the folder, and a line ending of \r\n is taken off whole.
    EXPECT_EQ(shell_exec::gitdir_file_target("gitdir: /elsewhere/x.git\r\n", folder),
              std::filesystem::path("/elsewhere/x.git"));
    // One line ending is accepted, but no text after it; an empty target and a different prefix
    // are refused as well.
    EXPECT_EQ(shell_exec::gitdir_file_target("gitdir: /a\nsecond line\n", folder), std::nullopt);
    EXPECT_EQ(shell_exec::gitdir_file_target("gitdir: \n", folder), std::nullopt);
    EXPECT_EQ(shell_exec::gitdir_file_target("ref: HEAD\n", folder), std::nullopt);
    // The length 12 carries the NUL and the "b" after it into the call; without it the text would
    // end at "/a" and look valid.
    EXPECT_EQ(shell_exec::gitdir_file_target(std::string_view("gitdir: /a\0b", 12), folder), std::nullopt);
}

TEST(PinnedGitSubcommands, AreAllButThoseThatReachARemoteOrRunAsScripts) {
    // Samples from both groups. The checks are not fatal, so one wrong name does not hide the
    // others.
    for (auto const* pinned : {"status", "log", "diff", "commit", "checkout", "merge", "add", "show"})
        EXPECT_TRUE(shell_exec::pinned_git_subcommand(pinned)) << pinned;
    for (auto const* unpinned : {"fetch", "pull", "push", "clone", "ls-remote", "remote", "submodule", "bisect"})
        EXPECT_FALSE(shell_exec::pinned_git_subcommand(unpinned)) << unpinned;
}

}  // namespace
}  // namespace tavro
