/*
 * Runs the SQL for conversations on the connection it is given and turns the rows into records and
 * ordered JSON. Rows are read by position into tuples that two converters unpack, so a select, its
 * tuple and its converter must change together. Each change to a conversation is followed by a
 * sync mark for the same id, made only when the change itself succeeded. The listing side
 * normalizes project roots itself, while creation stores the root and time its caller prepared.
 * Nothing is kept between calls: connection and clock come from the caller, and errors travel up
 * through TRY.
 */
#include "conversations/conversation_store.hpp"

#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include "conversations/derived_kind_sql.hpp"

#include "conversations/record_json.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::conversations {

namespace {

using database::kSyncTableConversations;
using database::mark_sync_upsert;

using Text = std::optional<std::string>;

// New rows start as unarchived chats whatever the caller passes, since 0 and 'chat' are literals
// here. That is why the employee is ?8 although it is the tenth column. The privileged column is
// not listed, so it takes its default.
constexpr std::string_view kInsertConversation =
    "INSERT INTO conversations (id, profile_id, title, created_at, selected_model, selected_provider, project_root, "
    "is_archived, kind, employee_id, routing_preference) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 'chat', ?8, ?9)";

// Only chats: an agent thread is none of the chat screen's business, even by id.
constexpr std::string_view kSelectConversation =
    "SELECT c.id, c.title, c.created_at, c.selected_model, "
    "CASE WHEN " TAVRO_DERIVED_KIND_SQL
    " = 'chat' THEN COALESCE(c.selected_provider, psr.provider) ELSE c.selected_provider END AS selected_provider, "
    "c.project_root, c.is_archived, c.employee_id, c.privileged, "
    "c.routing_preference" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
    "WHERE c.id = ?1 AND c.profile_id = ?2 AND " TAVRO_DERIVED_KIND_SQL " = 'chat'";
using ConversationColumns =
    std::tuple<std::string, std::string, std::int64_t, Text, Text, Text, bool, Text, bool, Text>;

// ?1 profile (IS, so none selects the ownerless rows), ?2 kind, ?3 trimmed root, ?4 normalized
// root, ?5 limit. A NULL root never equals anything, so one absent root drops out by itself.
constexpr std::string_view kListConversations =
    "SELECT c.id, c.title, c.created_at, " TAVRO_DERIVED_KIND_SQL
    " AS kind, c.project_root, c.is_archived, "
    "CASE WHEN " TAVRO_DERIVED_KIND_SQL
    " = 'chat' THEN COALESCE(c.selected_provider, psr.provider) ELSE c.selected_provider END, "
    "c.selected_model, c.employee_id, "
    "CASE WHEN " TAVRO_DERIVED_KIND_SQL
    " = 'agent' THEN COALESCE(c.agent_type, psr.provider) ELSE c.agent_type END, "
    "c.agent_session_id, c.agent_cwd, c.agent_model_id, c.agent_permission_mode, c.agent_metadata, c.project_id, "
    "c.privileged, c.routing_preference" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
    "WHERE c.profile_id IS ?1 AND c.is_archived = 0 "
    "AND (?2 IS NULL OR " TAVRO_DERIVED_KIND_SQL
    " = ?2) "
    "AND ((?3 IS NULL AND ?4 IS NULL) "
    "OR c.project_root = ?3 OR c.project_id = ?3 OR c.agent_cwd = ?3 "
    "OR c.project_root = ?4 OR c.project_id = ?4 OR c.agent_cwd = ?4 "
    "OR (" TAVRO_DERIVED_KIND_SQL
    " = 'chat' AND c.project_root IS NULL)) "
    "ORDER BY c.created_at DESC LIMIT ?5";
using RowColumns = std::tuple<std::string, std::string, std::int64_t, std::string, Text, bool, Text, Text, Text, Text,
                              Text, Text, Text, Text, Text, Text, bool, Text>;

// The names bind to the tuple by position, in the order of kSelectConversation. Several neighbours
// share the type Text, so swapping two of them would still compile and silently exchange, say,
// model and provider. The strings are moved out, which leaves the tuple spent.
Conversation conversation_from(ConversationColumns&& c) {
    auto& [id, title, created_at, model, provider, root, archived, employee, privileged, routing] = c;
    return Conversation{std::move(id),   std::move(title), created_at,          std::move(model), std::move(provider),
                        std::move(root), archived,         std::move(employee), privileged,       std::move(routing)};
}

// Here the provider comes before the model, the reverse of kSelectConversation, so the two
// converters cannot share a binding list. The designated initializers then follow the record's own
// order. The psr.provider fallback is already applied by the query: to the provider for chats, to
// the agent type for agent threads.
UnifiedConversationRow row_from(RowColumns&& c) {
    auto& [id, title, created_at, kind, root, archived, provider, model, employee, agent_type, agent_session, agent_cwd,
           agent_model, permission_mode, agent_metadata, project_id, privileged, routing] = c;
    return UnifiedConversationRow{.id = std::move(id),
                                  .title = std::move(title),
                                  .created_at = created_at,
                                  .kind = std::move(kind),
                                  .project_root = std::move(root),
                                  .is_archived = archived,
                                  .selected_provider = std::move(provider),
                                  .selected_model = std::move(model),
                                  .employee_id = std::move(employee),
                                  .agent_type = std::move(agent_type),
                                  .agent_session_id = std::move(agent_session),
                                  .agent_cwd = std::move(agent_cwd),
                                  .agent_model_id = std::move(agent_model),
                                  .agent_permission_mode = std::move(permission_mode),
                                  .agent_metadata = std::move(agent_metadata),
                                  .project_id = std::move(project_id),
                                  .privileged = privileged,
                                  .routing_preference = std::move(routing)};
}

// The statement must take the value as ?1 and the id as ?2, the reverse of this function's
// parameter order. The number of changed rows is not looked at, so an id that matches nothing is
// no error here.
Result<void> set_field(Db& db, std::string_view sql, std::string_view id, std::string const& value,
                       Clock const& clock) {
    TRY(db.execute(sql, value, id));
    return mark_sync_upsert(db, kSyncTableConversations, id, clock);
}

// A record filed under an id the registry does not hold would be purged as an orphan at the next
// start; the page's placeholder id before its profiles load is one.
Result<void> require_registered_profile(Db& db, std::string_view profile_id) {
    // SELECT EXISTS yields one row holding 0 or 1, so query_one has a row to read even when the
    // profile is unknown.
    auto const known = TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM profiles WHERE id = ?1)", profile_id));
    if (!known) return fail(ErrorKind::NotFound, "Profile not found");
    return {};
}

}  // namespace

// The JSON library finds this overload through the record's namespace. An ordered_json object
// keeps insertion order, so the order of these statements is the key order in the answer; moving a
// line changes the output. Assigning a fresh object first drops whatever the target held.
void to_json(nlohmann::ordered_json& out, Conversation const& c) {
    out = nlohmann::ordered_json::object();
    out["id"] = c.id;
    out["title"] = c.title;
    out["created_at"] = c.created_at;
    out["selected_model"] = nullable(c.selected_model);
    out["selected_provider"] = nullable(c.selected_provider);
    out["project_root"] = nullable(c.project_root);
    out["is_archived"] = c.is_archived;
    out["employee_id"] = nullable(c.employee_id);
    out["privileged"] = c.privileged;
    out["routing_preference"] = nullable(c.routing_preference);
}

// The kind written here is the one the query derived, not necessarily the stored column. As above,
// statement order is key order, and it differs from the other record: the provider precedes the
// model.
void to_json(nlohmann::ordered_json& out, UnifiedConversationRow const& r) {
    out = nlohmann::ordered_json::object();
    out["id"] = r.id;
    out["title"] = r.title;
    out["created_at"] = r.created_at;
    out["kind"] = r.kind;
    out["project_root"] = nullable(r.project_root);
    out["is_archived"] = r.is_archived;
    out["selected_provider"] = nullable(r.selected_provider);
    out["selected_model"] = nullable(r.selected_model);
    out["employee_id"] = nullable(r.employee_id);
    out["agent_type"] = nullable(r.agent_type);
    out["agent_session_id"] = nullable(r.agent_session_id);
    out["agent_cwd"] = nullable(r.agent_cwd);
    out["agent_model_id"] = nullable(r.agent_model_id);
    out["agent_permission_mode"] = nullable(r.agent_permission_mode);
    out["agent_metadata"] = nullable(r.agent_metadata);
    out["project_id"] = nullable(r.project_id);
    out["privileged"] = r.privileged;
    out["routing_preference"] = nullable(r.routing_preference);
}

// Gives a root one comparable spelling, or none for blank input. With /work as the working
// directory, " app " is trimmed to "app" and becomes "/work/app"; if that is a symlink to
// /data/app, the result is "/data/app".
std::optional<std::string> normalize_project_root(std::string_view raw) {
    std::string const trimmed = unicode::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    std::filesystem::path path(trimmed);
    if (!path.is_absolute()) {
        std::error_code failed;
        auto working = std::filesystem::current_path(failed);
        // Without a working directory a relative root means nothing; the root is dropped.
        if (failed) return std::nullopt;
        // Joined before the lookup below, so that a relative root whose folder is missing still
        // comes out as an absolute path.
        path = working / path;
    }
    std::error_code missing;
    // Resolves symlinks and dot segments, which needs an existing path. The error_code overload
    // reports a failure instead of throwing, and an unreadable parent folder is treated like a
    // missing one.
    auto canonical = std::filesystem::canonical(path, missing);
    // A folder that does not exist (yet) keeps its spelling, so it still matches later.
    if (!missing) path = std::move(canonical);
    // File names on POSIX are plain bytes, while the database text and JSON built from this need
    // valid UTF-8.
    return unicode::to_valid_utf8(path.native());
}

// Zero and negative values count as absent: 1 is kept as 1, but 0 and -5 both give the clock's
// time.
std::int64_t creation_time(std::optional<std::int64_t> given, Clock const& clock) {
    if (given && *given > 0) return *given;
    return database::database_now_ms(clock);
}

// The profile check has to come before the insert, so that an unknown profile leaves no row
// behind. The root and creation time are stored as given: normalize_project_root and creation_time
// are not called here.
Result<Conversation> create_conversation_in_db(Db& db, NewConversation const& c, Clock const& clock) {
    TRY(require_registered_profile(db, c.profile_id));
    TRY(db.execute(kInsertConversation, c.id, c.profile_id, c.title, c.created_at, c.selected_model,
                   c.selected_provider, c.project_root, c.employee_id, c.routing_preference));
    TRY(mark_sync_upsert(db, kSyncTableConversations, c.id, clock));
    // Built from the input rather than read back, so the two false flags must agree with what the
    // insert stores. An absent provider stays absent here, without the fallback a later read
    // applies.
    return Conversation{.id = c.id,
                        .title = c.title,
                        .created_at = c.created_at,
                        .selected_model = c.selected_model,
                        .selected_provider = c.selected_provider,
                        .project_root = c.project_root,
                        .is_archived = false,
                        .employee_id = c.employee_id,
                        .privileged = false,
                        .routing_preference = c.routing_preference};
}

// The id is bound as ?1 and the profile as ?2, the reverse of the parameter order. No match is a
// successful empty result; only a database failure is an error.
Result<std::optional<Conversation>> get_conversation_in_db(Db& db, std::string_view profile_id, std::string_view id) {
    auto found = TRY(db.query_optional<ConversationColumns>(kSelectConversation, id, profile_id));
    if (!found) return std::optional<Conversation>{};
    return std::optional<Conversation>{conversation_from(std::move(*found))};
}

// An absent field leaves its column alone, so this cannot set a column back to NULL; an empty
// string is stored as an empty string. Each present field gets its own UPDATE and its own sync
// mark, and the first failure skips the fields after it.
Result<void> update_conversation_in_db(Db& db, std::string_view id, ConversationChanges const& changes,
                                       Clock const& clock) {
    if (changes.title)
        TRY(set_field(db, "UPDATE conversations SET title = ?1 WHERE id = ?2", id, *changes.title, clock));
    if (changes.selected_model) {
        TRY(set_field(db, "UPDATE conversations SET selected_model = ?1 WHERE id = ?2", id, *changes.selected_model,
                      clock));
    }
    // Once this is set, even to an empty string, the column is no longer NULL and COALESCE in the
    // selects stops falling back to psr.provider for a chat.
    if (changes.selected_provider) {
        TRY(set_field(db, "UPDATE conversations SET selected_provider = ?1 WHERE id = ?2", id,
                      *changes.selected_provider, clock));
    }
    if (changes.routing_preference) {
        TRY(set_field(db, "UPDATE conversations SET routing_preference = ?1 WHERE id = ?2", id,
                      *changes.routing_preference, clock));
    }
    return {};
}

Result<void> set_conversation_privileged_in_db(Db& db, std::string_view id, PrivacyMode mode, Clock const& clock) {
    std::int64_t const flag = mode == PrivacyMode::On ? 1 : 0;
    auto const changed = TRY(db.execute("UPDATE conversations SET privileged = ?1 WHERE id = ?2", flag, id));
    // SQLite counts matched rows, not altered values, so switching on a mode that is already on
    // still counts 1 and succeeds. Zero means the id does not exist.
    if (changed == 0) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    // Runs after the existence check, and only when switching on; switching off makes no call for
    // the messages already stored.
    if (mode == PrivacyMode::On) TRY(database::stamp_existing_privileged_messages(db, id, clock));
    return mark_sync_upsert(db, kSyncTableConversations, id, clock);
}

// Archiving twice, or archiving an unknown id, is no error: the count is not checked, unlike in
// the unarchive below.
Result<void> archive_conversation_in_db(Db& db, std::string_view id, Clock const& clock) {
    TRY(db.execute("UPDATE conversations SET is_archived = 1 WHERE id = ?1", id));
    return mark_sync_upsert(db, kSyncTableConversations, id, clock);
}

// Changes two tables and the sync mark as one unit: any early return before the commit undoes them
// all. A deferred transaction takes no lock until its first statement runs.
Result<UnarchiveOutcome> unarchive_conversation_in_db(Db& db, std::string_view id, Clock const& clock) {
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Deferred));
    // A conversation that was never archived still matches and counts as 1, so it is reported as
    // unarchived. One with deleted_at set matches nothing.
    auto const changed =
        TRY(db.execute("UPDATE conversations SET is_archived = 0 WHERE id = ?1 AND deleted_at IS NULL", id));
    if (changed != 1) return UnarchiveOutcome::NotFound;  // rolled back with the transaction
    // Lifts the phone bridge's archive fence too, or it would keep holding the sessions back.
    TRY(
        db.execute("UPDATE dadod_provider_session_lifecycle SET is_archived = 0, "
                   "updated_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000 WHERE conversation_id = ?1",
                   id));
    // The count of the lifecycle update is deliberately left unread: a conversation without
    // lifecycle rows is unarchived all the same.
    TRY(mark_sync_upsert(db, kSyncTableConversations, id, clock));
    TRY(transaction.commit());
    return UnarchiveOutcome::Unarchived;
}

// Checks the kind and prepares both spellings of the root for kListConversations. The comparison
// is exact, so "Chat" is refused; an absent kind becomes NULL and lists both kinds.
Result<ConversationListQuery> make_list_query(std::optional<std::string> profile_id, std::optional<std::string> kind,
                                              std::optional<std::string> const& project_root,
                                              std::optional<std::int32_t> limit) {
    if (kind && *kind != "chat" && *kind != "agent") {
        return fail(ErrorKind::InvalidInput, "invalid kind filter: " + *kind);
    }
    ConversationListQuery query;
    query.profile_id = std::move(profile_id);
    query.kind = std::move(kind);
    if (project_root) {
        std::string trimmed = unicode::trim(*project_root);
        // A blank root leaves both spellings empty, which the query reads as no root filter.
        // Otherwise, with /work as the working directory, " app " gives "app" and "/work/app", and
        // a row stored under either one matches.
        if (!trimmed.empty()) {
            query.normalized_root = normalize_project_root(trimmed);
            // Must follow the normalization, since the move empties the string that it reads.
            query.trimmed_root = std::move(trimmed);
        }
    }
    // SQLite treats a negative LIMIT as no limit, so an absent limit lists everything, while 0
    // lists nothing.
    query.limit = limit.value_or(-1);
    return query;
}

// With a root filter, chats that have no project root are listed beside the matches, whereas an
// agent thread needs its root, project id or working folder to match. The newest come first,
// archived ones are left out, and no match gives an empty vector.
Result<std::vector<UnifiedConversationRow>> list_conversations_in_db(Db& db, ConversationListQuery const& query) {
    auto rows = TRY(db.query_all<RowColumns>(kListConversations, query.profile_id, query.kind, query.trimmed_root,
                                             query.normalized_root, query.limit));
    std::vector<UnifiedConversationRow> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        out.push_back(row_from(std::move(row)));
    return out;
}

}  // namespace tavro::conversations
