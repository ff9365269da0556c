/*
 * Reads an update feed's manifest and decides whether it offers a package newer than the running
 * version. read_manifest does this in stages, and its result has three forms: an error for a
 * manifest that cannot be used, an empty optional when nothing newer is offered, and a filled
 * AvailableUpdate. compare_versions finds out whether the offer is newer, building on
 * parse_version and compare_identifiers, and check_package_url ties the package to the feed's host
 * over https. Nothing is downloaded here, and the signature is only decoded.
 */
#include "maintenance/update_manifest.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/encoding.hpp"

namespace tavro::maintenance {

namespace {

// The host part of an absolute URL, as libcurl reads it; nullopt when it does not parse.
std::optional<std::string> url_host(std::string_view url) {
    if (!curl::ensure_global_init()) return std::nullopt;
    curl::Url parsed(curl_url());
    if (!parsed) return std::nullopt;
    // With no flags set, libcurl refuses a URL without a scheme instead of guessing one.
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    return curl::url_part(parsed.get(), CURLUPART_HOST);
}

// The identifiers are views into the text that was parsed, so that text must outlive this record.
// An empty pre marks a release.
struct ParsedVersion {
    std::uint64_t core[3] = {0, 0, 0};
    std::vector<std::string_view> pre;
};

// Leading zeros are refused, "0" itself excepted: "10" is a number, "01" is not.
// compare_identifiers relies on this.
bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
           (text.size() == 1 || text.front() != '0');
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
    // Build data goes first because it may contain a dash of its own: "1.2.0-rc.1+a-b" leaves the
    // core 1, 2, 0 and the identifiers "rc" and "1".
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
        // Without leading zeros the longer number is the larger, so 9 comes before 10, and a
        // number of any length is compared without conversion.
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
    // A value of the wrong type counts as missing, so odd notes or dates do not cost the user the
    // update.
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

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

Result<void> check_package_url(std::string_view url, std::string_view feed_url) {
    if (!is_https(url)) return fail(ErrorKind::InvalidInput, fmt::format("update package URL must use https: {}", url));
    auto const host = url_host(url);
    auto const feed_host = url_host(feed_url);
    // Two hosts that both fail to parse do not count as equal. Case is ignored, and port and path
    // are not compared.
    if (!host || !feed_host || !ascii_iequals(*host, *feed_host))
        return fail(ErrorKind::InvalidInput, fmt::format("update package URL must be on the feed's host: {}", url));
    return {};
}

std::optional<int> compare_versions(std::string_view left, std::string_view right) {
    auto a = parse_version(left);
    auto b = parse_version(right);
    if (!a || !b) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (a->core[i] != b->core[i]) return a->core[i] < b->core[i] ? -1 : 1;
    }
    // With equal numbers a release is newer than its pre-releases: 1.2.0 against 1.2.0-rc.1 gives
    // 1.
    if (a->pre.empty() || b->pre.empty()) {
        if (a->pre.empty() == b->pre.empty()) return 0;
        return a->pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
        if (int order = compare_identifiers(a->pre[i], b->pre[i]); order != 0) return order;
    }
    // The shared identifiers are all equal, so the longer list is newer: 1.2.0-rc comes before
    // 1.2.0-rc.1.
    if (a->pre.size() == b->pre.size()) return 0;
    return a->pre.size() < b->pre.size() ? -1 : 1;
}

// The package URL, feed URL and signature are left out; missing notes or date appear as null.
nlohmann::ordered_json to_json(AvailableUpdate const& update) {
    nlohmann::ordered_json out;
    out["version"] = update.version;
    out["currentVersion"] = update.current_version;
    out["body"] = update.notes ? nlohmann::ordered_json(*update.notes) : nullptr;
    out["date"] = update.pub_date ? nlohmann::ordered_json(*update.pub_date) : nullptr;
    return out;
}

Result<std::optional<AvailableUpdate>> read_manifest(std::string_view body, std::string_view current_version,
                                                     std::string_view feed_url) {
    // With exceptions off, malformed text gives a discarded value, which is no object and so fails
    // the next test.
    auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (!manifest.is_object()) return fail(ErrorKind::InvalidInput, "update manifest is not a JSON object");
    AvailableUpdate update;
    update.version = TRY(text_member(manifest, "version", "the manifest"));
    // Tolerate a leading "v", as release tags are often written.
    if (update.version.starts_with('v')) update.version.erase(0, 1);
    // The version is stored without its "v". current_version is compared as given, so it must come
    // without one.
    auto order = compare_versions(update.version, current_version);
    if (!order)
        return fail(ErrorKind::InvalidInput, fmt::format("update manifest: invalid version {}", update.version));
    // Returns before the platforms are looked at: a manifest that lacks this platform is an error
    // only if its version is newer.
    if (*order <= 0) return std::optional<AvailableUpdate>();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail(ErrorKind::InvalidInput, "update manifest: no \"platforms\"");
    auto platform = platforms->find(kUpdatePlatform);
    if (platform == platforms->end() || !platform->is_object())
        return fail(ErrorKind::InvalidInput, fmt::format("update manifest: no package for {}", kUpdatePlatform));
    update.url = TRY(text_member(*platform, "url", kUpdatePlatform));
    // The manifest is not signed: a package from another host would reach whatever the feed's
    // answer names, so only the feed's own host serves packages.
    TRY(check_package_url(update.url, feed_url));
    update.feed_url = std::string(feed_url);
    auto signature = TRY(text_member(*platform, "signature", kUpdatePlatform));
    auto decoded = base64_decode_to_string(signature);
    if (!decoded) return fail(ErrorKind::InvalidInput, "update manifest: the signature is not Base64");
    update.signature = std::move(*decoded);
    update.current_version = std::string(current_version);
    update.notes = optional_text(manifest, "notes");
    update.pub_date = optional_text(manifest, "pub_date");
    return std::optional<AvailableUpdate>(std::move(update));
}

}  // namespace tavro::maintenance
