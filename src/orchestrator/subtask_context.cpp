/*
 * Gives a sub-task the outcomes of the work it builds on. The dependency walk yields ids nearest
 * first, the picking loop keeps the first usable results within the caller's limits, and the last
 * loop appends them backwards to a copy of the history. With no dependencies or no results, that
 * copy is returned as it is.
 */
#include "orchestrator/subtask_context.hpp"

#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include "core/unicode.hpp"

namespace tavro::orchestrator {
namespace {

constexpr std::size_t kLabelScalars = 160;

std::vector<std::string> transitive_dependencies(SubTask const& subtask,
                                                 std::map<std::string, SubTask> const& subtasks_by_id) {
    std::deque<std::string> queue(subtask.depends_on.begin(), subtask.depends_on.end());
    std::set<std::string> seen;
    std::vector<std::string> collected;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        // Ids are marked when taken off the queue, so one id may wait there twice but is expanded
        // once, and a dependency cycle still ends.
        if (!seen.insert(id).second) continue;
        // An id without a known sub-task has nothing to expand but is still collected, since a
        // result may exist under it.
        if (auto const found = subtasks_by_id.find(id); found != subtasks_by_id.end())
            queue.insert(queue.end(), found->second.depends_on.begin(), found->second.depends_on.end());
        collected.push_back(std::move(id));
    }
    return collected;
}

std::string one_line_label(std::string label) {
    for (char& c : label)
        if (c == '\n') c = ' ';
    // The ellipsis is extra: a label of 200 scalars becomes 160 plus the mark.
    if (unicode::count_scalars(label) > kLabelScalars) return unicode::cut_to_scalars(label, kLabelScalars) + "\u2026";
    return label;
}

}  // namespace

std::vector<nlohmann::json> inject_dependency_results(std::vector<nlohmann::json> const& history,
                                                      SubTask const& subtask,
                                                      std::map<std::string, SubTask> const& subtasks_by_id,
                                                      std::map<std::string, std::string> const& results,
                                                      std::size_t max_results, std::size_t max_result_bytes) {
    std::vector<nlohmann::json> out = history;
    auto const dependencies = transitive_dependencies(subtask, subtasks_by_id);
    if (dependencies.empty() || results.empty()) return out;

    std::vector<std::pair<std::string, std::string>> picked;  // label, text
    for (auto const& id : dependencies) {
        if (picked.size() >= max_results) break;
        auto const result = results.find(id);
        // Skipped entries use up no place: with a limit of 2 and the results blank, A, B, both A
        // and B are picked.
        if (result == results.end() || unicode::is_blank(result->second)) continue;
        auto const producer = subtasks_by_id.find(id);
        std::string label = producer == subtasks_by_id.end() ? "(unknown sub-task)" : producer->second.prompt;
        std::string text = result->second;
        // The marker comes on top of the limit, so a cut text ends up slightly longer than it.
        if (text.size() > max_result_bytes)
            text = unicode::cut_to_bytes(text, max_result_bytes) + "\n[\u2026truncated\u2026]";
        picked.emplace_back(std::move(label), std::move(text));
    }
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
        out.push_back(nlohmann::json{
            {"role", "assistant"},
            {"content", "[Sub-task result from \"" + one_line_label(std::move(it->first)) + "\"]:\n" + it->second}});
    }
    return out;
}

}  // namespace tavro::orchestrator
