/*
 * Carries an approval from the gate's answer to the moment the operation runs. The binding is
 * derived from the operation's inputs, minting stores it with the conversation, route, publisher,
 * tool and optional lease, and redeeming compares that row with what the dispatcher presents
 * before spending one use. Operations that yield no binding get no handle, so they cannot reach
 * the redeeming step. Minting and redeeming on the shared state take its lock first; the free
 * minting function works on reads its caller already has.
 */
#include "gate/dispatch_handles.hpp"

#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// One text covers an unknown, spent, expired or mismatched handle and a lease that no longer
// holds, so the caller cannot tell which test failed.
Error dispatch_refusal() { return Error{std::string(kDispatchRefused), ErrorKind::Unauthorized, std::nullopt}; }

// The class text a refusal or a prompt shows: a trusted read never reaches either, so anything
// that is not unclassified is shown as high-risk.
std::string dispatch_guarded_class(OperationClass operation_class) {
    return std::string(operation_class_name(
        operation_class == OperationClass::Unclassified ? OperationClass::Unclassified : OperationClass::HighRisk));
}

}  // namespace

std::string_view decision_kind_name(DecisionKind kind) {
    switch (kind) {
        case DecisionKind::Allow:
            return "allow";
        case DecisionKind::Deny:
            return "deny";
        case DecisionKind::Prompt:
            return "prompt";
    }
    // A value outside the enumerators reads as a denial, never as an allowance.
    return "deny";
}

// All or nothing: a single mistyped part yields no call at all, so no binding is computed from a
// partial reading.
std::optional<SkillCall> read_skill_call(nlohmann::json const& call_args) {
    if (!call_args.is_object()) return std::nullopt;
    auto const slug = call_args.find("skill_slug");
    auto const argv = call_args.find("argv");
    auto const cwd = call_args.find("cwd");
    // Each member is tested for presence before its type, because the iterator of a missing member
    // must not be dereferenced.
    if (slug == call_args.end() || !slug->is_string() || argv == call_args.end() || !argv->is_array() ||
        cwd == call_args.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    SkillCall call{.skill_slug = slug->get<std::string>(), .argv = {}, .cwd = cwd->get<std::string>(), .env = {}};
    call.argv.reserve(argv->size());
    for (auto const& word : *argv) {
        // Skipping a mistyped word instead would bind a shorter argument list than the one given:
        // ["a", 5, "b"] must not pass as ["a", "b"].
        if (!word.is_string()) return std::nullopt;
        call.argv.push_back(word.get<std::string>());
    }
    // A null or array "env" leaves the map empty, while an object such as {"A": 1} rejects the
    // whole call because its value is no string.
    if (auto const env = call_args.find("env"); env != call_args.end() && env->is_object()) {
        for (auto const& [name, value] : env->items()) {
            if (!value.is_string()) return std::nullopt;
            call.env.emplace(name, value.get<std::string>());
        }
    }
    return call;
}

std::string_view prompt_kind_name(PromptKind kind) { return kind == PromptKind::OneShot ? "one-shot" : "session"; }

// Leaves description, handle and binding empty; the class text is the guarded one, so even a
// trusted read passed in here would show as high-risk.
AuthorizationDecision AuthorizationDecision::deny(OperationClass operation_class) {
    AuthorizationDecision decision;
    decision.decision = DecisionKind::Deny;
    decision.operation_class = dispatch_guarded_class(operation_class);
    return decision;
}

// Unlike the other two answers this one names the class as it is, trusted reads included. The
// handle may be absent, as it is when minting had no binding to store.
AuthorizationDecision AuthorizationDecision::allow(OperationClass operation_class, std::optional<std::string> handle) {
    AuthorizationDecision decision;
    decision.decision = DecisionKind::Allow;
    decision.operation_class = std::string(operation_class_name(operation_class));
    decision.handle = std::move(handle);
    return decision;
}

// Carries the binding but no handle: at this point nothing has been granted that could be
// redeemed.
AuthorizationDecision AuthorizationDecision::prompt(OperationClass operation_class, PromptKind kind,
                                                    std::string description, bool is_destructive,
                                                    std::optional<std::string> binding) {
    AuthorizationDecision decision;
    decision.decision = DecisionKind::Prompt;
    decision.prompt_kind = kind;
    decision.operation_class = dispatch_guarded_class(operation_class);
    decision.description = std::move(description);
    decision.is_destructive = is_destructive;
    decision.binding = std::move(binding);
    return decision;
}

nlohmann::ordered_json to_ordered_json(AuthorizationDecision const& decision) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["decision"] = decision_kind_name(decision.decision);
    // The explicit JSON type gives both branches of the conditional a common type, so a missing
    // kind becomes a JSON null.
    out["promptKind"] =
        decision.prompt_kind ? nlohmann::ordered_json(prompt_kind_name(*decision.prompt_kind)) : nullptr;
    out["operationClass"] = decision.operation_class;
    out["description"] = decision.description;
    out["isDestructive"] = decision.is_destructive;
    if (decision.handle) out["handle"] = *decision.handle;
    if (decision.binding) out["binding"] = *decision.binding;
    return out;
}

std::optional<std::string> binding_for_operation(ToolRoute route, OperationContext const& context,
                                                 nlohmann::json const* call_args) {
    switch (route) {
        case ToolRoute::Gateway:
        case ToolRoute::Tavro:
        case ToolRoute::Mcp:
            // Only a missing pointer stops here; a JSON value that is itself null is still passed
            // on to be bound.
            if (call_args == nullptr) return std::nullopt;
            return binding_for_publisher_args(*call_args);
        case ToolRoute::Shell:
            if (!context.command) return std::nullopt;
            // Shell takes its inputs from the context and ignores the call arguments. An absent
            // folder is handed on as absent, since it binds unlike an empty one.
            return binding_for_shell(*context.command, context.cwd);
        case ToolRoute::Skill: {
            if (call_args == nullptr) return std::nullopt;
            auto const call = read_skill_call(*call_args);
            if (!call) return std::nullopt;
            // The folder is always present here, because reading the call already requires it.
            return binding_for_skill(call->skill_slug, call->argv, call->cwd, call->env);
        }
        case ToolRoute::Web: {
            if (call_args == nullptr || !call_args->is_object()) return std::nullopt;
            auto const url = call_args->find("url");
            if (url == call_args->end() || !url->is_string()) return std::nullopt;
            return binding_for_url(url->get_ref<std::string const&>());
        }
    }
    return std::nullopt;
}

Result<std::optional<std::string>> ToolAuthorizationState::mint_handle(std::string_view conversation_id,
                                                                       ToolRoute route, std::string_view publisher_slug,
                                                                       std::string_view tool_name,
                                                                       std::optional<std::string_view> binding,
                                                                       std::optional<std::string_view> lease_id) {
    // Without a binding nothing could ever match it: answer without a handle, store untouched.
    if (!binding) return std::optional<std::string>();
    // The lock is held until this function returns, so the minting below runs under it.
    auto locked = TRY(lock_connection());
    GateReads reads(*locked.db);
    // The qualifier is needed: an unqualified name would find this member function first and hide
    // the free one.
    return gate::mint_handle(reads, conversation_id, route, publisher_slug, tool_name, binding, lease_id);
}

Result<std::optional<std::string>> mint_handle(GateReads& reads, std::string_view conversation_id, ToolRoute route,
                                               std::string_view publisher_slug, std::string_view tool_name,
                                               std::optional<std::string_view> binding,
                                               std::optional<std::string_view> lease_id) {
    // Tested again because callers can come here directly, without passing through the member
    // function; it also guards the dereference of the binding below.
    if (!binding) return std::optional<std::string>();
    auto& db = reads.db();
    auto const now = TRY(current_timestamp(db));
    auto id = TRY(reads.write([&] {
        return mint_dispatch_handle(db, conversation_id, route, publisher_slug, tool_name, *binding, lease_id, now);
    }));
    return std::optional<std::string>(std::move(id));
}

// Nothing is written until every test has passed, so a refused attempt does not use up the handle.
// The lock taken after the blank test is kept to the end, which puts lookup, tests and update
// under one hold.
Result<DispatchRedemption> ToolAuthorizationState::consume_dispatch_handle(std::string_view handle_id, ToolRoute route,
                                                                           std::string_view publisher_slug,
                                                                           std::string_view tool_name,
                                                                           std::string_view binding,
                                                                           std::string_view call_conversation_id) {
    // Only this test trims; the lookup below uses the text as given.
    if (unicode::is_blank(handle_id)) return fail(dispatch_refusal());
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    using HandleRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                 std::optional<std::string>, std::int64_t, std::string>;
    auto row = TRY(db.query_optional<HandleRow>(
        "SELECT conversation_id, route, publisher_slug, tool_name, binding, lease_id, uses_remaining, expires_at "
        "FROM dispatch_handles WHERE id = ?1",
        handle_id));
    if (!row) return fail(dispatch_refusal());
    auto const& [conversation_id, stored_route, stored_publisher, stored_tool, stored_binding, lease_id, uses,
                 expires_at] = *row;
    // The expiry is compared as text, which orders correctly only while both stamps share one
    // sortable format. A handle expiring exactly now already counts as expired.
    bool const matches = uses > 0 && expires_at > now && stored_route == route_name(route) &&
                         stored_publisher == publisher_slug && stored_tool == tool_name && stored_binding == binding;
    if (!matches) return fail(dispatch_refusal());
    // A handle answers for the conversation it was granted in; another one's call must ask for its own.
    if (conversation_id != call_conversation_id) {
        return fail(ErrorKind::Unauthorized, std::string(kDispatchOtherConversation));
    }
    // The lease is read again at redemption because it may have been revoked or have run out since
    // the handle was minted. A missing or unreadable lease refuses as well; a handle without a
    // lease skips this step.
    if (lease_id) {
        auto stored =
            TRY(db.query_optional<std::string>("SELECT lease_json FROM capability_leases WHERE id = ?1", *lease_id));
        if (!stored) return fail(dispatch_refusal());
        auto lease = read_lease_text(*stored);
        if (!lease || lease->revoked || !(lease->expires_at > now)) return fail(dispatch_refusal());
    }
    TRY(db.execute("UPDATE dispatch_handles SET uses_remaining = uses_remaining - 1 WHERE id = ?1", handle_id));
    // A used gateway handle stays until it expires: paid-call accounting looks it up afterwards.
    TRY(db.execute(
        "DELETE FROM dispatch_handles WHERE (uses_remaining <= 0 AND route <> 'gateway') OR expires_at <= ?1", now));
    return DispatchRedemption{.conversation_id = conversation_id, .lease_id = lease_id};
}

}  // namespace tavro::gate

namespace tavro {

Result<gate::OperationContext> JsonRead<gate::OperationContext>::read(nlohmann::json const& value,
                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct OperationContext");
    gate::OperationContext operation;
    // A missing cost counts as 0, whereas the texts below stay absent, so a missing command can be
    // told from an empty one.
    operation.cost_micros = object.optional<std::uint64_t>("costMicros").value_or(0);
    operation.command = object.optional<std::string>("command");
    operation.cwd = object.optional<std::string>("cwd");
    operation.host = object.optional<std::string>("host");
    operation.target = object.optional<std::string>("target");
    return object.finish(std::move(operation));
}

}  // namespace tavro
