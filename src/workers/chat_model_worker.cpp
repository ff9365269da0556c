/*
 * Sets up the chat-model worker: its tool list, HTTP client, outgoing events and request body.
 * with_tools makes sure that the PDF tool is listed, creates the worker and makes a first try at
 * the client. The request helpers take the needed fields out of a routing decision and pass them
 * to free functions that do the work. register_worker_constructor stores one constructor for each
 * of three worker kinds; the chat-model one calls with_tools and sets the turn waits before the
 * worker is handed out.
 */
#include "workers/chat_model_worker.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "orchestrator/router.hpp"
#include "workers/cloud_agent_worker.hpp"
#include "workers/mcp_publisher_worker.hpp"

namespace tavro::chat_model_worker {
namespace {

// The values are matched by position, so their order must follow the member order of
// RequestRouting.
RequestRouting request_routing(orchestrator::RoutingDecision const& routing) {
    return {routing.model_id, orchestrator::humanize_model_id(routing.model_id), routing.reasoning_effort,
            routing.provider_sort};
}

// An entry of an unexpected shape counts as not matching. The type checks come before get_ref,
// which throws on a value that is not a string. The name is compared exactly, letter case
// included.
bool defines_tool(nlohmann::json const& tool, std::string_view name) {
    if (!tool.is_object()) return false;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) return false;
    auto found = function->find("name");
    return found != function->end() && found->is_string() && found->get_ref<std::string const&>() == name;
}

}  // namespace

// The name comes from the constant that with_tools searches for, so the duplicate check and this
// definition stay in step. In nested braces the JSON library reads a list of pairs that each start
// with a text as an object; json::array states outright that "required" is an array.
nlohmann::json write_pdf_from_html_definition() {
    return {{"type", "function"},
            {"function",
             {{"name", kWriteHtmlPdfTool},
              {"description",
               "Render the given HTML as a PDF and write it atomically to `path`. Prefer this tool over `write_file` + "
               "a separate conversion step whenever the user asks for PDF output \xE2\x80\x94 it uses one tool round, "
               "leaves no HTML intermediate on disk, and fails cleanly if conversion is not possible. `path` may start "
               "with `~/` to refer to the user's home directory. Parent directories are created if missing."},
              {"parameters",
               {{"type", "object"},
                {"properties",
                 {{"path",
                   {{"type", "string"},
                    {"description",
                     "Absolute or ~/-relative output path ending in .pdf, e.g. '~/Downloads/invoice.pdf'."}}},
                  {"html",
                   {{"type", "string"},
                    {"description",
                     "Complete, self-contained HTML document (should begin with <!DOCTYPE html>). Inline all CSS; "
                     "external assets are not fetched."}}}}},
                {"required", nlohmann::json::array({"path", "html"})}}}}}};
}

// The text is taken by value so that it can be moved into the event. The result of the send is
// returned, so the caller learns when it fails.
boost::asio::awaitable<Result<void>> WorkerEventSink::send_text(StreamText text) {
    orchestrator::WorkerEvent event =
        text.kind == StreamText::Kind::Content
            ? orchestrator::WorkerEvent(orchestrator::ContentEvent{std::move(text.text)})
            : orchestrator::WorkerEvent(orchestrator::ThinkingEvent{std::move(text.text)});
    auto sending = m_events.send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent;
}

// The coroutine body starts only when awaited, so `call` must stay alive until then; its fields
// are copied into the event before the send.
boost::asio::awaitable<Result<void>> WorkerEventSink::send_tool_call(AccumulatedToolCall const& call) {
    // The prefix goes in front of the call's own id: prefix "r2-" and id "call_1" give
    // "r2-call_1". The name fills both the second and the last field.
    orchestrator::WorkerEvent event =
        orchestrator::ToolCallEvent{m_call_id_prefix + call.id, call.name, call.arguments, call.name};
    auto sending = m_events.send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent;
}

// Takes the tool list as it is and makes no client; with_tools sees to both.
ChatModelWorker::ChatModelWorker(boost::asio::any_io_executor executor, std::vector<nlohmann::json> tools,
                                 std::string publisher_slug, orchestrator::EffectiveAgentPolicy policy)
    : m_executor(std::move(executor)),
      m_publisher_slug(std::move(publisher_slug)),
      m_tools(std::move(tools)),
      m_policy(std::move(policy)) {}

std::shared_ptr<ChatModelWorker> ChatModelWorker::with_tools(boost::asio::any_io_executor executor,
                                                             std::vector<nlohmann::json> tools,
                                                             std::optional<std::string> const& publisher_slug,
                                                             orchestrator::EffectiveAgentPolicy policy) {
    // The search has to finish before any tool is moved out of `tools`.
    bool has_pdf_tool = false;
    for (auto const& tool : tools)
        has_pdf_tool = has_pdf_tool || defines_tool(tool, kWriteHtmlPdfTool);
    std::vector<nlohmann::json> list;
    if (has_pdf_tool) {
        // A list that already defines the tool is kept unchanged, so the name is not defined a
        // second time.
        list = std::move(tools);
    } else {
        list.reserve(tools.size() + 1);
        // The definition goes in front and the others keep their order: [a, b] becomes [pdf, a,
        // b], hence the one extra place reserved.
        list.push_back(write_pdf_from_html_definition());
        for (auto& tool : tools)
            list.push_back(std::move(tool));
    }
    std::shared_ptr<ChatModelWorker> worker(new ChatModelWorker(std::move(executor), std::move(list),
                                                                publisher_slug.value_or(std::string(kDefaultPublisher)),
                                                                std::move(policy)));
    // The returned pointer is ignored on purpose: a client that cannot be made does not stop the
    // worker from being created, and the next call of client() tries again.
    worker->client();
    return worker;
}

// Makes the client when it is first needed and keeps it. When creation fails, the error is
// dropped, null is returned and m_client stays empty, so a later call tries again. The worker owns
// the client; callers must check for null and not delete it.
http::HttpClient* ChatModelWorker::client() {
    if (!m_client) {
        if (auto made = http::HttpClient::create(m_executor)) m_client = std::move(*made);
    }
    return m_client.get();
}

boost::asio::awaitable<Result<void>> ChatModelWorker::cancel() {
    // Only raises the flag. Success means that the flag was set, not that a running turn has
    // ended.
    co_await m_cancel.set(true);
    co_return Result<void>{};
}

nlohmann::json ChatModelWorker::build_request_body(std::string const& publisher_slug, std::string const& prompt,
                                                   std::vector<nlohmann::json> const& history,
                                                   orchestrator::RoutingDecision const& routing,
                                                   std::string const& skill_text,
                                                   std::vector<nlohmann::json> const& tools,
                                                   std::vector<orchestrator::ImageAttachment> const& attachments,
                                                   std::optional<std::string> const& project_folder) {
    // Everything is copied into `inputs`, so the caller's values stay unchanged.
    RequestInputs inputs;
    inputs.publisher_slug = publisher_slug;
    inputs.prompt = prompt;
    inputs.history = history;
    inputs.routing = request_routing(routing);
    inputs.skill_text = skill_text;
    inputs.tools = tools;
    // Each attachment is carried over by position as name, MIME type and base64 data.
    for (auto const& attachment : attachments)
        inputs.attachments.push_back({attachment.name, attachment.mime_type, attachment.base64});
    inputs.project_folder = project_folder;
    // Today's UTC date is read here and passed in, so the builder gets the day as an argument.
    return build_request_body_on(inputs, utc_date_today());
}

void ChatModelWorker::apply_reasoning_effort(nlohmann::json& body, orchestrator::RoutingDecision const& routing) {
    // The namespace is needed: inside the class the bare name finds this member, which hides the
    // free function. The same holds for apply_provider_sort below.
    chat_model_worker::apply_reasoning_effort(body, routing.reasoning_effort);
}

void ChatModelWorker::apply_provider_sort(std::string_view publisher_slug, nlohmann::json& body,
                                          orchestrator::RoutingDecision const& routing) {
    chat_model_worker::apply_provider_sort(publisher_slug, body, routing.provider_sort);
}

Result<void> register_worker_constructor(StateRegistry& states, UnresolvedApprovals unresolved_approvals) {
    auto constructors = std::make_shared<orchestrator::WorkerConstructors>();
    // The constructor keeps its own copy of the approvals for as long as it is registered.
    constructors->chat_model = [unresolved_approvals = std::move(unresolved_approvals)](
                                   orchestrator::WorkerSetup const& setup,
                                   AppHandle& app) -> Result<std::shared_ptr<orchestrator::Worker>> {
        auto worker = ChatModelWorker::with_tools(app.runtime().executor(), setup.tool_definitions,
                                                  setup.publisher_slug, setup.policy);
        TurnWaits waits;
        // Copied, not moved, because the constructor may run again for another worker.
        waits.unresolved_approvals = unresolved_approvals;
        // Has to happen while the pointer still has the concrete type; after the return the caller
        // holds only the Worker base.
        worker->set_turn_waits(std::move(waits));
        return std::shared_ptr<orchestrator::Worker>(std::move(worker));
    };
    constructors->cloud_agent = &cloud_agent_worker::construct_cloud_agent_worker;
    constructors->mcp_publisher = &mcp_publisher_worker::construct_mcp_publisher_worker;
    // The result of the registration is passed on, so a failure reaches the caller. `constructors`
    // is empty after the move.
    return states.put(std::move(constructors));
}

}  // namespace tavro::chat_model_worker
