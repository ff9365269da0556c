#pragma once
// What a leaving profile holds at the vendor, read from the credential store for the removal: the
// ids of its stored API keys, and the revocation of its sign-in session (its own device session,
// or every session of the account when no session id is stored). Changes nothing locally.
//
// Every request has the revocation queue's time limit, so a vendor that never answers cannot
// hold the removal (and the locks it holds) for long.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro {

class AppHandle;

namespace http {
class HttpClient;
}

namespace profiles {

inline constexpr int kSessionRevocationAttempts = 3;
inline constexpr std::string_view kSessionDisappeared = "Session identity disappeared during revocation";
inline constexpr std::string_view kSessionKeptRotating = "Session kept rotating while revocation was in progress";

// The vendor's keys read "tavro_{key id}[_{secret}]": the text after the prefix up to the next "_"
// (possibly empty). Nothing for a value without the prefix.
std::optional<std::string> key_id_of(std::string_view stored_key);

// The key ids of the profile's API key and skill API key, in that order, duplicates kept; a kind
// that cannot be read, is absent or has no key id gives nothing. Blocking (keyring).
std::vector<std::string> stored_profile_key_ids(AppHandle const& app, std::string_view profile_id);

// Revokes the profile's sign-in session. False: its own device session was revoked (at most three
// attempts while the stored id keeps changing). True: the account-wide sign-out was used, or
// nothing is left to revoke (no session id and no access token) and the journal has no precise
// revocation. Fails with the credential store's, the request's or the journal's message,
// kSessionDisappeared or kSessionKeptRotating.
boost::asio::awaitable<Result<bool>> revoke_profile_session(AppHandle& app, http::HttpClient& client,
                                                            database::DbPool& pool, std::string profile_id,
                                                            std::string api_base);

}  // namespace profiles
}  // namespace tavro
