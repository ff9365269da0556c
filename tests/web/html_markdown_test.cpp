// The fetch's text steps on their own: the three removals, the Markdown writer, the wrapper.
#include "web/html_markdown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "web/web_fetch.hpp"

namespace tavro::web {
namespace {

TEST(StripActiveElements, RemovesScriptStyleAndNoscriptButNotAnUnclosedOne) {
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

TEST(WrapWebContent, EscapesTheUrlAndMarksTheCut) {
    EXPECT_EQ(
        wrap_web_content("http://h/a?b=\"<x>\"&c", "t", true),
        "<web_content url=\"http://h/a?b=&quot;&lt;x&gt;&quot;&amp;c\" source=\"untrusted\" truncated=\"true\">\nt\n"
        "</web_content>");
    EXPECT_EQ(truncate_content(std::string(kTextLimitBytes - 1, 'a') + "\xE2\x82\xAC").first.size(),
              kTextLimitBytes - 1);
}

}  // namespace
}  // namespace tavro::web
