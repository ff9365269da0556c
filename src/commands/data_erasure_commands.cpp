// Data deletion and erasure: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/full_erasure.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::commands {

void register_data_erasure_commands(CommandRegistrar& reg) {
    reg.async("erase_all_conversation_data", &erasure::erase_all_conversation_data_command,
              "profile_id authorization_state");
    reg.async("clear_all_history", &erasure::clear_all_history_command, "profile_id");
    reg.async("clear_conversation_history", &erasure::clear_conversation_history_command, "profile_id conversation_id");
    reg.async("delete_conversations_by_employee", &erasure::delete_conversations_by_employee_command,
              "profile_id employee_id");
    reg.async("delete_conversation", &erasure::delete_conversation_command, "profile_id id");
}

}  // namespace tavro::commands
