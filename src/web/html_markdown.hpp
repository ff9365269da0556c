#pragma once
// Fetched HTML as Markdown for a model to read. Pure functions, safe from any thread.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::web {

// Removes every script, style and noscript element, in that order, with case-insensitive
// shortest matches that may span lines. An element that is never closed stays.
std::string strip_active_elements(std::string_view html);

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Elements open at once that reach the parser: a start tag deeper than this is dropped with its
// end tag, its text kept. Bounds the tree's depth, and so the writer's and the parser's work.
inline constexpr std::size_t kMaxOpenElements = 512;

// gumbo's parse rate on its slowest input, stray end tags under kMaxOpenElements open inline
// elements (bench/web_files_bench.cpp, BM_GumboParseStrayEndTags: 650 to 950 bytes a millisecond
// on the build machine, under half that when it is loaded), with room for a slower machine.
inline constexpr std::size_t kWorstParseBytesPerMs = 200;

struct Markdown {
    std::string text;
    bool truncated = false;  // the deadline came first: `text` is what was made by then
};

// The page parsed as HTML5 (gumbo) and written as Markdown: headings, paragraphs, links, images
// as links, lists, block quotes, code and preformatted blocks, emphasis, rules and tables as
// rows of cells. The head, scripts, styles, templates and form controls are left out. Nesting
// deeper than kMaxOpenElements is flattened first. Within `deadline`: the pass before the parse
// stops at half the time left, the parse gets no more of the bounded text than it can parse at
// kWorstParseBytesPerMs in half the rest, and the writer stops at the deadline (each cut sets
// `truncated`).
Markdown html_to_markdown(std::string_view html, std::optional<Deadline> deadline);
// The same without a deadline.
std::string html_to_markdown(std::string_view html);

}  // namespace tavro::web
