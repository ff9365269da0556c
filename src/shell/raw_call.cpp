/*
 * Turns the bridge's header text and Base64 body into a RawCall. Both sizes are checked before
 * their text is decoded; the header pairs are then split and run through uri_decode, and the body
 * comes last. The first failure ends the reading, so the caller gets a whole call or an error.
 */
#include "shell/raw_call.hpp"

#include <string>

#include "core/ascii.hpp"
#include "core/encoding.hpp"

namespace tavro::shell {

namespace {

Error malformed() { return Error{"the desktop bridge received a malformed call", ErrorKind::InvalidInput, {}}; }

// Strict: every "%" starts two hex digits, and only what encodeURIComponent leaves alone stands
// for itself.
Result<std::string> uri_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return fail(malformed());
            int const high = hex_digit_value(text[i + 1]);
            int const low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) return fail(malformed());
            // `%41` gives 4 * 16 + 1 = 65, the letter A. The resulting byte is not checked
            // further, so `%00` passes.
            out += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
        if (!plain) return fail(malformed());
        out += c;
    }
    return out;
}

}  // namespace

Result<RawCall> read_raw_call(std::string_view header_text, std::string_view body_base64) {
    if (header_text.size() > kMaxRawHeaderText) return fail(malformed());
    // Four characters for every three bytes, padded: the bound before any decoding.
    if (body_base64.size() > (kMaxRawBodyBytes + 2) / 3 * 4) {
        // For 8 MiB the bound is (8388608 + 2) / 3 * 4 = 11184812 characters; adding 2 makes the
        // division round up.
        return fail(ErrorKind::InvalidInput, "The file is too large to send to Desktop.");
    }
    RawCall call;
    std::size_t start = 0;
    while (start < header_text.size()) {
        auto end = header_text.find('&', start);
        if (end == std::string_view::npos) end = header_text.size();
        auto const pair = header_text.substr(start, end - start);
        auto const equals = pair.find('=');
        // A name is required but a value is not: `a=` passes, while `=a` and the empty pair in
        // `a=1&&b=2` are refused.
        if (equals == std::string_view::npos || equals == 0) return fail(malformed());
        if (call.headers.size() == kMaxRawHeaders) return fail(malformed());
        auto name = TRY(uri_decode(pair.substr(0, equals)));
        auto value = TRY(uri_decode(pair.substr(equals + 1)));
        call.headers.emplace_back(std::move(name), std::move(value));
        start = end + 1;
        // In `a=1&` the end is 3 and the size 4; without this check the loop would stop and accept
        // it.
        if (end + 1 == header_text.size()) return fail(malformed());  // a trailing "&"
    }
    auto decoded = base64_decode(body_base64);
    if (!decoded) return fail(malformed());
    call.bytes = std::move(*decoded);
    return call;
}

}  // namespace tavro::shell
