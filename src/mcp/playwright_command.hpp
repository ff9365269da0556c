#pragma once
// The browser-automation MCP server shipped among the resources: finding its script, the command
// line that runs it with the embedded node, and its export at start-up as
// TAVRO_PLAYWRIGHT_MCP_COMMAND.
//
// The exported line quotes only spaces and double quotes, so it is not safe for a shell: whoever
// starts it splits it with split_shell_words and runs the argument vector, never `sh -c`.
//
// The script is offered only where the build ships it (the resource folder, beside the executable)
// and never from the working folder: the page connects the server by itself at sign-in, so a script
// planted in the folder the app was started from would run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::mcp {

inline constexpr std::string_view kPlaywrightScript = "mcp-servers/playwright-stealth/dist/index.js";
inline constexpr std::string_view kPlaywrightCommandVariable = "TAVRO_PLAYWRIGHT_MCP_COMMAND";

// Where the script is looked for, in this order.
struct PlaywrightSearch {
    std::optional<std::filesystem::path> resource_dir;
    // The backend's sources of a development checkout that the running executable lies in.
    std::optional<std::filesystem::path> source_dir;
    // Never filled for the running program; kept so the candidate order stays one table.
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::filesystem::path> executable_dir;
};

// The running program's search: the resource folder, the checkout when a development build runs
// from inside it, the executable's folder. Never the working folder.
PlaywrightSearch playwright_search_for(std::optional<std::filesystem::path> resource_dir);

// The first candidate whose script exists and whose server folder holds node_modules/@modelcontextprotocol/sdk.
std::optional<std::filesystem::path> resolve_playwright_mcp_script_path_from(PlaywrightSearch const& search);
// The found script as text, or nullopt when no copy qualifies (the page then offers no server).
std::optional<std::string> resolve_playwright_mcp_script_path(std::optional<std::filesystem::path> const& resource_dir);

std::string shell_quote(std::string_view text);
std::string format_playwright_mcp_command(std::string_view node, std::filesystem::path const& script);
// The words of a line that shell_quote wrote, read back exactly: words are separated by spaces, a
// word is either bare (every byte as it is, tabs, backslashes and single quotes included) or in
// double quotes, inside which only \" is an escape. No expansion of any kind. InvalidInput for a
// line shell_quote cannot have written (an unterminated quote, a stray double quote).
Result<std::vector<std::string>> split_shell_words(std::string_view line);

// Sets TAVRO_PLAYWRIGHT_MCP_COMMAND when the script is found. setenv is not thread-safe: call it
// before any thread starts. Returns the line it exported.
std::optional<std::string> export_playwright_mcp_command(std::optional<std::filesystem::path> const& resource_dir,
                                                         std::optional<std::string> const& embedded_path);

}  // namespace tavro::mcp
