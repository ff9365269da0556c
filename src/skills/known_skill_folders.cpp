#include "skills/known_skill_folders.hpp"

#include <algorithm>
#include <system_error>

#include "skills/skill_paths.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> folders_canonical_dir(fs::path const& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error || !fs::is_directory(canonical, error)) return std::nullopt;
    return canonical;
}

// Component by component, so "/a/skills-old" is not inside "/a/skills".
bool folders_is_below(fs::path const& inner, fs::path const& outer) {
    auto const [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_at != inner.end();
}

}  // namespace

std::vector<fs::path> known_skills_dirs(std::optional<std::string> const& project_root) {
    std::vector<fs::path> candidates;
    if (auto user = tavro_skills_dir_path()) candidates.push_back(std::move(*user));
    if (auto claude = claude_skills_dir_path()) candidates.push_back(std::move(*claude));
    if (auto project = default_project_dir()) candidates.push_back(*project / "skills");
    if (auto own = get_project_skills_dir(project_root)) candidates.emplace_back(*own);

    std::vector<fs::path> known;
    for (auto const& candidate : candidates) {
        auto canonical = folders_canonical_dir(candidate);
        if (canonical && std::find(known.begin(), known.end(), *canonical) == known.end())
            known.push_back(std::move(*canonical));
    }
    return known;
}

std::optional<fs::path> known_skill_dir_of(std::string_view slug, fs::path const& folder,
                                           std::optional<std::string> const& project_root) {
    auto wanted = folders_canonical_dir(folder);
    if (!wanted) return std::nullopt;
    for (auto const& skills_dir : known_skills_dirs(project_root)) {
        auto const found = resolve_skill_dir_path(skills_dir, slug);
        if (!found) continue;
        if (auto const canonical = folders_canonical_dir(*found); canonical && *canonical == *wanted) return wanted;
    }
    return std::nullopt;
}

bool is_below_known_skills_dir(fs::path const& path, std::optional<std::string> const& project_root) {
    std::error_code error;
    auto const canonical = fs::canonical(path, error);
    if (error) return false;
    auto const known = known_skills_dirs(project_root);
    return std::any_of(known.begin(), known.end(),
                       [&](fs::path const& skills_dir) { return folders_is_below(canonical, skills_dir); });
}

bool is_file_in_known_skills_dir(fs::path const& path, std::optional<std::string> const& project_root) {
    std::error_code error;
    auto const canonical = fs::canonical(path, error);
    if (error || !fs::is_regular_file(canonical, error)) return false;
    auto const known = known_skills_dirs(project_root);
    return std::any_of(known.begin(), known.end(),
                       [&](fs::path const& skills_dir) { return folders_is_below(canonical, skills_dir); });
}

}  // namespace tavro::skills
