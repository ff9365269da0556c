#pragma once
// Both sides of one notes request: the prompt built from a transcript, a focus and the user's
// vocabulary, and the parser that splits the model's answer (Markdown, then one fenced JSON block)
// into notes. The editing directives and the vocabulary sentence are shared with the dictation
// prompts. Pure functions, safe from any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::meetings {

struct StructuredNotes {
    std::string summary;
    std::vector<std::string> action_items;
    std::map<std::string, nlohmann::json> fields;  // byte order of UTF-8 keys is code-point order

    bool operator==(StructuredNotes const& other) const;
};

struct ParsedNotes {
    std::string markdown;
    StructuredNotes structured;

    bool operator==(ParsedNotes const& other) const;
};

// {"summary", "actionItems", "fields"} in that order.
void to_json(nlohmann::ordered_json& out, StructuredNotes const& notes);
// {"markdown", "structured"}.
void to_json(nlohmann::ordered_json& out, ParsedNotes const& notes);
// The stored copy: compact, no spaces.
std::string structured_notes_text(StructuredNotes const& notes);

inline constexpr std::string_view kCleanupDirectives =
    "Remove filler words and false starts, fix punctuation and capitalization, and keep the "
    "speaker's meaning and wording intact. Do not invent content.";

// Empty when no term is left after trimming.
std::string vocabulary_clause(std::vector<std::string> const& vocabulary);
std::string cleanup_directives(std::vector<std::string> const& vocabulary);
std::string build_notes_prompt(std::string_view transcript, std::string_view focus,
                               std::vector<std::string> const& vocabulary);

// The most of an answer read: the agent runtime's frame limit and the chat reader's kept body, the
// bounds of the replies the answer comes from.
inline constexpr std::size_t kNotesOutputLimit = std::size_t{8} * 1024 * 1024;

// Never fails: an answer without a valid block is all Markdown. Only the answer's first
// kNotesOutputLimit bytes are read, cut back to a whole UTF-8 character; the rest is dropped.
ParsedNotes parse_notes_output(std::string_view output);
std::optional<std::string> action_item_to_text(nlohmann::json const& item);

}  // namespace tavro::meetings
