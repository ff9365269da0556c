#pragma once
// What one chat-completion round gives the turn loop: the answer, the tool calls the model asked for,
// or a failure with its retry flags.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::chat_model_worker {

// One tool call of the model, joined from its streamed fragments.
struct AccumulatedToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the model's text, not parsed

    bool operator==(AccumulatedToolCall const&) const = default;
};

struct StreamComplete {
    std::string content;
    std::optional<std::string> thinking;  // only when not empty
    double cost = 0;
};

struct StreamToolCallsPending {
    std::vector<AccumulatedToolCall> calls;  // in ascending index order
    std::string content;
    std::string thinking;
    std::vector<nlohmann::json> reasoning_details;
    double cost = 0;
};

struct StreamFailed {
    std::string error;
    double cost = 0;
    bool retryable = false;
    // An upstream error that came before any content, thinking or tool call of the round.
    bool before_output = false;
};

using StreamOutcome = std::variant<StreamComplete, StreamToolCallsPending, StreamFailed>;

// The assistant message's "tool_calls" entry of one call: {"function": {"arguments", "name"}, "id",
// "type": "function"}, the arguments kept as text.
nlohmann::json assistant_tool_call_entry(AccumulatedToolCall const& call);

}  // namespace tavro::chat_model_worker
