/*
 * Turns orchestrator enums and events into the text and JSON sent out, and reads request records
 * in from JSON. An outgoing worker event gets its "type" from a table indexed by the variant's
 * position, then its members from a visitor; the orchestrator form nests that object under
 * "worker_event", and the emit functions pass the result to the EventEmitter. Incoming records go
 * through JsonRead specialisations, which pull members from an ObjectReader one by one and let its
 * finish call produce the Result. In both directions the order of statements matters: it sets the
 * key order on output and the positional form on input. No state is kept between calls.
 */
#include "orchestrator/types.hpp"

#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"

namespace tavro::orchestrator {

// Defaulted here rather than in the class because copying, moving or destroying the vector of
// nlohmann::json needs the complete json type, which this file includes.
UserCapabilities::UserCapabilities() = default;
UserCapabilities::UserCapabilities(UserCapabilities const&) = default;
UserCapabilities::UserCapabilities(UserCapabilities&&) noexcept = default;
UserCapabilities& UserCapabilities::operator=(UserCapabilities const&) = default;
UserCapabilities& UserCapabilities::operator=(UserCapabilities&&) noexcept = default;
UserCapabilities::~UserCapabilities() = default;

std::string_view complexity_text(TaskComplexity complexity) {
    switch (complexity) {
        case TaskComplexity::Simple:
            return "Simple";
        case TaskComplexity::Moderate:
            return "Moderate";
        case TaskComplexity::Complex:
            return "Complex";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point here when one is added; the other
    // text functions below are built the same way.
    return "Simple";
}

std::string_view worker_type_text(WorkerType type) {
    switch (type) {
        case WorkerType::ChatModel:
            return "ChatModel";
        case WorkerType::CloudAgent:
            return "CloudAgent";
        case WorkerType::LocalAgent:
            return "LocalAgent";
        case WorkerType::McpPublisher:
            return "McpPublisher";
    }
    return "ChatModel";
}

// These ids are not a mechanical lower-casing of worker_type_text: LocalAgent is "LocalAgent"
// there but "local_provider_agent" here, so neither text can be derived from the other.
std::string_view worker_id(WorkerType type) {
    switch (type) {
        case WorkerType::ChatModel:
            return "chat_model";
        case WorkerType::CloudAgent:
            return "cloud_agent";
        case WorkerType::LocalAgent:
            return "local_provider_agent";
        case WorkerType::McpPublisher:
            return "mcp_publisher";
    }
    return "chat_model";
}

std::string_view task_execution_state_text(TaskExecutionState state) {
    switch (state) {
        case TaskExecutionState::Running:
            return "running";
        case TaskExecutionState::RunningWithBlockedActions:
            return "running_with_blocked_actions";
        case TaskExecutionState::WaitingForApproval:
            return "waiting_for_approval";
        case TaskExecutionState::ApprovalDenied:
            return "approval_denied";
        case TaskExecutionState::ApprovalExpired:
            return "approval_expired";
        case TaskExecutionState::ActionSkipped:
            return "action_skipped";
    }
    return "running";
}

// Found by nlohmann's argument-dependent lookup, so it must stay in the enum's namespace. Without
// it the library would write an enum as its underlying integer.
void to_json(nlohmann::json& out, TaskExecutionState state) { out = task_execution_state_text(state); }

namespace {

using ordered_json = nlohmann::ordered_json;

// Keeps the key present with null when the text is absent; an empty string is still written as "".
// Both branches are spelled as ordered_json because the conditional needs one common type.
ordered_json event_text_or_null(std::optional<std::string> const& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// One overload per event kind, for std::visit. There is no catch-all, so a new variant alternative
// does not compile until it gets an overload here. The operators are const yet still write, since
// constness does not reach through the reference. Keys come out in the order they are assigned.
struct WorkerEventWriter {
    ordered_json& out;

    void operator()(ContentEvent const& e) const { out["text"] = e.text; }
    void operator()(ThinkingEvent const& e) const { out["text"] = e.text; }
    void operator()(ToolCallEvent const& e) const {
        out["tool_call_id"] = e.tool_call_id;
        out["name"] = e.name;
        // The arguments are already JSON text and are written as a string, not as a nested object,
        // so a receiver has to parse them a second time. The rlm_steps member of a complete event
        // is treated alike.
        out["arguments"] = e.arguments;
        out["title"] = e.title;
    }
    void operator()(ToolResultEvent const& e) const {
        out["tool_call_id"] = e.tool_call_id;
        out["content"] = e.content;
        out["is_error"] = e.is_error;
    }
    void operator()(DiffEvent const& e) const {
        out["path"] = e.path;
        out["old_text"] = e.old_text;
        out["new_text"] = e.new_text;
        out["tool_call_id"] = event_text_or_null(e.tool_call_id);
    }
    void operator()(CompleteEvent const& e) const {
        out["final_content"] = e.final_content;
        // Absence takes two forms in this event: thinking is written as null, while cost and
        // rlm_steps below lose their key entirely. A cost of 0.0 is present and is therefore
        // written.
        out["thinking"] = event_text_or_null(e.thinking);
        if (e.cost) out["cost"] = *e.cost;
        if (e.rlm_steps) out["rlm_steps"] = *e.rlm_steps;
    }
    void operator()(ErrorEvent const& e) const { out["message"] = e.message; }
    void operator()(FailureEvent const& e) const {
        out["message"] = e.message;
        out["retryable"] = e.retryable;
        if (e.cost) out["cost"] = *e.cost;
        if (e.available_balance_atomic) out["available_balance_atomic"] = *e.available_balance_atomic;
    }
    void operator()(RerouteEvent const& e) const {
        out["from_model"] = e.from_model;
        out["to_model"] = e.to_model;
        out["reason"] = e.reason;
    }
    void operator()(RlmStartEvent const& e) const { out["chunk_count"] = e.chunk_count; }
    void operator()(RlmChunkCompleteEvent const& e) const {
        out["index"] = e.index;
        out["total"] = e.total;
        out["summary"] = e.summary;
    }
};

// In the variant's order.
constexpr std::string_view kWorkerEventTypes[] = {
    "content", "thinking", "tool_call", "tool_result",       "diff", "complete", "error",
    "failure", "reroute",  "rlm_start", "rlm_chunk_complete"};
// Compares only the counts. Two names swapped in the table would still compile and mislabel
// events, so an alternative and its name must be moved together.
static_assert(std::size(kWorkerEventTypes) == std::variant_size_v<WorkerEvent>);

}  // namespace

// The index is the alternative's position in WorkerEvent: a ToolResultEvent is the fourth
// alternative, index 3, which gives "tool_result". The variant must hold a value.
std::string_view worker_event_type(WorkerEvent const& event) { return kWorkerEventTypes[event.index()]; }

ordered_json to_ordered_json(WorkerEvent const& event) {
    ordered_json out = ordered_json::object();
    // Assigned before the visit because ordered_json keeps insertion order and "type" has to come
    // first. An RlmStartEvent with chunk_count 3 becomes {"type":"rlm_start","chunk_count":3}.
    out["type"] = worker_event_type(event);
    std::visit(WorkerEventWriter{out}, event);
    return out;
}

ordered_json to_ordered_json(OrchestratorEvent const& event) {
    ordered_json out = ordered_json::object();
    out["conversation_id"] = event.conversation_id;
    // Picks the WorkerEvent overload above, so the worker's event stays an object of its own and
    // its keys cannot collide with the outer ones.
    out["worker_event"] = to_ordered_json(event.worker_event);
    if (event.subtask_id) out["subtask_id"] = *event.subtask_id;
    return out;
}

ordered_json to_ordered_json(TransitionEvent const& event) {
    ordered_json out = ordered_json::object();
    out["conversation_id"] = event.conversation_id;
    out["model_name"] = event.model_name;
    out["task_description"] = event.task_description;
    return out;
}

// The emitter's Result is returned untouched, leaving the handling of a failed delivery to the
// caller.
Result<void> emit_orchestrator_event(EventEmitter& events, OrchestratorEvent const& event) {
    return events.emit(kOrchestratorEventName, to_ordered_json(event));
}

Result<void> emit_transition_event(EventEmitter& events, TransitionEvent const& event) {
    return events.emit(kTransitionEventName, to_ordered_json(event));
}

}  // namespace tavro::orchestrator

namespace tavro {

Result<orchestrator::EffectiveAgentPolicy> JsonRead<orchestrator::EffectiveAgentPolicy>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct EffectiveAgentPolicy");
    // A default-constructed policy supplies the fallbacks, so the default values live only in the
    // struct's member initialisers. An empty object therefore reads as "workspace-write",
    // "on-request", true and true.
    orchestrator::EffectiveAgentPolicy defaults;
    // Initialisers in a braced list are evaluated left to right, so the reader is asked for the
    // members in declaration order, as the array form of the record requires. The same holds for
    // the two readers below.
    orchestrator::EffectiveAgentPolicy policy{
        .sandbox_mode = object.optional_or<std::string>("sandbox_mode", defaults.sandbox_mode),
        .approval_policy = object.optional_or<std::string>("approval_policy", defaults.approval_policy),
        .auto_approve_reads = object.optional_or<bool>("auto_approve_reads", defaults.auto_approve_reads),
        .network_enabled = object.optional_or<bool>("network_enabled", defaults.network_enabled),
    };
    return object.finish(std::move(policy));
}

Result<orchestrator::ImageAttachment> JsonRead<orchestrator::ImageAttachment>::read(nlohmann::json const& value,
                                                                                    ReadContext& context) {
    ObjectReader object(value, context, "struct ImageAttachment");
    orchestrator::ImageAttachment image{
        .name = object.required<std::string>("name"),
        .mime_type = object.required<std::string>("mime_type"),
        .base64 = object.required<std::string>("base64"),
    };
    // The member calls yield plain values; the Result comes from finish, so the record has to
    // leave through it instead of being returned directly.
    return object.finish(std::move(image));
}

Result<orchestrator::SkillRef> JsonRead<orchestrator::SkillRef>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct SkillRef");
    orchestrator::SkillRef skill{
        .slug = object.required<std::string>("slug"),
        .name = object.required<std::string>("name"),
        .description = object.required<std::string>("description"),
        .tags = object.required<std::vector<std::string>>("tags"),
        .path = object.required<std::string>("path"),
    };
    return object.finish(std::move(skill));
}

Result<orchestrator::UserCapabilities> JsonRead<orchestrator::UserCapabilities>::read(nlohmann::json const& value,
                                                                                      ReadContext& context) {
    // UserCapabilities declares its own constructors and so is not an aggregate; the designated
    // initialisers used by the other readers are not possible here.
    ObjectReader object(value, context, "struct UserCapabilities");
    // Field by field in declaration order: the reader's positional form and its order of faults
    // follow the calls.
    orchestrator::UserCapabilities capabilities;
    capabilities.has_local_agent = object.required<bool>("has_local_agent");
    capabilities.agent_type = object.optional<std::string>("agent_type");
    capabilities.active_agent_session_id = object.optional<std::string>("active_agent_session_id");
    capabilities.selected_model = object.optional<std::string>("selected_model");
    capabilities.force_private_chat = object.optional_or<bool>("force_private_chat", false);
    capabilities.private_chat_deployment_id = object.optional<std::string>("private_chat_deployment_id");
    // The model, tool and skill lists are required: a user without any sends empty arrays. The
    // tool definitions and rankings may be left out and then read as empty.
    capabilities.available_models = object.required<std::vector<std::string>>("available_models");
    capabilities.available_tools = object.required<std::vector<std::string>>("available_tools");
    capabilities.tool_definitions = object.optional_or<std::vector<nlohmann::json>>("tool_definitions", {});
    capabilities.installed_skills = object.required<std::vector<orchestrator::SkillRef>>("installed_skills");
    // Although normally absent, this member still takes its place in the array form, index 10
    // counting from 0. Removing or moving the call would shift reasoning_effort and everything
    // after it.
    capabilities.model_rankings = object.optional_or<std::vector<std::pair<std::string, double>>>("model_rankings", {});
    capabilities.reasoning_effort = object.optional<std::string>("reasoning_effort");
    capabilities.provider_sort = object.optional<std::string>("provider_sort");
    capabilities.project_root = object.optional<std::string>("project_root");
    capabilities.effective_agent_policy = object.optional_or<orchestrator::EffectiveAgentPolicy>(
        "effective_agent_policy", orchestrator::EffectiveAgentPolicy{});
    return object.finish(std::move(capabilities));
}

}  // namespace tavro
