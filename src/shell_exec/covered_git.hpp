#pragma once
// What a git line or skill run that a lease covered runs with, so that no repository inside its
// work tree starts a program of its own: fsmonitor off, hooks read from /dev/null, and every filter
// driver blanked that the line's configuration, its submodules' or a nested repository's names.
// The nested repositories are the gitlinks each index records (read as the listing streams) and
// the git folders under each "modules" folder. Where the kernel has Landlock, a covered run that
// reaches no remote is also pinned: it may execute git and git's own helpers only, so a driver
// written after the listing starts nothing.
//
// Blocking: the listings start git and wait (10 s for all of them, 256 KiB of answer each); callers
// hand them to the blocking pool.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro::shell_exec {

// Configuration given to git through GIT_CONFIG_COUNT: (key, value) in order.
using GitSettings = std::vector<std::pair<std::string, std::string>>;

// The search for submodules and nested repositories stops with an error past these (the entries
// are those of the "modules" folders walked).
inline constexpr std::size_t kMaxNestedRepositories = 256;
inline constexpr std::size_t kMaxWalkedEntries = 100'000;
// A gitlink's ".git" file is read only up to this many bytes.
inline constexpr std::size_t kMaxGitdirFileBytes = 4096;

// fsmonitor off and hooks read from /dev/null: all a git line without a subcommand needs.
GitSettings covered_git_pins();
// Adds the settings after any GIT_CONFIG_COUNT entries the environment already holds.
void put_git_settings(Environment& environment, GitSettings const& settings);

// The words /bin/sh makes of a line that holds no expansion: blanks (space, tab) split them,
// single and double quotes and backslashes are removed as the shell removes them, a word starting
// with "#" starts a comment, "~" and "~/" at a word's start become `home`. None for a line the
// shell would read otherwise or refuse: "$", backquote, ";", "&", "|", "<", ">", "(", ")", a
// control byte, an unclosed quote, a last lone backslash, "~name", or "~" without a home.
std::optional<std::vector<std::string>> plain_line_words(std::string_view line, std::optional<std::string_view> home);

// The folder a gitlink's ".git" file names ("gitdir: <path>", one line; relative to `folder`);
// none for any other text.
std::optional<std::filesystem::path> gitdir_file_target(std::string_view text, std::filesystem::path const& folder);

// Reads `git ls-files -z --stage` as it arrives ("<mode> <object> <stage>\t<path>" entries, each
// ended by NUL), keeping only the paths of gitlinks (mode 160000). Fails on an entry of another
// form or longer than kMaxIndexEntryBytes, on more than kMaxNestedRepositories gitlinks and on a
// last entry without its NUL.
inline constexpr std::size_t kMaxIndexEntryBytes = 8192;
class IndexGitlinks {
public:
    Result<void> feed(std::string_view bytes);
    Result<std::vector<std::string>> finish();

private:
    Result<void> take(std::string_view entry);
    std::string m_partial;
    std::vector<std::string> m_paths;
};

// Whether a covered run of this git subcommand is pinned: every one but those that reach a remote
// (fetch, pull, push, clone, ls-remote, remote, submodule) and bisect, which this git runs as a
// shell script, as it does submodule.
bool pinned_git_subcommand(std::string_view subcommand);

// The settings for a covered run. `listing` is the run's own git with its own options before the
// subcommand, in the run's folder and environment; the listings append their arguments to it and
// run pinned when `pinned`. A listing that fails fails the whole call.
Result<GitSettings> covered_git_settings(SpawnOptions const& listing, bool pinned);

// A covered shell line: the settings, and the words to run without a shell (empty for a line
// without a subcommand, which /bin/sh runs as before), pinned when the subcommand allows.
struct CoveredGitLine {
    GitSettings settings;
    std::vector<std::string> argv;
    bool pinned = false;
};
// `environment` is the child's (its PATH finds git, its HOME is "~").
Result<CoveredGitLine> covered_git_line(std::string_view command, std::optional<std::filesystem::path> const& cwd,
                                        Environment const& environment);

// Process::spawn, or git_guard::spawn when `pinned`.
Result<std::unique_ptr<Process>> spawn_git_child(SpawnOptions options, bool pinned);

#ifdef TAVRO_TEST_BUILD
// Off: covered runs are never pinned, as on a kernel without Landlock (the blanking alone holds).
void set_execution_pin_for_testing(bool on);
// Runs `hook` after a covered run's listings and before the run starts; empty: none.
void set_after_git_listing_for_testing(std::function<void()> hook);
void after_git_listing();
#else
inline void after_git_listing() {}
#endif

}  // namespace tavro::shell_exec
