#pragma once
// A skill whose files change (an update over an existing folder, a sync, a rename) brings script
// code that a standing lease or policy approved in its old form. The leases and standing policies
// whose command rules name the skill (its slug or one of its file names, as the program of a
// command line, or the slug a rule is scoped to) are revoked at the gate, so the next run asks
// again: leases through the gate's own revocation (one "lease_revoked" audit entry each), policies
// disabled and kept for the user to turn on again. Unscoped rules naming a general program
// (python3, bash) are left alone: they approved any code of that program before the change as well.
// Blocking (file system, the gate's store); the commands are direct ones.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::skills {

// The lower-cased names a command line would run the skill by: the slug and the name of every
// file in its folder (user-state folders skipped; none when there is no folder).
std::set<std::string> skill_program_names(std::filesystem::path const& folder, std::string_view slug);

struct RevokedGrants {
    std::size_t leases = 0;
    std::size_t policies = 0;
};
Result<RevokedGrants> revoke_grants_naming(gate::ToolAuthorizationState& gate, std::set<std::string> const& programs);

// The commands whose change of a skill's files revokes its grants.
Result<std::string> install_skill_command(State<gate::ToolAuthorizationState> gate, std::string const& skills_dir,
                                          std::string const& slug, std::string const& content,
                                          std::optional<std::string> const& extra_files,
                                          std::optional<std::string> const& sync_state_json);
Result<std::string> rename_skill_dir_command(State<gate::ToolAuthorizationState> gate, std::string const& skills_dir,
                                             std::string const& old_dir_name, std::string const& new_dir_name);

}  // namespace tavro::skills
