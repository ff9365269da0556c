// The page HTTP client's URL handling on arbitrary text: the canonical form is a fixed point with
// the same origin, a resolved Location is canonical, and origins carry scheme, host and port.
// Input: base URL, NUL, location.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "shell/page_urls.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const nul = text.find('\0');
    std::string const base(text.substr(0, nul));
    std::string const location(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));

    if (auto canonical = tavro::shell::canonical_url(base)) {
        FUZZ_CHECK(canonical->starts_with("http://") || canonical->starts_with("https://"), *canonical);
        FUZZ_CHECK(tavro::shell::canonical_url(*canonical) == canonical, *canonical);
        auto const origin = tavro::shell::origin_of(base);
        FUZZ_CHECK(origin.has_value(), base);
        FUZZ_CHECK(tavro::shell::origin_of(*canonical) == origin, *canonical);
        FUZZ_CHECK(origin->rfind(':') > origin->find("://"), *origin);
    }
    if (auto resolved = tavro::shell::resolve_location(base, location)) {
        FUZZ_CHECK(tavro::shell::canonical_url(*resolved) == resolved, *resolved);
    }
    return 0;
}
