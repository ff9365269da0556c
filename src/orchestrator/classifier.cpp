#include "orchestrator/classifier.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace tavro::orchestrator {
namespace {

constexpr std::array<std::string_view, 58> kCodeWords{
    "function",    "class",       "implement", "write code",  "script",    "compile",   "debug",       "refactor",
    "bug",         "stack trace", "variable",  "method",      "algorithm", "syntax",    "module",      "package",
    "dependency",  "endpoint",    "database",  "query",       "schema",    "migration", "deploy",      "lint",
    "type check",  "async",       "await",     "promise",     "callback",  "struct",    "enum",        "trait",
    "interface",   "generic",     "template",  "regex",       "parse",     "serialize", "deserialize", "docker",
    "kubernetes",  "ci/cd",       "pipeline",  "git",         "commit",    "branch",    "merge",       "pull request",
    "code review", "code",        "coding",    "programming", "compiler",  "runtime",   "typescript",  "javascript",
    "python",      "rust"};

constexpr std::array<std::string_view, 25> kFilePhrases{
    "read file",       "read the file",      "write file",       "write to file",      "write a file",
    "create file",     "create a file",      "delete file",      "delete the file",    "rename file",
    "rename the file", "move file",          "move the file",    "copy file",          "copy the file",
    "list directory",  "list the directory", "create directory", "create a directory", "file system",
    "file path",       "file contents",      "save to file",     "open file",          "open the file"};

constexpr std::array<std::string_view, 41> kResearchPhrases{"use publisher",
                                                            "use publishers",
                                                            "use the publisher",
                                                            "use the publishers",
                                                            "use any publisher",
                                                            "use any of the publisher",
                                                            "use any of the publishers",
                                                            "with publisher",
                                                            "with publishers",
                                                            "using publisher",
                                                            "using publishers",
                                                            "via publisher",
                                                            "via publishers",
                                                            "search for",
                                                            "search the",
                                                            "look up",
                                                            "find out",
                                                            "tell me about",
                                                            "what happened",
                                                            "explain",
                                                            "research",
                                                            "summarize",
                                                            "definition",
                                                            "how does",
                                                            "compare",
                                                            "difference between",
                                                            "pros and cons",
                                                            "best practice",
                                                            "documentation",
                                                            "tutorial",
                                                            "guide",
                                                            "latest",
                                                            "current",
                                                            "recent",
                                                            "news",
                                                            "developments",
                                                            "trends",
                                                            "update on",
                                                            "updates on",
                                                            "what are the",
                                                            "what is the latest"};

constexpr std::array<std::string_view, 14> kDocumentWords{
    "draft",    "document",     "report",    "essay",   "email",  "letter",    "memo",
    "proposal", "presentation", "blog post", "article", "readme", "changelog", "release notes"};

bool is_ascii_alphanumeric_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_code_word_byte(char c) { return is_ascii_alphanumeric_byte(c) || c == '-'; }

// Every occurrence from left to right, resuming one byte after a rejected one; an occurrence
// counts when neither neighbour is a word byte. The end of a non-empty text is never a start.
template <class IsWordByte>
bool has_bounded_occurrence(std::string_view text, std::string_view keyword, IsWordByte is_word_byte) {
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t const at = text.find(keyword, from);
        if (at == std::string_view::npos) return false;
        if (!text.empty() && at == text.size()) return false;
        bool const before_ok = at == 0 || !is_word_byte(text[at - 1]);
        std::size_t const end = at + keyword.size();
        bool const after_ok = end >= text.size() || !is_word_byte(text[end]);
        if (before_ok && after_ok) return true;
        from = at + 1;
    }
    return false;
}

bool contains_code_word(std::string_view lowered, std::string_view word) {
    if (word.find(' ') != std::string_view::npos) return lowered.find(word) != std::string_view::npos;
    return has_bounded_occurrence(lowered, word, is_code_word_byte);
}

template <std::size_t N>
bool any_keyword(std::string_view lowered, std::array<std::string_view, N> const& keywords) {
    for (auto keyword : keywords) {
        if (contains_keyword(lowered, keyword)) return true;
    }
    return false;
}

// The flags and complexity of each type.
struct TypeTraits {
    std::string_view type;
    bool requires_tools;
    bool requires_file_access;
    TaskComplexity complexity;
};

constexpr std::array<TypeTraits, 6> kTypeTraits{{
    {"skill_execution", true, false, TaskComplexity::Simple},
    {"code_generation", true, true, TaskComplexity::Moderate},
    {"file_operations", true, true, TaskComplexity::Simple},
    {"research", true, false, TaskComplexity::Simple},
    {"document_generation", false, false, TaskComplexity::Moderate},
    {"general_chat", false, false, TaskComplexity::Simple},
}};

TaskClassification classification_of(std::string_view type) {
    TaskClassification c;
    c.task_type = std::string(type);
    for (auto const& traits : kTypeTraits) {
        if (traits.type != type) continue;
        c.requires_tools = traits.requires_tools;
        c.requires_file_access = traits.requires_file_access;
        c.complexity = traits.complexity;
    }
    return c;
}

std::string_view task_type_of(std::string_view prompt, std::string_view lowered) {
    // The two markers are tested on the prompt as written, not lowered.
    if (prompt.find("<skill-invocation") != std::string_view::npos) return "skill_execution";
    if (prompt.find("```") != std::string_view::npos) return "code_generation";
    for (auto word : kCodeWords) {
        if (contains_code_word(lowered, word)) return "code_generation";
    }
    if (any_keyword(lowered, kFilePhrases)) return "file_operations";
    if (any_keyword(lowered, kResearchPhrases)) return "research";
    if (any_keyword(lowered, kDocumentWords)) return "document_generation";
    return "general_chat";
}

}  // namespace

bool contains_keyword(std::string_view text, std::string_view keyword) {
    if (keyword.find(' ') != std::string_view::npos) return text.find(keyword) != std::string_view::npos;
    if (keyword.size() > text.size()) return false;
    return has_bounded_occurrence(text, keyword, is_ascii_alphanumeric_byte);
}

std::vector<std::string> select_relevant_skills(std::string_view lowered_prompt,
                                                std::span<SkillRef const> installed_skills) {
    std::vector<std::string> slugs;
    for (auto const& skill : installed_skills) {
        bool relevant = contains_keyword(lowered_prompt, unicode::to_lower(skill.name));
        for (std::size_t i = 0; !relevant && i < skill.tags.size(); ++i)
            relevant = contains_keyword(lowered_prompt, unicode::to_lower(skill.tags[i]));
        if (!relevant) relevant = contains_keyword(lowered_prompt, unicode::to_lower(skill.slug));
        if (relevant) slugs.push_back(skill.slug);
    }
    return slugs;
}

std::vector<std::string> select_meeting_skills(std::span<SkillRef const> skills) {
    static constexpr std::array<std::string_view, 4> kMeetingTags = {"meeting", "meetings", "meeting-mode",
                                                                     "meeting_mode"};
    std::vector<std::string> slugs;
    for (auto const& skill : skills) {
        bool const tagged = std::ranges::any_of(skill.tags, [](std::string const& tag) {
            return std::ranges::find(kMeetingTags, unicode::to_lower(unicode::trim(tag))) != kMeetingTags.end();
        });
        if (tagged) slugs.push_back(skill.slug);
    }
    return slugs;
}

TaskClassification classify(std::string_view prompt, std::span<SkillRef const> installed_skills) {
    std::string const lowered = unicode::to_lower(prompt);
    auto classification = classification_of(task_type_of(prompt, lowered));
    classification.relevant_skills = select_relevant_skills(lowered, installed_skills);
    return classification;
}

}  // namespace tavro::orchestrator
