// Stripping tool-call markup from model text: text without the marker is unchanged; with it, no
// line of the result holds the marker, each is a line of the text (a CR before its LF dropped), in
// the text's order, no two blank ones in a row, and the result is trimmed. Stripping twice changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "workers/tool_markup.hpp"

namespace {

std::vector<std::string_view> lines_of(std::string_view text, bool drop_cr) {
    std::vector<std::string_view> lines;
    while (true) {
        auto const newline = text.find('\n');
        auto line = text.substr(0, newline);
        if (drop_cr && newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) return lines;
        text.remove_prefix(newline + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    using namespace tavro;
    auto const stripped = tool_markup::strip_tool_call_markup(text);
    FUZZ_CHECK(tool_markup::contains_tool_call_markup(text) == (text.find(tool_markup::kMarker) != text.npos), text);
    if (!tool_markup::contains_tool_call_markup(text)) {
        FUZZ_CHECK(stripped == text, text);
        return 0;
    }
    FUZZ_CHECK(!tool_markup::contains_tool_call_markup(stripped), stripped);
    FUZZ_CHECK(unicode::trim(stripped) == stripped, stripped);
    FUZZ_CHECK(tool_markup::strip_tool_call_markup(stripped) == stripped, stripped);
    if (stripped.empty()) return 0;
    // Each line of the result, after the first and before the last (trimming may cut those), is a
    // whole line of the text without the marker, in order.
    auto const source = lines_of(text, true);
    auto const result = lines_of(stripped, false);
    std::size_t at = 0;
    bool last_blank = false;
    for (std::size_t i = 0; i < result.size(); ++i) {
        bool const blank = unicode::is_blank(result[i]);
        FUZZ_CHECK(!(blank && last_blank), stripped);
        last_blank = blank;
        if (i == 0 || i + 1 == result.size()) continue;
        while (at < source.size() &&
               !(source[at] == result[i] && source[at].find(tool_markup::kMarker) == std::string_view::npos))
            ++at;
        FUZZ_CHECK(at < source.size(), result[i]);
        ++at;
    }
    return 0;
}
