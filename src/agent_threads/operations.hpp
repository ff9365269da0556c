#pragma once
// The asynchronous operations of agent threads and provider sessions: the page's commands
// (registered in src/commands/agent_conversation_commands.cpp) and the calls the phone bridge
// makes. Each does its SQL as one run_db job; search-index follow-ups and events come after the
// job, in the calling task, and never change an answer. Errors are the database's texts or the
// fixed messages below, unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent_threads/agent_records.hpp"
#include "agent_threads/phone_feed.hpp"
#include "agent_threads/provider_sessions.hpp"
#include "agent_threads/relay_links.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agent_threads {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;
using JsonAnswer = nlohmann::ordered_json;

// ---- Operations for the phone bridge and other backend parts ----
Task<AgentConversation> create_agent_conversation_record(AppHandle& app, std::optional<std::string> profile_id,
                                                         std::string id, std::string title, std::string agent_type,
                                                         std::optional<std::string> agent_cwd,
                                                         std::optional<std::string> project_root,
                                                         std::optional<std::string> agent_session_id,
                                                         std::optional<std::string> agent_metadata);
// "agent conversation was not found" when no agent thread has the id. The archived event goes out
// only for the bridge's own archive with a target session.
Task<void> archive_agent_conversation_with_origin(AppHandle& app, std::string id, bool bridge_origin,
                                                  std::optional<std::string> target_provider_session_id);
void emit_dadod_archive_event(AppHandle& app, bool bridge_origin, std::string const& conversation_id,
                              std::optional<std::string> const& target_provider_session_id);
void emit_dadod_provider_archive_event(AppHandle& app, std::optional<std::string> const& conversation_id,
                                       std::string const& provider_session_id);

// Ambiguous: "provider session maps to multiple agent conversations".
Task<std::optional<std::string>> lookup_agent_conversation_owner(AppHandle& app, std::string provider_session_id,
                                                                 std::optional<std::string> agent_session_id);
Task<bool> is_dadod_provider_session_archived(AppHandle& app, std::string provider_session_id);
// The phone's fence: index refresh and the archived event, no notification to the bridge.
Task<void> archive_dadod_provider_session_from_dadod(AppHandle& app, std::string provider_session_id, bool external);
Task<std::vector<std::string>> release_dormant_external_archive_fences(AppHandle& app, std::vector<std::string> keep,
                                                                       std::int64_t cutoff_ms);

Task<DadodRestorationLookup> lookup_dadod_restoration_candidate(AppHandle& app, std::string provider_session_id,
                                                                std::string relay_session_id);
Task<std::optional<std::string>> lookup_dadod_session_id_by_conversation(AppHandle& app, std::string conversation_id);
Task<bool> migrate_dadod_restoration_relay(AppHandle& app, std::string conversation_id, std::string expected,
                                           std::string replacement);
Task<std::vector<LegacyDadodRestorationCandidate>> list_legacy_dadod_restoration_candidates(AppHandle& app);
// Nothing: refused, nothing changed. Else the claim's archived flag.
Task<std::optional<bool>> claim_restored_dadod_provider_session_owner(AppHandle& app, std::string conversation_id,
                                                                      std::string provider_session_id,
                                                                      std::optional<std::string> agent_session_id,
                                                                      DadodRestorationProvenance provenance);

// The profile that owns the conversation; nothing when there is no such row or it has no owner.
Task<std::optional<std::string>> conversation_profile_id(AppHandle& app, std::string conversation_id);
// The agent thread with this id and this owner.
Task<std::optional<AgentConversation>> find_agent_conversation_record(AppHandle& app, std::string profile_id,
                                                                      std::string id);

Task<std::vector<DadodSharedChat>> dadod_shared_chats(AppHandle& app, std::string profile_id);
Task<std::vector<DadodChatMessage>> dadod_chat_messages(AppHandle& app, std::string conversation_id,
                                                        std::int64_t since_ms);

// ---- The page's commands ----
Task<JsonAnswer> create_agent_conversation(AppHandle& app, std::optional<std::string> profile_id, std::string id,
                                           std::string title, std::string agent_type,
                                           std::optional<std::string> agent_cwd,
                                           std::optional<std::string> project_root,
                                           std::optional<std::string> agent_session_id,
                                           std::optional<std::string> agent_metadata);
Task<JsonAnswer> get_agent_conversation(AppHandle& app, std::optional<std::string> profile_id, std::string id);
Task<void> archive_agent_conversation(AppHandle& app, std::string id);
Task<void> mark_agent_conversation_bound_here(AppHandle& app, std::string id);
Task<void> set_agent_conversation_metadata(AppHandle& app, std::string id, std::optional<std::string> agent_metadata);
Task<void> set_agent_conversation_permission_mode(AppHandle& app, std::string id, std::string agent_type,
                                                  std::string agent_permission_mode);
Task<void> set_agent_conversation_model_id(AppHandle& app, std::string id, std::string agent_type,
                                           std::string agent_model_id);
Task<void> set_agent_conversation_cwd(AppHandle& app, std::string id, std::string agent_cwd);
Task<void> set_agent_conversation_title(AppHandle& app, std::string id, std::string title);
// Not an agent thread by its derived kind: "Query returned no rows".
Task<void> set_agent_conversation_session_id(AppHandle& app, std::string id, std::string agent_session_id);
// Fences, then tells a running bridge to retire the session (failures there are only logged).
Task<void> fence_dadod_provider_session_archive(AppHandle& app, std::string provider_session_id);
// {"archived": bool}.
Task<JsonAnswer> claim_dadod_provider_session_owner(AppHandle& app, std::string conversation_id,
                                                    std::string provider_session_id,
                                                    std::optional<std::string> agent_session_id);
Task<std::optional<std::string>> find_agent_session_owner(AppHandle& app, std::string provider_session_id,
                                                          std::optional<std::string> agent_session_id);

}  // namespace tavro::agent_threads
