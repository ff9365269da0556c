#pragma once
// The records of one chat request and of its events, shared by the orchestrator and the workers.
//
// Request records (UserCapabilities and what it holds, ImageAttachment) are read with the core's
// strict reader from snake_case keys, matched exactly; unknown keys are ignored. A string-or-null
// member given as null reads as absent; a boolean, array or record member given as null is a type
// error. Every record may also be given as an array of its members in declaration order.
//
// Events are written, never read: declared-order JSON, compact, "type" first in a WorkerEvent.
// Pure data; safe to use from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro {
class EventEmitter;
}

namespace tavro::orchestrator {

// ---- Request records ----

// Handed whole to the gateway chat worker; the orchestrator does not interpret the values.
struct EffectiveAgentPolicy {
    std::string sandbox_mode = "workspace-write";
    std::string approval_policy = "on-request";
    bool auto_approve_reads = true;
    bool network_enabled = true;

    bool operator==(EffectiveAgentPolicy const&) const = default;
};

// Any attached file, not only images.
struct ImageAttachment {
    std::string name;
    std::string mime_type;
    std::string base64;  // standard Base64, no "data:" prefix

    bool operator==(ImageAttachment const&) const = default;
};

struct SkillRef {
    std::string slug;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string path;  // the skill's instruction file

    bool operator==(SkillRef const&) const = default;
};

// What the user has available for one request. Copying is a deep copy: the executors give each
// task its own and replace only that copy's model_rankings.
struct UserCapabilities {
    UserCapabilities();
    UserCapabilities(UserCapabilities const&);
    UserCapabilities(UserCapabilities&&) noexcept;
    UserCapabilities& operator=(UserCapabilities const&);
    UserCapabilities& operator=(UserCapabilities&&) noexcept;
    ~UserCapabilities();

    bool has_local_agent = false;
    std::optional<std::string> agent_type;
    std::optional<std::string> active_agent_session_id;
    std::optional<std::string> selected_model;  // none: automatic choice
    bool force_private_chat = false;
    std::optional<std::string> private_chat_deployment_id;
    std::vector<std::string> available_models;
    std::vector<std::string> available_tools;
    std::vector<nlohmann::json> tool_definitions;  // chat-completions function form
    std::vector<SkillRef> installed_skills;
    std::vector<std::pair<std::string, double>> model_rankings;  // best first; the page never sends it
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> provider_sort;
    std::optional<std::string> project_root;
    EffectiveAgentPolicy effective_agent_policy;
};

// ---- Classification, sub-tasks and routing ----

enum class TaskComplexity { Simple, Moderate, Complex };
// "Simple", "Moderate", "Complex".
std::string_view complexity_text(TaskComplexity complexity);

struct TaskClassification {
    std::string task_type;                     // "skill_execution", "code_generation", "file_operations", "research",
                                               // "document_generation" or "general_chat"
    std::vector<std::string> relevant_skills;  // slugs, in the installed list's order
    bool requires_tools = false;
    bool requires_file_access = false;
    TaskComplexity complexity = TaskComplexity::Simple;

    bool operator==(TaskClassification const&) const = default;
};

struct SubTask {
    std::string id;  // v4 UUID, lower-case hyphenated
    std::string prompt;
    TaskClassification classification;
    std::vector<std::string> depends_on;  // ids of sub-tasks that must finish first
};

enum class WorkerType { ChatModel, CloudAgent, LocalAgent, McpPublisher };
// The variant name exactly ("ChatModel", ...), as the plan records store it.
std::string_view worker_type_text(WorkerType type);
// The `id` of the worker built for the kind: "chat_model", "cloud_agent", "local_provider_agent",
// "mcp_publisher".
std::string_view worker_id(WorkerType type);

// The routing of one task: made by route(), adjusted by the executors, read by create_worker and
// every worker.
struct RoutingDecision {
    WorkerType worker_type = WorkerType::ChatModel;
    std::string model_id;
    bool trusted = false;
    std::string reason;  // the transition text shown to the user
    std::vector<SkillRef> skills;
    std::optional<std::string> publisher_slug;  // none: the gateway chat worker's default publisher
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> project_root;
    std::optional<std::string> provider_sort;

    bool operator==(RoutingDecision const&) const = default;
};

// ---- Events ----

struct ContentEvent {
    std::string text;
};
struct ThinkingEvent {
    std::string text;
};
struct ToolCallEvent {
    std::string tool_call_id;
    std::string name;
    std::string arguments;  // the call's JSON arguments as text
    std::string title;
};
struct ToolResultEvent {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
};
struct DiffEvent {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::optional<std::string> tool_call_id;  // written as null when absent
};
struct CompleteEvent {
    std::string final_content;
    std::optional<std::string> thinking;   // written as null when absent
    std::optional<double> cost;            // USD; left out when absent
    std::optional<std::string> rlm_steps;  // JSON text; left out when absent
};
struct ErrorEvent {
    std::string message;
};
struct FailureEvent {
    std::string message;
    bool retryable = false;
    std::optional<double> cost;  // USD; left out when absent
    // A refused payment's remaining balance in millionths of a dollar, as the gateway's 402 gave it, so
    // the page's wallet shows it; left out otherwise.
    std::optional<std::string> available_balance_atomic = std::nullopt;
};
struct RerouteEvent {
    std::string from_model;
    std::string to_model;
    std::string reason;
};
struct RlmStartEvent {
    std::uint64_t chunk_count = 0;
};
struct RlmChunkCompleteEvent {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string summary;
};

// What a worker streams. The alternatives in this order; only their "type" tags reach the page.
using WorkerEvent = std::variant<ContentEvent, ThinkingEvent, ToolCallEvent, ToolResultEvent, DiffEvent, CompleteEvent,
                                 ErrorEvent, FailureEvent, RerouteEvent, RlmStartEvent, RlmChunkCompleteEvent>;

// "content", "thinking", "tool_call", ... "rlm_chunk_complete".
std::string_view worker_event_type(WorkerEvent const& event);

// The payload of "orchestrator://event".
struct OrchestratorEvent {
    std::string conversation_id;
    WorkerEvent worker_event;
    std::optional<std::string> subtask_id;  // a plan's sub-task; the member is left out when absent
};

// The payload of "orchestrator://transition".
struct TransitionEvent {
    std::string conversation_id;
    std::string model_name;        // the routing decision's model_id
    std::string task_description;  // the routing decision's reason
};

// A conversation's task with respect to its tool approvals; the authorization gate computes it.
enum class TaskExecutionState {
    Running,
    RunningWithBlockedActions,
    WaitingForApproval,
    ApprovalDenied,
    ApprovalExpired,
    ActionSkipped,
};
// "running", "running_with_blocked_actions", ...
std::string_view task_execution_state_text(TaskExecutionState state);
// One JSON string, so a command may answer the state whole.
void to_json(nlohmann::json& out, TaskExecutionState state);

// Declared-order JSON forms.
nlohmann::ordered_json to_ordered_json(WorkerEvent const& event);
nlohmann::ordered_json to_ordered_json(OrchestratorEvent const& event);
nlohmann::ordered_json to_ordered_json(TransitionEvent const& event);

inline constexpr std::string_view kOrchestratorEventName = "orchestrator://event";
inline constexpr std::string_view kTransitionEventName = "orchestrator://transition";

// To every window and in-process listener, in declared order. The callers log a failure and go on.
Result<void> emit_orchestrator_event(EventEmitter& events, OrchestratorEvent const& event);
Result<void> emit_transition_event(EventEmitter& events, TransitionEvent const& event);

}  // namespace tavro::orchestrator

// ---- Readers (the core's strict reader; texts name "struct UserCapabilities" and so on) ----
template <>
struct tavro::JsonRead<tavro::orchestrator::EffectiveAgentPolicy> {
    static Result<orchestrator::EffectiveAgentPolicy> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::orchestrator::ImageAttachment> {
    static Result<orchestrator::ImageAttachment> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::orchestrator::SkillRef> {
    static Result<orchestrator::SkillRef> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct tavro::JsonRead<tavro::orchestrator::UserCapabilities> {
    static Result<orchestrator::UserCapabilities> read(nlohmann::json const& value, ReadContext& context);
};
