// Skills and skill secrets: the commands of this subsystem.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "skills/skill_authoring.hpp"
#include "skills/skill_env_scan.hpp"
#include "skills/skill_grants.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_listing.hpp"
#include "skills/skill_paths.hpp"
#include "skills/skill_payload.hpp"
#include "skills/skill_secrets.hpp"
#include "skills/skill_sync_state.hpp"
#include "skills/thread_skills.hpp"

namespace tavro::commands {

void register_skill_commands(CommandRegistrar& reg) {
    reg.direct("create_skill_bundle_folder", &skills::create_skill_bundle_folder,
               "skills_dir slug content extra_files");
    reg.direct("create_skill_folder", &skills::create_skill_folder, "skills_dir slug name description");
    reg.direct("resolve_skill_path", &skills::resolve_skill_path, "skills_dir slug");
    reg.direct("write_skill_sync_state", &skills::write_skill_sync_state, "skills_dir slug state_json");
    reg.direct("read_skill_sync_state", &skills::read_skill_sync_state, "skills_dir slug");
    reg.direct("list_skill_payload_files", &skills::list_skill_payload_files, "skills_dir slug");
    reg.direct("read_skill_file_b64", &skills::read_skill_file_b64, "skills_dir slug relative_path");
    reg.direct("read_skill_file", &skills::read_skill_file, "skills_dir slug relative_path");
    reg.direct("read_skill_content", &skills::read_skill_content, "skills_dir slug");
    reg.direct("remove_skill", &skills::remove_skill, "skills_dir slug");
    reg.direct("rename_skill_dir", &skills::rename_skill_dir_command, "gate skills_dir old_dir_name new_dir_name");
    reg.direct("log_skill_install_failure", &skills::log_skill_install_failure, "log_path slug phase missing_files");
    reg.direct("validate_skill_payload", &skills::validate_skill_payload, "skills_dir slug");
    reg.direct("install_skill", &skills::install_skill_command,
               "gate skills_dir slug content extra_files sync_state_json");
    reg.direct("list_skill_dirs", &skills::list_skill_dirs, "skills_dir");
    reg.direct("clear_thread_skills", &skills::clear_thread_skills, "project_root thread_id");
    reg.direct("set_thread_skills", &skills::set_thread_skills, "project_root thread_id skill_refs");
    reg.direct("get_thread_skills", &skills::get_thread_skills, "project_root thread_id");
    reg.direct("clear_project_config", &skills::clear_project_config, "project_root");
    reg.direct("write_project_config", &skills::write_project_config, "project_root config");
    reg.direct("read_project_config", &skills::read_project_config, "project_root");
    reg.direct("create_skills_symlink", &skills::create_skills_symlink, "project_root");
    reg.direct("get_project_skills_dir", &skills::get_project_skills_dir, "project_root");
    reg.direct("get_claude_skills_dir", &skills::get_claude_skills_dir);
    reg.direct("get_tavro_skills_dir", &skills::get_tavro_skills_dir);
    reg.direct("get_tavro_skill_authoring_dir", &skills::get_tavro_skill_authoring_dir);
    reg.direct("get_default_project_dir", &skills::get_default_project_dir);
    reg.async("end_skill_secret_session", &secret_broker::end_skill_secret_session, "profile_id session_id");
    reg.async("grant_skill_secret_session", &secret_broker::grant_skill_secret_session,
              "profile_id binding_id duration_minutes cap_usd");
    reg.async("list_secret_access_audit", &secret_broker::list_secret_access_audit, "profile_id");
    reg.async("scan_skill_env_migrations", &secret_broker::scan_skill_env_migrations, "skills_root");
    reg.async("delete_skill_secret_binding", &secret_broker::delete_skill_secret_binding, "profile_id binding_id");
    reg.async("request_skill_secret_env", &secret_broker::request_skill_secret_env, "profile_id request");
    reg.async("upsert_skill_secret_binding", &secret_broker::upsert_skill_secret_binding, "profile_id request");
    reg.async("list_skill_secret_bindings", &secret_broker::list_skill_secret_bindings, "profile_id");
}

}  // namespace tavro::commands
