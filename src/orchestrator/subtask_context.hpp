#pragma once
// What a sub-task of a plan sees of the sub-tasks it depends on: their results, appended to the
// history as assistant messages right before its own prompt. Pure; safe from any thread.
#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>
#include "orchestrator/types.hpp"

namespace tavro::orchestrator {

inline constexpr std::size_t kMaxDependencyResults = 5;
inline constexpr std::size_t kMaxDependencyResultBytes = 4096;

// A copy of `history` followed by the results of the sub-task's direct and indirect dependencies,
// breadth first, each once: at most `max_results` non-blank results, each cut to `max_result_bytes`
// on a character boundary, labelled with the producing sub-task's prompt (one line, at most 160
// characters). The first direct dependency's entry comes last.
std::vector<nlohmann::json> inject_dependency_results(std::vector<nlohmann::json> const& history,
                                                      SubTask const& subtask,
                                                      std::map<std::string, SubTask> const& subtasks_by_id,
                                                      std::map<std::string, std::string> const& results,
                                                      std::size_t max_results, std::size_t max_result_bytes);

}  // namespace tavro::orchestrator
