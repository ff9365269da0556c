#pragma once
// The skills of a skills directory and what the page reads from them: the listing (top level,
// then one group level), a skill's "SKILL.md" and the files it refers to. A path taken from a
// skill's text stays inside that skill: it must be relative without "..", and its canonical form
// must lie inside the skill folder's canonical form, so a link that points outside is refused.
// Blocking (file system); the commands are direct ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::skills {

inline constexpr std::string_view kEscapesSkillDir = "Resolved skill-relative path escapes the skill directory";

// The skill folder joined with `relative`; "Invalid skill-relative path (must be relative, no ..): {}".
Result<std::filesystem::path> resolve_relative_skill_path(std::filesystem::path const& skill_dir,
                                                          std::string_view relative);
// The candidate's canonical path when it lies inside the canonical skill folder (compared
// component by component), else an error.
Result<std::filesystem::path> canonicalize_within_skill_dir(std::filesystem::path const& skill_dir,
                                                            std::filesystem::path const& candidate);
// Whether an existing path lies inside the skill folder once both are canonical.
bool is_within_skill_dir(std::filesystem::path const& skill_dir, std::filesystem::path const& candidate);
// The largest skill file read: SKILL.md and the files it refers to.
inline constexpr std::uint64_t kMaxSkillFileBytes = 10'485'760;

// The file's whole bytes: a regular file only, opened without blocking (a FIFO is refused at once),
// at most kMaxSkillFileBytes, also when it grows while read. The error text is the system's, "Is a
// directory (os error 21)", "not a regular file" or "file is larger than 10485760 bytes".
Result<std::string> read_file_bytes(std::filesystem::path const& file);
// The skill's "SKILL.md" as UTF-8 text, read only when it lies inside its folder.
Result<std::string> read_skill_md(std::filesystem::path const& skill_dir);

// The commands.
Result<std::vector<std::string>> list_skill_dirs(std::string const& skills_dir);
Result<std::optional<std::string>> read_skill_content(std::string const& skills_dir, std::string const& slug);
std::optional<std::string> resolve_skill_path(std::string const& skills_dir, std::string const& slug);
Result<std::optional<std::string>> read_skill_file(std::string const& skills_dir, std::string const& slug,
                                                   std::string const& relative_path);
Result<std::optional<std::string>> read_skill_file_b64(std::string const& skills_dir, std::string const& slug,
                                                       std::string const& relative_path);

}  // namespace tavro::skills
