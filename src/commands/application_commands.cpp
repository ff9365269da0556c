// Application start-up, command dispatch and settings: the commands of this subsystem.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings_commands.hpp"
#include "app/tray.hpp"
#include "app/validation.hpp"
#include "auth/oauth_callback_server.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_application_commands(CommandRegistrar& reg) {
    reg.non_blocking("greet", &greet, "name");
    reg.direct("get_setting", &get_setting, "store key profile_id");
    reg.direct("set_setting", &set_setting, "store key value profile_id");
    reg.direct("get_desktop_oauth_callback_port", &oauth::active_callback_port);
    reg.direct("get_build_info", &get_build_info);
    reg.direct("set_automatic_error_reports_enabled", &set_automatic_error_reports_enabled, "enabled");
    reg.direct("validation_control_reply", &validation_control_reply, "state reply");
    reg.direct("validation_control_frontend_ready", &validation_control_frontend_ready, "state");
    reg.direct("get_validation_runtime_info", &get_validation_runtime_info);
    reg.direct("set_tray_recording", &set_tray_recording, "recording");
}

}  // namespace tavro::commands
