/*
 * Filters the text in one pass over its lines, keeping views into the input and copying only when
 * the kept lines are joined.
 */
#include "workers/tool_markup.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace tavro::tool_markup {

bool contains_tool_call_markup(std::string_view text) { return text.find(kMarker) != std::string_view::npos; }

std::string strip_tool_call_markup(std::string_view text) {
    if (!contains_tool_call_markup(text)) return std::string(text);
    std::vector<std::string_view> kept;
    bool last_blank = true;  // so the result never starts with a blank line
    while (true) {
        auto const newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // A dropped line leaves last_blank alone, so blanks on both sides of it still count as one
        // run: "a", blank, marker, blank, "b" becomes "a", one blank, "b".
        if (line.find(kMarker) == std::string_view::npos) {
            bool const blank = unicode::is_blank(line);
            if (!blank || !last_blank) kept.push_back(line);
            last_blank = blank;
        }
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(kept[i]);
    }
    return unicode::trim(joined);
}

}  // namespace tavro::tool_markup
