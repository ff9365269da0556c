// redact_url on arbitrary text, and on URLs built from the input with a secret in every query and
// fragment value: no secret byte survives, keys and the rest of the URL do, and redacting twice
// changes nothing more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logging.hpp"
#include "fuzz_check.hpp"

namespace {

// Marks the bytes of secret values; nothing else in a built URL has it.
constexpr char kSecretByte = '\x7f';

// "https://host/path?k1=v1&k2=v2#k3=v3" from the input: keys of letters, values of any bytes but
// the separators, each value starting with the secret marker.
std::string build_url(std::string_view input, std::string& expected) {
    std::string url = "https://api.example.test/v1/items";
    expected = url;
    bool in_fragment = false;
    bool first = true;
    while (!input.empty()) {
        auto const control = static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        if (!in_fragment && (control & 0x80) != 0 && !first) {
            in_fragment = true;
            first = true;
        }
        url += first ? (in_fragment ? '#' : '?') : '&';
        expected += first ? (in_fragment ? '#' : '?') : '&';
        first = false;
        std::string key(1, static_cast<char>('a' + control % 26));
        url += key + "=";
        expected += key + "=[REDACTED]";
        url += kSecretByte;
        auto const length = std::min<std::size_t>(input.size(), control % 16);
        for (char c : input.substr(0, length))
            url += (c == '&' || c == '#' || c == '=' || c == kSecretByte) ? 'x' : c;
        input.remove_prefix(length);
    }
    return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);

    auto const once = tavro::log::redact_url(text);
    FUZZ_CHECK(tavro::log::redact_url(once) == once, text);
    if (text.find(':') == std::string_view::npos) FUZZ_CHECK(once == text, text);

    std::string expected;
    auto const url = build_url(text, expected);
    auto const redacted = tavro::log::redact_url(url);
    FUZZ_CHECK(redacted.find(kSecretByte) == std::string::npos, url);
    FUZZ_CHECK(redacted == expected, url);
    return 0;
}
