// Agent conversations and provider sessions: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "agent_threads/operations.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_agent_conversation_commands(CommandRegistrar& reg) {
    using namespace tavro::agent_threads;
    reg.async("archive_agent_conversation", &archive_agent_conversation, "id");
    reg.async("mark_agent_conversation_bound_here", &mark_agent_conversation_bound_here, "id");
    reg.async("set_agent_conversation_metadata", &set_agent_conversation_metadata, "id agent_metadata");
    reg.async("set_agent_conversation_permission_mode", &set_agent_conversation_permission_mode,
              "id agent_type agent_permission_mode");
    reg.async("set_agent_conversation_model_id", &set_agent_conversation_model_id, "id agent_type agent_model_id");
    reg.async("set_agent_conversation_cwd", &set_agent_conversation_cwd, "id agent_cwd");
    reg.async("set_agent_conversation_title", &set_agent_conversation_title, "id title");
    reg.async("fence_dadod_provider_session_archive", &fence_dadod_provider_session_archive, "provider_session_id");
    reg.async("claim_dadod_provider_session_owner", &claim_dadod_provider_session_owner,
              "conversation_id provider_session_id agent_session_id");
    reg.async("set_agent_conversation_session_id", &set_agent_conversation_session_id, "id agent_session_id");
    reg.async("find_agent_session_owner", &find_agent_session_owner, "provider_session_id agent_session_id");
    reg.async("get_agent_conversation", &get_agent_conversation, "profile_id id");
    reg.async("create_agent_conversation", &create_agent_conversation,
              "profile_id id title agent_type agent_cwd project_root agent_session_id agent_metadata");
}

}  // namespace tavro::commands
