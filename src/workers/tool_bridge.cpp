/*
 * Pairs each answer from the page with the coroutine waiting for it, through one map guarded by
 * one asynchronous mutex. register_call stores a sender and gives its caller the matching
 * receiver; submitting, removing, draining or registering the same id again takes that sender out.
 * Only submit and drain_all send a value, so a waiter dropped in another way sees its channel
 * close. An entry belongs to whoever takes it out under the lock, so a second answer for one id
 * finds nothing. The free functions at the end add logging around submit and drain_all.
 */
#include "workers/tool_bridge.hpp"

#include <utility>
#include <vector>

#include "core/logging.hpp"

namespace tavro::chat_model_worker {
namespace {

auto& tool_bridge_log() {
    static auto& log = log::get("workers");
    return log;
}

}  // namespace

ToolResultBridge::ToolResultBridge() = default;
ToolResultBridge::~ToolResultBridge() = default;

boost::asio::awaitable<ReplyReceiver<ToolExecutionResult>> ToolResultBridge::register_call(
    std::string tool_call_id, std::string conversation_id) {
    auto [sender, receiver] = make_reply<ToolExecutionResult>();
    // The replaced entry's sender dies after the lock is released, closing its waiter's channel.
    std::optional<PendingToolCall> replaced;
    {
        // The entry is in the map before the receiver is returned, so a caller that announces the
        // call only afterwards cannot miss a fast answer.
        auto guard = co_await m_mutex.lock();
        auto found = m_pending.find(tool_call_id);
        if (found != m_pending.end()) {
            replaced = std::move(found->second);
            found->second = PendingToolCall{std::move(conversation_id), std::move(sender)};
        } else {
            m_pending.emplace(std::move(tool_call_id), PendingToolCall{std::move(conversation_id), std::move(sender)});
        }
    }
    co_return std::move(receiver);
}

boost::asio::awaitable<bool> ToolResultBridge::submit(std::string tool_call_id, ToolExecutionResult result) {
    {
        auto guard = co_await m_mutex.lock();
        auto found = m_pending.find(tool_call_id);
        if (found != m_pending.end()) {
            auto entry = std::move(found->second);
            // Erased before the send, while the lock is held: a repeated submit for this id
            // returns false.
            m_pending.erase(found);
            // A waiter that has gone away is no failure of the answer.
            (void)entry.sender.send(std::move(result));
            co_return true;
        }
    }
    tool_bridge_log().warn("[ToolResultBridge] No pending request for tool_call_id: {}", tool_call_id);
    co_return false;
}

boost::asio::awaitable<bool> ToolResultBridge::remove(std::string tool_call_id) {
    // Declared outside the locked block, so the sender is destroyed, and the waiter's channel
    // closed, only after the lock is released.
    std::optional<PendingToolCall> removed;
    {
        auto guard = co_await m_mutex.lock();
        auto found = m_pending.find(tool_call_id);
        if (found == m_pending.end()) co_return false;
        removed = std::move(found->second);
        m_pending.erase(found);
    }
    co_return true;
}

boost::asio::awaitable<std::size_t> ToolResultBridge::remove_for_conversation(std::string conversation_id) {
    std::vector<PendingToolCall> removed;
    {
        auto guard = co_await m_mutex.lock();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.conversation_id == conversation_id) {
                removed.push_back(std::move(it->second));
                // erase returns the next valid iterator; stepping on from the erased one would be
                // undefined.
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    co_return removed.size();
}

boost::asio::awaitable<std::size_t> ToolResultBridge::drain_all() {
    auto guard = co_await m_mutex.lock();
    // Swaps in an empty map, so the table is already clear while the old entries are answered.
    // Each waiter receives an error result here instead of a closed channel.
    auto drained = std::exchange(m_pending, {});
    for (auto& [id, entry] : drained)
        (void)entry.sender.send(ToolExecutionResult{std::string(kReloadInterruptedText), true});
    co_return drained.size();
}

boost::asio::awaitable<bool> ToolResultBridge::has_pending_call(std::string tool_call_id, std::string conversation_id) {
    auto guard = co_await m_mutex.lock();
    auto found = m_pending.find(tool_call_id);
    // The id alone is not enough: a call registered for another conversation gives false.
    co_return found != m_pending.end() && found->second.conversation_id == conversation_id;
}

boost::asio::awaitable<void> submit_tool_result(ToolResultBridge& bridge, std::string tool_call_id, std::string content,
                                                bool is_error) {
    ToolExecutionResult result{std::move(content), is_error};
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    auto submitting = bridge.submit(tool_call_id, std::move(result));
    auto const submitted = co_await std::move(submitting);
    // submit received a copy of the id, so it is still intact for this message.
    if (!submitted)
        tool_bridge_log().warn("[submit_tool_result] No pending request for tool_call_id: {}", tool_call_id);
}

boost::asio::awaitable<std::size_t> drain_on_main_view_reload(ToolResultBridge& bridge) {
    auto draining = bridge.drain_all();
    auto const drained = co_await std::move(draining);
    if (drained > 0) {
        tool_bridge_log().warn("[ToolResultBridge] Drained {} pending frontend tool call(s) on main view reload",
                               drained);
    }
    co_return drained;
}

}  // namespace tavro::chat_model_worker
