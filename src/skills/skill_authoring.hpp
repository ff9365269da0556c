#pragma once
// New skills (the scaffold of a blank skill, or a generated bundle written aside and put in place
// with one rename), renaming a skill folder and removing one. Names that can never be one entry
// of the skills directory are refused, and a rename onto an existing folder deletes the source
// only when both folders are copies of the same upstream skill.
// Blocking (file system); the commands are direct ones.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tavro::skills {

// The scaffold's texts.
std::string scaffold_skill_md(std::string const& slug, std::string const& name,
                              std::optional<std::string> const& description);
std::string scaffold_template_md(std::string const& name);
std::string scaffold_sample_md(std::string const& name);
std::string scaffold_validate_sh();

// Whether two skill folders are copies of the same upstream skill: both carry a readable
// ".tavro-sync.json" with the same source and source URL.
bool same_upstream_skill(std::filesystem::path const& first, std::filesystem::path const& second);

// The commands.
Result<std::string> create_skill_folder(std::string const& skills_dir, std::string const& slug, std::string const& name,
                                        std::optional<std::string> const& description);
Result<std::string> create_skill_bundle_folder(std::string const& skills_dir, std::string const& slug,
                                               std::string const& content,
                                               std::optional<std::string> const& extra_files);
Result<std::string> rename_skill_dir(std::string const& skills_dir, std::string const& old_dir_name,
                                     std::string const& new_dir_name);
Result<void> remove_skill(std::string const& skills_dir, std::string const& slug);

}  // namespace tavro::skills
