// The one-request sign-in listener's reading of outside text: the browser's request head, its query
// and the authorization URL's redirect_uri. Decoding never grows the text and keeps UTF-8 valid; an
// accepted callback carries exactly the decoded query values; a redirect_uri built from a port the
// input chooses reads back as that port, whichever of its bytes are escaped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "auth/oauth_listener_request.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

namespace {

namespace oauth = tavro::oauth;

std::string percent_encode_all(std::string_view value) {
    std::string out;
    for (unsigned char c : value)
        out += fmt::format("%{:02X}", c);
    return out;
}

void check_query(std::string_view query) {
    auto const params = oauth::parse_oauth_callback(query);
    for (auto const& [name, value] : params) {
        FUZZ_CHECK(name.find_first_of("&=") == std::string::npos, name);
        FUZZ_CHECK(value.find('&') == std::string::npos, value);
    }
    if (query.find('=') == std::string_view::npos) FUZZ_CHECK(params.empty(), query);
}

void check_decode(std::string_view raw) {
    auto const decoded = oauth::urlencoding_decode(raw);
    // "%XX" (3 bytes) becomes at most 2, "+" one space, anything else itself.
    FUZZ_CHECK(decoded.size() <= raw.size(), raw);
    if (tavro::unicode::is_valid_utf8(raw)) FUZZ_CHECK(tavro::unicode::is_valid_utf8(decoded), raw);
    if (raw.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(decoded == raw, raw);
}

void check_callback(std::string_view request) {
    auto const outcome = oauth::decide_callback(request);
    FUZZ_CHECK(!std::holds_alternative<tavro::Error>(outcome), request);
    // Without an "error=" anywhere, a refusal is one of the listener's own.
    auto const* error = std::get_if<oauth::OAuthError>(&outcome);
    if (error && request.find("error=") == std::string_view::npos) {
        FUZZ_CHECK(error->code == "invalid_request" || error->code == "missing_code" || error->code == "missing_state",
                   request);
    }
}

// A callback built from ASCII values the input chooses reads back as exactly those values.
void check_built_callback(std::string_view input) {
    auto const nul = input.find('\0');
    auto const code = input.substr(0, nul);
    auto const state = nul == std::string_view::npos ? std::string_view("s") : input.substr(nul + 1);
    for (unsigned char c : std::string(code) + std::string(state)) {
        if (c >= 0x80) return;  // the decoder reads %XX as Latin-1 on purpose
    }
    if (code.empty()) return;
    auto const request = fmt::format("GET /callback?state={}&code={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                     percent_encode_all(state), percent_encode_all(code));
    auto const outcome = oauth::decide_callback(request);
    auto const* result = std::get_if<oauth::OAuthCallbackResult>(&outcome);
    FUZZ_CHECK(result != nullptr, request);
    FUZZ_CHECK(result->code == code && result->state == state, request);
}

void check_redirect(std::string_view text, std::uint16_t port) {
    auto const found = oauth::extract_port_from_redirect_uri(text);
    if (text.find("redirect_uri=") == std::string_view::npos) {
        FUZZ_CHECK(!found && found.error().message == "No redirect_uri found in auth URL", text);
    }
    // A well-formed redirect_uri after text that names none must give its port back.
    if (text.find("redirect_uri") != std::string_view::npos || text.find('&') != std::string_view::npos) return;
    auto const url =
        fmt::format("{}&redirect_uri={}", text, percent_encode_all(fmt::format("http://127.0.0.1:{}/callback", port)));
    auto const read = oauth::extract_port_from_redirect_uri(url);
    FUZZ_CHECK(read && *read == port, url);
}

// A redirect_uri of the input's text (as far as it is UTF-8) ending in "127.0.0.1:<port>", each
// byte escaped or not as the input chooses, upper or lower hex: it decodes to that text, so its
// port is read whole, the last escape at the very end included.
void check_redirect_decoding(std::string_view input, std::uint16_t port) {
    std::string prefix;
    for (char c : input) {
        if (c != '&' && c != '%') prefix += c;
    }
    if (!tavro::unicode::is_valid_utf8(prefix) || prefix.find("127.0.0.1:") != std::string::npos) return;
    std::string const decoded = fmt::format("{}127.0.0.1:{}", prefix, port);
    std::string value;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        auto const choice = input.empty() ? i : static_cast<unsigned char>(input[i % input.size()]) >> (i % 3);
        unsigned char const c = decoded[i];
        if ((choice & 1) != 0) {
            value += (choice & 2) != 0 ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
        } else {
            value += static_cast<char>(c);
        }
    }
    auto const read = oauth::extract_port_from_redirect_uri("https://auth.example/authorize?redirect_uri=" + value);
    FUZZ_CHECK(read && *read == port, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    check_query(text);
    check_decode(text);
    check_callback(text);
    check_built_callback(text);
    std::uint16_t const port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 8080;
    check_redirect(text, port);
    check_redirect_decoding(size >= 2 ? text.substr(2) : text, port);
    (void)oauth::redact_auth_url(text);
    return 0;
}
