#pragma once
// Notes from a transcript: one model pass up to 24,000 characters (Unicode scalars), else the
// transcript in sections summarised one after another, folded together in at most four reduce
// iterations and one final pass. Failing sections are skipped; a failing final pass falls back to
// notes merged from the sections. Nothing is locked across a model call.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "meetings/completion.hpp"
#include "meetings/notes_output.hpp"

namespace tavro::meetings {

inline constexpr std::size_t kNotesPassBudget = 24'000;
inline constexpr int kMaxReduceIterations = 4;

// What every pass of one generation shares.
struct NotesPass {
    Completer& completer;
    AppHandle& app;
    std::string model;
    std::string profile_id;
    std::vector<std::string> vocabulary;
};

boost::asio::awaitable<Result<ParsedNotes>> generate_notes(NotesPass const& pass, std::string transcript,
                                                           std::string focus);
boost::asio::awaitable<Result<ParsedNotes>> generate_notes_single(NotesPass const& pass, std::string text,
                                                                  std::string focus);
boost::asio::awaitable<Result<ParsedNotes>> reduce_partials(NotesPass const& pass, std::vector<ParsedNotes> partials,
                                                            std::string focus);
boost::asio::awaitable<ParsedNotes> finalize_reduce(NotesPass const& pass, std::string combined,
                                                    std::vector<ParsedNotes> const& partials, std::string reduce_focus);

// Lines kept whole unless longer than the budget; no chunk empty or over budget. A zero budget
// fails with "transcript budget must be > 0".
Result<std::vector<std::string>> chunk_transcript_by_chars(std::string_view text, std::size_t budget);
// The successes in order; with none, the first error or "no chunks produced notes".
Result<std::vector<ParsedNotes>> collect_resilient_partials(std::vector<Result<ParsedNotes>> results);
std::string combine_partials_text(std::vector<ParsedNotes> const& partials);
ParsedNotes notes_from_partials(std::string markdown, std::vector<ParsedNotes> const& partials);
std::string reduce_focus(std::string_view focus);

}  // namespace tavro::meetings
