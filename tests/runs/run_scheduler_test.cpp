// The scheduler's queue and start-up: one scheduler whatever races, a full queue that makes a
// sender wait, replies lost at exit, a handler that throws, and the reconciliation of what the
// last process left running. The scheduler is held where the test needs it by an emitter that
// blocks inside a send to the windows, so nothing here waits on a clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "runs/run_engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// Records what reaches the windows; can hold the next send until released, or throw from it.
class GateEmitter final : public EventEmitter {
public:
    ~GateEmitter() override = default;

    // Arms the gate rather than blocking by itself. The flag stays up until release(), so each
    // send that arrives in the meantime is held, not just the first.
    void hold_next() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void throw_next() {
        // The flag is spent by the first send that finds it; pass() lowers it before throwing.
        std::lock_guard lock(m_mutex);
        m_throw = true;
    }
    // Blocks until a sender is held inside.
    void wait_until_held() {
        // The predicate reads m_held, so a sender that was caught before this call is noticed at
        // once and no wake-up can be missed. The calling thread blocks, so the send has to come
        // from another thread.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        // Both kinds of waiter share one condition variable: the test waiting for a held sender
        // and the sender waiting for release. Each rechecks its own flag, so waking all of them is
        // harmless.
        m_changed.notify_all();
    }
    std::vector<std::string> types() {
        // Returns a copy taken under the lock, because the scheduler may still be appending while
        // the test compares.
        std::lock_guard lock(m_mutex);
        return m_types;
    }

protected:
    // Both overrides end in pass(), so plain and ordered payloads land in one list in the order
    // they were sent. at() throws if a payload has no event_type.
    Result<void> send_to_windows(std::string_view, nlohmann::json const& payload) override {
        return pass(payload.at("event_type").get<std::string>());
    }
    Result<void> send_ordered_to_windows(std::string_view, nlohmann::ordered_json const& payload) override {
        return pass(payload.at("event_type").get<std::string>());
    }

private:
    Result<void> pass(std::string type) {
        std::unique_lock lock(m_mutex);
        // Checked before the push, so a send that throws leaves no entry in m_types. Lowering the
        // flag first lets the following send through.
        if (m_throw) {
            m_throw = false;
            throw std::runtime_error("window went away");
        }
        // Recorded before the hold, so types() already includes the event whose sender is stuck
        // below.
        m_types.push_back(std::move(type));
        if (!m_hold) return {};
        m_held = true;
        m_changed.notify_all();
        // Waiting gives up the mutex, which is what lets release(), types() and wait_until_held()
        // take it while the sender is parked here.
        m_changed.wait(lock, [&] { return !m_hold; });
        m_held = false;
        return {};
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_held = false;
    bool m_throw = false;
    std::vector<std::string> m_types;
};

class RunSchedulerTest : public testing::Test {
protected:
    // Writes through the store and not through a scheduler command, so the rows look like those of
    // an earlier process. It needs `engine` to exist, and has to run before the first command
    // starts the scheduler, or the reconciliation will not see the rows.
    void seed_run(std::string const& id, RunStatus status, std::int64_t created_at,
                  std::vector<std::pair<std::string, TaskState>> const& tasks = {}) {
        runs::Run run;
        run.id = id;
        run.objective = "left behind";
        run.status = status;
        run.created_at = run.updated_at = created_at;
        // An arbitrary marker time: the start-up test reads 77 back to show that an already
        // interrupted run keeps its first time.
        if (status == RunStatus::Interrupted) run.interrupted_at = 77;
        must(create_run(*db(), run, "p1"));
        std::int64_t order = 0;
        for (auto const& [task_id, state] : tasks) {
            Task task;
            task.id = task_id;
            task.run_id = id;
            task.title = task_id;
            task.state = state;
            // The increment comes first, so tasks follow their run one unit apart: a run seeded at
            // 40 with two tasks gives them 41 and 42.
            task.created_at = task.updated_at = created_at + ++order;
            must(add_task(*db(), task, {}));
        }
    }
    database::Db* db() { return engine->db.get(); }

    // A command of the engine's own methods on a loop of the test's thread, so the test knows
    // exactly when it has been queued (the loop has nothing left to run).
    template <class T>
    struct Pending {
        // The completion handler refers to this object, so a Pending must stay where it is until
        // finish() has returned. `outcome` is empty for as long as the command is unanswered.
        boost::asio::io_context loop;
        std::optional<Result<T>> outcome;
    };
    template <class T>
    void begin(Pending<T>& pending, boost::asio::awaitable<Result<T>> task) {
        boost::asio::co_spawn(pending.loop, std::move(task), [&pending](std::exception_ptr, Result<T> outcome) {
            pending.outcome = std::move(outcome);
        });
        // poll() runs whatever is ready and returns without blocking, so the coroutine has gone as
        // far as it can: finished, or suspended on the queue or on its reply.
        pending.loop.poll();
        // A loop that ran out of work in poll() is marked stopped, and a later run() on it would
        // return at once. Restarting makes it usable by finish() in either case.
        pending.loop.restart();
    }
    template <class T>
    Result<T> finish(Pending<T>& pending) {
        // Blocks until the coroutine completes. If it had already finished inside begin(), there
        // is nothing to run and the stored outcome is used. Call it once per Pending, since the
        // outcome is moved out.
        pending.loop.run();
        return std::move(*pending.outcome);
    }
    // Calls the engine's method directly and returns its unstarted coroutine, so begin() can run
    // it on the test's own loop and see where it suspends.
    auto engine_create(std::string objective) {
        return engine->engine().create_run(engine->app(), "p1", std::move(objective), std::nullopt, 2, std::nullopt);
    }
    // A raw command with a reply of the test's own.
    static std::pair<SchedulerCommand, ReplyReceiver<Result<runs::Run>>> raw_create(std::string objective) {
        // The reply comes as a pair: the sending half travels inside the command and the receiving
        // half goes back to the test. That separates putting a command in the queue from waiting
        // for its answer.
        auto reply = make_reply<Result<runs::Run>>();
        return {CreateRun{.profile_id = "p1",
                          .objective = std::move(objective),
                          .root_path = std::nullopt,
                          .max_attempts = 2,
                          .budget_micros = std::nullopt,
                          .reply = std::move(reply.first)},
                std::move(reply.second)};
    }

    ::tavro::test::TempAppData home;
    // The engine is given a pointer to this gate, so the gate is declared before it: members are
    // destroyed in reverse order and the engine goes first.
    GateEmitter gate;
    // Null until a test builds it, because each test picks its own queue capacity; db(),
    // seed_run() and engine_create() need it set.
    std::unique_ptr<EngineApp> engine;
};

TEST_F(RunSchedulerTest, TwoRacingFirstCommandsMakeOneSchedulerAndBothAreApplied) {
    engine = std::make_unique<EngineApp>(kSchedulerQueueCapacity, &gate);
    // Both commands are started before either result is awaited, so they can meet while no
    // scheduler exists yet.
    auto first = engine->start("run_create", {{"profileId", "p1"}, {"objective", "one"}});
    auto second = engine->start("run_create", {{"profileId", "p1"}, {"objective", "two"}});
    EXPECT_TRUE(first.get().resolved());
    EXPECT_TRUE(second.get().resolved());
    // Two resolved commands alone would not reveal a second scheduler, so the number of starts is
    // checked as well.
    EXPECT_EQ(engine->engine().schedulers_started(), 1u);
    EXPECT_EQ(engine->count("SELECT COUNT(*) FROM runs"), 2);
}

// Held inside the start-up reconciliation, the queue fills; the next sender waits and is served,
// and every queued command runs after the reconciliation (none of the new runs is interrupted).
TEST_F(RunSchedulerTest, ASenderPastCapacityWaitsUntilTheSchedulerTakesACommand) {
    engine = std::make_unique<EngineApp>(2, &gate);
    // This leftover run is what makes the start-up send an event. With nothing to interrupt, no
    // send would reach the gate and wait_until_held() would never return.
    seed_run("left", RunStatus::Running, 1, {{"t", TaskState::Running}});
    gate.hold_next();
    auto const queue = must(engine->run(engine->engine().sender(engine->app())));
    // From here the scheduler is parked before it has taken any command, so the two sends below
    // fill the capacity of 2 exactly.
    gate.wait_until_held();

    auto one = raw_create("one");
    auto two = raw_create("two");
    ASSERT_TRUE(queue.try_send(std::move(one.first)));
    ASSERT_TRUE(queue.try_send(std::move(two.first)));
    auto three = raw_create("three");
    auto const full = queue.try_send(std::move(three.first));
    // try_send() refuses at once with Busy, whereas the engine's own create below waits for room.
    // "three" is therefore never queued and must not show up in the final count.
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::Busy);

    Pending<runs::Run> waiting;
    begin(waiting, engine_create("waits"));
    EXPECT_FALSE(waiting.outcome) << "a sender past capacity was answered before the scheduler took anything";
    // Has to come before finish(): the waiting sender gets its slot only once the scheduler is
    // free to take a command.
    gate.release();
    auto const served = finish(waiting);
    ASSERT_TRUE(served) << served.error().message;
    for (auto* reply : {&one.second, &two.second}) {
        auto const answer = must(engine->run(reply->receive()));
        ASSERT_TRUE(answer) << answer.error().message;
    }
    // The three are "one", "two" and "waits". "three" was refused, and "left" was interrupted
    // before any of them was applied.
    EXPECT_EQ(engine->count("SELECT COUNT(*) FROM runs WHERE status = 'running'"), 3);
    EXPECT_EQ(engine->text("SELECT status FROM runs WHERE id = 'left'"), "interrupted");
    EXPECT_THAT(engine->log_rows("left"), ElementsAre(testing::StartsWith("run_interrupted ")));
}

TEST_F(RunSchedulerTest, AtExitAQueuedCommandIsToldItsReplyWasDroppedAndLaterOnesThatTheSchedulerStopped) {
    engine = std::make_unique<EngineApp>(kSchedulerQueueCapacity, &gate);
    seed_run("left", RunStatus::Running, 1, {{"t", TaskState::Running}});
    gate.hold_next();
    // Returns although the scheduler is about to be held in its reconciliation, so starting it
    // does not wait for that work to finish.
    must(engine->run(engine->engine().ensure_started(engine->app())));
    gate.wait_until_held();

    Pending<runs::Run> queued;
    begin(queued, engine_create("queued"));
    // Makes sure the command is still unanswered when the shutdown comes; otherwise the dropped
    // reply below would not be tested.
    ASSERT_FALSE(queued.outcome);
    // Shut down while the scheduler is still held, then release. The other way round, the
    // scheduler could apply the queued command before it learned of the exit.
    engine->engine().shut_down();
    gate.release();
    auto const dropped = finish(queued);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "run scheduler dropped create response");
    // A command sent after the stop gets another message than one that was already queued, so a
    // caller can tell the two cases apart.
    EXPECT_EQ(engine->reject("run_create", {{"profileId", "p1"}, {"objective", "late"}}), "run scheduler stopped");
    EXPECT_EQ(engine->reject("run_add_agent", {{"runId", "left"}, {"agentType", "x"}}), "run scheduler stopped");
    // Only the seeded run is there: neither the queued create nor the late one wrote a row.
    EXPECT_EQ(engine->count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(RunSchedulerTest, AHandlerThatThrowsIsAnsweredWithItsTextAndTheNextCommandIsApplied) {
    ::tavro::test::LogCapture logs;
    engine = std::make_unique<EngineApp>(kSchedulerQueueCapacity, &gate);
    // Started ahead of throw_next(), with no leftover runs, so the exception hits the create
    // command's own event and not the start-up.
    must(engine->run(engine->engine().ensure_started(engine->app())));
    gate.throw_next();
    EXPECT_EQ(engine->reject("run_create", {{"profileId", "p1"}, {"objective", "one"}}), "window went away");
    // Shows that the scheduler outlived the exception: the same queue still serves commands.
    auto const next = engine->resolve("run_create", {{"profileId", "p1"}, {"objective", "two"}});
    EXPECT_EQ(next.at("status"), "running");
    // What the thrown handler wrote before it stays.
    EXPECT_EQ(engine->count("SELECT COUNT(*) FROM runs"), 2);
    EXPECT_EQ(logs.lines_containing("[run-engine] command handler threw: window went away").size(), 1u);
}

TEST_F(RunSchedulerTest, StartUpInterruptsRunsLeftRunningInCreationOrderAndSettlesThoseWhoseWorkHadEnded) {
    engine = std::make_unique<EngineApp>(kSchedulerQueueCapacity, &gate);
    // r2 is inserted before r1 but carries the later creation time, 20 against 10, so insertion
    // order and creation order differ.
    seed_run("r2", RunStatus::Running, 20, {{"r2-t", TaskState::Running}});
    seed_run("r1", RunStatus::Running, 10, {{"r1-t", TaskState::Ready}});
    seed_run("done", RunStatus::Running, 30, {{"d1", TaskState::Done}, {"d2", TaskState::Done}});
    seed_run("before", RunStatus::Interrupted, 40, {{"b1", TaskState::Failed}, {"b2", TaskState::Pending}});
    // seed_run() adds tasks without dependencies, so the edge is written here. With b1 failed, b2
    // can never become ready, which is the stranded task the settlement has to cancel.
    must(db()->execute("INSERT INTO run_task_dependencies (task_id, depends_on_task_id) VALUES ('b2', 'b1')"));
    seed_run("settled", RunStatus::Completed, 50, {{"s1", TaskState::Done}});
    // seed_run() sets no completion time; 5 is a marker to prove that a settled run is left alone.
    must(db()->execute("UPDATE runs SET completed_at = 5 WHERE id = 'settled'"));

    // Sent before the engine exists: taken only after the reconciliation and the settlement.
    EXPECT_EQ(engine->reject("run_create", {{"profileId", "p1"}, {"objective", " "}}), "objective must not be empty");

    // All interruptions come before any settlement: three for r1, r2 and "done", then the
    // finalizing of "done", then for "before" the cancelling of b2 followed by its own finalizing.
    // "before" adds no run_interrupted and "settled" adds nothing.
    EXPECT_THAT(gate.types(), ElementsAre("run_interrupted", "run_interrupted", "run_interrupted", "run_finalized",
                                          "task_state_changed", "run_finalized"));
    for (auto const* run : {"r1", "r2"}) {
        auto const rows = engine->log_rows(run);
        ASSERT_EQ(rows.size(), 1u) << run;
        auto const at = engine->count(std::string("SELECT interrupted_at FROM runs WHERE id = '") + run + "'");
        // The logged time must equal the one stored on the run, so the expected payload is built
        // from the row itself.
        EXPECT_EQ(rows[0], "run_interrupted {\"interrupted_at\":" + std::to_string(at) + "}");
        EXPECT_EQ(engine->text(std::string("SELECT status FROM runs WHERE id = '") + run + "'"), "interrupted");
    }
    // Less or equal, because both runs may be stamped with the same time.
    EXPECT_LE(engine->count("SELECT interrupted_at FROM runs WHERE id = 'r1'"),
              engine->count("SELECT interrupted_at FROM runs WHERE id = 'r2'"));
    // Interrupting a run does not touch its tasks; r2-t keeps the state it was left in.
    EXPECT_EQ(engine->text("SELECT state FROM run_tasks WHERE id = 'r2-t'"), "running");
    EXPECT_THAT(engine->log_rows("done"),
                ElementsAre(testing::StartsWith("run_interrupted "), R"(run_finalized {"status":"completed"})"));
    // Already interrupted: no second entry, its time kept; its stranded task cancelled, then failed.
    EXPECT_THAT(
        engine->log_rows("before"),
        ElementsAre(R"(task_state_changed {"blocked_reason":"dependency did not complete: b1","state":"cancelled"})",
                    R"(run_finalized {"status":"failed"})"));
    EXPECT_EQ(engine->count("SELECT interrupted_at FROM runs WHERE id = 'before'"), 77);
    EXPECT_THAT(engine->log_rows("settled"), testing::IsEmpty());
    EXPECT_EQ(engine->count("SELECT completed_at FROM runs WHERE id = 'settled'"), 5);

    // The next start finds nothing left running.
    engine->restart();
    must(engine->run(engine->engine().ensure_started(engine->app())));
    // The refused command serves as a barrier: it is answered only after the second
    // reconciliation, so the count below cannot be read too early.
    EXPECT_EQ(engine->reject("run_create", {{"profileId", "p1"}, {"objective", " "}}), "objective must not be empty");
    // A second interruption of r1 would have added another row.
    EXPECT_EQ(engine->log_rows("r1").size(), 1u);
}

}  // namespace
}  // namespace tavro::runs::test
