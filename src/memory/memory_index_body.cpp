// The index block's text from the rows: pure, without files or requests (fuzzed on its own).
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "memory/memory_index.hpp"

namespace tavro::memory {
namespace {

// The recall named here is the tool the desktop's agent runtime offers Claude Code (its own MCP
// server "tavro-memory", tool "recall_memory"), as Claude Code spells MCP tools.
constexpr std::string_view kIntroLine =
    "_Bodies live in TavroDB (`claude_agent_preferences`), not in sibling `.md` files. Use `pref_key` with the "
    "`mcp__tavro-memory__recall_memory` tool to read the full body; do not recreate a memory just because its "
    "original file is absent._";

std::string text_cell(nlohmann::json const* cell, std::string fallback) {
    if (cell != nullptr && cell->is_string()) return cell->get<std::string>();
    return fallback;
}

// One rendered cell as it may appear inside the block: valid UTF-8, cut to a bounded length, no
// lone CR, and neither marker text (a zero-width space after "<!" keeps it readable but never
// matches), so no row can end the block or make the file outgrow its read limit.
std::string safe_cell(std::string_view raw) {
    std::string const valid = unicode::to_valid_utf8(raw);
    std::string text = unicode::cut_to_bytes(valid, kIndexCellLimit);
    if (text.size() < valid.size()) text += "…";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool const lone_cr = text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n');
        out.push_back(lone_cr ? ' ' : text[at]);
    }
    for (std::string_view marker : {kBeginMarker, kEndMarker}) {
        for (auto found = out.find(marker); found != std::string::npos; found = out.find(marker, found + 1)) {
            out.insert(found + 2, "\u200B");
        }
    }
    return out;
}

}  // namespace

std::string markdown_inline_code(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::string const fence(longest + 1, '`');
    if (!text.empty() && (text.front() == '`' || text.back() == '`')) {
        return fmt::format("{} {} {}", fence, text, fence);
    }
    return fmt::format("{}{}{}", fence, text, fence);
}

std::string titleize(std::string_view type) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        auto const end = type.find('_', start);
        std::string_view piece =
            type.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!first) out.push_back(' ');
        first = false;
        if (!piece.empty()) {
            std::size_t offset = 0;
            (void)unicode::next_scalar(piece, offset);
            out += unicode::to_upper(piece.substr(0, offset));
            out += piece.substr(offset);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string render_preferences_as_markdown(std::vector<std::vector<nlohmann::json>> const& rows) {
    struct Entry {
        std::string key;
        std::string description;
        std::string file;
    };
    std::map<std::string, std::vector<Entry>> groups;  // byte order of the type
    std::size_t const shown = std::min(rows.size(), kIndexEntryLimit);
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& row = rows[index];
        auto cell = [&](std::size_t at) { return at < row.size() ? &row[at] : nullptr; };
        std::string key = text_cell(cell(0), "");
        std::string type = text_cell(cell(1), "uncategorized");
        std::string description = text_cell(cell(2), "");
        std::string file = text_cell(cell(4), "");
        if (file.empty()) file = key + ".md";
        groups[std::move(type)].push_back({safe_cell(key), safe_cell(description), safe_cell(file)});
    }
    std::string body(kIntroLine);
    body.push_back('\n');
    for (auto const& [type, entries] : groups) {
        // Titleizing can join pieces into a marker ("<!--_END_..."), so the heading is made safe after it.
        body += fmt::format("\n## {}\n", safe_cell(titleize(type)));
        for (auto const& entry : entries) {
            if (entry.description.empty()) {
                body += fmt::format("- {} (original file: {})\n", markdown_inline_code(entry.key),
                                    markdown_inline_code(entry.file));
            } else {
                body += fmt::format("- {} — {} (original file: {})\n", markdown_inline_code(entry.key),
                                    entry.description, markdown_inline_code(entry.file));
            }
        }
    }
    if (rows.size() > kIndexEntryLimit) {
        std::size_t const more = rows.size() - kIndexEntryLimit;
        body += fmt::format("\n_+{} more {} in TavroDB — recall via `mcp__tavro-memory__recall_memory`._\n", more,
                            more == 1 ? "memory" : "memories");
    }
    return body;
}

}  // namespace tavro::memory
