#pragma once
// Where skills live and how a slug finds its folder: the user, Claude Code, default-project and
// authoring skills directories, a project's own skills folder, its ".tavro/config.json" and its
// ".claude/skills" link, and the canonical text of a project root that thread selections share.
//
// Nothing is cached: every call reads the environment and the disk afresh. Everything here blocks
// on the file system; the commands are direct ones.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro::skills {

inline constexpr std::string_view kSkillFileName = "SKILL.md";

// A path as the page gets it: its bytes, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);
// Follows links; a dangling link does not exist.
bool path_exists(std::filesystem::path const& path);

// "Invalid skill slug: {}" unless the slug is non-empty, not "." or "..", and holds no white space,
// control character, "/" or backslash.
Result<void> validate_skill_slug(std::string_view slug);
// Names that can never be one entry of a skills directory: empty, ".", "..", or holding "/", "\"
// or NUL. Renames, removals and lookups refuse them.
bool is_unsafe_skill_name(std::string_view name);

// The "SKILL.md" of a slug: top level first, then each split at an inner hyphen as group and name.
std::optional<std::filesystem::path> resolve_skill_file_path(std::filesystem::path const& skills_dir,
                                                             std::string_view slug);
std::optional<std::filesystem::path> resolve_skill_dir_path(std::filesystem::path const& skills_dir,
                                                            std::string_view slug);

// "Could not determine home directory" when neither HOME nor the password database has one.
Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> tavro_skills_dir_path();
Result<std::filesystem::path> claude_skills_dir_path();
Result<std::filesystem::path> default_project_dir();

// The trimmed root, made absolute against the working folder and canonical when it exists.
std::optional<std::filesystem::path> normalize_project_root(std::string_view root);
// The normalized root's ".tavro"; "Invalid project root", "Project root is not a directory".
Result<std::filesystem::path> project_tavro_dir(std::string_view root);

// The commands.
Result<std::string> get_tavro_skills_dir();
Result<std::string> get_claude_skills_dir();
Result<std::string> get_default_project_dir();
Result<std::string> get_tavro_skill_authoring_dir();
std::optional<std::string> get_project_skills_dir(std::optional<std::string> const& project_root);
Result<std::optional<std::string>> read_project_config(std::string const& project_root);
// Pretty-printed (two spaces, keys in byte order, final line feed) through a file replacement, so
// a crash never leaves half a file.
Result<void> write_project_config(std::string const& project_root, std::string const& config);
Result<void> clear_project_config(std::string const& project_root);
Result<void> create_skills_symlink(std::string const& project_root);

}  // namespace tavro::skills
