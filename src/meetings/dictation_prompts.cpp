/*
 * Joins fixed directions, the vocabulary wording from the notes code and the trimmed user text
 * into one prompt, with the user's text last in both cases.
 */
#include "meetings/dictation_prompts.hpp"

#include "core/unicode.hpp"
#include "meetings/notes_output.hpp"

namespace tavro::meetings {

std::string build_cleanup_prompt(std::string_view text, std::vector<std::string> const& vocabulary) {
    // The commands return the model's answer unchanged, so any preamble would end up in the
    // cleaned text.
    return cleanup_directives(vocabulary) +
           "\n\nReturn only the cleaned text with no preamble or commentary.\n\nText:\n" + unicode::trim(text);
}

std::string build_transform_prompt(std::string_view selection, std::string_view instruction,
                                   std::vector<std::string> const& vocabulary) {
    // Only the vocabulary sentence: a rewrite must not be told to drop filler words.
    std::string clause = vocabulary_clause(vocabulary);
    // The line break belongs to the clause: without a clause both are left out, and the first
    // paragraph ends after "commentary."
    return "Apply this instruction to the selected text and return only the rewritten text with no preamble or "
           "commentary." +
           (clause.empty() ? std::string() : "\n" + clause) + "\n\nInstruction: " + unicode::trim(instruction) +
           "\n\nSelected text:\n" + unicode::trim(selection);
}

}  // namespace tavro::meetings
