// Kill -9 while an agent worktree is provisioned, before any conversation names it: between the
// repository's record and the worktree add, and between the add and the conversation row. After a
// restart in a fresh process the start-up sweep sees the repository through its record alone:
// it removes the clean orphan past its grace, keeps a dirty one, and lets a repository with no
// candidate left leave the record. What git lists is read with `git worktree list --porcelain`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runs/run_engine_fixture.hpp"
#include "runs/worktree_housekeeping.hpp"
#include "support/child_action.hpp"
#include "support/git_repository.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kProvisionChildMode[] = "TAVRO_AGENT_WORKTREE_CHILD_MODE";
constexpr char kProvisionChildRepo[] = "TAVRO_AGENT_WORKTREE_CHILD_REPO";
constexpr char kProvisionChildConversation[] = "TAVRO_AGENT_WORKTREE_CHILD_CONVERSATION";
constexpr char kProvisionChildTest[] = "AgentWorktreeCrashChild.RunsOnce";

// The child: one provisioning (killed at the fault point the parent names), or a start of the
// engine, whose reconciliation runs the sweep before its first command is answered.
TAVRO_CHILD_ACTION(AgentWorktreeCrashChild, RunsOnce) {
    char const* mode = std::getenv(kProvisionChildMode);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of AgentWorktreeCrash";
    EngineApp app;
    if (std::string_view(mode) == "resume") {
        EXPECT_EQ(app.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
        return;
    }
    app.resolve("provision_agent_worktree", {{"sourcePath", std::getenv(kProvisionChildRepo)},
                                             {"conversationId", std::getenv(kProvisionChildConversation)},
                                             {"name", nullptr}});
}

class AgentWorktreeCrash : public testing::Test {
protected:
    void SetUp() override {
        repo.write("README.md", "committed\n");
        repo.commit("first");
    }
    ::tavro::test::ChildVariables child(std::string_view mode, std::string_view hex8 = "00000000",
                                        std::string_view fault = "") const {
        ::tavro::test::ChildVariables variables{
            {kProvisionChildMode, std::string(mode)},
            {kProvisionChildRepo, repo.path().string()},
            {kProvisionChildConversation, std::string(hex8) + "-0000-4000-8000-000000000000"}};
        if (!fault.empty()) variables.emplace_back("TAVRO_TEST_FAULTS", std::string(fault));
        return variables;
    }
    std::string listed() const { return repo.git({"worktree", "list", "--porcelain"}); }
    fs::path worktree(std::string_view hex8) const {
        return repo.path() / ".worktrees" / ("agent-" + std::string(hex8));
    }
    static void age(fs::path const& path, std::chrono::milliseconds ago) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
    }
    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    ::tavro::test::TempAppData home;
    ::tavro::test::GitRepository repo = ::tavro::test::GitRepository::init(home.root() / "repo");
};

TEST_F(AgentWorktreeCrash, KilledAfterTheAddTheSweepTakesTheCleanOrphanAndKeepsTheDirtyOne) {
    for (auto const* hex8 : {"0000000a", "0000000b", "0000000c"}) {
        ASSERT_TRUE(
            ::tavro::test::run_child(kProvisionChildTest, child("provision", hex8, "agent_worktree.after_worktree_add"))
                .killed());
        ASSERT_NE(listed().find(worktree(hex8).string()), std::string::npos) << listed();
    }
    {
        EngineApp app;
        EXPECT_EQ(app.texts("SELECT repository FROM agent_worktree_repositories"),
                  std::vector<std::string>{repo.path().string()});
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM conversations"), 0);
    }
    std::ofstream(worktree("0000000b") / "notes.txt") << "work in progress\n";
    age(worktree("0000000a"), std::chrono::milliseconds(kUnnamedWorktreeGraceMs) + 1min);
    age(worktree("0000000b"), std::chrono::milliseconds(kUnnamedWorktreeGraceMs) + 1min);
    // The youngest is a provisioning whose conversation may still come: it stays too.

    ASSERT_TRUE(::tavro::test::run_child(kProvisionChildTest, child("resume")).passed());
    auto const after = listed();
    EXPECT_EQ(after.find(worktree("0000000a").string()), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(worktree("0000000a")));
    EXPECT_FALSE(repo.has_branch("feature/agent-0000000a"));
    EXPECT_NE(after.find(worktree("0000000b").string()), std::string::npos) << after;
    EXPECT_TRUE(fs::exists(worktree("0000000b") / "notes.txt"));
    EXPECT_NE(after.find(worktree("0000000c").string()), std::string::npos) << after;
    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 1) << "candidates are left";
}

TEST_F(AgentWorktreeCrash, KilledBeforeTheAddTheRecordStaysUntilItHoldsNoCandidate) {
    ASSERT_TRUE(::tavro::test::run_child(kProvisionChildTest,
                                         child("provision", "0000000d", "agent_worktree.after_repository_record"))
                    .killed());
    EXPECT_EQ(listed().find(".worktrees"), std::string::npos) << listed();
    {
        EngineApp app;
        EXPECT_EQ(app.texts("SELECT repository FROM agent_worktree_repositories"),
                  std::vector<std::string>{repo.path().string()});
    }
    // A fresh record stays: its provisioning may be under way.
    ASSERT_TRUE(::tavro::test::run_child(kProvisionChildTest, child("resume")).passed());
    {
        EngineApp app;
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 1);
        must(app.db->execute("UPDATE agent_worktree_repositories SET recorded_at = ?1",
                             now_ms() - kUnnamedWorktreeGraceMs - 60'000));
    }
    ASSERT_TRUE(::tavro::test::run_child(kProvisionChildTest, child("resume")).passed());
    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 0);
}

TEST_F(AgentWorktreeCrash, UnkilledTheProvisioningAnswersItsLeaseAndRecordsTheRepository) {
    ASSERT_TRUE(::tavro::test::run_child(kProvisionChildTest, child("provision", "0000000e")).passed());
    EXPECT_NE(listed().find(worktree("0000000e").string()), std::string::npos);
    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 1);
}

}  // namespace
}  // namespace tavro::runs::test
