#pragma once
// A profile's sign-in to the vendor's hosted MCP service: where its tokens and bookkeeping live,
// and the backend refresh that keeps the access token fresh for the credential leases.
//
// The two tokens live in the credential store (the profile's hosted-MCP access- and refresh-token
// kinds); "mcp-oauth.json" holds only non-secret values: "mcp_client_id:{profile}" (written by
// the page at sign-in) and "mcp_token_expiry:{profile}" (Unix milliseconds as decimal text, the
// empty text after a sign-out). A missing sign-in is an ordinary state, so the token operations
// answer "no token", never an error.
//
// Refreshes of one profile are single-flight: a caller that waited behind another refresh of the
// same profile reuses what it stored instead of spending the same refresh token again (the
// service rotates it, and the loser's invalid_grant would otherwise sign the winner out). Before a
// definitive rejection clears anything, the stored refresh token is read again: if it is no longer
// the one that was refused, someone stored a new sign-in meanwhile and nothing is cleared.
//
// Callers: any task of the run-time (credential calls go to the blocking pool). The per-profile
// lock is held across the token request; no other lock of this module nests inside it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {

class AppHandle;

namespace http {
class HttpClient;
}

namespace mcp_oauth {

inline constexpr std::string_view kStoreName = "mcp-oauth.json";
// A token counts as due once the clock reaches its expiry minus this margin.
inline constexpr std::int64_t kExpiryMarginMs = 60'000;
// The limit this module puts on a token request, since a refresh holds its profile's lock.
inline constexpr std::chrono::milliseconds kTokenRequestTimeLimit{30'000};

std::string client_id_key(std::string_view profile_id);  // "mcp_client_id:{}"
std::string expiry_key(std::string_view profile_id);     // "mcp_token_expiry:{}"

// The value under `key` in "mcp-oauth.json" when it is a JSON string; nothing for a missing key,
// another JSON type or a store that cannot be opened. Blocking (file I/O on first open).
std::optional<std::string> read_json_string(AppHandle const& app, std::string_view key);
// Sets the key and saves the file at once; the store's error text on failure.
Result<void> write_json_string(AppHandle const& app, std::string_view key, std::string_view value);

// Signs the profile out of the hosted MCP service: deletes the access token, then the refresh
// token, then writes "" as its expiry. Every failure is ignored (a non-UUID id skips the
// deletions); the client id stays. Blocking (keyring round trips).
void clear_tokens(AppHandle const& app, std::string_view profile_id);

// Whether a refused refresh means the sign-in is over: 401 always; 400 only with a JSON object
// body whose "error" is the text "invalid_grant".
bool refresh_definitively_rejected(int status, std::string_view body);

// Unix milliseconds of `clock`, 0 for a clock before 1970.
std::int64_t now_ms(Clock const& clock = system_clock());

// now + max(expires_in, 0) seconds, saturating at the largest signed 64-bit value.
std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in_seconds);

// The token endpoint's reply to a refresh.
struct TokenResponse {
    Secret access_token;
    std::int64_t expires_in = 0;  // seconds; 0 when absent
    std::optional<Secret> refresh_token;
};
// Strict: "missing field `access_token`", "duplicate field `{}`", wrong types and trailing
// characters fail (with their position); unknown members are ignored.
Result<TokenResponse> read_token_response(std::string_view body);

// The token to use now: the stored one while the clock is before its expiry minus 60,000 ms (or
// when no readable expiry is stored), else whatever refresh() answers. A blank stored token counts
// as none.
boost::asio::awaitable<std::optional<Secret>> current_access_token(AppHandle& app, std::string profile_id,
                                                                   http::HttpClient& client,
                                                                   Clock const& clock = system_clock());

// Exchanges the stored refresh token at "{hosted}/token" and stores what comes back; nothing when
// there is no sign-in (refresh token or client id missing or blank), on any failure, and after a
// definitive rejection (which signs the profile out, see the top of this file).
boost::asio::awaitable<std::optional<Secret>> refresh(AppHandle& app, http::HttpClient& client, std::string profile_id,
                                                      Clock const& clock = system_clock(),
                                                      std::chrono::milliseconds time_limit = kTokenRequestTimeLimit);

// After the hosted MCP service refused `refused` on an agent's request: when it is still the stored
// token, the stored one is dropped (the refresh token stays) and the sign-in refreshed; a token
// some other path has already replaced is kept, and the current one is given.
boost::asio::awaitable<std::optional<Secret>> replace_refused_access_token(AppHandle& app, http::HttpClient& client,
                                                                           std::string profile_id, Secret refused,
                                                                           Clock const& clock = system_clock());

#ifdef TAVRO_TEST_BUILD
// Refreshes of the profile waiting behind the one in flight.
std::size_t refresh_waiters_for_testing(std::string_view profile_id);
#endif

}  // namespace mcp_oauth
}  // namespace tavro
