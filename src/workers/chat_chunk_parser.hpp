#pragma once
// One data payload of a chat-completion answer, read into what the stream reader merges: the content
// and thinking it carries, tool-call fragments, reasoning details, the finish reason, a reported cost
// and an error with its retry classification. Streamed payloads ("choices" with "delta", or the same
// members at the top), the vendor's {"data"} and {"status", "body"} wrappers, and in whole-message mode
// the unstreamed form ("choices" with "message"). Pure apart from Debug lines; never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::chat_model_worker {

enum class PayloadMode { Streamed, WholeMessage };

// A content or thinking text, sent on as the worker event of that kind.
struct StreamText {
    enum class Kind { Content, Thinking };
    Kind kind = Kind::Content;
    std::string text;

    bool operator==(StreamText const&) const = default;
};

// One fragment of one tool call; fragments of one index are joined by the reader.
struct ToolCallChunk {
    std::uint64_t index = 0;
    std::optional<std::string> id;  // an empty text counts as present
    std::optional<std::string> name;
    std::string arguments;

    bool operator==(ToolCallChunk const&) const = default;
};

struct ParseResult {
    std::optional<double> cost;
    std::vector<StreamText> events;  // at most one of each kind, content first
    std::vector<ToolCallChunk> tool_call_chunks;
    std::vector<nlohmann::json> reasoning_details;
    std::optional<std::string> finish_reason;
    std::optional<std::string> error;
    bool retryable = false;       // meaningful with an error
    bool upstream_error = false;  // the error's code is upstream_error
};

ParseResult parse_sse_data(std::string_view payload, PayloadMode mode);

// A content value as text: a text itself; an array joined from its texts and its objects' "text"
// texts; any other value its "text" member when that is a text; else empty.
std::string normalize_content(nlohmann::json const& value);

}  // namespace tavro::chat_model_worker
