// The code search's chunker (`search/chunker.cpp`) on any text, in the language the first byte
// picks. Lines are the text cut at LF with a CR before it dropped (worked out here byte by byte);
// chunks are in line order, never overlap, stay inside the text and hold exactly their lines; a
// language's own chunks are at least five lines and name a symbol found in their first line, and
// when it finds none the fixed blocks of the whole text are given; the same text with CRLF line ends
// gives the same chunks. A path's language does not depend on the case of its ASCII letters, on a
// folder in front or on a slash after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "search/chunker.hpp"

namespace {

using tavro::search::Chunk;
using tavro::search::ChunkKind;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (char c : text) {
        open = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            line.clear();
            open = false;
        } else {
            line += c;
        }
    }
    if (open) lines.push_back(std::move(line));
    return lines;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Every bare LF as CRLF: the lines stay the same.
std::string lf_as_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' && !out.ends_with('\r')) out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::search;
    if (size == 0) return 0;
    static constexpr std::string_view kLanguages[] = {"rust", "typescript", "javascript", "python", "go"};
    auto const language = kLanguages[data[0] % 5];
    auto const text = tavro::fuzz::bytes(data + 1, size - 1);

    auto const lines = lines_of(text);
    auto const split = split_lines(text);
    FUZZ_CHECK(split.size() == lines.size(), text);
    for (std::size_t i = 0; i < lines.size(); ++i)
        FUZZ_CHECK(split[i] == lines[i], text);

    auto const chunks = chunk_source(text, language);
    auto const generic = chunk_generic(split);
    std::size_t const blocks = lines.size() < 5 ? 0 : (lines.size() + 99) / 100;
    FUZZ_CHECK(generic.size() == blocks, text);
    for (std::size_t i = 0; i < generic.size(); ++i) {
        auto const& block = generic[i];
        FUZZ_CHECK(block.chunk_type == (lines.size() <= 100 ? ChunkKind::File : ChunkKind::Block), text);
        FUZZ_CHECK(block.start_line == static_cast<std::int32_t>(i * 100 + 1), text);
        FUZZ_CHECK(block.end_line == static_cast<std::int32_t>(std::min((i + 1) * 100, lines.size())), text);
        FUZZ_CHECK(!block.symbol_name, text);
    }

    bool const own = !chunks.empty() && chunks.front().chunk_type != ChunkKind::File &&
                     chunks.front().chunk_type != ChunkKind::Block;
    if (!own) FUZZ_CHECK(chunks == generic, text);
    if (language == "go") FUZZ_CHECK(!own, text);
    std::int32_t after = 0;
    for (auto const& chunk : chunks) {
        FUZZ_CHECK(chunk.start_line > after && chunk.end_line >= chunk.start_line, text);
        FUZZ_CHECK(chunk.end_line <= static_cast<std::int32_t>(lines.size()), text);
        after = chunk.end_line;
        std::string content;
        for (auto line = chunk.start_line; line <= chunk.end_line; ++line) {
            if (line != chunk.start_line) content += '\n';
            content += lines[static_cast<std::size_t>(line - 1)];
        }
        FUZZ_CHECK(chunk.content == content, text);
        if (own) {
            FUZZ_CHECK(chunk.chunk_type != ChunkKind::File && chunk.chunk_type != ChunkKind::Block, text);
            FUZZ_CHECK(chunk.end_line - chunk.start_line + 1 >= 5, text);
            if (chunk.symbol_name) {
                auto const& first = lines[static_cast<std::size_t>(chunk.start_line - 1)];
                FUZZ_CHECK(first.find(*chunk.symbol_name) != std::string::npos, *chunk.symbol_name);
            }
        }
    }
    FUZZ_CHECK(chunk_source(lf_as_crlf(text), language) == chunks, text);

    auto const found = detect_language(text);
    if (found) {
        static constexpr std::string_view kNames[] = {
            "rust", "typescript", "javascript", "python", "go",    "java", "c",   "cpp",    "csharp",
            "ruby", "php",        "swift",      "kotlin", "scala", "r",    "sql", "shell",  "powershell",
            "yaml", "json",       "toml",       "xml",    "html",  "css",  "vue", "svelte", "markdown"};
        FUZZ_CHECK(std::find(std::begin(kNames), std::end(kNames), *found) != std::end(kNames), *found);
    }
    FUZZ_CHECK(detect_language(ascii_upper(text)) == found, text);
    if (!text.empty() && text.front() != '/') FUZZ_CHECK(detect_language("src/" + std::string(text)) == found, text);
    FUZZ_CHECK(detect_language(std::string(text) + "/") == found || text.empty() || text.ends_with('/'), text);
    return 0;
}
