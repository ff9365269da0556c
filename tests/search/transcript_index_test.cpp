/*
 * Checks the transcript index against a real SQLite database in a temporary app data folder.
 * Chunks go in through index_meeting_chunks, then the tests read them back through substring
 * search, vector search and direct SQL counts on the chunk and embedding tables. The last tests
 * need no database: they cover reading a chunk from JSON and escaping text for LIKE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "search/transcript_index.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

using database::Db;

TranscriptChunkInput chunk(std::int64_t seq, std::string text, std::vector<float> embedding) {
    return TranscriptChunkInput{
        .seq_start = seq, .seq_end = seq + 1, .text = std::move(text), .embedding = std::move(embedding)};
}

class TranscriptIndexTest : public testing::Test {
protected:
    std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(db, sql); }
    // Returns the texts sorted, so callers compare content whatever the hit order. Tests about
    // ranking call the search functions directly instead.
    std::vector<std::string> like(std::string_view query, std::int64_t limit = 20) {
        std::vector<std::string> texts;
        for (auto const& hit : must(search_transcript_chunks_like(db, query, limit)))
            texts.push_back(hit.text);
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Must stay declared before db: db opens a file below this folder, and reverse destruction
    // closes the database before the folder object goes.
    tavro::test::TempAppData home;
    Db db = must(open_transcript_db(home.root() / "data"));
};

TEST_F(TranscriptIndexTest, IndexingReplacesTheMeetingsChunksAndAnEmptyListRemovesIt) {
    EXPECT_EQ(must(index_meeting_chunks(db, "mt1", {chunk(0, "a", basis(0)), chunk(2, "b", basis(1))}, 10)), 2);
    // The second call for mt1 replaces a and b with c, and its result counts the new chunks, not
    // the ones removed.
    EXPECT_EQ(must(index_meeting_chunks(db, "mt1", {chunk(5, "c", basis(2))}, 20)), 1);
    EXPECT_EQ(must(index_meeting_chunks(db, "mt2", {chunk(0, "d", basis(3))}, 20)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'mt1'"), 1);
    EXPECT_EQ(count("SELECT indexed_at FROM transcript_chunks WHERE meeting_id = 'mt1'"), 20);
    // Four vectors were written in total, but those of a and b must go along with their chunks,
    // which leaves c and d.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_embeddings"), 2);
    EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM transcript_chunks WHERE meeting_id = 'mt1'"), "c");

    EXPECT_EQ(must(index_meeting_chunks(db, "mt1", {}, 30)), 0);
    EXPECT_EQ(must(indexed_meeting_ids(db)), std::vector<std::string>{"mt2"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_embeddings"), 1);
    // Deleting a meeting that has no chunks is a success, not an error.
    must(delete_meeting_chunks(db, "never-indexed"));
}

TEST_F(TranscriptIndexTest, ABadThirdVectorLeavesTwoChunksWithVectorsAndOneWithout) {
    // The third vector has 3 components, too few for the table. Its text row is already written
    // when the vector is refused, and indexing stops there, so d is never stored. Nothing is
    // rolled back: three chunks remain, two of them with vectors.
    auto const failed = index_meeting_chunks(
        db, "mt1",
        {chunk(0, "a", basis(0)), chunk(1, "b", basis(1)), chunk(2, "c", {1, 2, 3}), chunk(3, "d", basis(3))}, 10);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("Dimension mismatch"), std::string::npos) << failed.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks c WHERE EXISTS "
                    "(SELECT 1 FROM transcript_embeddings e WHERE e.chunk_id = c.id)"),
              2);
    // A chunk without a vector can still be found by its text, while the vector search below
    // misses it.
    EXPECT_EQ(like("c"), std::vector<std::string>{"c"});
    auto const near = must(search_transcript_chunks(db, basis(2), 20));
    EXPECT_EQ(near.size(), 2U);
}

TEST_F(TranscriptIndexTest, SubstringSearchMatchesTheQueryLiterally) {
    // The first six texts form three pairs, each a literal match and a decoy. If % in "50%" acted
    // as a wildcard, "up 500 today" would match too; likewise an active _ would let "a_c" match
    // "abc".
    must(index_meeting_chunks(
        db, "mt1",
        {chunk(0, "up 50% today", basis(0)), chunk(1, "up 500 today", basis(0)), chunk(2, "key a_c here", basis(0)),
         chunk(3, "key abc here", basis(0)), chunk(4, "path C:\\dir", basis(0)), chunk(5, "path C:dir", basis(0)),
         chunk(6, "Hello World", basis(0)), chunk(7, "\u00c9t\u00e9", basis(0))},
        10));
    using Texts = std::vector<std::string>;
    EXPECT_EQ(like("50%"), Texts{"up 50% today"});
    EXPECT_EQ(like("a_c"), Texts{"key a_c here"});
    EXPECT_EQ(like("C:\\"), Texts{"path C:\\dir"});
    EXPECT_EQ(like("hello world"), Texts{"Hello World"});
    // Only ASCII letters are matched without case.
    EXPECT_TRUE(like("\u00e9t\u00e9").empty());
    // An empty query matches all eight chunks, so the limit alone decides how many come back, and
    // a limit of 0 means none rather than no limit.
    EXPECT_EQ(like("").size(), 8U);
    EXPECT_EQ(like("", 3).size(), 3U);
    EXPECT_TRUE(like("", 0).empty());
    // Substring hits have no vector distance, so the field they share with vector hits is expected
    // to be zero.
    for (auto const& hit : must(search_transcript_chunks_like(db, "today", 20)))
        EXPECT_EQ(hit.distance, 0.0F);
}

TEST_F(TranscriptIndexTest, SubstringHitsComeNewestMeetingFirst) {
    must(index_meeting_chunks(db, "old", {chunk(0, "topic", basis(0))}, 10));
    must(index_meeting_chunks(db, "new", {chunk(0, "topic", basis(0))}, 20));
    auto const hits = must(search_transcript_chunks_like(db, "topic", 20));
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0].meeting_id, "new");
}

TEST_F(TranscriptIndexTest, VectorSearchCoversEveryMeetingNearestFirstUpToTheCount) {
    // Meetings of any profile: the index has no profile column.
    must(index_meeting_chunks(db, "mt1", {chunk(0, "far", basis(0, 3.0F)), chunk(1, "near", basis(0, 1.0F))}, 10));
    must(index_meeting_chunks(db, "mt2", {chunk(0, "middle", basis(0, 2.0F))}, 10));
    auto const hits = must(search_transcript_chunks(db, basis(0, 0.0F), 20));
    ASSERT_EQ(hits.size(), 3U);
    EXPECT_EQ(hits[0].text, "near");
    EXPECT_EQ(hits[1].meeting_id, "mt2");
    EXPECT_FLOAT_EQ(hits[2].distance, 3.0F);
    EXPECT_EQ(must(search_transcript_chunks(db, basis(0, 0.0F), 2)).size(), 2U);
    // A count beyond what the vector table accepts is an error; it isn't quietly reduced.
    EXPECT_FALSE(search_transcript_chunks(db, basis(0), 5000).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('transcript_chunks') WHERE name = 'profile_id'"), 0);
}

TEST(TranscriptChunkInput, NeedsEachOfItsFourKeysOnce) {
    auto const read =
        must(read_text<TranscriptChunkInput>(R"({"seqStart":1,"seqEnd":2,"text":"t","embedding":[0.5]})"));
    EXPECT_EQ(read.seq_end, 2);
    // 0.5 has an exact float value, so comparing with == is reliable here.
    EXPECT_EQ(read.embedding, std::vector<float>{0.5F});
    auto const missing = read_text<TranscriptChunkInput>(R"({"seqStart":1,"text":"t","embedding":[]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("missing field `seqEnd`")) << missing.error().message;
    // The two values differ, so a reader that kept the first or the last one would hide a
    // conflict.
    auto const twice =
        read_text<TranscriptChunkInput>(R"({"seqStart":1,"seqEnd":2,"seqEnd":3,"text":"t","embedding":[]})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `seqEnd`")) << twice.error().message;
}

// Unescaped, the input is a, backslash, %, _, b. The backslash becomes two, then % and _ get one
// each. In the opposite order the backslashes just added for the wildcards would be doubled as
// well, and the wildcards would be active again.
TEST(LikeEscape, DoublesBackslashesBeforeEscapingTheWildcards) { EXPECT_EQ(like_escape("a\\%_b"), "a\\\\\\%\\_b"); }

}  // namespace
}  // namespace tavro::search::test
