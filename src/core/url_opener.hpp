#pragma once
// Opening a URL in the user's browser. The shell implements UrlOpener with GIO (an argument
// vector, never a shell); tests use tests/support/recording_opener. Every caller goes through
// open_url_safely(), so page-supplied text can only ever reach the browser as https, or as http
// to this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavro {

// An absolute URL split into the parts the sign-in checks compare. Parsed by libcurl's URL API,
// path kept as written (no dot-segment removal).
struct ParsedUrl {
    std::string text;                   // as given
    std::string scheme;                 // lower case
    std::string host;                   // lower case; an IPv6 host keeps its brackets ("[::1]")
    std::optional<std::uint16_t> port;  // only when written in the URL
    std::string path;                   // "/" when empty
    std::optional<std::string> query;   // raw, without "?"; nullopt when there is no "?"
};

// Fails (InvalidInput) with the parser's message when `text` is not an absolute URL.
Result<ParsedUrl> parse_absolute_url(std::string_view text);

// An application/x-www-form-urlencoded text as name/value pairs, in order: split at "&", empty
// pieces skipped, each split at its first "=" (no "=": empty value), "+" read as a space and
// percent escapes decoded as UTF-8, invalid sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query);

// "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(std::string_view host);

// The one rule for what may be opened: https, or http to a loopback host. Fails (InvalidInput)
// with "Refusing to open a URL that is not https: {scheme}" or the parser's message.
Result<void> check_openable_url(std::string_view url);

class UrlOpener {
public:
    virtual ~UrlOpener();
    // Hands the URL to the desktop's default handler, detached from this process. Callable from
    // any thread. The error message is the launcher's own text.
    virtual Result<void> open_url(std::string const& url) = 0;
};

// check_openable_url, then opener.open_url.
Result<void> open_url_safely(UrlOpener& opener, std::string const& url);

}  // namespace tavro
