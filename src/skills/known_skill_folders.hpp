#pragma once
// The skills folders whose programs may run with the skill API key: the user skills folder, the
// Claude Code skills folder, the authoring folder and, when the page names its open project, that
// project's own "skills" folder. A model can write files anywhere it can run a shell, so a folder
// counts as a skill's only when it is the one the slug finds in one of these, never by its name.
//
// Blocking (file system); every call reads the environment and the disk afresh. Safe from any
// thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::skills {

// The canonical folders, in the order above, each once; a folder that does not exist (or cannot be
// worked out without a home folder) is left out. `project_root` is used exactly as the page sent it.
std::vector<std::filesystem::path> known_skills_dirs(std::optional<std::string> const& project_root);

// The canonical folder of the slug's skill (`resolve_skill_dir_path` in a known skills folder) that
// `folder` canonically is; none when it is no such folder.
std::optional<std::filesystem::path> known_skill_dir_of(std::string_view slug, std::filesystem::path const& folder,
                                                        std::optional<std::string> const& project_root);

// Whether `path` resolves to something below one of the known skills folders, whatever its type.
bool is_below_known_skills_dir(std::filesystem::path const& path, std::optional<std::string> const& project_root);
// Whether `path` resolves to a regular file below one of the known skills folders.
bool is_file_in_known_skills_dir(std::filesystem::path const& path, std::optional<std::string> const& project_root);

}  // namespace tavro::skills
