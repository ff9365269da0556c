#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "database/connection.hpp"
#include "search/conversation_index.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

using database::Db;

class ConversationIndexTest : public testing::Test {
protected:
    Db open() { return must(open_index_db(home.root() / "data")); }
    std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(db, sql); }
    std::vector<std::int64_t> chunk_ids(std::string_view message_id) {
        return must(
            db.query_all<std::int64_t>("SELECT id FROM conv_chunks WHERE message_id = ?1 ORDER BY seq", message_id));
    }
    void embed_all(std::string_view message_id) {
        for (auto const id : chunk_ids(message_id))
            must(insert_embedding(db, id, basis(static_cast<std::size_t>(id))));
    }

    tavro::test::TempAppData home;
    Db db = open();
};

TEST_F(ConversationIndexTest, ReindexingReplacesTheChunksUnderNewIdsWithoutVectors) {
    must(reindex_message(db, message("m1", "c1", "first version"), 5));
    embed_all("m1");
    auto const before = chunk_ids("m1");
    must(reindex_message(db, message("m1", "c1", std::string(1600, 'q')), 6));
    auto const after = chunk_ids("m1");
    ASSERT_EQ(after.size(), 2U);
    for (auto const id : after)
        EXPECT_GT(id, before.back());
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_fts"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE text LIKE 'first%'"), 0);
    EXPECT_EQ(count("SELECT MIN(indexed_at) FROM conv_chunks"), 6);
}

TEST_F(ConversationIndexTest, AFailedReindexingLeavesTheOldSet) {
    must(reindex_message(db, message("m1", "c1", "old text"), 5));
    embed_all("m1");
    auto const before = chunk_ids("m1");
    // The second new chunk fails, after the old set was deleted inside the transaction.
    must(
        db.execute_batch("CREATE TEMP TRIGGER planted BEFORE INSERT ON conv_chunks WHEN NEW.seq = 1 "
                         "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));
    auto const failed = reindex_message(db, message("m1", "c1", std::string(1600, 'n')), 6);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "planted failure");
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(chunk_ids("m1"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'old'"), 1);
}

TEST_F(ConversationIndexTest, APrivateOrBlankMessageLeavesNoRowInAnyTable) {
    for (auto const& [content, is_private] :
         {std::tuple{std::string("secret plans"), true}, std::tuple{std::string(" \n  "), false}}) {
        must(reindex_message(db, message("m1", "c1", "visible words"), 5));
        embed_all("m1");
        auto replaced = message("m1", "c1", content);
        replaced.is_private = is_private;
        must(reindex_message(db, replaced, 6));
        EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks"), 0) << content;
        EXPECT_EQ(count("SELECT COUNT(*) FROM conv_fts"), 0) << content;
        EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 0) << content;
    }
}

TEST_F(ConversationIndexTest, TitleAndArchiveChangesKeepIdsAndVectors) {
    auto titled = message("m1", "c1", "hello");
    titled.title = "  Plan  ";
    must(reindex_message(db, titled, 5));
    embed_all("m1");
    auto const ids = chunk_ids("m1");
    EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM conv_fts"), "Plan\nhello");
    EXPECT_EQ(scalar<std::string>(db, "SELECT title FROM conv_chunks"), "  Plan  ");

    must(update_conversation_meta(db, "c1", std::nullopt, true));
    EXPECT_EQ(count("SELECT is_archived FROM conv_chunks"), 1);
    EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM conv_fts"), "Plan\nhello");

    must(update_conversation_meta(db, "c1", std::string("Roadmap"), false));
    EXPECT_EQ(count("SELECT is_archived FROM conv_chunks"), 0);
    EXPECT_EQ(scalar<std::string>(db, "SELECT title FROM conv_chunks"), "Roadmap");
    EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM conv_fts"), "Roadmap\nhello");
    EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM conv_chunks"), "hello");
    EXPECT_EQ(chunk_ids("m1"), ids);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 1);
}

TEST_F(ConversationIndexTest, StoringAVectorChecksItsLengthAndItsChunk) {
    must(reindex_message(db, message("m1", "c1", "hello"), 5));
    auto const id = chunk_ids("m1").at(0);
    must(insert_embedding(db, id, basis(1)));
    must(insert_embedding(db, id, basis(2)));
    auto const blob = must(db.query_one<std::vector<std::byte>>("SELECT embedding FROM conv_embeddings"));
    EXPECT_EQ(blob, embedding_to_blob(basis(2)));

    auto const short_vector = insert_embedding(db, id, std::vector<float>(1535, 0.5F));
    ASSERT_FALSE(short_vector.has_value());
    EXPECT_EQ(short_vector.error().message, "Invalid parameter name: expected embedding dim 1536, got 1535");
    // A chunk id of a replaced chunk stores nothing.
    auto const stale = insert_embedding(db, id + 100, basis(3));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 1);
    EXPECT_EQ(must(db.query_one<std::vector<std::byte>>("SELECT embedding FROM conv_embeddings")),
              embedding_to_blob(basis(2)));
}

TEST_F(ConversationIndexTest, ChunkIdsOfDeletedChunksAreNeverReused) {
    must(reindex_message(db, message("m1", "c1", "newest message"), 5));
    auto const old_id = chunk_ids("m1").at(0);
    // Re-saving the newest message: its new chunk must not take the old one's id, or a vector
    // fetched for the old text would be stored under it.
    must(reindex_message(db, message("m1", "c1", "edited message"), 6));
    EXPECT_NE(chunk_ids("m1").at(0), old_id);
    EXPECT_FALSE(insert_embedding(db, old_id, basis(1)).has_value());
}

TEST_F(ConversationIndexTest, RemovingAConversationTakesItsChunksDocumentsAndVectors) {
    must(reindex_message(db, message("m1", "c1", "one"), 5));
    must(reindex_message(db, message("m2", "c1", "two"), 5));
    must(reindex_message(db, message("m3", "c2", "three"), 5));
    embed_all("m1");
    embed_all("m3");
    must(delete_conversation_chunks(db, "c1"));
    must(delete_conversation_chunks(db, "nothing-here"));
    EXPECT_EQ(must(indexed_conversation_ids(db)), std::vector<std::string>{"c2"});
    EXPECT_EQ(must(indexed_message_ids(db)), std::vector<std::string>{"m3"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_fts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_embeddings"), 1);
}

TEST_F(ConversationIndexTest, UnembeddedChunksAreThoseOfTheProfileWithoutAVector) {
    must(reindex_message(db, message("m1", "c1", std::string(1600, 'a'), "p1"), 5));
    must(reindex_message(db, message("m2", "c2", "other profile", "p2"), 5));
    must(reindex_message(db, message("m3", "c3", "abc", "p1"), 5));
    auto const ids = chunk_ids("m1");
    must(insert_embedding(db, ids.at(0), basis(0)));
    auto const batch = must(unembedded_chunk_batch(db, "p1", 20));
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_EQ(batch[0].first, ids.at(1));
    EXPECT_EQ(batch[1].second, "abc");
    EXPECT_EQ(must(unembedded_chunk_batch(db, "p1", 1)).size(), 1U);
    EXPECT_TRUE(must(unembedded_chunk_batch(db, "p1", 0)).empty());
    auto const backlog = must(unembedded_chunk_backlog(db, "p1"));
    EXPECT_EQ(backlog.chunks, 2);
    EXPECT_EQ(backlog.chars, 100 + 3);
    auto const empty = must(unembedded_chunk_backlog(db, "nobody"));
    EXPECT_EQ(empty.chunks, 0);
    EXPECT_EQ(empty.chars, 0);
}

// Every call opens and drops its own connection. Once a removal's connection is gone, no file of
// the index holds the removed text: not the database (secure_delete), not its log.
TEST(ConversationIndexConnections, ARemovedConversationLeavesNoTextInAnyFileOnceItsConnectionIsDropped) {
    tavro::test::TempAppData home;
    auto const data = home.root() / "data";
    // One word each: the full-text index keeps words, not sentences, so a sentence would not show a
    // word left behind.
    std::string const canary = "zqxgonecanary";
    std::string const staying = "zqxstayingcanary";
    std::string const gone = "the " + canary + ", said once";
    for (int i = 0; i < 3; ++i) {
        auto db = must(open_index_db(data));
        must(reindex_message(db,
                             message("m" + std::to_string(i), i == 0 ? "c-gone" : "c-stay",
                                     i == 0 ? gone : "the " + staying + " text, said again"),
                             5));
    }
    {
        auto db = must(open_index_db(data));
        must(delete_conversation_chunks(db, "c-gone"));
    }
    auto const holds = [&](std::string const& needle) {
        std::vector<std::string> found;
        for (auto const& entry : std::filesystem::directory_iterator(data / "indexes")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
        }
        return found;
    };
    EXPECT_THAT(holds(canary), testing::IsEmpty());
    EXPECT_THAT(holds(staying), testing::Not(testing::IsEmpty()));
}

// ---- The profile-scope migration ----

class ProfileScopeTest : public ConversationIndexTest {
protected:
    ProfileScopeTest() {
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(home.root() / "data"));
        chat = std::make_unique<Db>(must(database::init_db(options)));
    }
    std::filesystem::path chat_path() { return home.root() / "data" / "chat.db"; }
    void profile(std::string const& id) {
        must(
            chat->execute("INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, "
                          "created_at, last_active_at) VALUES (?1, ?1, ?1, ?1, 'o', 'O', 'ready', 1, 1)",
                          id));
    }
    void journal(std::string const& profile_id, std::string const& step) {
        must(chat->execute("INSERT INTO profile_journal (profile_id, step, created_at) VALUES (?1, ?2, 1)", profile_id,
                           step));
    }
    void conversation(std::string const& id, std::optional<std::string> const& profile_id) {
        must(chat->execute("INSERT INTO conversations (id, title, created_at, profile_id) VALUES (?1, 't', 1, ?2)", id,
                           profile_id));
    }
    void ownerless_chunks(std::string const& conversation_id, int n) {
        must(db.execute_batch("BEGIN"));
        for (int i = 0; i < n; ++i) {
            must(
                db.execute("INSERT INTO conv_chunks (message_id, conversation_id, kind, role, timestamp, seq, text, "
                           "indexed_at) VALUES ('m', ?1, 'chat', 'user', 1, 0, 't', 1)",
                           conversation_id));
        }
        must(db.execute_batch("COMMIT"));
    }
    std::int64_t version() { return count("PRAGMA user_version"); }

    std::unique_ptr<Db> chat;
};

TEST_F(ProfileScopeTest, TheVersionIsSetOnlyOnceEveryCreatedProfileHasFinishedItsMigration) {
    ownerless_chunks("c1", 3);
    // No profiles yet: nothing to fill, and the version stays 0.
    must(ensure_profile_scope(db, chat_path()));
    EXPECT_EQ(version(), 0);

    profile("p1");
    conversation("c1", "p1");
    journal("p1", "profile_created");
    must(ensure_profile_scope(db, chat_path()));
    EXPECT_EQ(version(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE profile_id = 'p1'"), 3);

    journal("p1", "migration_complete");
    ownerless_chunks("c1", 2);
    auto reopened = open();
    EXPECT_EQ(scalar<std::int64_t>(reopened, "PRAGMA user_version"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE profile_id = 'p1'"), 5);

    // At version 1 an open fills new ownerless chunks and leaves those it cannot place.
    ownerless_chunks("c1", 1);
    ownerless_chunks("gone", 1);
    (void)open();
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE profile_id IS NULL"), 1);
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'chat'"), 0);
}

TEST_F(ProfileScopeTest, FillsInBatchesOf2000) {
    profile("p1");
    conversation("c1", "p1");
    for (auto const& [chunks, expected] : {std::tuple{4500, std::vector<std::int64_t>{2000, 2000, 500}},
                                           std::tuple{4000, std::vector<std::int64_t>{2000, 2000, 0}}}) {
        must(db.execute_batch("DELETE FROM conv_chunks"));
        ownerless_chunks("c1", chunks);
        must(db.execute("ATTACH DATABASE ?1 AS chat", chat_path().string()));
        auto const counts = must(fill_chunk_profiles(db));
        must(db.execute_batch("DETACH DATABASE chat"));
        EXPECT_EQ(counts, expected) << chunks;
        EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE profile_id IS NULL"), 0);
    }
}

TEST_F(ProfileScopeTest, WithoutChatDbNothingChanges) {
    ownerless_chunks("c1", 2);
    must(ensure_profile_scope(db, home.root() / "elsewhere" / "chat.db"));
    EXPECT_EQ(version(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_chunks WHERE profile_id IS NULL"), 2);
    EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));
}

TEST_F(ProfileScopeTest, AFileFromBeforeProfilesGainsTheColumn) {
    auto const path = home.root() / "old.db";
    {
        auto old = must(database::Db::open(path));
        must(
            old.execute_batch("CREATE TABLE conv_chunks (id INTEGER PRIMARY KEY, message_id TEXT NOT NULL, "
                              "conversation_id TEXT NOT NULL, kind TEXT NOT NULL, role TEXT NOT NULL, title TEXT, "
                              "agent_type TEXT, project_root TEXT, is_archived INTEGER NOT NULL DEFAULT 0, "
                              "timestamp INTEGER NOT NULL, seq INTEGER NOT NULL, text TEXT NOT NULL, "
                              "indexed_at INTEGER NOT NULL)"));
    }
    auto old = must(open_index_file(path));
    must(create_tables(old));
    must(ensure_profile_scope(old, chat_path()));
    EXPECT_TRUE(old.prepares("SELECT profile_id FROM conv_chunks"));
}

}  // namespace
}  // namespace tavro::search::test
