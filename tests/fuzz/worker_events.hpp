/*
 * Visits the event's variant and prints its kind, its fields and last the variant's index, so that
 * two runs can be compared by string equality. Text fields pass through JSON quoting first, which
 * escapes line breaks and quotes: an event stays on one line and the borders between its fields
 * stay visible.
 */
#pragma once
// A worker's events as one line of text each, to compare two runs of a stream reader.
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "orchestrator/types.hpp"

namespace tavro::fuzz {

// dump() in its default mode throws on text that is not valid UTF-8, so the event's text has to be
// valid before it gets here.
inline std::string quoted(std::string const& text) { return nlohmann::json(text).dump(); }

// An absent value prints as a bare none, while the text none prints with its quotes, so the two
// never compare equal.
inline std::string optional_text(std::optional<std::string> const& text) {
    return text ? quoted(*text) : std::string("none");
}

inline std::string describe(orchestrator::WorkerEvent const& event) {
    namespace orch = orchestrator;
    return std::visit(
               [](auto const& e) -> std::string {
                   using E = std::decay_t<decltype(e)>;
                   if constexpr (std::is_same_v<E, orch::ContentEvent>) return "content " + quoted(e.text);
                   if constexpr (std::is_same_v<E, orch::ThinkingEvent>) return "thinking " + quoted(e.text);
                   if constexpr (std::is_same_v<E, orch::ToolCallEvent>)
                       return fmt::format("tool_call {} {} {} {}", quoted(e.tool_call_id), quoted(e.name),
                                          quoted(e.arguments), quoted(e.title));
                   if constexpr (std::is_same_v<E, orch::ToolResultEvent>)
                       return fmt::format("tool_result {} {} {}", quoted(e.tool_call_id), quoted(e.content),
                                          e.is_error);
                   if constexpr (std::is_same_v<E, orch::CompleteEvent>)
                       return fmt::format("complete {} {} {} {}", quoted(e.final_content), optional_text(e.thinking),
                                          e.cost ? fmt::format("{}", *e.cost) : "none", optional_text(e.rlm_steps));
                   if constexpr (std::is_same_v<E, orch::ErrorEvent>) return "error " + quoted(e.message);
                   if constexpr (std::is_same_v<E, orch::FailureEvent>)
                       return fmt::format("failure {} {}", quoted(e.message), e.retryable);
                   // An event kind without a branch above ends here. The index added below still
                   // tells two such kinds apart, but a difference in their fields goes unnoticed.
                   return "other";
               },
               event) +
           " #" + std::to_string(event.index());
}

}  // namespace tavro::fuzz
