// Application start-up, command dispatch and settings: the commands of this subsystem.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings_commands.hpp"
#include "app/tray.hpp"
#include "app/validation.hpp"
#include "app/window_theme.hpp"
#include "auth/oauth_callback_server.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "credentials/credential_descriptors.hpp"

namespace tavro::commands {

namespace {

// A get_setting or set_setting call that names a protected pair reaches the credential store. A
// payload that cannot be read answers false: the handler reports it on the direct lane.
bool setting_reaches_keyring(CommandArguments& arguments) {
    auto const source = arguments.source_for("get_setting", "store");
    if (!source || !(*source)->is_object()) return false;
    auto const& object = **source;
    auto const store = object.find("store");
    auto const key = object.find("key");
    if (store == object.end() || key == object.end() || !store->is_string() || !key->is_string()) return false;
    return protected_setting(store->get_ref<std::string const&>(), key->get_ref<std::string const&>()).has_value();
}

}  // namespace

void register_application_commands(CommandRegistrar& reg) {
    reg.non_blocking("greet", &greet, "name");
    reg.keyring_when("get_setting", &get_setting, "store key profile_id", &setting_reaches_keyring);
    reg.keyring_when("set_setting", &set_setting, "store key value profile_id", &setting_reaches_keyring);
    reg.direct("get_desktop_oauth_callback_port", &oauth::active_callback_port);
    reg.direct("get_build_info", &get_build_info);
    reg.direct("set_automatic_error_reports_enabled", &set_automatic_error_reports_enabled, "enabled");
    reg.direct("validation_control_reply", &validation_control_reply, "state reply");
    reg.direct("validation_control_frontend_ready", &validation_control_frontend_ready, "state");
    reg.direct("get_validation_runtime_info", &get_validation_runtime_info);
    reg.direct("set_tray_recording", &set_tray_recording, "recording");
    reg.direct("set_window_theme", &set_window_theme, "theme");
}

}  // namespace tavro::commands
