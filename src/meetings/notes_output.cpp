/*
 * Builds the prompt for a notes pass and reads the model's answer back. build_notes_prompt asks
 * through kNotesInstruction for a fenced block, and parse_notes_output looks for that block, so
 * the keys named in kNotesInstruction, NotesBlock and its JsonRead must change together. Text that
 * does not match goes to notes_fallback and is kept as markdown. The to_json functions write the
 * parsed notes out again, with the key actionItems where the model's block has action_items.
 */
#include "meetings/notes_output.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tavro::meetings {

namespace {

constexpr std::string_view kFenceLabel = "```json";
constexpr std::string_view kFence = "```";

constexpr std::string_view kNotesInstruction =
    "Write concise markdown notes (short headers and bullet points). After the markdown, append a "
    "fenced ```json block with exactly this shape: {\"summary\": string, \"action_items\": string[], "
    "\"fields\": object}. Do not add commentary outside the notes and the JSON block.";

// What the model's block may hold. Missing and null are the same; other keys are passed over.
struct NotesBlock {
    std::optional<std::string> summary;
    // Kept as raw JSON so that action_item_to_text can accept strings and objects alike and drop
    // the rest one by one.
    std::optional<std::vector<nlohmann::json>> action_items;
    std::optional<std::map<std::string, nlohmann::json>> fields;
};

// A fence and its body, if present, stay in the markdown; only outer white space is lost.
ParsedNotes notes_fallback(std::string_view output) {
    return ParsedNotes{.markdown = unicode::trim(output), .structured = {}};
}

}  // namespace

}  // namespace tavro::meetings

// A specialization has to stand in a namespace that encloses the template, hence the break in
// tavro::meetings, and it must come before parse_notes_output, whose read_text<NotesBlock> uses
// it.
template <>
struct tavro::JsonRead<tavro::meetings::NotesBlock> {
    static Result<tavro::meetings::NotesBlock> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct NotesBlock");
        tavro::meetings::NotesBlock block{.summary = object.optional<std::string>("summary"),
                                          .action_items = object.optional<std::vector<nlohmann::json>>("action_items"),
                                          .fields = object.optional<std::map<std::string, nlohmann::json>>("fields")};
        return object.finish(std::move(block));
    }
};

namespace tavro::meetings {

bool StructuredNotes::operator==(StructuredNotes const& other) const {
    return summary == other.summary && action_items == other.action_items && fields == other.fields;
}

bool ParsedNotes::operator==(ParsedNotes const& other) const {
    return markdown == other.markdown && structured == other.structured;
}

void to_json(nlohmann::ordered_json& out, StructuredNotes const& notes) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // nlohmann::json and ordered_json are separate types, so each value crosses over as text. The
    // map hands the keys over sorted.
    for (auto const& [key, value] : notes.fields)
        fields[key] = nlohmann::ordered_json::parse(value.dump());
    out = nlohmann::ordered_json{{"summary", notes.summary}, {"actionItems", notes.action_items}, {"fields", fields}};
}

void to_json(nlohmann::ordered_json& out, ParsedNotes const& notes) {
    out = nlohmann::ordered_json{{"markdown", notes.markdown}, {"structured", notes.structured}};
}

std::string structured_notes_text(StructuredNotes const& notes) { return nlohmann::ordered_json(notes).dump(); }

std::string vocabulary_clause(std::vector<std::string> const& vocabulary) {
    std::string terms;
    for (auto const& term : vocabulary) {
        std::string trimmed = unicode::trim(term);
        // Skipped before the separator is added, so " alpha ", "" and "beta" give "alpha, beta".
        if (trimmed.empty()) continue;
        if (!terms.empty()) terms += ", ";
        terms += trimmed;
    }
    if (terms.empty()) return {};
    return "Preserve and correctly spell these domain terms when they occur: " + terms + ".";
}

std::string cleanup_directives(std::vector<std::string> const& vocabulary) {
    std::string directives(kCleanupDirectives);
    std::string clause = vocabulary_clause(vocabulary);
    if (!clause.empty()) directives += " " + clause;
    return directives;
}

std::string build_notes_prompt(std::string_view transcript, std::string_view focus,
                               std::vector<std::string> const& vocabulary) {
    std::string prompt = "You are taking structured notes from a meeting transcript.";
    prompt += "\n\n" + cleanup_directives(vocabulary);
    prompt += "\n\nNotes focus: " + unicode::trim(focus);
    prompt += "\n\n";
    prompt += kNotesInstruction;
    // The transcript comes last, so all that follows this heading is meeting text and needs no
    // closing mark.
    prompt += "\n\nTranscript:\n" + unicode::trim(transcript);
    return prompt;
}

std::optional<std::string> action_item_to_text(nlohmann::json const& item) {
    nlohmann::json const* text = nullptr;
    if (item.is_string()) {
        text = &item;
    } else if (item.is_object()) {
        // The first key that holds a string decides, even a blank one: a null title lets text be
        // tried, but a title of spaces ends the search and the item is dropped below.
        for (char const* key : {"title", "text", "description"}) {
            auto found = item.find(key);
            if (found != item.end() && found->is_string()) {
                text = &*found;
                break;
            }
        }
    }
    if (text == nullptr) return std::nullopt;
    std::string trimmed = unicode::trim(text->get_ref<std::string const&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

ParsedNotes parse_notes_output(std::string_view output) {
    // A block that the limit cuts through has no closing fence left, so such an answer becomes
    // markdown as a whole.
    if (output.size() > kNotesOutputLimit)
        output = output.substr(0, unicode::utf8_prefix_length(output, kNotesOutputLimit));
    std::size_t fence_start = output.find(kFenceLabel);
    if (fence_start == std::string_view::npos) return notes_fallback(output);
    // The rest of the label's line is skipped; the JSON is read from the next line on.
    std::size_t line_end = output.find('\n', fence_start);
    if (line_end == std::string_view::npos) return notes_fallback(output);
    std::size_t body_start = line_end + 1;
    // The first fence after the label's line ends the body, and what follows it counts as markdown
    // again.
    std::size_t closing = output.find(kFence, body_start);
    if (closing == std::string_view::npos) return notes_fallback(output);

    std::string before = unicode::trim(output.substr(0, fence_start));
    std::string after = unicode::trim(output.substr(closing + kFence.size()));
    std::string markdown = before;
    // "# A" before the block and "B" after it become "# A", a blank line and "B"; with nothing
    // before the block, no blank line is put in front.
    if (!after.empty()) markdown += (markdown.empty() ? "" : "\n\n") + after;

    auto block = read_text<NotesBlock>(unicode::trim(output.substr(body_start, closing - body_start)));
    // An unreadable block discards the split made above: the full text is returned, so the reader
    // still sees what the block held.
    if (!block) return notes_fallback(output);

    ParsedNotes notes{.markdown = std::move(markdown), .structured = {}};
    notes.structured.summary = block->summary.value_or("");
    if (block->action_items) {
        for (auto const& item : *block->action_items) {
            if (auto text = action_item_to_text(item)) notes.structured.action_items.push_back(std::move(*text));
        }
    }
    if (block->fields) notes.structured.fields = std::move(*block->fields);
    return notes;
}

}  // namespace tavro::meetings
