#pragma once
// The coding agents' command-line tools: whether one is on the search path the application
// inherited, and the install request that installs nothing but points to the maker's page.
// Threads: both block their caller while "which" runs; nothing is shared between calls.
#include <array>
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

// Runs "which" with the program name in our own environment; true only for exit status 0.
bool cli_program_found(std::string_view program);

boost::asio::awaitable<Result<bool>> check_cli_installed(CliTool tool);
// Emits "cli-install-status" (keys sorted), then fails with the install message.
boost::asio::awaitable<Result<void>> install_cli_tool(AppHandle& app, CliTool tool);

#ifdef TAVRO_TEST_BUILD
// The "which" program run; empty restores "/usr/bin/which".
void set_which_program_for_testing(std::string program);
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
