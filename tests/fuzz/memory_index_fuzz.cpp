// MEMORY.md's block from rows a server sent. Rows are split at 0x1E, cells at 0x1F (a cell "#N"
// stands for the number N, "@" for null, so non-text cells come too). For any rows: the body is
// UTF-8, holds neither marker text and no CR but before a LF, and every line is bounded; spliced
// between user text on both sides the way the index is, the first end marker after the begin
// marker is the block's own, so the user's text comes back whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "memory/memory_index.hpp"

namespace {

using nlohmann::json;
using tavro::memory::kBeginMarker;
using tavro::memory::kEndMarker;

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> pieces;
    while (true) {
        auto const end = text.find(at);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}

json cell(std::string_view text) {
    if (text == "@") return nullptr;
    if (text.starts_with('#')) return static_cast<std::int64_t>(text.size());
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    std::vector<std::vector<json>> rows;
    for (auto row : split(input, '\x1e')) {
        std::vector<json> cells;
        for (auto text : split(row, '\x1f'))
            cells.push_back(cell(text));
        rows.push_back(std::move(cells));
    }
    std::string const body = tavro::memory::render_preferences_as_markdown(rows);
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(body), body);
    FUZZ_CHECK(body.find(kBeginMarker) == std::string::npos, body);
    FUZZ_CHECK(body.find(kEndMarker) == std::string::npos, body);
    for (std::size_t at = body.find('\r'); at != std::string::npos; at = body.find('\r', at + 1))
        FUZZ_CHECK(at + 1 < body.size() && body[at + 1] == '\n', body);
    for (auto line : split(body, '\n'))
        FUZZ_CHECK(line.size() <= 8 * tavro::memory::kIndexCellLimit + 400, body);

    std::string const above = "user text above\n";
    std::string const below = "\nuser text below\n";
    std::string const file = above + std::string(kBeginMarker) + "\n" + body + "\n" + std::string(kEndMarker) + below;
    auto const begin = file.find(kBeginMarker);
    auto const end = file.find(kEndMarker, begin);
    FUZZ_CHECK(begin == above.size(), file);
    FUZZ_CHECK(end != std::string::npos && file.substr(end + kEndMarker.size()) == below, file);
    return 0;
}
