// Support, maintenance, local files and messaging settings: the commands of this subsystem.
#include "reports/support_commands.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_support_commands(CommandRegistrar& reg) {
    reg.direct("get_support_report_ids", &reports::get_support_report_ids, "session_id");
    reg.direct("get_sync_status", not_available_yet);
    reg.direct("stop_watching", not_available_yet);
    reg.direct("start_watching", not_available_yet);
    reg.direct("open_path_with_default_app", not_available_yet);
    reg.direct("reveal_in_file_manager", not_available_yet);
    reg.direct("rename_path", not_available_yet);
    reg.direct("delete_path", not_available_yet);
    reg.direct("create_directory", not_available_yet);
    reg.direct("create_file", not_available_yet);
    reg.direct("is_directory", not_available_yet);
    reg.direct("path_exists", not_available_yet);
    reg.direct("list_directory", not_available_yet);
    reg.direct("write_file_base64", not_available_yet);
    reg.direct("write_file", not_available_yet);
    reg.direct("read_file_base64", not_available_yet);
    reg.direct("read_file", not_available_yet);
    reg.async("messaging_whatsapp_qr", not_available_yet);
    reg.async("messaging_status_all", not_available_yet);
    reg.async("messaging_status", not_available_yet);
    reg.async("messaging_stop", not_available_yet);
    reg.async("messaging_start", not_available_yet);
    reg.async("sweep_support_crash_reports", &reports::sweep_support_crash_reports);
    reg.async("submit_support_report", &reports::submit_support_report, "bundle");
    reg.async("install_cli_tool", not_available_yet);
    reg.async("check_cli_installed", not_available_yet);
    reg.async("updater_pre_install_release", not_available_yet);
    reg.async("updater_pre_install", not_available_yet);
    reg.async("updater_install_preflight", not_available_yet);
    reg.async("web_fetch", not_available_yet);
}

}  // namespace tavro::commands
