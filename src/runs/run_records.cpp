/*
 * Turns run records into ordered JSON, reads six record types back from JSON, and maps stored
 * texts to enum values. On the way out, a to_ordered_json overload builds one object field by
 * field, leaning on shared helpers for optional values, enum tags and lists; a snapshot is
 * assembled from the overloads of the records inside it. On the way in, a JsonRead specialisation
 * refuses the array form, lets an ObjectReader pull the fields out, and leaves it to finish to
 * return the record or an error. No state is kept here between calls; the readers share just the
 * ReadContext their caller passes in.
 */
#include "runs/run_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "database/sqlite.hpp"

namespace tavro::runs {
namespace {

using nlohmann::ordered_json;

// Shared body of the parse functions below. The label goes into the error alone and plays no part
// in the match. Matching is exact: "done" gives TaskState::Done, while "Done" fails. E appears in
// no parameter, so a caller has to name it.
template <JsonTaggedEnum E>
Result<E> run_parse_stored(std::string_view text, std::string_view label) {
    auto value = from_text<E>(text);
    // No fallback value is chosen for an unknown text. Renaming or dropping a tag therefore makes
    // rows that still hold the old text fail to read.
    if (!value) return fail(database::invalid_value_error(label, text));
    return *value;
}

// Keeps the key in the output when the value is absent. Presence is what counts, not truth: an
// optional holding 0 is written as 0 and one holding an empty string as "", so a budget of 0 stays
// distinct from no budget.
template <class T>
ordered_json run_optional_json(std::optional<T> const& value) {
    if (!value) return nullptr;
    // Parentheses matter here: with braces, nlohmann may take the argument as an initializer list
    // and wrap it in a one-element array.
    return ordered_json(*value);
}

// Enums go out by tag because nlohmann by default stores an enum as its underlying number:
// RunStatus::Completed would come out as 2 instead of "completed", and a new enumerator put before
// it would change that number.
template <JsonTaggedEnum E>
ordered_json run_tag_json(E value) {
    return ordered_json(std::string(text_of(value)));
}

// The overload for the element type is found through the element's namespace when the template is
// instantiated, so this can stand above the definitions it calls. A new record type needs its own
// to_ordered_json before a vector of it can be passed here.
template <class T>
ordered_json run_list_json(std::vector<T> const& items) {
    // Starting from an explicit array makes an empty vector come out as []. A default-constructed
    // value with nothing pushed would stay null.
    ordered_json list = ordered_json::array();
    for (auto const& item : items)
        list.push_back(to_ordered_json(item));
    return list;
}

// A record sent as an array of its fields in order is refused: the object reader would take it.
Result<void> run_refuse_array_form(nlohmann::json const& value, ReadContext& context, std::string_view expected) {
    // Values of other kinds pass, so a null, a string or a number is left for ObjectReader to
    // judge. The six readers below call this first, because the check has to come before an
    // ObjectReader is built on the value.
    if (!value.is_array()) return {};
    context.clear_error_path();
    return fail(invalid_type_error(value, expected));
}

}  // namespace

// The label ends up in the message: the text "paused" fails here with "invalid task state: paused"
// in the error.
Result<TaskState> parse_task_state(std::string_view text) { return run_parse_stored<TaskState>(text, "task state"); }
Result<RunStatus> parse_run_status(std::string_view text) { return run_parse_stored<RunStatus>(text, "run status"); }
Result<LeaseMode> parse_lease_mode(std::string_view text) { return run_parse_stored<LeaseMode>(text, "lease mode"); }
Result<RunEventType> parse_event_type(std::string_view text) {
    return run_parse_stored<RunEventType>(text, "run event type");
}
Result<FindingStatus> parse_finding_status(std::string_view text) {
    return run_parse_stored<FindingStatus>(text, "finding status");
}
// EvidenceKind and ArtifactKind have no such parser; they come in through the JSON readers further
// down.
Result<FindingConfidence> parse_finding_confidence(std::string_view text) {
    return run_parse_stored<FindingConfidence>(text, "finding confidence");
}

// nlohmann::json keeps object members in a sorted map, so a payload built as b then a is written
// as a then b, and equal payloads give the same text whatever order they were built in.
std::string payload_text(nlohmann::json const& payload) { return write_json(payload); }

// ordered_json keeps keys in the order they were first assigned, so the order of these statements
// is the order of the output, here and in the overloads below. A field added to a struct stays out
// of the JSON until a line for it is added to its overload.
ordered_json to_ordered_json(Run const& run) {
    ordered_json out = ordered_json::object();
    out["id"] = run.id;
    out["objective"] = run.objective;
    out["root_path"] = run_optional_json(run.root_path);
    out["max_attempts"] = run.max_attempts;
    out["budget_micros"] = run_optional_json(run.budget_micros);
    out["budget_exhausted"] = run.budget_exhausted;
    out["status"] = run_tag_json(run.status);
    // Written beside the status because the two are separate fields: a run can carry the request
    // while its status is still "running".
    out["cancel_requested"] = run.cancel_requested;
    out["interrupted_at"] = run_optional_json(run.interrupted_at);
    out["created_at"] = run.created_at;
    out["updated_at"] = run.updated_at;
    out["completed_at"] = run_optional_json(run.completed_at);
    return out;
}

ordered_json to_ordered_json(Task const& task) {
    ordered_json out = ordered_json::object();
    out["id"] = task.id;
    out["run_id"] = task.run_id;
    out["title"] = task.title;
    out["brief"] = task.brief;
    out["state"] = run_tag_json(task.state);
    out["blocked_reason"] = run_optional_json(task.blocked_reason);
    out["created_at"] = task.created_at;
    out["updated_at"] = task.updated_at;
    return out;
}

// The pair of ids is the whole record; there is no id for the dependency itself and no run id.
ordered_json to_ordered_json(TaskDependency const& dependency) {
    ordered_json out = ordered_json::object();
    out["task_id"] = dependency.task_id;
    out["depends_on_task_id"] = dependency.depends_on_task_id;
    return out;
}

ordered_json to_ordered_json(AgentAssignment const& assignment) {
    ordered_json out = ordered_json::object();
    out["id"] = assignment.id;
    out["run_id"] = assignment.run_id;
    out["agent_type"] = assignment.agent_type;
    out["model_id"] = run_optional_json(assignment.model_id);
    out["secondary_model_id"] = run_optional_json(assignment.secondary_model_id);
    out["permission_mode"] = run_optional_json(assignment.permission_mode);
    out["role_label"] = run_optional_json(assignment.role_label);
    out["created_at"] = assignment.created_at;
    return out;
}

ordered_json to_ordered_json(Attempt const& attempt) {
    ordered_json out = ordered_json::object();
    out["id"] = attempt.id;
    out["task_id"] = attempt.task_id;
    out["agent_assignment_id"] = run_optional_json(attempt.agent_assignment_id);
    out["agent_session_id"] = run_optional_json(attempt.agent_session_id);
    out["attempt_number"] = attempt.attempt_number;
    // The outcome is plain text rather than a tagged enum, so it is copied as it stands, and it is
    // null while the attempt has none.
    out["outcome"] = run_optional_json(attempt.outcome);
    out["started_at"] = attempt.started_at;
    out["ended_at"] = run_optional_json(attempt.ended_at);
    return out;
}

ordered_json to_ordered_json(RunSpend const& spend) {
    ordered_json out = ordered_json::object();
    out["id"] = spend.id;
    out["run_id"] = spend.run_id;
    out["task_id"] = spend.task_id;
    out["attempt_id"] = spend.attempt_id;
    out["amount_micros"] = spend.amount_micros;
    // Null when no such amount is held, which a consumer must not read as 0.
    out["usd_micros"] = run_optional_json(spend.usd_micros);
    out["asset_symbol"] = spend.asset_symbol;
    out["kind"] = spend.kind;
    out["source"] = spend.source;
    out["payment_source"] = run_optional_json(spend.payment_source);
    out["input_tokens"] = run_optional_json(spend.input_tokens);
    out["output_tokens"] = run_optional_json(spend.output_tokens);
    out["created_at"] = spend.created_at;
    return out;
}

ordered_json to_ordered_json(WorkspaceLease const& lease) {
    ordered_json out = ordered_json::object();
    out["id"] = lease.id;
    out["run_id"] = lease.run_id;
    out["task_id"] = run_optional_json(lease.task_id);
    // The mode is an enum and goes out by tag, whereas state below is free text and is passed on
    // without a check against a list.
    out["mode"] = run_tag_json(lease.mode);
    out["root_path"] = run_optional_json(lease.root_path);
    out["base_revision"] = run_optional_json(lease.base_revision);
    out["state"] = lease.state;
    out["created_at"] = lease.created_at;
    out["released_at"] = run_optional_json(lease.released_at);
    return out;
}

// Serves the elements of a finding's evidence list, which reach it through run_list_json.
ordered_json to_ordered_json(Evidence const& evidence) {
    ordered_json out = ordered_json::object();
    out["kind"] = run_tag_json(evidence.kind);
    out["reference"] = evidence.reference;
    out["excerpt"] = run_optional_json(evidence.excerpt);
    return out;
}

ordered_json to_ordered_json(ProposedArtifact const& artifact) {
    ordered_json out = ordered_json::object();
    out["kind"] = run_tag_json(artifact.kind);
    out["title"] = artifact.title;
    out["content"] = run_optional_json(artifact.content);
    return out;
}

ordered_json to_ordered_json(Finding const& finding) {
    ordered_json out = ordered_json::object();
    out["id"] = finding.id;
    out["run_id"] = finding.run_id;
    out["task_id"] = run_optional_json(finding.task_id);
    out["attempt_id"] = run_optional_json(finding.attempt_id);
    out["claim"] = finding.claim;
    out["confidence"] = run_tag_json(finding.confidence);
    // A finding without evidence still has the key, with [] as its value.
    out["evidence"] = run_list_json(finding.evidence);
    // Both arms become ordered_json, the nullptr one as JSON null. run_optional_json would not do
    // here, since it builds the value directly instead of calling the record's overload.
    out["proposed_artifact"] = finding.proposed_artifact ? to_ordered_json(*finding.proposed_artifact) : nullptr;
    out["needs_approval"] = finding.needs_approval;
    out["status"] = run_tag_json(finding.status);
    out["created_at"] = finding.created_at;
    out["updated_at"] = finding.updated_at;
    return out;
}

// This is the stored form of a check. CheckDeclaration, which has just the name and command, has a
// reader below but no writer.
ordered_json to_ordered_json(RunCheck const& check) {
    ordered_json out = ordered_json::object();
    out["id"] = check.id;
    out["run_id"] = check.run_id;
    out["name"] = check.name;
    out["command"] = check.command;
    out["approved"] = check.approved;
    out["created_at"] = check.created_at;
    return out;
}

ordered_json to_ordered_json(CheckResult const& result) {
    ordered_json out = ordered_json::object();
    out["id"] = result.id;
    out["check_id"] = result.check_id;
    out["task_id"] = run_optional_json(result.task_id);
    out["attempt_id"] = run_optional_json(result.attempt_id);
    out["kind"] = result.kind;
    // Null means that no exit code was recorded; an exit code of 0 is written as 0.
    out["exit_code"] = run_optional_json(result.exit_code);
    out["duration_ms"] = result.duration_ms;
    out["output_tail"] = result.output_tail;
    out["pre_existing_failure"] = result.pre_existing_failure;
    out["created_at"] = result.created_at;
    return out;
}

ordered_json to_ordered_json(CoverageGap const& gap) {
    ordered_json out = ordered_json::object();
    out["id"] = gap.id;
    out["run_id"] = gap.run_id;
    out["task_id"] = run_optional_json(gap.task_id);
    out["kind"] = gap.kind;
    out["subject"] = gap.subject;
    out["detail"] = run_optional_json(gap.detail);
    out["created_at"] = gap.created_at;
    return out;
}

// The numbering and the event type sit beside the payload, so a consumer can order and sort events
// without looking into it.
ordered_json to_ordered_json(RunEvent const& event) {
    ordered_json out = ordered_json::object();
    out["id"] = event.id;
    out["run_id"] = event.run_id;
    out["task_id"] = run_optional_json(event.task_id);
    out["attempt_id"] = run_optional_json(event.attempt_id);
    out["agent_id"] = run_optional_json(event.agent_id);
    out["sequence"] = event.sequence;
    out["event_type"] = run_tag_json(event.event_type);
    // The stored text was read strictly before it got here; a text made otherwise that does not
    // parse is written as null rather than thrown.
    out["payload"] = ordered_json::parse(event.payload_json, nullptr, false);
    // With exceptions turned off, a failed parse gives a discarded value, which nlohmann would
    // dump as "<discarded>" and so spoil the whole document. Replacing it under the same key keeps
    // the key's place in the order.
    if (out["payload"].is_discarded()) out["payload"] = nullptr;
    out["provider_event_id"] = run_optional_json(event.provider_event_id);
    out["created_at"] = event.created_at;
    return out;
}

// Holds the state of one run without its events, which are written through their own list overload
// below.
ordered_json to_ordered_json(RunSnapshot const& snapshot) {
    ordered_json out = ordered_json::object();
    out["profile_id"] = snapshot.profile_id;
    // The run is nested as an object of its own, so its id is found at run.id and not at the top
    // level beside profile_id.
    out["run"] = to_ordered_json(snapshot.run);
    out["tasks"] = run_list_json(snapshot.tasks);
    out["dependencies"] = run_list_json(snapshot.dependencies);
    out["assignments"] = run_list_json(snapshot.assignments);
    out["leases"] = run_list_json(snapshot.leases);
    out["attempts"] = run_list_json(snapshot.attempts);
    out["spend"] = run_list_json(snapshot.spend);
    out["findings"] = run_list_json(snapshot.findings);
    out["checks"] = run_list_json(snapshot.checks);
    out["check_results"] = run_list_json(snapshot.check_results);
    out["coverage_gaps"] = run_list_json(snapshot.coverage_gaps);
    return out;
}

// These list overloads give callers outside this file access to run_list_json, which has internal
// linkage. Empty input gives [].
ordered_json to_ordered_json(std::vector<Run> const& runs) { return run_list_json(runs); }
ordered_json to_ordered_json(std::vector<RunEvent> const& events) { return run_list_json(events); }
ordered_json to_ordered_json(std::vector<RunSnapshot> const& snapshots) { return run_list_json(snapshots); }

}  // namespace tavro::runs

namespace tavro {

// The text in kExpected names the record in type errors, and both the array check and the
// ObjectReader get it, so the two report the same expectation.
Result<runs::RunSpend> JsonRead<runs::RunSpend>::read(nlohmann::json const& value, ReadContext& context) {
    constexpr std::string_view kExpected = "struct RunSpend";
    // A refusal ends the read here, before an ObjectReader exists.
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // Initializers in braces are evaluated from left to right, so keys are looked up in
    // declaration order, which settles which missing key is met first. Designators must also keep
    // the struct's field order, so moving a field there means moving its line here.
    runs::RunSpend spend{
        .id = object.required<std::string>("id"),
        .run_id = object.required<std::string>("run_id"),
        .task_id = object.required<std::string>("task_id"),
        .attempt_id = object.required<std::string>("attempt_id"),
        .amount_micros = object.required<std::int64_t>("amount_micros"),
        .usd_micros = object.optional<std::int64_t>("usd_micros"),
        .asset_symbol = object.required<std::string>("asset_symbol"),
        .kind = object.required<std::string>("kind"),
        .source = object.required<std::string>("source"),
        .payment_source = object.optional<std::string>("payment_source"),
        .input_tokens = object.optional<std::int64_t>("input_tokens"),
        .output_tokens = object.optional<std::int64_t>("output_tokens"),
        .created_at = object.required<std::int64_t>("created_at"),
    };
    // The field calls above yield plain values, so the record may be built from incomplete input.
    // It must not be used before finish has turned it into a Result.
    return object.finish(std::move(spend));
}

// Read on its own or as an element of a finding's evidence list.
Result<runs::Evidence> JsonRead<runs::Evidence>::read(nlohmann::json const& value, ReadContext& context) {
    constexpr std::string_view kExpected = "struct Evidence";
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // The kind has to match a tag such as "file_range"; leaving out the excerpt gives an empty
    // optional, not an empty string.
    runs::Evidence evidence{
        .kind = object.required<runs::EvidenceKind>("kind"),
        .reference = object.required<std::string>("reference"),
        .excerpt = object.optional<std::string>("excerpt"),
    };
    return object.finish(std::move(evidence));
}

Result<runs::ProposedArtifact> JsonRead<runs::ProposedArtifact>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    constexpr std::string_view kExpected = "struct ProposedArtifact";
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // A missing content is accepted, so code that uses an artifact has to cope with a title alone.
    runs::ProposedArtifact artifact{
        .kind = object.required<runs::ArtifactKind>("kind"),
        .title = object.required<std::string>("title"),
        .content = object.optional<std::string>("content"),
    };
    return object.finish(std::move(artifact));
}

Result<runs::Finding> JsonRead<runs::Finding>::read(nlohmann::json const& value, ReadContext& context) {
    constexpr std::string_view kExpected = "struct Finding";
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // The evidence key is required, though nothing here asks for a non-empty list; a finding with
    // no evidence has to say so with []. The confidence and status must be given too, as the
    // struct's defaults are not used for missing keys.
    runs::Finding finding{
        .id = object.required<std::string>("id"),
        .run_id = object.required<std::string>("run_id"),
        .task_id = object.optional<std::string>("task_id"),
        .attempt_id = object.optional<std::string>("attempt_id"),
        .claim = object.required<std::string>("claim"),
        .confidence = object.required<runs::FindingConfidence>("confidence"),
        .evidence = object.required<std::vector<runs::Evidence>>("evidence"),
        .proposed_artifact = object.optional<runs::ProposedArtifact>("proposed_artifact"),
        .needs_approval = object.required<bool>("needs_approval"),
        .status = object.required<runs::FindingStatus>("status"),
        .created_at = object.required<std::int64_t>("created_at"),
        .updated_at = object.required<std::int64_t>("updated_at"),
    };
    return object.finish(std::move(finding));
}

Result<runs::CheckDeclaration> JsonRead<runs::CheckDeclaration>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    constexpr std::string_view kExpected = "struct CheckDeclaration";
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // An id or an approval sent along with the declaration is not read, because the struct has no
    // field for it. Neither text is checked for being empty here.
    runs::CheckDeclaration declaration{
        .name = object.required<std::string>("name"),
        .command = object.required<std::string>("command"),
    };
    return object.finish(std::move(declaration));
}

Result<runs::CoverageGap> JsonRead<runs::CoverageGap>::read(nlohmann::json const& value, ReadContext& context) {
    constexpr std::string_view kExpected = "struct CoverageGap";
    TRY(runs::run_refuse_array_form(value, context, kExpected));
    ObjectReader object(value, context, kExpected);
    // The kind is taken as free text, unlike the kind of an evidence or an artifact, so a new sort
    // of gap needs no change here.
    runs::CoverageGap gap{
        .id = object.required<std::string>("id"),
        .run_id = object.required<std::string>("run_id"),
        .task_id = object.optional<std::string>("task_id"),
        .kind = object.required<std::string>("kind"),
        .subject = object.required<std::string>("subject"),
        .detail = object.optional<std::string>("detail"),
        .created_at = object.required<std::int64_t>("created_at"),
    };
    return object.finish(std::move(gap));
}

}  // namespace tavro
