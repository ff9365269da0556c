/*
 * Cuts a prompt into sub-tasks by text rules and sorts sub-tasks into layers by their
 * dependencies. decompose first tries the prompt as a numbered list, then looks for a connective
 * between two clauses, and otherwise returns the whole prompt as one task. Pieces get fresh ids
 * and their own classification, and list items and "then" clauses are chained through depends_on.
 * dependency_layers reads those ids back to find what can run together. A rule that does not
 * clearly fit gives nothing, which hands the prompt to the next rule.
 */
#include "orchestrator/decomposer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "orchestrator/classifier.hpp"

namespace tavro::orchestrator {
namespace {

// Entries must be lower-case, because looks_like_clause compares them with a lowered word. Keep
// the array size equal to the number of words: a larger size would add empty entries, and the
// empty first word of a blank text would then count as a verb.
constexpr std::array<std::string_view, 51> kClauseVerbs{
    "search",    "scrape",   "find",    "write",     "create",  "read",    "delete",   "move",     "copy",
    "run",       "build",    "deploy",  "implement", "add",     "remove",  "update",   "fix",      "refactor",
    "test",      "check",    "list",    "show",      "get",     "set",     "make",     "help",     "explain",
    "summarize", "draft",    "review",  "analyze",   "compare", "fetch",   "download", "upload",   "install",
    "configure", "generate", "convert", "translate", "parse",   "compile", "debug",    "research", "look",
    "open",      "close",    "save",    "load",      "send",    "publish"};

constexpr std::array<std::string_view, 11> kReferenceWords{"it",    "its",   "they",  "them",  "this", "that",
                                                           "their", "these", "those", "above", "below"};

// Tried in list order, not by position in the prompt: "a, then b and then c" is cut at " and then
// " into "a, then b" and "c". The surrounding spaces keep a match from starting or ending inside a
// word.
constexpr std::array<std::string_view, 5> kSequentialConnectives{" and then ", ", then ", ". then ", ". after that, ",
                                                                 ". after that "};

template <std::size_t N>
bool decomposer_is_one_of(std::string_view word, std::array<std::string_view, N> const& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool contains_reference_word(std::string_view text) {
    std::string const lowered = unicode::to_lower(text);
    // Whole words are compared, so "item" does not count as "it". The words are looked up in the
    // lowered copy, which has to stay alive during the loop.
    for (auto word : unicode::alphanumeric_runs(lowered)) {
        if (decomposer_is_one_of(word, kReferenceWords)) return true;
    }
    return false;
}

// Lowering one ASCII byte never changes the length of the text, so offsets found this way can be
// used to cut the original prompt; full Unicode lowering could shift them.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case_at(std::string_view text, std::size_t at, std::string_view needle) {
    // The first test keeps the subtraction from wrapping around when `at` lies beyond the end.
    if (at > text.size() || text.size() - at < needle.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (ascii_lower(text[at + i]) != needle[i]) return false;
    }
    return true;
}

// `needle` is lower-case ASCII; only ASCII letters of `text` are compared without case.
std::optional<std::size_t> find_ignoring_ascii_case(std::string_view text, std::string_view needle,
                                                    std::size_t from = 0) {
    for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
        if (ascii_equal_ignoring_case_at(text, at, needle)) return at;
    }
    return std::nullopt;
}

SubTask new_subtask(std::string_view prompt, TaskClassification classification) {
    SubTask subtask;
    subtask.id = new_uuid_v4_string();
    subtask.prompt = std::string(prompt);
    subtask.classification = std::move(classification);
    return subtask;
}

struct Split {
    std::string left;
    std::string right;
};

std::optional<Split> split_at(std::string_view prompt, std::size_t at, std::size_t length) {
    // Both sides are trimmed before the check, so a connective with nothing but white space on one
    // side gives no split and the caller moves on to its next rule.
    Split split{unicode::trim(prompt.substr(0, at)), unicode::trim(prompt.substr(at + length))};
    if (split.left.empty() || split.right.empty()) return std::nullopt;
    return split;
}

// "12. text" or "3) text": the text after the mark, or none for any other line.
std::optional<std::string_view> item_text(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    // A line of digits alone, such as "2024", is no item. "2.5 GB" does pass as an item with the
    // text "5 GB", but the verb check in task_list_items then rejects the list.
    if (digits == 0 || digits == line.size() || (line[digits] != '.' && line[digits] != ')')) return std::nullopt;
    return line.substr(digits + 1);
}

std::optional<std::vector<std::string>> task_list_items(std::string_view prompt) {
    std::vector<std::string> items;
    std::size_t plain_before = 0;
    std::size_t start = 0;
    // The bound includes prompt.size() so that a last line without a newline, or an empty one
    // after a final newline, takes the same path; start then becomes size + 1 and the loop ends.
    while (start <= prompt.size()) {
        std::size_t end = prompt.find('\n', start);
        if (end == std::string_view::npos) end = prompt.size();
        std::string const line = unicode::trim(prompt.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (auto text = item_text(line)) {
            // `text` points into `line`, which dies with this pass, so the item is kept as its own
            // string.
            std::string trimmed = unicode::trim(*text);
            // A bare mark such as "3." is skipped and does not count towards the number of items.
            if (trimmed.empty()) continue;
            items.push_back(std::move(trimmed));
        } else if (items.empty()) {
            ++plain_before;
        } else {
            return std::nullopt;  // a plain line after the first item
        }
    }
    // Two to four items after at most two plain lines make a task list. Those leading lines are
    // not carried into the sub-tasks.
    if (items.size() < 2 || items.size() > 4 || plain_before >= 3) return std::nullopt;
    for (auto const& item : items) {
        // One unfit item turns down the whole list. An item that says "it" or "above" leans on
        // another item's text and would lose its meaning as a prompt of its own.
        if (!looks_like_clause(item) || contains_reference_word(item)) return std::nullopt;
    }
    return items;
}

std::vector<SubTask> two_subtasks(Split const& split, std::span<SkillRef const> skills, bool sequential) {
    std::vector<SubTask> subtasks;
    subtasks.push_back(new_subtask(split.left, classify(split.left, skills)));
    subtasks.push_back(new_subtask(split.right, classify(split.right, skills)));
    // The dependency puts the right half one layer after the left; without it dependency_layers
    // places both in layer 0, to run side by side.
    if (sequential) subtasks[1].depends_on.push_back(subtasks[0].id);
    return subtasks;
}

std::optional<std::vector<SubTask>> split_by_connectives(std::string_view prompt, std::span<SkillRef const> skills) {
    for (auto connective : kSequentialConnectives) {
        auto at = find_ignoring_ascii_case(prompt, connective);
        if (!at) continue;
        // No verb is required after a sequential connective, unlike after " and also " and " and "
        // below, which often join plain nouns: "bread and butter" must stay whole.
        if (auto split = split_at(prompt, *at, connective.size())) return two_subtasks(*split, skills, true);
    }
    constexpr std::string_view kAndAlso = " and also ";
    if (auto at = find_ignoring_ascii_case(prompt, kAndAlso)) {
        auto split = split_at(prompt, *at, kAndAlso.size());
        if (split && looks_like_clause(split->right)) return two_subtasks(*split, skills, false);
    }
    constexpr std::string_view kAnd = " and ";
    std::optional<std::size_t> at = find_ignoring_ascii_case(prompt, kAnd);
    // Skips each " and " that belongs to "and then" or "and also", as those were tried above. In
    // "run tests and also lint and build docs", "lint" is not a listed verb, so the first " and "
    // is passed over and the second splits off "build docs".
    while (at) {
        std::size_t const after = *at + kAnd.size();
        bool const joined = ascii_equal_ignoring_case_at(prompt, after, "then ") ||
                            ascii_equal_ignoring_case_at(prompt, after, "also ");
        if (!joined) break;
        at = find_ignoring_ascii_case(prompt, kAnd, *at + 1);
    }
    if (at) {
        // Just this one " and " is tried; when no listed verb follows it, later ones are not
        // looked at.
        auto split = split_at(prompt, *at, kAnd.size());
        if (split && looks_like_clause(split->right)) return two_subtasks(*split, skills, false);
    }
    return std::nullopt;
}

}  // namespace

bool looks_like_clause(std::string_view text) {
    std::string const lowered = unicode::to_lower(text);
    std::string_view const view = lowered;
    std::size_t start = 0;
    // next_scalar moves `next` past one whole character, so `start` and `end` stay on character
    // boundaries even for multi-byte white space.
    while (start < view.size()) {
        std::size_t next = start;
        if (!unicode::is_white_space(unicode::next_scalar(view, next))) break;
        start = next;
    }
    std::size_t end = start;
    while (end < view.size()) {
        std::size_t next = end;
        if (unicode::is_white_space(unicode::next_scalar(view, next))) break;
        end = next;
    }
    return decomposer_is_one_of(view.substr(start, end - start), kClauseVerbs);
}

std::vector<SubTask> decompose(std::string_view prompt, TaskClassification const& classification,
                               std::span<SkillRef const> installed_skills) {
    // A prompt classified as skill_execution is kept whole, whatever lists or connectives it
    // contains.
    if (classification.task_type != "skill_execution") {
        if (auto items = task_list_items(prompt)) {
            std::vector<SubTask> subtasks;
            for (auto const& item : *items) {
                subtasks.push_back(new_subtask(item, classify(item, installed_skills)));
                // Each item waits for the one before it, so three items end up in layers 0, 1 and
                // 2.
                if (subtasks.size() > 1) subtasks.back().depends_on.push_back(subtasks[subtasks.size() - 2].id);
            }
            return subtasks;
        }
        if (auto split = split_by_connectives(prompt, installed_skills)) return std::move(*split);
    }
    std::vector<SubTask> single;
    single.push_back(new_subtask(prompt, classification));
    return single;
}

std::vector<std::vector<SubTask const*>> dependency_layers(std::span<SubTask const> subtasks) {
    if (subtasks.empty()) return {};
    std::map<std::string, std::size_t, std::less<>> depth_of;
    std::size_t deepest = 0;
    // Repeats passes over the input until one places nothing, which also ends the loop for cycles
    // and unknown ids. With A free, B after A, and C after A and B, the depths are 0, 1 and 2; in
    // that input order one pass places all three and a second finds nothing to do.
    for (bool assigned = true; assigned;) {
        assigned = false;
        for (auto const& subtask : subtasks) {
            if (depth_of.contains(subtask.id)) continue;
            std::size_t depth = 0;
            bool ready = true;
            for (auto const& dependency : subtask.depends_on) {
                auto found = depth_of.find(dependency);
                if (found == depth_of.end()) {
                    ready = false;
                    break;
                }
                // One more than the deepest dependency, so a sub-task never shares a layer with
                // something it waits for.
                depth = std::max(depth, found->second + 1);
            }
            if (!ready) continue;
            depth_of.emplace(subtask.id, depth);
            deepest = std::max(deepest, depth);
            assigned = true;
        }
    }
    std::vector<std::vector<SubTask const*>> layers(deepest + 1);
    // A second walk over the input, rather than over the map sorted by id, keeps the input order
    // within each layer.
    for (auto const& subtask : subtasks) {
        if (auto found = depth_of.find(subtask.id); found != depth_of.end()) layers[found->second].push_back(&subtask);
    }
    return layers;
}

}  // namespace tavro::orchestrator
