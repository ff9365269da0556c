// The UUID parser on arbitrary text: the three readers agree with one another, and an accepted
// text is one of the four forms of its UUID and writes out as a canonical form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/uuid.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const parsed = tavro::parse_uuid(text);
    auto const canonical = tavro::canonical_uuid(text);

    FUZZ_CHECK(tavro::is_uuid(text) == parsed.has_value(), text);
    FUZZ_CHECK(canonical.has_value() == parsed.has_value(), text);
    if (tavro::is_hyphenated_uuid(text)) FUZZ_CHECK(parsed.has_value(), text);
    if (!parsed) return 0;
    // What is taken is one of the four forms of that UUID, in either case of hex.
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    auto const form = parsed->to_string();
    FUZZ_CHECK(lower == form || lower == parsed->to_simple_string() || lower == "{" + form + "}" ||
                   lower == "urn:uuid:" + form,
               text);

    auto const written = parsed->to_string();
    FUZZ_CHECK(*canonical == written, text);
    FUZZ_CHECK(tavro::is_hyphenated_uuid(written), written);
    auto again = tavro::parse_uuid(written);
    FUZZ_CHECK(again.has_value() && *again == *parsed, written);
    auto simple = tavro::parse_uuid(parsed->to_simple_string());
    FUZZ_CHECK(simple.has_value() && *simple == *parsed, written);
    return 0;
}
