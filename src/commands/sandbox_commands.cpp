// Agent sandbox: the launch spec and status of the settings screen, and the protected-folder
// checks (only macOS guards those folders, so every check here answers "unsupported").
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "sandbox/launch_spec.hpp"
#include "sandbox/prompt_folders.hpp"
#include "workers/folder_access.hpp"

namespace tavro {

// Answers the sandbox status and launch spec commands, and reports on three home folders without
// ever probing for a grant. The two sandbox commands run directly and turn a result of the sandbox
// module into JSON. The folder commands build their answer in a blocking job: a list of keys goes
// through folder_access_preflight, which makes one JSON check per key, and with_job_failure_text
// then labels a failure. The tags in this table serve both ways of naming a folder key in JSON.
template <>
struct JsonEnum<chat_model_worker::FolderAccessKey> {
    static constexpr std::array<std::pair<chat_model_worker::FolderAccessKey, std::string_view>, 3> kTags{{
        {chat_model_worker::FolderAccessKey::Desktop, "desktop"},
        {chat_model_worker::FolderAccessKey::Documents, "documents"},
        {chat_model_worker::FolderAccessKey::Downloads, "downloads"},
    }};
};

namespace commands {
namespace {

using chat_model_worker::FolderAccessCheck;
using chat_model_worker::FolderAccessKey;

// The order here is the order of the checks in every answer, since both preflight functions walk
// this array. A new key also needs a tag in JsonEnum, or folder_access_key_text would report it as
// "desktop".
constexpr std::array<FolderAccessKey, 3> kProtectedFolders{FolderAccessKey::Desktop, FolderAccessKey::Documents,
                                                           FolderAccessKey::Downloads};

// A missing network_enabled counts as true, here and in agent_sandbox_profile, so both commands
// describe the same sandbox for the same arguments.
nlohmann::ordered_json agent_sandbox_status(std::string const& mode, std::string const& project_root,
                                            std::optional<bool> network_enabled) {
    nlohmann::ordered_json json;
    to_json(json, sandbox::sandbox_status(mode, project_root, network_enabled.value_or(true),
                                          sandbox::LaunchEnvironment::from_process()));
    return json;
}

Result<nlohmann::ordered_json> agent_sandbox_profile(std::string const& mode, std::string const& project_root,
                                                     std::optional<bool> network_enabled) {
    auto spec = sandbox::build_launch_spec(mode, project_root, network_enabled.value_or(true),
                                           sandbox::LaunchEnvironment::from_process());
    // Unlike the status, a launch spec can fail to build; the error is passed on unchanged, and
    // the spec is read only after this check.
    if (!spec) return fail(std::move(spec).error());
    nlohmann::ordered_json json;
    to_json(json, *spec);
    return json;
}

std::string_view folder_access_key_text(FolderAccessKey key) {
    for (auto const& [value, text] : JsonEnum<FolderAccessKey>::kTags)
        if (value == key) return text;
    // Reached only by a value outside the tag table; the three named keys all return from the
    // loop.
    return "desktop";
}

// The status is fixed text and does not depend on the check, while the label, path, message and
// canRequest come from it.
nlohmann::ordered_json folder_access_check_json(FolderAccessCheck const& check) {
    return nlohmann::ordered_json{
        {"key", folder_access_key_text(check.key)},
        {"status", "unsupported"},
        {"label", check.label},
        {"path", check.path},
        {"message", check.message},
        {"canRequest", check.can_request},
    };
}

// Keeps the order of the keys and does not drop duplicates. With no keys the answer still has its
// platform and an empty "checks" list, because the list starts as an explicit array and not as
// null.
nlohmann::ordered_json folder_access_preflight(std::vector<FolderAccessKey> const& keys) {
    auto checks = nlohmann::ordered_json::array();
    for (auto key : keys)
        checks.push_back(folder_access_check_json(chat_model_worker::check_for_targets(key)));
    return nlohmann::ordered_json{{"platform", "linux"}, {"checks", std::move(checks)}};
}

std::optional<std::string> folder_access_home() {
    char const* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one, so callers see either no home or a non-empty
    // path. The null test must come first, as the second test reads through the pointer.
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
}

Result<nlohmann::ordered_json> folder_access_preflight_for_prompt(std::string const& prompt) {
    auto const home = folder_access_home();
    std::vector<FolderAccessKey> referenced;
    // Each folder is tested on its own, so a prompt naming Documents and Desktop yields both
    // checks, Desktop first, whatever their order in the prompt. A prompt naming none yields an
    // empty list, which is a success.
    for (auto key : kProtectedFolders) {
        if (sandbox::prompt_names_home_folder(prompt, chat_model_worker::folder_label(key), home))
            referenced.push_back(key);
    }
    return folder_access_preflight(referenced);
}

Result<nlohmann::ordered_json> folder_access_preflight_all() {
    return folder_access_preflight({kProtectedFolders.begin(), kProtectedFolders.end()});
}

// Only a failure is changed: a message "x" becomes "Folder access request failed: x" for that
// prefix. The message alone is carried over, not the kind of the old error. A success passes
// through untouched.
Result<nlohmann::ordered_json> with_job_failure_text(Result<nlohmann::ordered_json> answer, std::string_view prefix) {
    if (!answer) return fail(fmt::format("{}: {}", prefix, answer.error().message));
    return answer;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> folder_access_check_permissions(AppHandle& app) {
    auto job = run_blocking(app.runtime(), [] { return folder_access_preflight_all(); });
    auto answer = co_await std::move(job);
    co_return with_job_failure_text(std::move(answer), "Folder access preflight failed");
}

// Every folder's check, whichever was asked for: there is nothing to request on this system.
boost::asio::awaitable<Result<nlohmann::ordered_json>> folder_access_request_permission(AppHandle& app,
                                                                                        FolderAccessKey key) {
    // The key is still a parameter so that the command accepts its "key" argument, though the
    // answer does not depend on it.
    static_cast<void>(key);
    auto job = run_blocking(app.runtime(), [] { return folder_access_preflight_all(); });
    auto answer = co_await std::move(job);
    co_return with_job_failure_text(std::move(answer), "Folder access request failed");
}

// Fails on every call, but stays a coroutine so that it can be registered with reg.async like its
// neighbours.
boost::asio::awaitable<Result<void>> folder_access_open_permission_settings() {
    co_return fail(ErrorKind::Unavailable, "Folder access permission settings are only available on macOS.");
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> folder_access_preflight_prompt(AppHandle& app,
                                                                                      std::string prompt) {
    // The prompt is moved into the lambda, so the job owns its text and does not rely on this
    // coroutine's copy.
    auto job = run_blocking(app.runtime(),
                            [prompt = std::move(prompt)] { return folder_access_preflight_for_prompt(prompt); });
    auto answer = co_await std::move(job);
    co_return with_job_failure_text(std::move(answer), "Folder access prompt preflight failed");
}

}  // namespace

// Plain functions are registered with direct and those returning an awaitable with async. The
// AppHandle& parameter is not listed among the names, so folder_access_check_permissions needs no
// name string at all.
void register_sandbox_commands(CommandRegistrar& reg) {
    reg.direct("agent_sandbox_status", &agent_sandbox_status, "mode project_root network_enabled");
    reg.direct("agent_sandbox_profile", &agent_sandbox_profile, "mode project_root network_enabled");
    reg.async("folder_access_check_permissions", &folder_access_check_permissions);
    reg.async("folder_access_request_permission", &folder_access_request_permission, "key");
    reg.async("folder_access_open_permission_settings", &folder_access_open_permission_settings);
    reg.async("folder_access_preflight_prompt", &folder_access_preflight_prompt, "prompt");
}

}  // namespace commands
}  // namespace tavro
