#pragma once
// Splits a source file's text into chunks of whole lines by prefix tests and brace counting (Rust,
// TypeScript and JavaScript), indentation (Python), or fixed blocks for everything else; and
// names a file's language from its extension. Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::search {

enum class ChunkKind { Function, Class, Module, Block, File };
std::string_view chunk_kind_text(ChunkKind kind);

struct Chunk {
    std::string content;          // the lines joined with "\n"
    std::int32_t start_line = 0;  // from 1
    std::int32_t end_line = 0;    // inclusive
    ChunkKind chunk_type = ChunkKind::Block;
    std::optional<std::string> symbol_name;
    bool operator==(Chunk const&) const = default;
};

// Lines at "\n" (a "\r" before it dropped); text after the last "\n" only when not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// "rust", "typescript", ... from the extension (Unicode lower case), or nothing.
std::optional<std::string> detect_language(std::string_view path);

// Chunks in line order, never overlapping. The language rules fall back to the fixed blocks when
// they find nothing.
std::vector<Chunk> chunk_source(std::string_view text, std::string_view language);
// Nothing for 4 lines or fewer, one "file" chunk up to 100, else 100-line "block" chunks.
std::vector<Chunk> chunk_generic(std::vector<std::string_view> const& lines);

// The run of letters, digits (any script) and "_" that follows the first `keyword` in the trimmed
// line, up to the next `keyword`; nothing when the run is empty or the keyword absent.
std::optional<std::string> extract_identifier_after(std::string_view line, std::string_view keyword);

}  // namespace tavro::search
