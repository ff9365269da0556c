// A fetched page on its way to the model: the body decoded by the charset its Content-Type names,
// its active elements stripped, the rest written as Markdown. The input's first line is the
// Content-Type, the rest the body.
//  - The charset is the parameter's value lower-cased, trimmed, unquoted, of a parameter named
//    "charset" in any case.
//  - The decoded text is valid UTF-8; a valid UTF-8 body read as UTF-8 is itself, and a body read as
//    windows-1252 has one character a byte.
//  - Markdown is valid UTF-8, and no script survives: a script put in front of the page, whatever
//    the page holds, never has its text in the Markdown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "web/charset.hpp"
#include "web/html_markdown.hpp"

namespace {

constexpr std::string_view kMarker = "qzxjscriptmark";

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

void check_charset(std::string_view content_type, std::string_view body) {
    auto const label = tavro::web::charset_of(content_type);
    FUZZ_CHECK(tavro::ascii_lower(label) == label, label);
    FUZZ_CHECK(label.size() <= content_type.size(), content_type);

    auto const text = tavro::web::decode_body(body, content_type);
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(text), content_type);
    if (label.empty() || label == "utf-8" || label == "utf8") {
        if (tavro::unicode::is_valid_utf8(body)) FUZZ_CHECK(text == body, content_type);
    }
    auto const latin = tavro::web::decode_body(body, "text/html; charset=windows-1252");
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(latin) && code_points(latin) == body.size(), latin);
    // The parameter as a server may write it, in any case, with blanks and quotes.
    auto const value = std::string(content_type.substr(0, std::min<std::size_t>(content_type.size(), 24)));
    if (value.find_first_of(";\"") == std::string::npos && tavro::unicode::trim(value) == value && !value.empty()) {
        FUZZ_CHECK(tavro::web::charset_of("text/html; CharSet = \"" + value + "\" ; q=1") == tavro::ascii_lower(value),
                   value);
    }
}

void check_page(std::string_view html) {
    auto const page = tavro::web::html_to_markdown(html);
    FUZZ_CHECK(tavro::unicode::is_valid_utf8(page), page);
    // The page's own text may spell the marker (the parser drops NUL bytes, or joins the text on
    // both sides of a dropped tag, "qzxj<xmp>scriptmark"): no test then.
    if (tavro::ascii_lower(std::string(html)).find(kMarker) != std::string::npos ||
        page.find(kMarker) != std::string::npos ||
        tavro::web::html_to_markdown(tavro::web::strip_active_elements(html)).find(kMarker) != std::string::npos)
        return;
    auto const guarded = "<script>var x = '" + std::string(kMarker) + "';</script>" + std::string(html);
    auto const stripped = tavro::web::strip_active_elements(guarded);
    FUZZ_CHECK(tavro::ascii_lower(stripped).find(kMarker) == std::string::npos, stripped);
    auto const markdown = tavro::web::html_to_markdown(stripped);
    FUZZ_CHECK(markdown.find(kMarker) == std::string::npos, markdown);
    // Even without the strip, the writer leaves scripts out.
    FUZZ_CHECK(tavro::web::html_to_markdown(guarded).find(kMarker) == std::string::npos, guarded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 32768) return 0;
    auto const input = tavro::fuzz::bytes(data, size);
    auto const feed = input.find('\n');
    auto const content_type = input.substr(0, feed);
    auto const body = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    check_charset(content_type, body);
    check_page(tavro::web::decode_body(body, content_type));
    return 0;
}
