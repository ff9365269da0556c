// Skills and skill secrets: the commands of this subsystem.
#include <cstdint>
#include <string>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_skill_commands(CommandRegistrar& reg) {
    reg.direct("create_skill_bundle_folder", not_available_yet);
    reg.direct("create_skill_folder", not_available_yet);
    reg.direct("resolve_skill_path", not_available_yet);
    reg.direct("write_skill_sync_state", not_available_yet);
    reg.direct("read_skill_sync_state", not_available_yet);
    reg.direct("list_skill_payload_files", not_available_yet);
    reg.direct("read_skill_file_b64", not_available_yet);
    reg.direct("read_skill_file", not_available_yet);
    reg.direct("read_skill_content", not_available_yet);
    reg.direct("remove_skill", not_available_yet);
    reg.direct("rename_skill_dir", not_available_yet);
    reg.direct("log_skill_install_failure", not_available_yet);
    reg.direct("validate_skill_payload", not_available_yet);
    reg.direct("install_skill", not_available_yet);
    reg.direct("list_skill_dirs", not_available_yet);
    reg.direct("clear_thread_skills", not_available_yet);
    reg.direct("set_thread_skills", not_available_yet);
    reg.direct("get_thread_skills", not_available_yet);
    reg.direct("clear_project_config", not_available_yet);
    reg.direct("write_project_config", not_available_yet);
    reg.direct("read_project_config", not_available_yet);
    reg.direct("create_skills_symlink", not_available_yet);
    reg.direct("get_project_skills_dir", not_available_yet);
    reg.direct("get_claude_skills_dir", not_available_yet);
    reg.direct("get_tavro_skills_dir", not_available_yet);
    reg.direct("get_tavro_skill_authoring_dir", not_available_yet);
    reg.direct("get_default_project_dir", not_available_yet);
    reg.async("end_skill_secret_session", not_available_yet);
    reg.async<std::string, std::string, std::uint32_t, double>("grant_skill_secret_session", not_available_yet,
                                                               "profile_id binding_id duration_minutes cap_usd");
    reg.async("list_secret_access_audit", not_available_yet);
    reg.async("scan_skill_env_migrations", not_available_yet);
    reg.async("delete_skill_secret_binding", not_available_yet);
    reg.async("request_skill_secret_env", not_available_yet);
    reg.async("upsert_skill_secret_binding", not_available_yet);
    reg.async("list_skill_secret_bindings", not_available_yet);
}

}  // namespace tavro::commands
