#pragma once
// Retained tool results: the complete output of a tool call kept in "chat.db" per conversation
// and tool call, served back in ranges of at most 4,096 UTF-8 bytes. Kept 30 days, at most
// 64 MiB per result and 256 MiB per profile, reachable only within its conversation, for the
// profile that owns it or for a pending tool call of that conversation.
//
// Every failure is a ResultError {code, message} with the fixed texts below; database and run-time
// failures all become RESULT_STORAGE_FAILED and are never passed through as text.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"

namespace tavro::database {

inline constexpr std::int64_t kResultRetentionMs = 2'592'000'000;      // 30 days, and 30 more for the row
inline constexpr std::int64_t kMaxResultBytes = 67'108'864;            // 64 MiB
inline constexpr std::int64_t kProfileResultQuotaBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMinReadBytes = 4;
inline constexpr std::uint64_t kMaxReadBytes = 4096;
inline constexpr std::uint64_t kMaxReadOffset = 67'108'864;
// The payload is stored in pieces of this many bytes (the last may be shorter), so a range far
// into a large result costs what one at its start does.
inline constexpr std::int64_t kResultChunkBytes = 16'384;

enum class ResultErrorCode {
    AccessDenied,   // "RESULT_ACCESS_DENIED"
    NotFound,       // "RESULT_NOT_FOUND"
    StorageFailed,  // "RESULT_STORAGE_FAILED"
    InvalidHandle,  // "RESULT_INVALID_HANDLE"
    InvalidRange,   // "RESULT_INVALID_RANGE"
    Expired,        // "RESULT_EXPIRED"
    StorageLimit,   // "RESULT_STORAGE_LIMIT"
    Conflict,       // "RESULT_CONFLICT"
};

struct ResultError {
    ResultErrorCode code;
    std::string message;

    std::string_view code_text() const;
    // The command's rejection: compact {"code","message"}.
    std::string to_json() const;
    // The tool message for a model: {"error":{code,message},"recoverable":bool,"type":"tool_result_error"}
    // with sorted keys; only RESULT_INVALID_RANGE is recoverable.
    std::string content() const;
    // The same failure as a tavro::Error whose code is the code text.
    Error to_error() const;
    bool operator==(ResultError const&) const = default;
};

// Success is the range reply: compact JSON text with sorted keys.
using ToolResultReply = std::expected<std::string, ResultError>;

// {"handle", "offset", "limit"?} or [handle, offset, limit?]; nothing else is accepted.
struct ReadRequest {
    std::string handle;
    std::uint64_t offset = 0;
    std::uint64_t limit = kMaxReadBytes;

    // Any failure is RESULT_INVALID_RANGE "Expected handle, nonnegative integer offset and optional
    // integer limit; no other fields are accepted."
    static std::expected<ReadRequest, ResultError> parse(nlohmann::json const& value);
    // The same rules from JSON text, also refusing a member given twice and trailing text.
    static std::expected<ReadRequest, ResultError> parse_text(std::string_view text);
};

// ---- on a connection (blocking) ----

// Creates the results table, its indexes, the table of payload chunks and the delete triggers,
// then purges; part of the schema run.
Result<void> setup_tool_results_schema(Db& db, std::int64_t now);
// Clears payloads whose time has come and deletes rows 30 days past it.
Result<void> purge_expired(Db& db, std::int64_t now);

std::expected<void, ResultError> authorize(Db& db, std::string_view profile_id, std::string_view conversation_id);
// All-or-nothing in one immediate transaction, its purge included. `content` is UTF-8.
ToolResultReply capture_in_db(Db& db, std::string_view profile_id, std::string_view conversation_id,
                              std::string_view tool_call_id, std::string_view content, std::int64_t now);
// Reads at most `limit` bytes of the payload through the blob API, never a whole chunk or value.
ToolResultReply read_in_db(Db& db, std::string_view profile_id, std::string_view conversation_id,
                           ReadRequest const& request, std::int64_t now);

// The owner profile of a conversation; "Conversation has no owning profile" when there is none.
Result<std::string> profile_id_for_conversation(Db& db, std::string_view conversation_id);

// ---- asynchronous: what the commands and the gateway worker call ----

// The gateway worker's table of tool calls waiting for the page (its ToolResultBridge).
class PendingToolCalls {
public:
    virtual ~PendingToolCalls();
    // Whether a call with this id is pending and belongs to this conversation. Takes the bridge's
    // own lock briefly; never called while the shared connection is held.
    virtual boost::asio::awaitable<bool> has_pending_call(std::string tool_call_id, std::string conversation_id) = 0;
};

// What the asynchronous operations reach; it and everything it points to must outlive each call.
struct ToolResultServices {
    DbPool* pool = nullptr;                     // the shared connection; absent: RESULT_STORAGE_FAILED
    boost::asio::any_io_executor blocking;      // where the database work runs
    ActiveProfileSource active_profile;         // "activeProfileId"; empty: no profile is active
    PendingToolCalls* pending_calls = nullptr;  // absent until the gateway worker exists
    Clock const* clock = &system_clock();
};

// The profile a command acts for: the conversation's owner, when it is the active profile or the
// call is pending in the bridge; otherwise RESULT_ACCESS_DENIED.
boost::asio::awaitable<std::expected<std::string, ResultError>> ipc_owner(ToolResultServices const& services,
                                                                          std::string conversation_id,
                                                                          std::string tool_call_id);

// Backend operations for a known profile (the gateway worker's tool loop).
boost::asio::awaitable<ToolResultReply> capture(ToolResultServices const& services, std::string profile_id,
                                                std::string conversation_id, std::string tool_call_id,
                                                std::string content);
boost::asio::awaitable<ToolResultReply> read(ToolResultServices const& services, std::string profile_id,
                                             std::string conversation_id, ReadRequest request);

// The page's commands (asynchronous), ready for the command table with ErrorForm::CodeAndMessage:
// a failure is an Error whose code is the ResultError code and whose message is its message.
// capture_tool_result {conversationId, toolCallId, content}: the first range (offset 0, 4,096).
// read_tool_result {conversationId, toolCallId (the model's read call), request (any JSON)}.
// `services` must outlive the call.
boost::asio::awaitable<Result<std::string>> capture_tool_result(ToolResultServices const& services,
                                                                std::string conversation_id, std::string tool_call_id,
                                                                std::string content);
boost::asio::awaitable<Result<std::string>> read_tool_result(ToolResultServices const& services,
                                                             std::string conversation_id, std::string tool_call_id,
                                                             nlohmann::json request);

}  // namespace tavro::database
