// Conversations, messages and runtime sessions: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "conversations/conversation_handlers.hpp"

namespace tavro::commands {

void register_conversation_commands(CommandRegistrar& reg) {
    using namespace tavro::conversations;
    reg.async("update_session_event_status", &update_session_event_status, "profile_id id status");
    reg.async("get_session_events", &get_session_events, "profile_id session_id limit");
    reg.async("add_session_event", &add_session_event,
              "profile_id id session_id event_type title content metadata status");
    reg.async("delete_runtime_session", &delete_runtime_session, "profile_id id");
    reg.async("resume_runtime_session", &resume_runtime_session, "profile_id id");
    reg.async("update_runtime_session", &update_runtime_session, "profile_id id title status context policy thread_id");
    reg.async("list_runtime_sessions", &list_runtime_sessions, "profile_id limit thread_id");
    reg.async("get_runtime_session", &get_runtime_session, "profile_id id");
    reg.async("create_runtime_session", &create_runtime_session,
              "profile_id id title environment thread_id project_root policy");
    reg.async("get_messages", &get_messages, "conversation_id limit");
    reg.async("save_message", &save_message, "id conversation_id role content model timestamp metadata provider");
    reg.async("get_input_history", &get_input_history, "conversation_id");
    reg.async("append_input_history", &append_input_history, "conversation_id content");
    reg.async("set_thread_draft", &set_thread_draft, "thread_id draft");
    reg.async("get_thread_draft", &get_thread_draft, "thread_id");
    reg.async("unarchive_conversation", &unarchive_conversation, "id");
    reg.async("archive_conversation", &archive_conversation, "id");
    reg.async("set_conversation_privileged", &set_conversation_privileged, "id privileged");
    reg.async("update_conversation", &update_conversation,
              "id title selected_model selected_provider routing_preference");
    reg.async("get_conversation", &get_conversation, "profile_id id");
    reg.async("list_conversations", &list_conversations, "profile_id kind project_root limit");
    reg.async("create_conversation", &create_conversation,
              "profile_id id title selected_model selected_provider project_root employee_id routing_preference "
              "created_at");
}

}  // namespace tavro::commands
