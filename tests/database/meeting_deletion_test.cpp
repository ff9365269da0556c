// Deleting one meeting record with its segments and speaker assignments, on a real "chat.db".
#include "database/meeting_deletion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "database/sqlite.hpp"
#include "support/database_fixtures.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::database {
namespace {

using tavro::test::must;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// m1 owns five rows: itself, two segments and two assignments, of which a2 is already marked
// deleted. m2 owns two, itself and s3, and shows that other meetings are left alone.
constexpr char kDeletionSeed[] =
    "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, tavro_notes_id) VALUES "
    "('m1', 'p1', 't', 1, 'done', 1, 1, 'note-1'), ('m2', 'p1', 't', 1, 'done', 1, 1, NULL), "
    "('m3', 'p2', 't', 1, 'done', 1, 1, '');"
    "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at) VALUES "
    "('s1', 'm1', 1, 'me', 'x', 0, 1, 'final', 1), ('s2', 'm1', 2, 'me', 'y', 1, 2, 'final', 1), "
    "('s3', 'm2', 1, 'me', 'z', 0, 1, 'final', 1);"
    "INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, scope, created_at, "
    "updated_at, deleted_at) VALUES ('a1', 'm1', 'manual', 'k', 'n', 'meeting', 1, 1, NULL), "
    "('a2', 'm1', 'manual', 'k2', 'n', 'meeting', 1, 1, 5);";

class MeetingDeletion : public testing::Test {
protected:
    void SetUp() override { pool = database::test::open_chat_db(home.paths().data_dir(), kDeletionSeed); }
    // Runs op on a connection of the pool and unwraps its Result. Tests that expect a failure call
    // the pool directly instead, to look at the error.
    template <typename F>
    auto db(F&& op) {
        return must(pool->with_connection(std::forward<F>(op)));
    }
    // Sorted by id, the order in which the entries were queued, so tests can check the sequence of
    // the tombstones.
    std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> outbox() {
        return db([](Db& db) {
            return db.query_all<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>(
                "SELECT table_name, row_id, op, profile_id FROM sync_outbox ORDER BY id");
        });
    }
    // Adds up the meeting's rows in all three tables; the one bound id serves each ?1. A partial
    // deletion shows as a number between 0 and the seeded count.
    std::int64_t rows_of(std::string_view meeting) {
        return db([&](Db& db) {
            return db.query_one<std::int64_t>(
                "SELECT (SELECT COUNT(*) FROM meetings WHERE id = ?1) + (SELECT COUNT(*) FROM transcript_segments "
                "WHERE meeting_id = ?1) + (SELECT COUNT(*) FROM meeting_speaker_assignments WHERE meeting_id = ?1)",
                meeting);
        });
    }

    tavro::test::TempAppData home;
    std::shared_ptr<database::DbPool> pool;
};

TEST_F(MeetingDeletion, TombstonesForEveryRowThenTheRowsGo) {
    // The result counts meetings, not rows: 1 here, although five rows go.
    EXPECT_EQ(db([](Db& db) { return delete_meeting_record(db, "m1"); }), 1);
    using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
    auto const entries = outbox();
    ASSERT_EQ(entries.size(), 5u);
    // Compared in slices because the order of the groups is fixed (segments, assignments, the
    // meeting), while the order inside a group is left open.
    EXPECT_THAT(std::vector<Row>(entries.begin(), entries.begin() + 2),
                UnorderedElementsAre(Row{"transcript_segments", "s1", "tombstone", "p1"},
                                     Row{"transcript_segments", "s2", "tombstone", "p1"}));
    // Assignments marked deleted are tombstoned and removed too.
    EXPECT_THAT(std::vector<Row>(entries.begin() + 2, entries.begin() + 4),
                UnorderedElementsAre(Row{"meeting_speaker_assignments", "a1", "tombstone", "p1"},
                                     Row{"meeting_speaker_assignments", "a2", "tombstone", "p1"}));
    // The meeting's own tombstone comes last, after those of the rows that belong to it.
    EXPECT_EQ(entries[4], (Row{"meetings", "m1", "tombstone", "p1"}));
    EXPECT_EQ(rows_of("m1"), 0);
    EXPECT_EQ(rows_of("m2"), 2);
    // Nothing there: nothing deleted, nothing queued.
    EXPECT_EQ(db([](Db& db) { return delete_meeting_record(db, "m1"); }), 0);
    EXPECT_EQ(outbox().size(), 5u);
}

TEST_F(MeetingDeletion, AFailureRollsBackRowsAndTombstones) {
    // The trigger refuses only the meeting row; segments and assignments can still be deleted. So
    // the checks for five rows and an empty outbox would catch work done before the refusal and
    // then kept.
    db([](Db& db) {
        return db.execute_batch(
            "CREATE TRIGGER refuse BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    auto const failed = pool->with_connection([](Db& db) { return delete_meeting_record(db, "m1"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused");
    EXPECT_EQ(rows_of("m1"), 5);
    EXPECT_TRUE(outbox().empty());
    // The connection goes back to the pool, so a transaction left open by the failure would be
    // passed on to its next user.
    EXPECT_TRUE(db([](Db& db) -> Result<bool> { return db.is_autocommit(); }));
}

TEST_F(MeetingDeletion, InsideAnOpenTransactionItFailsAndChangesNothing) {
    auto const failed = pool->with_connection([](Db& db) -> Result<std::int64_t> {
        // SQLite does not allow a BEGIN inside a transaction, so delete_meeting_record needs a
        // connection that has none open. This outer transaction is never committed.
        auto transaction = TRY(database::Transaction::begin(db));
        return delete_meeting_record(db, "m1");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(rows_of("m1"), 5);
    EXPECT_TRUE(outbox().empty());
}

TEST_F(MeetingDeletion, NoteIdsAreTheStoredNonNullOnes) {
    auto const notes = [&](std::vector<std::string> ids) {
        return db([&](Db& db) { return collect_meeting_note_ids(db, ids); });
    };
    EXPECT_TRUE(notes({}).empty());
    // m1 gives its note id, m2 holds NULL and gives nothing, m3's stored value is returned as it
    // stands, and an id without a meeting is passed over without an error.
    EXPECT_THAT(notes({"m1", "m2", "m3", "missing"}), UnorderedElementsAre("note-1", ""));
    EXPECT_TRUE(notes({"m2"}).empty());
}

}  // namespace
}  // namespace tavro::database
