/*
 * Cuts, summarises and folds long transcripts, with generate_notes as the way in. Text within the
 * budget goes straight through generate_notes_single; longer text passes through
 * chunk_transcript_by_chars, one model call per chunk, collect_resilient_partials and then
 * reduce_partials, which joins the partial notes into new input and sends it through the same
 * cutter until it fits. finalize_reduce closes that loop and still gives notes when the model
 * fails there. Nothing is kept between calls: the settings travel in a NotesPass held by
 * reference, so it must outlive the awaited work.
 */
#include "meetings/notes_generation.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

namespace {

// The byte length of the first `scalars` scalars of `text`.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t scalars) {
    // A text with fewer scalars gives its whole length, so the result can go straight to substr.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < scalars && offset < text.size(); ++i)
        unicode::next_scalar(text, offset);
    return offset;
}

std::string structured_fields_text(std::map<std::string, nlohmann::json> const& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (auto const& [key, value] : fields)
        object[key] = value;
    return object.dump();  // nlohmann::json keeps its keys sorted
}

}  // namespace

std::string reduce_focus(std::string_view focus) {
    return "This meeting was very long; the input below is an ordered list of section summaries from earlier "
           "passes. Produce ONE coherent set of meeting notes that subsumes them. " +
           unicode::trim(focus);
}

Result<std::vector<std::string>> chunk_transcript_by_chars(std::string_view text, std::size_t budget) {
    // With a zero budget scalar_prefix_bytes would return 0 below, and the loop that cuts long
    // lines would never end.
    if (budget == 0) return fail(ErrorKind::InvalidInput, "transcript budget must be > 0");
    std::vector<std::string> chunks;
    std::string current;
    std::size_t current_scalars = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t const line_scalars = unicode::count_scalars(line);
        if (line_scalars <= budget) {
            // The 1 is the newline that would join the line to the chunk. With a budget of 5, the
            // lines ab, cd and efg give one chunk of ab and cd (2 + 1 + 2 = 5) and one of efg,
            // since 5 + 1 + 3 = 9 is over.
            if (!current.empty() && current_scalars + 1 + line_scalars > budget) {
                chunks.push_back(std::exchange(current, std::string(line)));
                current_scalars = line_scalars;
            } else if (!current.empty()) {
                current += '\n';
                current += line;
                current_scalars += 1 + line_scalars;
            } else {
                // Blank lines met while no chunk is open leave `current` empty and so vanish; a
                // text of newlines alone gives no chunks.
                current = std::string(line);
                current_scalars = line_scalars;
            }
        } else {
            // The open chunk is closed first to keep the order. The long line is then cut by
            // count: 12 scalars at a budget of 5 give pieces of 5, 5 and 2. The last piece stays a
            // chunk of its own; the next line is not joined to it.
            if (!current.empty()) chunks.push_back(std::exchange(current, std::string()));
            current_scalars = 0;
            while (!line.empty()) {
                std::size_t const piece = scalar_prefix_bytes(line, budget);
                chunks.emplace_back(line.substr(0, piece));
                line.remove_prefix(piece);
            }
        }
        // Leaving only after the line was handled keeps the last line of a text without a final
        // newline.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

Result<std::vector<ParsedNotes>> collect_resilient_partials(std::vector<Result<ParsedNotes>> results) {
    std::vector<ParsedNotes> partials;
    std::optional<Error> first_error;
    for (auto& result : results) {
        if (result) {
            partials.push_back(std::move(*result));
        } else if (!first_error) {
            first_error = std::move(result).error();
        }
    }
    // One success is enough to drop the errors. The message at the end is reached only with empty
    // `results`.
    if (!partials.empty()) return partials;
    if (first_error) return fail(std::move(*first_error));
    return fail(ErrorKind::Unavailable, "no chunks produced notes");
}

std::string combine_partials_text(std::vector<ParsedNotes> const& partials) {
    std::string combined;
    for (std::size_t index = 0; index < partials.size(); ++index) {
        auto const& partial = partials[index];
        if (index > 0) combined += "\n\n";
        // Numbers follow the position in `partials`, not the original chunk: when chunk 2 of 3
        // failed, chunk 3 becomes Section 2.
        combined += fmt::format("## Section {}\n{}", index + 1, unicode::trim(partial.markdown));
        if (!partial.structured.summary.empty())
            combined += "\n\nSection summary: " + unicode::trim(partial.structured.summary);
        if (!partial.structured.action_items.empty()) {
            combined += "\n\nSection action items:";
            for (auto const& item : partial.structured.action_items)
                combined += "\n- " + unicode::trim(item);
        }
        if (!partial.structured.fields.empty())
            combined += "\n\nSection fields (JSON): " + structured_fields_text(partial.structured.fields);
    }
    return combined;
}

ParsedNotes notes_from_partials(std::string markdown, std::vector<ParsedNotes> const& partials) {
    ParsedNotes notes{.markdown = std::move(markdown), .structured = {}};
    std::set<std::string> seen;
    for (auto const& partial : partials) {
        std::string summary = unicode::trim(partial.structured.summary);
        if (!summary.empty()) {
            if (!notes.structured.summary.empty()) notes.structured.summary += " / ";
            notes.structured.summary += summary;
        }
        for (auto const& item : partial.structured.action_items) {
            // Items are compared after trimming and byte for byte: "send draft " repeats "send
            // draft", while "Send draft" is another item.
            std::string trimmed = unicode::trim(item);
            if (!trimmed.empty() && seen.insert(trimmed).second) notes.structured.action_items.push_back(trimmed);
        }
        for (auto const& [key, value] : partial.structured.fields)
            notes.structured.fields.emplace(key, value);  // the first partial's value stays
    }
    return notes;
}

boost::asio::awaitable<Result<ParsedNotes>> generate_notes_single(NotesPass const& pass, std::string text,
                                                                  std::string focus) {
    auto answer =
        co_await pass.completer.complete(pass.app,
                                         CompletionRequest{.model = pass.model,
                                                           .prompt = build_notes_prompt(text, focus, pass.vocabulary),
                                                           .system_prompt = std::nullopt},
                                         pass.profile_id);
    if (!answer) co_return fail(std::move(answer).error());
    // parse_notes_output does not fail, so errors come from the completer alone, and an answer
    // without a JSON block counts as a success.
    co_return parse_notes_output(*answer);
}

boost::asio::awaitable<ParsedNotes> finalize_reduce(NotesPass const& pass, std::string combined,
                                                    std::vector<ParsedNotes> const& partials,
                                                    std::string reduce_focus) {
    // `combined` is copied, not moved, because it becomes the markdown of the fallback below.
    auto final_pass = co_await generate_notes_single(pass, combined, std::move(reduce_focus));
    if (final_pass) co_return std::move(*final_pass);
    meeting_log().warn("[meeting] reduce pass failed ({}); returning combined per-section notes",
                       final_pass.error().message);
    co_return notes_from_partials(std::move(combined), partials);
}

boost::asio::awaitable<Result<ParsedNotes>> reduce_partials(NotesPass const& pass, std::vector<ParsedNotes> partials,
                                                            std::string focus) {
    // Built once from the original focus; wrapping it anew in each iteration would stack the
    // preamble.
    std::string const reducing = reduce_focus(focus);
    for (int iteration = 0;; ++iteration) {
        std::string combined = combine_partials_text(partials);
        // At iteration 4 the text goes to the final pass even when it is over the budget. A single
        // partial goes there at once, as there is nothing to fold it with.
        if (iteration == kMaxReduceIterations || partials.size() == 1 ||
            unicode::count_scalars(combined) <= kNotesPassBudget) {
            co_return co_await finalize_reduce(pass, std::move(combined), partials, reducing);
        }
        auto chunks = chunk_transcript_by_chars(combined, kNotesPassBudget);
        if (!chunks) co_return fail(std::move(chunks).error());
        // Going on needs fewer chunks than partials, so the list shrinks each time: 6 partials in
        // 2 chunks leave at most 2, while 6 in 6 would spend model calls without getting closer to
        // one text.
        if (chunks->size() >= partials.size()) {
            meeting_log().warn("[meeting] reduce loop not shrinking ({} -> {} sub-chunks); finalizing", partials.size(),
                               chunks->size());
            co_return co_await finalize_reduce(pass, std::move(combined), partials, reducing);
        }
        std::vector<Result<ParsedNotes>> results;
        for (auto const& chunk : *chunks)
            results.push_back(co_await generate_notes_single(pass, chunk, reducing));
        auto collected = collect_resilient_partials(std::move(results));
        // When all sub-chunks fail, the first error is returned; merging without the model belongs
        // to finalize_reduce alone.
        if (!collected) co_return fail(std::move(collected).error());
        partials = std::move(*collected);
    }
}

boost::asio::awaitable<Result<ParsedNotes>> generate_notes(NotesPass const& pass, std::string transcript,
                                                           std::string focus) {
    if (unicode::count_scalars(transcript) <= kNotesPassBudget)
        co_return co_await generate_notes_single(pass, std::move(transcript), std::move(focus));
    auto chunks = chunk_transcript_by_chars(transcript, kNotesPassBudget);
    if (!chunks) co_return fail(std::move(chunks).error());
    std::vector<Result<ParsedNotes>> results;
    for (std::size_t index = 0; index < chunks->size(); ++index) {
        // Awaited one by one, so the results stand in transcript order. `focus` is copied for each
        // call, since the reduce step still needs it.
        auto result = co_await generate_notes_single(pass, (*chunks)[index], focus);
        if (!result) {
            meeting_log().warn("[meeting] notes chunk {} of {} failed ({}); continuing with remaining chunks",
                               index + 1, chunks->size(), result.error().message);
        }
        results.push_back(std::move(result));
    }
    auto partials = collect_resilient_partials(std::move(results));
    // Fails only when no chunk gave notes, so reduce_partials gets at least one partial.
    if (!partials) co_return fail(std::move(partials).error());
    co_return co_await reduce_partials(pass, std::move(*partials), std::move(focus));
}

}  // namespace tavro::meetings
