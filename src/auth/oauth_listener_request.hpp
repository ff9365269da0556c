#pragma once
// What the one-request loopback listener reads from outside: the browser's request head, its query,
// and the redirect_uri of the authorization URL. Pure functions, no sockets.
//
// They keep the product's established behaviour on purpose (unanchored redirect_uri search,
// Latin-1 percent decoding, first-occurrence redaction): the page and existing authorization
// servers rely on it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace tavro::oauth {

struct OAuthCallbackResult {
    std::string code;
    std::string state;
    bool operator==(OAuthCallbackResult const&) const = default;
};

// An error sent by the authorization server, or found by the listener.
struct OAuthError {
    std::string code;
    std::optional<std::string> description;
    bool operator==(OAuthError const&) const = default;
};

// One wait ends in a result, a callback error, or a plain failure (bind, cancel, time-out).
using OAuthWaitOutcome = std::variant<OAuthCallbackResult, OAuthError, Error>;

// The port of the first "redirect_uri=" value (percent-decoded) naming 127.0.0.1:<digits>.
// Errors: "No redirect_uri found in auth URL", the decoder's text, "No port found in
// redirect_uri", "Invalid port: {}".
Result<std::uint16_t> extract_port_from_redirect_uri(std::string_view auth_url);

// The path after that same "127.0.0.1:<digits>", up to "?" or "#"; "/" when there is none (or no
// such redirect_uri). The one-request listener decides only on a request to this path.
std::string extract_callback_path_from_redirect_uri(std::string_view auth_url);

// The request target of a request head without its query ("/" for a line without a target).
std::string callback_request_path(std::string_view request);

// Query text to name -> raw value: split at "&", then at the first "="; pieces without "="
// skipped; names undecoded; a later duplicate wins.
std::map<std::string, std::string> parse_oauth_callback(std::string_view query);

// "+" is a space; "%XX" is the one character U+00XX (bytes are not reassembled into UTF-8);
// anything else, a malformed escape included, stays as it is.
std::string urlencoding_decode(std::string_view raw);

// The values of code_challenge, state, nonce, code_verifier and client_id (first occurrence of
// each, plain text search) replaced by "[REDACTED]". Only for the log.
std::string redact_auth_url(std::string_view url);

// The listener's answer to the request head it read: the code and state of the callback's query
// (decoded), the error the authorization server sent, or the listener's own error for a request
// without a query, a code or a state.
OAuthWaitOutcome decide_callback(std::string_view request);

}  // namespace tavro::oauth
