#pragma once
// The update feed's manifest and the version rule, apart from the download (see updater.hpp). Pure
// functions; any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::maintenance {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Semantic-version precedence: -1, 0 or 1; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

// Semantic-version precedence: -1, 0 or 1; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

// "https://" in any letter case, with something after it.
bool is_https(std::string_view url);
// https, and on the feed's host as libcurl reads both ("update package URL must use https: {}",
// "update package URL must be on the feed's host: {}").
Result<void> check_package_url(std::string_view url, std::string_view feed_url);

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the signature file's text
    std::string feed_url;   // the endpoint that offered it; the package must come from its host
};
nlohmann::ordered_json to_json(AvailableUpdate const& update);

// The manifest's update when its version is above `current_version`, else nullopt. `feed_url` is
// the endpoint that answered: the package URL must be https on its host ("update package URL
// must be on the feed's host: {}").
Result<std::optional<AvailableUpdate>> read_manifest(std::string_view body, std::string_view current_version,
                                                     std::string_view feed_url);

}  // namespace tavro::maintenance
