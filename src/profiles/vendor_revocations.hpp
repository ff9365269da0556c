#pragma once
// Revocations at the vendor for a profile that leaves the device: its workspace API keys, its
// device session, or every session of its account. Each answers success or a message and changes
// nothing locally; the profile removal and the revocation queue decide what a failure means.
//
// The key and session requests go through auth::authenticated_request (the profile's bearer token,
// one refresh and one resend on 401); the account-wide sign-out sends the stored access token once,
// with no refresh. Every value put into a path is percent-encoded. Each request gets `time_limit`.
// Callers: any task of the run-time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace http {
class HttpClient;
}

namespace profiles {

// One record of the vendor's API-key listing.
struct ApiKeyRecord {
    std::string id;                         // the record id of the delete path
    std::string key_id;                     // compared with the stored keys' ids
    std::optional<std::string> revoked_at;  // absent or null: still active
    bool operator==(ApiKeyRecord const&) const = default;
};

// {"data": [ApiKeyRecord]}; missing or repeated members fail with the JSON reader's text.
Result<std::vector<ApiKeyRecord>> read_api_key_envelope(std::string_view body);

// Lists the organization's keys, then deletes every active record whose key id is listed (2xx or
// 404 counts as revoked). No key ids: success without a request. Errors: the request's,
// "Could not inspect profile API keys (HTTP {})", "Could not parse profile API keys: {}",
// "Could not revoke a profile API key (HTTP {})" (the later records are not tried).
boost::asio::awaitable<Result<void>> revoke_workspace_api_keys(AppHandle& app, http::HttpClient& client,
                                                               std::string profile_id, std::string org_id,
                                                               std::vector<std::string> key_ids, std::string api_base,
                                                               std::chrono::milliseconds time_limit);

// DELETE /sessions/{id}; 2xx or 404 succeed. "Stored user session identifier is invalid" (not a
// UUID, no request), "Could not revoke this device session (HTTP {})".
boost::asio::awaitable<Result<void>> revoke_device_session(AppHandle& app, http::HttpClient& client,
                                                           std::string profile_id, std::string api_base,
                                                           std::string session_id,
                                                           std::chrono::milliseconds time_limit);

// POST /auth/logout with the stored access token; 2xx or 401 succeed. The credential store's
// error, "No account sign-in remains to revoke", "Could not revoke account sessions: {}",
// "Could not revoke account sessions (HTTP {})".
boost::asio::awaitable<Result<void>> revoke_account_sessions(AppHandle& app, http::HttpClient& client,
                                                             std::string profile_id, std::string api_base,
                                                             std::chrono::milliseconds time_limit);

}  // namespace profiles
}  // namespace tavro
