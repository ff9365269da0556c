#pragma once
// Reading the agent runtime's frames and the replies among them, without the socket: a text frame
// is read by the strict JSON reader (a repeated member is refused, not last-wins), and a reply is
// taken only for its own integer id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::agents {

// One frame as the readers see it. Binary and control frames never come out of read().
struct IncomingFrame {
    enum class Kind { Value, Ended, ReadError, BadPayload, Cancelled };
    Kind kind = Kind::Ended;
    std::shared_ptr<nlohmann::json> value;  // Value: the parsed text frame, never null
    std::string error;                      // ReadError, BadPayload: the client's or the parser's text
};

// A text frame's payload: a Value, or BadPayload with the strict reader's text.
IncomingFrame read_text_frame(std::string_view text);

// The error a reader returns for a frame that is not a value, with its own texts for the ended
// stream; nothing for a value.
std::optional<Error> frame_failure(IncomingFrame const& frame, std::string_view closed_text);

// What one frame means to a wait for the reply with `id`: nothing (keep reading), the whole reply
// object, or the wait's error (the frame's failure, or the reply's error message).
std::optional<Result<nlohmann::json>> reply_outcome(IncomingFrame const& frame, std::int64_t id,
                                                    std::string_view closed_text);

// reply.error.message when it is a string.
std::optional<std::string> response_error_message(nlohmann::json const& reply);
// Whether `value` has an integer "id" equal to `id` (floats and ids beyond int64 never are).
bool is_reply_to(nlohmann::json const& value, std::int64_t id);
// The params of a "provider://..." notification (no "id") for `session_id`, else nothing.
std::optional<nlohmann::json> session_notification_params(nlohmann::json const& value, std::string_view session_id);

}  // namespace tavro::agents
