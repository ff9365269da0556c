/*
 * Carries out the agent thread commands of the page and the phone bridge as coroutines over the
 * database functions. Each one usually checks or normalizes its arguments, runs one job through
 * run_db, and only then touches what lies outside the database: the search index, the archive
 * event or the live bridge. That order matters, because those effects must not announce a change
 * that the database refused, and their own failures do not undo it. The last part moves a thread
 * to another provider in one explicit transaction, with sentinel messages turned into readable
 * text at the outer edge.
 */
#include "agent_threads/operations.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_threads/bridge_supervisor.hpp"
#include "agent_threads/thread_provider.hpp"
#include "conversations/conversation_indexer.hpp"
#include "conversations/conversation_store.hpp"
#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "database/db_jobs.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::agent_threads {

using database::JobFailureText;
using database::run_db;

namespace {

constexpr auto kAgentJob = JobFailureText::TaskFailure;
constexpr std::string_view kLocalIdMessage =
    "{} must be a UUID, a numeric cloud conversation ID or a Vorn conversation reference";

log::Logger& agent_threads_log() {
    static log::Logger& logger = log::get("agent_threads");
    return logger;
}

Clock const& clock_of(AppHandle& app) { return *conversations::services_of(app).clock; }

// Puts the argument's name in place of the braces, so providerSessionId gives "providerSessionId
// must be a UUID, ...". The pattern has to contain "{}": without it, find gives npos and replace
// throws.
Error local_id_error(std::string_view argument) {
    std::string message(kLocalIdMessage);
    message.replace(message.find("{}"), 2, argument);
    return Error{std::move(message), ErrorKind::InvalidInput, {}};
}

// The search index learns the new title or archived flag on the blocking pool; a failure is
// logged and never reaches the caller.
// By value: the coroutine starts only when awaited, after a caller's temporaries are gone.
boost::asio::awaitable<void> refresh_index_meta(AppHandle& app, std::string id, std::optional<std::string> title,
                                                std::optional<conversations::ArchiveFlag> archived) {
    // A copy of the shared pointer, so the indexer stays alive while the job uses it on another
    // thread.
    std::shared_ptr<conversations::ConversationIndexer> indexer = conversations::services_of(app).indexer;
    if (!indexer) co_return;
    // References to the parameters are enough here, because they live in this coroutine's frame
    // until the awaited job ends. The job reports success even after a failed refresh, which it
    // has logged itself.
    auto job = [&indexer, &id, &title, &archived]() -> Result<void> {
        auto refreshed = indexer->update_conversation_meta(id, title, archived);
        if (!refreshed) {
            agent_threads_log().warn("[ConversationIndex] Failed to refresh index metadata for conversation {}: {}", id,
                                     refreshed.error().message);
        }
        return {};
    };
    auto refreshing = run_blocking(app.runtime(), job);
    auto done = co_await std::move(refreshing);
    (void)done;
}

// Shared by the archive paths: it passes the archived flag and no title.
boost::asio::awaitable<void> refresh_archived(AppHandle& app, std::string id) {
    auto refreshing = refresh_index_meta(app, id, std::nullopt, conversations::ArchiveFlag::Archived);
    co_await std::move(refreshing);
}

// The retirement line to a running bridge. Every failure is only logged: the fence has committed.
boost::asio::awaitable<void> tell_bridge_to_retire(AppHandle& app, std::string provider_session_id) {
    // An app without registered states or without a bridge manager has nobody to tell, so this
    // ends quietly, as it does when no bridge is running.
    if (!app.has_states()) co_return;
    auto manager = app.states().get<DadodBridgeManager>();
    if (!manager) co_return;
    DadodBridgeManager& bridge = **manager;
    auto probing = bridge.process_exists();
    bool const running = co_await std::move(probing);
    if (!running) co_return;
    // The slot lock is released between the two calls, so the child may be taken away after the
    // probe said yes. The missing handle then ends up in the warning below instead of being used.
    auto finding = bridge.running_stdin();
    auto handle = co_await std::move(finding);
    Result<void> sent;
    if (!handle) {
        sent = fail(std::move(handle).error());
    } else {
        // Without an "id" member this is a JSON-RPC notification, so no reply is due and none is
        // awaited.
        nlohmann::json line = nlohmann::json::object();
        line["jsonrpc"] = "2.0";
        line["method"] = "provider_session_retire";
        line["params"] = nlohmann::json{{"providerSessionId", provider_session_id}};
        auto sending = notify_supervisor(app.runtime(), std::move(*handle), std::move(line));
        sent = co_await std::move(sending);
    }
    if (!sent) {
        agent_threads_log().warn("[DadodBridge] Failed to notify live bridge of provider retirement: {}",
                                 sent.error().message);
    }
}

}  // namespace

// ---- Records ----

Task<AgentConversation> create_agent_conversation_record(AppHandle& app, std::optional<std::string> profile_id,
                                                         std::string id, std::string title, std::string agent_type,
                                                         std::optional<std::string> agent_cwd,
                                                         std::optional<std::string> project_root,
                                                         std::optional<std::string> agent_session_id,
                                                         std::optional<std::string> agent_metadata) {
    Clock const& clock = clock_of(app);
    // The explicit project root is tried first. The working folder serves as the fallback both
    // when no root was given and when normalizing it gave nothing, and without either the thread
    // has no project.
    std::optional<std::string> root =
        project_root ? conversations::normalize_project_root(*project_root) : std::nullopt;
    if (!root && agent_cwd) root = conversations::normalize_project_root(*agent_cwd);
    // The project id and the project root both get the same normalized path. Model and permission
    // mode start empty, since they are written later by their own commands.
    AgentConversation record{
        .id = std::move(id),
        .title = std::move(title),
        .created_at = database::database_now_ms(clock),
        .agent_type = std::move(agent_type),
        .agent_session_id = std::move(agent_session_id),
        .agent_cwd = std::move(agent_cwd),
        .agent_model_id = std::nullopt,
        .agent_permission_mode = std::nullopt,
        .agent_metadata = std::move(agent_metadata),
        .project_id = root,
        .project_root = root,
        .is_archived = false,
        .privileged = false,
        .bound_here = false,
    };
    // The lambda borrows `profile_id`, `record` and `clock`; the first two live in the coroutine
    // frame, which outlasts the awaited job.
    auto stored = co_await run_db(
        app, kAgentJob, [&](Db& db) { return upsert_agent_conversation_in_db(db, profile_id, record, clock); });
    // The request's record with the stored flag, not the merged row: the page keeps what it asked for.
    record.is_archived = CO_TRY(std::move(stored));
    co_return record;
}

// Works in a fixed order: database, search index, then event. Whoever receives the event can
// therefore rely on the thread being archived in the database.
Task<void> archive_agent_conversation_with_origin(AppHandle& app, std::string id, bool bridge_origin,
                                                  std::optional<std::string> target_provider_session_id) {
    Clock const& clock = clock_of(app);
    auto archived =
        co_await run_db(app, kAgentJob, [&](Db& db) { return archive_agent_conversation_in_db(db, id, clock); });
    // CO_TRY passes on a database error as it is, while a plain false, meaning that no agent
    // thread has this id, becomes the not-found error. Both leave the index and the event
    // untouched.
    if (!CO_TRY(std::move(archived))) co_return fail(ErrorKind::NotFound, std::string(kAgentConversationNotFound));
    auto refreshing = refresh_archived(app, id);
    co_await std::move(refreshing);
    emit_dadod_archive_event(app, bridge_origin, id, target_provider_session_id);
    co_return Result<void>{};
}

// Sends the event only when the archive came from the bridge and names a provider session. An
// archive from the page passes neither and stays silent.
void emit_dadod_archive_event(AppHandle& app, bool bridge_origin, std::string const& conversation_id,
                              std::optional<std::string> const& target_provider_session_id) {
    if (!bridge_origin || !target_provider_session_id) return;
    (void)app.events().emit(kConversationArchivedEvent,
                            archived_event_payload(conversation_id, *target_provider_session_id));
}

// The unconditional form of the event, for provider sessions: the conversation id is null when no
// thread owns the session.
void emit_dadod_provider_archive_event(AppHandle& app, std::optional<std::string> const& conversation_id,
                                       std::string const& provider_session_id) {
    (void)app.events().emit(kConversationArchivedEvent, archived_event_payload(conversation_id, provider_session_id));
}

// ---- Provider sessions ----

Task<std::optional<std::string>> lookup_agent_conversation_owner(AppHandle& app, std::string provider_session_id,
                                                                 std::optional<std::string> agent_session_id) {
    auto found = co_await run_db(app, kAgentJob, [&](Db& db) {
        return lookup_agent_conversation_owner_in_db(db, provider_session_id, agent_session_id);
    });
    auto lookup = CO_TRY(std::move(found));
    // Several possible owners are an error, kept apart from an empty answer, which means that no
    // owner was found. Callers therefore never get an arbitrary pick.
    if (lookup.ambiguous) co_return fail(ErrorKind::AlreadyExists, std::string(kAmbiguousOwner));
    co_return std::move(lookup.owner);
}

Task<bool> is_dadod_provider_session_archived(AppHandle& app, std::string provider_session_id) {
    auto found = co_await run_db(
        app, kAgentJob, [&](Db& db) { return is_dadod_provider_session_archived_in_db(db, provider_session_id); });
    co_return found;
}

// The archive can succeed without any owning thread. The index is refreshed only when there is
// one, but the event goes out either way, with a null conversation id if the session has no owner.
Task<void> archive_dadod_provider_session_from_dadod(AppHandle& app, std::string provider_session_id, bool external) {
    Clock const& clock = clock_of(app);
    auto fenced = co_await run_db(app, kAgentJob, [&](Db& db) {
        return archive_dadod_provider_session_in_db(db, provider_session_id, external, clock);
    });
    // A failed job returns here, before the refresh and the event.
    auto owner = CO_TRY(std::move(fenced));
    if (owner) {
        auto refreshing = refresh_archived(app, *owner);
        co_await std::move(refreshing);
    }
    emit_dadod_provider_archive_event(app, owner, provider_session_id);
    co_return Result<void>{};
}

Task<std::vector<std::string>> release_dormant_external_archive_fences(AppHandle& app, std::vector<std::string> keep,
                                                                       std::int64_t cutoff_ms) {
    auto released = co_await run_db(
        app, kAgentJob, [&](Db& db) { return release_dormant_external_archive_fences_in_db(db, keep, cutoff_ms); });
    co_return released;
}

// ---- Relay links ----

Task<DadodRestorationLookup> lookup_dadod_restoration_candidate(AppHandle& app, std::string provider_session_id,
                                                                std::string relay_session_id) {
    auto found = co_await run_db(app, kAgentJob, [&](Db& db) {
        return lookup_dadod_restoration_candidate_in_db(db, provider_session_id, relay_session_id);
    });
    co_return found;
}

Task<std::optional<std::string>> lookup_dadod_session_id_by_conversation(AppHandle& app, std::string conversation_id) {
    auto found = co_await run_db(
        app, kAgentJob, [&](Db& db) { return lookup_dadod_session_id_by_conversation_in_db(db, conversation_id); });
    co_return found;
}

Task<bool> migrate_dadod_restoration_relay(AppHandle& app, std::string conversation_id, std::string expected,
                                           std::string replacement) {
    Clock const& clock = clock_of(app);
    auto migrated = co_await run_db(app, kAgentJob, [&](Db& db) {
        return migrate_dadod_restoration_relay_in_db(db, conversation_id, expected, replacement, clock);
    });
    co_return migrated;
}

Task<std::vector<LegacyDadodRestorationCandidate>> list_legacy_dadod_restoration_candidates(AppHandle& app) {
    auto listed =
        co_await run_db(app, kAgentJob, [](Db& db) { return list_legacy_dadod_restoration_candidates_in_db(db); });
    co_return listed;
}

Task<std::optional<bool>> claim_restored_dadod_provider_session_owner(AppHandle& app, std::string conversation_id,
                                                                      std::string provider_session_id,
                                                                      std::optional<std::string> agent_session_id,
                                                                      DadodRestorationProvenance provenance) {
    Clock const& clock = clock_of(app);
    // Wraps the caller's evidence as a restored claim; the page's own claim command goes through
    // the same database function with claim::Direct.
    DadodClaimProvenance const how = claim::Restored{.provenance = std::move(provenance)};
    auto claimed = co_await run_db(app, kAgentJob, [&](Db& db) {
        return claim_dadod_provider_session_owner_with_provenance_in_db(db, conversation_id, provider_session_id,
                                                                        agent_session_id, how, clock);
    });
    auto answer = CO_TRY(std::move(claimed));
    // The answer has three states: empty, false and true. Only true, a claimed session that is
    // archived, reaches the index and the event, and the caller still receives all three states
    // unchanged.
    if (answer && *answer) {
        auto refreshing = refresh_archived(app, conversation_id);
        co_await std::move(refreshing);
        emit_dadod_provider_archive_event(app, conversation_id, provider_session_id);
    }
    co_return answer;
}

// ---- Phone feed ----

Task<std::optional<std::string>> conversation_profile_id(AppHandle& app, std::string conversation_id) {
    // The query gives an optional inside an optional: the outer one is the row, the inner one its
    // nullable column. They are folded into one, so an unknown conversation and one without a
    // profile both answer empty.
    auto found = co_await run_db(app, kAgentJob, [&](Db& db) -> Result<std::optional<std::string>> {
        auto row = TRY(db.query_optional<std::optional<std::string>>(
            "SELECT profile_id FROM conversations WHERE id = ?1", conversation_id));
        if (!row) return std::optional<std::string>{};
        return std::move(*row);
    });
    co_return found;
}

Task<std::optional<AgentConversation>> find_agent_conversation_record(AppHandle& app, std::string profile_id,
                                                                      std::string id) {
    // The owner is always set here, even if it is an empty string, so this lookup cannot match
    // ownerless threads. get_agent_conversation can, when it is given no profile.
    std::optional<std::string> const owner = std::move(profile_id);
    auto found = co_await run_db(app, kAgentJob, [&](Db& db) { return get_agent_conversation_in_db(db, owner, id); });
    co_return found;
}

Task<std::vector<DadodSharedChat>> dadod_shared_chats(AppHandle& app, std::string profile_id) {
    auto listed = co_await run_db(app, kAgentJob, [&](Db& db) { return dadod_shared_chats_in_db(db, profile_id); });
    co_return listed;
}

Task<std::vector<DadodChatMessage>> dadod_chat_messages(AppHandle& app, std::string conversation_id,
                                                        std::int64_t since_ms) {
    auto listed = co_await run_db(app, kAgentJob,
                                  [&](Db& db) { return dadod_chat_messages_in_db(db, conversation_id, since_ms); });
    co_return listed;
}

// ---- The page's commands ----

Task<JsonAnswer> create_agent_conversation(AppHandle& app, std::optional<std::string> profile_id, std::string id,
                                           std::string title, std::string agent_type,
                                           std::optional<std::string> agent_cwd,
                                           std::optional<std::string> project_root,
                                           std::optional<std::string> agent_session_id,
                                           std::optional<std::string> agent_metadata) {
    // The coroutine takes its arguments by value, so everything can be moved in; none of these
    // variables is used afterwards.
    auto creating = create_agent_conversation_record(
        app, std::move(profile_id), std::move(id), std::move(title), std::move(agent_type), std::move(agent_cwd),
        std::move(project_root), std::move(agent_session_id), std::move(agent_metadata));
    auto created = co_await std::move(creating);
    auto record = CO_TRY(std::move(created));
    co_return to_json(record);
}

Task<JsonAnswer> get_agent_conversation(AppHandle& app, std::optional<std::string> profile_id, std::string id) {
    auto found =
        co_await run_db(app, kAgentJob, [&](Db& db) { return get_agent_conversation_in_db(db, profile_id, id); });
    auto record = CO_TRY(std::move(found));
    // A missing thread is a successful answer of JSON null, not an error, so the page can tell it
    // from a failed query.
    if (!record) co_return JsonAnswer(nullptr);
    co_return to_json(*record);
}

Task<void> archive_agent_conversation(AppHandle& app, std::string id) {
    // False and no target say that the archive did not come from the bridge, so the archive event
    // is not sent.
    auto archiving = archive_agent_conversation_with_origin(app, std::move(id), false, std::nullopt);
    auto archived = co_await std::move(archiving);
    co_return archived;
}

Task<void> mark_agent_conversation_bound_here(AppHandle& app, std::string id) {
    // The time the page asked, not when the job got the connection.
    std::int64_t const now = database::database_now_ms(clock_of(app));
    auto marked =
        co_await run_db(app, kAgentJob, [&](Db& db) { return mark_agent_conversation_bound_here_in_db(db, id, now); });
    co_return marked;
}

// Without a value the stored metadata is cleared to NULL. A thread that is not stored as an agent
// is left alone by the guard in the SQL.
Task<void> set_agent_conversation_metadata(AppHandle& app, std::string id, std::optional<std::string> agent_metadata) {
    Clock const& clock = clock_of(app);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_kind_guarded_column_in_db(db, StoredKindColumn::Metadata, id, agent_metadata, clock);
    });
    co_return written;
}

Task<void> set_agent_conversation_permission_mode(AppHandle& app, std::string id, std::string agent_type,
                                                  std::string agent_permission_mode) {
    Clock const& clock = clock_of(app);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_agent_type_guarded_column_in_db(db, AgentTypeColumn::PermissionMode, id, agent_type,
                                                   agent_permission_mode, clock);
    });
    // A false answer means that the guard matched no row, for instance because the thread changed
    // its agent while the write was on its way. That is expected and only logged, so the page sees
    // success; a database error is still passed on.
    if (!CO_TRY(std::move(written))) {
        agent_threads_log().info("[Agent] permission-mode write skipped: thread {} no longer belongs to {} (#4788)", id,
                                 agent_type);
    }
    co_return Result<void>{};
}

Task<void> set_agent_conversation_model_id(AppHandle& app, std::string id, std::string agent_type,
                                           std::string agent_model_id) {
    Clock const& clock = clock_of(app);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_agent_type_guarded_column_in_db(db, AgentTypeColumn::ModelId, id, agent_type, agent_model_id, clock);
    });
    // Follows the same rule as the permission mode: a model id for an agent the thread has left is
    // dropped with a log entry, because reporting it as a failure would not help the page.
    if (!CO_TRY(std::move(written))) {
        agent_threads_log().info("[Agent] model write skipped: thread {} no longer belongs to {} (#4788)", id,
                                 agent_type);
    }
    co_return Result<void>{};
}

Task<void> set_agent_conversation_cwd(AppHandle& app, std::string id, std::string agent_cwd) {
    Clock const& clock = clock_of(app);
    // The column writer takes an optional because metadata may be cleared. The folder always has a
    // value here, so this command never writes NULL.
    std::optional<std::string> const value = std::move(agent_cwd);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_kind_guarded_column_in_db(db, StoredKindColumn::Cwd, id, value, clock);
    });
    co_return written;
}

Task<void> set_agent_conversation_title(AppHandle& app, std::string id, std::string title) {
    Clock const& clock = clock_of(app);
    std::optional<std::string> const value = std::move(title);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_kind_guarded_column_in_db(db, StoredKindColumn::Title, id, value, clock);
    });
    // Returns on a database error, so the search index does not get a title that was refused.
    CO_TRY(std::move(written));
    auto refreshing = refresh_index_meta(app, id, value, std::nullopt);
    co_await std::move(refreshing);
    co_return Result<void>{};
}

Task<void> set_agent_conversation_session_id(AppHandle& app, std::string id, std::string agent_session_id) {
    Clock const& clock = clock_of(app);
    auto written = co_await run_db(app, kAgentJob, [&](Db& db) {
        return set_agent_conversation_session_id_in_db(db, id, agent_session_id, clock);
    });
    // Unlike the model and permission commands, this one reports an unmatched thread to the caller
    // as an error.
    if (!CO_TRY(std::move(written))) co_return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    co_return Result<void>{};
}

// Archives the session in the database first and tells the running bridge afterwards. The result
// depends on the database alone: a bridge that is absent, slow or closed does not turn a committed
// archive into a failure.
Task<void> fence_dadod_provider_session_archive(AppHandle& app, std::string provider_session_id) {
    // Checked before any job is started, so a malformed id costs no database work.
    if (!is_dadod_local_session_id(provider_session_id)) co_return std::unexpected(local_id_error("providerSessionId"));
    Clock const& clock = clock_of(app);
    auto fenced = co_await run_db(app, kAgentJob, [&](Db& db) {
        return archive_dadod_provider_session_in_db(db, provider_session_id, false, clock);
    });
    // Only success matters here; the owner that the job answers is not used.
    CO_TRY(std::move(fenced));
    auto telling = tell_bridge_to_retire(app, provider_session_id);
    co_await std::move(telling);
    co_return Result<void>{};
}

Task<JsonAnswer> claim_dadod_provider_session_owner(AppHandle& app, std::string conversation_id,
                                                    std::string provider_session_id,
                                                    std::optional<std::string> agent_session_id) {
    // Both ids are checked before the job, and each message carries the name of the argument that
    // failed.
    if (!is_dadod_local_session_id(conversation_id)) co_return std::unexpected(local_id_error("conversation_id"));
    if (!is_dadod_local_session_id(provider_session_id))
        co_return std::unexpected(local_id_error("provider_session_id"));
    Clock const& clock = clock_of(app);
    // Marks the claim as made directly, in contrast to the restored claims, which bring provenance
    // with them.
    DadodClaimProvenance const how = claim::Direct{};
    auto claimed = co_await run_db(app, kAgentJob, [&](Db& db) {
        return claim_dadod_provider_session_owner_with_provenance_in_db(db, conversation_id, provider_session_id,
                                                                        agent_session_id, how, clock);
    });
    auto answer = CO_TRY(std::move(claimed));
    // The page gets two states instead of three: an empty answer and false both become
    // {"archived": false}. claim_restored_dadod_provider_session_owner keeps them apart.
    bool const archived = answer.value_or(false);
    // The claimed session was already archived, so its new owner has to show up as archived in the
    // index and in the event too.
    if (archived) {
        auto refreshing = refresh_archived(app, conversation_id);
        co_await std::move(refreshing);
        emit_dadod_provider_archive_event(app, conversation_id, provider_session_id);
    }
    JsonAnswer out = JsonAnswer::object();
    out["archived"] = archived;
    co_return out;
}

Task<std::optional<std::string>> find_agent_session_owner(AppHandle& app, std::string provider_session_id,
                                                          std::optional<std::string> agent_session_id) {
    // Goes through the shared lookup, so an ambiguous owner reaches the page as an error here as
    // well.
    auto finding = lookup_agent_conversation_owner(app, std::move(provider_session_id), std::move(agent_session_id));
    auto found = co_await std::move(finding);
    co_return found;
}

// ---- Thread provider switching (declared in thread_provider.hpp) ----

namespace {

// Membership in this list decides the kind of thread that a switch produces: a listed name gives
// an agent thread, any other gives a chat. A new agent provider has to be added here, and the
// array size raised with it.
constexpr std::array<std::string_view, 7> kAgentProviderNames = {
    "claude-code", "codex", "gemini", "grok", "claude-codex", "planner-runner", "lmstudio",
};

// The column order must match BindingRow and the member order that binding_from_row fills in. All
// three go by position, and columns of the same type could be swapped without a compile error.
constexpr std::string_view kSelectBindingSql =
    "SELECT thread_id, provider, model, native_session_id, resume_cursor_json, status, bootstrap_context, "
    "updated_at FROM provider_session_runtime WHERE thread_id = ?1";

using BindingRow = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                              std::optional<std::string>, std::string, std::optional<std::string>, std::int64_t>;

// Takes the row by value so that its strings can be moved out through the references bound below.
ProviderSessionRuntime binding_from_row(BindingRow columns) {
    auto& [thread_id, provider, model, native, cursor, status, bootstrap, updated_at] = columns;
    return ProviderSessionRuntime{std::move(thread_id), std::move(provider), std::move(model),     std::move(native),
                                  std::move(cursor),    std::move(status),   std::move(bootstrap), updated_at};
}

nlohmann::ordered_json binding_text_json(std::optional<std::string> const& value) {
    if (!value) return nullptr;
    return *value;
}

// The sentinel is the whole message, which is how thread_switch_failure_message recognizes it
// later.
std::unexpected<Error> switch_sentinel_failure(std::string_view sentinel) {
    return fail(ErrorKind::Database, std::string(sentinel));
}

// Replaces the first "{}" only, and the pattern must contain one. An id that itself contains
// braces is inserted as it is.
std::string with_thread_id_text(std::string_view pattern, std::string_view thread_id) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, thread_id);
    return out;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Empty text is blank too, since all_of is true for an empty range. Plain comparisons do not
// depend on the locale and accept negative char values, which std::isspace does not.
bool is_blank_provider(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Writes every key, with null for an absent value, in the order of the assignments.
nlohmann::ordered_json to_json(ProviderSessionRuntime const& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["thread_id"] = row.thread_id;
    out["provider"] = row.provider;
    out["model"] = binding_text_json(row.model);
    out["native_session_id"] = binding_text_json(row.native_session_id);
    out["resume_cursor_json"] = binding_text_json(row.resume_cursor_json);
    out["status"] = row.status;
    out["bootstrap_context"] = binding_text_json(row.bootstrap_context);
    out["updated_at"] = row.updated_at;
    return out;
}

bool is_agent_provider(std::string_view provider) {
    return std::find(kAgentProviderNames.begin(), kAgentProviderNames.end(), provider) != kAgentProviderNames.end();
}

// Expects an open transaction and neither commits nor rolls back itself. A failure after the first
// write leaves the binding changed, so the caller must roll back on any error.
Result<ProviderSessionRuntime> switch_thread_provider_in_tx(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock) {
    std::string const& id = change.thread_id;
    // Checked first, so an unknown thread gives its own message and does not get a binding row
    // without a conversation.
    auto const count = TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM conversations WHERE id = ?1", id));
    if (count == 0) return switch_sentinel_failure(kThreadNotFoundSentinel);

    // Without an expected time the switch overwrites whatever is there. With one, it goes on only
    // if the binding is still the one the caller saw: expecting 1000 while the row says 1500 is
    // stale, and so is expecting 1000 when there is no row.
    if (change.expected_updated_at) {
        auto const seen = TRY(db.query_optional<std::int64_t>(
            "SELECT updated_at FROM provider_session_runtime WHERE thread_id = ?1", id));
        if (!seen || *seen != *change.expected_updated_at) return switch_sentinel_failure(kStaleBindingSentinel);
    }

    // The native session and the resume cursor are cleared on every switch, even to the provider
    // already in use, so the next run cannot resume the old session. The new updated_at is the
    // value that later callers must present as expected.
    TRY(db.execute(
        "INSERT INTO provider_session_runtime (thread_id, provider, model, native_session_id, resume_cursor_json, "
        "status, bootstrap_context, updated_at) VALUES (?1, ?2, ?3, NULL, NULL, 'active', ?4, ?5) "
        "ON CONFLICT(thread_id) DO UPDATE SET provider = excluded.provider, model = excluded.model, "
        "native_session_id = NULL, resume_cursor_json = NULL, status = 'active', "
        "bootstrap_context = excluded.bootstrap_context, updated_at = excluded.updated_at",
        id, change.target_provider, change.target_model, change.bootstrap_context, change.switched_at));

    // The kind also steers the update below. A chat loses its agent type, model, permission mode
    // and folder. For an agent, a given model wins; otherwise the stored model and permission mode
    // survive only if the selected provider already was the target. With codex selected and model
    // m1 stored, switching to codex without a model keeps m1, while switching to gemini clears it.
    // The folder stays unless a new one is given.
    std::string_view const kind = is_agent_provider(change.target_provider) ? "agent" : "chat";
    // One statement: every right-hand side reads the row as it was before it.
    TRY(
        db.execute("UPDATE conversations SET kind = ?2, "
                   "agent_type = CASE WHEN ?2 = 'agent' THEN ?3 ELSE NULL END, "
                   "agent_session_id = NULL, "
                   "agent_model_id = CASE WHEN ?2 = 'chat' THEN NULL WHEN ?4 IS NOT NULL THEN ?4 "
                   "WHEN selected_provider = ?3 THEN agent_model_id ELSE NULL END, "
                   "agent_permission_mode = CASE WHEN ?2 = 'chat' THEN NULL "
                   "WHEN selected_provider = ?3 THEN agent_permission_mode ELSE NULL END, "
                   "agent_cwd = CASE WHEN ?2 = 'chat' THEN NULL ELSE COALESCE(?5, agent_cwd) END, "
                   "selected_provider = ?3, "
                   "selected_model = COALESCE(?4, selected_model) "
                   "WHERE id = ?1",
                   id, kind, change.target_provider, change.target_model, change.target_cwd));

    // Part of the same transaction, so a rollback takes back the sync mark together with the
    // switch.
    TRY(database::mark_sync_upsert(db, database::kSyncTableConversations, id, clock));

    // Reads the binding back so that the caller gets exactly what is stored, including its new
    // updated_at.
    auto columns = TRY(db.query_one<BindingRow>(kSelectBindingSql, id));
    return binding_from_row(std::move(columns));
}

Result<ProviderSessionRuntime> switch_thread_provider_in_db(Db& db, ThreadProviderSwitch const& change,
                                                            Clock const& clock) {
    // IMMEDIATE takes the write lock at the start, so no other connection can change the binding
    // between the check of its updated_at and the write. SQLite does not nest BEGIN, so the
    // connection must not already be in a transaction.
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    auto row = switch_thread_provider_in_tx(db, change, clock);
    // The error of the failed step is what gets returned; the result of the rollback is ignored so
    // that it cannot hide the cause.
    if (!row) {
        (void)db.execute_batch("ROLLBACK");
        return fail(std::move(row).error());
    }
    auto committed = db.execute_batch("COMMIT");
    if (!committed) {
        // A COMMIT refused by a deferred constraint (or busy) keeps the transaction open; left so,
        // the shared connection would fail every later BEGIN.
        if (!db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
        return fail(std::move(committed).error());
    }
    return row;
}

// An empty answer means that the thread has no binding row, which is not an error.
Result<std::optional<ProviderSessionRuntime>> get_provider_session_runtime_in_db(Db& db, std::string_view thread_id) {
    auto columns = TRY(db.query_optional<BindingRow>(kSelectBindingSql, thread_id));
    if (!columns) return std::optional<ProviderSessionRuntime>{};
    return std::optional<ProviderSessionRuntime>{binding_from_row(std::move(*columns))};
}

// Looks for the sentinels at the end of the text, so words put in front of them on the way up do
// not hide them. Any other message passes through unchanged.
std::string thread_switch_failure_message(std::string const& text, std::string_view thread_id) {
    if (text.ends_with(kThreadNotFoundSentinel)) return with_thread_id_text("thread not found: {}", thread_id);
    if (text.ends_with(kStaleBindingSentinel)) {
        return with_thread_id_text(
            "stale runtime binding for thread {}: another window changed the provider; refresh and retry", thread_id);
    }
    return text;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> switch_thread_provider(
    AppHandle& app, std::string thread_id, std::string target_provider, std::optional<std::string> target_model,
    std::optional<std::string> target_cwd, std::optional<std::string> bootstrap_context,
    std::optional<std::int64_t> expected_updated_at) {
    // Rejects a provider made up of white space only. Any other unknown name is accepted and leads
    // to a chat thread.
    if (is_blank_provider(target_provider)) co_return fail(ErrorKind::InvalidInput, std::string(kEmptyTargetProvider));
    Clock const& clock = *conversations::services_of(app).clock;
    std::int64_t const now = clock.now_ms();
    // Stops before a negative time is stored as the binding's updated_at.
    if (now < 0) co_return fail(ErrorKind::Internal, "system time is before the Unix epoch");
    // Filled by position, so the order must follow the members of ThreadProviderSwitch. The
    // arguments are moved away here, and later code has to read them from `change`.
    ThreadProviderSwitch const change{std::move(thread_id),
                                      std::move(target_provider),
                                      std::move(target_model),
                                      std::move(target_cwd),
                                      std::move(bootstrap_context),
                                      expected_updated_at,
                                      now};
    auto switched = co_await database::run_db(app, database::JobFailureText::TaskFailure,
                                              [&](Db& db) { return switch_thread_provider_in_db(db, change, clock); });
    if (!switched) {
        // Only the text is replaced; the error keeps its kind, so a missing thread and a stale
        // binding both still arrive as database errors and differ by message alone.
        Error error = std::move(switched).error();
        error.message = thread_switch_failure_message(error.message, change.thread_id);
        co_return fail(std::move(error));
    }
    co_return to_json(*switched);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> get_provider_session_runtime(AppHandle& app,
                                                                                    std::string thread_id) {
    auto found = co_await database::run_db(app, database::JobFailureText::TaskFailure,
                                           [&](Db& db) { return get_provider_session_runtime_in_db(db, thread_id); });
    auto row = CO_TRY(std::move(found));
    // A thread without a binding answers JSON null, so the page can tell it from a failed query.
    if (!row) co_return nlohmann::ordered_json(nullptr);
    co_return to_json(*row);
}

}  // namespace tavro::agent_threads
