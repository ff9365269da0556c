/*
 * Hands one tool call to the page and waits for its result. The call is registered with the bridge
 * first, then announced as an event with the owning profile, and the answer comes back through the
 * bridge's receiver. A wait that runs out is renewed while the conversation still has an open
 * approval; otherwise the call is withdrawn and an error result returned. The profile and approval
 * lookups are optional, and an error result from either does not by itself fail the call.
 */
#include "workers/frontend_tool.hpp"

#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "database/tool_results.hpp"

namespace tavro::chat_model_worker {
namespace {

auto& frontend_tool_log() {
    static auto& log = log::get("workers");
    return log;
}

constexpr std::string_view kTimedOutText =
    "Tool execution was interrupted: no result returned before the wait elapsed (the app view may have reloaded). "
    "The action did not complete; ask again to retry.";

// Without a pool, or when the query fails, this gives nullopt and the request still goes out with
// a null profile_id.
boost::asio::awaitable<std::optional<std::string>> owning_profile(FrontendToolServices const& services,
                                                                  std::string conversation_id) {
    if (services.pool == nullptr) co_return std::nullopt;
    auto job = database::run_db(services.blocking, *services.pool, [conversation_id](database::Db& db) {
        return database::profile_id_for_conversation(db, conversation_id);
    });
    auto profile = co_await std::move(job);
    std::optional<std::string> owner;
    if (profile) owner = std::move(*profile);
    co_return owner;
}

// Any open approval in the conversation counts, not just one for this call. A failed lookup reads
// as none, so it ends the wait rather than extending it.
boost::asio::awaitable<bool> approval_still_open(FrontendToolServices const& services, std::string conversation_id) {
    if (!services.unresolved_approvals) co_return false;
    auto asking = services.unresolved_approvals(std::move(conversation_id));
    auto unresolved = co_await std::move(asking);
    co_return unresolved && *unresolved > 0;
}

}  // namespace

boost::asio::awaitable<ToolExecutionResult> execute_frontend_tool_with_timeout(FrontendToolServices const& services,
                                                                               std::string conversation_id,
                                                                               std::string tool_call_id,
                                                                               std::string name, std::string arguments,
                                                                               std::chrono::milliseconds wait) {
    auto& log = frontend_tool_log();
    log.info("[ChatModelWorker] Frontend tool execution starting: {} (id: {}, {} arg bytes)", name, tool_call_id,
             arguments.size());
    log.debug("[ChatModelWorker] Frontend tool args for {}: {}", name, unicode::cut_to_bytes(arguments, 200));

    // Each awaitable is named first: GCC 12 mishandles temporaries inside a co_await expression.
    auto registering = services.bridge->register_call(tool_call_id, conversation_id);
    // Registration has to finish before the request is emitted, or a fast answer would find no
    // call to belong to.
    auto receiver = co_await std::move(registering);
    log.debug("[ChatModelWorker] Tool bridge registered for {}", tool_call_id);

    auto looking_up = owning_profile(services, conversation_id);
    auto profile = co_await std::move(looking_up);
    nlohmann::ordered_json request;
    // Sent as the text the model wrote, so the page gets a JSON string and not a parsed object.
    request["arguments"] = arguments;
    request["conversation_id"] = conversation_id;
    request["name"] = name;
    request["profile_id"] = profile ? nlohmann::ordered_json(*profile) : nlohmann::ordered_json(nullptr);
    request["tool_call_id"] = tool_call_id;
    if (auto emitted = services.events->emit(kToolRequestEvent, request); !emitted) {
        log.error("[ChatModelWorker] Failed to emit tool-request for {}: {}", tool_call_id, emitted.error().message);
        // No answer will come to a request that never went out, so the registration is taken back.
        auto removing = services.bridge->remove(tool_call_id);
        co_await std::move(removing);
        co_return ToolExecutionResult{fmt::format("Failed to request tool execution: {}", emitted.error().message),
                                      true};
    }
    log.debug("[ChatModelWorker] Tool request emitted, waiting for frontend result");

    for (;;) {
        // The receiver outlives each wait, so a result that comes during a renewal is kept.
        auto waiting = with_timeout(receiver.receive(), wait, *services.timers);
        auto answer = co_await std::move(waiting);
        if (answer) {
            log.info("[ChatModelWorker] Frontend tool completed: {} (is_error={}, result_len={})", name,
                     answer->is_error, answer->content.size());
            ToolExecutionResult result = std::move(*answer);
            co_return result;
        }
        // An error other than a time-out means the result can no longer come, so open approvals
        // are not looked at.
        if (answer.error().kind != ErrorKind::Timeout) {
            log.warn("[ChatModelWorker] Tool result channel closed for {} \xE2\x80\x94 bridge cleaned up or cancelled",
                     tool_call_id);
            co_return ToolExecutionResult{"Tool execution was cancelled", true};
        }
        auto asking = approval_still_open(services, conversation_id);
        // Each renewal is a full wait again, with no cap on their number: with wait at 480 s, an
        // approval still open at 480 s moves the next check to about 960 s.
        if (co_await std::move(asking)) {
            log.info(
                "[ChatModelWorker] Frontend tool {} still awaiting a person's approval after {}; keeping the wait open",
                name, std::chrono::duration_cast<std::chrono::seconds>(wait));
            continue;
        }
        log.warn(
            "[ChatModelWorker] Frontend tool result timed out for {} \xE2\x80\x94 the app view likely reloaded "
            "before it returned",
            tool_call_id);
        // Taking the call out leaves no entry behind for a wait that has ended.
        auto removing = services.bridge->remove(tool_call_id);
        co_await std::move(removing);
        co_return ToolExecutionResult{std::string(kTimedOutText), true};
    }
}

}  // namespace tavro::chat_model_worker
