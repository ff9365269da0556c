// `delete_meeting` through the command table on a real "chat.db" and a real transcript index: the
// owner check, the rows and their tombstones, the index entries, the event, and the history-sync
// lock a concurrent pull waits on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "database/history_sync_lock.hpp"
#include "meetings/meeting_fixture.hpp"
#include "search/search_fixture.hpp"
#include "search/transcript_index.hpp"
#include "support/bounded_wait.hpp"

#include <thread>

namespace tavro::meetings::test {
namespace {

using ::testing::ElementsAre;

// Polls for up to ten seconds.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000; ++i) {
        // Checked before the first sleep, so a condition that already holds costs no waiting.
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Adds a real transcript index and the history-sync lock to the meeting fixture. The index is
// opened afresh by each helper, so the tests see what the command left on disk.
class DeleteMeetingCommand : public MeetingTest {
protected:
    // Hands the command the very lock the tests hold and watch. The member below is initialized
    // before this body runs, so the pointer is already set.
    DeleteMeetingCommand() { must(states.put(sync_lock)); }

    std::int64_t count(std::string const& sql) { return scalar<std::int64_t>(sql); }
    std::vector<std::string> indexed() {
        auto index = must(search::open_transcript_db(paths.data_dir()));
        return must(search::indexed_meeting_ids(index));
    }
    void index(std::string const& meeting) {
        auto db = must(search::open_transcript_db(paths.data_dir()));
        must(search::index_meeting_chunks(
            db, meeting,
            {search::TranscriptChunkInput{
                .seq_start = 0, .seq_end = 1, .text = "hello", .embedding = search::test::basis(0)}},
            10));
    }
    std::vector<std::string> deleted_events() {
        std::vector<std::string> payloads;
        for (auto const& event : events.events_named("meeting://deleted"))
            payloads.push_back(event.payload);
        return payloads;
    }

    // A history pull: it looks at the meetings once it holds the lock.
    boost::asio::awaitable<std::int64_t> pull() {
        // The guard lives until the coroutine ends, so the count is taken while the lock is held.
        auto guard = co_await sync_lock->lock();
        co_return count("SELECT COUNT(*) FROM meetings");
    }

    std::shared_ptr<database::HistorySyncLock> sync_lock = std::make_shared<database::HistorySyncLock>();
};

TEST_F(DeleteMeetingCommand, TheOwnersMeetingGoesWithItsRowsTombstonesAndIndexEntries) {
    auto const mine = create("p1");
    auto const other = create("p1");
    append(mine, 1);
    append(mine, 2);
    index(mine);
    index(other);
    // The creations and appends queued entries of their own; emptying the outbox leaves only what
    // the deletion adds.
    exec("DELETE FROM sync_outbox");

    EXPECT_EQ(resolve("delete_meeting", {{"profileId", "p1"}, {"id", mine}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = '" + mine + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 0);
    // One tombstone for the meeting and one for each of its two segments.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE op = 'tombstone'"), 3);
    EXPECT_THAT(indexed(), ElementsAre(other));
    EXPECT_THAT(deleted_events(), ElementsAre(R"({"meetingId":")" + mine + R"("})"));
}

TEST_F(DeleteMeetingCommand, AnotherProfilesMeetingStaysAndTheEventStillGoesOut) {
    auto const theirs = create("p2");
    index(theirs);
    // A foreign or unknown id is answered like a successful deletion, and the event goes out for
    // both; only the rows and the index show that nothing was removed.
    EXPECT_EQ(resolve("delete_meeting", {{"profileId", "p1"}, {"id", theirs}}), nullptr);
    EXPECT_EQ(resolve("delete_meeting", {{"profileId", "p1"}, {"id", "no-such-meeting"}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
    EXPECT_THAT(indexed(), ElementsAre(theirs));
    EXPECT_THAT(deleted_events(),
                ElementsAre(R"({"meetingId":")" + theirs + R"("})", R"({"meetingId":"no-such-meeting"})"));
}

TEST_F(DeleteMeetingCommand, AnUnopenableIndexStillSucceeds) {
    auto const mine = create("p1");
    // A directory in the place of the index file keeps it from being opened as a database.
    std::filesystem::create_directories(paths.data_dir() / "indexes" / std::string(search::kTranscriptIndexFile));
    EXPECT_EQ(resolve("delete_meeting", {{"profileId", "p1"}, {"id", mine}}), nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
    EXPECT_THAT(deleted_events(), ::testing::SizeIs(1));
}

TEST_F(DeleteMeetingCommand, APullWaitingOnTheHistorySyncLockFindsNothingAfterIt) {
    auto const mine = create("p1");
    auto held = sync_lock->try_lock();  // a sync run in progress
    ASSERT_TRUE(held);
    // Started without waiting for the answer: the test itself holds the lock, so waiting here
    // would never end.
    auto deleting = caller->start("delete_meeting", json{{"profileId", "p1"}, {"id", mine}});
    // Once the command is known to be queued, the unchanged count below proves that it waits and
    // not merely that it has not begun.
    ASSERT_TRUE(eventually([&] { return sync_lock->waiter_count() == 1; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1) << "the deletion waits for the lock";
    // The pull queues behind the deletion and looks once it holds the lock.
    auto pulled = boost::asio::co_spawn(runtime->executor(), pull(), boost::asio::use_future);
    // The lock may be released only when both are in the queue, deletion first; otherwise the
    // order would be left to chance.
    ASSERT_TRUE(eventually([&] { return sync_lock->waiter_count() == 2; }));
    held.reset();
    // Zero shows that the deletion had removed the row before it passed the lock on; a pull that
    // came too early would count 1.
    EXPECT_EQ(tavro::test::wait_bounded(pulled, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(tavro::test::wait_bounded(deleting, std::chrono::seconds(30)).resolved());
}

TEST_F(DeleteMeetingCommand, BadArgumentsAreRefusedBeforeTheBody) {
    auto const mine = create("p1");
    // One call lacks the owner, the other has a number for the id.
    for (json const& arguments : {json{{"id", mine}}, json{{"profileId", "p1"}, {"id", 5}}}) {
        EXPECT_THAT(reject("delete_meeting", arguments), ::testing::HasSubstr("delete_meeting")) << arguments;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
    EXPECT_TRUE(deleted_events().empty());
}

}  // namespace
}  // namespace tavro::meetings::test
