/*
 * Checks the layer below the search indexes: how embeddings become blobs, how the sqlite-vec
 * extension is registered for the process, how a vector table answers nearest-neighbour queries,
 * and where index files are placed. The query test runs the whole path, from opening a file and
 * creating the table to inserting blobs and matching one against them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "database/sqlite.hpp"
#include "search/vector_store.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

TEST(VectorStore, BlobsAreLittleEndianFloatsWithoutHeader) {
    std::vector<float> const values{1.0F, -2.0F};
    auto const blob = embedding_to_blob(values);
    // 1.0F is 0x3F800000 and -2.0F is 0xC0000000; with the low byte first they read 00 00 80 3F
    // and 00 00 00 C0.
    std::vector<std::byte> const expected{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3F},
                                          std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0xC0}};
    EXPECT_EQ(blob, expected);
    // 6144 bytes are 1536 floats of 4 bytes, so this also pins the embedding dimension.
    EXPECT_EQ(embedding_to_blob(basis(3)).size(), 6144U);
    EXPECT_TRUE(embedding_to_blob({}).empty());
}

TEST(VectorStore, RegistrationFromManyThreadsHappensOnceAndReachesEveryLaterConnection) {
    tavro::test::TempAppData home;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { database::init_sqlite_vec(); });
    for (auto& thread : threads)
        thread.join();
    // One more call after the threads have finished must not add a registration either.
    database::init_sqlite_vec();
    EXPECT_EQ(database::sqlite_vec_registrations_for_testing(), 1);
    // A plain connection to any file, without the extension loading switch.
    auto db = must(database::Db::open(home.root() / "any.db"));
    // The function exists only if the extension reached this connection. The version is pinned, so
    // updating sqlite-vec means changing this line.
    EXPECT_EQ(scalar<std::string>(db, "SELECT vec_version()"), "v0.1.9");
}

TEST(VectorStore, NearestNeighboursComeNearestFirstUpToK) {
    tavro::test::TempAppData home;
    auto db = must(open_index_file(home.root() / "v.db"));
    must(db.execute_batch(vector_table_sql("vectors")));
    // Row i lies at distance i from the zero query vector, so the expected ids are also the
    // distance order.
    for (std::int64_t i = 1; i <= 5; ++i) {
        auto const blob = embedding_to_blob(basis(0, static_cast<float>(i)));
        must(db.execute("INSERT INTO vectors (chunk_id, embedding) VALUES (?1, ?2)", i, database::BlobRef{blob}));
    }
    auto const query = embedding_to_blob(basis(0, 0.0F));
    auto const near = must(
        db.query_all<std::int64_t>("SELECT chunk_id FROM vectors WHERE embedding MATCH ?1 AND k = ?2 ORDER BY distance",
                                   database::BlobRef{query}, 3));
    EXPECT_EQ(near, (std::vector<std::int64_t>{1, 2, 3}));
    // k = 0 is a valid query with no rows, whereas 4097 below is one past the largest accepted k
    // and fails the query.
    EXPECT_TRUE(must(db.query_all<std::int64_t>("SELECT chunk_id FROM vectors WHERE embedding MATCH ?1 AND k = 0",
                                                database::BlobRef{query}))
                    .empty());
    auto const too_many = db.query_all<std::int64_t>(
        "SELECT chunk_id FROM vectors WHERE embedding MATCH ?1 AND k = 4097", database::BlobRef{query});
    ASSERT_FALSE(too_many.has_value());
    EXPECT_NE(too_many.error().message.find("k value in knn query too large"), std::string::npos)
        << too_many.error().message;
}

TEST(VectorStore, IndexFilesLiveInTheIndexesFolderAndNeedADataFolder) {
    tavro::test::TempAppData home;
    // Asking for the path also creates the indexes folder, so a caller can open the file straight
    // away.
    auto const path = must(index_file_path(home.root() / "data", "x.db"));
    EXPECT_EQ(path, home.root() / "data" / "indexes" / "x.db");
    EXPECT_TRUE(std::filesystem::is_directory(home.root() / "data" / "indexes"));
    // An empty data folder is refused; otherwise the result would be a path relative to the
    // working directory.
    auto const none = index_file_path({}, "x.db");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "app data dir");
}

}  // namespace
}  // namespace tavro::search::test
