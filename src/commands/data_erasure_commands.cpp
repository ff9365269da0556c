// Data deletion and erasure: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_data_erasure_commands(CommandRegistrar& reg) {
    reg.async("erase_all_conversation_data", not_available_yet);
    reg.async("clear_all_history", not_available_yet);
    reg.async("clear_conversation_history", not_available_yet);
    reg.async("delete_conversations_by_employee", not_available_yet);
    reg.async("delete_conversation", not_available_yet);
}

}  // namespace tavro::commands
