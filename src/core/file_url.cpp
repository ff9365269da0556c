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

}  // namespace

std::string percent_encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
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
