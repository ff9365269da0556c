/*
 * Takes back approvals that name a skill's programs when the skill's files change. The install and
 * rename commands collect the program names from the folder before the change, make the change,
 * and then revoke with that set. Revoking disables the matching standing policies in one
 * transaction and then revokes the matching live leases one by one. The names are lower case
 * throughout, and the comparison relies on it.
 */
#include "skills/skill_grants.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "skills/skill_authoring.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::skills {

namespace fs = std::filesystem;

namespace {

log::Logger& skill_grants_log() {
    static auto& logger = log::get("skills");
    return logger;
}

constexpr std::size_t kNameWalkFolderBound = 4096;

// The set must already be lower case, since only the rule's side is lowered here. Predicates
// without command rules match nothing.
bool grants_name_a_program(gate::LeasePredicates const& predicates, std::set<std::string> const& programs) {
    return std::any_of(predicates.command_rules.begin(), predicates.command_rules.end(),
                       [&](gate::CommandRule const& rule) {
                           // A rule scoped to the skill approved its code, whatever program runs it.
                           return programs.contains(unicode::to_lower(rule.program)) ||
                                  (rule.skill_slug && programs.contains(unicode::to_lower(*rule.skill_slug)));
                       });
}

// The leases are returned as ids because they are revoked later, through the gate itself, once the
// lock is released.
struct GrantMatches {
    std::vector<std::string> lease_ids;
    std::size_t policies = 0;
};

// Under one hold of the gate's lock: the matching live leases are found, the matching enabled
// policies disabled.
Result<GrantMatches> grants_disable_policies_and_find_leases(gate::ToolAuthorizationState& gate,
                                                             std::set<std::string> const& programs) {
    auto locked = TRY(gate.lock_connection());
    auto& db = *locked.db;
    // One time serves the whole pass: it decides which leases are still live and becomes the
    // updated_at of each policy disabled.
    auto const now = TRY(gate::current_timestamp(db));
    GrantMatches found;
    // read_leases works on one conversation at a time, so the conversations with unrevoked leases
    // are listed first.
    auto const conversations =
        TRY(db.query_all<std::string>("SELECT DISTINCT conversation_id FROM capability_leases WHERE revoked = 0"));
    for (auto const& conversation : conversations) {
        for (auto const& lease : TRY(gate::read_leases(db, conversation))) {
            if (gate::is_live(lease, conversation, now) && grants_name_a_program(lease.predicates, programs))
                found.lease_ids.push_back(lease.id);
        }
    }
    auto const owners =
        TRY(db.query_all<std::optional<std::string>>("SELECT DISTINCT profile_id FROM standing_policies"));
    // The policies are disabled together: an error before commit returns without it, so no part of
    // the set is committed alone.
    auto transaction = TRY(database::Transaction::begin(db));
    for (auto const& owner : owners) {
        // A null profile_id is an owner of its own here and is passed on as nullopt, so policies
        // without a profile are covered too.
        auto const profile = owner ? std::optional<std::string_view>(*owner) : std::nullopt;
        for (auto policy : TRY(gate::read_standing_policies(db, profile))) {
            // Policies already disabled are passed over, which keeps their updated_at and leaves
            // them out of the count.
            if (!policy.enabled || !grants_name_a_program(policy.predicates, programs)) continue;
            policy.enabled = false;
            policy.updated_at = now;
            TRY(gate::write_standing_policy(db, profile, policy));
            ++found.policies;
        }
    }
    TRY(transaction.commit());
    return found;
}

std::set<std::string> grants_merged(std::set<std::string> first, std::set<std::string> const& second) {
    first.insert(second.begin(), second.end());
    return first;
}

// Runs after the files have changed, and a failure does not undo that change. The message
// therefore says both things: the skill changed, and its approvals could not be revoked.
Result<void> grants_revoke_after_change(gate::ToolAuthorizationState& gate, std::string_view slug,
                                        std::set<std::string> const& programs) {
    auto revoked = revoke_grants_naming(gate, programs);
    if (!revoked) {
        return fail(ErrorKind::Unavailable,
                    fmt::format("Skill '{}' changed, but the approvals that name it could not be revoked: {}", slug,
                                revoked.error().message));
    }
    if (revoked->leases > 0 || revoked->policies > 0) {
        skill_grants_log().info("Skill '{}' changed: revoked {} lease(s) and disabled {} standing policy(ies)", slug,
                                revoked->leases, revoked->policies);
    }
    return {};
}

}  // namespace

// Gives the slug and the file names below the folder, all in lower case and without their
// directories: "scripts/Run.sh" adds "run.sh". The slug is there even when the folder is not, so a
// first install still has a name to match.
std::set<std::string> skill_program_names(fs::path const& folder, std::string_view slug) {
    std::set<std::string> names{unicode::to_lower(slug)};
    std::error_code error;
    if (!fs::is_directory(folder, error)) return names;
    std::vector<fs::path> stack{folder};
    std::size_t folders_read = 0;
    while (!stack.empty() && ++folders_read <= kNameWalkFolderBound) {
        auto const current = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator entries(current, error);
        if (error) continue;
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            auto const relative = path_text(it->path().lexically_relative(folder));
            // Tested on the path relative to the skill folder, before the entry is looked at, so a
            // user state folder is not entered.
            if (is_user_state_path(relative)) continue;
            // Links are not followed: a link to a folder adds its own name like a file, and a link
            // back to a parent cannot make the walk go round.
            auto const status = fs::symlink_status(it->path(), error);
            if (error) continue;
            if (fs::is_directory(status)) {
                stack.push_back(it->path());
                continue;
            }
            names.insert(unicode::to_lower(path_text(it->path().filename())));
        }
    }
    return names;
}

Result<RevokedGrants> revoke_grants_naming(gate::ToolAuthorizationState& gate, std::set<std::string> const& programs) {
    auto const found = TRY(grants_disable_policies_and_find_leases(gate, programs));
    RevokedGrants revoked{.leases = 0, .policies = found.policies};
    for (auto const& id : found.lease_ids) {
        // Counts a lease only when revoke_lease returns true. If one call fails, the policies are
        // already disabled and the earlier leases already revoked.
        if (TRY(gate.revoke_lease(id))) ++revoked.leases;
    }
    return revoked;
}

Result<std::string> install_skill_command(State<gate::ToolAuthorizationState> gate, std::string const& skills_dir,
                                          std::string const& slug, std::string const& content,
                                          std::optional<std::string> const& extra_files,
                                          std::optional<std::string> const& sync_state_json) {
    TRY(validate_skill_slug(slug));
    auto const target = fs::path(skills_dir) / slug;
    bool const update = path_exists(target);
    // Has to be read before install_skill, which may replace the files. If an update swaps run.sh
    // for go.sh, an approval of run.sh is found only through this set and one of go.sh only
    // through the later one.
    auto const before = skill_program_names(target, slug);
    auto installed = TRY(install_skill(skills_dir, slug, content, extra_files, sync_state_json));
    // A new folder installed without a sync state skips the revoking; an update, or any install
    // that brings a sync state, goes through it.
    if (update || sync_state_json)
        TRY(grants_revoke_after_change(*gate, slug, grants_merged(before, skill_program_names(target, slug))));
    return installed;
}

Result<std::string> rename_skill_dir_command(State<gate::ToolAuthorizationState> gate, std::string const& skills_dir,
                                             std::string const& old_dir_name, std::string const& new_dir_name) {
    // rename_skill_dir refuses these names with its own error. Handing them over first keeps
    // skill_program_names from walking a path outside the skills directory.
    if (is_unsafe_skill_name(old_dir_name) || is_unsafe_skill_name(new_dir_name))
        return rename_skill_dir(skills_dir, old_dir_name, new_dir_name);
    fs::path const parent(skills_dir);
    // Both folders are read up front because a rename onto a copy of the same skill deletes the
    // source. What remains afterwards comes from one of the two, so no second walk is needed.
    auto const before = grants_merged(skill_program_names(parent / old_dir_name, old_dir_name),
                                      skill_program_names(parent / new_dir_name, new_dir_name));
    auto renamed = TRY(rename_skill_dir(skills_dir, old_dir_name, new_dir_name));
    TRY(grants_revoke_after_change(*gate, new_dir_name, before));
    return renamed;
}

}  // namespace tavro::skills
