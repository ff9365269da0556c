/*
 * Carries one prompt to a provider session as a JSON-RPC request and carries the session's
 * notifications back as worker events. execute sends the prompt, then reads frame by frame:
 * frame_failure stops it on an unusable frame, is_reply_to finds the answer that ends the loop,
 * and other frames pass through session_notification_params and map_provider_event to the task's
 * event channel. cancel shares no socket or flag with a running execute; both just read the same
 * session id. Registration stores a factory for the worker in the shared WorkerConstructors state.
 */
#include "agents/provider_runtime_worker.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_socket.hpp"
#include "core/ascii.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"

namespace tavro::agents {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Absent, null and wrongly typed members all give nullopt, so a caller needs one fallback for the
// three cases. The type check has to come before get, which throws on a non-string.
std::optional<std::string> worker_string_member(json const& params, char const* name) {
    if (!params.is_object()) return std::nullopt;
    auto const found = params.find(name);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The presence of an error member is enough, whatever its value. Otherwise the status decides by
// substring, ignoring ASCII case: "Failed" is lowered to "failed", which contains "fail", while
// "completed" or no status counts as success.
bool tool_result_is_error(json const& params) {
    if (params.contains("error")) return true;
    auto const status = worker_string_member(params, "status");
    if (!status) return false;
    auto const lower = ascii_lower(*status);
    return lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos;
}

char const* const kNoLocalProviderSession = "No active local provider session";

}  // namespace

// Fields that identify the event, such as the tool call id or the path, are required, and without
// them the notification is dropped. Descriptive fields fall back to a default instead.
std::optional<orchestrator::WorkerEvent> map_provider_event(std::string_view method, json const& params) {
    if (method == "provider://message-chunk") {
        auto text = worker_string_member(params, "text");
        if (!text || text->empty()) return std::nullopt;
        // Only a boolean true marks a thought; a missing flag or the string "true" leaves the
        // chunk as ordinary content.
        auto const thought = params.find("isThought");
        if (thought != params.end() && thought->is_boolean() && thought->get<bool>())
            return orchestrator::ThinkingEvent{.text = std::move(*text)};
        return orchestrator::ContentEvent{.text = std::move(*text)};
    }
    if (method == "provider://tool-call") {
        auto id = worker_string_member(params, "toolCallId");
        if (!id) return std::nullopt;
        auto const parameters = params.find("parameters");
        // dump gives JSON text for any type of parameters, so a bare string keeps its quotes and
        // an explicit null becomes "null". The "{}" stands in for an absent member alone.
        return orchestrator::ToolCallEvent{
            .tool_call_id = std::move(*id),
            .name = worker_string_member(params, "kind").value_or("tool"),
            .arguments = parameters == params.end() ? std::string("{}") : parameters->dump(),
            .title = worker_string_member(params, "title").value_or("Tool call"),
        };
    }
    if (method == "provider://tool-result") {
        auto id = worker_string_member(params, "toolCallId");
        if (!id) return std::nullopt;
        return orchestrator::ToolResultEvent{.tool_call_id = std::move(*id),
                                             .content = worker_string_member(params, "result").value_or(""),
                                             .is_error = tool_result_is_error(params)};
    }
    if (method == "provider://diff") {
        auto path = worker_string_member(params, "path");
        if (!path) return std::nullopt;
        return orchestrator::DiffEvent{.path = std::move(*path),
                                       .old_text = worker_string_member(params, "oldText").value_or(""),
                                       .new_text = worker_string_member(params, "newText").value_or(""),
                                       .tool_call_id = worker_string_member(params, "toolCallId")};
    }
    // This does not end the prompt: execute forwards the event and keeps reading until the reply
    // arrives.
    if (method == "provider://error") {
        return orchestrator::ErrorEvent{
            .message = worker_string_member(params, "error").value_or("Local provider runtime error.")};
    }
    if (method == "provider://prompt-complete") return orchestrator::CompleteEvent{};
    return std::nullopt;
}

ProviderRuntimeWorker::ProviderRuntimeWorker(AppHandle app, std::optional<std::string> agent_session_id)
    : m_app(app), m_agent_session_id(std::move(agent_session_id)) {}

// Succeeds only once the runtime has replied to the prompt without an error message. A failed read
// or a failed delivery to the event channel ends it early with an error.
asio::awaitable<Result<void>> ProviderRuntimeWorker::execute(orchestrator::WorkerTask task) {
    if (!m_agent_session_id) co_return fail(ErrorKind::InvalidInput, kNoLocalProviderSession);
    std::string const session_id = *m_agent_session_id;
    auto state = m_app.states().get<ProviderRuntimeState>();
    if (!state) co_return std::unexpected(std::move(state).error());
    auto connecting = connect_authenticated_provider_socket(m_app, **state);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());

    // Blank skills text is sent as a null context. The trim is just for this test; the text itself
    // goes out unchanged.
    json context = nullptr;
    if (!unicode::trim(task.skill_content).empty())
        context = json::array({{{"type", "text"}, {"text", task.skill_content}}});
    json frame{{"jsonrpc", "2.0"},
               {"id", kPromptRequestId},
               {"method", "provider_prompt"},
               {"params", {{"sessionId", session_id}, {"prompt", task.prompt}, {"context", std::move(context)}}}};
    auto sending = socket->send_text(frame.dump());
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return fail(sent.error().kind, fmt::format("Failed to send provider prompt: {}", sent.error().message));

    // The end of a prompt can show up twice, as a prompt-complete notification and as the reply to
    // the request. This flag keeps the reply from adding a second CompleteEvent after the
    // notification was forwarded.
    bool completion_seen = false;
    while (true) {
        auto reading = socket->read();
        auto incoming = co_await std::move(reading);
        if (auto failure = frame_failure(incoming, "Provider runtime socket closed before prompt completed."))
            co_return fail(std::move(*failure));
        // Safe to dereference only after frame_failure returned nothing, because failed frames
        // carry a null value.
        json const& value = *incoming.value;
        if (is_reply_to(value, kPromptRequestId)) {
            if (auto message = response_error_message(value)) {
                // The message is copied here because it is moved into the returned error below.
                // The outcome of this send is ignored, as the prompt has failed either way and its
                // own error matters more.
                auto reporting = task.events.send(orchestrator::ErrorEvent{.message = *message});
                auto reported = co_await std::move(reporting);
                (void)reported;
                co_return fail(ErrorKind::Unavailable, std::move(*message));
            }
            if (completion_seen) co_return Result<void>{};
            // The reply came without an earlier prompt-complete, so the completion event is made
            // here.
            auto completing = task.events.send(orchestrator::CompleteEvent{});
            auto completed = co_await std::move(completing);
            if (!completed)
                co_return fail(fmt::format("Failed to send completion event: {}", completed.error().message));
            co_return Result<void>{};
        }
        // Notifications of other sessions, and frames that are not provider notifications, are
        // skipped without ending the loop.
        auto params = session_notification_params(value, session_id);
        if (!params) continue;
        // Indexing a const json needs the key to exist, and get_ref needs a string;
        // session_notification_params has just checked both.
        auto event = map_provider_event(value["method"].get_ref<std::string const&>(), *params);
        if (!event) continue;
        bool const is_complete = std::holds_alternative<orchestrator::CompleteEvent>(*event);
        // Seeing completion does not leave the loop. The reply is still awaited, since it may
        // carry an error that turns the outcome into a failure.
        if (is_complete) completion_seen = true;
        auto forwarding = task.events.send(std::move(*event));
        auto forwarded = co_await std::move(forwarding);
        if (!forwarded) {
            if (is_complete)
                co_return fail(fmt::format("Failed to send completion event: {}", forwarded.error().message));
            co_return fail(fmt::format("Failed to forward provider event: {}", forwarded.error().message));
        }
    }
}

// Without a session id this fails before any connection is made, just as execute does.
asio::awaitable<Result<void>> ProviderRuntimeWorker::cancel() {
    if (!m_agent_session_id) co_return fail(ErrorKind::InvalidInput, kNoLocalProviderSession);
    std::string const session_id = *m_agent_session_id;
    auto state = m_app.states().get<ProviderRuntimeState>();
    if (!state) co_return std::unexpected(std::move(state).error());
    auto connecting = connect_authenticated_provider_socket(m_app, **state);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    json frame{{"jsonrpc", "2.0"},
               {"id", kCancelRequestId},
               {"method", "provider_cancel"},
               {"params", {{"sessionId", session_id}}}};
    auto sending = socket->send_text(frame.dump());
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return fail(sent.error().kind, fmt::format("Failed to send provider cancel: {}", sent.error().message));
    // A sent frame is not yet a cancelled session, so success is reported only after the runtime's
    // reply to this request id.
    auto waiting = wait_for_response(*socket, kCancelRequestId);
    auto reply = co_await std::move(waiting);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return Result<void>{};
}

// An existing WorkerConstructors object is changed in place, which keeps the slots others have
// filled; a new one is put into the registry only when none is found. Calling this again just
// replaces local_agent.
Result<void> register_local_agent_worker(StateRegistry& states) {
    auto construct = [](orchestrator::WorkerSetup const& setup,
                        AppHandle& app) -> Result<std::shared_ptr<orchestrator::Worker>> {
        return std::make_shared<ProviderRuntimeWorker>(app, setup.agent_session_id);
    };
    if (auto existing = states.get<orchestrator::WorkerConstructors>()) {
        (*existing)->local_agent = construct;
        return {};
    }
    auto constructors = std::make_shared<orchestrator::WorkerConstructors>();
    constructors->local_agent = construct;
    return states.put(std::move(constructors));
}

}  // namespace tavro::agents
