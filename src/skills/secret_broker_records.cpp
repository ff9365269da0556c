/*
 * Converts the broker's records between their C++ structs and JSON in both directions. Reading
 * goes through the JsonRead specialisations: each takes its members from an ObjectReader, lets
 * finish turn the built record into a Result, and, where a short array needs a closer look, passes
 * that Result through require_every_member. Writing goes through three templates shared by the
 * store form and the reply form; the JSON type they are instantiated with decides the member
 * order. The member names used for reading and writing must stay equal, because what state_json
 * produces is read back by the SecretBrokerState reader. The functions keep no state of their own
 * and take no lock.
 */
#include "skills/secret_broker_records.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavro::secret_broker {

namespace {

// The array form lists every member, optional ones as null; the object reader lets optional
// members past the end default, so a short array is refused here with the reader's own text.
// The reader stops at the array's length, except that a binding's defaulted `source` (position 1)
// is stepped over.
template <class T>
Result<T> require_every_member(Result<T> read, nlohmann::json const& value, ReadContext& context, std::size_t members,
                               std::string_view record, bool second_has_default = false) {
    // Runs after the reader has finished, so `read` may hold a record or an error. Objects, and
    // arrays with at least `members` elements, keep the reader's result unchanged; only a short
    // array can be turned from a success into a failure here.
    if (!value.is_array() || value.size() >= members) return read;
    // An error of another kind, such as a wrong type in an element that is present, wins over the
    // length complaint. Only a success or a length error is replaced below.
    if (!read && !read.error().message.starts_with("invalid length")) return read;
    std::size_t first_missing = value.size();
    // For a binding given as ["b1"] the size is 1, but position 1 has a default, so the first
    // member really missing is serviceId and the error reports 2. ["b1", "local_store"] reports 2
    // as well, and an empty array reports 0.
    if (second_has_default && first_missing == 1) first_missing = 2;
    context.clear_error_path();
    return fail(
        invalid_length_error(first_missing, std::string(record) + " with " + std::to_string(members) + " elements"));
}

// An absent text becomes JSON null, so the member stays in the object instead of disappearing.
nlohmann::json optional_text(std::optional<std::string> const& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
}

// With nlohmann::json the keys come out sorted whatever the order of these assignments; with
// ordered_json they come out in the order assigned. Moving a line here therefore changes the
// command replies but not the store file. The same holds for the two templates below.
template <class Json>
Json policy_of(KeyApprovalPolicy const& policy) {
    Json out = Json::object();
    out["mode"] = policy.mode;
    out["perTransactionCapUsd"] = policy.per_transaction_cap_usd;
    out["sessionDurationMinutes"] = policy.session_duration_minutes;
    out["sessionCapUsd"] = policy.session_cap_usd;
    out["logEveryUse"] = policy.log_every_use;
    return out;
}

// The two end fields are written as null while the session has not ended, so the object has all
// ten members either way. Both arms of the conditional are wrapped in Json because the operator
// needs one common type.
template <class Json>
Json session_of(SecretAccessSession const& session) {
    Json out = Json::object();
    out["id"] = session.id;
    out["bindingId"] = session.binding_id;
    out["serviceId"] = session.service_id;
    out["skillId"] = session.skill_id;
    out["grantedAt"] = session.granted_at;
    out["expiresAt"] = session.expires_at;
    out["capUsd"] = session.cap_usd;
    out["spentUsd"] = session.spent_usd;
    out["endedAt"] = session.ended_at ? Json(*session.ended_at) : Json();
    out["endedReason"] = session.ended_reason ? Json(*session.ended_reason) : Json();
    return out;
}

// Serves both the audit log line and the reply, so a member added here appears in both. An event
// without an amount carries a null amountUsd, which keeps "no amount" distinct from an amount of
// 0.
template <class Json>
Json audit_of(SecretAccessAuditEvent const& event) {
    Json out = Json::object();
    out["id"] = event.id;
    out["bindingId"] = event.binding_id;
    out["serviceId"] = event.service_id;
    out["serviceName"] = event.service_name;
    out["skillId"] = event.skill_id;
    out["skillName"] = event.skill_name;
    out["operation"] = event.operation;
    out["amountUsd"] = event.amount_usd ? Json(*event.amount_usd) : Json();
    out["decision"] = event.decision;
    out["createdAt"] = event.created_at;
    out["detail"] = event.detail;
    return out;
}

}  // namespace

}  // namespace tavro::secret_broker

namespace tavro {

using secret_broker::KeyApprovalPolicy;
using secret_broker::SecretAccessAuditEvent;
using secret_broker::SecretAccessSession;
using secret_broker::SecretBrokerState;
using secret_broker::SkillSecretEnvRequest;
using secret_broker::StoredSecretBinding;
using secret_broker::UpsertSkillSecretBindingRequest;

// Braced initialisers run left to right, and designators must follow the struct's declaration
// order. The calls on the reader thus happen in declared order, which is what gives each member
// its position in the array form; reordering the struct changes that form. All five members are
// required, so no extra length check is needed.
Result<KeyApprovalPolicy> JsonRead<KeyApprovalPolicy>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct KeyApprovalPolicy");
    KeyApprovalPolicy policy{
        .mode = object.required<std::string>("mode"),
        .per_transaction_cap_usd = object.required<double>("perTransactionCapUsd"),
        .session_duration_minutes = object.required<std::uint32_t>("sessionDurationMinutes"),
        .session_cap_usd = object.required<double>("sessionCapUsd"),
        .log_every_use = object.required<bool>("logEveryUse"),
    };
    return object.finish(std::move(policy));
}

// A binding without a source counts as local_store; a source that is present is taken as any
// string, with no check here against the two known ones. For a local_store binding read from the
// store file, secretValues yields the names with empty values, and the real ones have to be filled
// in afterwards.
Result<StoredSecretBinding> JsonRead<StoredSecretBinding>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct StoredSecretBinding");
    StoredSecretBinding binding{
        .id = object.required<std::string>("id"),
        .source = object.optional_or<std::string>("source", std::string(secret_broker::kLocalStore)),
        .service_id = object.required<std::string>("serviceId"),
        .service_name = object.required<std::string>("serviceName"),
        .skill_id = object.required<std::string>("skillId"),
        .skill_name = object.required<std::string>("skillName"),
        .variable_names = object.required<std::vector<std::string>>("variableNames"),
        .secret_values = object.required<std::map<std::string, std::string>>("secretValues"),
        .approval_policy = object.required<KeyApprovalPolicy>("approvalPolicy"),
        .created_at = object.required<std::string>("createdAt"),
        .updated_at = object.required<std::string>("updatedAt"),
        .last_used_at = object.optional<std::string>("lastUsedAt"),
    };
    // With 11 elements only lastUsedAt is missing, which the reader alone would accept as absent;
    // here it fails with length 11. The 12 must follow the number of members in the struct, and
    // the flag marks the default of `source` at position 1.
    return secret_broker::require_every_member(object.finish(std::move(binding)), value, context, 12,
                                               "struct StoredSecretBinding", true);
}

Result<SecretAccessSession> JsonRead<SecretAccessSession>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SecretAccessSession");
    SecretAccessSession session{
        .id = object.required<std::string>("id"),
        .binding_id = object.required<std::string>("bindingId"),
        .service_id = object.required<std::string>("serviceId"),
        .skill_id = object.required<std::string>("skillId"),
        .granted_at = object.required<std::string>("grantedAt"),
        .expires_at = object.required<std::string>("expiresAt"),
        .cap_usd = object.required<double>("capUsd"),
        .spent_usd = object.required<double>("spentUsd"),
        .ended_at = object.optional<std::string>("endedAt"),
        .ended_reason = object.optional<std::string>("endedReason"),
    };
    // The last two members are optional, so arrays of 8 or 9 elements would otherwise read as a
    // session that has not ended. In the object form both may be left out.
    return secret_broker::require_every_member(object.finish(std::move(session)), value, context, 10,
                                               "struct SecretAccessSession");
}

Result<SecretAccessAuditEvent> JsonRead<SecretAccessAuditEvent>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct SecretAccessAuditEvent");
    SecretAccessAuditEvent event{
        .id = object.required<std::string>("id"),
        .binding_id = object.required<std::string>("bindingId"),
        .service_id = object.required<std::string>("serviceId"),
        .service_name = object.required<std::string>("serviceName"),
        .skill_id = object.required<std::string>("skillId"),
        .skill_name = object.required<std::string>("skillName"),
        .operation = object.required<std::string>("operation"),
        .amount_usd = object.optional<double>("amountUsd"),
        .decision = object.required<std::string>("decision"),
        .created_at = object.required<std::string>("createdAt"),
        .detail = object.required<std::string>("detail"),
    };
    // The optional amountUsd sits in the middle and three required members follow it, so a short
    // array cannot read successfully anyway. The call makes the error report the array's own size,
    // for example 7 when the array ends just before amountUsd.
    return secret_broker::require_every_member(object.finish(std::move(event)), value, context, 11,
                                               "struct SecretAccessAuditEvent");
}

// All three lists are required: a state object lacking one of them is an error, not a state with
// an empty list. One bad record inside a list likewise fails the whole read rather than being
// dropped.
Result<SecretBrokerState> JsonRead<SecretBrokerState>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SecretBrokerState");
    SecretBrokerState state{
        .bindings = object.required<std::vector<StoredSecretBinding>>("bindings"),
        .sessions = object.required<std::vector<SecretAccessSession>>("sessions"),
        .audit = object.required<std::vector<SecretAccessAuditEvent>>("audit"),
    };
    return object.finish(std::move(state));
}

// `source` stays optional here instead of defaulting, so the caller can still tell that it was not
// sent. It is the first member and the rest are required, so every short array already lacks a
// required one and needs no extra length check.
Result<UpsertSkillSecretBindingRequest> JsonRead<UpsertSkillSecretBindingRequest>::read(nlohmann::json const& value,
                                                                                        ReadContext& context) {
    ObjectReader object(value, context, "struct UpsertSkillSecretBindingRequest");
    UpsertSkillSecretBindingRequest request{
        .source = object.optional<std::string>("source"),
        .service_id = object.required<std::string>("serviceId"),
        .service_name = object.required<std::string>("serviceName"),
        .skill_id = object.required<std::string>("skillId"),
        .skill_name = object.required<std::string>("skillName"),
        .secret_values = object.required<std::map<std::string, std::string>>("secretValues"),
        .approval_policy = object.required<KeyApprovalPolicy>("approvalPolicy"),
    };
    return object.finish(std::move(request));
}

Result<SkillSecretEnvRequest> JsonRead<SkillSecretEnvRequest>::read(nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SkillSecretEnvRequest");
    SkillSecretEnvRequest request{
        .binding_id = object.required<std::string>("bindingId"),
        .operation = object.required<std::string>("operation"),
        .amount_usd = object.optional<double>("amountUsd"),
    };
    // amountUsd comes last, so a two-element array would otherwise pass as a request without an
    // amount; it is refused with length 2. An object may omit the member.
    return secret_broker::require_every_member(object.finish(std::move(request)), value, context, 3,
                                               "struct SkillSecretEnvRequest");
}

namespace secret_broker {

// Drops the values of a local_store binding, so they must already be in the credential store when
// this result replaces the stored one. With variable_names A and B but a value only for A,
// secretValues becomes {"A": "", "B": ""}. For a binding of another source the map is written as
// it stands, and names without a value are not added.
nlohmann::json binding_json(StoredSecretBinding const& binding) {
    nlohmann::json values = nlohmann::json::object();
    for (auto const& [name, value] : binding.secret_values)
        values[name] = binding.is_local_store() ? std::string() : value;
    // A local_store binding still lists its names, also one whose values are not all in the keyring.
    if (binding.is_local_store()) {
        for (auto const& name : binding.variable_names)
            values[name] = std::string();
    }
    nlohmann::json out = nlohmann::json::object();
    out["id"] = binding.id;
    out["source"] = binding.source;
    out["serviceId"] = binding.service_id;
    out["serviceName"] = binding.service_name;
    out["skillId"] = binding.skill_id;
    out["skillName"] = binding.skill_name;
    out["variableNames"] = binding.variable_names;
    out["secretValues"] = std::move(values);
    out["approvalPolicy"] = policy_of<nlohmann::json>(binding.approval_policy);
    out["createdAt"] = binding.created_at;
    out["updatedAt"] = binding.updated_at;
    out["lastUsedAt"] = optional_text(binding.last_used_at);
    return out;
}

// Starting from an explicit array makes an empty list come out as []; a default-constructed value
// would be null, not a list.
nlohmann::json bindings_json(std::vector<StoredSecretBinding> const& bindings) {
    nlohmann::json out = nlohmann::json::array();
    for (auto const& binding : bindings)
        out.push_back(binding_json(binding));
    return out;
}

nlohmann::json sessions_json(std::vector<SecretAccessSession> const& sessions) {
    nlohmann::json out = nlohmann::json::array();
    for (auto const& session : sessions)
        out.push_back(session_of<nlohmann::json>(session));
    return out;
}

nlohmann::json audit_event_json(SecretAccessAuditEvent const& event) { return audit_of<nlohmann::json>(event); }

// nlohmann reads a braced list of pairs that each start with a string as an object, so this yields
// three named members and not nested arrays. Whatever events the state holds are written, so a
// caller that keeps them elsewhere has to empty `audit` first.
nlohmann::json state_json(SecretBrokerState const& state) {
    nlohmann::json audit = nlohmann::json::array();
    for (auto const& event : state.audit)
        audit.push_back(audit_event_json(event));
    return nlohmann::json{{"bindings", bindings_json(state.bindings)},
                          {"sessions", sessions_json(state.sessions)},
                          {"audit", std::move(audit)}};
}

nlohmann::ordered_json policy_reply(KeyApprovalPolicy const& policy) {
    return policy_of<nlohmann::ordered_json>(policy);
}

nlohmann::ordered_json session_reply(SecretAccessSession const& session) {
    return session_of<nlohmann::ordered_json>(session);
}

nlohmann::ordered_json audit_reply(SecretAccessAuditEvent const& event) {
    return audit_of<nlohmann::ordered_json>(event);
}

// The summary only points at its binding: the pointer must be set, and the state owning the
// binding must outlive this call and stay unchanged during it. The values themselves are left out;
// only their names and number are given.
nlohmann::ordered_json summary_reply(SecretBindingSummary const& summary) {
    auto const& binding = *summary.binding;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = binding.id;
    out["source"] = binding.source;
    out["serviceId"] = binding.service_id;
    out["serviceName"] = binding.service_name;
    out["skillId"] = binding.skill_id;
    out["skillName"] = binding.skill_name;
    out["variableNames"] = binding.variable_names;
    // Counts the values held in memory, not the names. A binding with three variable names of
    // which two have a value reports 2, so the number can be lower than the length of
    // variableNames.
    out["secretCount"] = binding.secret_values.size();
    out["approvalPolicy"] = policy_reply(binding.approval_policy);
    out["lastUsedAt"] = binding.last_used_at ? nlohmann::ordered_json(*binding.last_used_at) : nlohmann::ordered_json();
    out["activeSession"] = summary.active_session ? session_reply(*summary.active_session) : nlohmann::ordered_json();
    return out;
}

// Unlike summary_reply, this copies the secret values into the answer as they are, so the returned
// JSON is as sensitive as the response itself. Values and references stay in separate objects,
// which lets the receiver tell which kind it got.
nlohmann::ordered_json env_response_reply(SkillSecretEnvResponse const& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["bindingId"] = response.binding_id;
    out["variableNames"] = response.variable_names;
    // Created before the loop so that an empty map gives {} and not a missing member. Names appear
    // in ascending order, since they come from a std::map, whereas variableNames keeps the order
    // of its vector.
    out["secretValues"] = nlohmann::ordered_json::object();
    for (auto const& [name, value] : response.secret_values)
        out["secretValues"][name] = value;
    out["referenceValues"] = nlohmann::ordered_json::object();
    for (auto const& [name, value] : response.reference_values)
        out["referenceValues"][name] = value;
    out["decision"] = response.decision;
    out["activeSessionId"] =
        response.active_session_id ? nlohmann::ordered_json(*response.active_session_id) : nlohmann::ordered_json();
    return out;
}

}  // namespace secret_broker
}  // namespace tavro
