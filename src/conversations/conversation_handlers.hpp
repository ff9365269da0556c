#pragma once
// The 22 commands of conversations, messages, input history, drafts, runtime sessions and
// session events, registered in src/commands/conversation_commands.cpp. Each runs on the
// run-time, does all of its SQL as one blocking job (database/db_jobs.hpp) and answers a JSON
// value or one plain message string, which the page shows or matches unchanged. The search-index
// follow-ups run after the job, on the blocking pool, and never change an answer; the commands that
// change what the index holds of a conversation (save, Privacy Mode, rename, archive) hold that
// conversation's lane from their job to the end of their follow-up, so its follow-ups run one at
// a time in the order of their writes.
//
// Arguments are the page's camelCase keys of the parameter names, in this order. Records are
// written with their snake_case keys in their fixed order, every key present.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "conversations/conversation_store.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::conversations {

template <class T>
using Command = boost::asio::awaitable<Result<T>>;
using JsonAnswer = nlohmann::ordered_json;

#ifdef TAVRO_TEST_BUILD
// Runs `hook` on the blocking pool inside a save's index follow-up, before the index is written
// (its conversation's lane held); empty: none.
void set_before_reindex_for_testing(std::function<void()> hook);
#endif

// ---- Conversations ----
// The new Conversation, built from the arguments (createdAt above 0, else now; the root normalized).
Command<JsonAnswer> create_conversation(AppHandle& app, std::string profile_id, std::string id, std::string title,
                                        std::optional<std::string> selected_model,
                                        std::optional<std::string> selected_provider,
                                        std::optional<std::string> project_root, std::optional<std::string> employee_id,
                                        std::optional<std::string> routing_preference,
                                        std::optional<std::int64_t> created_at);
// A Conversation or null (unknown id, another profile's, or an agent thread).
Command<JsonAnswer> get_conversation(AppHandle& app, std::string profile_id, std::string id);
Command<void> update_conversation(AppHandle& app, std::string id, std::optional<std::string> title,
                                  std::optional<std::string> selected_model,
                                  std::optional<std::string> selected_provider,
                                  std::optional<std::string> routing_preference);
// Unknown id: "Query returned no rows".
Command<void> set_conversation_privileged(AppHandle& app, std::string id, bool privileged);
Command<void> archive_conversation(AppHandle& app, std::string id);
// Unknown or deleted id: "conversation was not found".
Command<void> unarchive_conversation(AppHandle& app, std::string id);
// An array of UnifiedConversationRow; a bad kind: "invalid kind filter: {kind}".
Command<JsonAnswer> list_conversations(AppHandle& app, std::optional<std::string> profile_id,
                                       std::optional<std::string> kind, std::optional<std::string> project_root,
                                       std::optional<std::int32_t> limit);
// The same listing for other backend parts (the phone bridge), as records.
Command<std::vector<UnifiedConversationRow>> list_unified_conversations(AppHandle& app,
                                                                        std::optional<std::string> profile_id,
                                                                        std::optional<std::string> kind,
                                                                        std::optional<std::string> project_root,
                                                                        std::optional<std::int32_t> limit);

// ---- Messages ----
// Null once stored; a missing conversation: "FOREIGN KEY constraint failed".
Command<void> save_message(AppHandle& app, std::string id, std::string conversation_id, std::string role,
                           std::string content, std::optional<std::string> model, std::int64_t timestamp,
                           std::optional<std::string> metadata, std::optional<std::string> provider);
// An array of StoredMessage: the newest `limit` (negative: all), oldest first.
Command<JsonAnswer> get_messages(AppHandle& app, std::string conversation_id, std::int32_t limit);

// ---- Input history and drafts ----
Command<void> append_input_history(AppHandle& app, std::string conversation_id, std::string content);
Command<std::vector<std::string>> get_input_history(AppHandle& app, std::string conversation_id);
Command<void> set_thread_draft(AppHandle& app, std::string thread_id, std::string draft);
Command<std::string> get_thread_draft(AppHandle& app, std::string thread_id);

// ---- Runtime sessions: a session of another profile is a missing one ----
Command<JsonAnswer> create_runtime_session(AppHandle& app, std::string profile_id, std::string id, std::string title,
                                           std::string environment, std::optional<std::string> thread_id,
                                           std::optional<std::string> project_root, std::optional<std::string> policy);
Command<JsonAnswer> get_runtime_session(AppHandle& app, std::string profile_id, std::string id);
Command<JsonAnswer> list_runtime_sessions(AppHandle& app, std::string profile_id, std::optional<std::int32_t> limit,
                                          std::optional<std::string> thread_id);
// These three fail with "Query returned no rows" for a missing or foreign session.
Command<void> update_runtime_session(AppHandle& app, std::string profile_id, std::string id,
                                     std::optional<std::string> title, std::optional<std::string> status,
                                     std::optional<std::string> context, std::optional<std::string> policy,
                                     std::optional<std::string> thread_id);
Command<void> resume_runtime_session(AppHandle& app, std::string profile_id, std::string id);
Command<void> delete_runtime_session(AppHandle& app, std::string profile_id, std::string id);

// ---- Session events ----
// The new SessionEvent; a missing or foreign session: "Query returned no rows".
Command<JsonAnswer> add_session_event(AppHandle& app, std::string profile_id, std::string id, std::string session_id,
                                      std::string event_type, std::string title, std::optional<std::string> content,
                                      std::optional<std::string> metadata, std::optional<std::string> status);
Command<JsonAnswer> get_session_events(AppHandle& app, std::string profile_id, std::string session_id,
                                       std::optional<std::int32_t> limit);
Command<void> update_session_event_status(AppHandle& app, std::string profile_id, std::string id, std::string status);

}  // namespace tavro::conversations
