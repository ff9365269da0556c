/*
 * Runs one chat task as a remote run: one request creates it, a second opens its event stream, and
 * a third cancels it when needed. Execution resolves the conversation's owner, creates the run,
 * publishes the run id for cancellation and then hands the open stream to the stream consumer,
 * which feeds the task's event channel. Failures to create or open the run come back as error
 * results, while the outcome of a server-side cancel goes only to the log. The slots and the
 * cancel flag are the state that execution and cancellation share.
 */
#include "workers/cloud_agent_worker.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "database/tool_results.hpp"
#include "workers/chat_transport.hpp"

namespace asio = boost::asio;

namespace tavro::cloud_agent_worker {
namespace {

namespace orch = orchestrator;

log::Logger& cloud_worker_log() {
    // The static reference is bound on first use, and C++ makes that initialization safe when
    // several threads arrive together.
    static auto& instance = log::get("cloud-agent-worker");
    return instance;
}

// The (capped) body of a failed answer as text; empty when it cannot be read.
asio::awaitable<std::string> cloud_failure_body(http::ResponseStream& response) {
    // An asio awaitable is move-only, so one kept in a named variable must be moved into co_await;
    // the same two-step form is used throughout.
    auto reading = chat_model_worker::read_failure_body(response);
    std::string const body = co_await std::move(reading);
    // The bytes come from the server and may not be valid UTF-8, so they are converted before they
    // go into an error message.
    co_return unicode::to_valid_utf8(body);
}

}  // namespace

std::string runs_url(std::string_view deployment_id) {
    return fmt::format("{}/publishers/{}/deployments/{}/runs", vendor_api_origin(), kCloudPublisher, deployment_id);
}

// Builds on runs_url, so for deployment "d1" and action "cancel" the path ends in
// "/deployments/d1/runs/", the run id and "/cancel".
std::string run_url(std::string_view deployment_id, Uuid const& run_id, std::string_view action) {
    return fmt::format("{}/{}/{}", runs_url(deployment_id), run_id.to_string(), action);
}

CloudAgentWorker::CloudAgentWorker(std::string deployment_id, std::unique_ptr<http::HttpClient> client)
    : m_deployment_id(std::move(deployment_id)), m_client(std::move(client)) {}

Result<std::shared_ptr<CloudAgentWorker>> CloudAgentWorker::create(asio::any_io_executor const& executor,
                                                                   std::string deployment_id) {
    // Rejected here, because a blank id would still format into a URL and only show up later as a
    // failed request.
    if (unicode::is_blank(deployment_id)) {
        return fail(ErrorKind::InvalidInput, "Organization private chat deployment is not configured");
    }
    auto client = http::HttpClient::create(executor);
    if (!client) {
        return fail(client.error().kind, fmt::format("Failed to build HTTP client: {}", client.error().message));
    }
    // The constructor is private, so std::make_shared could not call it; the object is created
    // with new inside this member instead.
    return std::shared_ptr<CloudAgentWorker>(new CloudAgentWorker(std::move(deployment_id), std::move(*client)));
}

// Succeeds when the stream ends without error, when a cancel overtook the run's creation, or when
// the refusal of images was delivered as an event. Each CO_TRY returns early with the error of the
// step before it.
asio::awaitable<Result<void>> CloudAgentWorker::execute(orch::WorkerTask task) {
    // Checked before anything is stored or requested, so a task with images never creates a run.
    // The result is that of sending the event, not a failure of the task.
    if (!task.images.empty()) {
        auto sending = send_event(
            task.events, orch::ErrorEvent{"Attachments are not supported with organization private chat yet."});
        auto sent = co_await std::move(sending);
        co_return sent;
    }
    {
        auto guard = co_await m_app_handle.mutex.lock();
        m_app_handle.value = task.app;
    }
    auto owning = chat_model_worker::conversation_owner(task.app, task.conversation_id);
    auto owner = co_await std::move(owning);
    std::string profile_id = CO_TRY(std::move(owner));
    {
        auto guard = co_await m_profile_id.mutex.lock();
        // Copied rather than moved, because the same id is still needed for the create request and
        // for the stream or cancel that follows.
        m_profile_id.value = profile_id;
    }

    nlohmann::json body = {{"async", true}, {"message", task.prompt}, {"thread_id", task.conversation_id}};
    // The builder owns its URL and body text and copies them into the request, so calling it again
    // would produce the same request.
    auto creating = auth::authenticated_request(task.app, *m_client, profile_id,
                                                [url = runs_url(m_deployment_id), text = body.dump()]() {
                                                    http::Request request;
                                                    request.method = "POST";
                                                    request.url = url;
                                                    request.headers = {{"Content-Type", "application/json"}};
                                                    request.body = text;
                                                    request.body_presence = http::BodyPresence::Present;
                                                    request.connect_timeout_ms = kCloudConnectTimeoutMs;
                                                    request.timeout_ms = kCreateRunTimeoutMs;
                                                    return request;
                                                });
    auto created = co_await std::move(creating);
    auto response = CO_TRY(std::move(created));
    // A successful transport result can still carry an HTTP error status, so the status is tested
    // apart from the CO_TRY above, and the body is added to the message.
    if (!http::is_success(response.status)) {
        co_return fail(ErrorKind::Network,
                       fmt::format("Cloud agent run creation failed: HTTP {} {}", http::status_text(response.status),
                                   unicode::to_valid_utf8(response.body)));
    }
    auto reply = read_run_creation_reply(response.body);
    if (!reply) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("Failed to parse cloud run response: {}", reply.error().message));
    }
    // Without an id neither the stream nor the cancel URL can be built, so the task ends here.
    if (!reply->data.run_id) co_return fail(ErrorKind::InvalidInput, "Cloud agent did not return a run_id");
    Uuid const run_id = *reply->data.run_id;
    {
        auto guard = co_await m_active_run_id.mutex.lock();
        m_active_run_id.value = run_id;
    }
    // Must follow the storing of the run id. If cancel() ran while the create request was pending,
    // it set the flag, found no run id and returned; this check then stops the new run. Testing
    // the flag before storing the id would leave a gap in which neither side cancels. A cancel
    // landing between the two steps may make both sides send the request.
    if (co_await m_cancelled.is_set()) {
        auto cancelling = cancel_run_server_side(task.app, profile_id, run_id);
        co_await std::move(cancelling);
        co_return Result<void>{};
    }
    // The last use of the task's channel and of the local profile id, so both are moved into the
    // stream coroutine.
    auto streaming = stream_run(task.app, std::move(profile_id), run_id, std::move(task.events));
    auto streamed = co_await std::move(streaming);
    co_return streamed;
}

asio::awaitable<Result<void>> CloudAgentWorker::cancel() {
    // Set before the run id is read, so that an execute() which stores its id after that read
    // still sees the flag.
    co_await m_cancelled.set(true);
    std::optional<Uuid> run_id;
    {
        auto guard = co_await m_active_run_id.mutex.lock();
        run_id = m_active_run_id.value;
    }
    // No run id means nothing to stop on the server yet. Success is returned, and the flag leaves
    // the work to execute().
    if (!run_id) co_return Result<void>{};
    std::optional<AppHandle> app;
    {
        auto guard = co_await m_app_handle.mutex.lock();
        app = m_app_handle.value;
    }
    // execute() fills the handle and profile slots before the run id, so once a run id was read
    // both hold values; the two checks only guard the optionals.
    if (!app) co_return Result<void>{};
    std::optional<std::string> profile_id;
    {
        auto guard = co_await m_profile_id.mutex.lock();
        profile_id = m_profile_id.value;
    }
    if (!profile_id) co_return Result<void>{};
    // The values were copied out under their locks, so no lock is held during this network call.
    // Its outcome does not change the result, which is success even if the server refused.
    auto cancelling = cancel_run_server_side(*app, std::move(*profile_id), *run_id);
    co_await std::move(cancelling);
    co_return Result<void>{};
}

// Parameters are taken by value, so the coroutine keeps its own copies across its waits.
asio::awaitable<void> CloudAgentWorker::cancel_run_server_side(AppHandle app, std::string profile_id, Uuid run_id) {
    auto sending =
        auth::authenticated_request(app, *m_client, std::move(profile_id),
                                    [url = run_url(m_deployment_id, run_id, "cancel"), limit = m_cancel_limit_ms]() {
                                        http::Request request;
                                        request.method = "POST";
                                        request.url = url;
                                        request.body_presence = http::BodyPresence::Absent;
                                        request.connect_timeout_ms = kCloudConnectTimeoutMs;
                                        // Uses the adjustable limit, 4,000 ms by default, so a
                                        // slow server cannot hold up a cancel as long as the
                                        // 60,000 ms allowed for creating a run.
                                        request.timeout_ms = limit;
                                        return request;
                                    });
    auto sent = co_await std::move(sending);
    std::string const run = run_id.to_string();
    // Three outcomes are told apart: no answer at all, a success status, and an answer with
    // another status.
    if (!sent) {
        cloud_worker_log().warn("[CloudAgentWorker] Server-side cancel for cloud run {} failed: {}", run,
                                sent.error().message);
    } else if (http::is_success(sent->status)) {
        cloud_worker_log().info("[CloudAgentWorker] Cancelled cloud run {} server-side", run);
    } else {
        cloud_worker_log().warn("[CloudAgentWorker] Server-side cancel for cloud run {} returned HTTP {}", run,
                                http::status_text(sent->status));
    }
}

asio::awaitable<Result<void>> CloudAgentWorker::stream_run(AppHandle app, std::string profile_id, Uuid run_id,
                                                           Sender<orch::WorkerEvent> events) {
    // This builder receives the token and sets the Authorization header itself, marked sensitive.
    // It sets only a connect timeout, since a run may stream for long; silence is limited through
    // m_waits instead.
    auto opening = auth::authenticated_stream(
        app, *m_client, std::move(profile_id), [url = run_url(m_deployment_id, run_id, "stream")](Secret const& token) {
            http::Request request;
            request.url = url;
            request.headers = {{"Authorization", fmt::format("Bearer {}", token.expose()), http::Sensitive::Yes},
                               {"Accept", "text/event-stream"}};
            request.body_presence = http::BodyPresence::Absent;
            request.connect_timeout_ms = kCloudConnectTimeoutMs;
            return request;
        });
    auto opened = co_await std::move(opening);
    auto response = CO_TRY(std::move(opened));
    // An error answer carries no run events, so its body is read as failure text and never reaches
    // the stream consumer.
    if (!http::is_success(response.head().status)) {
        int const status = response.head().status;
        auto reading = cloud_failure_body(response);
        std::string body = co_await std::move(reading);
        co_return fail(ErrorKind::Network,
                       fmt::format("Cloud agent stream failed: HTTP {} {}", http::status_text(status), body));
    }
    chat_model_worker::ResponseChunkSource source(response);
    // The flag goes by reference, so a cancel() made during the stream is noticed; the waits are
    // copied, so later changes to them do not affect this stream. The response and the channel
    // live in this coroutine's frame and outlast the call.
    auto consuming = consume_run_stream(source, events, m_cancelled, m_waits);
    auto consumed = co_await std::move(consuming);
    co_return consumed;
}

Result<std::shared_ptr<orch::Worker>> construct_cloud_agent_worker(orch::WorkerSetup const& setup, AppHandle& app) {
    // TRY passes a creation error, such as a blank deployment id, straight to the caller;
    // otherwise the pointer is converted to the base worker type.
    auto worker = TRY(CloudAgentWorker::create(app.runtime().executor(), setup.deployment_id));
    return std::shared_ptr<orch::Worker>(std::move(worker));
}

}  // namespace tavro::cloud_agent_worker
