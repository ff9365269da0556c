#pragma once
// The skill secret broker's commands: bindings stored, replaced, deleted and listed, sessions
// granted and ended, a skill's variables released under the binding's policy, and the audit.
// Every change is one cycle under secret_broker_write_lock: read the state, change it in memory,
// write it; a failed cycle keeps nothing. The state's file and keyring work runs on the blocking
// pool. The release rules are also here as plain functions of a state and a time, for tests.
//
// The amounts are what the caller declares, so the caps bound only what it admits; the page must
// call request_skill_secret_env from its tool executor after the gate, and grant a session only
// from the user's own gesture.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "skills/secret_broker.hpp"

namespace tavro {

class AppHandle;

namespace secret_broker {

// What a release request comes to. `write` says whether the state changed (always with `error`
// "approval_required" or with `response`).
struct ReleaseOutcome {
    std::optional<SkillSecretEnvResponse> response;
    std::optional<Error> error;
    bool write = false;
};
ReleaseOutcome release(SecretBrokerState& state, SkillSecretEnvRequest const& request, UnixTime now);

// Adds the session and its audit event; fails without a change when the binding is unknown.
Result<SecretAccessSession> grant_session(SecretBrokerState& state, std::string const& binding_id,
                                          std::uint32_t duration_minutes, double cap_usd, UnixTime now);

// Replaces or adds the binding (the request's fields already checked); answers its index.
Result<std::size_t> upsert_binding(SecretBrokerState& state, UpsertSkillSecretBindingRequest const& request,
                                   std::string const& source, UnixTime now);

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_skill_secret_env(AppHandle& app, std::string profile_id,
                                                                                SkillSecretEnvRequest request);
boost::asio::awaitable<Result<nlohmann::ordered_json>> grant_skill_secret_session(
    AppHandle& app, std::string profile_id, std::string binding_id, std::uint32_t duration_minutes, double cap_usd);
boost::asio::awaitable<Result<void>> end_skill_secret_session(AppHandle& app, std::string profile_id,
                                                              std::string session_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> upsert_skill_secret_binding(
    AppHandle& app, std::string profile_id, UpsertSkillSecretBindingRequest request);
boost::asio::awaitable<Result<void>> delete_skill_secret_binding(AppHandle& app, std::string profile_id,
                                                                 std::string binding_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_skill_secret_bindings(AppHandle& app,
                                                                                  std::string profile_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_secret_access_audit(AppHandle& app, std::string profile_id);

}  // namespace secret_broker
}  // namespace tavro
