/*
 * Turns a response body of any charset iconv knows into UTF-8 text. decode_body asks charset_of
 * for the label, sends UTF-8, unlabelled and unknown charsets to unicode::to_valid_utf8, and runs
 * the rest through iconv one buffer at a time. Bad input never fails the call: it leaves
 * replacement characters in the result.
 */
#include "web/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <string_view>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::web {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The WHATWG labels that mean windows-1252.
bool is_windows_1252(std::string_view label) {
    for (std::string_view known : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "us-ascii", "ascii",
                                   "cp1252", "windows-1252", "x-cp1252", "cp819", "ibm819", "iso-ir-100"}) {
        if (label == known) return true;
    }
    return false;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
    auto rest = content_type;
    // Each pass drops everything through the next semicolon, so the media type itself is never
    // tested and every continue makes progress. For text/html; charset="Latin1" the first pass
    // leaves charset="Latin1" and the answer is latin1.
    while (true) {
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return {};
        rest.remove_prefix(semicolon + 1);
        auto parameter = trim(rest.substr(0, rest.find(';')));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!ascii_iequals(trim(parameter.substr(0, equals)), "charset")) continue;
        auto value = trim(parameter.substr(equals + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return ascii_lower(value);
    }
}

std::string decode_body(std::string_view body, std::string_view content_type) {
    auto label = charset_of(content_type);
    if (label.empty() || label == "utf-8" || label == "utf8") return unicode::to_valid_utf8(body);
    std::string const from = is_windows_1252(label) ? "WINDOWS-1252" : label;
    iconv_t converter = ::iconv_open("UTF-8", from.c_str());
    // iconv_open's failure value is (iconv_t)-1.
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
        return unicode::to_valid_utf8(body);
    }

    std::string out;
    out.reserve(body.size() + body.size() / 4);
    char buffer[16384];
    // iconv's interface takes a mutable pointer; it never writes through it.
    auto* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* put = buffer;
        std::size_t put_left = sizeof buffer;
        auto const done = ::iconv(converter, &in, &in_left, &put, &put_left);
        out.append(buffer, static_cast<std::size_t>(put - buffer));
        if (done != static_cast<std::size_t>(-1)) continue;
        // The buffer is full, but in and in_left already stand past what was converted, so the
        // next pass resumes there.
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement, then on past its first byte.
        out.append(kReplacement);
        // Stepping one byte guarantees the loop ends: a lead byte cut off at the body's end has
        // in_left 1, gives one replacement and leaves 0.
        ++in;
        --in_left;
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    // A null input makes iconv write out whatever a stateful conversion still holds, so this must
    // come before the close.
    char* put = buffer;
    std::size_t put_left = sizeof buffer;
    ::iconv(converter, nullptr, nullptr, &put, &put_left);
    out.append(buffer, static_cast<std::size_t>(put - buffer));
    ::iconv_close(converter);
    return out;
}

}  // namespace tavro::web
