// Local database: the commands of this subsystem.
#include <string>

#include <nlohmann/json.hpp>

#include "command_registration.hpp"
#include "commands/command_groups.hpp"

namespace tavro::commands {

void register_database_commands(CommandRegistrar& reg) {
    reg.async<std::string, std::string, nlohmann::json>(
        "read_tool_result", not_available_yet, "conversation_id tool_call_id request", ErrorForm::CodeAndMessage);
    reg.async<std::string, std::string, std::string>("capture_tool_result", not_available_yet,
                                                     "conversation_id tool_call_id content", ErrorForm::CodeAndMessage);
}

}  // namespace tavro::commands
