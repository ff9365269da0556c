// Meetings deleted with their conversations, and the compaction after a deletion, on a real
// "chat.db".
#include "database/linked_meetings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/sqlite.hpp"
#include "support/database_fixtures.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::database {
namespace {

using tavro::test::must;
using ::testing::ElementsAre;

// Conversation and meeting owners differ on purpose: c2 is p1's but its meeting m2 is p2's, and c3
// is p2's but m3 is p1's. m2 has no note, and m4 has no conversation.
constexpr char kSeed[] =
    "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c1', 'p1', 't', 1), ('c2', 'p1', 't', 1), "
    "('c3', 'p2', 't', 1);"
    "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, agent_conversation_id, "
    "tavro_notes_id) VALUES ('m1', 'p1', 't', 1, 'done', 1, 1, 'c1', 'n1'), ('m2', 'p2', 't', 1, 'done', 1, 1, 'c2', "
    "NULL), ('m3', 'p1', 't', 1, 'done', 1, 1, 'c3', 'n3'), ('m4', 'p1', 't', 1, 'done', 1, 1, NULL, 'n4');";

class LinkedMeetings : public testing::Test {
protected:
    void SetUp() override { pool = database::test::open_chat_db(home.paths().data_dir(), kSeed); }
    std::vector<std::string> meetings() {
        return must(pool->with_connection(
            [](Db& db) { return db.query_all<std::string>("SELECT id FROM meetings ORDER BY id"); }));
    }
    // Declared before the pool, and so destroyed after it: the fixture lets go of its pool before
    // the directory object goes.
    tavro::test::TempAppData home;
    std::shared_ptr<database::DbPool> pool;
};

TEST_F(LinkedMeetings, TheLinkedMeetingsGoWhoeverOwnsThemWithTheirNotes) {
    auto const erased =
        must(pool->with_connection([](Db& db) { return cascade_delete_linked_meetings(db, {"c1", "c2"}); }));
    // m2 goes although another profile owns it. Having no note, it adds nothing to note_ids, so
    // the two lists need not be equally long.
    EXPECT_THAT(erased.meeting_ids, ElementsAre("m1", "m2"));
    EXPECT_THAT(erased.note_ids, ElementsAre("n1"));
    EXPECT_THAT(meetings(), ElementsAre("m3", "m4"));
    // No conversations: nothing asked, nothing deleted.
    auto const none = must(pool->with_connection([](Db& db) { return cascade_delete_linked_meetings(db, {}); }));
    EXPECT_EQ(none, LinkedMeetingErasure{});
}

TEST_F(LinkedMeetings, MoreConversationsThanOneStatementTakesStillFindTheirMeetings) {
    std::vector<std::string> ids;
    // SQLite's default limit is 32,766 bound parameters per statement, so 40,001 ids cannot be
    // bound in one. The only id with a meeting comes last, where a lookup that stopped after its
    // first batch would miss it.
    for (int i = 0; i < 40'000; ++i)
        ids.push_back(fmt::format("none-{}", i));
    ids.push_back("c3");
    auto const erased = must(pool->with_connection([&](Db& db) { return cascade_delete_linked_meetings(db, ids); }));
    EXPECT_THAT(erased.meeting_ids, ElementsAre("m3"));
}

TEST_F(LinkedMeetings, TheFirstFailureStopsAndEarlierMeetingsStayDeleted) {
    must(pool->with_connection([](Db& db) {
        return db.execute_batch(
            "CREATE TRIGGER refuse BEFORE DELETE ON meetings WHEN old.id = 'm3' BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }));
    // The ids are taken in the given order: m1 is deleted, m3 is refused by the trigger, m4 is
    // never tried. m1 staying gone means the list does not share one transaction.
    auto const failed = pool->with_connection([](Db& db) { return delete_meetings_by_id(db, {"m1", "m3", "m4"}); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no");
    EXPECT_THAT(meetings(), ElementsAre("m2", "m3", "m4"));
}

TEST_F(LinkedMeetings, TheCheckpointSaysWhenAReaderKeptTheLog) {
    must(pool->with_connection([](Db& db) { return db.execute_batch("DELETE FROM meetings WHERE id = 'm4';"); }));
    // True means the log was written back whole; its file is then cut to zero bytes, not just
    // marked as reusable.
    EXPECT_EQ(must(pool->with_connection(vacuum_database)), true);
    EXPECT_EQ(std::filesystem::file_size(home.paths().data_dir() / "chat.db-wal"), 0u);

    // A reader's snapshot keeps the log from being written back whole. The checkpoint waits the
    // busy timeout out on it: a short one, not the app's 5 s.
    must(pool->with_connection([](Db& db) { return db.set_busy_timeout(std::chrono::milliseconds(50)); }));
    auto reader = must(Db::open(home.paths().data_dir() / "chat.db"));
    // BEGIN alone takes no snapshot in SQLite; the SELECT does. Without it, the reader would hold
    // nothing back.
    must(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM meetings;"));
    // Commits despite the reader, as a write-ahead log allows, and so puts changes into the log
    // that are newer than the reader's snapshot.
    must(pool->with_connection([](Db& db) { return db.execute_batch("DELETE FROM meetings WHERE id = 'm3';"); }));
    // A log kept by a reader is an ordinary false result, not an error, so must() still passes.
    EXPECT_EQ(must(pool->with_connection(vacuum_database)), false);
    must(reader.execute_batch("COMMIT;"));
}

}  // namespace
}  // namespace tavro::database
