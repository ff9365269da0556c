#pragma once
// The cloud-run worker ("cloud_agent"): answers a task through a run of the organization's private
// chat deployment in the vendor's cloud, follows the run's event stream and stops the run on the
// server when the orchestrator cancels. It sends no history: the deployment keeps its own thread,
// keyed by the conversation id.
//
// Threads: `execute` and `cancel` are separate tasks that may interleave at every wait. Each slot
// (flag, application handle, run id, profile id) has its own AsyncMutex, held only to read or write
// it, never across a network call. `execute` writes handle, profile, run id, then reads the flag;
// `cancel` sets the flag, then reads run id, handle, profile: so a run that exists is always cancelled
// on the server by one of the two.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/http_client.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "orchestrator/types.hpp"
#include "orchestrator/worker.hpp"
#include "workers/chat_stream_reader.hpp"
#include "workers/cloud_run_records.hpp"

namespace tavro {
class StateRegistry;
}

namespace tavro::cloud_agent_worker {

inline constexpr std::string_view kCloudPublisher = "tavro-cloud";
inline constexpr std::int64_t kCloudConnectTimeoutMs = 30'000;
inline constexpr std::int64_t kCreateRunTimeoutMs = 60'000;
inline constexpr std::int64_t kCancelRunTimeoutMs = 4'000;
inline constexpr std::chrono::milliseconds kCloudIdleLimit{600'000};
inline constexpr std::string_view kCloudIdleText = "Timed out waiting for cloud agent run updates";

using chat_model_worker::CancelFlag;
using chat_model_worker::ChunkSource;

// "{vendor API}/publishers/tavro-cloud/deployments/{id}/runs" and the run's own paths below it.
std::string runs_url(std::string_view deployment_id);
std::string run_url(std::string_view deployment_id, Uuid const& run_id, std::string_view action);

// One event on the task's channel, waiting for room: "Failed to send worker event: {}".
boost::asio::awaitable<Result<void>> send_event(Sender<orchestrator::WorkerEvent>& events,
                                                orchestrator::WorkerEvent event);

// What one stream has gathered.
// The most text and thinking one run gathers for its complete event.
inline constexpr std::size_t kCloudGatheredLimit = std::size_t{32} * 1024 * 1024;

struct StreamState {
    std::string text;
    std::string thinking;
    std::size_t processed = 0;
    bool finished = false;
    std::size_t gathered_limit = kCloudGatheredLimit;
};

enum class StreamStep { Continue, Stop };

// The output events of a snapshot past the ones already handled.
boost::asio::awaitable<Result<StreamStep>> handle_output_events(
    std::shared_ptr<nlohmann::json const> const& output_events, StreamState& state,
    Sender<orchestrator::WorkerEvent>& events);
// One snapshot: its new output events, then its status.
boost::asio::awaitable<Result<StreamStep>> handle_snapshot(StreamRunRecord const& record, StreamState& state,
                                                           Sender<orchestrator::WorkerEvent>& events);

// How long the stream may be silent, and the timers that measure it.
struct StreamWaits {
    TimerSource* timers = &steady_timers();
    std::chrono::milliseconds idle_limit = kCloudIdleLimit;
    // Past it the run ends with "Cloud stream answer passed the 32 MiB limit" (smaller in tests).
    std::size_t gathered_limit = kCloudGatheredLimit;
};

// The stream's body after its head: blocks cut at blank lines (CRLF made LF in each chunk as it
// arrives, and the search for a blank line resumes where it stopped), each "run", "end", "error"
// and "timeout" event acted on, the cancel flag read before every wait. Bytes are cut before they
// are decoded, so a character split between two chunks stays whole.
boost::asio::awaitable<Result<void>> consume_run_stream(ChunkSource& body, Sender<orchestrator::WorkerEvent>& events,
                                                        CancelFlag& cancelled, StreamWaits waits = {});

class CloudAgentWorker final : public orchestrator::Worker {
public:
    // Refuses a blank id with "Organization private chat deployment is not configured"; the id is
    // kept as given (the caller trims it).
    static Result<std::shared_ptr<CloudAgentWorker>> create(boost::asio::any_io_executor const& executor,
                                                            std::string deployment_id);

    std::string_view id() const override { return "cloud_agent"; }
    boost::asio::awaitable<Result<void>> execute(orchestrator::WorkerTask task) override;
    boost::asio::awaitable<Result<void>> cancel() override;

    std::string const& deployment_id() const { return m_deployment_id; }
    // Set before the first execute; not while one runs.
    void set_stream_waits(StreamWaits waits) { m_waits = waits; }
    void set_cancel_time_limit(std::int64_t limit_ms) { m_cancel_limit_ms = limit_ms; }

    // Asks the server to stop the run; outcomes are only logged.
    boost::asio::awaitable<void> cancel_run_server_side(AppHandle app, std::string profile_id, Uuid run_id);
    // Follows the run until it ends.
    boost::asio::awaitable<Result<void>> stream_run(AppHandle app, std::string profile_id, Uuid run_id,
                                                    Sender<orchestrator::WorkerEvent> events);

private:
    CloudAgentWorker(std::string deployment_id, std::unique_ptr<http::HttpClient> client);

    template <class T>
    struct Slot {
        AsyncMutex mutex;
        std::optional<T> value;
    };

    std::string m_deployment_id;
    std::unique_ptr<http::HttpClient> m_client;
    CancelFlag m_cancelled;
    Slot<AppHandle> m_app_handle;
    Slot<Uuid> m_active_run_id;
    Slot<std::string> m_profile_id;
    StreamWaits m_waits;
    std::int64_t m_cancel_limit_ms = kCancelRunTimeoutMs;
};

// `create_worker`'s constructor of this kind: the setup's deployment id (trimmed by the caller).
Result<std::shared_ptr<orchestrator::Worker>> construct_cloud_agent_worker(orchestrator::WorkerSetup const& setup,
                                                                           AppHandle& app);

}  // namespace tavro::cloud_agent_worker
