// Virtual employees: the commands of this subsystem.
#include <cstdint>
#include <map>
#include <string>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "employees/archived_employees.hpp"

namespace tavro::commands {

void register_employee_commands(CommandRegistrar& reg) {
    reg.direct<std::string>("employee_media_cancel_intro_video", not_available_yet, "upload_id");
    reg.async("delete_archived_employee", &employees::delete_archived_employee_command, "profile_id id");
    reg.async("list_archived_employees", &employees::list_archived_employees_command, "profile_id");
    reg.async("archive_employee", &employees::archive_employee_command,
              "profile_id id slug name mode avatar_seed archived_at");
    reg.async<std::string, std::string, std::string, std::string, std::map<std::string, std::string>, std::uint64_t>(
        "employee_media_send_intro_video", not_available_yet, "upload_id path upload_url method headers size_bytes");
    reg.async("employee_media_file_info", not_available_yet);
    reg.async("employee_media_upload_picture", not_available_yet);
}

}  // namespace tavro::commands
