// The RFC 3339 parser on arbitrary text: an accepted stamp formats back to a text that reads as
// the same instant (in every sub-second style that keeps it), and the millisecond reader agrees.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/time_format.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const parsed = tavro::parse_rfc3339(text);
    auto const ms = tavro::parse_rfc3339_ms(text);
    FUZZ_CHECK(ms.has_value() == parsed.has_value(), text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind == tavro::ErrorKind::InvalidInput, parsed.error().message);
        return 0;
    }
    FUZZ_CHECK(parsed->nanoseconds < 1'000'000'000, text);
    FUZZ_CHECK(*ms == parsed->to_ms(), text);

    auto const written = tavro::format_rfc3339(*parsed);
    auto again = tavro::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(*again == *parsed, written);

    auto const millis = tavro::format_rfc3339(*parsed, tavro::SubSecond::Millis);
    auto const from_millis = tavro::parse_rfc3339_ms(millis);
    FUZZ_CHECK(from_millis.has_value() && *from_millis == *ms, millis);
    return 0;
}
