// redact_url on arbitrary text, and on URLs built from the input with a secret in every query and
// fragment value: no secret byte survives, keys (bare ones too) and the rest of the URL do, and
// redacting twice changes nothing more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logging.hpp"
#include "fuzz_check.hpp"

namespace {

// Marks the bytes of secret values; nothing else in a built URL has it.
constexpr char kSecretByte = '\x7f';

// "https://host/path?k1=v1&k2&&k3=v3#k4=v4" from the input: keys of letters, values of any bytes but
// the separators, each value starting with the secret marker; some pairs are a bare key or empty.
// A bare key is kept and given "=[REDACTED]"; a fragment without any "=" is a plain anchor, kept.
std::string build_url(std::string_view input, std::string& expected) {
    std::string url = "https://api.example.test/v1/items";
    expected = url;
    std::string query, query_expected, fragment, fragment_expected;
    bool in_fragment = false;
    bool fragment_has_pair = false;
    bool has_query = false;
    bool has_fragment = false;
    while (!input.empty()) {
        auto const control = static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        if (!in_fragment && (control & 0x80) != 0 && has_query) in_fragment = true;
        std::string& text = in_fragment ? fragment : query;
        std::string& redacted = in_fragment ? fragment_expected : query_expected;
        bool& started = in_fragment ? has_fragment : has_query;
        if (started) {
            text += '&';
            redacted += '&';
        }
        started = true;
        std::string const key(1, static_cast<char>('a' + control % 26));
        auto const length = std::min<std::size_t>(input.size(), control % 16);
        std::string tail;
        for (char c : input.substr(0, length))
            tail += (c == '&' || c == '#' || c == '=' || c == kSecretByte) ? 'x' : c;
        input.remove_prefix(length);
        switch ((control >> 5) & 3) {
            case 2:  // a bare key, the input's bytes part of it
                text += key + tail;
                redacted += key + tail + "=[REDACTED]";
                break;
            case 3:  // an empty pair
                break;
            default:
                text += key + "=" + kSecretByte + tail;
                redacted += key + "=[REDACTED]";
                if (in_fragment) fragment_has_pair = true;
        }
    }
    url += has_query ? "?" + query : "";
    expected += has_query ? "?" + query_expected : "";
    if (has_fragment) {
        url += "#" + fragment;
        expected += "#" + (fragment_has_pair ? fragment_expected : fragment);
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
