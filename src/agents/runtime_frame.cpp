/*
 * Turns socket text into checked JSON frames and sorts them into failures, replies and session
 * notifications. read_text_frame builds the frame, frame_failure maps each bad kind to an Error,
 * and the remaining helpers inspect the JSON of a good one. They check types before reading, so an
 * unexpected shape gives an empty or false result, not an exception.
 */
#include "agents/runtime_frame.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro::agents {

// Bad JSON does not fail the call; it comes back as a BadPayload frame whose error text
// frame_failure later wraps.
IncomingFrame read_text_frame(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) {
        return IncomingFrame{
            .kind = IncomingFrame::Kind::BadPayload, .value = nullptr, .error = parsed.error().message};
    }
    // The lenient reading of a repeated member (the last one wins) would let a frame say two things.
    if (auto const repeated = parsed->duplicate_keys(); !repeated.empty()) {
        return IncomingFrame{.kind = IncomingFrame::Kind::BadPayload,
                             .value = nullptr,
                             .error = duplicate_field_error(repeated.front().key).message};
    }
    return IncomingFrame{.kind = IncomingFrame::Kind::Value,
                         .value = std::make_shared<nlohmann::json>(std::move(*parsed).take_root()),
                         .error = {}};
}

// Nothing returned means the frame is of kind Value and may be dereferenced. closed_text is used
// just for Ended, so each caller can say what the close interrupted.
std::optional<Error> frame_failure(IncomingFrame const& frame, std::string_view closed_text) {
    switch (frame.kind) {
        case IncomingFrame::Kind::Value:
            return std::nullopt;
        case IncomingFrame::Kind::Ended:
            return Error{.message = std::string(closed_text), .kind = ErrorKind::Network, .code = std::nullopt};
        case IncomingFrame::Kind::ReadError:
            return Error{.message = fmt::format("Provider runtime socket error: {}", frame.error),
                         .kind = ErrorKind::Network,
                         .code = std::nullopt};
        case IncomingFrame::Kind::BadPayload:
            return Error{.message = fmt::format("Invalid provider runtime payload: {}", frame.error),
                         .kind = ErrorKind::Corrupt,
                         .code = std::nullopt};
        case IncomingFrame::Kind::Cancelled:
            break;
    }
    return Error{.message = "cancelled", .kind = ErrorKind::Cancelled, .code = std::nullopt};
}

// Three outcomes: nullopt means the frame is not the awaited reply and the caller should read on,
// an error means the wait is over, and a value is the whole reply, not just its result member.
std::optional<Result<nlohmann::json>> reply_outcome(IncomingFrame const& frame, std::int64_t id,
                                                    std::string_view closed_text) {
    if (auto failure = frame_failure(frame, closed_text)) return fail(std::move(*failure));
    if (!is_reply_to(*frame.value, id)) return std::nullopt;
    if (auto message = response_error_message(*frame.value)) return fail(ErrorKind::Unavailable, std::move(*message));
    return *frame.value;
}

std::optional<std::string> response_error_message(nlohmann::json const& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto const error = reply.find("error");
    if (error == reply.end() || !error->is_object()) return std::nullopt;
    auto const message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

// The id must be an integer: the string "7" or the number 7.0 does not match 7.
bool is_reply_to(nlohmann::json const& value, std::int64_t id) {
    if (!value.is_object()) return false;
    auto const found = value.find("id");
    if (found == value.end()) return false;
    if (found->is_number_unsigned()) {
        auto const unsigned_id = found->get<std::uint64_t>();
        // The range check comes before the cast because a large unsigned id would wrap:
        // 18446744073709551615 would become -1 and match a request with id -1.
        return unsigned_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(unsigned_id) == id;
    }
    return found->is_number_integer() && found->get<std::int64_t>() == id;
}

// Returns a copy of params, so it outlives the frame. A result also guarantees that value has a
// string method, which execute relies on.
std::optional<nlohmann::json> session_notification_params(nlohmann::json const& value, std::string_view session_id) {
    // In JSON-RPC a notification has no id, so any frame with that member, even a null one, is
    // turned away.
    if (!value.is_object() || value.contains("id")) return std::nullopt;
    auto const method = value.find("method");
    if (method == value.end() || !method->is_string() ||
        !method->get_ref<std::string const&>().starts_with("provider://"))
        return std::nullopt;
    auto const params = value.find("params");
    if (params == value.end() || !params->is_object()) return std::nullopt;
    auto const session = params->find("sessionId");
    if (session == params->end() || !session->is_string() || session->get_ref<std::string const&>() != session_id)
        return std::nullopt;
    return *params;
}

}  // namespace tavro::agents
