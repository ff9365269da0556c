// The push's kept message numbering against the count load_message makes, on a real "chat.db":
// changes through the shared connection and through another one, rows the ordered read cannot
// number, and the push's own writes in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/temp_app_data.hpp"
#include "sync/row_records.hpp"

namespace tavro::sync::test {
namespace {

using database::Db;

class MessageSeqsTest : public testing::Test {
protected:
    void SetUp() override { open("first"); }

    // A "chat.db" of its own in `folder`, seeded.
    void open(std::string const& folder) {
        other.reset();
        pool.reset();
        std::filesystem::create_directories(home.root() / folder);
        options.path = home.root() / folder / "chat.db";
        auto opened = database::DbPool::open(options);
        ASSERT_TRUE(opened) << opened.error().message;
        pool = std::move(*opened);
        auto second = database::init_db(options);
        ASSERT_TRUE(second) << second.error().message;
        other.emplace(std::move(*second));
        // Ties on timestamp order by id; "e" is in another conversation.
        shared([](Db& db) -> Result<void> {
            TRY(db.execute_batch(
                "INSERT INTO conversations (id, title, created_at) VALUES ('c', 't', 1), ('d', 't', 1);"
                "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
                "('b', 'c', 'user', 'x', 20), ('a', 'c', 'user', 'x', 20), ('z', 'c', 'user', 'x', 10), "
                "('m', 'c', 'user', 'x', 30), ('e', 'd', 'user', 'x', 5)"));
            return {};
        });
    }

    void shared(std::function<Result<void>(Db&)> const& op) {
        auto done = pool->with_connection(op);
        ASSERT_TRUE(done) << done.error().message;
    }

    // Every message's seq through `seqs` next to the count's, as "id=seq" in id order.
    std::pair<std::string, std::string> both(MessageSeqs& seqs) {
        auto listed = pool->with_connection([&](Db& db) -> Result<std::pair<std::string, std::string>> {
            std::pair<std::string, std::string> seen;
            for (auto const& id : TRY(db.query_all<std::string>("SELECT id FROM messages WHERE id IS NOT NULL "
                                                                "ORDER BY id"))) {
                auto const kept = TRY(load_message(db, id, seqs));
                auto const counted = TRY(load_message(db, id));
                seen.first += id + "=" + std::to_string(kept->seq) + " ";
                seen.second += id + "=" + std::to_string(counted->seq) + " ";
            }
            return seen;
        });
        EXPECT_TRUE(listed) << listed.error().message;
        return listed ? *listed : std::pair<std::string, std::string>{};
    }

    ::tavro::test::TempAppData home;
    database::DbOpenOptions options;
    std::unique_ptr<database::DbPool> pool;
    std::optional<Db> other;
};

TEST_F(MessageSeqsTest, NumbersAsTheCountDoes) {
    MessageSeqs seqs;
    auto const [kept, counted] = both(seqs);
    EXPECT_EQ(counted, "a=2 b=3 e=1 m=4 z=1 ");
    EXPECT_EQ(kept, counted);
    // Read again from what is kept.
    EXPECT_EQ(both(seqs).first, counted);
}

TEST_F(MessageSeqsTest, AChangeAfterTheNumberingIsSeen) {
    struct Case {
        char const* name;
        bool through_other;  // another connection, else the shared one
        char const* sql;
    };
    Case const cases[] = {
        {"an earlier message, shared", false,
         "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('y', 'c', 'user', 'x', 1)"},
        {"an earlier message, other", true,
         "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('y', 'c', 'user', 'x', 1)"},
        {"a timestamp moved, shared", false, "UPDATE messages SET timestamp = 40 WHERE id = 'z'"},
        {"a timestamp moved, other", true, "UPDATE messages SET timestamp = 40 WHERE id = 'z'"},
        {"a message removed", true, "DELETE FROM messages WHERE id = 'a'"},
        {"a message moved to another conversation", false, "UPDATE messages SET conversation_id = 'd' WHERE id = 'z'"},
        // The count leaves a NULL id out at its own timestamp but counts it below.
        {"a row without an id at a tied timestamp", false,
         "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (NULL, 'c', 'user', 'x', 20)"},
        {"a row without an id below", true,
         "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (NULL, 'c', 'user', 'x', 15)"},
    };
    int made = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        open("case-" + std::to_string(++made));
        MessageSeqs seqs;
        auto const before = both(seqs);
        ASSERT_EQ(before.first, before.second);
        if (test.through_other) {
            auto const done = other->execute_batch(test.sql);
            ASSERT_TRUE(done) << done.error().message;
        } else {
            shared([&](Db& db) { return db.execute_batch(test.sql); });
        }
        auto const after = both(seqs);
        EXPECT_NE(after.second, before.second);
        EXPECT_EQ(after.first, after.second);
    }
}

TEST_F(MessageSeqsTest, OwnWritesKeepTheNumberingButNotAnotherConnectionsChangeMeanwhile) {
    MessageSeqs seqs;
    auto const before = both(seqs);
    // The push's own write, with another connection's insert landing inside the same hold.
    shared([&](Db& db) -> Result<void> {
        TRY(seqs.before_own_write(db));
        TRY(other->execute_batch(
            "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('y', 'c', 'user', 'x', 1)"));
        TRY(db.execute("UPDATE messages SET synced_at = 5 WHERE id = 'a'"));
        return seqs.after_own_write(db);
    });
    auto const after = both(seqs);
    EXPECT_NE(after.second, before.second);
    EXPECT_EQ(after.first, after.second);
}

}  // namespace
}  // namespace tavro::sync::test
