/*
 * Decides whether a text is a vault reference by peeling it from left to right: scheme, "//",
 * host, then path. is_tavro_secrets_reference trims a copy, and the string views it works on, path
 * segments included, point into that copy. The vault id and the item id pass the same UUID check.
 * A shape it does not accept gives plain false, with no reason.
 */
#include "skills/secrets_reference.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace tavro::secret_broker {

namespace {

bool is_white_space_text(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (unicode::is_white_space(unicode::next_scalar(text, offset))) return true;
    }
    return false;
}

bool is_dot(std::string_view segment) { return segment == "." || ascii_iequals(segment, "%2e"); }
bool is_dot_dot(std::string_view segment) {
    return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
           ascii_iequals(segment, "%2e%2e");
}

// The path's segments after the leading "/", with "." and ".." resolved as URL parsers do.
std::vector<std::string_view> path_segments(std::string_view path) {
    // The path must start with "/", as its first character is dropped unseen.
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    while (true) {
        auto const end = path.find('/');
        auto const segment = path.substr(0, end);
        bool const last = end == std::string_view::npos;
        // ".." at the root drops nothing. A closing dot segment leaves an empty one: "/a/b/.."
        // gives "a" and "".
        if (is_dot_dot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) break;
        path.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

bool is_supported_reference_uuid(std::string_view text) {
    auto parsed = parse_uuid(text);
    if (!parsed) return false;
    // Comparing with the canonical form refuses any other spelling parse_uuid may take; only
    // letter case may differ.
    auto canonical = canonical_uuid(text);
    return canonical && ascii_iequals(*canonical, text) && parsed->is_rfc_variant();
}

bool is_tavro_secrets_reference(std::string_view text) {
    std::string const trimmed = unicode::trim(text);
    std::string_view rest = trimmed;
    if (is_white_space_text(rest)) return false;
    auto const colon = rest.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(rest.substr(0, colon), "tavro-secrets")) return false;
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // No query and no fragment, not even empty ones.
    if (rest.find_first_of("?#") != std::string_view::npos) return false;
    auto const slash = rest.find('/');
    auto const host = rest.substr(0, slash);
    // "@" brings a user name or password, ":" a port.
    if (host.find_first_of("@:") != std::string_view::npos || !is_supported_reference_uuid(host)) return false;
    if (slash == std::string_view::npos) return false;
    auto const segments = path_segments(rest.substr(slash));
    // A closing slash adds an empty segment, so "/{item}/" fails on the empty field and
    // "/{item}/{field}/" on the count of three.
    return segments.size() == 2 && is_supported_reference_uuid(segments[0]) && !segments[1].empty();
}

}  // namespace tavro::secret_broker
