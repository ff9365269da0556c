#pragma once
// Fetched HTML as Markdown for a model to read. Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace tavro::web {

// Removes every script, style and noscript element, in that order, with case-insensitive
// shortest matches that may span lines. An element that is never closed stays.
std::string strip_active_elements(std::string_view html);

// The page parsed as HTML5 (gumbo) and written as Markdown: headings, paragraphs, links, images
// as links, lists, block quotes, code and preformatted blocks, emphasis, rules and tables as
// rows of cells. The head, scripts, styles, templates and form controls are left out.
std::string html_to_markdown(std::string_view html);

}  // namespace tavro::web
