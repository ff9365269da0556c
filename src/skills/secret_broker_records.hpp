#pragma once
// The records of the skill secret broker: one profile's state (bindings, sessions, audit), the two
// requests the page sends, and the summary that is the only view of a binding leaving the backend.
// Readers give the JSON reader's texts; a record may also come as an array of all its members.
// Writers: `*_json` for the store file (sorted members), `*_reply` for command answers (members in
// declared order).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"

namespace tavro::secret_broker {

inline constexpr std::string_view kLocalStore = "local_store";
inline constexpr std::string_view kTavroPasswords = "tavro_passwords";

struct KeyApprovalPolicy {
    std::string mode;
    double per_transaction_cap_usd = 0;
    std::uint32_t session_duration_minutes = 0;
    double session_cap_usd = 0;
    bool log_every_use = false;
};

struct StoredSecretBinding {
    std::string id;
    std::string source = std::string(kLocalStore);
    std::string service_id;
    std::string service_name;
    std::string skill_id;
    std::string skill_name;
    std::vector<std::string> variable_names;
    // In memory always the values (secrets or vault references); in the file a local_store
    // binding maps each name to "".
    std::map<std::string, std::string> secret_values;
    KeyApprovalPolicy approval_policy;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_used_at;

    bool is_local_store() const { return source == kLocalStore; }
};

struct SecretAccessSession {
    std::string id;
    std::string binding_id;
    std::string service_id;
    std::string skill_id;
    std::string granted_at;
    std::string expires_at;
    double cap_usd = 0;
    double spent_usd = 0;
    std::optional<std::string> ended_at;
    std::optional<std::string> ended_reason;
};

struct SecretAccessAuditEvent {
    std::string id;
    std::string binding_id;
    std::string service_id;
    std::string service_name;
    std::string skill_id;
    std::string skill_name;
    std::string operation;
    std::optional<double> amount_usd;
    std::string decision;
    std::string created_at;
    std::string detail;

    bool operator==(SecretAccessAuditEvent const&) const = default;
};

struct SecretBrokerState {
    std::vector<StoredSecretBinding> bindings;
    std::vector<SecretAccessSession> sessions;
    std::vector<SecretAccessAuditEvent> audit;
};

struct UpsertSkillSecretBindingRequest {
    std::optional<std::string> source;
    std::string service_id;
    std::string service_name;
    std::string skill_id;
    std::string skill_name;
    std::map<std::string, std::string> secret_values;
    KeyApprovalPolicy approval_policy;
};

struct SkillSecretEnvRequest {
    std::string binding_id;
    std::string operation;
    std::optional<double> amount_usd;
};

struct SecretBindingSummary {
    StoredSecretBinding const* binding = nullptr;
    std::optional<SecretAccessSession> active_session;
};

struct SkillSecretEnvResponse {
    std::string binding_id;
    std::vector<std::string> variable_names;
    std::map<std::string, std::string> secret_values;
    std::map<std::string, std::string> reference_values;
    std::string decision;
    std::optional<std::string> active_session_id;
};

// ---- The store file's form: every object's members in ascending key order ----
// A local_store binding maps each of its names to "" (the values live in the keyring).
nlohmann::json binding_json(StoredSecretBinding const& binding);
nlohmann::json state_json(SecretBrokerState const& state);
// Its members apart; an audit event is also one line of the audit log.
nlohmann::json bindings_json(std::vector<StoredSecretBinding> const& bindings);
nlohmann::json sessions_json(std::vector<SecretAccessSession> const& sessions);
nlohmann::json audit_event_json(SecretAccessAuditEvent const& event);

// ---- Command replies, members in declared order ----
nlohmann::ordered_json policy_reply(KeyApprovalPolicy const& policy);
nlohmann::ordered_json session_reply(SecretAccessSession const& session);
nlohmann::ordered_json audit_reply(SecretAccessAuditEvent const& event);
nlohmann::ordered_json summary_reply(SecretBindingSummary const& summary);
nlohmann::ordered_json env_response_reply(SkillSecretEnvResponse const& response);

}  // namespace tavro::secret_broker

namespace tavro {

template <>
struct JsonRead<secret_broker::KeyApprovalPolicy> {
    static Result<secret_broker::KeyApprovalPolicy> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<secret_broker::StoredSecretBinding> {
    static Result<secret_broker::StoredSecretBinding> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<secret_broker::SecretAccessSession> {
    static Result<secret_broker::SecretAccessSession> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<secret_broker::SecretAccessAuditEvent> {
    static Result<secret_broker::SecretAccessAuditEvent> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<secret_broker::SecretBrokerState> {
    static Result<secret_broker::SecretBrokerState> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<secret_broker::UpsertSkillSecretBindingRequest> {
    static Result<secret_broker::UpsertSkillSecretBindingRequest> read(nlohmann::json const& value,
                                                                       ReadContext& context);
};
template <>
struct JsonRead<secret_broker::SkillSecretEnvRequest> {
    static Result<secret_broker::SkillSecretEnvRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
