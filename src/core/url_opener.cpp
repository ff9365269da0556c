/*
 * Parses absolute URLs with libcurl, decodes form-encoded queries, and decides what may reach the
 * browser. open_url_safely runs check_openable_url, which parses the text and judges only its
 * scheme and host; the opener is called when that passes. form_decode_pairs works apart from this
 * path, on raw query text such as ParsedUrl::query. No state is kept between calls.
 */
#include "core/url_opener.hpp"

#include <charconv>
#include <memory>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/unicode.hpp"

namespace tavro {

namespace {

using curl::url_part;

// Collects raw bytes and repairs UTF-8 only at the end, because one character may span several
// escapes: "%C3%A9" gives the bytes C3 A9, which together are "é".
std::string form_decode(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char const c = raw[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
                   hex_digit_value(raw[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2])));
            i += 2;
        } else {
            // A '%' without two hex digits after it, as in "5%" or "%zz", also lands here and
            // stays literal.
            bytes.push_back(c);
        }
    }
    return unicode::to_valid_utf8(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        auto const amp = query.find('&');
        // Splitting comes before decoding, so "a=1%262" stays one pair with the value "1&2".
        // Without another '&', npos makes substr take the rest.
        auto const piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto const eq = piece.find('=');
            auto const name = piece.substr(0, eq);
            auto const value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

UrlOpener::~UrlOpener() = default;

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
    curl::Url url(curl_url());
    if (!url) return fail(ErrorKind::Internal, "out of memory");
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    std::string const owned(text);
    // Keep the path as written: "/oauth2/authorize/../x" must not turn into an accepted path.
    auto const code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
    if (code != CURLUE_OK) return fail(ErrorKind::InvalidInput, curl_url_strerror(code));
    ParsedUrl parsed;
    parsed.text = owned;
    parsed.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parsed.host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    if (auto port = url_part(url.get(), CURLUPART_PORT)) {
        std::uint16_t value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // Set only when the number fills the whole part and fits 16 bits.
        if (error == std::errc{} && end == port->data() + port->size()) parsed.port = value;
    }
    parsed.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
    if (parsed.path.empty()) parsed.path = "/";
    // libcurl drops an empty query ("x?"); the text still tells whether there was one.
    parsed.query = url_part(url.get(), CURLUPART_QUERY);
    if (!parsed.query) {
        auto const fragment = owned.find('#');
        auto const question = owned.find('?');
        // A missing '#' gives npos, the largest value, so the comparison still holds: "x?#f" gets
        // an empty query, "x#a?b" gets none.
        if (question != std::string::npos && question < fragment) parsed.query = std::string();
    }
    return parsed;
}

// Exact match: the host must already be lower case and, for IPv6, bracketed, as in
// ParsedUrl::host.
bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

Result<void> check_openable_url(std::string_view url) {
    auto parsed = TRY(parse_absolute_url(url));
    if (parsed.scheme == "https") return {};
    if (parsed.scheme == "http" && is_loopback_host(parsed.host)) return {};
    return fail(ErrorKind::InvalidInput, fmt::format("Refusing to open a URL that is not https: {}", parsed.scheme));
}

Result<void> open_url_safely(UrlOpener& opener, std::string const& url) {
    TRY(check_openable_url(url));
    return opener.open_url(url);
}

}  // namespace tavro
