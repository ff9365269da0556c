#include "memory/memory_note.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

std::string strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote)
        text.remove_prefix(1);
    while (!text.empty() && text.back() == quote)
        text.remove_suffix(1);
    return std::string(text);
}

void read_frontmatter(std::string_view block, MemoryFrontmatter& out) {
    while (!block.empty()) {
        auto const end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string const trimmed = unicode::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        auto const colon = trimmed.find(':');
        if (colon == std::string::npos) continue;
        std::string const key = unicode::to_lower(unicode::trim(std::string_view(trimmed).substr(0, colon)));
        std::string value = unicode::trim(std::string_view(trimmed).substr(colon + 1));
        value = strip_all(strip_all(value, '"'), '\'');
        if (value.empty()) continue;
        if (key == "name") {
            out.name = std::move(value);
        } else if (key == "description") {
            out.description = std::move(value);
        } else if (key == "type") {
            out.memory_type = std::move(value);
        }
    }
}

}  // namespace

bool should_intercept_path(fs::path const& path) {
    fs::path const extension = path.extension();
    if (extension.empty()) return false;
    std::string const ext = extension.string().substr(1);
    if (!unicode::is_valid_utf8(ext) || ext != "md") return false;
    std::string const name = path.filename().string();
    if (!unicode::is_valid_utf8(name) || ascii_iequals(name, "MEMORY.md")) return false;
    fs::path const parent = path.parent_path();
    if (parent.empty()) return false;
    std::string const folder = parent.filename().string();
    return unicode::is_valid_utf8(folder) && folder == "memory";
}

ParsedMemoryFile parse_memory_file(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n') continue;
        text.push_back(raw[at]);
    }
    ParsedMemoryFile parsed;
    auto whole_body = [&] {
        parsed.body = unicode::trim(text);
        return parsed;
    };
    std::string_view rest = text;
    while (rest.starts_with('\n'))
        rest.remove_prefix(1);
    if (rest.size() < 3 || !rest.starts_with("---")) return whole_body();
    auto const first_break = rest.find('\n');
    if (first_break == std::string_view::npos) return whole_body();
    std::string_view const after_open = rest.substr(first_break + 1);
    auto const close = after_open.find("\n---");
    if (close == std::string_view::npos) return whole_body();
    read_frontmatter(after_open.substr(0, close), parsed.frontmatter);
    std::string_view const closing = after_open.substr(close + 1);
    auto const line_end = closing.find('\n');
    parsed.body = line_end == std::string_view::npos ? std::string() : unicode::trim(closing.substr(line_end + 1));
    return parsed;
}

std::optional<std::string> derive_pref_key(fs::path const& path) {
    std::string name = path.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
    if (name.size() >= 3 && name.ends_with(".md")) name.resize(name.size() - 3);
    return name;
}

}  // namespace tavro::memory
