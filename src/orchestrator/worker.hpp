#pragma once
// The one interface through which the orchestrator talks to whatever answers a task, and the
// construction of a worker from a routing decision.
//
// A worker lives for one attempt or sub-task. It is shared (std::shared_ptr) between the task that
// runs `execute` and the code that may `cancel` it, so the two run at the same time on different
// threads: implementations keep their cancelled state behind an atomic or their own lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "orchestrator/types.hpp"

namespace tavro::orchestrator {

// Everything one execution gets, by value, so that no argument order can differ between the
// callers and the implementations, and a let-go task owns all it reads.
struct WorkerTask {
    WorkerTask();
    WorkerTask(WorkerTask const&);
    WorkerTask(WorkerTask&&) noexcept;
    WorkerTask& operator=(WorkerTask const&);
    WorkerTask& operator=(WorkerTask&&) noexcept;
    ~WorkerTask();

    std::string conversation_id;
    std::string prompt;                   // the whole prompt, or one sub-task's
    std::vector<nlohmann::json> history;  // earlier chat messages, dependency results appended
    RoutingDecision routing;
    std::string skill_content;  // empty when no skill contributes
    AppHandle app{AppHandle::Services{}};
    std::vector<ImageAttachment> images;
    // Every event of the task, in order; a send waits while the channel is full and fails once
    // the executor has stopped listening. The caller chooses the bound (256 for a single task,
    // 64 per sub-task).
    Sender<WorkerEvent> events;
};

class Worker {
public:
    virtual ~Worker();

    // Fixed per implementation ("chat_model", ...); used in log lines.
    virtual std::string_view id() const = 0;
    // Runs the task to its end. A successful task ends with one `complete` event; a failed attempt
    // is told by a `failure` or `error` event. The task's sender is dropped when this returns. An
    // error result is the worker's own account of a failure.
    virtual boost::asio::awaitable<Result<void>> execute(WorkerTask task) = 0;
    // Asks a running execute to stop; may be called any number of times, during or after it.
    // Must resolve quickly: callers wait 5 seconds at most and do not inspect the result.
    virtual boost::asio::awaitable<Result<void>> cancel() = 0;
};

// The inputs of one kind's constructor, prepared by create_worker from the decision and the
// capabilities.
struct WorkerSetup {
    WorkerSetup();
    WorkerSetup(WorkerSetup const&);
    WorkerSetup(WorkerSetup&&) noexcept;
    WorkerSetup& operator=(WorkerSetup const&);
    WorkerSetup& operator=(WorkerSetup&&) noexcept;
    ~WorkerSetup();

    WorkerType type = WorkerType::ChatModel;
    // ChatModel
    std::vector<nlohmann::json> tool_definitions;
    std::optional<std::string> publisher_slug;  // none: the gateway's default publisher
    EffectiveAgentPolicy policy;
    // CloudAgent: trimmed, never blank
    std::string deployment_id;
    // LocalAgent
    std::optional<std::string> agent_session_id;
};

// The constructors of the kinds built outside this folder, registered as shared state at start-up
// by their owners; a kind without one is not available.
using WorkerConstructor = std::function<Result<std::shared_ptr<Worker>>(WorkerSetup const&, AppHandle&)>;
struct WorkerConstructors {
    WorkerConstructor chat_model;
    WorkerConstructor cloud_agent;
    WorkerConstructor mcp_publisher;
    WorkerConstructor local_agent;
};

// Builds the worker the decision names, or fails with a text for the user:
//   - CloudAgent without a usable deployment id: "Your organization requires private chat, but no
//     private chat deployment is configured. Please contact your organization admin.";
//   - a kind whose implementation is not built into this program: "worker `{id}` is not available yet".
// Never blocks.
Result<std::shared_ptr<Worker>> create_worker(RoutingDecision const& routing, AppHandle& app,
                                              UserCapabilities const& capabilities);

#ifdef TAVRO_TEST_BUILD
// Replaces the constructors of every kind (not the preparation of their inputs) until reset with
// nullptr. Not for concurrent use with create_worker.
void set_worker_constructor_for_testing(WorkerConstructor constructor);
#endif

}  // namespace tavro::orchestrator
