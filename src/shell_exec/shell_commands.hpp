#pragma once
// The four child-process commands the page and AI tools call: a shell line run once, the same with
// live "shell://progress" lines, a skill's program run with an argument list, and the network
// diagnostic. Each is an asynchronous command; the blocking steps (run records, the gate's store,
// the keyring) go to the blocking pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace tavro::shell_exec {

inline constexpr std::string_view kShellProgressEvent = "shell://progress";
inline constexpr std::string_view kSkillScriptToolName = "run_skill_script";

boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_shell_command(
    AppHandle& app, std::string command, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> cwd, std::optional<std::string> run_id,
    std::optional<std::string> task_id, std::optional<std::string> conversation_id,
    std::optional<std::string> project_root, std::optional<std::string> chat_folder);

boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_shell_command_streaming(
    AppHandle& app, std::string command, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> cwd, std::optional<std::string> run_id,
    std::optional<std::string> task_id, std::string tool_call_id, std::optional<std::string> conversation_id,
    std::optional<std::string> project_root, std::optional<std::string> chat_folder);

// The canonical folder to run in, when `cwd` is the folder that the trimmed slug finds in a known
// skills folder (the user, Claude Code and authoring ones, and the project's own when `project_root`
// names it); a folder that only has the slug's name is refused. Blocking (file system).
Result<std::filesystem::path> validate_skill_script_cwd(std::string_view skill_slug, std::string const& cwd,
                                                        std::optional<std::string> const& project_root);
struct SkillProgram {
    std::string program;
    std::vector<std::string> args;
};
Result<SkillProgram> validate_skill_script_argv(std::vector<std::string> const& argv);
// Refuses, in any ASCII letter case, the variables that choose which program or library runs, what
// it loads or what an interpreter reads as code (PATH, HOME, the loader's, git's, npm's and the
// interpreters' variables, bash's function imports, options and prompts, and every name
// `sanitize_spawn_env` removes): `env` comes from the model, and the approval shows it but cannot
// judge what such a value makes run.
bool is_refused_skill_env_name(std::string_view name);
Result<void> validate_skill_script_env(std::map<std::string, std::string> const& env);

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_skill_script(
    AppHandle& app, std::string skill_slug, std::string cwd, std::vector<std::string> argv,
    std::optional<std::map<std::string, std::string>> env, std::optional<std::uint64_t> timeout_secs,
    std::optional<bool> inject_tavro_credentials, std::optional<std::string> auth_handle,
    std::optional<std::string> profile_id, std::optional<std::string> project_root,
    std::optional<std::string> conversation_id);

// The five probe command lines, in order, with their limits in seconds.
struct DiagnosticProbe {
    std::string_view name;
    std::string command;
    std::uint64_t limit_secs;
};
std::vector<DiagnosticProbe> diagnostic_probes();

boost::asio::awaitable<Result<nlohmann::json>> diagnose_shell_network();

}  // namespace tavro::shell_exec
