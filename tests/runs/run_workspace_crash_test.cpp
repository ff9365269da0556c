// Kill -9 in the middle of workspace work, then start again in fresh processes: after a worktree
// was added and before the scheduler heard of it, and after run_delete removed the rows and before
// it released the worktree. The repository stays whole (git fsck), the user's checkout unchanged,
// and an interrupted run relaunches with its task ready to be provisioned again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// Each test starts the child action in a process of its own with run_child, lets SIGKILL end it at
// a chosen point, and mostly starts a second child in "resume" mode on the same data. Environment
// variables carry the mode, the repository and the pid file. Parent and children share the
// database and the git repository on disk and nothing in memory, so the parent opens its own
// EngineApp after its children have ended. It then compares the rows, the events, the folders and
// what git lists.
constexpr char kWorkspaceChildMode[] = "TAVRO_RUN_WORKSPACE_CHILD_MODE";
constexpr char kWorkspaceChildRepo[] = "TAVRO_RUN_WORKSPACE_CHILD_REPO";
// Names the suite and case given to TAVRO_CHILD_ACTION below, so a rename has to change both.
constexpr char kWorkspaceChildTest[] = "RunWorkspaceCrashChild.RunsOnce";
constexpr char kWorkspaceChildPidFile[] = "TAVRO_RUN_WORKSPACE_CHILD_PID_FILE";
// Compared word for word with the error in the last lease event after a restart.
constexpr char kInterrupted[] = "workspace provisioning was interrupted by an app restart";

// Provisioning goes on after the call that asked for it has answered, so the row is polled every
// 20 ms until its state is no longer "provisioning". After 30 s the text returned is no state at
// all, and a caller expecting "active" fails with a readable reason instead of hanging.
std::string settle(EngineApp& app, std::string const& lease_id) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto const state = app.text("SELECT state FROM run_workspace_leases WHERE id = '" + lease_id + "'");
        if (state != "provisioning") return state;
        std::this_thread::sleep_for(20ms);
    }
    return "still provisioning";
}

// Provisions without a setup script. A refused call is recorded as a failure but does not end the
// test, so the result is tested again before its id is read.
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
    // Without the mode variable the action is skipped, so an ordinary run of the test binary does
    // no work here.
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of RunWorkspaceCrash";
    EngineApp app;
    // Starting the engine is the real work of this mode. The command after it is one that must be
    // refused: it shows that commands are answered and adds no run, which the parent's queries
    // without a WHERE clause would trip over.
    if (std::string_view(mode) == "resume") {
        EXPECT_EQ(app.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
        return;
    }
    // Must be set in every mode but "resume", because a std::string cannot be built from a null
    // pointer; child() sets it for all of them.
    std::string const repo = std::getenv(kWorkspaceChildRepo);
    auto const run = app.resolve("run_create", {{"profileId", "p1"}, {"objective", "mission"}, {"rootPath", repo}})
                         .at("id")
                         .get<std::string>();
    auto const task = app.resolve("run_add_task",
                                  {{"runId", run}, {"title", "Fix login"}, {"brief", ""}, {"dependsOn", json::array()}})
                          .at("id")
                          .get<std::string>();
    if (std::string_view(mode) == "setup") {
        // Killed while the setup sleeps: its shell wrote the sleep's pid.
        fs::path const pid_file = std::getenv(kWorkspaceChildPidFile);
        // The shell writes its pid to a ".part" file and renames it, so the pid file is complete
        // as soon as it exists. The exec then turns the shell into the sleep under the same pid,
        // which makes the number in the file the sleep's own.
        auto const lease = app.run(
            app.engine().provision_workspace(app.app(), run, task, LeaseMode::Worktree, repo,
                                             "echo $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() +
                                                 ".part' '" + pid_file.string() + "' && exec sleep 600"));
        ASSERT_TRUE(lease) << lease.error().message;
        // If the script never writes its pid the child still kills itself after 30 s, and the
        // parent then fails on the pid it cannot read.
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ::kill(::getpid(), SIGKILL);
    }
    // With the fault after the worktree's creation set, the process dies before this expectation
    // is reached.
    EXPECT_EQ(provision_and_settle(app, run, task, repo), "active");
    if (std::string_view(mode) == "delete_committed") {
        // The query needs no WHERE: the run made above has the single lease in the database, also
        // in the second round of the delete test, as the first round's rows are gone by then. The
        // commit gets its identity on the command line and so does not depend on the machine's git
        // configuration.
        fs::path const root = app.text("SELECT root_path FROM run_workspace_leases");
        std::ofstream(root / "work.txt") << "the task's work\n";
        ::tavro::test::fixture_git(root, {"add", "work.txt"});
        ::tavro::test::fixture_git(
            root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "work"});
    }
    // Covers "delete" and "delete_committed". With the fault before the release set, the process
    // dies inside run_delete.
    if (std::string_view(mode).starts_with("delete")) {
        app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
        app.resolve("run_delete", {{"profileId", "p1"}, {"runId", run}});
    }
}

// The members are built in the order they are declared, and repo has to follow home because it is
// created inside home's root.
class RunWorkspaceCrash : public testing::Test {
protected:
    void SetUp() override {
        repo.write("README.md", "committed\n");
        head = repo.commit("first");
        // Left uncommitted on purpose: expect_repository_whole looks for exactly this edit in the
        // status, so a checkout that was reset, stashed or committed would show.
        repo.write("README.md", "the user's own edit\n");
    }
    ::tavro::test::ChildVariables child(std::string_view mode) const {
        // Builds a new list for each call. A test adds its fault to the list of the child to be
        // killed, and the "resume" child gets one without it and can run to its end.
        return {{kWorkspaceChildMode, std::string(mode)},
                {kWorkspaceChildRepo, repo.path().string()},
                {kWorkspaceChildPidFile, (home.root() / "setup.pid").string()}};
    }
    std::string worktrees() const { return repo.git({"worktree", "list", "--porcelain"}); }
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    static std::size_t count_of(std::string const& text, std::string const& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
    // After a restart the lease the killed job held is failed, with its event, the folder the job
    // had added its root; relaunched, the task provisions the next name; the delete then takes both.
    void expect_settled_relaunched_and_deleted() {
        // One more start on the same data after the "resume" child, so the failed lease also has
        // to survive a start that finds nothing left to settle.
        EngineApp app;
        auto const run = app.text("SELECT id FROM runs WHERE objective = 'mission'");
        auto const task = app.text("SELECT id FROM run_tasks");
        EXPECT_EQ(app.text("SELECT status FROM runs WHERE id = '" + run + "'"), "interrupted");
        EXPECT_EQ(app.text("SELECT state FROM run_workspace_leases"), "failed");
        auto const first = fs::path(app.text("SELECT root_path FROM run_workspace_leases"));
        // The folder's name comes from the task's title, "Fix login".
        EXPECT_EQ(first.filename(), "fix-login");
        EXPECT_TRUE(fs::exists(first / "README.md"));
        std::vector<json> events;
        for (auto const& row : app.log_rows(run)) {
            // A log row is the event's kind, a space and its JSON; "lease_state_changed " is 20
            // characters long, so the JSON starts at index 20.
            if (row.starts_with("lease_state_changed ")) events.push_back(json::parse(row.substr(20)));
        }
        // Has to stop here when there is no event, as back() on an empty vector is undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("state"), "failed");
        EXPECT_EQ(events.back().at("error"), kInterrupted);
        EXPECT_EQ(events.back().at("root_path"), first.string());
        // The newline closes the path, so a longer name with the same beginning, such as
        // "fix-login-1", would not be counted.
        EXPECT_EQ(count_of(worktrees(), first.string() + "\n"), 1U);
        expect_repository_whole();
        expect_git_names_only_rows(app);

        EXPECT_EQ(app.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}}).at("status"), "running");
        // A task must be ready before it can be provisioned, so this comes before the next lease.
        EXPECT_EQ(app.text("SELECT state FROM run_tasks"), "ready");
        EXPECT_EQ(provision_and_settle(app, run, task, repo.path().string()), "active");
        // There are two leases now, the failed one and the new one, hence the filter on the state.
        // The first folder still holds "fix-login", so the second becomes "fix-login-1".
        auto const second = fs::path(app.text("SELECT root_path FROM run_workspace_leases WHERE state = 'active'"));
        EXPECT_EQ(second.filename(), "fix-login-1");
        expect_repository_whole();

        app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
        app.resolve("run_delete", {{"profileId", "p1"}, {"runId", run}});
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
        // One search covers both worktrees, since the second name starts with the first.
        EXPECT_EQ(worktrees().find("fix-login"), std::string::npos) << worktrees();
        expect_repository_whole();
        expect_git_names_only_rows(app);
        EXPECT_FALSE(fs::exists(first.parent_path())) << "the run's folder stays";
    }
    // What git lists beside the user's checkout, each worktree and each "tavro/..." or
    // "feature/agent-..." branch, a lease's root names (RUN8/LEAF for the branch "tavro/RUN8/LEAF").
    void expect_git_names_only_rows(EngineApp& app) const {
        std::set<std::string> named_worktrees;
        std::set<std::string> named_branches;
        // A released lease no longer accounts for anything, so a worktree or branch that git still
        // lists for one is reported below.
        for (auto const& root : app.texts("SELECT root_path FROM run_workspace_leases WHERE root_path IS NOT NULL AND "
                                          "state <> 'released'")) {
            fs::path const path(root);
            // Both sides of the comparison are made canonical, so a symbolic link in the path
            // cannot make one folder look like two.
            named_worktrees.insert(fs::weakly_canonical(path).string());
            named_branches.insert("tavro/" + path.parent_path().filename().string() + "/" + path.filename().string());
        }
        auto const checkout = fs::weakly_canonical(repo.path()).string();
        std::istringstream listed(worktrees());
        for (std::string line; std::getline(listed, line);) {
            if (!line.starts_with("worktree ")) continue;
            auto const path = fs::weakly_canonical(line.substr(9)).string();
            // The check goes one way: a worktree without a row fails, a row without a worktree
            // does not.
            if (path != checkout) EXPECT_TRUE(named_worktrees.contains(path)) << "no row names the worktree " << path;
        }
        std::istringstream branches(
            repo.git({"branch", "--list", "--format=%(refname:short)", "tavro/*", "feature/agent-*"}));
        for (std::string branch; std::getline(branches, branch);)
            EXPECT_TRUE(named_branches.contains(branch)) << "no row names the branch " << branch;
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
    // Shows that the kill came after the worktree was added; a kill before it would leave nothing
    // for the restart to settle.
    EXPECT_NE(worktrees().find("fix-login"), std::string::npos);
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("resume")).passed());
    expect_settled_relaunched_and_deleted();
}

// Killed during its setup script: the script's group ends with the app, however the app ended.
TEST_F(RunWorkspaceCrash, KilledDuringTheSetupTheScriptEndsToo) {
    ASSERT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("setup")).killed());
    std::ifstream pid_file(home.root() / "setup.pid");
    int pid = 0;
    pid_file >> pid;
    // The pid stays 0 when the file is missing or unreadable. 1 is refused as well, because that
    // process does not go away.
    ASSERT_GT(pid, 1);
    auto const proc = fs::path("/proc") / std::to_string(pid);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(proc)) << "the setup's sleep outlived the app";
    EXPECT_NE(worktrees().find("fix-login"), std::string::npos);
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("resume")).passed());
    expect_settled_relaunched_and_deleted();
}

// The worktree and scratch folders of a run deleted before its release go at the next start; its
// branch only when it holds no commit found nowhere else.
TEST_F(RunWorkspaceCrash, KilledBetweenTheDeleteAndTheReleaseTheRunStaysDeleted) {
    // Both rounds use the same home and repository, so each one has to leave no row, worktree or
    // branch behind for the next.
    for (bool const committed : {false, true}) {
        SCOPED_TRACE(committed ? "a commit on the branch" : "nothing committed");
        auto variables = child(committed ? "delete_committed" : "delete");
        variables.emplace_back("TAVRO_TEST_FAULTS", "run_commands.delete.before_release");
        ASSERT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, variables).killed());
        EXPECT_NE(worktrees().find("fix-login"), std::string::npos);
        // A scratch folder of a deleted run goes as well.
        auto const scratch = home.paths().data_dir() / "run-workspaces" / "deadbeef" / "notes";
        fs::create_directories(scratch);
        EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("resume")).passed());

        // Lives only for this round, so it is closed before the next round's child opens the same
        // data.
        EngineApp app;
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM runs WHERE objective = 'mission'"), 0);
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);
        EXPECT_EQ(app.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(worktrees().find("fix-login"), std::string::npos) << worktrees();
        expect_repository_whole();
        EXPECT_FALSE(fs::exists(scratch.parent_path()));
        auto const branches = repo.git({"branch", "--list", "tavro/*"});
        if (committed) {
            EXPECT_NE(branches.find("fix-login"), std::string::npos) << "a branch with work on it was deleted";
            // The listing indents the name, so it is cut out from "tavro/" on. The branch must go
            // before the check at the end of the round, which would report it as having no lease,
            // and -D is needed because its commit is not merged.
            repo.git({"branch", "-D", branches.substr(branches.find("tavro/"))});
        } else {
            EXPECT_EQ(branches, "");
        }
        expect_git_names_only_rows(app);
    }
}

// The same child and the same delete without a fault: if this fails too, the kill is not what
// broke the other tests.
TEST_F(RunWorkspaceCrash, UnkilledTheChildProvisionsAndDeletesCleanly) {
    EXPECT_TRUE(::tavro::test::run_child(kWorkspaceChildTest, child("delete")).passed());
    EngineApp app;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("fix-login"), std::string::npos);
    expect_repository_whole();
    expect_git_names_only_rows(app);
}

}  // namespace
}  // namespace tavro::runs::test
