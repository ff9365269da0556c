// Workspaces and checks through the real scheduler: provisioning jobs with real git and a fake
// pnpm on the passed PATH, baseline and verify jobs running /bin/sh, completion gates, coverage
// gaps, and run_delete releasing a worktree lease. Every answer and event read back from the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/spawn_env.hpp"
#include "runs/run_checks.hpp"
#include "runs/run_engine_fixture.hpp"
#include "support/git_repository.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
namespace fs = std::filesystem;

// Each test gets its own temp folder, git repository and engine. The helpers send commands by name
// and read the outcome back through SQL and the run's event log. Provisioning finishes on a job
// after its call has answered, so a test has to wait with one of the settled_ helpers before it
// asserts on a lease or on what follows from it.
class RunChecksEngine : public testing::Test {
protected:
    // Some tests store an embedded PATH that outlives the fixture object, so it is reset before
    // and after each test. The commit matters too: a worktree is branched from the source's head,
    // which an empty repository lacks.
    void SetUp() override {
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.commit("first");
    }
    void TearDown() override { reset_embedded_path_for_testing(); }

    // Without an argument rootPath is sent as null, which gives a run whose checks have no folder
    // to run in unless a lease supplies one.
    std::string create(json root_path = nullptr) {
        return engine
            .resolve("run_create",
                     {{"profileId", "p1"}, {"objective", "Ship it"}, {"maxAttempts", 2}, {"rootPath", root_path}})
            .at("id")
            .get<std::string>();
    }
    // A task without dependencies starts out ready; one that names others in depends_on starts
    // pending and cannot be provisioned yet.
    std::string task(std::string const& run, std::string const& title, std::vector<std::string> depends_on = {}) {
        return engine
            .resolve("run_add_task", {{"runId", run}, {"title", title}, {"brief", ""}, {"dependsOn", depends_on}})
            .at("id")
            .get<std::string>();
    }
    std::string start_attempt(std::string const& run, std::string const& task_id) {
        return engine.resolve("run_start_attempt", {{"runId", run}, {"taskId", task_id}}).get<std::string>();
    }
    // Success here means that the lease row exists in state provisioning, not that a workspace was
    // made. A task in the wrong state is refused in this result; git and setup failures show up
    // later on the lease.
    Result<WorkspaceLease> provision(std::string const& run, std::string const& task_id, LeaseMode mode,
                                     std::optional<std::string> source, std::optional<std::string> setup = {}) {
        return engine.run(
            engine.engine().provision_workspace(engine.app(), run, task_id, mode, std::move(source), std::move(setup)));
    }
    // The lease once its job has reported back: the rows are written before their events, so this
    // waits for the lease's settled event and the task event the job appends after it.
    std::string settled_lease_state(std::string const& lease_id) {
        // Events are read per run, so the run is looked up from the lease first.
        auto const run = engine.text("SELECT run_id FROM run_workspace_leases WHERE id = '" + lease_id + "'");
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each pass reads the log again from its start with the flag cleared. A task event
            // that precedes the lease's settled event, such as the move to provisioning, therefore
            // does not end the wait.
            bool settled = false;
            for (auto const& row : engine.log_rows(run)) {
                if (row.starts_with("lease_state_changed ")) {
                    // A row is the event type, one space and the JSON payload, so the payload
                    // starts just after the first space.
                    auto const payload = json::parse(row.substr(row.find(' ') + 1));
                    settled = payload.at("lease_id") == lease_id && payload.at("state") != "provisioning";
                } else if (settled && row.starts_with("task_state_changed ")) {
                    return state_of_lease(lease_id);
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        // This text is no lease state, so a timeout fails the caller's comparison with a readable
        // message instead of hanging the test.
        return "still provisioning";
    }
    // The run's status once the job's recompute after a failed lease has moved it off "running" (that
    // comes after the task event settled_lease_state waits for), or "running" after 30 s.
    std::string settled_run_status(std::string const& run) {
        auto const query = "SELECT status FROM runs WHERE id = '" + run + "'";
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (engine.text(query) == "running" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return engine.text(query);
    }
    // The lease's root once its job has stored one.
    std::string settled_lease_root(std::string const& lease_id) {
        // A null root reads as an empty string, which the loop takes as not stored yet. The wait
        // looks at no task event, so it also suits a task that was cancelled before its job
        // finished.
        auto const query = "SELECT COALESCE(root_path, '') FROM run_workspace_leases WHERE id = '" + lease_id + "'";
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (engine.text(query).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return engine.text(query);
    }
    std::string state_of_lease(std::string const& lease_id) {
        return engine.text("SELECT state FROM run_workspace_leases WHERE id = '" + lease_id + "'");
    }
    std::string state_of(std::string const& task_id) {
        return engine.text("SELECT state FROM run_tasks WHERE id = '" + task_id + "'");
    }
    // All the checks go in one command, and the answer is an array in which each declared check
    // has its id. They start unapproved.
    json declare(std::string const& run, json checks) {
        return engine.resolve("run_declare_checks", {{"runId", run}, {"checks", std::move(checks)}});
    }
    // Baseline and verify run approved checks, so a test that wants a command executed needs both
    // steps. One check is declared, hence index 0 of the answer.
    std::string declare_approved(std::string const& run, std::string const& name, std::string const& command) {
        auto const id =
            declare(run, json::array({{{"name", name}, {"command", command}}}))[0].at("id").get<std::string>();
        engine.resolve("run_approve_check", {{"checkId", id}});
        return id;
    }
    // Rows of the log whose type is `type`, as "type payload".
    std::vector<std::string> rows_of(std::string const& run, std::string_view type) {
        std::vector<std::string> rows;
        for (auto const& row : engine.log_rows(run)) {
            // The added space makes the whole type match, so an event type that merely begins with
            // the same letters is not picked up.
            if (row.starts_with(std::string(type) + " ")) rows.push_back(row);
        }
        return rows;
    }
    // Cuts the type and the space off each row before parsing. For check_declared, 14 characters
    // long, the JSON starts at index 15.
    json payloads_of(std::string const& run, std::string_view type) {
        auto payloads = json::array();
        for (auto const& row : rows_of(run, type))
            payloads.push_back(json::parse(row.substr(type.size() + 1)));
        return payloads;
    }
    // Stores one open finding with a single piece of evidence, which is enough to lift the "no
    // finding with evidence" blocker. The id comes from the task id, so a second call for the same
    // task would repeat it.
    void evidence_for(std::string const& run, std::string const& task_id) {
        engine.resolve(
            "run_record_finding",
            {{"finding",
              {{"id", "finding-" + task_id},
               {"run_id", run},
               {"task_id", task_id},
               {"attempt_id", nullptr},
               {"claim", "done"},
               {"confidence", "verified"},
               {"evidence", json::array({{{"kind", "command_result"}, {"reference", "make"}, {"excerpt", nullptr}}})},
               {"proposed_artifact", nullptr},
               {"needs_approval", false},
               {"status", "open"},
               {"created_at", 1},
               {"updated_at", 1}}}});
    }
    // A folder on the embedded PATH with a fake pnpm that notes where it ran and exits `code`.
    void fake_pnpm(int code) {
        auto const bin = home.root() / "fake-bin";
        fs::create_directories(bin);
        // The script writes to a relative path, so ran-here.txt lands in whatever folder the setup
        // was started in and holds that folder's name.
        std::ofstream(bin / "pnpm") << "#!/bin/sh\npwd > ran-here.txt\necho \"pnpm $*\"\nexit " << code << "\n";
        fs::permissions(bin / "pnpm", fs::perms::owner_all);
        // The fake folder comes first so that its pnpm wins over an installed one; the system
        // folders stay for sh and the other tools. A failed ASSERT here leaves this helper but not
        // the test that called it.
        ASSERT_TRUE(store_embedded_path(bin.string() + ":/usr/bin:/bin"));
    }

    ::tavro::test::TempAppData home;
    ::tavro::test::GitRepository repo = ::tavro::test::GitRepository::init(home.root() / "repo");
    // Members are destroyed in reverse order, so the engine goes before the repository and the
    // temp folder it works in. Keep it declared last.
    EngineApp engine;
};

TEST_F(RunChecksEngine, AWorktreeIsProvisioningThenActiveAndTheTaskReadyAgain) {
    auto const run = create(repo.path().string());
    auto const t = task(run, "Fix login");
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease) << lease.error().message;
    // The answer shows the row as it was before the job did anything: no root is known yet, and it
    // stays null until the job stores one.
    EXPECT_EQ(lease->state, "provisioning");
    EXPECT_EQ(lease->root_path, std::nullopt);

    EXPECT_EQ(settled_lease_state(lease->id), "active");
    EXPECT_EQ(state_of(t), "ready");
    auto const root = engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + lease->id + "'");
    // The folder is built from the first eight characters of the run id and the slug of the task
    // title, so "Fix login" becomes fix-login. The branch name below uses the same two parts.
    EXPECT_EQ(fs::path(root), engine.paths.data_dir() / "run-workspaces" / run.substr(0, 8) / "fix-login");
    EXPECT_TRUE(fs::exists(fs::path(root) / "README.md"));
    auto const leases = payloads_of(run, "lease_state_changed");
    ASSERT_EQ(leases.size(), 2u);
    // The full payload is compared as text, so a field that is left out instead of sent as null,
    // or an extra one, fails the test.
    EXPECT_EQ(leases[0].dump(), json({{"base_revision", nullptr},
                                      {"branch_name", nullptr},
                                      {"error", nullptr},
                                      {"lease_id", lease->id},
                                      {"root_path", nullptr},
                                      {"setup_exit_code", nullptr},
                                      {"state", "provisioning"},
                                      {"uncommitted_warning", nullptr}})
                                    .dump());
    EXPECT_EQ(leases[1].at("state"), "active");
    EXPECT_EQ(leases[1].at("branch_name"), "tavro/" + run.substr(0, 8) + "/fix-login");
    // The base revision is the commit the source repository stood at when the worktree was made.
    EXPECT_EQ(leases[1].at("base_revision"), repo.head());
    // Null means that no setup ran at all; a setup that ran and passed reports 0.
    EXPECT_EQ(leases[1].at("setup_exit_code"), nullptr);
    EXPECT_THAT(payloads_of(run, "task_state_changed"),
                ElementsAre(json{{"state", "ready"}}, json{{"state", "provisioning"}}, json{{"state", "ready"}}));

    // The next attempt works in the active lease's folder.
    start_attempt(run, t);
    EXPECT_EQ(state_of(t), "running");
}

TEST_F(RunChecksEngine, ASetupExitingOneLeavesTheLeaseSetupFailedAndTheTaskReady) {
    fake_pnpm(1);
    // No setup script is passed below, so the package.json is what leads to pnpm being run. It has
    // to be committed, because a new worktree holds committed files only.
    repo.write("package.json", "{}");
    repo.commit("a package");
    auto const run = create(repo.path().string());
    auto const t = task(run, "Install");
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease);
    EXPECT_EQ(settled_lease_state(lease->id), "setup_failed");
    // A failed setup does not fail the task: the worktree exists and its root is stored, so the
    // task goes back to ready.
    EXPECT_EQ(state_of(t), "ready");
    auto const root =
        fs::path(engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + lease->id + "'"));
    std::ifstream ran(root / "ran-here.txt");
    std::string where;
    std::getline(ran, where);
    EXPECT_EQ(fs::path(where), root);
    EXPECT_EQ(payloads_of(run, "lease_state_changed").back().at("setup_exit_code"), 1);
}

TEST_F(RunChecksEngine, AnExplicitSetupRunsInTheSourceForSharedReadonly) {
    auto const run = create();
    auto const t = task(run, "Read");
    // This mode makes no copy. The script writes to a relative path, so finding shared.txt in the
    // repository proves that the setup ran in the source folder itself.
    auto const lease = provision(run, t, LeaseMode::SharedReadonly, repo.path().string(), "pwd > shared.txt");
    ASSERT_TRUE(lease);
    EXPECT_EQ(settled_lease_state(lease->id), "active");
    EXPECT_TRUE(fs::exists(repo.path() / "shared.txt"));
    EXPECT_EQ(payloads_of(run, "lease_state_changed").back().at("setup_exit_code"), 0);
}

TEST_F(RunChecksEngine, AProvisioningErrorFailsLeaseAndTaskAndAPendingTaskIsRefused) {
    // An existing folder that is no git repository, so provisioning gets past the first call and
    // fails inside the job.
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    auto const run = create();
    auto const t = task(run, "Only");
    auto const waiting = task(run, "After", {t});
    // The second task waits on the first and is pending, so the refusal comes straight back. The
    // count below shows that no lease row was written for it.
    auto const refused = provision(run, waiting, LeaseMode::Scratch, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "task must be ready before provisioning; current state is pending");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_workspace_leases"), 0);

    auto const lease = provision(run, t, LeaseMode::Worktree, plain.string());
    ASSERT_TRUE(lease);
    EXPECT_EQ(settled_lease_state(lease->id), "failed");
    // Unlike a failed setup, a failed provisioning leaves no workspace to use, so the task fails
    // together with its lease.
    EXPECT_EQ(state_of(t), "failed");
    EXPECT_EQ(payloads_of(run, "lease_state_changed").back().at("error"), "source path is not a Git repository");
    // Recomputed: the dependent task can never run, so the run settles.
    EXPECT_EQ(settled_run_status(run), "failed");
    EXPECT_EQ(state_of(waiting), "cancelled");
}

// The cancel ends the setup at once (no waiting out its sleep); the finish then meets a task that
// is cancelled already: the lease and its event are stored, the task stays cancelled.
TEST_F(RunChecksEngine, AProvisionFinishingAfterACancelLeavesTheTaskCancelledAndStoresTheLease) {
    auto const run = create();
    auto const t = task(run, "Slow");
    ::tavro::test::LogCapture logs(log::Level::Error);
    // The sleep is far longer than the 30 s the helpers wait, so a root stored within that time
    // shows that the cancel ended the setup.
    auto const lease = provision(run, t, LeaseMode::Scratch, std::nullopt, "sleep 600");
    ASSERT_TRUE(lease);
    engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    // settled_lease_state would not do here: it waits for a task event after the lease's, and the
    // finish of a cancelled task has no state change to report.
    EXPECT_EQ(settled_lease_root(lease->id).empty(), false);
    // The folder was made before its setup was stopped, so the lease is stored as setup_failed
    // with its root rather than as failed.
    EXPECT_EQ(state_of_lease(lease->id), "setup_failed");
    EXPECT_EQ(state_of(t), "cancelled");
    auto const leases = payloads_of(run, "lease_state_changed");
    EXPECT_EQ(leases.back().at("state"), "setup_failed");
    EXPECT_EQ(payloads_of(run, "task_state_changed").back().at("state"), "cancelled");
    // Meeting a task that is already cancelled is an expected outcome of the finish, so nothing
    // may be logged as an error.
    EXPECT_TRUE(logs.lines_containing("workspace provision completion failed").empty());
}

// A cancelled run whose worktree is still being added: the delete is refused while the engine
// holds the job, and once the job's finish is handled it removes the folder the job made.
TEST_F(RunChecksEngine, ADeleteBesideARunningJobIsRefusedUntilItsFinish) {
    auto const real = find_program_on_path("git", ::getenv("PATH"));
    ASSERT_TRUE(real);
    auto const folder = home.root() / "holding-git";
    fs::create_directories(folder);
    auto const in_add = home.root() / "in-add";
    auto const go = home.root() / "go";
    // For "git worktree add" the script creates in-add, waits until go exists and then runs the
    // real git with the same arguments; other commands pass straight through. It looks at the
    // first two arguments only, so a global option placed before worktree would slip past the
    // hold.
    std::ofstream(folder / "git") << "#!/bin/sh\nif [ \"$1\" = worktree ] && [ \"$2\" = add ]; then : > '"
                                  << in_add.string() << "'; while [ ! -e '" << go.string()
                                  << "' ]; do sleep 0.05; done; fi\nexec " << real->string() << " \"$@\"\n";
    fs::permissions(folder / "git", fs::perms::owner_all);
    ASSERT_TRUE(store_embedded_path(folder.string()));

    auto const run = create(repo.path().string());
    auto const t = task(run, "Held");
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease);
    // This one deadline covers both the wait for the script and the delete loop further down, so
    // together they have 30 s.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(in_add) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // From here on the job is known to be inside the add, so the cancel and the delete below
    // really meet a running job.
    ASSERT_TRUE(fs::exists(in_add));
    engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    // The run is cancelled by now, yet the delete is still refused as active because the engine
    // holds the job. The row count confirms that the refused delete removed nothing.
    EXPECT_EQ(engine.reject("run_delete", {{"profileId", "p1"}, {"runId", run}}), "active runs cannot be deleted");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM runs WHERE id = '" + run + "'"), 1);

    // Creating the file is the signal; its content does not matter.
    std::ofstream(go) << "";
    auto const root = fs::path(settled_lease_root(lease->id));
    ASSERT_FALSE(root.empty());
    bool deleted = false;
    while (!deleted && std::chrono::steady_clock::now() < deadline) {
        // The root can be stored a moment before the engine has let go of the job, so a refusal is
        // retried until the deadline. start is used because resolve expects success.
        deleted = engine.start("run_delete", {{"profileId", "p1"}, {"runId", run}}).get().resolved();
        if (!deleted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(root));
    // The folder being gone is not enough: git keeps its own list of worktrees, and the entry must
    // have left that as well.
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(root.filename().string()), std::string::npos);
}

TEST_F(RunChecksEngine, ReleasingALeaseStampsItAndAnUnknownOneIsNoRow) {
    auto const run = create();
    auto const t = task(run, "Scratch");
    auto const lease = provision(run, t, LeaseMode::Scratch, std::nullopt);
    ASSERT_TRUE(lease);
    EXPECT_EQ(settled_lease_state(lease->id), "active");
    auto const released = engine.run(engine.engine().release_lease(engine.app(), lease->id));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->state, "released");
    EXPECT_TRUE(released->released_at);
    EXPECT_EQ(payloads_of(run, "lease_state_changed").back().at("state"), "released");
    auto const unknown = engine.run(engine.engine().release_lease(engine.app(), "no-such-lease"));
    ASSERT_FALSE(unknown);
    // An unknown id gets the database's own message for a missing row, as approving an unknown
    // check does.
    EXPECT_EQ(unknown.error().message, "Query returned no rows");
}

// A declaration is one command: a bad check refuses all of it, the good ones before it included.
TEST_F(RunChecksEngine, DeclaringChecksStopsAtTheFirstBadOneAndKeepsNoneOfThem) {
    EXPECT_EQ(engine.reject("run_declare_checks", {{"runId", "none"}, {"checks", json::array()}}), "run not found");
    auto const run = create();
    // An empty list is accepted for a run that exists, while the same list was refused above for
    // one that does not.
    EXPECT_EQ(declare(run, json::array()), json::array());
    // The first check is valid and the second has a name of three spaces, which counts as empty.
    // The checks for rows and events further down show that the valid one was not kept either.
    EXPECT_EQ(
        engine.reject("run_declare_checks",
                      {{"runId", run},
                       {"checks", {{{"name", "a"}, {"command", "true"}}, {{"name", "   "}, {"command", "true"}}}}}),
        "check name must not be empty");
    EXPECT_EQ(engine.reject("run_declare_checks", {{"runId", run}, {"checks", {{{"name", "x"}, {"command", "  "}}}}}),
              "check x command must not be empty");
    EXPECT_EQ(payloads_of(run, "check_declared").size(), 0u);
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_checks"), 0);
    declare(run, json::array({{{"name", "a"}, {"command", "true"}}}));
    auto const declared = payloads_of(run, "check_declared");
    ASSERT_EQ(declared.size(), 1u);
    EXPECT_EQ(declared[0].at("name"), "a");
    EXPECT_EQ(declared[0].at("approved"), false);
    EXPECT_EQ(engine.reject("run_approve_check", {{"checkId", "none"}}), "Query returned no rows");
    auto const id = declared[0].at("check_id").get<std::string>();
    EXPECT_EQ(engine.resolve("run_approve_check", {{"checkId", id}}).at("approved"), true);
    // Approving twice is accepted and answers the same, but each call appends its own event, hence
    // the two rows below.
    EXPECT_EQ(engine.resolve("run_approve_check", {{"checkId", id}}).at("approved"), true);
    EXPECT_EQ(rows_of(run, "check_approved").size(), 2u);
}

TEST_F(RunChecksEngine, ABaselineMarksWhatAlreadyFailsAndTheGapsNameWhatWasNotRun) {
    auto const run = create(repo.path().string());
    declare_approved(run, "lint", "exit 1");
    declare_approved(run, "test", "echo fine");
    // Left unapproved on purpose: it becomes a coverage gap, and its sleep would hold the baseline
    // up for 100 s if it were run.
    declare(run, json::array({{{"name", "slow"}, {"command", "sleep 100"}}}));
    auto const results = engine.resolve("run_baseline", {{"runId", run}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].at("kind"), "baseline");
    EXPECT_EQ(results[0].at("exit_code"), 1);
    // In a baseline a non-zero exit marks the failure as one that was there before any task's
    // work; "test" exits 0 and is not marked.
    EXPECT_EQ(results[0].at("pre_existing_failure"), true);
    EXPECT_EQ(results[0].at("task_id"), nullptr);
    EXPECT_EQ(results[1].at("exit_code"), 0);
    EXPECT_EQ(results[1].at("pre_existing_failure"), false);
    EXPECT_EQ(results[1].at("output_tail"), "fine\n");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_check_results"), 2);
    EXPECT_EQ(rows_of(run, "check_result_recorded").size(), 2u);
    auto const gaps = payloads_of(run, "coverage_gap_recorded");
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].at("kind"), "check_unapproved");
    EXPECT_EQ(gaps[0].at("subject"), "slow");
    EXPECT_EQ(gaps[0].at("detail"), "check was declared but not approved for baseline execution");

    // Fixed since: the newest baseline decides.
    engine.db->execute("UPDATE run_checks SET command = 'true' WHERE name = 'lint'").value();
    EXPECT_EQ(engine.resolve("run_baseline", {{"runId", run}})[0].at("pre_existing_failure"), false);
    EXPECT_EQ(engine.reject("run_baseline", {{"runId", "none"}}), "run not found");
}

TEST_F(RunChecksEngine, WithoutARootChecksAreGapsAndVerifyStillHandsTheTaskToReview) {
    auto const run = create();
    declare_approved(run, "test", "true");
    // The check is approved, but there is no folder to run it in, so the answer is an empty list
    // plus a gap event rather than an error.
    EXPECT_EQ(engine.resolve("run_baseline", {{"runId", run}}), json::array());
    auto const t = task(run, "Work");
    EXPECT_EQ(engine.reject("run_verify_task", {{"runId", run}, {"taskId", t}}),
              "task must be running or verifying; current state is ready");
    start_attempt(run, t);
    EXPECT_EQ(engine.resolve("run_verify_task", {{"runId", run}, {"taskId", t}}), json::array());
    // With no check run at all the task still moves on to review, and the gap event tells that
    // nothing was verified.
    EXPECT_EQ(state_of(t), "review");
    auto const gaps = payloads_of(run, "coverage_gap_recorded");
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].at("detail"), "run has no root path for check execution");
    EXPECT_EQ(gaps[0].at("kind"), "not_provisioned");
    EXPECT_EQ(gaps[1].at("detail"), "task has no active workspace or run root");
    EXPECT_EQ(gaps[1].at("kind"), "not_provisioned");
    // The baseline's gap belongs to the run alone; the one from verify carries the task id, so
    // exactly one of the two rows matches.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_coverage_gaps WHERE task_id IS NOT NULL"), 1);
    EXPECT_EQ(engine.reject("run_verify_task", {{"runId", run}, {"taskId", t}}),
              "task must be running or verifying; current state is review");
}

TEST_F(RunChecksEngine, VerifyRunsInTheLeaseAndCompletionAppliesTheGates) {
    auto const run = create(repo.path().string());
    // The path is relative, so the exit code tells which folder the check ran in.
    auto const check = declare_approved(run, "build", "test -f marker.txt");
    auto const t = task(run, "Build");
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease);
    ASSERT_EQ(settled_lease_state(lease->id), "active");
    start_attempt(run, t);
    EXPECT_EQ(engine.reject("run_complete_task", {{"runId", run}, {"taskId", t}}),
              "task must be in review; current state is running");

    // The marker is only in the user's checkout: the check runs in the worktree and fails.
    std::ofstream(repo.path() / "marker.txt") << "x";
    auto const verified = engine.resolve("run_verify_task", {{"runId", run}, {"taskId", t}});
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].at("kind"), "verify");
    EXPECT_EQ(verified[0].at("exit_code"), 1);
    // No baseline was taken for this check, so its failure counts against the task and appears
    // below as regressed.
    EXPECT_EQ(verified[0].at("pre_existing_failure"), false);
    EXPECT_EQ(verified[0].at("task_id"), t);
    EXPECT_EQ(state_of(t), "review");
    // A blocked completion is an ordinary answer that lists the blockers, not an error. The same
    // list is logged, and the task stays in review.
    EXPECT_EQ(engine.resolve("run_complete_task", {{"runId", run}, {"taskId", t}}),
              json({"no finding with evidence", "check build regressed"}));
    EXPECT_EQ(payloads_of(run, "task_completion_rejected").back(),
              json({{"blockers", {"no finding with evidence", "check build regressed"}}}));
    EXPECT_EQ(state_of(t), "review");

    evidence_for(run, t);
    auto const root = engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + lease->id + "'");
    // The marker need not be committed, because the check looks at the files in the worktree as
    // they are.
    std::ofstream(fs::path(root) / "marker.txt") << "x";
    // Back to running for a second attempt at the gate.
    engine.db->execute("UPDATE run_tasks SET state = 'running' WHERE id = ?1", t).value();
    EXPECT_EQ(engine.resolve("run_verify_task", {{"runId", run}, {"taskId", t}})[0].at("exit_code"), 0);
    EXPECT_EQ(engine.resolve("run_complete_task", {{"runId", run}, {"taskId", t}}), json::array());
    EXPECT_EQ(state_of(t), "done");
    // The run's only task is done, so the run completes with it.
    EXPECT_EQ(engine.text("SELECT status FROM runs WHERE id = '" + run + "'"), "completed");
    // The second verify adds a row and leaves the failed one in place; the gate passes because it
    // goes by the newest.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_check_results WHERE check_id = '" + check + "'"), 2);
}

// The cancel ends the running check at once (not after its sleep) and the next one never starts.
TEST_F(RunChecksEngine, ATaskCancelledDuringItsVerifyStaysCancelled) {
    auto const run = create(repo.path().string());
    declare_approved(run, "slow", "sleep 600");
    declare_approved(run, "after", "true");
    auto const t = task(run, "Work");
    start_attempt(run, t);
    // The answer comes when the checks have ended, so the command is started without waiting for
    // it and can be cancelled meanwhile.
    auto verifying = engine.start("run_verify_task", {{"runId", run}, {"taskId", t}});
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the task is verifying, so that the cancel does not arrive before the command has
    // taken hold of it.
    while (state_of(t) != "verifying" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    // Ten seconds against a sleep of 600 shows that the cancel ended the check.
    ASSERT_EQ(verifying.wait_for(10s), std::future_status::ready) << "the check outlived the cancel";
    auto const answer = verifying.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // One result for two approved checks: the stopped one is reported, and "after" was not
    // started.
    ASSERT_EQ(answer.value().size(), 1u);
    EXPECT_EQ(answer.value()[0].at("exit_code"), -1);
    EXPECT_TRUE(answer.value()[0].at("output_tail").get<std::string>().ends_with(kSetupStoppedNote));
    // The verify finishes after the cancel and must not move the task on to review.
    EXPECT_EQ(state_of(t), "cancelled");
    EXPECT_EQ(rows_of(run, "check_result_recorded").size(), 1u);
}

// Quitting ends a setup at once: the job reports back a stopped setup instead of holding the
// blocking pool (and the exit) until its limit.
TEST_F(RunChecksEngine, TheExitStopsARunningSetupAtOnce) {
    auto const run = create();
    auto const t = task(run, "Slow");
    auto const lease = provision(run, t, LeaseMode::Scratch, std::nullopt, "sleep 600");
    ASSERT_TRUE(lease);
    // Gives the job a moment to get the setup running, so that the exit has a process to stop.
    std::this_thread::sleep_for(200ms);
    auto const started = std::chrono::steady_clock::now();
    engine.engine().stop_jobs_for_exit();
    EXPECT_EQ(settled_lease_state(lease->id), "setup_failed");
    // The bound is the pipe drain limit plus 3 s of slack for the polling and the database, far
    // below the 600 s of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPipeDrainLimit + 3s);
    auto const payloads = payloads_of(run, "lease_state_changed");
    EXPECT_EQ(payloads.back().at("setup_exit_code"), -1);
}

TEST_F(RunChecksEngine, GatesTakeTheNewestResultOfThisTaskAndABaselineFailureNeverBlocks) {
    auto const run = create(repo.path().string());
    auto const a = declare_approved(run, "a", "true");
    auto const b = declare_approved(run, "b", "true");
    auto const c = declare_approved(run, "c", "true");
    auto const d = declare_approved(run, "d", "true");
    auto const t = task(run, "Mine");
    auto const other = task(run, "Other");
    // Writes result rows directly so that the test chooses ids and times, which decide what counts
    // as newest. An empty optional is stored as null: no task for a baseline, no exit code.
    auto const insert = [&](std::string const& id, std::string const& check, std::optional<std::string> task_id,
                            std::string const& kind, std::optional<int> exit_code, bool pre_existing,
                            std::int64_t created_at) {
        engine.db
            ->execute(
                "INSERT INTO run_check_results (id, check_id, task_id, attempt_id, kind, exit_code, duration_ms, "
                "output_tail, pre_existing_failure, created_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, 0, '', ?6, ?7)",
                id, check, task_id, kind, exit_code, pre_existing, created_at)
            .value();
    };
    // a: a failure then a pass at the same time; the larger id is the newer one.
    insert("r-a1", a, t, "verify", 1, false, 10);
    insert("r-a2", a, t, "verify", 0, false, 10);
    // b: passed only for the other task.
    insert("r-b1", b, other, "verify", 0, false, 10);
    // c: timed out (-1) now, an older baseline failure that a later baseline pass replaced.
    insert("r-c1", c, std::nullopt, "baseline", 1, true, 5);
    insert("r-c2", c, std::nullopt, "baseline", 0, false, 6);
    insert("r-c3", c, t, "verify", -1, false, 10);
    // d: failed at the baseline, never verified.
    insert("r-d1", d, std::nullopt, "baseline", 2, true, 5);

    auto const approved = approved_checks(must(list_checks(*engine.db, run)));
    auto const gates = must(completion_gates(*engine.db, t, approved));
    // A gate holds the check's name, the exit code of this task's newest verify, and whether the
    // newest baseline failed. For c the baseline pass at time 6 replaces the failure at 5, giving
    // -1 and false; b has no verify of this task, so its code is empty.
    EXPECT_THAT(gates, ElementsAre(CheckGate{"a", 0, false}, CheckGate{"b", std::nullopt, false},
                                   CheckGate{"c", -1, false}, CheckGate{"d", std::nullopt, true}));
    // Check d was not verified either, yet it raises no blocker because it already failed at the
    // baseline. The -1 of c counts as a regression like any other non-zero exit.
    EXPECT_THAT(completion_blockers(false, gates),
                ElementsAre("no finding with evidence", "check b not verified", "check c regressed"));
    EXPECT_THAT(completion_blockers(true, {}), testing::IsEmpty());
}

// The worktree, its branch and the scratch folder go with the run; a branch holding a commit found
// nowhere else stays, named in a warning (the run's events went with it).
TEST_F(RunChecksEngine, DeletingASettledRunRemovesItsWorktreeBranchAndScratchFolder) {
    // Both rounds share one engine and repository. Each makes a new run and must leave no run
    // behind, since the count at the end covers the whole table.
    for (bool const committed : {false, true}) {
        SCOPED_TRACE(committed ? "an unpushed commit" : "nothing committed");
        auto const run = create(repo.path().string());
        auto const t = task(run, "Fix login");
        auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
        ASSERT_TRUE(lease);
        ASSERT_EQ(settled_lease_state(lease->id), "active");
        auto const scratch = provision(run, task(run, "Notes"), LeaseMode::Scratch, std::nullopt);
        ASSERT_TRUE(scratch);
        ASSERT_EQ(settled_lease_state(scratch->id), "active");
        auto const root =
            fs::path(engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + lease->id + "'"));
        auto const scratch_root =
            fs::path(engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + scratch->id + "'"));
        std::ofstream(scratch_root / "notes.txt") << "scratch";
        if (committed) {
            // The commit is reachable from the lease's branch alone, so deleting that branch would
            // lose it. The identity is passed on the command line, so the commit needs no git
            // configuration.
            std::ofstream(root / "work.txt") << "work";
            ::tavro::test::fixture_git(root, {"add", "work.txt"});
            ::tavro::test::fixture_git(
                root, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "work"});
        }
        auto const branch = "tavro/" + run.substr(0, 8) + "/fix-login";
        // A delete is refused while a run is active, so the run is cancelled first.
        engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
        ::tavro::test::LogCapture logs(log::Level::Warn);
        EXPECT_EQ(engine.resolve("run_delete", {{"profileId", "p1"}, {"runId", run}}), nullptr);
        EXPECT_FALSE(fs::exists(root));
        EXPECT_FALSE(fs::exists(scratch_root));
        // The parent is the folder named after the run, which must not be left behind empty.
        EXPECT_FALSE(fs::exists(root.parent_path()));
        EXPECT_EQ(repo.has_branch(branch), committed);
        EXPECT_EQ(logs.lines_containing("branch " + branch + " kept").size(), committed ? 1u : 0u);
        EXPECT_EQ(engine.count("SELECT COUNT(*) FROM runs"), 0);
        // Whichever way the branch went, the user's own checkout must show no change.
        EXPECT_EQ(repo.status(), "");
    }
}

// A provisioning finish that cannot be stored (here a failure inside its transaction) leaves no
// row naming what its job made: the worktree and its branch go.
TEST_F(RunChecksEngine, AFinishThatCannotBeStoredRemovesWhatItsJobMade) {
    auto const run = create(repo.path().string());
    auto const t = task(run, "Fix login");
    ::tavro::test::LogCapture logs(log::Level::Warn);
    ::setenv("TAVRO_TEST_FAULTS", "run_scheduler.finish_provision.after_write=fail", 1);
    // The call still succeeds, because the fault sits in the finish, which runs later on the job.
    // The variable has to stay set until the warning below shows that the finish has met it.
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease);
    EXPECT_TRUE(logs.wait_for("workspace provision completion failed"));
    ::unsetenv("TAVRO_TEST_FAULTS");
    // The path is put together by hand, since the rolled back finish leaves no row to read it
    // from.
    auto const root = engine.paths.data_dir() / "run-workspaces" / run.substr(0, 8) / "fix-login";
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    // The warning does not prove that the clean-up is over, so both the folder and the branch are
    // polled until they are gone.
    while ((fs::exists(root) || repo.has_branch("tavro/" + run.substr(0, 8) + "/fix-login")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(repo.has_branch("tavro/" + run.substr(0, 8) + "/fix-login"));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("fix-login"), std::string::npos);
    // The lease row itself may remain; what counts is that it names no folder.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_workspace_leases WHERE root_path IS NOT NULL"), 0);
}

TEST_F(RunChecksEngine, ALockedWorktreeIsOneWarningAndTheRunIsStillDeleted) {
    auto const run = create(repo.path().string());
    auto const t = task(run, "Locked");
    auto const lease = provision(run, t, LeaseMode::Worktree, repo.path().string());
    ASSERT_TRUE(lease);
    ASSERT_EQ(settled_lease_state(lease->id), "active");
    auto const root =
        fs::path(engine.text("SELECT root_path FROM run_workspace_leases WHERE id = '" + lease->id + "'"));
    // Git refuses to remove a locked worktree unless it is forced twice, which makes the release
    // fail during the delete.
    repo.git({"worktree", "lock", root.string()});
    engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    ::tavro::test::LogCapture logs(log::Level::Warn);
    EXPECT_EQ(engine.resolve("run_delete", {{"profileId", "p1"}, {"runId", run}}), nullptr);
    // The failed release is logged once and does not stop the delete: the run's row goes while the
    // locked folder stays on disk.
    EXPECT_EQ(logs.lines_containing("was not released while deleting its run").size(), 1u);
    EXPECT_TRUE(fs::exists(root));
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM runs"), 0);
}

}  // namespace
}  // namespace tavro::runs::test
