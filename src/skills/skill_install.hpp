#pragma once
// Installing a skill folder from a bundle: the new tree is written into a hidden staging folder,
// swapped in with one rename, and the user's own files (".env", config, logs, caches, old scripts
// the bundle dropped) are moved back from the hidden backup of the old tree; every failure before
// the swap puts the old folder back. Also the payload listing and the install-failure log.
// Blocking (file system); the commands are direct ones.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::skills {

struct ExtraFile {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> content_b64;
};

// Leading "./" removed (repeatedly), backslashes as "/".
std::string normalize_bundle_path(std::string_view path);
bool is_user_state_path(std::string_view normalized);
// The page's "extra_files" argument: absent means none.
Result<std::vector<ExtraFile>> read_extra_files(std::optional<std::string> const& extra_files);
std::set<std::string> bundle_managed_paths(std::vector<ExtraFile> const& files, bool with_sync_state);

// "." + slug + "." + label + "." + pid + "-" + nanoseconds + "-" + attempt, the first that does not exist.
Result<std::filesystem::path> unique_temp_path(std::filesystem::path const& parent, std::string_view slug,
                                               std::string_view label);
// The whole folder: "SKILL.md", the files in order (paths that are absolute or hold ".." refused,
// user-state paths skipped), then the sync state when given.
Result<void> write_skill_tree(std::filesystem::path const& folder, std::string_view skill_md,
                              std::vector<ExtraFile> const& files, std::optional<std::string> const& sync_state_json);

// The commands.
Result<std::string> install_skill(std::string const& skills_dir, std::string const& slug, std::string const& content,
                                  std::optional<std::string> const& extra_files,
                                  std::optional<std::string> const& sync_state_json);
Result<nlohmann::ordered_json> list_skill_payload_files(std::string const& skills_dir, std::string const& slug);
Result<void> log_skill_install_failure(std::string const& log_path, std::string const& slug, std::string const& phase,
                                       std::vector<std::string> const& missing_files);

}  // namespace tavro::skills

template <>
struct tavro::JsonRead<tavro::skills::ExtraFile> {
    static Result<tavro::skills::ExtraFile> read(nlohmann::json const& value, ReadContext& context);
};
