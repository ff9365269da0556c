/*
 * Collects the file references in a skill's SKILL.md and reports those that have no counterpart in
 * the skill folder. skill_md_references works on text alone, while validate_skill_payload finds
 * the folder, reads the file and tests each reference on disk. References to places filled at run
 * time are skipped, and a shipped example variant counts as the file itself.
 */
#include "skills/skill_payload.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/unicode.hpp"
#include "skills/skill_listing.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

// Compiled once, on first use. Group 1 is the link target, which ends at the first closing
// parenthesis; the link text may be empty.
RE2 const& payload_link_pattern() {
    static RE2 const pattern(R"(\[(?:[^\]]*)\]\(([^)]+)\))");
    return pattern;
}

// The span must be a single path with a listed extension: `scripts/run.py` matches, but `python
// run.py` does not because of the space. Group 1 is the whole path and group 2 only its extension.
RE2 const& payload_code_span_pattern() {
    static RE2 const pattern(R"(`([a-zA-Z0-9_./-]+\.(py|sh|json|txt|toml|yaml|yml|js|ts))`)");
    return pattern;
}

void payload_add_once(std::vector<std::string>& found, std::string candidate) {
    if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(std::move(candidate));
}

std::optional<std::string> payload_link_reference(std::string_view target) {
    auto trimmed = unicode::trim(target);
    if (trimmed.starts_with("http") || trimmed.starts_with("#") || trimmed.starts_with("mailto:")) return std::nullopt;
    // Only the file part counts: "docs/a.md#usage" becomes "docs/a.md".
    if (auto const anchor = trimmed.find('#'); anchor != std::string::npos) trimmed.resize(anchor);
    // Cutting the anchor can expose a space, as in "a.md #x", so the text is trimmed again.
    trimmed = unicode::trim(trimmed);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The lines inside fenced blocks, each ended by a line feed; the fence lines themselves dropped.
std::string payload_fenced_text(std::string_view text) {
    std::string kept;
    bool in_fence = false;
    std::size_t start = 0;
    // The bound is inclusive so that the text after the last line feed, even when empty, gets its
    // pass; `last` then ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        bool const last = end == std::string_view::npos;
        auto line = text.substr(start, last ? std::string_view::npos : end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        auto const lead = unicode::trim_start(line);
        if (lead.starts_with("```") || lead.starts_with("~~~")) {
            // A fence that is never closed runs to the end of the text.
            in_fence = !in_fence;
        } else if (in_fence) {
            kept.append(line);
            kept.push_back('\n');
        }
        if (last) break;
        start = end + 1;
    }
    return kept;
}

// Expects `rest` without its leading "./". Prefixes match only at the start: "state/db.json" is
// skipped, but "assets/state/db.json" is still required.
bool payload_never_required(std::string_view rest) {
    constexpr std::array<std::string_view, 8> kUserPrefixes = {"state/",  "logs/",   "log/", "cache/",
                                                               ".cache/", "output/", "tmp/", "$HOME"};
    if (rest.starts_with('/') || rest.starts_with('~')) return true;
    return std::any_of(kUserPrefixes.begin(), kUserPrefixes.end(),
                       [&](std::string_view prefix) { return rest.starts_with(prefix); });
}

bool payload_present_inside(fs::path const& skill_dir, fs::path const& path) {
    // Existence is tested first because is_within_skill_dir is meant for an existing path.
    return path_exists(path) && is_within_skill_dir(skill_dir, path);
}

// The reference itself, or a shipped example, template or sample of it.
bool payload_reference_present(fs::path const& skill_dir, std::string const& candidate) {
    fs::path const relative(candidate);
    if (payload_present_inside(skill_dir, skill_dir / relative)) return true;
    auto const name = relative.filename().native();
    // A reference ending in a slash has no file name to build variants from.
    if (name.empty() || name == "." || name == "..") return false;
    auto const folder = skill_dir / relative.parent_path();
    // First the suffix form: for "conf/config.json" this tries "conf/config.json.example" and its
    // siblings in the same folder.
    for (std::string_view kind : {".example", ".template", ".sample"}) {
        if (payload_present_inside(skill_dir, folder / (name + std::string(kind)))) return true;
    }
    auto const dot = name.rfind('.');
    // Without an extension there is no infix form. A leading dot does not start one, so ".env" is
    // matched only by names such as ".env.example".
    if (dot == std::string::npos || dot == 0) return false;
    auto const stem = name.substr(0, dot);
    auto const extension = name.substr(dot + 1);
    // Then the infix form, with the kind before the extension: "config.json" is met by
    // "config.example.json".
    for (std::string_view kind : {".example.", ".template.", ".sample."}) {
        auto variant = stem;
        variant.append(kind).append(extension);
        if (payload_present_inside(skill_dir, folder / variant)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> skill_md_references(std::string_view skill_md) {
    std::vector<std::string> found;
    re2::StringPiece input(skill_md.data(), skill_md.size());
    re2::StringPiece target;
    // Each match moves `input` forward, so the loop ends once no link is left.
    while (RE2::FindAndConsume(&input, payload_link_pattern(), &target)) {
        if (auto reference = payload_link_reference(std::string_view(target.data(), target.size())))
            payload_add_once(found, std::move(*reference));
    }
    auto const fenced = payload_fenced_text(skill_md);
    // `code` only views `fenced`, which must stay alive and unchanged during the loop.
    re2::StringPiece code(fenced);
    std::string span;
    while (RE2::FindAndConsume(&code, payload_code_span_pattern(), &span))
        payload_add_once(found, span);
    return found;
}

Result<std::vector<std::string>> validate_skill_payload(std::string const& skills_dir, std::string const& slug) {
    auto folder = resolve_skill_dir_path(skills_dir, slug);
    if (!folder) return fail(ErrorKind::NotFound, fmt::format("Skill directory not found for slug: {}", slug));
    // The lookup has already seen this file, so this catches only one that vanished in between.
    if (!path_exists(*folder / kSkillFileName)) return fail(ErrorKind::NotFound, "SKILL.md not found");
    auto const text = TRY(read_skill_md(*folder));
    std::vector<std::string> missing;
    for (auto const& candidate : skill_md_references(text)) {
        std::string_view rest(candidate);
        // Stripped for the prefix test alone, so "./logs/x.json" is skipped like "logs/x.json"; a
        // missing reference is reported as it was written.
        while (rest.starts_with("./"))
            rest.remove_prefix(2);
        if (payload_never_required(rest)) continue;
        if (!payload_reference_present(*folder, candidate)) missing.push_back(candidate);
    }
    return missing;
}

}  // namespace tavro::skills
