#pragma once
// Tool-call markup that some models write as plain text instead of calling the tool. The chat worker
// and the orchestrator's multi-task execution both strip it from what they show or send back.
#include <string>
#include <string_view>

namespace tavro::tool_markup {

// The marker of such markup: "DSML" between two U+FF5C fullwidth vertical lines.
inline constexpr std::string_view kMarker =
    "\xEF\xBD\x9C"
    "DSML"
    "\xEF\xBD\x9C";

bool contains_tool_call_markup(std::string_view text);

// Without the marker: `text` unchanged. With it: every line holding the marker dropped, runs of blank
// lines shrunk to one and none leading, the rest joined with "\n" and trimmed at both ends.
std::string strip_tool_call_markup(std::string_view text);

}  // namespace tavro::tool_markup
