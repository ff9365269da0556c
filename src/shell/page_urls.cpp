#include "shell/page_urls.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/curl.hpp"

namespace tavro::shell {

namespace {

using CurlUrl = curl::Url;
using curl::url_part;

// Spaces and non-ASCII are encoded as a browser would before the URL is checked.
constexpr unsigned kParseFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// One pass: http(s) only, host lower-cased, default port dropped.
std::optional<std::string> canonical_once(CURLU* url) {
    auto const scheme = url_part(url, CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    auto const host = url_part(url, CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    if (curl_url_set(url, CURLUPART_HOST, ascii_lower(*host).c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(url, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

// The one text that is both checked against the list and sent. A check on the page's raw text
// could differ from what curl then reaches, and so can one pass: a decoded host ("0%2e80") is
// read anew when the text is parsed to be sent ("0.80" is the address 0.0.0.80). So the text is
// parsed again until it no longer changes; one that keeps changing is refused.
std::optional<std::string> canonical(CURLU* url) {
    auto text = canonical_once(url);
    for (int pass = 0; pass < 3 && text; ++pass) {
        CurlUrl again(curl_url());
        if (!again || curl_url_set(again.get(), CURLUPART_URL, text->c_str(), kParseFlags) != CURLUE_OK) {
            return std::nullopt;
        }
        auto next = canonical_once(again.get());
        if (next == text) return text;
        text = std::move(next);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> canonical_url(std::string const& text) {
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
    return canonical(url.get());
}

// A Location is read relative to the URL that answered with it.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location) {
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
    return canonical(url.get());
}

std::optional<std::string> origin_of(std::string const& text) {
    // Of the text as it is sent, so that two spellings of one host have one origin.
    auto const sent = canonical_url(text);
    if (!sent) return std::nullopt;
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, sent->c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return fmt::format("{}://{}:{}", *scheme, *host, *port);
}

}  // namespace tavro::shell
