// Kill -9 at every fault point a mission reaches, then start again in fresh processes: the log
// stays numbered without gaps, the database stays whole, every entry names a change that was
// stored, a run left running is interrupted once with one entry, and a relaunch picks up the
// tasks that were in flight. The killed runs are children, this test binary again over the same
// private home; the last start runs in the test's own process, as a new launch over the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/run_engine_fixture.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using nlohmann::json;

constexpr char kChildMode[] = "TAVRO_RUN_ENGINE_CHILD_MODE";
constexpr char kChildTest[] = "RunEngineCrashChild.RunsOnce";
constexpr std::int64_t kMaxAttempts = 2;

std::string id_of(json const& record) { return record.at("id").get<std::string>(); }

// The mission: a run with an agent and three tasks, a retried attempt, spend and a finding, two
// tasks left in flight; then a second run, cancelled.
void drive_mission(EngineApp& app) {
    auto const run = id_of(
        app.resolve("run_create", {{"profileId", "p1"}, {"objective", "mission"}, {"maxAttempts", kMaxAttempts}}));
    auto const agent = id_of(app.resolve("run_add_agent", {{"runId", run}, {"agentType", "claude-code"}}));
    auto const task = [&](std::string const& title, std::vector<std::string> const& depends_on) {
        return id_of(
            app.resolve("run_add_task", {{"runId", run}, {"title", title}, {"brief", ""}, {"dependsOn", depends_on}}));
    };
    auto const a = task("A", {});
    task("B", {a});
    auto const c = task("C", {});
    auto const start = [&](std::string const& task_id) {
        return app.resolve("run_start_attempt", {{"runId", run}, {"taskId", task_id}, {"agentAssignmentId", agent}})
            .get<std::string>();
    };
    auto const first = start(a);
    app.resolve("run_record_spend", {{"spend",
                                      {{"id", "spend-1"},
                                       {"run_id", run},
                                       {"task_id", a},
                                       {"attempt_id", first},
                                       {"amount_micros", 10},
                                       {"usd_micros", 10},
                                       {"asset_symbol", "USD"},
                                       {"kind", "charged"},
                                       {"source", "model"},
                                       {"payment_source", nullptr},
                                       {"input_tokens", nullptr},
                                       {"output_tokens", nullptr},
                                       {"created_at", 1}}}});
    app.resolve("run_record_finding", {{"finding",
                                        {{"id", "finding-1"},
                                         {"run_id", run},
                                         {"task_id", a},
                                         {"attempt_id", first},
                                         {"claim", "half done"},
                                         {"confidence", "asserted"},
                                         {"evidence", json::array()},
                                         {"proposed_artifact", nullptr},
                                         {"needs_approval", false},
                                         {"status", "open"},
                                         {"created_at", 1},
                                         {"updated_at", 1}}}});
    app.resolve("run_finish_attempt", {{"runId", run}, {"attemptId", first}, {"outcome", "failed"}});
    start(a);
    start(c);

    auto const other = id_of(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "other"}}));
    app.resolve("run_add_task", {{"runId", other}, {"title", "X"}, {"brief", ""}, {"dependsOn", json::array()}});
    app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", other}});
}

// Only a start of the engine (its reconciliation) and one command, answered after it.
void start_the_engine() {
    EngineApp app;
    EXPECT_EQ(app.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
}

// The child: the mission from an empty home, or a start.
TAVRO_CHILD_ACTION(RunEngineCrashChild, RunsOnce) {
    char const* mode = std::getenv(kChildMode);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of RunEngineCrash";
    if (std::string_view(mode) == "mission") {
        EngineApp app;
        drive_mission(app);
        return;
    }
    start_the_engine();
}

bool is_in_flight(std::string_view state) {
    return state == "provisioning" || state == "running" || state == "blocked" || state == "verifying" ||
           state == "review";
}

class RunEngineCrash : public testing::Test {
protected:
    // What must hold after the resumes. `entries_may_be_lost`: a resume was killed inside its own
    // reconciliation after marking runs and before announcing them, which no later start repeats.
    // A whole database and every run's log numbered 1..n.
    static void expect_whole(EngineApp& app) {
        EXPECT_EQ(app.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
        auto const numbering =
            must(app.db->query_all<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>>(
                "SELECT run_id, COUNT(*), MIN(sequence), MAX(sequence) FROM run_events GROUP BY run_id"));
        for (auto const& [run, count, low, high] : numbering) {
            EXPECT_EQ(low, 1) << run;
            EXPECT_EQ(high, count) << run;
        }
    }

    static void expect_consistent(EngineApp& app, bool entries_may_be_lost) {
        expect_whole(app);

        std::map<std::string, std::string> last_state;  // the last announced state of each task
        auto const runs = must(app.db->query_all<std::string>("SELECT id FROM runs"));
        for (auto const& run : runs) {
            // A run without tasks settles back to running at each start and is interrupted again
            // at the next one: an entry per start, each moving its time on.
            bool const has_tasks = app.count("SELECT COUNT(*) FROM run_tasks WHERE run_id = '" + run + "'") > 0;
            std::int64_t interrupted_entries = 0;
            for (auto const& event : must(list_events(*app.db, run, 0))) {
                auto const payload = json::parse(event.payload_json);
                auto const exists = [&](std::string const& sql, auto const&... args) {
                    return must(app.db->query_one<bool>(sql, args...));
                };
                std::string const what = std::string(text_of(event.event_type)) + " " + event.payload_json;
                switch (event.event_type) {
                    case RunEventType::RunCreated:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1 AND objective = ?2)", run,
                                           payload.at("objective").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::TaskAdded:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM run_tasks WHERE id = ?1 AND title = ?2)",
                                           *event.task_id, payload.at("title").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::DependencyAdded:
                        EXPECT_TRUE(
                            exists("SELECT EXISTS(SELECT 1 FROM run_task_dependencies WHERE task_id = ?1 AND "
                                   "depends_on_task_id = ?2)",
                                   *event.task_id, payload.at("depends_on_task_id").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::AssignmentAdded:
                        EXPECT_TRUE(
                            exists("SELECT EXISTS(SELECT 1 FROM run_agent_assignments WHERE id = ?1)", *event.agent_id))
                            << what;
                        break;
                    case RunEventType::AttemptStarted:
                        EXPECT_TRUE(
                            exists("SELECT EXISTS(SELECT 1 FROM run_attempts WHERE id = ?1 AND attempt_number "
                                   "= ?2)",
                                   *event.attempt_id, payload.at("attempt_number").get<std::int64_t>()))
                            << what;
                        break;
                    case RunEventType::AttemptFinished:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM run_attempts WHERE id = ?1 AND outcome = ?2)",
                                           *event.attempt_id, payload.at("outcome").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::SpendRecorded:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM run_spend WHERE id = ?1)",
                                           payload.at("spend_id").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::FindingRecorded:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM run_findings WHERE id = ?1)",
                                           payload.at("finding_id").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::RunCancelRequested:
                        EXPECT_TRUE(
                            exists("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1 AND cancel_requested = 1)", run))
                            << what;
                        break;
                    case RunEventType::RunInterrupted:
                        ++interrupted_entries;
                        EXPECT_TRUE(!has_tasks || exists("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1 AND "
                                                         "interrupted_at = ?2)",
                                                         run, payload.at("interrupted_at").get<std::int64_t>()))
                            << what;
                        break;
                    case RunEventType::RunFinalized:
                        EXPECT_TRUE(exists("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1 AND status = ?2)", run,
                                           payload.at("status").get<std::string>()))
                            << what;
                        break;
                    case RunEventType::TaskStateChanged:
                        last_state[*event.task_id] = payload.at("state").get<std::string>();
                        break;
                    default:
                        ADD_FAILURE() << "the mission appends no " << what;
                }
            }
            // A run that was running is interrupted once, with one entry.
            auto const interrupted = app.count("SELECT interrupted_at IS NOT NULL FROM runs WHERE id = '" + run + "'");
            if (!has_tasks) {
                EXPECT_LE(interrupted_entries, 2) << run;
            } else if (entries_may_be_lost) {
                EXPECT_LE(interrupted_entries, interrupted) << run;
            } else {
                EXPECT_EQ(interrupted_entries, interrupted) << run;
            }
        }
        // A move and its announcement commit together: each task is where its last announcement
        // left it, and so is each lease.
        for (auto const& [task, state] :
             must(app.db->query_all<std::tuple<std::string, std::string>>("SELECT id, state FROM run_tasks"))) {
            auto const found = last_state.find(task);
            auto const announced = found == last_state.end() ? std::string("pending") : found->second;
            EXPECT_EQ(announced, state) << task;
        }
        for (auto const& [lease, run_id, state] :
             must(app.db->query_all<std::tuple<std::string, std::string, std::string>>(
                 "SELECT id, run_id, state FROM run_workspace_leases"))) {
            std::string announced = "requested";
            for (auto const& event : must(list_events(*app.db, run_id, 0))) {
                if (event.event_type != RunEventType::LeaseStateChanged) continue;
                auto const payload = nlohmann::json::parse(event.payload_json);
                if (payload.at("lease_id") == lease) announced = payload.at("state").get<std::string>();
            }
            EXPECT_EQ(announced, state) << lease;
        }
    }

    // A relaunch of the interrupted mission readies its in-flight tasks that have attempts left,
    // and their next attempt takes the next number.
    static void expect_relaunch_resumes(EngineApp& app) {
        auto const found = must(app.db->query_optional<std::string>(
            "SELECT id FROM runs WHERE objective = 'mission' AND status = 'interrupted'"));
        if (!found) return;
        auto const& run = *found;
        auto const tasks = must(app.db->query_all<std::tuple<std::string, std::string, std::int64_t>>(
            "SELECT t.id, t.state, (SELECT COUNT(*) FROM run_attempts a WHERE a.task_id = t.id) FROM run_tasks t "
            "WHERE t.run_id = ?1",
            run));
        auto const relaunched = app.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}});
        EXPECT_EQ(relaunched.at("status"), "running");
        for (auto const& [task, state, attempts] : tasks) {
            if (!is_in_flight(state)) continue;
            auto const now = app.text("SELECT state FROM run_tasks WHERE id = '" + task + "'");
            if (attempts >= kMaxAttempts) {
                EXPECT_EQ(now, "failed") << task;
                continue;
            }
            EXPECT_EQ(now, "ready") << task;
            auto const highest =
                app.count("SELECT MAX(attempt_number) FROM run_attempts WHERE task_id = '" + task + "'");
            auto const next = app.resolve("run_start_attempt", {{"runId", run}, {"taskId", task}}).get<std::string>();
            EXPECT_EQ(app.count("SELECT attempt_number FROM run_attempts WHERE id = '" + next + "'"), highest + 1);
        }
    }
};

TEST_F(RunEngineCrash, AMissionKilledAtEveryPointResumesIntoAConsistentLog) {
    std::vector<std::string> points;
    {
        ::tavro::test::TempAppData home;
        points = ::tavro::test::trace_fault_points(kChildTest, {{kChildMode, "mission"}});
    }
    ASSERT_THAT(points, testing::IsSupersetOf({"run_event_log.before_commit", "run_scheduler.reconcile.after_updates",
                                               "run_settlement.after_write", "run_scheduler.start_attempt.after_write",
                                               "run_scheduler.request_cancel.after_write"}));
    for (auto const& point : points) {
        SCOPED_TRACE(point);
        ::tavro::test::TempAppData home;
        EXPECT_TRUE(
            ::tavro::test::run_child(kChildTest, {{kChildMode, "mission"}, {"TAVRO_TEST_FAULTS", point}}).killed());
        // The first start after it dies at the same point again when its reconciliation reaches it.
        auto const again = ::tavro::test::run_child(kChildTest, {{kChildMode, "resume"}, {"TAVRO_TEST_FAULTS", point}});
        EXPECT_TRUE(again.killed() || again.passed());
        // The start after those, in this process: nothing kills it.
        EXPECT_TRUE(::tavro::test::start_again_here(home.paths().data_dir() / database::kDbFileName, start_the_engine));
        EngineApp app;
        expect_consistent(app, again.killed() && point != "run_settlement.after_write");
        expect_relaunch_resumes(app);
        expect_whole(app);
    }
}

}  // namespace
}  // namespace tavro::runs::test
