// The credential broker's reading of an agent's request target: whatever the bytes, a target it
// admits names a 48-hex route and, for the publisher API, a path that stays under
// "publishers/<slug>/" both as received and once decoded; a refusal is one of its JSON bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "leases/broker_admission.hpp"

namespace {

namespace leases = tavro::leases;

// Run on the path as received and again on its decoded form, so each rule has to hold for both
// spellings.
void check_safe_path(std::string_view path, std::string_view input) {
    FUZZ_CHECK(path.starts_with("publishers/"), input);
    FUZZ_CHECK(path.find("//") == std::string_view::npos, input);
    FUZZ_CHECK(path.find_first_of("#?\\") == std::string_view::npos, input);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as negative
    // and fail the control-character test.
    for (char c : path)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, input);
    // The search finds a dot segment between slashes, the suffix test one at the very end; a name
    // such as "..a" passes.
    FUZZ_CHECK(path.find("/../") == std::string_view::npos && !path.ends_with("/.."), input);
    FUZZ_CHECK(path.find("/./") == std::string_view::npos && !path.ends_with("/."), input);
    // 11 is the length of "publishers/". In "publishers/acme/x" the next slash is at 15, so the
    // slug is the 4 characters "acme"; with no further slash it runs to the end.
    auto const slug_end = path.find('/', 11);
    auto const slug = path.substr(11, slug_end == std::string_view::npos ? std::string_view::npos : slug_end - 11);
    FUZZ_CHECK(!slug.empty() && slug.find_first_of("@:") == std::string_view::npos, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    auto const target = leases::parse_broker_target(input);
    if (!target) {
        // With exceptions off, a body that is not JSON parses to a discarded value, which fails
        // the object check below.
        auto const body = nlohmann::json::parse(leases::refusal_body(target.error()), nullptr, false);
        FUZZ_CHECK(body.is_object() && body["error"].is_string(), input);
        FUZZ_CHECK(target.error().status == 404 || target.error().status == 400, input);
        return 0;
    }
    FUZZ_CHECK(target->route_id.size() == leases::kRouteIdLength, input);
    FUZZ_CHECK(target->route_id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos, input);
    // The route must appear in the input as sent, so a change of letter case would fail here.
    FUZZ_CHECK(input.find(target->route_id) != std::string_view::npos, input);
    if (target->kind == leases::BrokerTargetKind::Mcp) {
        FUZZ_CHECK(!target->publisher_path.has_value(), input);
        return 0;
    }
    FUZZ_CHECK(target->publisher_path.has_value(), input);
    auto const& raw = *target->publisher_path;
    FUZZ_CHECK(raw.size() <= leases::kMaxPublisherPathBytes, input);
    check_safe_path(raw, input);
    auto const decoded = leases::percent_decode_path(raw);
    FUZZ_CHECK(decoded.has_value() && tavro::unicode::is_valid_utf8(*decoded), input);
    FUZZ_CHECK(decoded->size() <= raw.size(), input);
    // Escapes can hide what the raw check looks for: "publishers/a/%2e%2e/b" passes it, but
    // decodes to "publishers/a/../b".
    check_safe_path(*decoded, input);
    return 0;
}
