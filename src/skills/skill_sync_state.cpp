/*
 * Guards what may be stored as a skill's sync state. A write takes JSON text through the typed
 * reader, the field and URL checks and a fixed rendering before the file is replaced, so the bytes
 * on disk come from the checked state and not from the caller's text. A read finds the folder and
 * returns the stored text after only a UTF-8 check, so a file changed by other means comes back
 * unparsed.
 */
#include "skills/skill_sync_state.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/file_url.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "skills/skill_listing.hpp"
#include "skills/skill_paths.hpp"

namespace tavro {

// The member reads are not tested one by one; success or failure is the Result that finish
// returns. Values are not judged here: a version of 7 is left for validate_sync_state_file to
// refuse.
Result<skills::SkillSyncStateFile> JsonRead<skills::SkillSyncStateFile>::read(nlohmann::json const& value,
                                                                              ReadContext& context) {
    ObjectReader object(value, context, "struct SkillSyncStateFile");
    skills::SkillSyncStateFile state{
        .version = object.required<std::uint8_t>("version"),
        .upstream_source = object.required<std::string>("upstreamSource"),
        .upstream_source_url = object.required<std::string>("upstreamSourceUrl"),
        .synced_revision = object.optional<std::string>("syncedRevision"),
        .synced_at = object.required<std::int64_t>("syncedAt"),
        .managed_files = object.required<std::map<std::string, std::string>>("managedFiles"),
    };
    return object.finish(std::move(state));
}

}  // namespace tavro

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_url_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Dots may also be percent-encoded, in either case of the hex letter, so "%2E" counts as "." and
// ".%2E" as "..". Matching plain dots only would leave an encoded step up in the path.
bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
    auto const lower = ascii_lower(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Expects a path that starts with "/" and treats the segments as a stack: "/a/b/../c" pushes a and
// b, pops b, pushes c and gives "/a/c". At the root there is nothing to pop, so "/../x" gives
// "/x".
std::string resolve_dot_segments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 1;  // after the leading "/"
    for (;;) {
        auto const end = path.find('/', start);
        auto const segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool const last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end names a directory, and the empty segment keeps its trailing
            // slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (auto const& segment : segments)
        out += "/" + segment;
    return out.empty() ? "/" : out;
}

bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::unexpected<Error> url_error(std::string_view message) {
    return fail(ErrorKind::InvalidInput, std::string(message));
}

// Compares whole components and splits at both kinds of slash on every platform, so "a/../b" and
// "a\..\b" are caught while "a..b" is not.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        auto const end = path.find_first_of("/\\", start);
        if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

// For special schemes the user info, port, query and fragment are left out of the result; for
// others the whole text after the colon becomes the path and host stays empty.
Result<ParsedUrl> parse_url(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string input;
    for (char c : text.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    auto const colon = input.find(':');
    bool const starts_with_letter = !input.empty() && ascii_lower(input[0]) >= 'a' && ascii_lower(input[0]) <= 'z';
    if (colon == std::string::npos || colon == 0 || !starts_with_letter)
        return url_error("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_url_scheme_char(input[i])) return url_error("relative URL without a base");
    }
    ParsedUrl url;
    url.scheme = ascii_lower(input.substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);
    if (!is_special_scheme(url.scheme)) {
        url.path = std::string(rest);
        return url;
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    auto const authority_end = rest.find_first_of("/\\?#");
    auto authority = rest.substr(0, authority_end);
    // The last "@" ends the user info, so "a@b@host" leaves "host"; cutting at the first would
    // leave "b@host".
    if (auto const at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto host = authority;
    if (auto const port_at = authority.rfind(':'); port_at != std::string_view::npos && !authority.starts_with("[")) {
        host = authority.substr(0, port_at);
        auto const port = authority.substr(port_at + 1);
        // Five digits at most keep std::stoul within range, and the digit test keeps it from
        // throwing. 65535 passes, 65536 does not, and "host:" with nothing after the colon is
        // accepted.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            (!port.empty() && std::stoul(std::string(port)) > 65535))
            return url_error("invalid port number");
    }
    if (host.empty()) return url_error("empty host");
    // Decoding comes before the lower-casing and the character test, so "%41" ends as "a" and an
    // encoded slash, "%2F", is refused as "/".
    auto decoded = ascii_lower(percent_decode(host));
    for (unsigned char c : decoded) {
        if (is_forbidden_domain_char(c)) return url_error("invalid domain character");
    }
    url.host = std::move(decoded);
    std::string path = "/";
    if (authority_end != std::string_view::npos) {
        auto tail = rest.substr(authority_end);
        tail = tail.substr(0, tail.find_first_of("?#"));
        if (!tail.empty()) path = std::string(tail);
    }
    // Backslashes must be turned before the dot segments are resolved, or "/a\..\b" would count as
    // one segment.
    for (auto& c : path) {
        if (c == '\\') c = '/';
    }
    url.path = resolve_dot_segments(path);
    return url;
}

// The source name selects the URL rule by exact match: "tavro" needs a slug URL, the upstream
// organization an https URL on its raw host under its repository, and any other name just an https
// URL that parses.
Result<void> validate_sync_state_file(SkillSyncStateFile const& state) {
    auto refuse = [](std::string message) { return fail(ErrorKind::InvalidInput, std::move(message)); };
    if (state.version != 1) return refuse(fmt::format("Unsupported sync state version: {}", state.version));
    if (unicode::is_blank(state.upstream_source)) return refuse("Sync state upstreamSource cannot be empty");
    if (unicode::is_blank(state.upstream_source_url)) return refuse("Sync state upstreamSourceUrl cannot be empty");
    if (state.upstream_source == "tavro") {
        constexpr std::string_view kPrefix = "tavro-skills:";
        auto const url = unicode::trim(state.upstream_source_url);
        auto const slug = url.starts_with(kPrefix) ? unicode::trim(std::string_view(url).substr(kPrefix.size())) : "";
        if (slug.empty()) return refuse("Tavro upstream sync state must use a tavro-skills:{slug} URL");
        if (auto valid = validate_skill_slug(slug); !valid)
            return refuse(fmt::format("Tavro upstream sync state slug is invalid: {}", valid.error().message));
    } else {
        auto parsed = parse_url(state.upstream_source_url);
        if (!parsed) return refuse(fmt::format("Invalid sync state upstreamSourceUrl: {}", parsed.error().message));
        if (parsed->scheme != "https") return refuse("Sync state upstreamSourceUrl must use https");
        // The prefix is tested on the resolved path, so "/tavro-ai/tavro-skills/../other/x" is
        // seen as "/tavro-ai/other/x" and refused. The closing slash keeps out a repository whose
        // name only begins with tavro-skills.
        if (state.upstream_source == kUpstreamOrganization &&
            (parsed->host != kUpstreamRawHost ||
             !parsed->path.starts_with(fmt::format("/{}/tavro-skills/", kUpstreamOrganization))))
            return refuse("Tavro upstream sync state must point at the canonical tavro-skills raw URL");
    }
    if (!state.managed_files.contains("SKILL.md")) return refuse("Sync state managedFiles must include SKILL.md");
    for (auto const& [path, hash] : state.managed_files) {
        if (unicode::is_blank(path) || unicode::is_blank(hash))
            return refuse("Sync state managedFiles entries must be non-empty");
    }
    for (auto const& [path, hash] : state.managed_files) {
        // The leading "/" has its own test because on Windows std::filesystem does not call a path
        // absolute when it lacks a drive or share.
        if (fs::path(path).is_absolute() || path.starts_with("/") || has_parent_component(path))
            return refuse("Sync state managedFiles must use skill-relative paths");
    }
    if (state.synced_revision && unicode::is_blank(*state.synced_revision))
        return refuse("Sync state syncedRevision cannot be empty");
    return {};
}

// managed_files is a sorted map and ordered_json keeps insertion order, so equal states give equal
// bytes whatever order the input had. A missing revision is written as null.
std::string sync_state_text(SkillSyncStateFile const& state) {
    nlohmann::ordered_json out;
    out["version"] = state.version;
    out["upstreamSource"] = state.upstream_source;
    out["upstreamSourceUrl"] = state.upstream_source_url;
    out["syncedRevision"] =
        state.synced_revision ? nlohmann::ordered_json(*state.synced_revision) : nlohmann::ordered_json();
    out["syncedAt"] = state.synced_at;
    out["managedFiles"] = nlohmann::ordered_json::object();
    for (auto const& [path, hash] : state.managed_files)
        out["managedFiles"][path] = hash;
    return out.dump(2) + "\n";
}

Result<void> write_sync_state_file(fs::path const& folder, std::string_view state_json) {
    auto state = read_text<SkillSyncStateFile>(state_json);
    if (!state) return fail(ErrorKind::InvalidInput, fmt::format("Invalid sync state JSON: {}", state.error().message));
    // Must stay ahead of replace_file, so that a refused state leaves the present file as it was.
    TRY(validate_sync_state_file(*state));
    auto const file = folder / kSyncStateFileName;
    if (auto written = replace_file(file, sync_state_text(*state)); !written)
        return fail(ErrorKind::Io, fmt::format("Failed to write {}: {}", path_text(file), written.error().message));
    return {};
}

Result<void> write_skill_sync_state(std::string const& skills_dir, std::string const& slug,
                                    std::string const& state_json) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    // An unresolved folder is an error here, while read_skill_sync_state answers the same case
    // with an empty value: a state may be absent, but a write needs a place to go.
    if (!folder) return fail(ErrorKind::NotFound, fmt::format("Skill directory not found for slug: {}", slug));
    return write_sync_state_file(*folder, state_json);
}

// Gives an empty optional when the folder or file is not there, the text when it can be read, and
// an Io error for a file that exists but is unreadable or not UTF-8.
Result<std::optional<std::string>> read_skill_sync_state(std::string const& skills_dir, std::string const& slug) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return std::optional<std::string>();
    auto const file = *folder / kSyncStateFileName;
    if (!path_exists(file)) return std::optional<std::string>();
    auto text = read_file_bytes(file);
    if (!text) {
        // A FIFO or an oversized file says so; any other failure reads as before.
        auto const why = text.error().kind == ErrorKind::InvalidInput ? text.error().message : "cannot open the file";
        return fail(ErrorKind::Io, fmt::format("Failed to read {}: {}", path_text(file), why));
    }
    if (!unicode::is_valid_utf8(*text)) {
        return fail(ErrorKind::Io,
                    fmt::format("Failed to read {}: stream did not contain valid UTF-8", path_text(file)));
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace tavro::skills
