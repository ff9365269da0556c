#pragma once
// The gateway chat worker ("chat_model"): answers a task with a chat completion streamed from a
// vendor publisher, running the tools the model asks for between rounds (file tools here, every
// other tool in the page) until the model answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/channel.hpp"
#include "core/http_client.hpp"
#include "orchestrator/types.hpp"
#include "orchestrator/worker.hpp"
#include "workers/chat_request.hpp"
#include "workers/chat_stream_reader.hpp"
#include "workers/frontend_tool.hpp"
#include "workers/pdf_printer.hpp"

namespace tavro {
class StateRegistry;
}

namespace tavro::chat_model_worker {

inline constexpr std::string_view kWriteHtmlPdfTool = "write_pdf_from_html";

// The worker's own definition of the HTML-to-PDF tool.
nlohmann::json write_pdf_from_html_definition();

// The stream reader's events, sent on the task's channel (waiting while it is full). Tool calls
// reach the page under the turn's own ids (`call_id_prefix` before the model's id).
class WorkerEventSink final : public StreamEventSink {
public:
    explicit WorkerEventSink(Sender<orchestrator::WorkerEvent>& events, std::string call_id_prefix = {})
        : m_events(events), m_call_id_prefix(std::move(call_id_prefix)) {}
    boost::asio::awaitable<Result<void>> send_text(StreamText text) override;
    boost::asio::awaitable<Result<void>> send_tool_call(AccumulatedToolCall const& call) override;

private:
    Sender<orchestrator::WorkerEvent>& m_events;
    std::string m_call_id_prefix;
};

// What a turn waits with: the timers of its page and approval waits, the count of approvals still
// open for a conversation (wired by the application to the authorization store; none: no open
// approval), and the limit of each PDF printer.
struct TurnWaits {
    TimerSource* timers = &steady_timers();
    UnresolvedApprovals unresolved_approvals;
    std::chrono::milliseconds converter_limit = pdf::kConverterTimeLimit;
};

class ChatModelWorker final : public orchestrator::Worker {
public:
    // The built-in PDF tool goes first unless the list already defines it; without a slug the
    // gateway's default publisher. Never fails: a client that cannot be made now is made at first use.
    static std::shared_ptr<ChatModelWorker> with_tools(boost::asio::any_io_executor executor,
                                                       std::vector<nlohmann::json> tools,
                                                       std::optional<std::string> const& publisher_slug,
                                                       orchestrator::EffectiveAgentPolicy policy);

    std::string_view id() const override { return "chat_model"; }
    // One turn: rounds against the publisher until an answer, a guard's recap, a failure or a cancel.
    boost::asio::awaitable<Result<void>> execute(orchestrator::WorkerTask task) override;
    boost::asio::awaitable<Result<void>> cancel() override;

    std::string const& publisher_slug() const { return m_publisher_slug; }
    std::vector<nlohmann::json> const& tools() const { return m_tools; }
    orchestrator::EffectiveAgentPolicy const& policy() const { return m_policy; }
    CancelFlag& cancel_flag() { return m_cancel; }
    // Set before the first turn; not for use while a turn runs.
    void set_turn_waits(TurnWaits waits) { m_waits = std::move(waits); }
    TurnWaits const& turn_waits() const { return m_waits; }
    // The one client of all the worker's turns; nullptr while libcurl cannot start.
    http::HttpClient* client();

    // The turn's first body. Blocking when a project folder is given (git runs there): call it on
    // the blocking pool.
    static nlohmann::json build_request_body(std::string const& publisher_slug, std::string const& prompt,
                                             std::vector<nlohmann::json> const& history,
                                             orchestrator::RoutingDecision const& routing,
                                             std::string const& skill_text, std::vector<nlohmann::json> const& tools,
                                             std::vector<orchestrator::ImageAttachment> const& attachments,
                                             std::optional<std::string> const& project_folder);
    static void apply_reasoning_effort(nlohmann::json& body, orchestrator::RoutingDecision const& routing);
    static void apply_provider_sort(std::string_view publisher_slug, nlohmann::json& body,
                                    orchestrator::RoutingDecision const& routing);

private:
    ChatModelWorker(boost::asio::any_io_executor executor, std::vector<nlohmann::json> tools,
                    std::string publisher_slug, orchestrator::EffectiveAgentPolicy policy);

    boost::asio::any_io_executor m_executor;
    std::string m_publisher_slug;
    std::vector<nlohmann::json> m_tools;
    orchestrator::EffectiveAgentPolicy m_policy;
    std::unique_ptr<http::HttpClient> m_client;
    CancelFlag m_cancel;
    TurnWaits m_waits;
};

// Lets `create_worker` build this worker: registers its constructor as shared state. Every worker
// built gets `unresolved_approvals` for its page-tool waits.
Result<void> register_worker_constructor(StateRegistry& states, UnresolvedApprovals unresolved_approvals = {});

}  // namespace tavro::chat_model_worker
