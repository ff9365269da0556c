// The run event log: numbering under concurrent appends, duplicates, and the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "runs/run_store_fixture.hpp"

namespace tavro::runs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Kind = AppendOutcome::Kind;

// Fills the fields these tests don't vary with fixed values, so a caller passes just the ids that
// matter. An omitted attempt or provider event id stays nullopt rather than becoming an empty
// text, a difference the provider event test depends on.
NewRunEvent make_event(std::string id, std::string run_id, std::optional<std::string> attempt_id = std::nullopt,
                       std::optional<std::string> provider_event_id = std::nullopt) {
    NewRunEvent event;
    event.id = std::move(id);
    event.run_id = std::move(run_id);
    event.attempt_id = std::move(attempt_id);
    event.provider_event_id = std::move(provider_event_id);
    event.event_type = RunEventType::TaskAdded;
    event.payload_json = R"({"task_id":"t1"})";
    event.created_at = 42;
    return event;
}

// Builds a whole outcome, so one EXPECT_EQ checks the kind and the number together.
AppendOutcome inserted(std::int64_t sequence) { return AppendOutcome{.kind = Kind::Inserted, .sequence = sequence}; }
// Leaves sequence at its default, since a duplicate is given no number.
AppendOutcome const kDuplicate{.kind = Kind::Duplicate};

std::vector<std::int64_t> sequences(std::vector<RunEvent> const& events) {
    std::vector<std::int64_t> out;
    for (auto const& event : events)
        out.push_back(event.sequence);
    return out;
}

class RunEventLogTest : public RunStoreTest {
protected:
    // The order follows the references: attempt a1 needs task t1, which needs run r1. r2 gets no
    // task; it is there to show that numbering and listing are kept apart by run.
    void SetUp() override {
        seed_run("r1");
        seed_run("r2");
        seed_task("t1", "r1");
        must(insert_attempt(db, make_attempt("a1", "t1", 1, 10)));
    }
};

TEST_F(RunEventLogTest, TwoConnectionsOnTwoThreadsNumberOneRunsLogWithoutGapOrRepeat) {
    constexpr int kPerThread = 150;
    // Runs on a worker thread and hands a failure back through error, because a fatal assertion in
    // here would leave just this lambda and not the test. The main thread checks the text after
    // joining.
    auto append_many = [this](std::string prefix, std::vector<std::int64_t>& got, std::string& error) {
        // Each thread opens its own connection instead of sharing the fixture's db, so the two
        // writers really compete for the next number.
        auto connection = connect();
        for (int i = 0; i < kPerThread; ++i) {
            // The prefix keeps the ids of the two threads apart (x0 to x149, y0 to y149), so no
            // append may come back as a duplicate.
            auto outcome = append_event(connection, make_event(prefix + std::to_string(i), "r1"));
            if (!outcome || outcome->kind != Kind::Inserted) {
                error = outcome ? "duplicate" : outcome.error().message;
                return;
            }
            got.push_back(outcome->sequence);
        }
    };
    std::vector<std::int64_t> first, second;
    std::string first_error, second_error;
    // std::thread copies its arguments, so std::ref is needed for the lambda to fill these very
    // vectors and strings.
    std::thread one(append_many, "x", std::ref(first), std::ref(first_error));
    std::thread two(append_many, "y", std::ref(second), std::ref(second_error));
    // Both joins must come before any read of the results, which the threads write without a lock.
    one.join();
    two.join();
    ASSERT_EQ(first_error, "");
    ASSERT_EQ(second_error, "");

    // Merged and sorted, the 300 numbers must equal 1 to 300. A gap or a number given twice would
    // shift the rest and break the equality.
    std::vector<std::int64_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> expected(2 * kPerThread);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected);
    // The listing is compared without sorting, so it must itself return the events by rising
    // number.
    EXPECT_EQ(sequences(must(list_events(db, "r1", 0))), expected);
    // Each connection saw its own appends in rising order.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
}

TEST_F(RunEventLogTest, NumbersArePerRunAndADuplicateTakesNoNumber) {
    EXPECT_EQ(must(append_event(db, make_event("e1", "r1"))), inserted(1));
    EXPECT_EQ(must(append_event(db, make_event("e2", "r1"))), inserted(2));
    EXPECT_EQ(must(append_event(db, make_event("o1", "r2"))), inserted(1));
    // The repeated id is reported as an outcome, not an error, and uses up nothing: the next new
    // event gets 3, not 4.
    EXPECT_EQ(must(append_event(db, make_event("e1", "r1"))), kDuplicate);
    EXPECT_EQ(must(append_event(db, make_event("e3", "r1"))), inserted(3));
    // Autocommit is back on, so the duplicate path has left no transaction open on the connection.
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE run_id = 'r1'"), 3);
}

TEST_F(RunEventLogTest, TheSameProviderEventOfOneAttemptLandsOnceButWithoutAnAttemptItIsNoKey) {
    // The event ids here all differ, so the duplicate can come just from the pair of attempt and
    // provider event id. With either half null the pair is no key: e3 and e4 share prov-1 and both
    // land, as do e5 and e6 on a1.
    EXPECT_EQ(must(append_event(db, make_event("e1", "r1", "a1", "prov-1"))), inserted(1));
    EXPECT_EQ(must(append_event(db, make_event("e2", "r1", "a1", "prov-1"))), kDuplicate);
    EXPECT_EQ(must(append_event(db, make_event("e3", "r1", std::nullopt, "prov-1"))), inserted(2));
    EXPECT_EQ(must(append_event(db, make_event("e4", "r1", std::nullopt, "prov-1"))), inserted(3));
    EXPECT_EQ(must(append_event(db, make_event("e5", "r1", "a1", std::nullopt))), inserted(4));
    EXPECT_EQ(must(append_event(db, make_event("e6", "r1", "a1", std::nullopt))), inserted(5));
    EXPECT_EQ(must(append_event(db, make_event("e7", "r1"))), inserted(6));
}

TEST_F(RunEventLogTest, AnAppendForAMissingRunFailsWithTheForeignKeyErrorAndIsRolledBack) {
    auto const appended = append_event(db, make_event("e1", "ghost"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, "FOREIGN KEY constraint failed");
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(rows_in("run_events"), 0);
    // The id that failed above is free to use and the run starts at 1, so the failed append left
    // nothing behind.
    EXPECT_EQ(must(append_event(db, make_event("e1", "r1"))), inserted(1));
}

TEST_F(RunEventLogTest, APayloadThatIsNoJsonFailsInsteadOfBeingReportedAsADuplicate) {
    auto event = make_event("e1", "r1");
    event.payload_json = "";
    auto const appended = append_event(db, event);
    // The append must come back as an error. A rejected row taken for Kind::Duplicate would let
    // the caller believe that the event is already in the log.
    ASSERT_FALSE(appended);
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(rows_in("run_events"), 0);
}

TEST_F(RunEventLogTest, ListsFromAPositionInOrderWithThePayloadAsStored) {
    for (int i = 1; i <= 5; ++i)
        must(append_event(db, make_event("e" + std::to_string(i), "r1")));
    auto empty = make_event("e6", "r2");
    empty.payload_json = "{ }";
    must(append_event(db, empty));

    // The position is exclusive: 2 means after event 2, so 3 is the first one returned. A negative
    // position lists from the start, and the last number gives an empty list rather than an error.
    EXPECT_THAT(sequences(must(list_events(db, "r1", 2))), ElementsAre(3, 4, 5));
    EXPECT_THAT(sequences(must(list_events(db, "r1", -7))), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_THAT(must(list_events(db, "r1", 5)), IsEmpty());

    auto const events = must(list_events(db, "r2", 0));
    ASSERT_EQ(events.size(), 1u);
    // Reads the column directly: the blank in "{ }" is already gone in the table, so the payload
    // is normalized when written, not when listed.
    EXPECT_EQ(must(db.query_one<std::string>("SELECT payload_json FROM run_events WHERE id = 'e6'")), "{}");
    EXPECT_EQ(events[0].payload_json, "{}");
    // The payload appears as a nested object, not as a quoted text, and absent ids are written as
    // null instead of being left out.
    EXPECT_EQ(write_json(to_ordered_json(events[0])),
              R"({"id":"e6","run_id":"r2","task_id":null,"attempt_id":null,"agent_id":null,"sequence":1,)"
              R"("event_type":"task_added","payload":{},"provider_event_id":null,"created_at":42})");
}

TEST_F(RunEventLogTest, AStrangeStoredTypeOrPayloadFailsTheWholeListing) {
    must(append_event(db, make_event("e1", "r1")));
    must(append_event(db, make_event("e2", "r1")));
    // Plain SQL gets past the checks of append_event. The trailing blank alone makes the type
    // unknown, and the intact e1 isn't returned as a partial result.
    must(db.execute("UPDATE run_events SET event_type = 'run_created ' WHERE id = 'e2'"));
    auto const type = list_events(db, "r1", 0);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().message, "Invalid parameter name: invalid run event type: run_created ");

    // Sets a valid type again so that the cut-off payload is the one thing left to fail.
    must(
        db.execute("UPDATE run_events SET event_type = 'finding_status_changed', payload_json = '{\"a\":' "
                   "WHERE id = 'e2'"));
    auto const payload = list_events(db, "r1", 0);
    ASSERT_FALSE(payload);
    EXPECT_THAT(payload.error().message, testing::StartsWith("Conversion error from type Text at index: 0, "));
}

}  // namespace
}  // namespace tavro::runs::test
