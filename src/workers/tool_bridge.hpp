#pragma once
// The meeting point of the chat worker and the page for tool calls the page carries out: a
// process-wide table from tool-call id to the one waiting worker. The worker registers, emits
// "orchestrator://tool-request" and waits; the page answers with `submit_tool_result`.
//
// Every operation holds the asynchronous lock only for its own change of the table (and, for
// submit and drain_all, the sends into the taken-out channels, which never wait). Removing an
// entry drops its sender, so its waiter sees a closed channel.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "database/tool_results.hpp"
#include "orchestrator/orchestrate.hpp"

namespace tavro::chat_model_worker {

inline constexpr std::string_view kToolRequestEvent = "orchestrator://tool-request";
inline constexpr std::string_view kReloadInterruptedText =
    "Tool execution was interrupted because the app view reloaded before the result returned. The action did not "
    "complete; ask again to retry.";

struct ToolExecutionResult {
    std::string content;
    bool is_error = false;
    bool operator==(ToolExecutionResult const&) const = default;
};

class ToolResultBridge final : public database::PendingToolCalls, public orchestrator::ToolResultPurge {
public:
    ToolResultBridge();
    ~ToolResultBridge() override;
    ToolResultBridge(ToolResultBridge const&) = delete;
    ToolResultBridge& operator=(ToolResultBridge const&) = delete;

    // A new one-shot channel for the call; an entry already under this id is dropped.
    boost::asio::awaitable<ReplyReceiver<ToolExecutionResult>> register_call(std::string tool_call_id,
                                                                             std::string conversation_id);
    // Hands the result to the waiter and removes the entry; false (and a warning) without one.
    boost::asio::awaitable<bool> submit(std::string tool_call_id, ToolExecutionResult result);
    boost::asio::awaitable<bool> remove(std::string tool_call_id);
    boost::asio::awaitable<std::size_t> remove_for_conversation(std::string conversation_id) override;
    // Answers every waiter with the reload text.
    boost::asio::awaitable<std::size_t> drain_all();

    boost::asio::awaitable<bool> has_pending_call(std::string tool_call_id, std::string conversation_id) override;

private:
    struct PendingToolCall {
        std::string conversation_id;
        ReplySender<ToolExecutionResult> sender;
    };

    AsyncMutex m_mutex;
    std::map<std::string, PendingToolCall, std::less<>> m_pending;
};

// The command's work: submit, and a second warning when nothing waited. The page always gets null.
boost::asio::awaitable<void> submit_tool_result(ToolResultBridge& bridge, std::string tool_call_id, std::string content,
                                                bool is_error);

// The first steps of a page load of the main view: every waiting page tool call gets the reload
// text, with one warning giving their number when there were any.
boost::asio::awaitable<std::size_t> drain_on_main_view_reload(ToolResultBridge& bridge);

}  // namespace tavro::chat_model_worker
