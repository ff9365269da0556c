#include "conversations/conversation_handlers.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/input_history.hpp"
#include "conversations/message_store.hpp"
#include "conversations/runtime_sessions.hpp"
#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "database/db_jobs.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::conversations {

using database::JobFailureText;
using database::run_db;

namespace {

constexpr auto kChatJob = JobFailureText::TaskFailure;
constexpr auto kSessionJob = JobFailureText::JoinError;

log::Logger& index_log() {
    static log::Logger& logger = log::get("conversations");
    return logger;
}

template <class T>
JsonAnswer json_of(T const& value) {
    JsonAnswer out = value;
    return out;
}
template <class T>
JsonAnswer json_of(std::optional<T> const& value) {
    return value ? json_of(*value) : JsonAnswer(nullptr);
}

std::int64_t now_of(AppHandle& app) { return database::database_now_ms(*services_of(app).clock); }

// One lane per conversation: a command that changes what the index holds of a conversation holds
// its lane from its database job to the end of its index follow-up, so a conversation's
// follow-ups run one at a time, in the order of their writes, and a save's re-index can never
// land after the Privacy Mode delete that followed it.
class ConversationLanes {
public:
    std::shared_ptr<AsyncMutex> of(std::string const& conversation_id) {
        std::lock_guard lock(m_mutex);
        if (m_lanes.size() > kSweepAbove)
            std::erase_if(m_lanes, [](auto const& entry) { return entry.second.expired(); });
        auto& slot = m_lanes[conversation_id];
        auto lane = slot.lock();
        if (!lane) {
            lane = std::make_shared<AsyncMutex>();
            slot = lane;
        }
        return lane;
    }

private:
    static constexpr std::size_t kSweepAbove = 256;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> m_lanes;
};

ConversationLanes& lanes() {
    static ConversationLanes table;
    return table;
}

struct LaneHold {
    std::shared_ptr<AsyncMutex> lane;
    AsyncMutex::Guard guard;
};

boost::asio::awaitable<LaneHold> hold_lane(std::string const& conversation_id) {
    auto lane = lanes().of(conversation_id);
    auto guard = co_await lane->lock();
    co_return LaneHold{.lane = std::move(lane), .guard = std::move(guard)};
}

#ifdef TAVRO_TEST_BUILD
std::function<void()> g_before_reindex;
#endif

// Runs `step` with the registered indexer on the blocking pool; the index file is opened and
// written there, away from the run-time's threads. `step` logs its own failure.
template <class F>
boost::asio::awaitable<void> follow_up(AppHandle& app, F step) {
    std::shared_ptr<ConversationIndexer> indexer = services_of(app).indexer;
    if (!indexer) co_return;
    auto job = [&indexer, &step]() -> Result<void> {
        step(*indexer);
        return {};
    };
    auto done = co_await run_blocking(app.runtime(), job);
    (void)done;  // the step never fails the command
}

boost::asio::awaitable<void> refresh_index_meta(AppHandle& app, std::string const& id,
                                                std::optional<std::string> const& title,
                                                std::optional<ArchiveFlag> archived) {
    co_await follow_up(app, [&](ConversationIndexer& indexer) {
        auto refreshed = indexer.update_conversation_meta(id, title, archived);
        if (!refreshed) {
            index_log().warn("[ConversationIndex] Failed to refresh index metadata for conversation {}: {}", id,
                             refreshed.error().message);
        }
    });
}

boost::asio::awaitable<void> delete_index(AppHandle& app, std::string const& id) {
    co_await follow_up(app, [&](ConversationIndexer& indexer) {
        auto deleted = indexer.delete_conversation(id);
        if (!deleted) {
            index_log().warn("[ConversationIndex] Failed to delete index for conversation {}: {}", id,
                             deleted.error().message);
        }
    });
}

// The save's follow-up, inside the conversation's lane. The message is read again first, so the
// index gets what is stored now (text, privacy), not what the request carried; a message gone
// meanwhile is not written back.
boost::asio::awaitable<void> index_message(AppHandle& app, std::string const& message_id, SavedMessage saved) {
    if (!services_of(app).indexer) co_return;
    if (saved.indexable) {
        auto reread = co_await run_db(app, kChatJob, [&](Db& db) { return load_indexable_message(db, message_id); });
        if (reread) {
            saved.indexable = std::move(*reread);
            if (!saved.indexable) saved.pruned.push_back(message_id);
        } else {
            index_log().warn("[ConversationIndex] Failed to read message {} for the index: {}", message_id,
                             reread.error().message);
        }
    }
    co_await follow_up(app, [&](ConversationIndexer& indexer) {
#ifdef TAVRO_TEST_BUILD
        if (g_before_reindex) g_before_reindex();
#endif
        // The cap's victims leave the index with the save that removed them.
        if (!saved.pruned.empty()) {
            if (auto removed = indexer.delete_messages(saved.pruned); !removed) {
                index_log().warn("[ConversationIndex] Failed to remove {} pruned messages from the index: {}",
                                 saved.pruned.size(), removed.error().message);
            }
        }
        if (!saved.indexable) return;
        auto const& message = *saved.indexable;
        auto indexed = indexer.reindex_message(message);
        if (!indexed) {
            index_log().warn("[ConversationIndex] Failed to index message {}: {}", message.message_id,
                             indexed.error().message);
        }
    });
}

}  // namespace

// ---- Conversations ----

Command<JsonAnswer> create_conversation(AppHandle& app, std::string profile_id, std::string id, std::string title,
                                        std::optional<std::string> selected_model,
                                        std::optional<std::string> selected_provider,
                                        std::optional<std::string> project_root, std::optional<std::string> employee_id,
                                        std::optional<std::string> routing_preference,
                                        std::optional<std::int64_t> created_at) {
    Clock const& clock = *services_of(app).clock;
    NewConversation conversation{
        .profile_id = std::move(profile_id),
        .id = std::move(id),
        .title = std::move(title),
        .selected_model = std::move(selected_model),
        .selected_provider = std::move(selected_provider),
        .project_root = project_root ? normalize_project_root(*project_root) : std::nullopt,
        .employee_id = std::move(employee_id),
        .routing_preference = std::move(routing_preference),
        .created_at = creation_time(created_at, clock),
    };
    auto created =
        co_await run_db(app, kChatJob, [&](Db& db) { return create_conversation_in_db(db, conversation, clock); });
    auto record = CO_TRY(std::move(created));
    co_return json_of(record);
}

Command<JsonAnswer> get_conversation(AppHandle& app, std::string profile_id, std::string id) {
    auto found = co_await run_db(app, kChatJob, [&](Db& db) { return get_conversation_in_db(db, profile_id, id); });
    auto record = CO_TRY(std::move(found));
    co_return json_of(record);
}

Command<void> update_conversation(AppHandle& app, std::string id, std::optional<std::string> title,
                                  std::optional<std::string> selected_model,
                                  std::optional<std::string> selected_provider,
                                  std::optional<std::string> routing_preference) {
    Clock const& clock = *services_of(app).clock;
    ConversationChanges changes{.title = title,
                                .selected_model = std::move(selected_model),
                                .selected_provider = std::move(selected_provider),
                                .routing_preference = std::move(routing_preference)};
    auto const lane = co_await hold_lane(id);
    auto updated =
        co_await run_db(app, kChatJob, [&](Db& db) { return update_conversation_in_db(db, id, changes, clock); });
    CO_TRY(std::move(updated));
    co_await refresh_index_meta(app, id, title, std::nullopt);
    co_return Result<void>{};
}

Command<void> set_conversation_privileged(AppHandle& app, std::string id, bool privileged) {
    Clock const& clock = *services_of(app).clock;
    PrivacyMode const mode = privileged ? PrivacyMode::On : PrivacyMode::Off;
    auto const lane = co_await hold_lane(id);
    auto set =
        co_await run_db(app, kChatJob, [&](Db& db) { return set_conversation_privileged_in_db(db, id, mode, clock); });
    CO_TRY(std::move(set));
    // Switching off does not put the conversation back: only messages indexed later appear again.
    if (mode == PrivacyMode::On) co_await delete_index(app, id);
    co_return Result<void>{};
}

Command<void> archive_conversation(AppHandle& app, std::string id) {
    Clock const& clock = *services_of(app).clock;
    auto const lane = co_await hold_lane(id);
    auto archived = co_await run_db(app, kChatJob, [&](Db& db) { return archive_conversation_in_db(db, id, clock); });
    CO_TRY(std::move(archived));
    co_await refresh_index_meta(app, id, std::nullopt, ArchiveFlag::Archived);
    co_return Result<void>{};
}

Command<void> unarchive_conversation(AppHandle& app, std::string id) {
    Clock const& clock = *services_of(app).clock;
    auto const lane = co_await hold_lane(id);
    auto unarchived =
        co_await run_db(app, kChatJob, [&](Db& db) { return unarchive_conversation_in_db(db, id, clock); });
    auto outcome = CO_TRY(std::move(unarchived));
    if (outcome == UnarchiveOutcome::NotFound) co_return fail(ErrorKind::NotFound, "conversation was not found");
    co_await refresh_index_meta(app, id, std::nullopt, ArchiveFlag::Unarchived);
    co_return Result<void>{};
}

Command<std::vector<UnifiedConversationRow>> list_unified_conversations(AppHandle& app,
                                                                        std::optional<std::string> profile_id,
                                                                        std::optional<std::string> kind,
                                                                        std::optional<std::string> project_root,
                                                                        std::optional<std::int32_t> limit) {
    auto query = CO_TRY(make_list_query(std::move(profile_id), std::move(kind), project_root, limit));
    auto rows = co_await run_db(app, kChatJob, [&](Db& db) { return list_conversations_in_db(db, query); });
    co_return rows;
}

Command<JsonAnswer> list_conversations(AppHandle& app, std::optional<std::string> profile_id,
                                       std::optional<std::string> kind, std::optional<std::string> project_root,
                                       std::optional<std::int32_t> limit) {
    auto listed = co_await list_unified_conversations(app, std::move(profile_id), std::move(kind),
                                                      std::move(project_root), limit);
    auto rows = CO_TRY(std::move(listed));
    co_return json_of(rows);
}

// ---- Messages ----

Command<void> save_message(AppHandle& app, std::string id, std::string conversation_id, std::string role,
                           std::string content, std::optional<std::string> model, std::int64_t timestamp,
                           std::optional<std::string> metadata, std::optional<std::string> provider) {
    Clock const& clock = *services_of(app).clock;
    database::PersistedMessage message{.id = std::move(id),
                                       .conversation_id = std::move(conversation_id),
                                       .role = std::move(role),
                                       .content = std::move(content),
                                       .model = std::move(model),
                                       .timestamp = timestamp,
                                       .metadata = std::move(metadata),
                                       .provider = std::move(provider)};
    auto const lane = co_await hold_lane(message.conversation_id);
    auto saved = co_await run_db(app, kChatJob, [&](Db& db) { return save_message_in_db(db, message, clock); });
    auto outcome = CO_TRY(std::move(saved));
    if (outcome.indexable || !outcome.pruned.empty()) co_await index_message(app, message.id, std::move(outcome));
    co_return Result<void>{};
}

Command<JsonAnswer> get_messages(AppHandle& app, std::string conversation_id, std::int32_t limit) {
    auto read = co_await run_db(app, kChatJob, [&](Db& db) { return get_messages_in_db(db, conversation_id, limit); });
    auto messages = CO_TRY(std::move(read));
    co_return json_of(messages);
}

// ---- Input history and drafts ----

Command<void> append_input_history(AppHandle& app, std::string conversation_id, std::string content) {
    auto const text = input_history_text(content);
    if (!text) co_return Result<void>{};  // nothing worth remembering, and no database work for it
    std::int64_t const now = now_of(app);
    auto appended = co_await run_db(
        app, kChatJob, [&](Db& db) { return append_input_history_in_db(db, conversation_id, *text, now); });
    co_return appended;
}

Command<std::vector<std::string>> get_input_history(AppHandle& app, std::string conversation_id) {
    auto history = co_await run_db(app, kChatJob, [&](Db& db) { return get_input_history_in_db(db, conversation_id); });
    co_return history;
}

Command<void> set_thread_draft(AppHandle& app, std::string thread_id, std::string draft) {
    Clock const& clock = *services_of(app).clock;
    auto saved =
        co_await run_db(app, kChatJob, [&](Db& db) { return set_thread_draft_in_db(db, thread_id, draft, clock); });
    co_return saved;
}

Command<std::string> get_thread_draft(AppHandle& app, std::string thread_id) {
    auto draft = co_await run_db(app, kChatJob, [&](Db& db) { return get_thread_draft_in_db(db, thread_id); });
    co_return draft;
}

// ---- Runtime sessions ----

Command<JsonAnswer> create_runtime_session(AppHandle& app, std::string profile_id, std::string id, std::string title,
                                           std::string environment, std::optional<std::string> thread_id,
                                           std::optional<std::string> project_root, std::optional<std::string> policy) {
    std::int64_t const now = now_of(app);
    RuntimeSession const session{.id = std::move(id),
                                 .profile_id = std::move(profile_id),
                                 .title = std::move(title),
                                 .status = "idle",
                                 .environment = std::move(environment),
                                 .context = std::nullopt,
                                 .policy = std::move(policy),
                                 .thread_id = std::move(thread_id),
                                 .project_root = std::move(project_root),
                                 .created_at = now,
                                 .updated_at = now,
                                 .resumed_at = std::nullopt};
    auto created = co_await run_db(app, kSessionJob, [&](Db& db) { return create_runtime_session_in_db(db, session); });
    CO_TRY(std::move(created));
    co_return json_of(session);
}

Command<JsonAnswer> get_runtime_session(AppHandle& app, std::string profile_id, std::string id) {
    auto found =
        co_await run_db(app, kSessionJob, [&](Db& db) { return get_runtime_session_in_db(db, profile_id, id); });
    auto session = CO_TRY(std::move(found));
    co_return json_of(session);
}

Command<JsonAnswer> list_runtime_sessions(AppHandle& app, std::string profile_id, std::optional<std::int32_t> limit,
                                          std::optional<std::string> thread_id) {
    std::int32_t const count = limit.value_or(kDefaultSessionListLimit);
    auto listed = co_await run_db(
        app, kSessionJob, [&](Db& db) { return list_runtime_sessions_in_db(db, profile_id, count, thread_id); });
    auto sessions = CO_TRY(std::move(listed));
    co_return json_of(sessions);
}

Command<void> update_runtime_session(AppHandle& app, std::string profile_id, std::string id,
                                     std::optional<std::string> title, std::optional<std::string> status,
                                     std::optional<std::string> context, std::optional<std::string> policy,
                                     std::optional<std::string> thread_id) {
    std::int64_t const now = now_of(app);
    RuntimeSessionChanges const changes{.title = std::move(title),
                                        .status = std::move(status),
                                        .context = std::move(context),
                                        .policy = std::move(policy),
                                        .thread_id = std::move(thread_id)};
    auto updated = co_await run_db(
        app, kSessionJob, [&](Db& db) { return update_runtime_session_in_db(db, profile_id, id, changes, now); });
    co_return updated;
}

Command<void> resume_runtime_session(AppHandle& app, std::string profile_id, std::string id) {
    std::int64_t const now = now_of(app);
    auto resumed = co_await run_db(app, kSessionJob,
                                   [&](Db& db) { return resume_runtime_session_in_db(db, profile_id, id, now); });
    co_return resumed;
}

Command<void> delete_runtime_session(AppHandle& app, std::string profile_id, std::string id) {
    auto deleted =
        co_await run_db(app, kSessionJob, [&](Db& db) { return delete_runtime_session_in_db(db, profile_id, id); });
    co_return deleted;
}

// ---- Session events ----

Command<JsonAnswer> add_session_event(AppHandle& app, std::string profile_id, std::string id, std::string session_id,
                                      std::string event_type, std::string title, std::optional<std::string> content,
                                      std::optional<std::string> metadata, std::optional<std::string> status) {
    SessionEvent const event{.id = std::move(id),
                             .session_id = std::move(session_id),
                             .event_type = std::move(event_type),
                             .title = std::move(title),
                             .content = std::move(content),
                             .metadata = std::move(metadata),
                             .status = status ? std::move(*status) : std::string("completed"),
                             .created_at = now_of(app)};
    auto added =
        co_await run_db(app, kSessionJob, [&](Db& db) { return add_session_event_in_db(db, profile_id, event); });
    CO_TRY(std::move(added));
    co_return json_of(event);
}

Command<JsonAnswer> get_session_events(AppHandle& app, std::string profile_id, std::string session_id,
                                       std::optional<std::int32_t> limit) {
    std::int32_t const count = limit.value_or(kDefaultSessionEventLimit);
    auto read = co_await run_db(app, kSessionJob,
                                [&](Db& db) { return get_session_events_in_db(db, profile_id, session_id, count); });
    auto events = CO_TRY(std::move(read));
    co_return json_of(events);
}

Command<void> update_session_event_status(AppHandle& app, std::string profile_id, std::string id, std::string status) {
    auto updated = co_await run_db(
        app, kSessionJob, [&](Db& db) { return update_session_event_status_in_db(db, profile_id, id, status); });
    co_return updated;
}

#ifdef TAVRO_TEST_BUILD
void set_before_reindex_for_testing(std::function<void()> hook) { g_before_reindex = std::move(hook); }
#endif

}  // namespace tavro::conversations
