// The test build's sound-server override: a value is taken exactly when a reader of the target's
// own (split at the one ';', both parts non-empty, no control byte, at most 4096 bytes) takes it,
// with the same parts, and what is taken renders back as the value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "meetings/sound_sources_override.hpp"

namespace {

bool has_control(std::string_view text) {
    for (char const c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::size_t count(std::string_view text, char c) {
    std::size_t n = 0;
    for (char const d : text)
        n += d == c ? 1 : 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const value(reinterpret_cast<char const*>(data), size);
    auto const read = tavro::meetings::parse_sound_sources_override(value);
    bool expected = !value.empty() && value.size() <= tavro::meetings::kSoundSourcesLimit && !has_control(value) &&
                    count(value, ';') == 1;
    if (expected) {
        auto const semicolon = value.find(';');
        expected = semicolon > 0 && semicolon + 1 < value.size();
    }
    if (read && expected) {
        auto const semicolon = value.find(';');
        FUZZ_CHECK(read->mic_server == value.substr(0, semicolon) && read->system_server == value.substr(semicolon + 1),
                   std::string(value));
    }
    FUZZ_CHECK(read.has_value() == expected, std::string(value));
    if (read) {
        FUZZ_CHECK(tavro::meetings::render_sound_sources_override(*read) == value, std::string(value));
    }
    return 0;
}
