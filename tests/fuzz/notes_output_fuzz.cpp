// A model's answer split into notes: never fails, an answer without a readable block is all its
// Markdown, and notes written back as an answer (Markdown, then the fenced block) read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "meetings/notes_output.hpp"

namespace {

using namespace tavro;
using namespace tavro::meetings;

// The block as the model is asked to write it.
std::string block_text(StructuredNotes const& notes) {
    nlohmann::json fields = nlohmann::json::object();
    for (auto const& [key, value] : notes.fields)
        fields[key] = value;
    return nlohmann::json{{"summary", notes.summary}, {"action_items", notes.action_items}, {"fields", fields}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    auto const notes = parse_notes_output(input);
    ParsedNotes const fallback{.markdown = unicode::trim(input), .structured = {}};

    FUZZ_CHECK(notes.markdown == unicode::trim(notes.markdown), notes.markdown);
    if (input.find("```json") == std::string_view::npos) FUZZ_CHECK(notes == fallback, input);
    for (auto const& item : notes.structured.action_items)
        FUZZ_CHECK(!item.empty() && item == unicode::trim(item), item);
    // The stored copy is JSON of the three members.
    auto const stored = parse_strict(structured_notes_text(notes.structured));
    FUZZ_CHECK(stored && stored->root().size() == 3, input);
    if (notes == fallback) return 0;

    // A block was read: the Markdown left is what stood around it, so the block's fence is gone.
    FUZZ_CHECK(notes.markdown.size() < fallback.markdown.size(), input);
    auto const block = block_text(notes.structured);
    if (notes.markdown.find("```") != std::string::npos || block.find("```") != std::string::npos) return 0;
    auto const answer = notes.markdown + "\n\n```json\n" + block + "\n```\n";
    auto const again = parse_notes_output(answer);
    FUZZ_CHECK(again == notes, answer);
    return 0;
}
