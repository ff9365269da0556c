#pragma once
// The self-updater without the window: the feed's manifest "latest.json", the version rule, the
// download with its progress, and the install (signature first, then the package). The shell's
// updater plug-in calls these and passes the progress on to the calling page.
//
// The manifest is ours: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}, the signature being Base64 of the minisign signature file. Endpoints and package
// URLs must use https. The signed trusted comment names the version ("tavro-desktop {version}
// linux-x86_64"): a package signed for another version than the manifest's, or for one not above
// the running version, is refused, so an older signed package is refused under any manifest.
//
// Threads: check and download are coroutines on the run-time; install blocks its caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_signature.hpp"

namespace tavro::http {
class HttpClient;
}

namespace tavro::maintenance {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Semantic-version precedence: -1, 0 or 1; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
    std::string current_version;
};
// The plug-in's start: every endpoint must use https ("updater endpoint must use https: {}") and
// the key must parse.
Result<UpdaterSettings> updater_settings(std::vector<std::string> endpoints, std::string_view pubkey,
                                         std::string current_version);

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the signature file's text
};
nlohmann::ordered_json to_json(AvailableUpdate const& update);

// The manifest's update when its version is above `current_version`, else nullopt.
Result<std::optional<AvailableUpdate>> read_manifest(std::string_view body, std::string_view current_version);

// Asks each endpoint in turn; the first that answers decides.
boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(http::HttpClient& client,
                                                                                UpdaterSettings const& settings);

// Progress of a download, as the page hears it.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started
    std::uint64_t chunk_length = 0;               // Progress
};
nlohmann::ordered_json to_json(DownloadEvent const& event);

using DownloadProgress = std::function<void(DownloadEvent const&)>;
// Started, a Progress per chunk; Finished is the caller's, when it begins installing. `progress` is
// taken by value: it is called after the caller's temporaries are gone.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download_update(http::HttpClient& client,
                                                                          AvailableUpdate const& update,
                                                                          DownloadProgress progress);

// Verifies the package and its signed version; answers nothing else. Nothing is written.
Result<void> verify_update_package(UpdaterSettings const& settings, AvailableUpdate const& update,
                                   std::span<std::uint8_t const> package);

// Verifies, then unpacks and swaps in. A refusal changes nothing.
Result<void> install_update(UpdaterSettings const& settings, AvailableUpdate const& update,
                            std::span<std::uint8_t const> package, InstallLayout const& layout);

}  // namespace tavro::maintenance
