// Kill -9 in the middle of workspace work, then start again in fresh processes: after a worktree
// was added and before the scheduler heard of it, and after run_delete removed the rows and before
// it released the worktree. The repository stays whole (git fsck), the user's checkout unchanged,
// and an interrupted run relaunches with its task ready to be provisioned again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "runs/run_engine_fixture.hpp"
#include "support/child_action.hpp"
#include "support/git_repository.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kWorkspaceChildMode[] = "TAVRO_RUN_WORKSPACE_CHILD_MODE";
constexpr char kWorkspaceChildRepo[] = "TAVRO_RUN_WORKSPACE_CHILD_REPO";
constexpr char kWorkspaceChildTest[] = "RunWorkspaceCrashChild.RunsOnce";

std::string settle(EngineApp& app, std::string const& lease_id) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const state = app.text("SELECT state FROM run_workspace_leases WHERE id = '" + lease_id + "'");
        if (state != "provisioning") return state;
        std::this_thread::sleep_for(20ms);
    }
    return "still provisioning";
}

std::string provision_and_settle(EngineApp& app, std::string const& run, std::string const& task,
                                 std::string const& repo) {
    auto const lease =
        app.run(app.engine().provision_workspace(app.app(), run, task, LeaseMode::Worktree, repo, std::nullopt));
    EXPECT_TRUE(lease) << lease.error().message;
    return lease ? settle(app, lease->id) : "refused";
}

// The child: a run whose task is provisioned in a worktree (and, for "delete", then deleted), or
// only a start of the engine with one command answered after its reconciliation.
TAVRO_CHILD_ACTION(RunWorkspaceCrashChild, RunsOnce) {
    char const* mode = std::getenv(kWorkspaceChildMode);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of RunWorkspaceCrash";
    EngineApp app;
    if (std::string_view(mode) == "resume") {
        EXPECT_EQ(app.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
        return;
    }
    std::string const repo = std::getenv(kWorkspaceChildRepo);
    auto const run = app.resolve("run_create", {{"profileId", "p1"}, {"objective", "mission"}, {"rootPath", repo}})
                         .at("id")
                         .get<std::string>();
    auto const task = app.resolve("run_add_task",
                                  {{"runId", run}, {"title", "Fix login"}, {"brief", ""}, {"dependsOn", json::array()}})
                          .at("id")
                          .get<std::string>();
    EXPECT_EQ(provision_and_settle(app, run, task, repo), "active");
    if (std::string_view(mode) == "delete") {
        app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
        app.resolve("run_delete", {{"profileId", "p1"}, {"runId", run}});
    }
}

class RunWorkspaceCrash : public testing::Test {
protected:
    void SetUp() override {
        repo.write("README.md", "committed\n");
        head = repo.commit("first");
        repo.write("README.md", "the user's own edit\n");
    }
    ::tavro::test::ChildVariables child(std::string_view mode) const {
        return {{kWorkspaceChildMode, std::string(mode)}, {kWorkspaceChildRepo, repo.path().string()}};
    }
    void expect_repository_whole() const {
        auto const fsck = ::tavro::test::run_fixture_git(repo.path(), {"fsck", "--no-progress"});
        EXPECT_TRUE(fsck.status.success()) << fsck.err;
        EXPECT_EQ(repo.head(), head);
        EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
        EXPECT_EQ(repo.status(), "M README.md");
    }

    ::tavro::test::TempAppData home;
    ::tavro::test::GitRepository repo = ::tavro::test::GitRepository::init(home.root() / "repo");
    std::string head;
};

TEST_F(RunWorkspaceCrash, KilledAfterTheWorktreeWasAddedTheRunIsInterruptedAndRelaunches) {
    auto variables = child("provision");
    variables.emplace_back("TAVRO_TEST_FAULTS", "run_workspace.after_worktree_add");
    ASSERT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, variables).killed());
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("resume")).passed());

    EngineApp app;
    auto const run = app.text("SELECT id FROM runs WHERE objective = 'mission'");
    auto const task = app.text("SELECT id FROM run_tasks");
    EXPECT_EQ(app.text("SELECT status FROM runs WHERE id = '" + run + "'"), "interrupted");
    EXPECT_EQ(app.text("SELECT state FROM run_tasks"), "provisioning");
    EXPECT_EQ(app.text("SELECT state FROM run_workspace_leases"), "provisioning");
    expect_repository_whole();

    EXPECT_EQ(app.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}}).at("status"), "running");
    EXPECT_EQ(app.text("SELECT state FROM run_tasks"), "ready");
    // The folder the killed job made stays; the next provisioning takes the next name.
    EXPECT_EQ(provision_and_settle(app, run, task, repo.path().string()), "active");
    auto const root = app.text("SELECT root_path FROM run_workspace_leases WHERE state = 'active'");
    EXPECT_EQ(fs::path(root).filename(), "fix-login-1");
    EXPECT_EQ(app.text("SELECT state FROM run_tasks"), "ready");
    expect_repository_whole();
}

TEST_F(RunWorkspaceCrash, KilledBetweenTheDeleteAndTheReleaseTheRunStaysDeleted) {
    auto variables = child("delete");
    variables.emplace_back("TAVRO_TEST_FAULTS", "run_commands.delete.before_release");
    ASSERT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, variables).killed());
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("resume")).passed());

    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM runs WHERE objective = 'mission'"), 0);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);
    EXPECT_EQ(app.text("PRAGMA integrity_check"), "ok");
    expect_repository_whole();
    // What the task committed is on its branch, which a release never deletes anyway.
    EXPECT_EQ(repo.git({"branch", "--list", "tavro/*"}).empty(), false);
}

TEST_F(RunWorkspaceCrash, UnkilledTheChildProvisionsAndDeletesCleanly) {
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("delete")).passed());
    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("fix-login"), std::string::npos);
    expect_repository_whole();
}

}  // namespace
}  // namespace tavro::runs::test
