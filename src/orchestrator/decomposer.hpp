#pragma once
// Splits one prompt into sub-tasks when the user plainly asked for several things (a short
// numbered list of instructions, or two clauses joined by a connective), and orders sub-tasks
// into layers that can run side by side. No model is asked. Pure functions (ids are random),
// safe from any thread.
#include <span>
#include <string_view>
#include <vector>

#include "orchestrator/types.hpp"

namespace tavro::orchestrator {

// One to four sub-tasks, each with a new v4 id; pieces of a split prompt are classified anew,
// a single task keeps `classification`. Never fails.
std::vector<SubTask> decompose(std::string_view prompt, TaskClassification const& classification,
                               std::span<SkillRef const> installed_skills);

// Whether the text's first white-space-separated word, lower-cased, is an instruction verb.
// Punctuation belongs to the word: "Fix," is not a clause start.
bool looks_like_clause(std::string_view text);

// Layer 0 holds the sub-tasks without dependencies, layer n those whose deepest dependency is in
// layer n - 1; input order within a layer. Sub-tasks with an unknown dependency, in a cycle or
// depending on such ones are in no layer. No sub-tasks: no layers; none placed: one empty layer.
// The pointers refer into `subtasks`.
std::vector<std::vector<SubTask const*>> dependency_layers(std::span<SubTask const> subtasks);

}  // namespace tavro::orchestrator
