#pragma once
// The bridge's JSON-RPC requests on its standard output and our replies: the line parser, the four
// parameter validators, the dispatcher and the reply writer. Every object we write has its
// members in ascending byte order of their names (nlohmann::json keeps them sorted).
//
// Threads: the parser and validators are pure; the dispatcher runs on the child's reader task, one
// request at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}
namespace tavro::agent_threads {
struct BridgeStdin;
}

namespace tavro::phone_bridge {

struct SupervisorRequest {
    std::shared_ptr<nlohmann::json const> id;  // never null; JSON null when the line had none
    std::string method;
    std::shared_ptr<nlohmann::json const> params;  // never null; {} when the line had none
};

inline constexpr std::array<std::string_view, 25> kSupervisorMethods{
    "chat_list_sessions",
    "chat_messages",
    "chat_submit_prompt",
    "chat_cancel",
    "chat_pending_approval",
    "chat_respond_to_approval",
    "terminal_list_sessions",
    "terminal_submit_prompt",
    "terminal_transcript_path",
    "terminal_pending_approval",
    "terminal_respond_to_approval",
    "external_list_sessions",
    "external_transcript_path",
    "conversation_create",
    "conversation_owner_lookup",
    "conversation_archive",
    "conversation_delete",
    "provider_session_archive",
    "provider_session_archive_lookup",
    "conversation_lookup",
    "conversation_claim",
    "conversation_restore_candidates",
    "conversation_dadod_session_lookup",
    "conversation_migrate_dadod_session",
    "identity_store",
};

// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json error_response(nlohmann::json id, std::int32_t code, std::string_view message);
nlohmann::json success_response(nlohmann::json id, nlohmann::json result);

// A request, or the complete error reply to write instead. Pure.
std::variant<SupervisorRequest, nlohmann::json> parse_supervisor_line(std::string_view line);

Result<std::string> required_string(nlohmann::json const& params, std::string_view key);
Result<std::string> required_uuid(nlohmann::json const& params, std::string_view key);
Result<std::optional<std::string>> required_nullable_string(nlohmann::json const& params, std::string_view key);
Result<std::string> required_local_session_id(nlohmann::json const& params, std::string_view key);

// The credential text of "identity_store": a string as sent, any other value as compact JSON.
Result<std::string> identity_credential_text(nlohmann::json const& params);

class DadodBridgeManager;
// The handler's result object or its error text.
boost::asio::awaitable<Result<nlohmann::json>> dispatch_supervisor_request(SupervisorRequest const& request,
                                                                           AppHandle& app, DadodBridgeManager& manager,
                                                                           std::uint64_t generation);

// One reply line, written whole (text and line feed in one write) under the input lock, within
// `limit` for the lock and the write together. A line cut short marks the input torn, and the monitor
// replaces the child; failures are only logged.
boost::asio::awaitable<void> write_supervisor_response(AppHandle& app,
                                                       std::shared_ptr<agent_threads::BridgeStdin> stdin_handle,
                                                       nlohmann::json reply, std::chrono::milliseconds limit);

}  // namespace tavro::phone_bridge
