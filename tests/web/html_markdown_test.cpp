// The fetch's text steps on their own: the three removals, the Markdown writer, the wrapper.
#include "web/html_markdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "web/web_fetch.hpp"

namespace tavro::web {
namespace {

TEST(StripActiveElements, RemovesScriptStyleAndNoscriptButNotAnUnclosedOne) {
    // Matching ignores case, lets white space stand around the name in a closing tag, and ends at
    // the nearest closing tag, so the "keep" between two scripts survives. An element without a
    // closing tag is left as it is, since removing it would take the rest of the page along.
    struct Case {
        char const* label;
        std::string html;
        std::string expected;
    } const cases[] = {
        {"upper case over lines", "a<SCRIPT src=x>\nvar s = '<p>';\n</SCRIPT >b", "ab"},
        {"shortest match", "<script>1</script>keep<script>2</script>", "keep"},
        {"style and noscript", "<style>p{}</style>x<noscript lang=en>y</ noscript>z", "xz"},
        {"spaces in the closing tag", "<script></  script  >done", "done"},
        {"unclosed stays", "<p>a</p><script>never closed", "<p>a</p><script>never closed"},
        {"a longer tag name is not a script", "<scripts>x</scripts>", "<scripts>x</scripts>"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(strip_active_elements(c.html), c.expected) << c.label;
}

TEST(HtmlToMarkdown, WritesTheUsualElements) {
    // Runs of white space collapse to one space except inside pre, blocks are parted by one blank
    // line, and the result has no trailing newline. A table's first row is followed by the
    // separator row. The one-argument call returns the text itself, where the later tests pass a
    // deadline and get the text with a truncated flag.
    struct Case {
        char const* label;
        std::string html;
        std::string markdown;
    } const cases[] = {
        {"headings and paragraphs", "<h1>A</h1><p>one\n  two</p><h3>B</h3>", "# A\n\none two\n\n### B"},
        {"inline marks", "<p><em>e</em> <strong>s</strong> <code>c()</code></p>", "*e* **s** `c()`"},
        {"links and images", "<a href=\"https://x.test/\">x</a> <img src=\"i.png\" alt=\"pic\">",
         "[x](https://x.test/) ![pic](i.png)"},
        {"nested lists", "<ol><li>a<ul><li>b</li></ul></li><li>c</li></ol>", "1. a\n\n  - b\n\n2. c"},
        {"preformatted", "<pre>int x;\n  y();</pre>", "```\nint x;\n  y();\n```"},
        {"table", "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>",
         "| k | v |\n| --- | --- |\n| 1 | 2 |"},
        {"quote", "<blockquote><p>q</p></blockquote>", "> q"},
        {"head and form controls left out", "<head><title>t</title></head><body>x<button>b</button></body>", "x"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.label;
}

// Reserves the full size first, because some callers ask for hundreds of thousands of pieces.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out.append(piece);
    return out;
}

TEST(HtmlToMarkdown, NestingPastTheBoundIsFlattenedAndItsTextKept) {
    // In the second row the bold tag opens beyond the bound, so it and its end are dropped
    // together, while the closing tags of the dropped divs still have to be matched up: "after"
    // gets its marks only if the nesting is back to none. In the last row 8192 times "x=1 " makes
    // 32 KiB of attributes; such a tag loses them, so the link has no address and leaves plain
    // "l".
    struct Case {
        char const* label;
        std::string html;
        std::string markdown;
    } const cases[] = {
        {"300 levels keep their marks",
         repeated("<div>", 300) + "<b>deep</b>" + repeated("</div>", 300) + "<i>after</i>", "**deep**\n\n*after*"},
        {"past the bound the mark is dropped, its end too",
         repeated("<div>", 2 * kMaxOpenElements) + "<b>deep</b>" + repeated("</div>", 2 * kMaxOpenElements) +
             "<i>after</i>",
         "deep\n\n*after*"},
        {"unclosed formatting past the bound", "w " + repeated("<a href=x>", 2 * kMaxOpenElements) + "z",
         "w [[[z](x)](x)](x)"},
        {"raw text is not markup", "<textarea><div><div></textarea><p>p</p><xmp><b>x</XMP>", "p\n\n<b>x"},
        {"a tag the document ends inside goes with the rest", "kept<a href=\"x", "kept"},
        {"a comment hides tags", "a<!-- <div><div> -->b", "ab"},
        {"a huge tag keeps its name only",
         "<p " + repeated("x=1 ", 8192) + ">in</p><a href=y " + repeated("z ", 16384) + ">l</a>", "in\n\nl"},
    };
    for (auto const& c : cases) {
        auto const made = html_to_markdown(c.html, std::nullopt);
        // Flattening loses marks but not text, so it does not count as truncation. No deadline is
        // given here, so time cannot set the flag either.
        EXPECT_FALSE(made.truncated) << c.label;
        // Picks the row by the start of its label, so renaming that label changes which check it
        // gets. The row's own markdown is not compared.
        if (std::string_view(c.label).starts_with("unclosed")) {
            // Gumbo's adoption of the open links; only its start and end matter here.
            EXPECT_TRUE(made.text.starts_with("w ")) << made.text.substr(0, 80);
            EXPECT_NE(made.text.find('z'), std::string::npos);
            continue;
        }
        EXPECT_EQ(made.text, c.markdown) << c.label;
    }
}

// Valid pages leave many elements to be closed by the next one: each counts as one level.
TEST(HtmlToMarkdown, ElementsClosedByTheNextOneDoNotCountAsNesting) {
    // Three times the bound: if unclosed elements piled up as nesting, those past the first third
    // would lose their marks. Each piece contains a bold mark, so such a loss shows as a count
    // below many.
    std::size_t const many = 3 * kMaxOpenElements;
    struct Case {
        char const* label;
        std::string html;
        std::string piece;  // what each of the many gives
    } const cases[] = {
        {"list items", "<ul>" + repeated("<li><b>i</b>", many) + "</ul>", "- **i**"},
        {"paragraphs", repeated("<p><b>p</b>", many), "**p**"},
        {"definitions", "<dl>" + repeated("<dt><b>t</b><dd><i>d</i>", many) + "</dl>", "**t**\n*d*"},
        {"table rows", "<table>" + repeated("<tr><td><b>c</b><td>d", many) + "</table>", "| **c** | d |"},
    };
    for (auto const& c : cases) {
        auto const made = html_to_markdown(c.html, std::nullopt).text;
        std::size_t found = 0;
        // Continues after the end of each match, so pieces are counted without overlap.
        for (auto at = made.find(c.piece); at != std::string::npos; at = made.find(c.piece, at + c.piece.size()))
            ++found;
        // On failure prints at most the last 200 characters, where flattening would show. The
        // minimum keeps the subtraction from wrapping round on a shorter text.
        EXPECT_EQ(found, many) << c.label << ": " << made.substr(made.size() - std::min<std::size_t>(made.size(), 200));
    }
}

TEST(HtmlToMarkdown, StopsAtTheDeadlineWithWhatItMade) {
    auto const page = repeated("<p>word</p>", 200'000);
    // The deadline has passed by the time the conversion looks at it, yet the call returns
    // normally with what it has and sets truncated. Some text may be made before the first look,
    // hence a bound of 10,000 and not zero.
    auto const late = html_to_markdown(page, Clock::now());
    EXPECT_TRUE(late.truncated);
    EXPECT_LT(late.text.size(), 10'000u) << "the pass stopped within its first look at the clock";
    auto const whole = html_to_markdown(page, Clock::now() + std::chrono::minutes(5));
    EXPECT_FALSE(whole.truncated);
    // Each paragraph gives four letters and two newlines, except that the last has no newlines
    // after it: 200,000 * 6 - 2 = 1,199,998. The converter applies no size cut of its own;
    // truncate_content does that.
    EXPECT_EQ(whole.text.size(), 200'000 * 6 - 2);
}

TEST(WrapWebContent, EscapesTheUrlAndMarksTheCut) {
    // The ampersand of the URL becomes &amp; while those brought in by &quot; and &lt; stay
    // single. Escaping the ampersand after the others would break them into &amp;quot;.
    EXPECT_EQ(
        wrap_web_content("http://h/a?b=\"<x>\"&c", "t", true),
        "<web_content url=\"http://h/a?b=&quot;&lt;x&gt;&quot;&amp;c\" source=\"untrusted\" truncated=\"true\">\nt\n"
        "</web_content>");
    // The euro sign takes three bytes, of which only the first would fit under the limit. The cut
    // steps back to before the character, leaving kTextLimitBytes - 1 bytes and no broken
    // sequence.
    EXPECT_EQ(truncate_content(std::string(kTextLimitBytes - 1, 'a') + "\xE2\x82\xAC").first.size(),
              kTextLimitBytes - 1);
}

}  // namespace
}  // namespace tavro::web
