// The pending clean-ups when their work fails: a row stays until its work succeeds and the next
// start finishes it; a row that asks for nothing that can be done goes with one warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "erasure/conversation_deletion.hpp"
#include "erasure/erasure_test_support.hpp"
#include "erasure/pending_cleanups.hpp"
#include "memory/claude_projects.hpp"

namespace tavro::erasure::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class CleanupRetry : public ErasureTest {
protected:
    void SetUp() override {
        ErasureTest::SetUp();
        if (IsSkipped()) return;
        app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
        app->sql(profiles::test::records_sql("BOB-", bo.id, "bob-canary"));
    }
    // A fresh start of the application: it works off what is pending.
    void start() {
        await_background();
        app->restart();
        app->run(work_off_pending_cleanups(app->app()));
        await_background();
    }
    std::vector<std::string> kept_kinds() {
        return app->db([](database::Db& db) {
            return db.query_all<std::string>(
                "SELECT kind FROM pending_erasure_cleanup WHERE kind <> 'note' ORDER BY kind");
        });
    }
    std::int64_t found(std::string const& word) {
        auto index = must(search::open_index_db(data_dir()));
        return must(index.query_one<std::int64_t>("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH ?1", word));
    }
    std::filesystem::path indexes() const { return data_dir() / "indexes"; }
    // A regular file where the folder was: nothing below it can be opened.
    static void put_file_over(std::filesystem::path const& folder) {
        std::filesystem::rename(folder, folder.string() + ".away");
        std::ofstream(folder) << "not a folder";
    }
    static void take_file_away(std::filesystem::path const& folder) {
        std::filesystem::remove(folder);
        std::filesystem::rename(folder.string() + ".away", folder);
    }
};

// Each failing clean-up keeps its row (and only its own) through the deletion; once the cause is
// gone the next start does the work and drops the row.
TEST_F(CleanupRetry, AFailedCleanUpStaysQueuedUntilTheNextStartFinishesIt) {
    std::optional<database::Db> holder;
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const& transcript)> cause;
        std::function<void(std::filesystem::path const& transcript)> mend;
        std::vector<std::string> kept;
    };
    Case const cases[] = {
        {"the index held in an exclusive transaction",
         [&](auto const&) {
             holder.emplace(must(search::open_index_db(data_dir())));
             must(holder->execute_batch("BEGIN EXCLUSIVE"));
         },
         [&](auto const&) { holder.reset(); },
         {"conversation_index"}},
        {"the index folder a file",
         [&](auto const&) { put_file_over(indexes()); },
         [&](auto const&) { take_file_away(indexes()); },
         {"conversation_index", "meeting_index"}},
        {"the transcript's folder a file",
         [](auto const& transcript) { put_file_over(transcript.parent_path()); },
         [](auto const& transcript) { take_file_away(transcript.parent_path()); },
         {"transcript"}},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const tag = fmt::format("K{}-", round);
        auto const session = fmt::format("11111111-2222-4333-8444-55555555555{}", round);
        auto const cwd = home.root() / fmt::format("work{}", round);
        ++round;
        app->sql(fmt::format(
            "INSERT INTO conversations (id, profile_id, title, created_at, agent_type, agent_session_id, agent_cwd) "
            "VALUES ('{0}c', '{1}', 't', 1, 'claude-code', '{2}', '{3}');"
            "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('{0}m', '{0}c', 'user', "
            "'m', 1);"
            "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, "
            "agent_conversation_id) VALUES ('{0}lm', '{1}', 't', 1, 'done', 1, 1, '{0}c');",
            tag, ana.id, session, cwd.string()));
        index_conversation(tag + "c", ana.id, "words", tag + "m");
        index_meeting(tag + "lm", "meeting words");
        auto const transcript = memory::session_jsonl_path(home.home() / ".claude" / "projects", cwd, session);
        std::filesystem::create_directories(transcript.parent_path());
        std::ofstream(transcript) << "transcript";

        c.cause(transcript);
        ASSERT_TRUE(app->run(delete_conversation_command(app->app(), ana.id, tag + "c")));
        EXPECT_THAT(kept_kinds(), ElementsAreArray(c.kept));
        c.mend(transcript);

        start();
        EXPECT_THAT(kept_kinds(), IsEmpty());
        EXPECT_EQ(indexed_chunks(tag + "c"), 0);
        EXPECT_EQ(indexed_meeting_chunks(tag + "lm"), 0);
        EXPECT_FALSE(std::filesystem::exists(transcript));
    }
}

// A clearing whose index clean-up failed, then a message written in the same conversation: the
// next start removes the cleared text and keeps the new message findable.
TEST_F(CleanupRetry, AClearingWorkedAgainKeepsTheMessagesWrittenSince) {
    index_conversation("ANA-c", ana.id, "clearedword", "ANA-m");
    put_file_over(indexes());
    ASSERT_TRUE(app->run(clear_conversation_history_command(app->app(), ana.id, "ANA-c")));
    EXPECT_THAT(kept_kinds(), ElementsAreArray({"conversation_index"}));
    take_file_away(indexes());
    app->sql(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('ANA-new', 'ANA-c', 'user', "
        "'freshword', 5)");
    index_conversation("ANA-c", ana.id, "freshword", "ANA-new");
    start();
    EXPECT_EQ(found("clearedword"), 0);
    EXPECT_EQ(found("freshword"), 1);
    EXPECT_THAT(kept_kinds(), IsEmpty());
}

// A message deleted while its index entries could not go (no clean-up row names it): the start-up
// sweep finds them by message.
TEST_F(CleanupRetry, TheSweepRemovesTheEntriesOfAMessageChatDbNoLongerHolds) {
    app->sql(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('BOB-gone', 'BOB-c', 'user', "
        "'goneword', 5)");
    index_conversation("BOB-c", bo.id, "bobword", "BOB-m");
    index_conversation("BOB-c", bo.id, "goneword", "BOB-gone");
    app->sql("DELETE FROM messages WHERE id = 'BOB-gone'");
    start();
    EXPECT_EQ(found("goneword"), 0);
    EXPECT_EQ(found("bobword"), 1);
}

// Rows that ask for what no attempt can do: each goes with one warning, and the rows beside them
// are worked as ever.
TEST_F(CleanupRetry, ARowThatCanNeverBeWorkedGoesWithOneWarning) {
    index_conversation("gone-c", ana.id, "goneword", "gone-m");
    app->sql(
        fmt::format("INSERT INTO pending_erasure_cleanup (kind, subject_id, owner_table, owner_id, profile_id, detail, "
                    "created_at) VALUES "
                    "('frobnicate', 'x', NULL, NULL, '{0}', NULL, 1), "
                    "('transcript', 'sess', NULL, NULL, '{0}', '{{not json', 1), "
                    "('note', 'not-a-uuid', 'meetings', 'gone-meeting', '{0}', NULL, 1), "
                    "('conversation_index', 'gone-c', 'conversations', 'gone-c', '{0}', NULL, 1)",
                    ana.id));
    ::tavro::test::LogCapture logs;
    start();
    EXPECT_EQ(pending_cleanups(), 0);
    EXPECT_EQ(indexed_chunks("gone-c"), 0);
    EXPECT_THAT(logs.lines_containing("of unknown kind frobnicate"), SizeIs(1));
    EXPECT_THAT(logs.lines_containing("its detail does not parse"), SizeIs(1));
    EXPECT_THAT(logs.lines_containing("non-uuid note id: not-a-uuid"), SizeIs(1));
    EXPECT_THAT(vendor->deleted_notes(), IsEmpty());
    // And nothing of them comes back at the start after.
    start();
    EXPECT_EQ(pending_cleanups(), 0);
}

}  // namespace
}  // namespace tavro::erasure::test
