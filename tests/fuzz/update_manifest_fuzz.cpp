// The update feed's manifest and the version rule. The input's first line is the running version,
// the second another version, the rest the manifest.
//  - Versions order as semantic versions do: the order is antisymmetric, a version equals itself
//    and itself with build metadata, a pre-release comes before its release and a higher patch
//    after; a version that does not parse orders with nothing.
//  - A manifest offers an update only above the running version, with the manifest's version (a
//    leading "v" dropped), an https package URL on the feed's host and the signature decoded; a
//    refusal is one of the reader's texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "fuzz_check.hpp"
#include "maintenance/update_manifest.hpp"

namespace {

namespace mt = tavro::maintenance;

constexpr std::string_view kFeed = "https://releases.tavro.ai/desktop/latest.json";

void check_versions(std::string const& a, std::string const& b) {
    auto const ab = mt::compare_versions(a, b);
    auto const ba = mt::compare_versions(b, a);
    FUZZ_CHECK(ab.has_value() == ba.has_value(), a + " / " + b);
    if (ab) FUZZ_CHECK(*ab == -*ba, a + " / " + b);
    auto const self = mt::compare_versions(a, a);
    if (!self) {
        FUZZ_CHECK(!ab, a + " / " + b);
        return;
    }
    FUZZ_CHECK(*self == 0, a);
    if (a.find('+') == std::string::npos) {
        FUZZ_CHECK(mt::compare_versions(a, a + "+build.7") == 0, a);
        if (a.find('-') == std::string::npos) {
            FUZZ_CHECK(mt::compare_versions(a + "-rc.1", a) == -1, a);
            // The patch is the last number: one more orders after, whatever the size.
            auto const last_dot = a.rfind('.');
            auto const patch = a.substr(last_dot + 1);
            if (patch.size() < 18) {
                auto const bumped = a.substr(0, last_dot + 1) + std::to_string(std::stoull(patch) + 1);
                FUZZ_CHECK(mt::compare_versions(a, bumped) == -1, a + " / " + bumped);
            }
        }
    }
}

void check_manifest(std::string_view body, std::string const& current) {
    auto const read = mt::read_manifest(body, current, kFeed);
    if (!read) {
        auto const& message = read.error().message;
        FUZZ_CHECK(message.starts_with("update manifest") || message.starts_with("update package URL must "), message);
        return;
    }
    auto const manifest = nlohmann::json::parse(body, nullptr, false);
    FUZZ_CHECK(manifest.is_object() && manifest.contains("version") && manifest["version"].is_string(), body);
    auto version = manifest["version"].get<std::string>();
    if (version.starts_with('v')) version.erase(0, 1);
    if (!*read) {
        FUZZ_CHECK(mt::compare_versions(version, current).value_or(1) <= 0, version + " / " + current);
        return;
    }
    auto const& update = **read;
    FUZZ_CHECK(update.version == version && update.current_version == current, version);
    FUZZ_CHECK(mt::compare_versions(update.version, current) == 1, version + " / " + current);
    FUZZ_CHECK(mt::is_https(update.url) && mt::check_package_url(update.url, kFeed).has_value(), update.url);
    FUZZ_CHECK(update.feed_url == kFeed, update.feed_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 8192) return 0;
    auto input = tavro::fuzz::bytes(data, size);
    auto line = [&input] {
        auto feed = input.find('\n');
        std::string out(input.substr(0, feed));
        input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
        return out;
    };
    auto const current = line();
    auto const other = line();
    check_versions(current, other);
    check_versions(other, current);
    check_manifest(input, current);
    return 0;
}
