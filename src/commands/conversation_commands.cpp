// Conversations, messages and runtime sessions: the commands of this subsystem.
#include "command_registration.hpp"
#include "commands/command_groups.hpp"

namespace tavro::commands {

void register_conversation_commands(CommandRegistrar& reg) {
    reg.async("update_session_event_status", not_available_yet);
    reg.async("get_session_events", not_available_yet);
    reg.async("add_session_event", not_available_yet);
    reg.async("delete_runtime_session", not_available_yet);
    reg.async("resume_runtime_session", not_available_yet);
    reg.async("update_runtime_session", not_available_yet);
    reg.async("list_runtime_sessions", not_available_yet);
    reg.async("get_runtime_session", not_available_yet);
    reg.async("create_runtime_session", not_available_yet);
    reg.async("get_messages", not_available_yet);
    reg.async("save_message", not_available_yet);
    reg.async("get_input_history", not_available_yet);
    reg.async("append_input_history", not_available_yet);
    reg.async("set_thread_draft", not_available_yet);
    reg.async("get_thread_draft", not_available_yet);
    reg.async("unarchive_conversation", not_available_yet);
    reg.async("archive_conversation", not_available_yet);
    reg.async("set_conversation_privileged", not_available_yet);
    reg.async("update_conversation", not_available_yet);
    reg.async("get_conversation", not_available_yet);
    reg.async("list_conversations", not_available_yet);
    reg.async("create_conversation", not_available_yet);
}

}  // namespace tavro::commands
