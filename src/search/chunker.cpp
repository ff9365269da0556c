/*
 * Cuts source text into chunks, each with its text, its line range and, where one is found, a
 * symbol name. chunk_source splits the text into lines, sends Rust, TypeScript and JavaScript to a
 * scanner that follows brace depth and Python to one that follows indentation, and falls back to
 * blocks of fixed size when no chunk comes back. Item starts are told by the words a trimmed line
 * begins with; nothing is parsed. The lines are views into the caller's text, which must outlive
 * them, while join_lines copies what goes into a chunk. No state is kept between calls.
 */
#include "search/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/unicode.hpp"

namespace tavro::search {

namespace {

constexpr std::size_t kMinItemLines = 5;
// Both the longest text chunk_generic keeps in one piece and the length of the blocks it cuts a
// longer one into.
constexpr std::size_t kBlockLines = 100;

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White_Space trims without copying; ASCII lines never reach the decoder.
std::size_t leading_space(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto const c = static_cast<unsigned char>(text[offset]);
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            ++offset;
            continue;
        }
        // Decoded through a copy, so that on a break offset still stands before the scalar that is
        // not white space.
        std::size_t next = offset;
        if (!unicode::is_white_space(unicode::next_scalar(text, next))) break;
        offset = next;
    }
    return offset;
}

std::string_view trim_view(std::string_view text) {
    text.remove_prefix(leading_space(text));
    while (!text.empty()) {
        auto const c = static_cast<unsigned char>(text.back());
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            text.remove_suffix(1);
            continue;
        }
        // Step back to the start of the last scalar (at most 4 bytes), then test it.
        std::size_t start = text.size() - 1;
        // For a text ending in U+3000 (E3 80 80) start moves back over the two continuation bytes
        // and stops at E3.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t offset = start;
        auto const scalar = unicode::next_scalar(text, offset);
        // The scalar must reach exactly to the end of the text. In E3 80 80 80 decoding from E3
        // stops one byte short, so the stray last byte counts as content and nothing is cut.
        if (offset != text.size() || !unicode::is_white_space(scalar)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool starts_with_any(std::string_view text, std::span<std::string_view const> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool is_identifier_char(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

bool ascii_identifier_char(unsigned char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// unicode::first_word without the decoder for ASCII: the word after any White_Space, up to the next.
std::string_view first_word(std::string_view text) {
    std::size_t const start = leading_space(text);
    std::size_t end = start;
    while (end < text.size()) {
        auto const c = static_cast<unsigned char>(text[end]);
        if (c < 0x80) {
            if (ascii_space(c)) break;
            ++end;
            continue;
        }
        std::size_t next = end;
        auto const scalar = unicode::next_scalar(text, next);
        // An invalid byte is part of the word, as for unicode::first_word.
        if (unicode::is_white_space(scalar)) break;
        end = next;
    }
    // Empty only when the text is empty or all white space, which impl_name takes as the end of
    // its words.
    return text.substr(start, end - start);
}

std::string join_lines(std::vector<std::string_view> const& lines, std::size_t first, std::size_t last) {
    // Begins with the newlines between the lines: three lines of 3, 0 and 5 bytes need 2 + 8 = 10.
    std::size_t size = last - first;
    for (std::size_t i = first; i <= last; ++i)
        size += lines[i].size();
    // Lines cut from one text with no "\r" dropped between them are that text's own span.
    char const* const begin = lines[first].data();
    // Each "\r" dropped between the lines makes the span one byte longer than size, so such text
    // is joined below, with plain "\n". One dropped from the last line lies outside the span and
    // does not matter.
    if (static_cast<std::size_t>(lines[last].data() + lines[last].size() - begin) == size) {
        return std::string(begin, size);
    }
    std::string out;
    out.reserve(size);
    for (std::size_t i = first; i <= last; ++i) {
        if (i != first) out += '\n';
        out += lines[i];
    }
    return out;
}

Chunk make_chunk(std::vector<std::string_view> const& lines, std::size_t first, std::size_t last, ChunkKind kind,
                 std::optional<std::string> name) {
    return Chunk{.content = join_lines(lines, first, last),
                 .start_line = static_cast<std::int32_t>(first + 1),
                 .end_line = static_cast<std::int32_t>(last + 1),
                 .chunk_type = kind,
                 .symbol_name = std::move(name)};
}

// An item whose name cannot be read is still an item: name is then empty and the chunk is made
// without a symbol name.
struct ItemStart {
    ChunkKind kind;
    std::optional<std::string> name;
};

// Words at White_Space; the word after the first "for" when one follows it, else the second.
std::optional<std::string> impl_name(std::string_view trimmed) {
    std::vector<std::string_view> words;
    for (std::string_view rest = trimmed;;) {
        rest.remove_prefix(leading_space(rest));
        auto const word = first_word(rest);
        if (word.empty()) break;
        words.push_back(word);
        // word is a view into rest, so the distance between their pointers, plus the word's
        // length, is what has been consumed.
        rest.remove_prefix(static_cast<std::size_t>(word.data() + word.size() - rest.data()));
    }
    if (words.size() < 2) return std::nullopt;
    std::string_view chosen = words[1];
    if (auto const found = std::ranges::find(words, std::string_view("for")); found + 1 < words.end())
        chosen = *(found + 1);
    // Only the two ends are stripped: "impl Foo{" gives "Foo", while "impl<T> Display for Foo<T>
    // {" gives "Foo<T>", since ">" stops the loop at the back.
    auto const strip = [](char c) { return c == '{' || c == '<'; };
    while (!chosen.empty() && strip(chosen.front()))
        chosen.remove_prefix(1);
    while (!chosen.empty() && strip(chosen.back()))
        chosen.remove_suffix(1);
    return std::string(chosen);
}

// The space that ends each prefix keeps longer words out: "model" does not pass for "mod ", nor
// "fnord" for "fn ".
constexpr std::array<std::string_view, 4> kRustFn = {"pub fn ", "fn ", "pub async fn ", "async fn "};
constexpr std::array<std::string_view, 2> kRustImpl = {"impl ", "impl<"};
constexpr std::array<std::string_view, 2> kRustStruct = {"pub struct ", "struct "};
constexpr std::array<std::string_view, 2> kRustEnum = {"pub enum ", "enum "};
constexpr std::array<std::string_view, 2> kRustMod = {"pub mod ", "mod "};

// Expects a trimmed line. The prefix decides the kind, then the bare keyword finds the name behind
// any qualifiers: "pub async fn run(" is searched for "fn " and gives "run".
std::optional<ItemStart> rust_start(std::string_view t) {
    if (starts_with_any(t, kRustFn)) return ItemStart{ChunkKind::Function, extract_identifier_after(t, "fn ")};
    if (starts_with_any(t, kRustImpl)) return ItemStart{ChunkKind::Class, impl_name(t)};
    if (starts_with_any(t, kRustStruct)) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "struct ")};
    if (starts_with_any(t, kRustEnum)) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "enum ")};
    if (starts_with_any(t, kRustMod)) return ItemStart{ChunkKind::Module, extract_identifier_after(t, "mod ")};
    return std::nullopt;
}

constexpr std::array<std::string_view, 4> kTsFunction = {"function ", "async function ", "export function ",
                                                         "export async function "};
constexpr std::array<std::string_view, 2> kTsConst = {"const ", "export const "};
constexpr std::array<std::string_view, 3> kTsClass = {"class ", "export class ", "export default class "};
constexpr std::array<std::string_view, 2> kTsInterface = {"interface ", "export interface "};
constexpr std::array<std::string_view, 2> kTsType = {"type ", "export type "};

std::optional<ItemStart> typescript_start(std::string_view t) {
    if (starts_with_any(t, kTsFunction))
        return ItemStart{ChunkKind::Function, extract_identifier_after(t, "function ")};
    // A constant counts as a function only if its line also opens a parenthesis right after the
    // equals sign: "const add = (a, b) => {" does, "const limit = 5;" does not.
    if (starts_with_any(t, kTsConst) &&
        (t.find(" = (") != std::string_view::npos || t.find(" = async (") != std::string_view::npos))
        return ItemStart{ChunkKind::Function, extract_identifier_after(t, "const ")};
    if (starts_with_any(t, kTsClass)) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "class ")};
    if (starts_with_any(t, kTsInterface)) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "interface ")};
    if (starts_with_any(t, kTsType)) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "type ")};
    return std::nullopt;
}

struct LineMarks {
    std::int64_t opened = 0;
    std::int64_t closed = 0;
    bool semicolon = false;
};

// The bytes of `word` equal to `byte`, as the high bit of each (exact: no carry crosses a byte).
std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
    // A matching byte is 00 in x: 00 + 7F = 7F, and the inverse of 7F is 80. Any other byte gets
    // its high bit set by the sum or by x itself, so its inverse is 00. The largest sum is 7F + 7F
    // = FE, which is why nothing carries over.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t const x = word ^ (0x0101010101010101ULL * byte);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// One pass over the line for both braces and ";", eight bytes at a time.
LineMarks scan_line(std::string_view line) {
    LineMarks marks;
    std::size_t at = 0;
    for (; at + 8 <= line.size(); at += 8) {
        // Copied rather than read through a cast pointer, as a line may start at any address. Byte
        // order is irrelevant because matches are only counted or tested for presence.
        std::uint64_t word = 0;
        std::memcpy(&word, line.data() + at, 8);
        marks.opened += std::popcount(bytes_equal(word, '{'));
        marks.closed += std::popcount(bytes_equal(word, '}'));
        marks.semicolon = marks.semicolon || bytes_equal(word, ';') != 0;
    }
    // The last bytes, at most seven, that do not fill a word.
    for (; at < line.size(); ++at) {
        char const c = line[at];
        marks.opened += c == '{';
        marks.closed += c == '}';
        marks.semicolon = marks.semicolon || c == ';';
    }
    return marks;
}

// While an item is open no other start is looked for, so the methods of a class or impl stay in
// its chunk. An item that has not ended by the last line gives no chunk.
std::vector<Chunk> chunk_braces(std::vector<std::string_view> const& lines, bool rust) {
    std::vector<Chunk> chunks;
    // An item spans at least kMinItemLines lines: the list never grows past this.
    chunks.reserve(lines.size() / kMinItemLines + 1);
    std::optional<ItemStart> open;
    std::size_t start = 0;
    std::int64_t depth = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const line = lines[i];
        if (!open) {
            auto const t = trim_view(line);
            // These early exits only spare the prefix tests: no prefix is shorter than three bytes
            // or begins with "/", "#" or "*".
            if (t.size() < 2 || t.starts_with("//")) continue;
            if (rust && t.starts_with("#[")) continue;
            if (!rust && (t.starts_with("/*") || t.starts_with("*"))) continue;
            open = rust ? rust_start(t) : typescript_start(t);
            if (!open) continue;
            start = i;
            depth = 0;
        }
        // The line that starts the item is scanned too, since it often holds the opening brace.
        auto const [opened, closed, semicolon] = scan_line(line);
        depth += opened - closed;
        if (depth >= 1) continue;
        // Depth zero alone is not the end: a signature spread over several lines has no brace yet.
        // A "}" on this line shows that the body closed. Outside Rust a ";" will do as well, so
        // "type Id = string;" ends on its own line and is dropped as too short.
        bool const ends = closed > 0 || (!rust && semicolon);
        if (!ends) continue;
        if (i - start + 1 >= kMinItemLines)
            chunks.push_back(make_chunk(lines, start, i, open->kind, std::move(open->name)));
        // Moving the name out leaves open engaged; without the reset the next line would be taken
        // as part of the finished item.
        open.reset();
    }
    return chunks;
}

// A decorator line starts no item, so a decorated function's chunk begins at its "def" line.
std::optional<ItemStart> python_start(std::string_view line) {
    auto const t = trim_view(line);
    if (t.empty() || t.starts_with("#") || t.starts_with("\"\"\"") || t.starts_with("'''")) return std::nullopt;
    if (t.starts_with("def ") || t.starts_with("async def "))
        return ItemStart{ChunkKind::Function, extract_identifier_after(t, "def ")};
    if (t.starts_with("class ")) return ItemStart{ChunkKind::Class, extract_identifier_after(t, "class ")};
    return std::nullopt;
}

// An item runs until the first line with content that is indented no deeper than its own first
// line. Methods are deeper than their class and so stay in its chunk.
std::vector<Chunk> chunk_python(std::vector<std::string_view> const& lines) {
    std::vector<Chunk> chunks;
    std::optional<ItemStart> open;
    std::size_t start = 0;
    std::size_t indent = 0;
    auto const close = [&](std::size_t last) {
        if (last + 1 - start >= kMinItemLines)
            chunks.push_back(make_chunk(lines, start, last, open->kind, std::move(open->name)));
        open.reset();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const line = lines[i];
        // Counted in bytes, so a tab weighs as much as one space. On a blank line it equals the
        // line's size, and such a line never closes an item.
        auto const line_indent = leading_space(line);
        if (open) {
            if (line_indent == line.size() || line_indent > indent || i == start) continue;
            close(i - 1);
        }
        // The line that closed one item is itself tried as the start of the next, or a "def"
        // directly after another would be missed.
        open = python_start(line);
        if (open) {
            start = i;
            indent = line_indent;
        }
    }
    // Nothing follows to close the last item, so it takes all lines up to the end.
    if (open) close(lines.size() - 1);
    return chunks;
}

}  // namespace

std::string_view chunk_kind_text(ChunkKind kind) {
    switch (kind) {
        case ChunkKind::Function:
            return "function";
        case ChunkKind::Class:
            return "class";
        case ChunkKind::Module:
            return "module";
        case ChunkKind::Block:
            return "block";
        case ChunkKind::File:
            return "file";
    }
    // Reached only by a value that is none of the enumerators.
    return "block";
}

// A final newline adds no empty line: "a\n" gives one line, "a\n\nb" three, and an empty text
// none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, end);
        // Only a "\r" directly before "\n" is dropped; one that ends a last line without a newline
        // stays.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> detect_language(std::string_view path) {
    // Stops at one byte, so "/" survives, leaves an empty name below and has no language.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    auto const slash = path.rfind('/');
    auto const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto const dot = name.rfind('.');
    // A dot in front marks a hidden file, not an extension: ".bashrc" gives nothing, while
    // "app.test.ts" is judged by "ts" alone.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto const extension = name.substr(dot + 1);
    if (!unicode::is_valid_utf8(extension)) return std::nullopt;
    struct Row {
        std::string_view extension;
        std::string_view language;
    };
    static constexpr Row kLanguages[] = {
        {"rs", "rust"},       {"ts", "typescript"},  {"tsx", "typescript"},
        {"js", "javascript"}, {"jsx", "javascript"}, {"py", "python"},
        {"go", "go"},         {"java", "java"},      {"c", "c"},
        {"h", "c"},           {"cpp", "cpp"},        {"cc", "cpp"},
        {"cxx", "cpp"},       {"hpp", "cpp"},        {"cs", "csharp"},
        {"rb", "ruby"},       {"php", "php"},        {"swift", "swift"},
        {"kt", "kotlin"},     {"kts", "kotlin"},     {"scala", "scala"},
        {"r", "r"},           {"sql", "sql"},        {"sh", "shell"},
        {"bash", "shell"},    {"zsh", "shell"},      {"ps1", "powershell"},
        {"yaml", "yaml"},     {"yml", "yaml"},       {"json", "json"},
        {"toml", "toml"},     {"xml", "xml"},        {"html", "html"},
        {"htm", "html"},      {"css", "css"},        {"scss", "css"},
        {"sass", "css"},      {"less", "css"},       {"vue", "vue"},
        {"svelte", "svelte"}, {"md", "markdown"},    {"markdown", "markdown"},
    };
    // The table is in lower case, so "MAIN.RS" finds "rust".
    auto const lower = unicode::to_lower(extension);
    for (auto const& row : kLanguages) {
        if (row.extension == lower) return std::string(row.language);
    }
    return std::nullopt;
}

std::vector<Chunk> chunk_generic(std::vector<std::string_view> const& lines) {
    std::vector<Chunk> chunks;
    auto const n = lines.size();
    if (n < kMinItemLines) return chunks;
    if (n <= kBlockLines) {
        chunks.push_back(make_chunk(lines, 0, n - 1, ChunkKind::File, std::nullopt));
        return chunks;
    }
    // 250 lines give 1 to 100, 101 to 200 and 201 to 250. The last block has no minimum: 201 lines
    // leave one of a single line.
    for (std::size_t first = 0; first < n; first += kBlockLines) {
        chunks.push_back(
            make_chunk(lines, first, std::min(first + kBlockLines, n) - 1, ChunkKind::Block, std::nullopt));
    }
    return chunks;
}

std::vector<Chunk> chunk_source(std::string_view text, std::string_view language) {
    auto const lines = split_lines(text);
    if (lines.empty()) return {};
    std::vector<Chunk> chunks;
    if (language == "rust") {
        chunks = chunk_braces(lines, true);
    } else if (language == "typescript" || language == "javascript") {
        chunks = chunk_braces(lines, false);
    } else if (language == "python") {
        chunks = chunk_python(lines);
    }
    // Also taken when a scanner met only items that were too short: 60 lines of four-line Rust
    // functions become one File chunk. Once a single item is kept, the lines outside items are in
    // no chunk.
    if (chunks.empty()) return chunk_generic(lines);
    return chunks;
}

std::optional<std::string> extract_identifier_after(std::string_view line, std::string_view keyword) {
    auto const t = trim_view(line);
    auto const found = t.find(keyword);
    if (found == std::string_view::npos) return std::nullopt;
    auto rest = t.substr(found + keyword.size());
    if (auto const next = rest.find(keyword); next != std::string_view::npos) rest = rest.substr(0, next);
    // The byte length of the name so far, moved only past accepted characters, so a multi-byte
    // letter is taken whole or not at all.
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < rest.size();) {
        if (auto const c = static_cast<unsigned char>(rest[offset]); c < 0x80) {
            if (!ascii_identifier_char(c)) break;
            end = ++offset;
            continue;
        }
        std::size_t next = offset;
        if (!is_identifier_char(unicode::next_scalar(rest, next))) break;
        offset = next;
        end = offset;
    }
    // No name follows the keyword, as in "export default class {", where "{" comes next.
    if (end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

}  // namespace tavro::search
