/*
 * Sorts a request path into tool call, near miss or neither by reading it in two ways. The strict
 * reading splits the raw text on "/" and only then decodes the two names, so an escaped slash
 * cannot move a segment to another position. The loose reading, router_segments, decodes first and
 * splits afterwards. The strict reading alone settles the five-segment tool shape; a path it does
 * not settle is a near miss if the loose one finds "publishers" in front and "_mcp" behind it.
 */
#include "gateway/publisher_path.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::gateway_http {
namespace {

int escape_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: a '%' without two hex digits is no encoding at all, so nothing.
std::optional<std::string> decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int const high = escape_digit(text[i + 1]);
        int const low = escape_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%4f" gives 4 * 16 + 15 = 79, the letter "O".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::vector<std::string> router_segments(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Unlike decode_escapes, a broken escape is kept as literal text: "%zz" stays three
        // characters, and the walk goes on.
        if (path[i] == '%' && i + 2 < path.size() && escape_digit(path[i + 1]) >= 0 && escape_digit(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(escape_digit(path[i + 1]) * 16 + escape_digit(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    // Lower-casing has to follow decoding, so that a letter hidden in an escape is folded too:
    // "%50" becomes "P" and then "p".
    decoded = ascii_lower(decoded);
    std::vector<std::string> segments;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (segment == "..") {
            // A ".." with nothing before it is dropped, not an error: "/../publishers/a/../b" ends
            // as "publishers", "b".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

namespace {

// A slug or tool name as the gate compares it: decoded, UTF-8, not empty, no "/" of its own, not
// "." or "..".
std::optional<std::string> tool_path_name(std::string_view segment) {
    auto decoded = decode_escapes(segment);
    if (!decoded || decoded->empty() || !unicode::is_valid_utf8(*decoded)) return std::nullopt;
    if (decoded->find('/') != std::string::npos) return std::nullopt;
    // An escaped dot segment a normalising router resolves: the call would reach another tool (or
    // another publisher's tree) than the one the handle was checked for.
    if (*decoded == "." || *decoded == "..") return std::nullopt;
    return decoded;
}

}  // namespace

PublisherPath classify_publisher_path(std::string_view path) {
    if (!path.starts_with('/')) return {};
    std::vector<std::string_view> raw;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto const slash = rest.find('/');
        // Empty pieces are kept, so "/publishers/a/_mcp/tools/" has five segments, the last one
        // empty, and ends as a near miss.
        raw.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The size test comes first because it makes the indexes valid. The fixed words are compared
    // undecoded and in exact case, which leaves "/Publishers/..." to the loose reading.
    bool const tool_shape = raw.size() >= 4 && raw[0] == "publishers" && raw[2] == "_mcp" && raw[3] == "tools";
    if (tool_shape && raw.size() == 5) {
        auto slug = tool_path_name(raw[1]);
        auto tool = tool_path_name(raw[4]);
        if (slug && tool) {
            return PublisherPath{PublisherPathKind::Tool, PublisherTarget{std::move(*slug), std::move(*tool)}};
        }
        return PublisherPath{PublisherPathKind::NearMiss, std::nullopt};
    }
    // The tool listing of one publisher.
    if (tool_shape && raw.size() == 4 && tool_path_name(raw[1])) return {};

    // A listing with an unusable slug also gets here: "/publishers//_mcp/tools" loses its empty
    // segment and is then a near miss.
    auto const loose = router_segments(path);
    if (loose.empty() || loose.front() != "publishers") return {};
    for (std::size_t i = 1; i < loose.size(); ++i) {
        if (loose[i] == "_mcp") return PublisherPath{PublisherPathKind::NearMiss, std::nullopt};
    }
    return {};
}

}  // namespace tavro::gateway_http
