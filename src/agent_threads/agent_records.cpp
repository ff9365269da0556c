/*
 * Turns agent threads into rows of `conversations` and back, on a connection that the caller
 * supplies. Two tests decide whether a row is an agent thread: the reads, the archive and the
 * session id write use the kind derived by SQL from the conversation and its runtime row, while
 * the other guarded column writes compare the stored `kind`. Writes that sync must carry end in
 * mark_live_conversation_for_sync, which skips deleted rows; the bound-here mark leaves it out.
 * The upsert also consults and updates the provider session lifecycle table, so an archive
 * recorded there before the thread existed still takes effect.
 */
#include "agent_threads/agent_records.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/derived_kind_sql.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::agent_threads {

namespace {

// An absent value becomes JSON null instead of a missing key, so readers find the same set of keys
// in every record.
nlohmann::ordered_json optional_text_json(std::optional<std::string> const& value) {
    if (!value) return nullptr;
    return *value;
}

// A record filed under an id the registry does not hold would be purged as an orphan at the next
// start; the page's placeholder id before its profiles load is one.
Result<void> require_registered_profile(Db& db, std::string_view profile_id) {
    // SELECT EXISTS yields exactly one row, 0 or 1, so query_one fits and an unknown profile
    // arrives as false, not as a missing row.
    auto const known = TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM profiles WHERE id = ?1)", profile_id));
    if (!known) return fail(ErrorKind::NotFound, "Profile not found");
    return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
nlohmann::ordered_json to_json(AgentConversation const& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = record.id;
    out["title"] = record.title;
    out["created_at"] = record.created_at;
    out["agent_type"] = record.agent_type;
    out["agent_session_id"] = optional_text_json(record.agent_session_id);
    out["agent_cwd"] = optional_text_json(record.agent_cwd);
    out["agent_model_id"] = optional_text_json(record.agent_model_id);
    out["agent_permission_mode"] = optional_text_json(record.agent_permission_mode);
    out["agent_metadata"] = optional_text_json(record.agent_metadata);
    out["project_id"] = optional_text_json(record.project_id);
    out["project_root"] = optional_text_json(record.project_root);
    out["is_archived"] = record.is_archived;
    out["privileged"] = record.privileged;
    out["bound_here"] = record.bound_here;
    return out;
}

// The keys here are camelCase, unlike the record's snake_case ones. The conversation id may be
// null, for a provider session that no thread owns.
nlohmann::ordered_json archived_event_payload(std::optional<std::string> const& conversation_id,
                                              std::string const& target_provider_session_id) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["conversationId"] = optional_text_json(conversation_id);
    out["targetProviderSessionId"] = target_provider_session_id;
    return out;
}

Result<void> mark_live_conversation_for_sync(Db& db, std::string_view id, Clock const& clock) {
    // Two different absences are told apart here: no value means that no row has this id, and
    // false means that the row is soft-deleted. The next line treats both as success with nothing
    // to mark.
    auto const live = TRY(db.query_optional<bool>("SELECT deleted_at IS NULL FROM conversations WHERE id = ?1", id));
    if (!live || !*live) return {};
    return database::mark_sync_upsert(db, database::kSyncTableConversations, id, clock);
}

// Which side of each COALESCE comes first decides the merge. The stored agent type, folder,
// project and bound-here time win when set, while a new session id or metadata wins when given.
// For example, a row with agent type codex and session s1, spawned again as gemini with session
// s2, ends as codex with s2; spawned with no session, it keeps s1. A new row takes its archived
// flag from the lifecycle row filed under the same id, or 0 without one, and counts as bound here
// from its creation time.
Result<bool> upsert_agent_conversation_in_db(Db& db, std::optional<std::string> const& profile_id,
                                             AgentConversation const& record, Clock const& clock) {
    // An ownerless thread is allowed, so the check runs only when a profile is named. It comes
    // before the insert so that a refusal leaves nothing written.
    if (profile_id) TRY(require_registered_profile(db, *profile_id));
    // A re-spawn keeps the thread's agent: a spawn without an explicit agent type resolves the
    // globally selected one, and taking it here would flip a background thread's agent.
    TRY(
        db.execute("INSERT INTO conversations (id, profile_id, title, created_at, is_archived, kind, agent_type, "
                   "agent_session_id, agent_cwd, agent_metadata, project_id, project_root, agent_bound_here_at) "
                   "VALUES (?1, ?2, ?3, ?4, COALESCE((SELECT hpsl.is_archived FROM dadod_provider_session_lifecycle "
                   "hpsl WHERE hpsl.provider_session_id = ?1), 0), 'agent', ?5, ?6, ?7, ?8, ?9, ?10, ?4) "
                   "ON CONFLICT(id) DO UPDATE SET "
                   "agent_type = COALESCE(conversations.agent_type, excluded.agent_type), "
                   "agent_session_id = COALESCE(excluded.agent_session_id, conversations.agent_session_id), "
                   "agent_cwd = COALESCE(conversations.agent_cwd, excluded.agent_cwd), "
                   "agent_metadata = COALESCE(excluded.agent_metadata, conversations.agent_metadata), "
                   "project_id = COALESCE(conversations.project_id, excluded.project_id), "
                   "project_root = COALESCE(conversations.project_root, excluded.project_root), "
                   "agent_bound_here_at = COALESCE(conversations.agent_bound_here_at, excluded.agent_bound_here_at)",
                   record.id, profile_id, record.title, record.created_at, record.agent_type, record.agent_session_id,
                   record.agent_cwd, record.agent_metadata, record.project_id, record.project_root));
    // Links a lifecycle row that carries this id to the new conversation, but keeps a link that is
    // already there. When no such row exists the statement changes nothing, which is not an error.
    TRY(
        db.execute("UPDATE dadod_provider_session_lifecycle SET conversation_id = COALESCE(conversation_id, ?1), "
                   "updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000 WHERE provider_session_id = ?1",
                   record.id));
    // Comes after the insert or merge, since the mark looks the row up and would skip an id that
    // is not stored yet.
    TRY(mark_live_conversation_for_sync(db, record.id, clock));
    // Read back from the table because the flag may come from the lifecycle row or from an earlier
    // archive, not from `record`. A NULL flag counts as not archived.
    auto const archived = TRY(
        db.query_one<std::optional<std::int64_t>>("SELECT is_archived FROM conversations WHERE id = ?1", record.id));
    return archived.value_or(0) != 0;
}

// The owner is compared with IS rather than =, because in SQL NULL = NULL is not true and an
// ownerless thread would never be found.
Result<std::optional<AgentConversation>> get_agent_conversation_in_db(Db& db,
                                                                      std::optional<std::string> const& profile_id,
                                                                      std::string_view id) {
    using Row = std::tuple<std::string, std::string, std::int64_t, std::string, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::int64_t>, std::int64_t, bool>;
    // The selected columns must stay in the order of Row, which is filled by position. For a
    // derived agent thread with no stored agent type, the provider from the runtime row stands in.
    auto row = TRY(db.query_optional<Row>(
        "SELECT c.id, c.title, c.created_at, CASE WHEN (" TAVRO_DERIVED_KIND_SQL
        ") = 'agent' THEN COALESCE(c.agent_type, psr.provider) ELSE c.agent_type END, c.agent_session_id, "
        "c.agent_cwd, c.agent_model_id, c.agent_permission_mode, c.agent_metadata, c.project_id, c.project_root, "
        "c.is_archived, c.privileged, c.agent_bound_here_at IS NOT NULL" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
        "WHERE c.id = ?1 AND c.profile_id IS ?2 AND (" TAVRO_DERIVED_KIND_SQL ") = 'agent' LIMIT 1",
        id, profile_id));
    if (!row) return std::optional<AgentConversation>{};
    auto& [rid, title, created_at, agent_type, session, cwd, model, mode, metadata, project_id, project_root, archived,
           privileged, bound_here] = *row;
    return std::optional<AgentConversation>{AgentConversation{
        .id = std::move(rid),
        .title = std::move(title),
        .created_at = created_at,
        .agent_type = std::move(agent_type),
        .agent_session_id = std::move(session),
        .agent_cwd = std::move(cwd),
        .agent_model_id = std::move(model),
        .agent_permission_mode = std::move(mode),
        .agent_metadata = std::move(metadata),
        .project_id = std::move(project_id),
        .project_root = std::move(project_root),
        .is_archived = archived.value_or(0) != 0,
        .privileged = privileged != 0,
        .bound_here = bound_here,
    }};
}

// Answers false without writing for an unknown id or for a conversation that is not an agent
// thread. Archiving a thread that is already archived still answers true, since SQLite counts a
// matched row as changed even when the value stays the same.
Result<bool> archive_agent_conversation_in_db(Db& db, std::string_view id, Clock const& clock) {
    auto const is_agent = TRY(db.query_optional<bool>(
        "SELECT (" TAVRO_DERIVED_KIND_SQL ") = 'agent'" TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE c.id = ?1 LIMIT 1",
        id));
    if (!is_agent || !*is_agent) return false;
    auto const changed = TRY(db.execute("UPDATE conversations SET is_archived = 1 WHERE id = ?1", id));
    if (changed != 1) return false;
    TRY(mark_live_conversation_for_sync(db, id, clock));
    return true;
}

// An empty `value` writes SQL NULL. The column name is part of each statement's text because SQL
// parameters can stand for values but not for column names.
Result<void> set_kind_guarded_column_in_db(Db& db, StoredKindColumn column, std::string_view id,
                                           std::optional<std::string> const& value, Clock const& clock) {
    switch (column) {
        case StoredKindColumn::Title:
            TRY(db.execute("UPDATE conversations SET title = ?1 WHERE id = ?2 AND kind = 'agent'", value, id));
            break;
        case StoredKindColumn::Cwd:
            TRY(db.execute("UPDATE conversations SET agent_cwd = ?1 WHERE id = ?2 AND kind = 'agent'", value, id));
            break;
        case StoredKindColumn::Metadata:
            TRY(db.execute("UPDATE conversations SET agent_metadata = ?1 WHERE id = ?2 AND kind = 'agent'", value, id));
            break;
    }
    // The number of changed rows is not reported: an id that matches no stored agent thread also
    // ends in success.
    return mark_live_conversation_for_sync(db, id, clock);
}

// The agent type in the WHERE clause guards against late writes. If the thread has moved from
// codex to gemini, a model id still on its way for codex matches no row, the answer is false and
// gemini's setting stays as it is.
Result<bool> set_agent_type_guarded_column_in_db(Db& db, AgentTypeColumn column, std::string_view id,
                                                 std::string_view agent_type, std::string_view value,
                                                 Clock const& clock) {
    std::int64_t changed = 0;
    switch (column) {
        case AgentTypeColumn::ModelId:
            changed = TRY(db.execute(
                "UPDATE conversations SET agent_model_id = ?1 WHERE id = ?2 AND kind = 'agent' AND agent_type = ?3",
                value, id, agent_type));
            break;
        case AgentTypeColumn::PermissionMode:
            changed =
                TRY(db.execute("UPDATE conversations SET agent_permission_mode = ?1 WHERE id = ?2 AND kind = "
                               "'agent' AND agent_type = ?3",
                               value, id, agent_type));
            break;
    }
    // Returns before the sync mark, so a write that was turned away does not raise the row's
    // version.
    if (changed == 0) return false;
    TRY(mark_live_conversation_for_sync(db, id, clock));
    return true;
}

Result<bool> set_agent_conversation_session_id_in_db(Db& db, std::string_view id, std::string_view agent_session_id,
                                                     Clock const& clock) {
    // The derived kind needs the join with the runtime row, so the test is a query of its own and
    // the update below can go by id alone.
    auto const found =
        TRY(db.query_optional<std::int64_t>("SELECT 1" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
                                            "WHERE c.id = ?1 AND (" TAVRO_DERIVED_KIND_SQL ") = 'agent' LIMIT 1",
                                            id));
    if (!found) return false;
    auto const changed =
        TRY(db.execute("UPDATE conversations SET agent_session_id = ?1 WHERE id = ?2", agent_session_id, id));
    if (changed != 1) return false;
    TRY(mark_live_conversation_for_sync(db, id, clock));
    return true;
}

// COALESCE keeps a time that is already stored, so repeated calls are harmless: with 1000 stored,
// a call with 2000 leaves 1000. An unknown id changes nothing and still succeeds.
Result<void> mark_agent_conversation_bound_here_in_db(Db& db, std::string_view id, std::int64_t now_ms) {
    TRY(db.execute("UPDATE conversations SET agent_bound_here_at = COALESCE(agent_bound_here_at, ?1) WHERE id = ?2",
                   now_ms, id));
    return {};
}

}  // namespace tavro::agent_threads
