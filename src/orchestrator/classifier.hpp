#pragma once
// What kind of task a prompt asks for, by fixed keyword lists tried in a fixed order; no model is
// asked. Pure functions, safe from any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/types.hpp"

namespace tavro::orchestrator {

// The type, flags, complexity and the installed skills the prompt mentions. Never fails.
TaskClassification classify(std::string_view prompt, std::span<SkillRef const> installed_skills);

// Whole-word test on an already lower-cased text: an occurrence counts when the bytes around it
// are not ASCII letters or digits (every other byte, non-ASCII included, is a boundary). A keyword
// with a space is a plain substring test.
bool contains_keyword(std::string_view text, std::string_view keyword);

// The slugs (unchanged) of the skills whose name, a tag or the slug, lower-cased, is a keyword of
// the lowered prompt; in the installed list's order.
std::vector<std::string> select_relevant_skills(std::string_view lowered_prompt,
                                                std::span<SkillRef const> installed_skills);

// The slugs of the skills tagged for meetings ("meeting", "meetings", "meeting-mode",
// "meeting_mode", after trimming and lower-casing), in the given order; duplicates kept.
std::vector<std::string> select_meeting_skills(std::span<SkillRef const> skills);

}  // namespace tavro::orchestrator
