#include "mcp/playwright_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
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
    // The backend's sources (src/) of the checkout a development build runs from.
    if (auto checkout = trusted_source_checkout()) search.source_dir = *checkout / "src";
    if (auto exe = current_executable_path(); exe && exe->has_parent_path()) search.executable_dir = exe->parent_path();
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

std::optional<std::string> resolve_playwright_mcp_script_path(
    std::optional<std::filesystem::path> const& resource_dir) {
    auto found = resolve_playwright_mcp_script_path_from(playwright_search_for(resource_dir));
    if (!found) return std::nullopt;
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

namespace {

// Parses the words from `at` on, each bare or whole in double quotes as shell_quote writes them.
// Inside quotes a \" followed by a space or the end may be an escaped quote or a backslash that
// ends the text before the closing quote: the first reading whose rest parses wins, and for a line
// shell_quote wrote only one does. The rest of the line is parsed once per position.
class ShellWordReader {
public:
    explicit ShellWordReader(std::string_view line) : m_line(line) {}

    std::optional<std::vector<std::string>> words_from(std::size_t at) {
        while (at < m_line.size() && m_line[at] == ' ')
            ++at;
        if (at == m_line.size()) return std::vector<std::string>{};
        if (auto known = m_parsed.find(at); known != m_parsed.end()) return known->second;
        auto words = m_line[at] == '"' ? quoted_word_from(at) : bare_word_from(at);
        m_parsed.emplace(at, words);
        return words;
    }

private:
    std::optional<std::vector<std::string>> bare_word_from(std::size_t at) {
        auto end = std::min(m_line.find(' ', at), m_line.size());
        auto word = m_line.substr(at, end - at);
        if (word.find('"') != std::string_view::npos) return std::nullopt;
        return prepend(std::string(word), words_from(end));
    }

    std::optional<std::vector<std::string>> quoted_word_from(std::size_t at) {
        for (auto close = m_line.find('"', at + 1); close != std::string_view::npos;
             close = m_line.find('"', close + 1)) {
            bool const escaped = m_line[close - 1] == '\\';  // m_line[at] is the opening quote
            bool const ends_word = close + 1 == m_line.size() || m_line[close + 1] == ' ';
            if (ends_word) {
                if (auto rest = words_from(close + 1))
                    return prepend(unescape(m_line.substr(at + 1, close - at - 1)), rest);
            }
            // A quote shell_quote did not escape can only be the closing one.
            if (!escaped) return std::nullopt;
        }
        return std::nullopt;
    }

    // Drops the backslash shell_quote put before each double quote.
    static std::string unescape(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
            out += text[i];
        }
        return out;
    }

    static std::optional<std::vector<std::string>> prepend(std::string word,
                                                           std::optional<std::vector<std::string>> rest) {
        if (!rest) return std::nullopt;
        rest->insert(rest->begin(), std::move(word));
        return rest;
    }

    std::string_view m_line;
    std::map<std::size_t, std::optional<std::vector<std::string>>> m_parsed;
};

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view line) {
    auto words = ShellWordReader(line).words_from(0);
    if (!words) return fail(ErrorKind::InvalidInput, "the command line is not one that shell_quote writes");
    return std::move(*words);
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
