#pragma once
// A memory note as Claude Code writes it: which files are notes, the front matter and body of one,
// and its key. Pure functions of their input.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::memory {

struct MemoryFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> memory_type;
    bool operator==(MemoryFrontmatter const&) const = default;
};

struct ParsedMemoryFile {
    MemoryFrontmatter frontmatter;
    std::string body;
    bool operator==(ParsedMemoryFile const&) const = default;
};

// A created or changed file the interceptor takes: "*.md" (case-sensitive) other than MEMORY.md
// (any case), directly in a folder named exactly "memory".
bool should_intercept_path(std::filesystem::path const& path);

// Front matter between "---" lines ("name", "description", "type"; quotes stripped, last key
// wins) and the trimmed body. Never fails: a note without front matter is all body.
ParsedMemoryFile parse_memory_file(std::string_view text);

// The file name without its ".md"; nullopt without a (UTF-8) file name.
std::optional<std::string> derive_pref_key(std::filesystem::path const& path);

}  // namespace tavro::memory
