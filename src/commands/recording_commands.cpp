// Workflow recording: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_recording_commands(CommandRegistrar& reg) {
    reg.async("recording_reveal_local", not_available_yet);
    reg.async("recording_delete_local", not_available_yet);
    reg.async("recording_list_local", not_available_yet);
    reg.async("recording_add_marker", not_available_yet);
    reg.async("recording_stop", not_available_yet);
    reg.async("recording_start", not_available_yet);
    reg.async("recording_open_permission_settings", not_available_yet);
    reg.async("recording_request_permission", not_available_yet);
    reg.async("recording_check_permissions", not_available_yet);
    reg.async("recording_clear_window_previews", not_available_yet);
    reg.async("recording_capture_window_preview", not_available_yet);
    reg.async("recording_list_capture_windows", not_available_yet);
    reg.async("recording_list_targets", not_available_yet);
}

}  // namespace tavro::commands
