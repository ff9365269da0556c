// Agent conversations and provider sessions: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_agent_conversation_commands(CommandRegistrar& reg) {
    reg.async("archive_agent_conversation", not_available_yet);
    reg.async("mark_agent_conversation_bound_here", not_available_yet);
    reg.async("set_agent_conversation_metadata", not_available_yet);
    reg.async("set_agent_conversation_permission_mode", not_available_yet);
    reg.async("set_agent_conversation_model_id", not_available_yet);
    reg.async("set_agent_conversation_cwd", not_available_yet);
    reg.async("set_agent_conversation_title", not_available_yet);
    reg.async("fence_dadod_provider_session_archive", not_available_yet);
    reg.async("claim_dadod_provider_session_owner", not_available_yet);
    reg.async("set_agent_conversation_session_id", not_available_yet);
    reg.async("find_agent_session_owner", not_available_yet);
    reg.async("get_agent_conversation", not_available_yet);
    reg.async("create_agent_conversation", not_available_yet);
}

}  // namespace tavro::commands
