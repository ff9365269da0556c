/*
 * Decides when a skill may get its stored secrets and keeps the bindings, the time-limited
 * sessions and the audit trail in step. release, grant_session and upsert_binding only edit a
 * state held in memory. The commands that change something run such an edit through change_state,
 * which locks, reads the profile's state, applies the edit and writes it back when asked to. The
 * two list commands skip that cycle and only format what they read.
 */
#include "skills/skill_secrets.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace tavro::secret_broker {

namespace {

// Used both as the audit decision and as the error message of a refused release, so the two agree.
constexpr std::string_view kApprovalRequired = "approval_required";

// Returns null when there is no such binding. The pointer goes into state.bindings, so adding or
// erasing a binding can invalidate it; adding a session does not.
StoredSecretBinding* binding_named(SecretBrokerState& state, std::string_view id) {
    for (auto& binding : state.bindings) {
        if (binding.id == id) return &binding;
    }
    return nullptr;
}

// The source decides how the values are treated: for kTavroPasswords they must be references, for
// other sources they are handled as secrets.
bool holds_references(StoredSecretBinding const& binding) { return binding.source == kTavroPasswords; }

void end_open_sessions(SecretBrokerState& state, std::string_view binding_id, std::string const& now,
                       std::string_view reason) {
    for (auto& session : state.sessions) {
        // A session that has already ended keeps its first end time and reason.
        if (session.binding_id != binding_id || session.ended_at) continue;
        session.ended_at = now;
        session.ended_reason = std::string(reason);
    }
}

// One read-modify-write cycle: `change` returns whether to write and what to answer.
template <class T>
struct Change {
    // Independent of `answer`: a refused release answers with an error and still asks for a write,
    // so that its audit event is kept.
    bool write = false;
    Result<T> answer;
};

// `change` runs on the blocking executor while the lock is held, so it must be plain synchronous
// code. The task holds references to the arguments, which is why callers await the result at once
// and keep their captures alive in their own frame.
template <class T, class F>
boost::asio::awaitable<Result<T>> change_state(AppHandle& app, std::string const& profile_id, F change) {
    // Held until the coroutine ends, across both the read and the write. Without it two commands
    // could read the same state and the later write would drop the earlier change.
    auto guard = co_await secret_broker_write_lock().lock();
    auto cycle = run_blocking(app.runtime().blocking_executor(), [&app, &profile_id, &change]() -> Result<T> {
        // A failed read returns here, so `change` never runs on a state that was not loaded.
        auto state = TRY(read_state(app, profile_id));
        // Only the bindings matter for which keyring entries change.
        SecretBrokerState const before{.bindings = state.bindings, .sessions = {}, .audit = {}};
        // Edits `state` in place, hence the copy of the old bindings taken beforehand.
        Change<T> outcome = change(state);
        // A failed write replaces the answer, so a caller never gets a released secret or a new
        // session that was not stored.
        if (outcome.write) TRY(write_state(app, profile_id, state, &before));
        return std::move(outcome.answer);
    });
    co_return co_await std::move(cycle);
}

}  // namespace

// An open session is tried first, then the binding's own per-transaction cap; if neither covers
// the amount, the release is refused. Changes stay in memory, so the caller must save the state
// whenever `write` is true.
ReleaseOutcome release(SecretBrokerState& state, SkillSecretEnvRequest const& request, UnixTime now) {
    // A missing, negative or NaN amount counts as 0. That alone approves nothing: a session or the
    // auto_approve_cap mode is still needed.
    double const amount = request.amount_usd && *request.amount_usd > 0 ? *request.amount_usd : 0.0;
    StoredSecretBinding* binding = binding_named(state, request.binding_id);
    if (binding == nullptr) {
        return {.response = std::nullopt,
                .error = Error{.message = "Reference binding not found", .kind = ErrorKind::NotFound, .code = {}},
                .write = false};
    }
    bool const references = holds_references(*binding);
    // One value that is not a reference blocks the whole binding. Nothing is released, charged or
    // written in that case.
    if (references && !std::all_of(binding->secret_values.begin(), binding->secret_values.end(),
                                   [](auto const& member) { return is_tavro_secrets_reference(member.second); })) {
        return {.response = std::nullopt,
                .error = Error{.message = "Tavro Passwords binding contains invalid references",
                               .kind = ErrorKind::InvalidInput,
                               .code = {}},
                .write = false};
    }
    std::string decision;
    std::optional<std::string> session_id;
    // Because the session comes first, its budget is charged even when the binding's own cap would
    // have covered the amount.
    if (auto index = newest_active_session(state, binding->id, amount, now)) {
        auto& session = state.sessions[*index];
        // Added in micros, the same unit the cap check below compares in.
        session.spent_usd = from_micros(to_micros(session.spent_usd) + to_micros(amount));
        decision = "session_approved";
        session_id = session.id;
    } else if (binding->approval_policy.mode == "auto_approve_cap" &&
               to_micros(binding->approval_policy.per_transaction_cap_usd) >= to_micros(amount)) {
        decision = "auto_approved";
    } else {
        // The refusal itself is audited, which is why this error path asks for a write while the
        // earlier ones do not.
        push_audit(state, *binding, request.operation, std::string(kApprovalRequired),
                   references ? "Default $0 cap requires an explicit approval before references are released"
                              : "Default $0 cap requires an explicit approval before secrets are released",
                   amount);
        return {.response = std::nullopt,
                .error = Error{.message = std::string(kApprovalRequired), .kind = ErrorKind::Unauthorized, .code = {}},
                .write = true};
    }
    // `secret_values` is filled for both kinds of binding; `reference_values` repeats it only when
    // the values are references and is empty otherwise.
    SkillSecretEnvResponse response{
        .binding_id = binding->id,
        .variable_names = binding->variable_names,
        .secret_values = binding->secret_values,
        .reference_values = references ? binding->secret_values : std::map<std::string, std::string>{},
        .decision = decision,
        .active_session_id = session_id,
    };
    // Set only on a real release; a refused request leaves the last use unchanged.
    binding->last_used_at = iso(now);
    push_audit(state, *binding, request.operation, decision,
               references ? "Reference released by host broker" : "Secret released by host broker", amount);
    return {.response = std::move(response), .error = std::nullopt, .write = true};
}

// Checks neither the duration nor the cap, so callers must do that first, as
// grant_skill_secret_session does. Sessions already open for the binding stay open beside the new
// one.
Result<SecretAccessSession> grant_session(SecretBrokerState& state, std::string const& binding_id,
                                          std::uint32_t duration_minutes, double cap_usd, UnixTime now) {
    StoredSecretBinding* binding = binding_named(state, binding_id);
    if (binding == nullptr) return fail(ErrorKind::NotFound, "Reference binding not found");
    SecretAccessSession session{
        .id = new_uuid_v4_string(),
        .binding_id = binding_id,
        .service_id = binding->service_id,
        .skill_id = binding->skill_id,
        .granted_at = iso(now),
        .expires_at = add_minutes_iso(duration_minutes, now),
        .cap_usd = cap_usd,
        .spent_usd = 0,
        .ended_at = std::nullopt,
        .ended_reason = std::nullopt,
    };
    state.sessions.push_back(session);
    // The dollar amount is shortened for the audit text only; the session keeps the exact cap.
    push_audit(state, *binding,
               fmt::format("Session granted \u00b7 {} min \u00b7 ${} cap", duration_minutes, whole_dollars(cap_usd)),
               "session_start", "Approved by you", std::nullopt);
    return session;
}

// Returns the binding's index in state.bindings, which holds until that list changes again.
// Replacing an entry moves it to the end of the list.
Result<std::size_t> upsert_binding(SecretBrokerState& state, UpsertSkillSecretBindingRequest const& request,
                                   std::string const& source, UnixTime now) {
    auto const service_id = unicode::trim(request.service_id);
    auto const skill_id = unicode::trim(request.skill_id);
    // Both parts are trimmed first, so " mail " with "send" and "mail" with "send" both give
    // "mail::send" and address the same binding.
    auto const id = service_id + "::" + skill_id;
    // Done before anything is removed, so bad or empty values leave the existing binding and its
    // sessions as they were.
    auto values = TRY(normalize_secret_values(request.secret_values, source));
    if (values.empty()) return fail(ErrorKind::InvalidInput, "At least one secret value is required");
    std::vector<std::string> names;
    names.reserve(values.size());
    // The names are copied out now because `values` is moved into the binding below.
    for (auto const& [name, value] : values)
        names.push_back(name);
    std::string const stamp = iso(now);
    std::string created_at = stamp;
    bool const replaced = binding_named(state, id) != nullptr;
    if (replaced) {
        // Must be read before erase_if destroys the old binding. Only the creation time is carried
        // over; the last use starts empty again.
        created_at = binding_named(state, id)->created_at;
        // An approval was given for the old values, so it must not go on to release the new ones.
        end_open_sessions(state, id, stamp, "key_edited");
        std::erase_if(state.bindings, [&](StoredSecretBinding const& binding) { return binding.id == id; });
    }
    state.bindings.push_back(StoredSecretBinding{
        .id = id,
        .source = source,
        .service_id = service_id,
        .service_name = request.service_name,
        .skill_id = skill_id,
        .skill_name = request.skill_name,
        .variable_names = std::move(names),
        .secret_values = std::move(values),
        .approval_policy = request.approval_policy,
        .created_at = std::move(created_at),
        .updated_at = stamp,
        .last_used_at = std::nullopt,
    });
    bool const references = source == kTavroPasswords;
    // Taken only after push_back, which may move the list's elements.
    auto const& binding = state.bindings.back();
    if (replaced) {
        push_audit(
            state, binding,
            references ? "References replaced; active sessions ended" : "Secrets replaced; active sessions ended",
            "key_edited", references ? "References edited" : "Secrets edited", std::nullopt);
    } else {
        push_audit(state, binding, references ? "References stored" : "Secrets stored", "approved_by_user",
                   "Stored by you", std::nullopt);
    }
    // The new binding was pushed last, so this is its index.
    return state.bindings.size() - 1;
}

// The profile id and request are taken by value so that they live in the coroutine's frame while
// the blocking task refers to them; `app` must outlive the call.
boost::asio::awaitable<Result<nlohmann::ordered_json>> request_skill_secret_env(AppHandle& app, std::string profile_id,
                                                                                SkillSecretEnvRequest request) {
    co_return co_await change_state<nlohmann::ordered_json>(
        app, profile_id, [&request](SecretBrokerState& state) -> Change<nlohmann::ordered_json> {
            auto outcome = release(state, request, current_time());
            // Passes on the outcome's own `write`: true for a refusal that added an audit event,
            // false when the binding is unknown or its references are invalid.
            if (outcome.error) return {.write = outcome.write, .answer = fail(std::move(*outcome.error))};
            // release sets a response whenever it sets no error, so the dereference holds here.
            return {.write = true, .answer = env_response_reply(*outcome.response)};
        });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> grant_skill_secret_session(
    AppHandle& app, std::string profile_id, std::string binding_id, std::uint32_t duration_minutes, double cap_usd) {
    // Written as !(cap_usd > 0) so that NaN is refused too; cap_usd <= 0 would let it through.
    if (duration_minutes == 0 || !(cap_usd > 0))
        co_return fail(ErrorKind::InvalidInput, "duration_minutes and cap_usd must be positive");
    co_return co_await change_state<nlohmann::ordered_json>(
        app, profile_id, [&](SecretBrokerState& state) -> Change<nlohmann::ordered_json> {
            auto session = grant_session(state, binding_id, duration_minutes, cap_usd, current_time());
            // An unknown binding leaves the state unchanged, so nothing is written.
            if (!session) return {.write = false, .answer = fail(std::move(session).error())};
            return {.write = true, .answer = session_reply(*session)};
        });
}

boost::asio::awaitable<Result<void>> end_skill_secret_session(AppHandle& app, std::string profile_id,
                                                              std::string session_id) {
    co_return co_await change_state<void>(app, profile_id, [&session_id](SecretBrokerState& state) -> Change<void> {
        auto const now = now_iso();
        auto found = std::find_if(state.sessions.begin(), state.sessions.end(),
                                  [&](SecretAccessSession const& session) { return session.id == session_id; });
        // An unknown or already ended session is a success without a write, so ending it twice
        // keeps the first end time and reason.
        if (found == state.sessions.end() || found->ended_at) return {.write = false, .answer = {}};
        found->ended_at = now;
        found->ended_reason = "user_ended";
        // If the binding is gone the session still ends, but no audit event is added.
        if (auto const* binding = binding_named(state, found->binding_id))
            push_audit(state, *binding, "Session ended by user", "session_end", "Ended by you", std::nullopt);
        return {.write = true, .answer = {}};
    });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> upsert_skill_secret_binding(
    AppHandle& app, std::string profile_id, UpsertSkillSecretBindingRequest request) {
    // A request without a source gets the default one. This check and the next run before
    // change_state, so bad input never waits for the lock.
    auto source = normalize_binding_source(request.source.value_or(std::string(default_binding_source())));
    if (!source) co_return fail(std::move(source).error());
    // Tests the same trimmed text that upsert_binding builds the id from, so neither half of an id
    // is empty.
    if (unicode::trim(request.service_id).empty() || unicode::trim(request.skill_id).empty())
        co_return fail(ErrorKind::InvalidInput, "service_id and skill_id are required");
    co_return co_await change_state<nlohmann::ordered_json>(
        app, profile_id, [&](SecretBrokerState& state) -> Change<nlohmann::ordered_json> {
            // One time for both the change and the summary, so the summary judges sessions at the
            // moment the binding was stamped.
            auto const now = current_time();
            auto index = upsert_binding(state, request, *source, now);
            if (!index) return {.write = false, .answer = fail(std::move(index).error())};
            return {.write = true, .answer = summary_reply(to_summary(state, state.bindings[*index], now))};
        });
}

boost::asio::awaitable<Result<void>> delete_skill_secret_binding(AppHandle& app, std::string profile_id,
                                                                 std::string binding_id) {
    co_return co_await change_state<void>(app, profile_id, [&binding_id](SecretBrokerState& state) -> Change<void> {
        // Deleting an unknown id removes nothing and still succeeds.
        std::erase_if(state.bindings, [&](StoredSecretBinding const& binding) { return binding.id == binding_id; });
        // The sessions are ended but stay in the list, with the same reason as when a key is
        // replaced. No audit event is added here.
        end_open_sessions(state, binding_id, now_iso(), "key_edited");
        return {.write = true, .answer = {}};
    });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> list_skill_secret_bindings(AppHandle& app,
                                                                                  std::string profile_id) {
    auto state = co_await read_state_for_listing(app, profile_id);
    if (!state) co_return fail(std::move(state).error());
    // Read once, so that every row is summarized for the same moment.
    auto const now = current_time();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& binding : state->bindings)
        out.push_back(summary_reply(to_summary(*state, binding, now)));
    co_return out;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> list_secret_access_audit(AppHandle& app,
                                                                                std::string profile_id) {
    auto read = co_await read_audit_for_listing(app, profile_id);
    if (!read) co_return fail(std::move(read).error());
    auto events = std::move(*read);
    // Newest first. The sort is stable, so events with equal times keep the order in which they
    // were read.
    std::stable_sort(
        events.begin(), events.end(),
        [](SecretAccessAuditEvent const& a, SecretAccessAuditEvent const& b) { return b.created_at < a.created_at; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& event : events)
        out.push_back(audit_reply(event));
    co_return out;
}

}  // namespace tavro::secret_broker
