/*
 * Turns a routing decision into a worker in two steps: create_worker copies the inputs that the
 * chosen kind needs into a WorkerSetup, then construct_worker finds the matching constructor in
 * the app's shared state and calls it. Inputs are checked in the first step, before any
 * constructor is looked up. Test builds can put one constructor in front of the registered ones,
 * held in a mutex-guarded static.
 */
#include "orchestrator/worker.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/state_registry.hpp"
#include "core/unicode.hpp"

namespace tavro::orchestrator {

// Defaulted where the json type is complete, as the history vector needs; WorkerSetup below has
// the same need for its tool definitions.
WorkerTask::WorkerTask() = default;
WorkerTask::WorkerTask(WorkerTask const&) = default;
WorkerTask::WorkerTask(WorkerTask&&) noexcept = default;
WorkerTask& WorkerTask::operator=(WorkerTask const&) = default;
WorkerTask& WorkerTask::operator=(WorkerTask&&) noexcept = default;
WorkerTask::~WorkerTask() = default;

WorkerSetup::WorkerSetup() = default;
WorkerSetup::WorkerSetup(WorkerSetup const&) = default;
WorkerSetup::WorkerSetup(WorkerSetup&&) noexcept = default;
WorkerSetup& WorkerSetup::operator=(WorkerSetup const&) = default;
WorkerSetup& WorkerSetup::operator=(WorkerSetup&&) noexcept = default;
WorkerSetup::~WorkerSetup() = default;

// The only virtual of Worker that is not pure, defined once here instead of inline in each
// including file.
Worker::~Worker() = default;

namespace {

constexpr std::string_view kNoPrivateDeployment =
    "Your organization requires private chat, but no private chat deployment is configured. Please contact your "
    "organization admin.";

#ifdef TAVRO_TEST_BUILD
std::mutex& worker_constructor_mutex() {
    static std::mutex mutex;
    return mutex;
}
WorkerConstructor& replaced_worker_constructor() {
    static WorkerConstructor constructor;
    return constructor;
}
#endif

// The one place that builds each kind. The implementations live in folders this one may not
// include, so they come as registered constructors; a kind without one answers the same text.
Result<std::shared_ptr<Worker>> construct_worker(WorkerSetup const& setup, AppHandle& app) {
#ifdef TAVRO_TEST_BUILD
    {
        // The lock is held while the replacement runs, and the mutex is not recursive: a
        // replacement must not call create_worker or set_worker_constructor_for_testing.
        std::lock_guard lock(worker_constructor_mutex());
        if (auto const& replaced = replaced_worker_constructor()) return replaced(setup, app);
    }
#endif
    if (app.has_states()) {
        if (auto constructors = app.states().get<WorkerConstructors>()) {
            WorkerConstructor const* constructor = nullptr;
            switch (setup.type) {
                case WorkerType::ChatModel:
                    constructor = &(*constructors)->chat_model;
                    break;
                case WorkerType::CloudAgent:
                    constructor = &(*constructors)->cloud_agent;
                    break;
                case WorkerType::McpPublisher:
                    constructor = &(*constructors)->mcp_publisher;
                    break;
                case WorkerType::LocalAgent:
                    constructor = &(*constructors)->local_agent;
                    break;
            }
            // The pointer is null for a type outside the enumerators, and the function is empty
            // for a kind nobody registered. Calling an empty std::function would throw, so both
            // cases go on to the error below, as does an app without states or registered
            // constructors.
            if (constructor != nullptr && *constructor) return (*constructor)(setup, app);
        }
    }
    return fail(ErrorKind::Unavailable, "worker `" + std::string(worker_id(setup.type)) + "` is not available yet");
}

}  // namespace

Result<std::shared_ptr<Worker>> create_worker(RoutingDecision const& routing, AppHandle& app,
                                              UserCapabilities const& capabilities) {
    WorkerSetup setup;
    setup.type = routing.worker_type;
    switch (routing.worker_type) {
        case WorkerType::ChatModel:
            setup.tool_definitions = capabilities.tool_definitions;
            setup.publisher_slug = routing.publisher_slug;
            setup.policy = capabilities.effective_agent_policy;
            break;
        case WorkerType::CloudAgent: {
            // An absent id and a blank one both end up empty here and get the same refusal; " abc
            // " is passed on as "abc".
            std::string trimmed = unicode::trim(capabilities.private_chat_deployment_id.value_or(""));
            if (trimmed.empty()) return fail(ErrorKind::InvalidInput, std::string(kNoPrivateDeployment));
            setup.deployment_id = std::move(trimmed);
            break;
        }
        case WorkerType::LocalAgent:
            setup.agent_session_id = capabilities.active_agent_session_id;
            break;
        case WorkerType::McpPublisher:
            // Nothing but the type is set for this kind. Its publisher slug is not lost: the
            // decision also travels in WorkerTask::routing.
            break;
    }
    return construct_worker(setup, app);
}

#ifdef TAVRO_TEST_BUILD
void set_worker_constructor_for_testing(WorkerConstructor constructor) {
    std::lock_guard lock(worker_constructor_mutex());
    // Passing nullptr stores an empty function, which construct_worker skips, so the registered
    // constructors apply again.
    replaced_worker_constructor() = std::move(constructor);
}
#endif

}  // namespace tavro::orchestrator
