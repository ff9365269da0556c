#include "mcp/playwright_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/source_checkout.hpp"
#include "core/unicode.hpp"
#include "mcp/servers.hpp"

namespace tavro::mcp {

namespace {

log::Logger& playwright_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

bool playwright_entry_exists(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool playwright_is_dir(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Joined as they are: ".." is kept, not normalised.
std::vector<std::filesystem::path> playwright_candidates(PlaywrightSearch const& search) {
    std::filesystem::path const script{std::string(kPlaywrightScript)};
    std::vector<std::filesystem::path> candidates;
    if (search.resource_dir) {
        candidates.push_back(*search.resource_dir / script);
        candidates.push_back(*search.resource_dir / "embedded-runtime" / script);
    }
    if (search.source_dir) candidates.push_back(*search.source_dir / ".." / script);
    if (search.working_dir) candidates.push_back(*search.working_dir / script);
    if (search.executable_dir) {
        candidates.push_back(*search.executable_dir / script);
        candidates.push_back(*search.executable_dir / "../Resources" / script);
    }
    return candidates;
}

}  // namespace

PlaywrightSearch playwright_search_for(std::optional<std::filesystem::path> resource_dir) {
    PlaywrightSearch search{.resource_dir = std::move(resource_dir),
                            .source_dir = std::nullopt,
                            .working_dir = std::nullopt,
                            .executable_dir = std::nullopt};
#ifdef TAVRO_TEST_BUILD
    // The backend's sources of this checkout (src/), fixed when it was built.
    search.source_dir = source_checkout_dir() / "src";
    std::error_code error;
    if (auto cwd = std::filesystem::current_path(error); !error) search.working_dir = cwd;
#endif
    std::error_code exe_error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    if (!exe_error && exe.has_parent_path()) search.executable_dir = exe.parent_path();
    return search;
}

std::optional<std::filesystem::path> resolve_playwright_mcp_script_path_from(PlaywrightSearch const& search) {
    auto candidates = playwright_candidates(search);
    for (auto const& candidate : candidates) {
        if (!playwright_entry_exists(candidate)) continue;
        auto server_dir = candidate.parent_path().parent_path();
        if (playwright_is_dir(server_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) return candidate;
    }
    for (auto const& candidate : candidates) {
        if (!playwright_entry_exists(candidate)) continue;
        playwright_log().warn("[MCP] Ignoring playwright script at {} because node_modules is incomplete",
                              debug_quoted(candidate.string()));
    }
    return std::nullopt;
}

std::string resolve_playwright_mcp_script_path(std::optional<std::filesystem::path> const& resource_dir) {
    auto found = resolve_playwright_mcp_script_path_from(playwright_search_for(resource_dir));
    if (!found) return std::string(kPlaywrightScript);
    return unicode::to_valid_utf8(found->string());
}

std::string shell_quote(std::string_view text) {
    if (text.empty()) return {};
    if (text.find_first_of(" \"") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string format_playwright_mcp_command(std::string_view node, std::filesystem::path const& script) {
    return fmt::format("{} {}", shell_quote(node), shell_quote(unicode::to_valid_utf8(script.string())));
}

Result<std::vector<std::string>> split_shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote == Quote::Single) {
            if (c == '\'') {
                quote = Quote::None;
            } else {
                word += c;
            }
            continue;
        }
        if (quote == Quote::Double) {
            if (c == '"') {
                quote = Quote::None;
            } else if (c == '\\' && i + 1 < line.size() &&
                       std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
                if (line[++i] != '\n') word += line[i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            quote = Quote::Single;
        } else if (c == '"') {
            quote = Quote::Double;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return fail(ErrorKind::InvalidInput, "a backslash ends the command line");
            if (line[++i] != '\n') word += line[i];
        } else {
            word += c;
        }
    }
    if (quote != Quote::None) return fail(ErrorKind::InvalidInput, "unterminated quote in the command line");
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> export_playwright_mcp_command(std::optional<std::filesystem::path> const& resource_dir,
                                                         std::optional<std::string> const& embedded_path) {
    auto script = resolve_playwright_mcp_script_path_from(playwright_search_for(resource_dir));
    if (!script) {
        playwright_log().warn(
            "[MCP] playwright-stealth script not found on disk; TAVRO_PLAYWRIGHT_MCP_COMMAND not exported. Skill "
            "subprocesses that need it will fail with a clear setup error.");
        return std::nullopt;
    }
    auto node = resolve_command_in_embedded_path("node", embedded_path);
    if (!std::filesystem::path(node).is_absolute()) {
        playwright_log().warn(
            "[MCP] node did not resolve to an absolute path in the embedded PATH; TAVRO_PLAYWRIGHT_MCP_COMMAND will "
            "depend on the consumer's own PATH to find node.");
    }
    auto line = format_playwright_mcp_command(node, *script);
    playwright_log().info("[MCP] TAVRO_PLAYWRIGHT_MCP_COMMAND={}", line);
    ::setenv(std::string(kPlaywrightCommandVariable).c_str(), line.c_str(), 1);
    return line;
}

}  // namespace tavro::mcp
