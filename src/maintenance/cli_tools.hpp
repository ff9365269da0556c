#pragma once
// The coding agents' command-line tools: whether one is on the search path the application
// inherited, and the install request that installs nothing but points to the maker's page.
// Threads: the check runs "which" on the blocking pool, at most 5 s (then it is killed and the
// answer is false); the install request does not block. Nothing is shared between calls.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::maintenance {

enum class CliTool { Claude, Codex, Gemini };

// The program looked up for a tool: "gemini" stands for "agy".
std::string_view cli_program(CliTool tool);
std::string_view cli_instructions_url(CliTool tool);
std::string_view cli_wire_name(CliTool tool);

// Runs "which" with the program name in our own environment; true only for exit status 0
// within the time limit. Blocking.
bool cli_program_found(std::string_view program);

boost::asio::awaitable<Result<bool>> check_cli_installed(AppHandle& app, CliTool tool);
// Emits "cli-install-status" (keys sorted), then fails with the install message.
boost::asio::awaitable<Result<void>> install_cli_tool(AppHandle& app, CliTool tool);

#ifdef TAVRO_TEST_BUILD
// The "which" program run; empty restores "/usr/bin/which".
void set_which_program_for_testing(std::string program);
// The limit on "which"; none restores 5 s.
void set_which_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace tavro::maintenance

namespace tavro {
template <>
struct JsonEnum<maintenance::CliTool> {
    static constexpr std::array<std::pair<maintenance::CliTool, std::string_view>, 3> kTags{{
        {maintenance::CliTool::Claude, "claude"},
        {maintenance::CliTool::Codex, "codex"},
        {maintenance::CliTool::Gemini, "gemini"},
    }};
};
}  // namespace tavro
