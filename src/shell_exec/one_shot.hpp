#pragma once
// The machinery every one-shot child shares: the run-owned working-folder check, the dispatch
// handle, the stored skill API key, the child's environment and the spawn-and-wait step with its
// time limit, output capture and optional live progress.
//
// Threads: the awaitables run on the run-time; the functions marked blocking touch SQLite or the
// keyring and run on the blocking pool (the awaitables here hand them over themselves).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "gate/classification.hpp"
#include "gate/dispatch_handles.hpp"
#include "shell_exec/command_result.hpp"
#include "shell_exec/covered_git.hpp"

namespace tavro::shell_exec {

inline constexpr std::string_view kDispatchPublisher = "tavro";
inline constexpr std::string_view kShellToolName = "execute_command";
inline constexpr std::uint64_t kDefaultLimitSecs = 30;
inline constexpr std::uint64_t kLargestLimitSecs = 300;
// Once the shell has ended, how long its pipes may stay open (a background child holding them)
// before the answer goes out with what was read.
inline constexpr std::chrono::milliseconds kPipeDrainLimit{2000};
inline constexpr std::size_t kProgressQueueCapacity = 256;

// One output line for "shell://progress": the line with its line feed, if it had one.
struct StreamChunk {
    std::string text;
    bool is_stderr = false;
};
using ProgressSender = Sender<StreamChunk>;

// The limit in seconds: absent 30, at most 300.
std::uint64_t effective_limit_secs(std::optional<std::uint64_t> requested);

// The canonical folder when it equals (component by component) one of the roots, which are
// resolved the same way; a root that cannot be resolved is skipped. Blocking (file system).
Result<std::filesystem::path> validate_workspace_root(std::string_view cwd, std::vector<std::string> const& roots);
// A working folder only inside a known run: none when neither cwd, run nor task is given; else
// the run's root and its task's active lease roots, read over a connection of its own. Blocking.
Result<std::optional<std::filesystem::path>> validate_run_shell_cwd(AppHandle const& app,
                                                                    std::optional<std::string> const& cwd,
                                                                    std::optional<std::string> const& run_id,
                                                                    std::optional<std::string> const& task_id,
                                                                    std::optional<std::string> const& profile_id);

// Spends one use of the handle at the gate (publisher "tavro") for the call's conversation; an
// absent handle or conversation is an empty one. The answer names the lease that covered the
// operation, none when the user approved it.
boost::asio::awaitable<Result<gate::DispatchRedemption>> consume_subprocess_handle(
    AppHandle& app, gate::ToolRoute route, std::string tool_name, std::string binding,
    std::optional<std::string> handle, std::optional<std::string> conversation_id);

// False when the caller said false. Otherwise true only for a line that runs a skill's own file:
// no shell control (the gate's set), no "$", backquote, quote, backslash, glob or parenthesis (the
// line is read word by word, without the shell's expansions), and its first word (a path, "~/" read
// as the home folder) or a known interpreter's script (after only harmless options) resolves to a
// regular file inside a known skills folder, the open project's "skills" folder among them when the
// page names `project_root` (never a root the model chose). A relative script is read against `cwd`,
// the child's folder, else the current one. Blocking (file system).
bool should_inject_tavro_credentials(std::string_view command, std::optional<bool> inject,
                                     std::optional<std::filesystem::path> const& cwd,
                                     std::optional<std::string> const& project_root = std::nullopt);
// The profile's (else the active profile's, else the profile-less) skill API key, trimmed; none
// when missing or blank. Blocking (keyring).
Result<std::optional<Secret>> read_stored_tavro_api_key(AppHandle const& app,
                                                        std::optional<std::string> const& profile_id);

// Whether a skill script may get the key: argv[0] holding a "/", or a known interpreter's first
// word after only harmless options, resolves canonically to a regular file inside `skill_dir` (a
// relative path read against it). Blocking (file system).
bool skill_script_gets_key(std::string_view program, std::vector<std::string> const& args,
                           std::filesystem::path const& skill_dir);

// The embedded runtime's PATH in front of the inherited one, the other hosts' variables removed,
// TAVRO_API_KEY and API_KEY removed and then set to `key` when there is one.
void prepare_child_environment(Environment& environment);
void put_skill_key(Environment& environment, Secret const* key);

// "/bin/sh" "-c" `command` (a covered git line's own words instead, when it has them), with the
// environment above, the covered line's git settings and the folder when given.
SpawnOptions build_one_shot_command(std::string const& command, Secret const* key,
                                    std::optional<std::filesystem::path> const& cwd,
                                    CoveredGitLine const* git = nullptr);

// The texts a kind of child reports its failures with ({} is the limit or the system's text).
struct ChildTexts {
    std::string_view timed_out;     // "Command timed out after {} seconds"
    std::string_view spawn_failed;  // "Failed to spawn command: {}"
    std::string_view wait_failed;   // "Command execution failed: {}"
};
inline constexpr ChildTexts kShellTexts{"Command timed out after {} seconds", "Failed to spawn command: {}",
                                        "Command execution failed: {}"};

// Starts the child (standard input /dev/null, both outputs piped) and waits for the shell under the
// limit, reading both pipes meanwhile. Without progress: at a time-out the output is discarded.
// With progress: each valid UTF-8 line goes to the queue without waiting (dropped when full), and a
// time-out keeps what was read with the time-out text in front of standard error. Either way, once
// the shell has ended its pipes get kPipeDrainLimit to close. Only the shell is killed at the limit.
// `pinned_git`: started through the git guard's execution pin.
boost::asio::awaitable<Result<CommandResult>> spawn_one_shot(SpawnOptions options, std::uint64_t limit_secs,
                                                             std::optional<ProgressSender> progress, ChildTexts texts,
                                                             bool pinned_git = false);

// One shell line: refuses a blank one, logs "[Shell] spawning" (secrets hidden) and runs it.
boost::asio::awaitable<Result<CommandResult>> execute_shell_command_inner(
    std::string command, std::optional<std::uint64_t> timeout_secs, std::optional<Secret> key,
    std::optional<std::filesystem::path> cwd, std::optional<ProgressSender> progress,
    std::optional<CoveredGitLine> git = std::nullopt);
boost::asio::awaitable<Result<CommandResult>> execute_shell_command_without_tavro_credentials(std::string command,
                                                                                              std::uint64_t limit_secs);

// `text` with every occurrence of the key replaced by "[REDACTED]".
std::string redact_skill_key(std::string_view text, Secret const& key);
// Both streams of an answer the same way, and a start of the key left just before the truncation
// marker (the cap cut the key); nothing without a key.
void redact_skill_key(CommandResult& result, Secret const* key);

// A spawn log line's text with the key's value, bearer tokens, "sk-" keys and "--token=" values
// replaced by "[REDACTED]".
std::string redact_spawn_text(std::string_view text, Secret const* key);

}  // namespace tavro::shell_exec
