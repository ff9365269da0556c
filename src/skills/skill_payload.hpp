#pragma once
// After an install: are the files that a skill's "SKILL.md" refers to (its links, and the script
// and data names in backticks inside its fenced blocks) really in the folder? A shipped
// "config.example.json" stands in for a "config.json" the user makes, and references into the
// user's state, logs, caches or home are never required. A reference counts as present only when
// it lies inside the skill folder once both are canonical.
// Blocking (file system); the command is a direct one.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::skills {

// Every distinct reference, in the order first found: links first, then the fenced code spans.
std::vector<std::string> skill_md_references(std::string_view skill_md);

// The command: the references found missing, in order.
Result<std::vector<std::string>> validate_skill_payload(std::string const& skills_dir, std::string const& slug);

}  // namespace tavro::skills
