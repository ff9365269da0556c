/*
 * Sends one chat completion request over HTTP and passes the streamed reply on as worker events.
 * `execute` finds the conversation's owner, clears the cancel flag, builds the JSON body and opens
 * an authenticated stream; a success status hands the response to `stream_response`, any other
 * becomes an error event plus a failed result. `cancel` shares only the flag with a run, so it
 * returns without waiting for that run to end.
 */
#include "workers/mcp_publisher_worker.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "database/tool_results.hpp"
#include "workers/chat_transport.hpp"

namespace asio = boost::asio;

namespace tavro::mcp_publisher_worker {
namespace {

namespace orch = orchestrator;
using nlohmann::json;

log::Logger& publisher_worker_log() {
    static auto& instance = log::get("mcp-publisher-worker");
    return instance;
}

}  // namespace

std::string publisher_request_body(std::string const& prompt, std::vector<json> const& history,
                                   std::string const& model_id, std::string const& skill_text) {
    // The skill text follows the fixed sentence after one blank line; an empty one adds nothing,
    // so no stray newlines are sent.
    std::string system = skill_text.empty() ? std::string("You are a helpful AI assistant.")
                                            : fmt::format("You are a helpful AI assistant.\n\n{}", skill_text);
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", std::move(system)}});
    // History entries go in as they are, between the system and user messages: two entries give an
    // array of four.
    for (auto const& message : history)
        messages.push_back(message);
    messages.push_back({{"role", "user"}, {"content", prompt}});
    // Sorted keys give the order messages, model, stream.
    json body = {{"messages", std::move(messages)}, {"model", model_id}, {"stream", true}};
    // `dump` throws on a string that is not valid UTF-8, so prompt, history and skill text must be
    // valid by now.
    return body.dump();
}

std::shared_ptr<McpPublisherWorker> McpPublisherWorker::create(asio::any_io_executor const& executor) {
    std::unique_ptr<http::HttpClient> client;
    if (auto made = http::HttpClient::create(executor)) client = std::move(*made);
    // The constructor is private, which `std::make_shared` could not call.
    return std::shared_ptr<McpPublisherWorker>(new McpPublisherWorker(std::move(client)));
}

asio::awaitable<Result<void>> McpPublisherWorker::cancel() {
    co_await m_cancel.set(true);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> McpPublisherWorker::execute(orch::WorkerTask task) {
    auto owning = chat_model_worker::conversation_owner(task.app, task.conversation_id);
    auto owner = co_await std::move(owning);
    std::string profile_id = CO_TRY(std::move(owner));
    // A flag still set by an earlier cancel would otherwise be passed to this run's
    // `stream_response`.
    co_await m_cancel.set(false);
    if (!task.routing.publisher_slug) {
        co_return fail(ErrorKind::InvalidInput, "McpPublisher worker requires a publisher_slug in routing");
    }
    std::string const slug = *task.routing.publisher_slug;
    publisher_worker_log().info("[McpPublisherWorker] Executing with publisher: {}, model: {}", slug,
                                task.routing.model_id);
    if (!m_client) co_return fail(ErrorKind::Unavailable, "Request failed: the HTTP client could not start");

    std::string body = publisher_request_body(task.prompt, task.history, task.routing.model_id, task.skill_content);
    // The lambda owns the URL and body and copies them into a new request on each call, so a
    // second call with another token would still send the full body.
    auto opening = auth::authenticated_stream(
        task.app, *m_client, profile_id,
        [url = chat_model_worker::chat_completions_url(slug), body = std::move(body)](Secret const& token) {
            http::Request request;
            request.method = "POST";
            request.url = url;
            request.headers = {{"Content-Type", "application/json"},
                               {"Authorization", fmt::format("Bearer {}", token.expose()), http::Sensitive::Yes}};
            request.body = body;
            request.body_presence = http::BodyPresence::Present;
            request.connect_timeout_ms = kPublisherConnectTimeoutMs;
            return request;
        });
    auto opened = co_await std::move(opening);
    auto response = CO_TRY(std::move(opened));
    int const status = response.head().status;
    if (!http::is_success(status)) {
        auto reading = chat_model_worker::read_failure_body(response);
        std::string const text = co_await std::move(reading);
        publisher_worker_log().error("[McpPublisherWorker] HTTP {} from publisher {}", status, slug);
        // The event carries only the status; the returned error also quotes the body. If the send
        // fails, that failure is returned instead.
        auto sending =
            task.events.send(orch::ErrorEvent{fmt::format("Publisher returned HTTP {}", http::status_text(status))});
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return fail(sent.error().kind, fmt::format("Failed to send error event: {}", sent.error().message));
        // The text is made valid UTF-8 before the cut, which limits the quoted body to 200 bytes.
        co_return fail(ErrorKind::Network, fmt::format("Publisher returned HTTP {}: {}", http::status_text(status),
                                                       unicode::cut_to_bytes(unicode::to_valid_utf8(text), 200)));
    }
    // `response` and `source` are locals of this coroutine, so both outlive the awaited read
    // below.
    chat_model_worker::ResponseChunkSource source(response);
    auto reading = stream_response(source, task.events, m_cancel, m_waits);
    auto read = co_await std::move(reading);
    co_return read;
}

Result<std::shared_ptr<orch::Worker>> construct_mcp_publisher_worker(orch::WorkerSetup const&, AppHandle& app) {
    return std::shared_ptr<orch::Worker>(McpPublisherWorker::create(app.runtime().executor()));
}

}  // namespace tavro::mcp_publisher_worker
