/*
 * Checks the table that admits one run per conversation, hands each run a number, and passes
 * cancel requests on to it. A run registers under its conversation and keeps the number; release
 * removes the entry only if the number still matches. ActiveRunGuard ties that release to a scope
 * and shares ownership of the table. Sectioned runs are kept beside the entries: they can be
 * stopped through the same cancel call but do not block a registration.
 */
#include "orchestrator/active_runs.hpp"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tavro::orchestrator {
namespace {

// Counts the calls to cancel as well as keeping the flag, because a second cancel would not show
// in the flag alone. The fields are plain, which is enough while each test stays on one thread.
class FlagCancel : public CancelSender {
public:
    bool is_cancelled() const override { return cancelled; }
    void cancel() override {
        ++sets;
        cancelled = true;
    }
    bool cancelled = false;
    int sets = 0;
};

constexpr std::string_view kInProgress =
    "A response is already in progress for conversation c1. Stop it or wait for it to finish before sending another "
    "message.";

TEST(ActiveRunsTest, OneRunPerConversationUntilItsOwnReleaseRemovesIt) {
    ActiveRuns runs;
    auto const first = runs.register_session("c1", std::make_shared<FlagCancel>());
    ASSERT_TRUE(first);
    auto const refused = runs.register_session("c1", std::make_shared<FlagCancel>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kInProgress);
    auto const other = runs.register_session("c2", std::make_shared<FlagCancel>());
    ASSERT_TRUE(other);
    EXPECT_NE(*first, *other);
    EXPECT_EQ(runs.active_conversation_ids(), (std::set<std::string>{"c1", "c2"}));

    // A release with another run's number leaves the entry.
    runs.release_session("c1", *first + 100);
    EXPECT_FALSE(runs.register_session("c1", std::make_shared<FlagCancel>()));
    runs.release_session("c1", *first);
    auto const next = runs.register_session("c1", std::make_shared<FlagCancel>());
    ASSERT_TRUE(next);
    // Numbers rise across the whole table, not per conversation, so a number from an earlier run
    // cannot match a later entry.
    EXPECT_GT(*next, *other);
    // The earlier run's late release does not remove the new entry.
    runs.release_session("c1", *first);
    EXPECT_EQ(runs.active_conversation_ids().count("c1"), 1u);
}

TEST(ActiveRunsTest, AGuardReleasesItsEntryWhenTheRunThrows) {
    auto runs = std::make_shared<ActiveRuns>();
    auto run = [&runs] {
        auto const generation = runs->register_session("c1", std::make_shared<FlagCancel>());
        // Declared after the registration, so unwinding from the throw destroys the guard and
        // frees "c1".
        ActiveRunGuard guard(runs, "c1", generation.value());
        throw std::runtime_error("a fault inside execution");
    };
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_TRUE(runs->active_conversation_ids().empty());
    EXPECT_TRUE(runs->register_session("c1", std::make_shared<FlagCancel>()));
}

// As the run-time ends, a suspended run's frame is destroyed after the application state that owns
// the table: its guard still releases into a live one (AddressSanitizer fails a use after free).
TEST(ActiveRunsTest, AGuardThatOutlivesTheTablesOwnerReleasesIntoALiveTable) {
    auto owner = std::make_shared<ActiveRuns>();
    auto const generation = owner->register_session("c1", std::make_shared<FlagCancel>());
    auto guard = std::make_unique<ActiveRunGuard>(owner, "c1", generation.value());
    // A weak pointer watches the table without keeping it alive; a shared one would hide whether
    // the guard does.
    std::weak_ptr<ActiveRuns> const table = owner;
    owner.reset();
    ASSERT_FALSE(table.expired());
    EXPECT_EQ(table.lock()->active_conversation_ids(), std::set<std::string>{"c1"});
    // The guard held the last share, so the table ends with it, after the release.
    guard.reset();
    EXPECT_TRUE(table.expired());
}

TEST(ActiveRunsTest, CancelSetsTheSignalOnceAndOnlyLogsTheRest) {
    tavro::test::LogCapture log;
    ActiveRuns runs;
    runs.cancel_session("c1");  // before admission: nothing to reach
    auto signal = std::make_shared<FlagCancel>();
    ASSERT_TRUE(runs.register_session("c1", signal));
    EXPECT_FALSE(signal->cancelled) << "a cancel before admission must not reach the new run";
    runs.cancel_session("c1");
    runs.cancel_session("c1");
    // The second request finds the signal already cancelled and only writes the DEBUG line.
    EXPECT_EQ(signal->sets, 1);
    EXPECT_EQ(runs.active_conversation_ids().count("c1"), 1u) << "only the run removes its entry";
    EXPECT_THAT(
        log.lines_containing("[Orchestrator]"),
        testing::ElementsAre("WARN [Orchestrator] No active session for conversation c1",
                             "INFO [Orchestrator] Sent cancel signal for conversation c1",
                             "DEBUG [Orchestrator] Cancel re-requested for conversation c1 (already cancelling)"));
}

TEST(ActiveRunsTest, SectionedRunsDoNotBlockButAreStopped) {
    tavro::test::LogCapture log;
    ActiveRuns runs;
    auto sectioned = rlm::make_sectioned_run();
    auto const token = runs.add_sectioned_run("c1", sectioned.stop);
    // The result is dropped but the entry stays, since nothing releases it. That entry, not the
    // sectioned run, is why the last cancel for c1 still logs a sent signal.
    EXPECT_TRUE(runs.register_session("c1", std::make_shared<FlagCancel>())) << "a sectioned run takes no entry";
    EXPECT_TRUE(runs.active_conversation_ids().contains("c1"));
    auto other = rlm::make_sectioned_run();
    runs.add_sectioned_run("c2", other.stop);
    runs.cancel_session("c2");
    // A cancel reaches only the runs of its own conversation: c2 is stopped while c1 goes on.
    EXPECT_TRUE(other.stop.stopped());
    EXPECT_FALSE(sectioned.stop.stopped());
    // The token picks out this one run under its conversation, so it must be kept from
    // add_sectioned_run until the run ends.
    runs.remove_sectioned_run("c1", token);
    runs.cancel_session("c1");
    EXPECT_FALSE(sectioned.stop.stopped()) << "a removed run is out of reach";
    EXPECT_THAT(log.lines_containing("[Orchestrator]"),
                testing::ElementsAre("INFO [Orchestrator] Sent cancel signal for conversation c2",
                                     "INFO [Orchestrator] Sent cancel signal for conversation c1"));
}

}  // namespace
}  // namespace tavro::orchestrator
