#pragma once
// The orchestrator's worker for a local coding agent. The agent session already lives in the
// runtime (the page spawned it); the worker only knows its id. Each execute opens its own runtime
// socket, prompts that session and turns the session's notifications into worker events until the
// runtime answers the prompt; cancel asks the runtime to stop the session on a second socket.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "orchestrator/worker.hpp"

namespace tavro {
class StateRegistry;
}

namespace tavro::agents {

inline constexpr std::string_view kLocalAgentWorkerId = "local_provider_agent";

class ProviderRuntimeWorker final : public orchestrator::Worker {
public:
    ProviderRuntimeWorker(AppHandle app, std::optional<std::string> agent_session_id);

    std::string_view id() const override { return kLocalAgentWorkerId; }
    // Uses the prompt, the skills text and the event channel of the task; the session has its own
    // tools and model.
    boost::asio::awaitable<Result<void>> execute(orchestrator::WorkerTask task) override;
    boost::asio::awaitable<Result<void>> cancel() override;

private:
    AppHandle m_app;
    // Set once here and never replaced, so execute and cancel read it without a lock.
    std::optional<std::string> const m_agent_session_id;
};

// A session notification as a worker event; nothing for what the orchestrator does not show.
std::optional<orchestrator::WorkerEvent> map_provider_event(std::string_view method, nlohmann::json const& params);

// Fills the local-agent slot of the orchestrator's worker constructors (made here when the chat
// worker has not registered them yet).
Result<void> register_local_agent_worker(StateRegistry& states);

}  // namespace tavro::agents
