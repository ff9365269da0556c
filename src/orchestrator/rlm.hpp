#pragma once
// Sizing of inputs too large for one model call: the context limit of a model, the oversize
// test, the trimming of the history to what fits, and the cutting of a document into sections.
//
// Every size is a byte count of the UTF-8 text; no tokenizer is involved. Each function is one or a
// few linear passes over its input. Pure apart from log lines; safe from any thread.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "orchestrator/types.hpp"

namespace tavro::orchestrator::rlm {

// Neighbouring sections share this many bytes (fewer only when the first section is shorter).
inline constexpr std::size_t kSectionOverlap = 800;

// 4,000,000 for the Gemini 1.5/2/3 families, 800,000 for Claude (by name or family word), 512,000
// for GPT-4, else 400,000. Case-sensitive, no normalisation.
std::uint64_t model_context_limit_chars(std::string_view model);

// The decoded size of the attachments that are text (text/*, application/pdf, anything with
// "javascript" or "json" in its type); pictures and other files add 0.
std::uint64_t image_chars_estimate(std::vector<ImageAttachment> const& images);

// truncate(limit × fraction), the three sizes derived from a model's limit.
std::uint64_t oversize_threshold(std::string_view model);  // 0.85
std::uint64_t history_reserve(std::string_view model);     // 0.2
std::uint64_t section_budget(std::string_view model);      // 0.45

// Prompt plus text attachments above the threshold. The history is never counted.
bool needs_rlm(std::string_view prompt, std::vector<nlohmann::json> const& history,
               std::vector<ImageAttachment> const& images, std::string_view model);

// The newest messages whose text contents fit beside the prompt, the attachments and the reserve,
// copied and oldest first, with the front repaired.
std::vector<nlohmann::json> trim_history(std::vector<nlohmann::json> const& history, std::string_view prompt,
                                         std::vector<ImageAttachment> const& images, std::string_view model);

// Drops leading tool results, and a leading assistant message whose tool calls lack a result,
// until the front is sound. Later messages are never touched.
void repair_tool_pairing_at_front(std::vector<nlohmann::json>& messages);

// (document, question): split at the last blank line of the trimmed prompt when both sides are
// non-empty, else the trimmed prompt twice.
std::pair<std::string, std::string> split_content_and_question(std::string_view prompt);

// Sections of at most `budget` bytes, in order, each starting and ending on a character boundary.
// A cut prefers, past half the budget, a line before a heading or numbered line, then a blank
// line, a line end, and a sentence end. The next section starts kSectionOverlap bytes before the
// cut; a start that falls inside a character moves back to that character's first byte.
std::vector<std::string> split_at_budget(std::string_view text, std::uint64_t budget);

}  // namespace tavro::orchestrator::rlm
