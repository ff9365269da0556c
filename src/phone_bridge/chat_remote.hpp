#pragma once
// The relay between the phone's chat requests and the page of the window "main": a waiter per
// phone prompt until the page accepts or refuses it, and the approval each chat is waiting on as
// the page last reported it. Nothing is persisted; a page that starts again refuses every waiter
// and forgets every approval.
//
// Threads: coroutines on the run-time. The two maps have their own locks, never held together
// and never across an emit or a wait.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"

namespace tavro::phone_bridge {

inline constexpr std::string_view kChatPromptEvent = "dadod://chat-prompt";
inline constexpr std::string_view kChatCancelEvent = "dadod://chat-cancel";
inline constexpr std::string_view kChatApprovalResponseEvent = "dadod://chat-approval-response";
inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::chrono::milliseconds kPromptAckLimit{15'000};
inline constexpr std::size_t kRemotePromptLimit = 32'000;
inline constexpr std::string_view kNotPickedUp =
    "The desktop app did not pick up the message. Open Tavro on the desktop and try again.";
inline constexpr std::string_view kPageRestarted = "The desktop app restarted before it took the message.";
inline constexpr std::string_view kApprovalNotWaiting = "That approval is no longer waiting.";
inline constexpr std::string_view kOptionNotOffered = "That is not one of the choices offered.";

struct ChatApprovalOption {
    std::string option_id;
    std::string name;
    std::string kind;
    bool operator==(ChatApprovalOption const&) const = default;
};

struct ChatPendingApproval {
    std::string request_id;
    std::string tool_name;
    std::string description;
    std::vector<ChatApprovalOption> options;
    bool operator==(ChatPendingApproval const&) const = default;
};
// {"requestId", "toolName", "description", "options": [{"optionId", "name", "kind"}]}, in that order.
nlohmann::ordered_json to_json(ChatPendingApproval const& approval);

// Control characters but tab and line feed dropped, then trimmed; "The message is empty." or the
// over-long text past 32,000 scalars.
Result<std::string> sanitize_prompt(std::string_view text);

class DadodChatRemote {
public:
    // The page's answer: nothing for accepted, else its refusal text.
    using Answer = std::optional<std::string>;

    explicit DadodChatRemote(TimerSource& timers = steady_timers()) : m_timers(timers) {}

    boost::asio::awaitable<ReplyReceiver<Answer>> expect_prompt_ack(std::string message_id);
    boost::asio::awaitable<Result<void>> await_prompt_ack(std::string message_id, ReplyReceiver<Answer> receiver);
    boost::asio::awaitable<Result<void>> await_prompt_ack_within(std::string message_id, ReplyReceiver<Answer> receiver,
                                                                 std::chrono::milliseconds limit);
    // Drops a waiter no answer can reach any more (its event never went out).
    boost::asio::awaitable<void> forget_prompt(std::string message_id);
    // True when a waiting request took the answer.
    boost::asio::awaitable<bool> acknowledge_prompt(std::string message_id, std::optional<std::string> error);
    boost::asio::awaitable<std::size_t> waiting_prompts();

    boost::asio::awaitable<std::optional<ChatPendingApproval>> pending_approval(std::string conversation_id);
    boost::asio::awaitable<void> set_pending_approval(std::string conversation_id,
                                                      std::optional<ChatPendingApproval> approval);
    boost::asio::awaitable<Result<void>> validate_approval_answer(std::string conversation_id, std::string request_id,
                                                                  std::string option_id);
    // The page started again: every approval forgotten, every waiter refused.
    boost::asio::awaitable<void> reset();

private:
    TimerSource& m_timers;
    AsyncMutex m_prompts_lock;
    std::map<std::string, ReplySender<Answer>, std::less<>> m_pending_prompts;
    AsyncMutex m_approvals_lock;
    std::map<std::string, ChatPendingApproval, std::less<>> m_pending_approvals;
};

// The page's three commands.
boost::asio::awaitable<Result<nlohmann::json>> dadod_chat_window_ready(State<DadodChatRemote> remote);
boost::asio::awaitable<Result<nlohmann::json>> dadod_chat_set_pending_approval(
    State<DadodChatRemote> remote, std::string conversation_id, std::optional<ChatPendingApproval> approval);
boost::asio::awaitable<Result<bool>> dadod_chat_acknowledge_prompt(State<DadodChatRemote> remote,
                                                                   std::string message_id,
                                                                   std::optional<std::string> error);

}  // namespace tavro::phone_bridge

namespace tavro {
// Every member required (the options' three too); other members ignored.
template <>
struct JsonRead<phone_bridge::ChatApprovalOption> {
    static Result<phone_bridge::ChatApprovalOption> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<phone_bridge::ChatPendingApproval> {
    static Result<phone_bridge::ChatPendingApproval> read(nlohmann::json const& value, ReadContext& context);
};
}  // namespace tavro
