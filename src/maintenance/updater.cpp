#include "maintenance/updater.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"

namespace tavro::maintenance {

namespace {

log::Logger& updater_log() {
    static auto& logger = log::get("updater");
    return logger;
}

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

struct ParsedVersion {
    std::uint64_t core[3] = {0, 0, 0};
    std::vector<std::string_view> pre;
};

bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
           (text.size() == 1 || text.front() != '0');
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    ParsedVersion out;
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (!is_number(part)) return std::nullopt;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out.core[i]);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        if (i < 2 && dot == std::string_view::npos) return std::nullopt;
        if (i == 2 && dot != std::string_view::npos) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        auto part = pre.substr(0, dot);
        if (part.empty()) return std::nullopt;
        out.pre.push_back(part);
        pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    }
    return out;
}

int compare_identifiers(std::string_view left, std::string_view right) {
    bool const left_number = is_number(left);
    bool const right_number = is_number(right);
    if (left_number && right_number) {
        if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
        return left < right ? -1 : (left > right ? 1 : 0);
    }
    if (left_number != right_number) return left_number ? -1 : 1;
    return left < right ? -1 : (left > right ? 1 : 0);
}

Result<std::string> text_member(nlohmann::json const& object, std::string_view key, std::string_view where) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fail(ErrorKind::InvalidInput, fmt::format("update manifest: {} has no text \"{}\"", where, key));
    return found->get<std::string>();
}

std::optional<std::string> optional_text(nlohmann::json const& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view left, std::string_view right) {
    auto a = parse_version(left);
    auto b = parse_version(right);
    if (!a || !b) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (a->core[i] != b->core[i]) return a->core[i] < b->core[i] ? -1 : 1;
    }
    if (a->pre.empty() || b->pre.empty()) {
        if (a->pre.empty() == b->pre.empty()) return 0;
        return a->pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
        if (int order = compare_identifiers(a->pre[i], b->pre[i]); order != 0) return order;
    }
    if (a->pre.size() == b->pre.size()) return 0;
    return a->pre.size() < b->pre.size() ? -1 : 1;
}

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

nlohmann::ordered_json to_json(AvailableUpdate const& update) {
    nlohmann::ordered_json out;
    out["version"] = update.version;
    out["currentVersion"] = update.current_version;
    out["body"] = update.notes ? nlohmann::ordered_json(*update.notes) : nullptr;
    out["date"] = update.pub_date ? nlohmann::ordered_json(*update.pub_date) : nullptr;
    return out;
}

Result<std::optional<AvailableUpdate>> read_manifest(std::string_view body, std::string_view current_version) {
    auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (!manifest.is_object()) return fail(ErrorKind::InvalidInput, "update manifest is not a JSON object");
    AvailableUpdate update;
    update.version = TRY(text_member(manifest, "version", "the manifest"));
    // Tolerate a leading "v", as release tags are often written.
    if (update.version.starts_with('v')) update.version.erase(0, 1);
    auto order = compare_versions(update.version, current_version);
    if (!order)
        return fail(ErrorKind::InvalidInput, fmt::format("update manifest: invalid version {}", update.version));
    if (*order <= 0) return std::optional<AvailableUpdate>();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail(ErrorKind::InvalidInput, "update manifest: no \"platforms\"");
    auto platform = platforms->find(kUpdatePlatform);
    if (platform == platforms->end() || !platform->is_object())
        return fail(ErrorKind::InvalidInput, fmt::format("update manifest: no package for {}", kUpdatePlatform));
    update.url = TRY(text_member(*platform, "url", kUpdatePlatform));
    if (!is_https(update.url))
        return fail(ErrorKind::InvalidInput, fmt::format("update package URL must use https: {}", update.url));
    auto signature = TRY(text_member(*platform, "signature", kUpdatePlatform));
    auto decoded = base64_decode_to_string(signature);
    if (!decoded) return fail(ErrorKind::InvalidInput, "update manifest: the signature is not Base64");
    update.signature = std::move(*decoded);
    update.current_version = std::string(current_version);
    update.notes = optional_text(manifest, "notes");
    update.pub_date = optional_text(manifest, "pub_date");
    return std::optional<AvailableUpdate>(std::move(update));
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
        co_return read_manifest(reply->body, settings.current_version);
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
    http::Request request;
    request.url = update.url;
    request.https_only = true;
    request.redirects = http::Redirects::Follow;
    request.connect_timeout_ms = 30'000;
    request.read_timeout_ms = 60'000;
    request.headers.push_back({"Accept", "application/octet-stream"});
    auto opening = client.open(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(std::move(opened).error());
    auto stream = std::move(*opened);
    if (stream.head().status < 200 || stream.head().status > 299)
        co_return fail(ErrorKind::Http, fmt::format("Download request failed with status: {}", stream.head().status));
    std::optional<std::uint64_t> length;
    if (auto header = stream.head().header("content-length")) {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
        if (error == std::errc() && end == header->data() + header->size()) length = value;
    }
    progress(DownloadEvent{.kind = DownloadEvent::Kind::Started, .content_length = length, .chunk_length = 0});
    std::vector<std::uint8_t> bytes;
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    while (true) {
        auto reading = stream.next_chunk();
        auto chunk = co_await std::move(reading);
        if (!chunk) co_return fail(std::move(chunk).error());
        if (!chunk->has_value()) break;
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

}  // namespace tavro::maintenance
