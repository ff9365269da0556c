#pragma once
// A profile's picture lives at the vendor; the local rows keep only its reference and when it
// changed. Uploading checks the image first (size, type and the bytes' own signature, nothing
// sent otherwise), and the download hands the page a "data:" URL so the page never needs a
// token to show it.
//
// Both go through auth::authenticated_request: a 401 refreshes the session once and sends again.
// Nothing here keeps state; the image is held in memory whole (at most kMaxAvatarBytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "profiles/avatar_checks.hpp"
#include "profiles/profiles.hpp"

namespace tavro {

class AppHandle;
class Clock;

namespace http {
class HttpClient;
}

namespace profiles {

inline constexpr std::string_view kDefaultAvatarFileName = "avatar";

// Checks the image (empty, over 2 MiB, declared type, then whether the bytes begin as that type
// does: "The chosen file is not a PNG image", JPEG or WebP; nothing is sent on a failure),
// uploads it for the account of `profile_id`, gives every local profile of the account the
// vendor's new reference with the avatar time of `clock`, audits "profile_avatar_updated" and
// emits "profiles:changed". A re-send after a 401 carries the same bytes, name and type.
boost::asio::awaitable<Result<Profile>> upload_avatar(AppHandle& app, database::DbPool& pool, http::HttpClient& client,
                                                      std::string api_base, std::string profile_id,
                                                      std::string file_name, std::string content_type,
                                                      std::vector<std::uint8_t> bytes, Clock const& clock);

// The account's picture as "data:image/png;base64,...", or nullopt when the vendor has none
// (404). Only an answer typed exactly image/png (parameters allowed) of 1 to 2 MiB is accepted.
// Nothing is stored or cached.
boost::asio::awaitable<Result<std::optional<std::string>>> avatar_data_url(AppHandle& app, http::HttpClient& client,
                                                                           std::string api_base,
                                                                           std::string profile_id);

// The handlers of the command table: the vendor API origin, a fresh client, the system clock.
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_upload_avatar_command(AppHandle& app,
                                                                                      std::string profile_id,
                                                                                      std::string file_name,
                                                                                      std::string content_type,
                                                                                      std::vector<std::uint8_t> bytes);
boost::asio::awaitable<Result<nlohmann::ordered_json>> profiles_get_avatar_data_url_command(AppHandle& app,
                                                                                            std::string profile_id);

}  // namespace profiles
}  // namespace tavro
