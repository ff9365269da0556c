/*
 * Defines the plain record types of a run, the enumerations they use, and the declarations that
 * carry them to and from text and JSON. A JsonEnum table per enumeration is the single source of
 * its texts: text_of and from_text, and through them the parse functions, rest on it. Writing goes
 * through the to_ordered_json overloads, while reading from JSON is declared for six records by a
 * short-lived macro. The order of the parts matters, since an enumeration needs its table before
 * the templates can be used with it.
 */
#pragma once
// The records of runs (missions) and their enumerations: what the run tables hold, what the run
// commands answer and what "run://event" carries. Plain values, copied whole; one record names
// another only by id.
//
// Written as snake_case JSON with every key in declaration order and null for an absent value
// (`to_ordered_json`). The few records that arrive from the page are read with the core's strict
// reader: exact keys (a camelCase spelling is an unknown key and ignored), the first missing
// required key named, "duplicate field" for a key repeated in a text, integers only as i64. The
// reader's array form of records is refused: no caller sends it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::runs {

// Enumerator order has no meaning for storage, because values are kept by text; reordering is
// harmless as long as the table below still pairs the same names. A new state needs a row there as
// well. Nothing in this header restricts which state may follow which.
enum class TaskState { Pending, Ready, Provisioning, Running, Blocked, Verifying, Review, Done, Failed, Cancelled };
// Cancelled is a status of its own, apart from the cancel_requested flag in Run.
enum class RunStatus { Running, Interrupted, Completed, Partial, Failed, Cancelled };
enum class LeaseMode { SharedReadonly, Worktree, Scratch, ExternalRead, ExternalWrite };
// A new event type takes three edits: the enumerator here, a row in its table, and the table's
// size, which is now 23.
enum class RunEventType {
    RunCreated,
    TaskAdded,
    DependencyAdded,
    AssignmentAdded,
    TaskStateChanged,
    AttemptStarted,
    AttemptFinished,
    SpendRecorded,
    RunBudgetExhausted,
    FindingRecorded,
    EvidenceAttached,
    ApprovalRequested,
    RunCancelRequested,
    RunInterrupted,
    RunRelaunched,
    RunFinalized,
    LeaseStateChanged,
    CheckDeclared,
    CheckApproved,
    CheckResultRecorded,
    CoverageGapRecorded,
    TaskCompletionRejected,
    FindingStatusChanged,
};
enum class FindingStatus { Open, Accepted, Rejected, Superseded };
// Separate from FindingStatus: a finding can be Verified and still Open.
enum class FindingConfidence { Asserted, Verified, Refuted };
enum class EvidenceKind { CommandResult, FileRange, Email, Document, Url, LogExcerpt, PublisherResult };
enum class ArtifactKind { Diff, Document, Email, Comment };

}  // namespace tavro::runs

namespace tavro {

// The specialisation has to be in the namespace of the primary template, which is why tavro::runs
// is closed above and opened again below.
template <>
struct JsonEnum<runs::TaskState> {
    using E = runs::TaskState;
    // The size is written out by hand. One row too many does not compile, but a size raised
    // without its row leaves a zeroed entry, the first enumerator with an empty text, and
    // from_text would then match an empty input to it. Raise the size and add the row together.
    static constexpr std::array<std::pair<E, std::string_view>, 10> kTags{{
        {E::Pending, "pending"},
        {E::Ready, "ready"},
        {E::Provisioning, "provisioning"},
        {E::Running, "running"},
        {E::Blocked, "blocked"},
        {E::Verifying, "verifying"},
        {E::Review, "review"},
        {E::Done, "done"},
        {E::Failed, "failed"},
        {E::Cancelled, "cancelled"},
    }};
};
template <>
struct JsonEnum<runs::RunStatus> {
    using E = runs::RunStatus;
    // The tags "running", "failed" and "cancelled" also occur for TaskState. Since a lookup is
    // tied to one enumeration, the same text gives a different type depending on which parser is
    // called.
    static constexpr std::array<std::pair<E, std::string_view>, 6> kTags{{
        {E::Running, "running"},
        {E::Interrupted, "interrupted"},
        {E::Completed, "completed"},
        {E::Partial, "partial"},
        {E::Failed, "failed"},
        {E::Cancelled, "cancelled"},
    }};
};
template <>
struct JsonEnum<runs::LeaseMode> {
    using E = runs::LeaseMode;
    // These texts are both the stored form and the JSON form, so changing one affects rows already
    // written as well as the consumers of the JSON.
    static constexpr std::array<std::pair<E, std::string_view>, 5> kTags{{
        {E::SharedReadonly, "shared_readonly"},
        {E::Worktree, "worktree"},
        {E::Scratch, "scratch"},
        {E::ExternalRead, "external_read"},
        {E::ExternalWrite, "external_write"},
    }};
};
template <>
struct JsonEnum<runs::RunEventType> {
    using E = runs::RunEventType;
    // Texts are snake_case forms of the enumerator names, but nothing derives them; a typing slip
    // here would compile and become the written form.
    static constexpr std::array<std::pair<E, std::string_view>, 23> kTags{{
        {E::RunCreated, "run_created"},
        {E::TaskAdded, "task_added"},
        {E::DependencyAdded, "dependency_added"},
        {E::AssignmentAdded, "assignment_added"},
        {E::TaskStateChanged, "task_state_changed"},
        {E::AttemptStarted, "attempt_started"},
        {E::AttemptFinished, "attempt_finished"},
        {E::SpendRecorded, "spend_recorded"},
        {E::RunBudgetExhausted, "run_budget_exhausted"},
        {E::FindingRecorded, "finding_recorded"},
        {E::EvidenceAttached, "evidence_attached"},
        {E::ApprovalRequested, "approval_requested"},
        {E::RunCancelRequested, "run_cancel_requested"},
        {E::RunInterrupted, "run_interrupted"},
        {E::RunRelaunched, "run_relaunched"},
        {E::RunFinalized, "run_finalized"},
        {E::LeaseStateChanged, "lease_state_changed"},
        {E::CheckDeclared, "check_declared"},
        {E::CheckApproved, "check_approved"},
        {E::CheckResultRecorded, "check_result_recorded"},
        {E::CoverageGapRecorded, "coverage_gap_recorded"},
        {E::TaskCompletionRejected, "task_completion_rejected"},
        {E::FindingStatusChanged, "finding_status_changed"},
    }};
};
template <>
struct JsonEnum<runs::FindingStatus> {
    using E = runs::FindingStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 4> kTags{{
        {E::Open, "open"},
        {E::Accepted, "accepted"},
        {E::Rejected, "rejected"},
        {E::Superseded, "superseded"},
    }};
};
template <>
struct JsonEnum<runs::FindingConfidence> {
    using E = runs::FindingConfidence;
    // Has no "open" or "accepted": a text meant for FindingStatus fails when parsed as a
    // confidence.
    static constexpr std::array<std::pair<E, std::string_view>, 3> kTags{{
        {E::Asserted, "asserted"},
        {E::Verified, "verified"},
        {E::Refuted, "refuted"},
    }};
};
template <>
struct JsonEnum<runs::EvidenceKind> {
    using E = runs::EvidenceKind;
    // "email" and "document" appear in the ArtifactKind table too, so a valid tag does not tell by
    // itself which of the two enumerations it belongs to.
    static constexpr std::array<std::pair<E, std::string_view>, 7> kTags{{
        {E::CommandResult, "command_result"},
        {E::FileRange, "file_range"},
        {E::Email, "email"},
        {E::Document, "document"},
        {E::Url, "url"},
        {E::LogExcerpt, "log_excerpt"},
        {E::PublisherResult, "publisher_result"},
    }};
};
template <>
struct JsonEnum<runs::ArtifactKind> {
    using E = runs::ArtifactKind;
    static constexpr std::array<std::pair<E, std::string_view>, 4> kTags{{
        {E::Diff, "diff"},
        {E::Document, "document"},
        {E::Email, "email"},
        {E::Comment, "comment"},
    }};
};

}  // namespace tavro

namespace tavro::runs {

// The stored and written text of a value.
template <JsonTaggedEnum E>
constexpr std::string_view text_of(E value) {
    return json_tag(value);
}

// The value whose text is exactly `text` (case and length count), or none.
template <JsonTaggedEnum E>
constexpr std::optional<E> from_text(std::string_view text) {
    // A linear scan, cheap at a size of 23 rows or fewer. Should two rows share a text, the
    // earlier one would win and the later value could not be read back.
    for (auto const& [value, name] : JsonEnum<E>::kTags) {
        if (name == text) return value;
    }
    // Absence is reported without an error, so the caller decides what it means; the parse
    // functions below turn it into a failure.
    return std::nullopt;
}

// Stored texts back into values; a text outside the enumeration fails with the database layer's
// invalid-value error "Invalid parameter name: invalid {label}: {text}", so one bad row fails the
// whole read that met it.
Result<TaskState> parse_task_state(std::string_view text);                  // "task state"
Result<RunStatus> parse_run_status(std::string_view text);                  // "run status"
Result<LeaseMode> parse_lease_mode(std::string_view text);                  // "lease mode"
Result<RunEventType> parse_event_type(std::string_view text);               // "run event type"
Result<FindingStatus> parse_finding_status(std::string_view text);          // "finding status"
Result<FindingConfidence> parse_finding_confidence(std::string_view text);  // "finding confidence"

// Aggregate with defaults, so a fresh Run is Running with two attempts allowed. The flags and
// times are independent of the status as far as the type goes: setting completed_at does not
// change status, so code that finishes a run has to keep them in step.
struct Run {
    std::string id;
    std::string objective;
    std::optional<std::string> root_path;
    std::int64_t max_attempts = 2;
    // Empty means that no budget is set; 0 is a budget that is present.
    std::optional<std::int64_t> budget_micros;
    bool budget_exhausted = false;
    RunStatus status = RunStatus::Running;
    bool cancel_requested = false;
    std::optional<std::int64_t> interrupted_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> completed_at;
    bool operator==(Run const&) const = default;
};

// The state and blocked_reason are not tied together by the type, so a task can leave Blocked and
// still hold a reason unless the code that moves it clears the field.
struct Task {
    std::string id;
    std::string run_id;
    std::string title;
    std::string brief;
    TaskState state = TaskState::Pending;
    std::optional<std::string> blocked_reason;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(Task const&) const = default;
};

// An edge between two tasks: task_id is the one that depends on the other. Swapping the two
// strings compiles and reverses the edge. Neither existence nor cycles are checked here.
struct TaskDependency {
    std::string task_id;
    std::string depends_on_task_id;
    bool operator==(TaskDependency const&) const = default;
};

struct AgentAssignment {
    std::string id;
    std::string run_id;
    std::string agent_type;
    std::optional<std::string> model_id;
    std::optional<std::string> secondary_model_id;
    std::optional<std::string> permission_mode;
    std::optional<std::string> role_label;
    std::int64_t created_at = 0;
    bool operator==(AgentAssignment const&) const = default;
};

// Has no run id; the run is reached by way of the task. The default attempt_number of 0 is just a
// starting value to be overwritten.
struct Attempt {
    std::string id;
    std::string task_id;
    std::optional<std::string> agent_assignment_id;
    std::optional<std::string> agent_session_id;
    std::int64_t attempt_number = 0;
    std::optional<std::string> outcome;  // "completed", "failed", "parse_failed" or "interrupted" once finished
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    bool operator==(Attempt const&) const = default;
};

// Carries the run, task and attempt ids, all three required, so spend can be summed at any of
// those levels without a join.
struct RunSpend {
    std::string id;
    std::string run_id;
    std::string task_id;
    std::string attempt_id;
    // Stated in the asset named by asset_symbol, so amounts from records with different symbols
    // must not be added up.
    std::int64_t amount_micros = 0;
    std::optional<std::int64_t> usd_micros;  // the only amount that counts against the budget
    std::string asset_symbol;
    std::string kind;
    std::string source;
    std::optional<std::string> payment_source;
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
    std::int64_t created_at = 0;
    bool operator==(RunSpend const&) const = default;
};

// The input for a lease still to be made. Here task_id is required, while in WorkspaceLease it is
// optional, so code that handles stored leases must allow for one without a task.
struct NewLease {
    std::string id;
    std::string run_id;
    std::string task_id;
    LeaseMode mode = LeaseMode::Worktree;
};

struct WorkspaceLease {
    std::string id;
    std::string run_id;
    std::optional<std::string> task_id;
    LeaseMode mode = LeaseMode::Worktree;
    std::optional<std::string> root_path;
    std::optional<std::string> base_revision;
    std::string state;  // the stored text, unchecked on reading
    std::int64_t created_at = 0;
    // Empty while no release has been recorded. It is separate from the state text, so neither can
    // be worked out from the other here.
    std::optional<std::int64_t> released_at;
    bool operator==(WorkspaceLease const&) const = default;
};

// The reference is free text whatever the kind; its form is not checked against the kind when it
// is read.
struct Evidence {
    EvidenceKind kind = EvidenceKind::CommandResult;
    std::string reference;
    std::optional<std::string> excerpt;
    bool operator==(Evidence const&) const = default;
};

struct ProposedArtifact {
    ArtifactKind kind = ArtifactKind::Diff;
    std::string title;
    std::optional<std::string> content;
    bool operator==(ProposedArtifact const&) const = default;
};

// Owns its evidence and artifact by value, so copying a finding copies them too, and equality
// compares the evidence in order: the same two items swapped make two findings unequal.
struct Finding {
    std::string id;
    std::string run_id;
    std::optional<std::string> task_id;
    std::optional<std::string> attempt_id;
    std::string claim;
    FindingConfidence confidence = FindingConfidence::Asserted;
    std::vector<Evidence> evidence;
    std::optional<ProposedArtifact> proposed_artifact;
    bool needs_approval = false;
    FindingStatus status = FindingStatus::Open;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(Finding const&) const = default;
};

// What a caller supplies for a check. It lacks the id, run and approval that RunCheck adds, so
// those have to come from the code that stores it.
struct CheckDeclaration {
    std::string name;
    std::string command;
    bool operator==(CheckDeclaration const&) const = default;
};

struct RunCheck {
    std::string id;
    std::string run_id;
    std::string name;
    std::string command;
    // Starts as false, so a check built without setting it counts as not approved.
    bool approved = false;
    std::int64_t created_at = 0;
    bool operator==(RunCheck const&) const = default;
};

// Points to its check by check_id and has no run id, so the run is found through the RunCheck.
struct CheckResult {
    std::string id;
    std::string check_id;
    std::optional<std::string> task_id;
    std::optional<std::string> attempt_id;
    std::string kind;
    // An int32, whereas the counts and times in these records are int64. Empty is distinct from 0,
    // so test for a value before comparing with 0.
    std::optional<std::int32_t> exit_code;
    std::int64_t duration_ms = 0;
    std::string output_tail;
    bool pre_existing_failure = false;
    std::int64_t created_at = 0;
    bool operator==(CheckResult const&) const = default;
};

// The task is optional, so a gap can belong to the run as a whole.
struct CoverageGap {
    std::string id;
    std::string run_id;
    std::optional<std::string> task_id;
    std::string kind;
    std::string subject;
    std::optional<std::string> detail;
    std::int64_t created_at = 0;
    bool operator==(CoverageGap const&) const = default;
};

struct RunEvent {
    std::string id;
    std::string run_id;
    std::optional<std::string> task_id;
    std::optional<std::string> attempt_id;
    std::optional<std::string> agent_id;
    // Number given by the log; NewRunEvent has no such field, so a value of 0 here may simply mean
    // that none has been filled in.
    std::int64_t sequence = 0;
    RunEventType event_type = RunEventType::RunCreated;
    std::string payload_json = "{}";  // compact JSON text; written into the JSON form as the value itself
    std::optional<std::string> provider_event_id;
    std::int64_t created_at = 0;
    bool operator==(RunEvent const&) const = default;
};

// A RunEvent before the log has numbered it.
struct NewRunEvent {
    // The fields match RunEvent apart from sequence, and a field added to one usually belongs in
    // the other. There is no equality operator on this type.
    std::string id;
    std::string run_id;
    std::optional<std::string> task_id;
    std::optional<std::string> attempt_id;
    std::optional<std::string> agent_id;
    RunEventType event_type = RunEventType::RunCreated;
    std::string payload_json = "{}";  // any JSON value as text (payload_text); stored compact
    std::optional<std::string> provider_event_id;
    std::int64_t created_at = 0;
};

// A payload as the text an event carries: compact, members in key order.
std::string payload_text(nlohmann::json const& payload);

// One run with its related rows in flat lists; records are linked by id and not nested under their
// tasks. Equality compares the lists in order, so the same rows loaded in another order make two
// snapshots unequal.
struct RunSnapshot {
    std::string profile_id;
    Run run;
    std::vector<Task> tasks;
    std::vector<TaskDependency> dependencies;
    std::vector<AgentAssignment> assignments;
    std::vector<WorkspaceLease> leases;
    std::vector<Attempt> attempts;
    std::vector<RunSpend> spend;
    std::vector<Finding> findings;
    std::vector<RunCheck> checks;
    std::vector<CheckResult> check_results;
    std::vector<CoverageGap> coverage_gaps;
    bool operator==(RunSnapshot const&) const = default;
};

// An overload per record type, all returning a new value and leaving the argument untouched. The
// forward declarations of nlohmann are enough for these signatures, but code that uses the result
// needs the full header.
nlohmann::ordered_json to_ordered_json(Run const& run);
nlohmann::ordered_json to_ordered_json(Task const& task);
nlohmann::ordered_json to_ordered_json(TaskDependency const& dependency);
nlohmann::ordered_json to_ordered_json(AgentAssignment const& assignment);
nlohmann::ordered_json to_ordered_json(Attempt const& attempt);
nlohmann::ordered_json to_ordered_json(RunSpend const& spend);
nlohmann::ordered_json to_ordered_json(WorkspaceLease const& lease);
nlohmann::ordered_json to_ordered_json(Evidence const& evidence);
nlohmann::ordered_json to_ordered_json(ProposedArtifact const& artifact);
nlohmann::ordered_json to_ordered_json(Finding const& finding);
nlohmann::ordered_json to_ordered_json(RunCheck const& check);
nlohmann::ordered_json to_ordered_json(CheckResult const& result);
nlohmann::ordered_json to_ordered_json(CoverageGap const& gap);
nlohmann::ordered_json to_ordered_json(RunEvent const& event);
nlohmann::ordered_json to_ordered_json(RunSnapshot const& snapshot);

// Lists as JSON arrays in their given order.
nlohmann::ordered_json to_ordered_json(std::vector<Run> const& runs);
// Events are not sorted by sequence here; the caller has to pass them in the order wanted.
nlohmann::ordered_json to_ordered_json(std::vector<RunEvent> const& events);
nlohmann::ordered_json to_ordered_json(std::vector<RunSnapshot> const& snapshots);

}  // namespace tavro::runs

namespace tavro {

// Declares a reader whose body is in the source file. The expansion ends without a semicolon, so a
// use supplies it, and the macro is undefined right after the last use to keep its name out of
// including files.
#define TAVRO_RUNS_JSON_READ(type)                                                         \
    template <>                                                                            \
    struct JsonRead<runs::type> {                                                          \
        static Result<runs::type> read(nlohmann::json const& value, ReadContext& context); \
    }
// The type name is given without its namespace, as the macro adds runs:: itself. A name added here
// also needs a matching read definition, or the program fails to link once it is used.
TAVRO_RUNS_JSON_READ(RunSpend);
TAVRO_RUNS_JSON_READ(Evidence);
TAVRO_RUNS_JSON_READ(ProposedArtifact);
// Finding holds Evidence and ProposedArtifact, so its reader depends on the two declared just
// above.
TAVRO_RUNS_JSON_READ(Finding);
TAVRO_RUNS_JSON_READ(CheckDeclaration);
TAVRO_RUNS_JSON_READ(CoverageGap);
#undef TAVRO_RUNS_JSON_READ

}  // namespace tavro
