#include "memory/claude_projects.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/app_paths.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

constexpr bool claude_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool claude_ascii_alnum(char c) { return claude_ascii_letter(c) || (c >= '0' && c <= '9'); }

// A Windows verbatim path (\\?\C:\... or \\?\UNC\...) in the form Claude Code names it by.
std::optional<std::string> claude_strip_verbatim_prefix(std::string_view path) {
    if (!path.starts_with("\\\\?\\")) return std::nullopt;
    std::string_view const rest = path.substr(4);
    if (rest.size() >= 4 && ascii_iequals(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
        return "\\\\" + std::string(rest.substr(4));
    }
    if (rest.size() >= 3 && claude_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
        return std::string(rest);
    }
    return std::nullopt;
}

}  // namespace

Result<fs::path> claude_projects_root() {
    auto home = user_home_dir();
    if (!home) return fail(ErrorKind::NotFound, "Could not resolve home directory");
    return *home / ".claude" / "projects";
}

std::string encode_project_dir(fs::path const& project) {
    std::error_code error;
    fs::path resolved = fs::canonical(project, error);
    if (error) resolved = project;
    std::string text = unicode::to_valid_utf8(resolved.string());
    if (auto stripped = claude_strip_verbatim_prefix(text)) text = std::move(*stripped);
    std::ranges::replace(text, '\\', '/');
    text.erase(0, std::min(text.find_first_not_of('/'), text.size()));
    std::erase(text, ':');
    std::string out = "-";
    // One "-" per character, not per byte: a character of several bytes is one character.
    for (std::size_t at = 0; at < text.size();) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            out.push_back(claude_ascii_alnum(text[at]) ? text[at] : '-');
            ++at;
            continue;
        }
        out.push_back('-');
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return out;
}

fs::path session_jsonl_path(fs::path const& projects_root, fs::path const& project, std::string_view session_id) {
    return projects_root / encode_project_dir(project) / (std::string(session_id) + ".jsonl");
}

}  // namespace tavro::memory
