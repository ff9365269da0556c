#pragma once
// The `orchestrate` command's body: one chat request from the prompt to the end of its run, and
// `cancel_orchestration`, which asks a running request to stop.
//
// Oversized input is refused (private chat) or answered in sections without taking an entry in the
// table of active runs; any other request is admitted (one run per conversation), executed as one
// task or as a plan, and released however it ends.
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "orchestrator/active_runs.hpp"
#include "orchestrator/types.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::http {
class HttpClient;
}

namespace tavro::orchestrator {

inline constexpr std::string_view kDefaultOrchestrationModel = "anthropic/claude-sonnet-4";
inline constexpr std::string_view kPrivateChatTooLargeText =
    "This message is too large for your organization's private chat deployment. Please shorten your message or "
    "start a new conversation.";
inline constexpr std::size_t kSectionedEventCapacity = 64;

// The page's pending tool calls of a conversation, dropped at the end of its run. The workers'
// tool-result bridge registers itself under this name; none registered: nothing to drop.
class ToolResultPurge {
public:
    virtual ~ToolResultPurge();
    // How many calls were dropped.
    virtual boost::asio::awaitable<std::size_t> remove_for_conversation(std::string conversation_id) = 0;
};

// A sub-task's result text before its dependants see it (the workers' tool-call markup removed).
using ResultTextFilter = std::function<std::string(std::string_view)>;

// One per process: the active runs, the client of the sectioned runs' calls and the result filter.
class OrchestratorState {
public:
    OrchestratorState(std::shared_ptr<http::HttpClient> client, ResultTextFilter result_filter);

    ActiveRuns& runs() { return *m_runs; }
    // For what a run's frame keeps past the state's own life (its guards).
    std::shared_ptr<ActiveRuns> const& shared_runs() const { return m_runs; }
    std::shared_ptr<http::HttpClient> const& client() const { return m_client; }
    std::string filter_result(std::string_view text) const;
    // For the phone bridge: the conversations with an admitted run.
    std::set<std::string> active_conversation_ids() const { return m_runs->active_conversation_ids(); }

private:
    std::shared_ptr<ActiveRuns> m_runs = std::make_shared<ActiveRuns>();
    std::shared_ptr<http::HttpClient> m_client;
    ResultTextFilter m_result_filter;
};

// Null (success) when the run succeeded, was cancelled or took an oversized-input path; else the
// admission refusal or execution's failure text.
boost::asio::awaitable<Result<void>> orchestrate(AppHandle& app, std::string conversation_id,
                                                 std::string assistant_message_id, std::string prompt,
                                                 std::vector<nlohmann::json> history, UserCapabilities capabilities,
                                                 std::vector<ImageAttachment> images);

// Never fails; a conversation without a run is only logged.
boost::asio::awaitable<Result<void>> cancel_orchestration(AppHandle& app, std::string conversation_id);

}  // namespace tavro::orchestrator
