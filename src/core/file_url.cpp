/*
 * Turns absolute local paths into "file" URLs by cutting them at each slash and escaping the
 * pieces byte by byte, so the separators themselves stay plain. The decoder works on its own and
 * copies whatever is not a complete escape, so it has no failure result.
 */
#include "core/file_url.hpp"

#include <fmt/format.h>

namespace tavro {
namespace {

bool is_kept(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '"':
        case '#':
        case '%':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
        case '/':
            return false;
        default:
            return true;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4"
        // is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Together with the loop's own step this passes the whole escape, so a decoded "%"
                // is not read again: "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string percent_encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        // A plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside kHex. Here it gives "%C3".
        auto const c = static_cast<unsigned char>(ch);
        if (is_kept(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

Result<std::string> file_url(std::filesystem::path const& path) {
    std::string const& text = path.native();
    if (text.empty() || text.front() != '/')
        return fail(fmt::format("Failed to convert path to file URL: {}", path.string()), ErrorKind::InvalidInput);
    std::string url = "file://";
    std::size_t start = 1;
    while (true) {
        auto const slash = text.find('/', start);
        url.push_back('/');
        url += percent_encode_path_segment(
            std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return url;
}

}  // namespace tavro
