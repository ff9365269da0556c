#include "memory/claude_projects.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/ascii.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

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

// The whole file, or nullopt when it cannot be read. Identity files are small; a larger one is
// not a git config or an identifier and counts as unreadable.
constexpr std::uintmax_t kIdentityFileLimit = 1U << 20;

std::optional<std::string> read_small_file(fs::path const& path) {
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error || size > kIdentityFileLimit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

constexpr bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank_byte(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank_byte(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first non-empty url of the [remote "origin"] section.
std::optional<std::string> origin_url(std::string_view config) {
    bool in_origin = false;
    while (!config.empty()) {
        auto const end = config.find('\n');
        std::string_view line = config.substr(0, end);
        config = end == std::string_view::npos ? std::string_view{} : config.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_blanks(line);
        if (line.empty()) continue;
        if (line.starts_with('[')) {
            in_origin = line == R"([remote "origin"])";
            continue;
        }
        if (!in_origin || !line.starts_with("url")) continue;
        std::string_view value = line.substr(3);
        while (!value.empty() && is_blank_byte(value.front()))
            value.remove_prefix(1);
        while (value.starts_with('='))
            value.remove_prefix(1);
        value = trim_blanks(value);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// Claude Code keeps a project folder name to this many characters; a longer one is cut there and
// told apart from others cut the same way by a hash of the whole path.
constexpr std::size_t kClaudeFolderNameLimit = 200;

// The CLI's hash of the path: h * 31 + unit over its UTF-16 units in 32-bit arithmetic, the
// magnitude written in base 36.
std::string claude_folder_name_hash(std::string_view path) {
    std::uint32_t hash = 0;
    auto const mix = [&hash](std::uint32_t unit) { hash = hash * 31U + unit; };
    for (std::size_t at = 0; at < path.size();) {
        char32_t const scalar = unicode::next_scalar(path, at);
        if (scalar >= 0x10000) {
            mix(0xD800U + ((static_cast<std::uint32_t>(scalar) - 0x10000U) >> 10U));
            mix(0xDC00U + ((static_cast<std::uint32_t>(scalar) - 0x10000U) & 0x3FFU));
        } else {
            mix(static_cast<std::uint32_t>(scalar));
        }
    }
    auto const signed_hash = static_cast<std::int64_t>(static_cast<std::int32_t>(hash));
    auto magnitude = static_cast<std::uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash);
    std::string digits;
    do {
        digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36U]);
        magnitude /= 36U;
    } while (magnitude > 0);
    std::ranges::reverse(digits);
    return digits;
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
    std::string const whole = text;
    text.erase(0, std::min(text.find_first_not_of('/'), text.size()));
    std::erase(text, ':');
    std::string out = "-";
    // One "-" per character as the CLI counts them, in UTF-16 units: not per byte, and two for a
    // character beyond the Basic Multilingual Plane.
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            out.push_back(claude_ascii_alnum(text[at]) ? text[at] : '-');
            ++at;
            continue;
        }
        out.append(unicode::next_scalar(text, at) >= 0x10000 ? 2 : 1, '-');
    }
    if (out.size() > kClaudeFolderNameLimit) {
        out.resize(kClaudeFolderNameLimit);
        out += "-" + claude_folder_name_hash(whole);
    }
    return out;
}

fs::path session_jsonl_path(fs::path const& projects_root, fs::path const& project, std::string_view session_id) {
    return projects_root / encode_project_dir(project) / (std::string(session_id) + ".jsonl");
}

bool session_transcript_exists(fs::path const& projects_root, fs::path const& project, std::string_view session_id) {
    if (session_id.empty() || session_id == "." || session_id == "..") return false;
    if (session_id.find('/') != std::string_view::npos || session_id.find('\0') != std::string_view::npos) return false;
    std::error_code error;
    return fs::is_regular_file(session_jsonl_path(projects_root, project, session_id), error);
}

std::optional<std::string> extract_claude_project_dir_name(fs::path const& memory_file) {
    fs::path const parent = memory_file.parent_path();
    if (parent.empty() || parent == memory_file) return std::nullopt;
    fs::path const grandparent = parent.parent_path();
    if (grandparent.empty() || grandparent == parent) return std::nullopt;
    std::string name = grandparent.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
    return name;
}

void to_json(nlohmann::ordered_json& json, ProjectIdentity const& identity) {
    json = nlohmann::ordered_json{{"identifier", identity.identifier}, {"source", identity.source}};
}

Result<ProjectIdentity> resolve_project_identity(fs::path const& project) {
    if (auto config = read_small_file(project / ".git" / "config")) {
        if (auto url = origin_url(*config)) return ProjectIdentity{normalize_git_remote(*url), "git_remote"};
    }
    fs::path const folder = project / ".claude";
    fs::path const file = folder / "project_id";
    if (auto kept = read_small_file(file)) {
        std::string trimmed = unicode::trim(*kept);
        if (!trimmed.empty()) return ProjectIdentity{std::move(trimmed), "persisted_uuid"};
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("failed to create .claude directory: {}", error.message()));
    std::string identifier = new_uuid_v4_string();
    if (auto written = replace_file(file, identifier); !written) {
        return fail(ErrorKind::Io, fmt::format("failed to persist project_id: {}", written.error().message));
    }
    return ProjectIdentity{std::move(identifier), "generated_uuid"};
}

std::string normalize_git_remote(std::string_view url) {
    std::string_view text = trim_blanks(url);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    if (text.size() >= 4 && text.ends_with(".git")) text.remove_suffix(4);
    if (text.starts_with("git@")) {
        auto const colon = text.find(':', 4);
        if (colon != std::string_view::npos) {
            std::string_view path = text.substr(colon + 1);
            while (path.starts_with('/'))
                path.remove_prefix(1);
            return unicode::to_lower(text.substr(4, colon - 4)) + "/" + std::string(path);
        }
    }
    if (auto const scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    if (auto const at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    auto const slash = text.find('/');
    if (slash == std::string_view::npos) return unicode::to_lower(text);
    return unicode::to_lower(text.substr(0, slash)) + "/" + std::string(text.substr(slash + 1));
}

}  // namespace tavro::memory
