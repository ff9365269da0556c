#include "maintenance/updater.hpp"

#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"

namespace tavro::maintenance {

namespace {

log::Logger& updater_log() {
    static auto& logger = log::get("updater");
    return logger;
}

constexpr int kMaxRedirects = 10;

#ifdef TAVRO_TEST_BUILD
std::mutex g_limits_lock;
std::optional<DownloadLimits> g_limits_for_testing;
#endif

DownloadLimits download_limits() {
#ifdef TAVRO_TEST_BUILD
    std::lock_guard hold(g_limits_lock);
    if (g_limits_for_testing) return *g_limits_for_testing;
#endif
    return DownloadLimits{};
}

// `location` read against `base`, as a redirect's target; nullopt when it does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    if (!curl::ensure_global_init()) return std::nullopt;
    curl::Url parsed(curl_url());
    if (!parsed) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
    return curl::url_part(parsed.get(), CURLUPART_URL);
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<UpdaterSettings> updater_settings(std::vector<std::string> endpoints, std::string_view pubkey,
                                         std::string current_version) {
    for (auto const& endpoint : endpoints) {
        if (!is_https(endpoint))
            return fail(ErrorKind::InvalidInput, fmt::format("updater endpoint must use https: {}", endpoint));
    }
    if (endpoints.empty()) return fail(ErrorKind::InvalidInput, "updater has no endpoint");
    auto key = TRY(parse_configured_public_key(pubkey));
    return UpdaterSettings{
        .endpoints = std::move(endpoints), .key = key, .current_version = std::move(current_version)};
}

boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(http::HttpClient& client,
                                                                                UpdaterSettings const& settings) {
    std::optional<Error> last;
    for (auto const& endpoint : settings.endpoints) {
        http::Request request;
        request.url = endpoint;
        request.https_only = true;
        request.timeout_ms = 30'000;
        request.headers.push_back({"Accept", "application/json"});
        auto sending = client.send(std::move(request));
        auto reply = co_await std::move(sending);
        if (!reply) {
            updater_log().warn("[Updater] Update endpoint {} failed: {}", endpoint, reply.error().message);
            last = std::move(reply).error();
            continue;
        }
        if (reply->status == 204) co_return std::optional<AvailableUpdate>();
        if (reply->status < 200 || reply->status > 299) {
            last = Error{fmt::format("update endpoint answered HTTP {}", reply->status), ErrorKind::Http, {}};
            continue;
        }
        co_return read_manifest(reply->body, settings.current_version, endpoint);
    }
    co_return fail(last.value_or(Error{"no update endpoint answered", ErrorKind::Network, {}}));
}

nlohmann::ordered_json to_json(DownloadEvent const& event) {
    nlohmann::ordered_json out;
    switch (event.kind) {
        case DownloadEvent::Kind::Started:
            out["event"] = "Started";
            out["data"] = {{"contentLength", event.content_length ? nlohmann::ordered_json(*event.content_length)
                                                                  : nlohmann::ordered_json(nullptr)}};
            break;
        case DownloadEvent::Kind::Progress:
            out["event"] = "Progress";
            out["data"] = {{"chunkLength", event.chunk_length}};
            break;
        case DownloadEvent::Kind::Finished:
            out["event"] = "Finished";
            break;
    }
    return out;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download_update(http::HttpClient& client,
                                                                          AvailableUpdate const& update,
                                                                          DownloadProgress progress) {
    auto const limits = download_limits();
    auto const deadline = std::chrono::steady_clock::now() + limits.overall;
    // libcurl's clock may end the transfer a little before ours reads the deadline.
    auto const past_deadline = [&] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline;
    };
    auto const over_time = [&] {
        return fail(ErrorKind::Timeout,
                    fmt::format("update download did not finish within {} ms", limits.overall.count()));
    };
    // No feed, no host to hold the package to: an empty one fails the check below.
    auto const& feed = update.feed_url;
    // Redirects are followed here, one hop at a time, so that each stays on the feed's host.
    std::string url = update.url;
    std::optional<http::ResponseStream> opened_stream;
    for (int hop = 0;; ++hop) {
        if (auto allowed = check_package_url(url, feed); !allowed) co_return fail(std::move(allowed).error());
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return over_time();
        http::Request request;
        request.url = url;
        request.https_only = true;
        request.redirects = http::Redirects::DoNotFollow;
        request.connect_timeout_ms = 30'000;
        request.read_timeout_ms = 60'000;
        request.timeout_ms = left.count();
        request.headers.push_back({"Accept", "application/octet-stream"});
        auto opening = client.open(std::move(request));
        auto opened = co_await std::move(opening);
        if (!opened) {
            if (past_deadline()) co_return over_time();
            co_return fail(std::move(opened).error());
        }
        if (!is_redirect(opened->head().status)) {
            opened_stream.emplace(std::move(*opened));
            break;
        }
        auto const location = opened->head().header("location");
        if (!location) co_return fail(ErrorKind::Http, "update download redirect without a Location");
        if (hop + 1 >= kMaxRedirects) {
            co_return fail(ErrorKind::Http,
                           fmt::format("update download followed more than {} redirects", kMaxRedirects));
        }
        auto next = resolve_location(url, *location);
        if (!next)
            co_return fail(ErrorKind::Http, fmt::format("update download redirect to an invalid URL: {}", *location));
        url = std::move(*next);
    }
    auto& stream = *opened_stream;
    if (stream.head().status < 200 || stream.head().status > 299)
        co_return fail(ErrorKind::Http, fmt::format("Download request failed with status: {}", stream.head().status));
    auto const too_large = [&] {
        return fail(ErrorKind::InvalidInput, fmt::format("update package exceeds {} bytes", limits.package_cap));
    };
    std::optional<std::uint64_t> length;
    if (auto header = stream.head().header("content-length")) {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
        if (error == std::errc() && end == header->data() + header->size()) length = value;
    }
    // Refused before a byte of the body is read, and before anything is reserved for it.
    if (length && *length > limits.package_cap) co_return too_large();
    progress(DownloadEvent{.kind = DownloadEvent::Kind::Started, .content_length = length, .chunk_length = 0});
    std::vector<std::uint8_t> bytes;
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    while (true) {
        auto reading = stream.next_chunk();
        auto chunk = co_await std::move(reading);
        if (!chunk) {
            if (past_deadline()) co_return over_time();
            co_return fail(std::move(chunk).error());
        }
        if (!chunk->has_value()) break;
        if ((*chunk)->size() > limits.package_cap - bytes.size()) co_return too_large();
        bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
        progress(DownloadEvent{
            .kind = DownloadEvent::Kind::Progress, .content_length = {}, .chunk_length = (*chunk)->size()});
    }
    co_return bytes;
}

Result<void> verify_update_package(UpdaterSettings const& settings, AvailableUpdate const& update,
                                   std::span<std::uint8_t const> package) {
    auto signature = TRY(parse_minisign_signature(update.signature));
    auto trusted = TRY(verify_minisign(settings.key, signature, package));
    auto const expected = fmt::format("tavro-desktop {} {}", update.version, kUpdatePlatform);
    if (trusted != expected) {
        return fail(ErrorKind::Unauthorized,
                    fmt::format("update package is signed as \"{}\", not \"{}\"", trusted, expected));
    }
    auto order = compare_versions(update.version, settings.current_version);
    if (!order || *order <= 0) {
        return fail(ErrorKind::Unauthorized, fmt::format("update package version {} is not above the running {}",
                                                         update.version, settings.current_version));
    }
    return {};
}

Result<void> install_update(UpdaterSettings const& settings, AvailableUpdate const& update,
                            std::span<std::uint8_t const> package, InstallLayout const& layout) {
    TRY(verify_update_package(settings, update, package));
    return install_update_package(layout, package);
}

#ifdef TAVRO_TEST_BUILD
namespace {
std::mutex g_live_lock;
std::vector<PendingUpdate const*> g_live;
}  // namespace
#endif

PendingUpdate::PendingUpdate() {
#ifdef TAVRO_TEST_BUILD
    std::lock_guard hold(g_live_lock);
    g_live.push_back(this);
#endif
}

PendingUpdate::~PendingUpdate() {
#ifdef TAVRO_TEST_BUILD
    std::lock_guard hold(g_live_lock);
    std::erase(g_live, this);
#endif
}

std::int64_t PendingUpdates::add(AvailableUpdate update) {
    auto entry = std::make_shared<PendingUpdate>();
    entry->update = std::move(update);
    std::map<std::int64_t, std::shared_ptr<PendingUpdate>> dropped;
    std::lock_guard hold(m_lock);
    // Released after the lock: a transfer's own reference keeps its entry until it ends.
    dropped.swap(m_entries);
    auto const rid = m_next_rid++;
    m_entries.emplace(rid, std::move(entry));
    return rid;
}

std::shared_ptr<PendingUpdate> PendingUpdates::find(std::int64_t rid) const {
    std::lock_guard hold(m_lock);
    auto found = m_entries.find(rid);
    return found == m_entries.end() ? nullptr : found->second;
}

Result<void> install_pending(PendingUpdate& entry, UpdaterSettings const& settings, InstallLayout const& layout) {
    if (!entry.bytes) return fail(ErrorKind::InvalidInput, "the update has not been downloaded");
    auto installed = install_update(settings, entry.update, *entry.bytes, layout);
    entry.bytes.reset();
    return installed;
}

#ifdef TAVRO_TEST_BUILD
std::size_t live_pending_updates_for_testing() {
    std::lock_guard hold(g_live_lock);
    return g_live.size();
}

std::uint64_t held_update_bytes_for_testing() {
    std::lock_guard hold(g_live_lock);
    std::uint64_t total = 0;
    for (auto const* entry : g_live)
        if (entry->bytes) total += entry->bytes->size();
    return total;
}

void set_download_limits_for_testing(std::optional<DownloadLimits> limits) {
    std::lock_guard hold(g_limits_lock);
    g_limits_for_testing = limits;
}
#endif

}  // namespace tavro::maintenance
