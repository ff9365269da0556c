// Stored answers to prompts, and the conversation-to-profile binding an authorization writes
// before it decides.
#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// Whether a later decision of this operation would read a stored answer; decided before the
// store is touched.
bool decision_is_stored(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name) {
    // Shell and skill answers are not stored. Gateway and tavro answers are stored only for tools
    // the classifier leaves unclassified, and mcp and web answers unless the tool name counts as
    // high risk.
    switch (route) {
        case ToolRoute::Gateway:
        case ToolRoute::Tavro:
            return classify_operation(publisher_slug, tool_name) == OperationClass::Unclassified;
        case ToolRoute::Shell:
        case ToolRoute::Skill:
            return false;
        case ToolRoute::Mcp:
        case ToolRoute::Web:
            return !is_high_risk_operation(tool_name);
    }
    // Reached only by a route value that no case above names; its answer is not stored.
    return false;
}

}  // namespace

// Keeps the answer to a prompt and audits it. For an operation whose answers are not stored it
// returns success without taking the lock, writing or auditing, so success does not mean that a
// row exists.
Result<void> ToolAuthorizationState::record_decision(ToolRoute route, std::string_view publisher_slug,
                                                     std::string_view tool_name, std::string_view conversation_id,
                                                     bool granted) {
    if (!decision_is_stored(route, publisher_slug, tool_name)) return {};
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    // There is one row per conversation, publisher and tool, and the latest answer wins: granted
    // followed by denied leaves a single denied row. The route is not part of the key.
    TRY(db.execute(
        "INSERT INTO tool_decisions (conversation_id, publisher_slug, tool_name, decision, updated_at) VALUES (?1, ?2, "
        "?3, ?4, strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(conversation_id, publisher_slug, tool_name) DO "
        "UPDATE SET decision = excluded.decision, updated_at = excluded.updated_at",
        conversation_id, publisher_slug, tool_name, granted ? "granted" : "denied"));
    auto const now = TRY(current_timestamp(db));
    audit(db, conversation_id, granted ? AuditEvent::DecisionGranted : AuditEvent::DecisionDenied,
          AuditContext::for_decision(route, publisher_slug, tool_name), now);
    return {};
}

// Takes the lock and hands over to the free function below, which serves callers that already hold
// a connection. The gate:: prefix is needed because the bare name would find this member first.
Result<StoredDecision> ToolAuthorizationState::stored_decision(std::string_view conversation_id,
                                                               std::string_view publisher_slug,
                                                               std::string_view tool_name) {
    auto locked = TRY(lock_connection());
    return gate::stored_decision(*locked.db, conversation_id, publisher_slug, tool_name);
}

Result<StoredDecision> stored_decision(database::Db& db, std::string_view conversation_id,
                                       std::string_view publisher_slug, std::string_view tool_name) {
    // The outer optional is empty when there is no row, the inner one when the column is NULL.
    // Both read as no decision.
    auto stored = TRY(db.query_optional<std::optional<std::string>>(
        "SELECT decision FROM tool_decisions WHERE conversation_id = ?1 AND publisher_slug = ?2 AND tool_name = ?3",
        conversation_id, publisher_slug, tool_name));
    if (!stored || !*stored) return StoredDecision::None;
    if (**stored == "granted") return StoredDecision::Granted;
    if (**stored == "denied") return StoredDecision::Denied;
    // Text other than the two known words counts as no answer, so it can neither grant nor deny.
    return StoredDecision::None;
}

}  // namespace tavro::gate
