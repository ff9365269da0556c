// Support, maintenance, local files and messaging settings: the commands of this subsystem.
#include "reports/support_commands.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/run_blocking.hpp"
#include "files/file_commands.hpp"
#include "files/folder_watch.hpp"
#include "maintenance/cli_tools.hpp"
#include "maintenance/pre_install.hpp"
#include "messaging/messaging_commands.hpp"
#include "web/web_fetch.hpp"

namespace tavro::commands {

namespace {

// The file manager may take its time (up to its 5 s limit): on the blocking pool, so the direct
// lane's file reads and index commands do not wait behind it.
boost::asio::awaitable<Result<void>> reveal_in_file_manager(AppHandle& app, State<FileOpener> opener,
                                                            std::string path) {
    auto revealing = run_blocking(app.runtime(), [opener, path = std::move(path)] {
        return files::reveal_in_file_manager_command(opener, path);
    });
    auto revealed = co_await std::move(revealing);
    co_return revealed;
}

}  // namespace

void register_support_commands(CommandRegistrar& reg) {
    reg.direct("get_support_report_ids", &reports::get_support_report_ids, "session_id");
    reg.direct("get_sync_status", &files::get_sync_status, "watch");
    reg.direct("stop_watching", &files::stop_watching, "watch");
    reg.direct("start_watching", &files::start_watching, "watch path");
    reg.direct("open_path_with_default_app", &files::open_path_with_default_app_command, "opener path");
    reg.async("reveal_in_file_manager", &reveal_in_file_manager, "opener path");
    reg.direct("rename_path", &files::rename_path_command, "old_path new_path");
    reg.direct("delete_path", &files::delete_path_command, "path");
    reg.direct("create_directory", &files::create_directory_command, "path");
    reg.direct("create_file", &files::create_file_command, "path content");
    reg.direct("is_directory", &files::is_directory_command, "path");
    reg.direct("path_exists", &files::path_exists_command, "path");
    reg.direct("list_directory", &files::list_directory_command, "path");
    reg.direct("write_file_base64", &files::write_file_base64_command, "path content");
    reg.direct("write_file", &files::write_file_command, "path content");
    reg.direct("read_file_base64", &files::read_file_base64_command, "path");
    reg.direct("read_file", &files::read_file_command, "path");
    reg.async("messaging_whatsapp_qr", &messaging::messaging_whatsapp_qr);
    reg.async("messaging_status_all", &messaging::messaging_status_all, "state");
    reg.async("messaging_status", &messaging::messaging_status, "state platform");
    reg.async("messaging_stop", &messaging::messaging_stop, "state platform");
    reg.async("messaging_start", &messaging::messaging_start, "state platform token allowed_user_id phone_number_id");
    reg.async("sweep_support_crash_reports", &reports::sweep_support_crash_reports);
    reg.async("submit_support_report", &reports::submit_support_report, "bundle");
    reg.async("install_cli_tool", &maintenance::install_cli_tool, "tool");
    reg.async("check_cli_installed", &maintenance::check_cli_installed, "tool");
    reg.async("updater_pre_install_release", &maintenance::updater_pre_install_release);
    reg.async("updater_pre_install", &maintenance::updater_pre_install);
    reg.async("updater_install_preflight", &maintenance::updater_install_preflight);
    reg.async("web_fetch", &web::web_fetch, "gate url timeout_ms auth_handle conversation_id");
}

}  // namespace tavro::commands
