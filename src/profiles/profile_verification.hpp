#pragma once
// The vendor's account API as the profile area meets it: checking a freshly signed-in token before
// any profile exists for it, changing the account's display name or removing its picture at the
// vendor, and the one wording of an unsuccessful vendor reply (shared with the avatar commands).
//
// Every call builds its own HTTP client; nothing here keeps state. The Authorization header is
// always marked sensitive, so no token reaches a log line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "profiles/profiles.hpp"
#include "profiles/vendor_profile_records.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace http {
struct Response;
class HttpClient;
}  // namespace http

namespace profiles {

inline constexpr std::string_view kProfilesChangedEvent = "profiles:changed";

struct VerifiedProfileWorkspace {
    std::string id;
    std::string name;
    bool is_personal = false;

    bool operator==(VerifiedProfileWorkspace const&) const = default;
};

// Who a token belongs to and which workspaces it may open, in the vendor's order.
struct VerifiedProfileSession {
    std::string user_id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar_url;
    std::vector<VerifiedProfileWorkspace> workspaces;

    bool operator==(VerifiedProfileSession const&) const = default;
};

// userId, email, name, avatarUrl (null when none), workspaces [{id, name, isPersonal}].
nlohmann::ordered_json to_json(VerifiedProfileSession const& session);

// "{label} failed (HTTP {status})", followed by ": " and the first 300 characters of the trimmed
// body when there is one. The body is decoded by the charset its Content-Type names (UTF-8 when
// none); bytes that do not decode become U+FFFD.
std::string vorn_error(std::string_view label, http::Response const& response);

// The PATCH body, keys in sorted order: "avatar_url": null when clearing, "name": the trimmed
// name when one is given. Fails with "Display name must not be blank" or "No profile changes
// were provided"; checked before anything is sent.
Result<nlohmann::ordered_json> remote_profile_update_body(std::optional<std::string> const& display_name,
                                                          bool clear_avatar);

// Asks the vendor at `api_base` who `access_token` belongs to and which workspaces it may use;
// both requests run at once and both are awaited before either is judged (account first). The
// token is sent as given. Errors are the page's messages ("Account verification failed: {}",
// "... (HTTP {})", "... response was invalid: {}", "This account has no available workspaces").
boost::asio::awaitable<Result<VerifiedProfileSession>> verify_session(http::HttpClient& client, std::string api_base,
                                                                      std::string access_token);

// Renames the account of `profile_id` and/or removes its picture at the vendor, then gives every
// local profile of the account the vendor's answer with the avatar time of `clock`, audits
// "account_profile_updated" and emits "profiles:changed". A failure after the vendor accepted
// leaves the local rows as they were.
boost::asio::awaitable<Result<Profile>> update_remote_profile(AppHandle& app, database::DbPool& pool,
                                                              http::HttpClient& client, std::string api_base,
                                                              std::string profile_id,
                                                              std::optional<std::string> display_name,
                                                              bool clear_avatar, Clock const& clock);

// The handlers of the command table: the vendor API origin, a fresh client, the system clock.
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_verify_session_command(AppHandle& app,
                                                                                       std::string access_token);
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_update_remote_profile_command(
    AppHandle& app, std::string profile_id, std::optional<std::string> display_name, bool clear_avatar);

}  // namespace profiles

}  // namespace tavro
