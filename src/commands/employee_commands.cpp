// Virtual employees: the commands of this subsystem.

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "employees/archived_employees.hpp"
#include "employees/employee_files.hpp"
#include "employees/employee_media.hpp"

namespace tavro::commands {

void register_employee_commands(CommandRegistrar& reg) {
    reg.direct("employee_media_cancel_intro_video", &employees::employee_media_cancel_intro_video_command, "upload_id");
    reg.async("delete_archived_employee", &employees::delete_archived_employee_command, "profile_id id");
    reg.async("list_archived_employees", &employees::list_archived_employees_command, "profile_id");
    reg.async("archive_employee", &employees::archive_employee_command,
              "profile_id id slug name mode avatar_seed archived_at");
    reg.async("employee_media_send_intro_video", &employees::employee_media_send_intro_video_command,
              "upload_id path upload_url method headers size_bytes");
    reg.async("employee_media_file_info", &employees::employee_media_file_info_command, "path");
    reg.async("employee_file_download", &employees::employee_file_download_command,
              "profile_id deployment_id file_id destination");
    reg.async("employee_media_upload_picture", &employees::employee_media_upload_picture_command, "body");
}

}  // namespace tavro::commands
