#pragma once
// The self-updater without the window: the feed's manifest "latest.json", the version rule, the
// download with its progress, and the install (signature first, then the package). The shell's
// updater plug-in calls these and passes the progress on to the calling page.
//
// The manifest is ours: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}, the signature being Base64 of the minisign signature file. Endpoints and package
// URLs must use https, and a package URL must be on its feed's host, redirects included: the
// manifest is not signed, so the feed's answer must not send the download elsewhere. The signed trusted comment names
// the version ("tavro-desktop {version} linux-x86_64"): a package signed for another version than the manifest's, or
// for one not above the running version, is refused, so an older signed package is refused under any manifest.
//
// A download is bounded: at most 512 MiB (a larger Content-Length is refused before the body, a
// longer body ends with "update package exceeds {} bytes"), at most 30 minutes in all, and at
// most 60 s of silence.
//
// Threads: check and download are coroutines on the run-time; install blocks its caller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "maintenance/update_manifest.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_signature.hpp"

namespace tavro::http {
class HttpClient;
}

namespace tavro::maintenance {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
    std::string current_version;
};
// The plug-in's start: every endpoint must use https ("updater endpoint must use https: {}") and
// the key must parse.
Result<UpdaterSettings> updater_settings(std::vector<std::string> endpoints, std::string_view pubkey,
                                         std::string current_version);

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

struct DownloadLimits {
    std::uint64_t package_cap = std::uint64_t{512} * 1024 * 1024;
    std::chrono::milliseconds overall{30 * 60 * 1000};
};

using DownloadProgress = std::function<void(DownloadEvent const&)>;
// Started, a Progress per chunk; Finished is the caller's, when it begins installing. `progress` is
// taken by value: it is called after the caller's temporaries are gone. Redirects are followed
// within the feed's host only (at most 10); the limits above hold, each error naming its limit.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download_update(http::HttpClient& client,
                                                                          AvailableUpdate const& update,
                                                                          DownloadProgress progress);

// Verifies the package and its signed version; answers nothing else. Nothing is written.
Result<void> verify_update_package(UpdaterSettings const& settings, AvailableUpdate const& update,
                                   std::span<std::uint8_t const> package);

// Verifies, then unpacks and swaps in. A refusal changes nothing.
Result<void> install_update(UpdaterSettings const& settings, AvailableUpdate const& update,
                            std::span<std::uint8_t const> package, InstallLayout const& layout);

// An offered update the page may download and install by its handle ("rid").
struct PendingUpdate {
    PendingUpdate();
    ~PendingUpdate();
    PendingUpdate(PendingUpdate const&) = delete;
    PendingUpdate& operator=(PendingUpdate const&) = delete;

    AvailableUpdate update;
    std::optional<std::vector<std::uint8_t>> bytes;  // once downloaded, until installed or refused
    std::atomic<bool> busy{false};
};

// The offers of the updater plug-in. Thread-safe. Only the latest check's offer is held: a new one
// drops the earlier entries, and one whose transfer is under way lives on only until it ends.
class PendingUpdates {
public:
    std::int64_t add(AvailableUpdate update);
    std::shared_ptr<PendingUpdate> find(std::int64_t rid) const;

private:
    mutable std::mutex m_lock;
    std::map<std::int64_t, std::shared_ptr<PendingUpdate>> m_entries;
    std::int64_t m_next_rid = 1;
};

// Verifies and installs the entry's downloaded bytes, then lets them go whatever the outcome: a
// refused package is not kept in memory, an installed one is not needed again.
Result<void> install_pending(PendingUpdate& entry, UpdaterSettings const& settings, InstallLayout const& layout);

#ifdef TAVRO_TEST_BUILD
// The download's limits; none restores the real ones.
void set_download_limits_for_testing(std::optional<DownloadLimits> limits);
// PendingUpdate objects alive in the process, and the downloaded bytes they hold.
std::size_t live_pending_updates_for_testing();
std::uint64_t held_update_bytes_for_testing();
#endif

}  // namespace tavro::maintenance
