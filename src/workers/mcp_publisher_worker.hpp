#pragma once
// The publisher chat worker ("mcp_publisher"): one streamed chat completion sent straight to the
// publisher the routing decision names, its events passed on to the orchestrator. No tool loop:
// tool calls the publisher streams are only reported, and fragments of one call are never joined.
//
// Threads: `execute` runs in the sub-task's task; `cancel` may come from any task. The cancel flag
// is the one shared state, an AsyncMutex around a bool, held only to read or write it; a cancel is
// seen at the next wait for body bytes.
#include <chrono>
#include <cstdint>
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
#include "core/timeout.hpp"
#include "orchestrator/types.hpp"
#include "orchestrator/worker.hpp"
#include "workers/chat_stream_reader.hpp"

namespace tavro::mcp_publisher_worker {

inline constexpr std::int64_t kPublisherConnectTimeoutMs = 30'000;
inline constexpr std::chrono::milliseconds kPublisherIdleLimit{600'000};

using chat_model_worker::CancelFlag;
using chat_model_worker::ChunkSource;

// {"messages": [system, history..., user], "model", "stream": true}, members in that order.
std::string publisher_request_body(std::string const& prompt, std::vector<nlohmann::json> const& history,
                                   std::string const& model_id, std::string const& skill_text);

// What one "data: " payload carries.
struct ParsedData {
    std::vector<orchestrator::WorkerEvent> events;  // content, tool calls, complete; or one error
    std::optional<double> cost;
};
ParsedData parse_sse_data(std::string_view data);

// The most answer text one run gathers for its complete event.
inline constexpr std::size_t kPublisherAnswerLimit = std::size_t{32} * 1024 * 1024;

struct PublisherWaits {
    TimerSource* timers = &steady_timers();
    std::chrono::milliseconds idle_limit = kPublisherIdleLimit;
    // Past it the run ends with "Publisher answer passed the 32 MiB limit" (smaller in tests).
    std::size_t answer_limit = kPublisherAnswerLimit;
};

// Reads the body: lines cut on bytes (a character split between chunks stays whole), only
// "data: " lines, "[DONE]" or the end of the body finishing with one complete built from the run.
boost::asio::awaitable<Result<void>> stream_response(ChunkSource& body, Sender<orchestrator::WorkerEvent>& events,
                                                     CancelFlag& cancel, PublisherWaits waits = {});

class McpPublisherWorker final : public orchestrator::Worker {
public:
    // Never fails; a client that cannot start now fails the first execute.
    static std::shared_ptr<McpPublisherWorker> create(boost::asio::any_io_executor const& executor);

    std::string_view id() const override { return "mcp_publisher"; }
    boost::asio::awaitable<Result<void>> execute(orchestrator::WorkerTask task) override;
    boost::asio::awaitable<Result<void>> cancel() override;

    // Set before the first execute; not while one runs.
    void set_waits(PublisherWaits waits) { m_waits = waits; }

private:
    explicit McpPublisherWorker(std::unique_ptr<http::HttpClient> client) : m_client(std::move(client)) {}

    std::unique_ptr<http::HttpClient> m_client;
    CancelFlag m_cancel;
    PublisherWaits m_waits;
};

// `create_worker`'s constructor of this kind; the slug and model come with each task.
Result<std::shared_ptr<orchestrator::Worker>> construct_mcp_publisher_worker(orchestrator::WorkerSetup const& setup,
                                                                             AppHandle& app);

}  // namespace tavro::mcp_publisher_worker
