// The five workspace commands as the page calls them: the system's command table behind the
// headless call path, the real scheduler, real repositories, and a git in front of the real one
// where the test needs to know whether git ran at all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/spawn_env.hpp"
#include "runs/run_engine_fixture.hpp"
#include "support/git_repository.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives the workspace commands through EngineApp and compares each answer with the lease row, the
// folders, the branches and the run's events. SetUp makes a repository with one commit and a run
// on it; a test adds tasks, provisions them and mostly waits in settled, because a provision call
// answers while its job is still at work. Only then are the root path and the final state there to
// be checked or released. The agent worktree commands need no run or lease and are checked by
// their JSON text. The embedded PATH outlives a single test, so it is reset before and after each.
class WorkspaceCommands : public testing::Test {
protected:
    void SetUp() override {
        // store_embedded_path refuses a second value, so one left by an earlier test would make
        // note_worktree_removals throw.
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.commit("first");
        // Comes after the commit, since a worktree needs a commit to start from.
        run = engine
                  .resolve("run_create",
                           {{"profileId", "p1"}, {"objective", "Ship it"}, {"rootPath", repo.path().string()}})
                  .at("id")
                  .get<std::string>();
    }
    // Runs after a failed assertion too, so the noting git does not reach the next test.
    void TearDown() override { reset_embedded_path_for_testing(); }

    // A task without dependencies can be provisioned at once; one that names an unfinished task
    // stays pending.
    std::string task(std::string const& title, std::vector<std::string> depends_on = {}) {
        return engine
            .resolve("run_add_task", {{"runId", run}, {"title", title}, {"brief", ""}, {"dependsOn", depends_on}})
            .at("id")
            .get<std::string>();
    }
    // For calls that must be accepted; tests of a refusal call engine.reject themselves. The
    // source is JSON rather than a string so that a test can pass null for it.
    json provision(std::string const& task_id, std::string const& mode, json source) {
        return engine.resolve("run_provision_workspace", {{"profileId", "p1"},
                                                          {"runId", run},
                                                          {"taskId", task_id},
                                                          {"mode", mode},
                                                          {"sourcePath", std::move(source)},
                                                          {"setupScript", nullptr}});
    }
    // The lease row once its job has reported back.
    json settled(std::string const& lease_id) {
        // Gives up after 30 s without an error of its own: the row is then returned still
        // "provisioning", and the caller's check of the state or the root fails.
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto const state = lease_column(lease_id, "state");
            if (state != "provisioning") break;
            std::this_thread::sleep_for(20ms);
        }
        return {{"state", lease_column(lease_id, "state")}, {"root_path", lease_column(lease_id, "root_path")}};
    }
    // The column goes into the SQL as it stands, so it has to be a real column name. COALESCE
    // turns NULL into an empty string, which is how a lease without a root path reads here.
    std::string lease_column(std::string const& lease_id, std::string const& column) {
        return engine.text("SELECT COALESCE(" + column + ", '') FROM run_workspace_leases WHERE id = '" + lease_id +
                           "'");
    }
    // The answer's text as the page gets it, keys in their order.
    std::string wire(std::string const& command, std::string const& root) {
        // Returns the text unparsed, because nlohmann::json sorts its keys and a parsed answer
        // could no longer show their order.
        auto const answer = engine.start(command, {{"rootPath", root}}).get();
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.json;
    }
    // A git that notes every "worktree remove" before the real one runs.
    fs::path note_worktree_removals() {
        // The script calls the real git by the path found here. Calling plain "git" could find the
        // script again and never end.
        auto const real = find_program_on_path("git", ::getenv("PATH"));
        if (!real) throw std::runtime_error("no git on PATH");
        auto const folder = home.root() / "noting-git";
        auto const marker = home.root() / "git-removed";
        fs::create_directories(folder);
        // The arguments are joined with "$*" for the search and passed on unchanged with "$@", and
        // exec hands the real git's exit status to the caller. The stream is a temporary, so the
        // file is written and closed before it is made executable and run.
        std::ofstream(folder / "git") << "#!/bin/sh\ncase \"$*\" in *\"worktree remove\"*) echo \"$*\" >> '"
                                      << marker.string() << "';; esac\nexec " << real->string() << " \"$@\"\n";
        fs::permissions(folder / "git", fs::perms::owner_all);
        if (!store_embedded_path(folder.string())) throw std::runtime_error("embedded PATH already set");
        // The marker is not created here: it appears with the first "worktree remove", so its
        // absence means that none went through this git.
        return marker;
    }

    ::tavro::test::TempAppData home;
    ::tavro::test::GitRepository repo = ::tavro::test::GitRepository::init(home.root() / "repo");
    // Declared after home and repo, so it starts when both exist and is destroyed before either of
    // them.
    EngineApp engine;
    std::string run;
};

// Another profile's run or lease is "run not found", and nothing of it changes.
TEST_F(WorkspaceCommands, AnotherProfilesRunOrLeaseIsNotFound) {
    auto const t = task("Tree");
    EXPECT_EQ(engine.reject("run_provision_workspace", {{"profileId", "p2"},
                                                        {"runId", run},
                                                        {"taskId", t},
                                                        {"mode", "worktree"},
                                                        {"sourcePath", repo.path().string()},
                                                        {"setupScript", nullptr}}),
              "run not found");
    // The refusal must come before anything is written, so not even a failed lease is left.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);
    auto const lease = provision(t, "worktree", repo.path()).at("id").get<std::string>();
    auto const root = settled(lease).at("root_path").get<std::string>();
    // Counted after the lease has settled, so that provisioning's own events do not hide one added
    // by the refused release.
    auto const events = engine.count("SELECT COUNT(*) FROM run_events");
    EXPECT_EQ(engine.reject("run_release_workspace", {{"profileId", "p2"}, {"leaseId", lease}}), "run not found");
    EXPECT_TRUE(fs::exists(root));
    EXPECT_EQ(lease_column(lease, "state"), "active");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_events"), events);
}

TEST_F(WorkspaceCommands, ProvisioningReadsTheModeAndRefusesATaskThatIsNotReady) {
    auto const first = task("First");
    // Depends on a task that has not run, which keeps it pending.
    auto const waiting = task("Waiting", {first});
    EXPECT_EQ(engine.reject("run_provision_workspace", {{"profileId", "p1"},
                                                        {"runId", run},
                                                        {"taskId", waiting},
                                                        {"mode", "worktree"},
                                                        {"sourcePath", repo.path().string()}}),
              "task must be ready before provisioning; current state is pending");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);
    // Any refusal will do, the wording is left open; what matters is that an unknown mode creates
    // no lease, as the count after it shows.
    EXPECT_NE(engine.reject("run_provision_workspace",
                            {{"profileId", "p1"}, {"runId", run}, {"taskId", first}, {"mode", "sideways"}}),
              "");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);

    auto const lease = provision(first, "worktree", repo.path());
    // The answer describes the lease before its job is done; the folder can be expected only after
    // settled.
    EXPECT_EQ(lease.at("state"), "provisioning");
    EXPECT_EQ(lease.at("mode"), "worktree");
    auto const row = settled(lease.at("id").get<std::string>());
    EXPECT_EQ(row.at("state"), "active");
    EXPECT_TRUE(fs::exists(row.at("root_path").get<std::string>()));
}

TEST_F(WorkspaceCommands, ReleasingRemovesAWorktreeFirstAndOtherModesRunNoGit) {
    // Put in place before the first lease, so that every release in this test runs with it.
    auto const marker = note_worktree_removals();
    for (std::string const mode : {"scratch", "shared_readonly", "external_read", "external_write"}) {
        SCOPED_TRACE(mode);
        auto const lease = provision(task(mode), mode, repo.path()).at("id").get<std::string>();
        auto const root = settled(lease).at("root_path").get<std::string>();
        ASSERT_FALSE(root.empty());
        auto const released = engine.resolve("run_release_workspace", {{"profileId", "p1"}, {"leaseId", lease}});
        // The release is answered when it is done: the state and the folder are checked right
        // after it, without polling.
        EXPECT_EQ(released.at("state"), "released");
        // A scratch folder is the run's own and goes; the others are the user's.
        EXPECT_EQ(fs::is_directory(root), mode != "scratch");
    }
    EXPECT_TRUE(fs::exists(repo.path() / "README.md"));
    // Has to be checked before the worktree part below, which creates the marker.
    EXPECT_FALSE(fs::exists(marker));

    auto const worktree = provision(task("Tree"), "worktree", repo.path()).at("id").get<std::string>();
    auto const root = settled(worktree).at("root_path").get<std::string>();
    ASSERT_TRUE(fs::exists(root));
    auto const released = engine.resolve("run_release_workspace", {{"profileId", "p1"}, {"leaseId", worktree}});
    EXPECT_EQ(released.at("state"), "released");
    EXPECT_FALSE(fs::exists(root));
    // Shows that the noting git is really the one being used, which gives the marker's absence
    // after the other four modes its meaning.
    EXPECT_TRUE(fs::exists(marker));

    EXPECT_EQ(engine.reject("run_release_workspace", {{"profileId", "p1"}, {"leaseId", "no-such-lease"}}),
              "Query returned no rows");
}

// A released worktree's branch goes, unless it holds a commit found nowhere else: then it stays and
// the lease's "released" event, the run's last, names it.
TEST_F(WorkspaceCommands, AReleaseKeepsABranchWithUnpushedWorkAndNamesIt) {
    for (bool const committed : {false, true}) {
        SCOPED_TRACE(committed ? "an unpushed commit" : "nothing committed");
        auto const lease =
            provision(task(committed ? "Kept" : "Gone"), "worktree", repo.path()).at("id").get<std::string>();
        auto const root = fs::path(settled(lease).at("root_path").get<std::string>());
        // Built from the first eight characters of the run's id and the last part of the root: a
        // run "1a2b3c4d-..." with a root ending in "gone" gives "tavro/1a2b3c4d/gone".
        auto const branch = "tavro/" + run.substr(0, 8) + "/" + root.filename().string();
        if (committed) {
            std::ofstream(root / "work.txt") << "work";
            ::tavro::test::fixture_git(root, {"add", "work.txt"});
            ::tavro::test::fixture_git(
                root, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "work"});
        }
        EXPECT_EQ(engine.resolve("run_release_workspace", {{"profileId", "p1"}, {"leaseId", lease}}).at("state"),
                  "released");
        EXPECT_FALSE(fs::exists(root));
        // The folder goes in both rounds; only the branch depends on the commit.
        EXPECT_EQ(repo.has_branch(branch), committed);
        auto const rows = engine.log_rows(run);
        ASSERT_FALSE(rows.empty());
        ASSERT_TRUE(rows.back().starts_with("lease_state_changed ")) << rows.back();
        // Cuts at the first space, which ends the event's kind; later spaces belong to the JSON.
        auto const last = json::parse(rows.back().substr(rows.back().find(' ') + 1));
        EXPECT_EQ(last.at("state"), "released");
        // The error field carries the note about the kept branch although the release succeeded,
        // and is null when there is nothing to tell.
        EXPECT_EQ(last.at("error"), committed
                                        ? json("branch " + branch + " kept: it holds commits that exist nowhere else")
                                        : json(nullptr));
    }
}

TEST_F(WorkspaceCommands, AWorktreeWithoutRootOrDeletedByHand) {
    auto const marker = note_worktree_removals();
    // Both tasks first: the failed lease fails its task, and a run whose tasks have all ended takes
    // no new one.
    auto const no_source = task("No source");
    auto const by_hand = task("Deleted");
    // Without a source there is no repository to add a worktree to, so the lease ends without a
    // root path.
    auto const unrooted = provision(no_source, "worktree", nullptr).at("id").get<std::string>();
    auto const before = settled(unrooted);
    ASSERT_EQ(before.at("root_path"), "");
    EXPECT_EQ(engine.reject("run_release_workspace", {{"profileId", "p1"}, {"leaseId", unrooted}}),
              "worktree lease has no provisioned root path");
    // Compared with the state read before the release, so the refusal must have left the lease as
    // it was.
    EXPECT_EQ(lease_column(unrooted, "state"), before.at("state").get<std::string>());

    auto const deleted = provision(by_hand, "worktree", repo.path()).at("id").get<std::string>();
    auto const root = settled(deleted).at("root_path").get<std::string>();
    // Removes the folder without telling git, which still has the worktree on record. The release
    // must succeed all the same, and the missing marker shows that it did not call "worktree
    // remove" for a folder that is gone.
    fs::remove_all(root);
    EXPECT_EQ(engine.resolve("run_release_workspace", {{"profileId", "p1"}, {"leaseId", deleted}}).at("state"),
              "released");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WorkspaceCommands, AgentWorktreeCommands) {
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    // A folder that is no git repository is not an error: the command resolves with null.
    EXPECT_EQ(engine.resolve("provision_agent_worktree",
                             {{"sourcePath", plain.string()}, {"conversationId", "4f6a9c21-aaaa"}, {"name", nullptr}}),
              json(nullptr));
    // A single space counts as empty, so the id is not judged by its length alone.
    EXPECT_EQ(engine.reject("provision_agent_worktree",
                            {{"sourcePath", repo.path().string()}, {"conversationId", " "}, {"name", nullptr}}),
              "invalid workspace request: conversation_id must not be empty");

    // Uses start and get instead of resolve, because the answer is compared as text below.
    auto const lease =
        engine
            .start("provision_agent_worktree",
                   {{"sourcePath", repo.path().string()}, {"conversationId", "4f6a9c21-aaaa"}, {"name", nullptr}})
            .get();
    // The conversation "4f6a9c21-aaaa" gives the name "agent-4f6a9c21", used for the folder and,
    // after "feature/", for the branch.
    auto const root = (repo.path() / ".worktrees" / "agent-4f6a9c21").string();
    // ordered_json keeps the keys as written here, so the comparison also fixes their order in the
    // answer.
    EXPECT_EQ(lease.json, nlohmann::ordered_json({{"rootPath", root},
                                                  {"baseRoot", repo.path().string()},
                                                  {"branchName", "feature/agent-4f6a9c21"},
                                                  {"name", "agent-4f6a9c21"},
                                                  {"baseRevision", repo.head()},
                                                  {"uncommittedWarning", nullptr}})
                              .dump());
    EXPECT_EQ(wire("inspect_agent_worktree", root),
              R"({"exists":true,"dirty":false,"branchName":"feature/agent-4f6a9c21"})");
    // An untracked file is enough to make the worktree dirty.
    std::ofstream(fs::path(root) / "note.txt") << "untracked";
    // A dirty worktree is not refused with an error: the command resolves, reports it as still
    // there, and leaves the file in place.
    EXPECT_EQ(wire("remove_agent_worktree", root),
              R"({"exists":true,"dirty":true,"branchName":"feature/agent-4f6a9c21"})");
    EXPECT_TRUE(fs::exists(fs::path(root) / "note.txt"));
    fs::remove(fs::path(root) / "note.txt");
    // The answer to the removal still names the branch, while an inspection afterwards finds no
    // folder and gives null for it.
    EXPECT_EQ(wire("remove_agent_worktree", root),
              R"({"exists":false,"dirty":false,"branchName":"feature/agent-4f6a9c21"})");
    EXPECT_EQ(wire("inspect_agent_worktree", root), R"({"exists":false,"dirty":false,"branchName":null})");
    // The fork's clean-up sends the lease's other keys along; they are not read.
    EXPECT_EQ(engine.resolve("remove_agent_worktree", {{"rootPath", root}, {"baseRoot", "/x"}, {"name", "n"}}),
              json({{"exists", false}, {"dirty", false}, {"branchName", nullptr}}));
    // The repository's own checkout is not under .worktrees, so it is refused even for an
    // inspection.
    EXPECT_EQ(engine.reject("inspect_agent_worktree", {{"rootPath", repo.path().string()}}),
              "refusing to manage a worktree outside the repository .worktrees directory");
}

}  // namespace
}  // namespace tavro::runs::test
