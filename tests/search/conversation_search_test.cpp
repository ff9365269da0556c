/*
 * Runs full-text and vector search against a real conversation index in a temporary folder. A test
 * writes messages through the same re-index function the program uses, may attach vectors to the
 * chunks this creates, and then compares ids, distances or error text. A vector is keyed by its
 * chunk's row id, so a message has to be added before it can be embedded. The last test needs no
 * database: it reads search filters from JSON text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "search/conversation_index.hpp"
#include "search/conversation_search.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

using database::Db;

class ConversationSearchTest : public testing::Test {
protected:
    // Gives each message a conversation of its own, "c-" plus the id. The edit runs before
    // indexing, so a changed kind, title, archive flag or timestamp is what the index stores.
    void add(std::string const& id, std::string const& content, std::string const& profile = "p1",
             std::function<void(conversations::IndexableMessage&)> const& edit = {}) {
        auto m = message(id, "c-" + id, content, profile);
        if (edit) edit(m);
        must(reindex_message(db, m, 1));
    }
    std::vector<std::string> fts(std::string_view query, SearchFilters const& filters = {}, std::uint32_t limit = 20,
                                 std::string_view profile = "p1") {
        std::vector<std::string> ids;
        for (auto const& hit : must(search_fts(db, profile, query, filters, limit)))
            ids.push_back(hit.message_id);
        return ids;
    }
    // Finds the chunk by message id, so add() must have run for that message. The lookup takes a
    // single id, which suits the one-chunk messages used here.
    void embed(std::string const& message_id, std::vector<float> const& v) {
        auto const id =
            must(db.query_one<std::int64_t>("SELECT id FROM conv_chunks WHERE message_id = ?1", message_id));
        must(insert_embedding(db, id, v));
    }

    tavro::test::TempAppData home;
    // Declared after home because its initializer uses home.root(); it is also destroyed first,
    // before the temporary folder's owner.
    Db db = must(open_index_db(home.root() / "data"));
};

TEST_F(ConversationSearchTest, EveryWordBecomesAQuotedString) {
    // Each quote inside a word is doubled and the word is then wrapped, so "hi" with its own
    // quotes ends up with three on each side.
    EXPECT_EQ(fts_query("plan \"hi\""), "\"plan\" \"\"\"hi\"\"\"");
    // U+3000, the ideographic space, separates words just as an ASCII blank does.
    EXPECT_EQ(fts_query("  a\u3000b\n"), "\"a\" \"b\"");
    EXPECT_EQ(fts_query(" \t "), "");
}

TEST_F(ConversationSearchTest, NoQueryTextRaisesAnFtsError) {
    add("m1", "plan review AND notes");
    for (std::string const query : {"\"",       "\"\"",      "a\"b",  "NEAR(plan review)", "plan AND", "OR",
                                    "NOT plan", "plan*",     "*",     "text:plan",         ":",        "-plan",
                                    "(plan",    ")",         "^plan", "plan + review",     "{text}",   "\"unbalanced",
                                    "NEAR",     "AND OR NOT"}) {
        auto const hits = search_fts(db, "p1", query, {}, 20);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(hits.has_value()) << query << ": " << hits.error().message;
    }
    // Quoting turns the operator AND into an ordinary word, and m1 contains that word.
    EXPECT_EQ(fts("AND"), std::vector<std::string>{"m1"});
    EXPECT_TRUE(fts("   ").empty());
}

TEST_F(ConversationSearchTest, MatchesEveryWordInAnyOrderBestFirst) {
    // The weak match is added first, so plain insertion order would give the wrong result. "half"
    // lacks "review" and must not appear at all.
    add("weak", "plan and a long text about many other things to do later review");
    add("strong", "review plan");
    add("half", "plan only");
    EXPECT_EQ(fts("plan review"), (std::vector<std::string>{"strong", "weak"}));
    auto const hits = must(search_fts(db, "p1", "plan review", {}, 20));
    // A full-text hit has no vector distance and reports 0.
    EXPECT_EQ(hits.at(0).distance, 0.0F);
}

TEST_F(ConversationSearchTest, ATitleWordMatchesEveryChunkButIsNotInTheText) {
    // The content is 1,605 characters long and is split into two chunks. Hits are per chunk, so
    // one message gives two of them, both found through the title alone.
    add("long", std::string(1600, 'x') + " tail", "p1", [](auto& m) { m.title = "Quarterly roadmap"; });
    auto const hits = must(search_fts(db, "p1", "roadmap", {}, 20));
    ASSERT_EQ(hits.size(), 2U);
    for (auto const& hit : hits) {
        EXPECT_EQ(hit.text.find("roadmap"), std::string::npos);
        EXPECT_EQ(hit.title, "Quarterly roadmap");
    }
}

TEST_F(ConversationSearchTest, FiltersNarrowTheHits) {
    add("chat", "needle");
    add("agent", "needle", "p1", [](auto& m) { m.kind = "agent"; });
    add("archived", "needle", "p1", [](auto& m) { m.archived = true; });
    add("rooted", "needle", "p1", [](auto& m) { m.project_root = "/work/app"; });
    // The other messages carry timestamp 1000, which is why a range from 1000 to 1000 still finds
    // them and leaves this one out.
    add("late", "needle", "p1", [](auto& m) { m.timestamp = 5000; });
    add("other", "needle", "p2");
    using Ids = std::vector<std::string>;
    struct Case {
        std::string name;
        SearchFilters filters;
        Ids expected;
    };
    // The project root is compared as a whole: "/work" does not find "/work/app". Archived
    // messages stay out unless a case asks for them.
    std::vector<Case> const cases{
        {"defaults", {}, {"chat", "agent", "rooted", "late"}},
        {"archived too", {.include_archived = true}, {"chat", "agent", "archived", "rooted", "late"}},
        {"agent kind", {.kinds = {"agent"}}, {"agent"}},
        {"two kinds", {.kinds = {"agent", "chat"}}, {"chat", "agent", "rooted", "late"}},
        {"exact root", {.project_root = "/work/app"}, {"rooted"}},
        {"parent root", {.project_root = "/work"}, {}},
        {"after, inclusive", {.after_ms = 5000}, {"late"}},
        {"before, inclusive", {.before_ms = 1000}, {"chat", "agent", "rooted"}},
        {"both", {.after_ms = 1000, .before_ms = 1000}, {"chat", "agent", "rooted"}},
    };
    // Both lists are sorted because the texts are identical and their rank says nothing here.
    for (auto const& c : cases) {
        auto ids = fts("needle", c.filters);
        std::sort(ids.begin(), ids.end());
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << c.name;
    }
    EXPECT_EQ(fts("needle", {.include_archived = true}, 20, "p2"), Ids{"other"});
    EXPECT_TRUE(fts("needle", {}, 20, "nobody").empty());
}

TEST_F(ConversationSearchTest, TheLimitCountsHitsThatPassTheFilters) {
    for (int i = 0; i < 25; ++i)
        add("m" + std::to_string(i), "common word");
    add("archived", "common word", "p1", [](auto& m) { m.archived = true; });
    // 26 messages match and 25 pass the filters. The limit of 100 has room for all 26, and the
    // archived one is still missing.
    EXPECT_EQ(fts("common", {}, 20).size(), 20U);
    EXPECT_TRUE(fts("common", {}, 0).empty());
    EXPECT_EQ(fts("common", {}, 100).size(), 25U);
}

TEST_F(ConversationSearchTest, TheFilterClauseHasOneParameterPerValue) {
    // The placeholders carry no numbers, so the values must be bound in the order of the clause:
    // one profile, three kinds, one root and one time make six. The archive test is a literal and
    // takes no value.
    auto const clause = build_filter_clause("p1", {.project_root = "/r", .after_ms = 1, .kinds = {"a", "b", "c"}});
    EXPECT_EQ(clause.sql,
              " AND c.profile_id = ? AND c.kind IN (?,?,?) AND c.project_root = ? AND c.timestamp >= ? AND "
              "c.is_archived = 0");
    EXPECT_EQ(clause.params.size(), 6U);
}

TEST_F(ConversationSearchTest, VectorSearchExaminesTheNearestCandidatesOfTheWholeFile) {
    // Five candidates per wanted hit, held between 50 and 500: limit 5 would give 25 and is raised
    // to 50, limit 20 gives 100, and limit 200 would give 1,000 and is cut to 500.
    EXPECT_EQ(knn_candidates(5), 50);
    EXPECT_EQ(knn_candidates(20), 100);
    EXPECT_EQ(knn_candidates(200), 500);
    EXPECT_EQ(knn_candidates(0), 50);
    EXPECT_EQ(knn_candidates(100000), 500);

    // 120 chunks of p2 at distances 1..120 from the query, then one of p1 further away.
    auto const at = [](float d) {
        // The vectors differ only in component 1, so the distance between at(0) and at(d) is
        // exactly d.
        auto v = basis(0, 0.0F);
        v[1] = d;
        return v;
    };
    for (int i = 1; i <= 120; ++i) {
        add("o" + std::to_string(i), "x", "p2");
        embed("o" + std::to_string(i), at(static_cast<float>(i)));
    }
    add("mine", "x", "p1");
    embed("mine", at(1000.0F));
    auto const query = at(0.0F);
    // limit 20 examines 100 candidates, all of p2; limit 25 examines 125 and finds it.
    EXPECT_TRUE(must(search_semantic(db, "p1", query, {}, 20)).empty());
    auto const found = must(search_semantic(db, "p1", query, {}, 25));
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].message_id, "mine");
    EXPECT_FLOAT_EQ(found[0].distance, 1000.0F);
    // The profile that owns the near vectors gets them nearest first, at distances 1 to 5.
    auto const theirs = must(search_semantic(db, "p2", query, {}, 5));
    ASSERT_EQ(theirs.size(), 5U);
    for (std::size_t i = 0; i < theirs.size(); ++i)
        EXPECT_FLOAT_EQ(theirs[i].distance, static_cast<float>(i + 1));
    EXPECT_TRUE(must(search_semantic(db, "p2", query, {}, 0)).empty());
}

TEST_F(ConversationSearchTest, FiveHundredNearestOfAnotherProfileGiveNothing) {
    for (int i = 0; i < 500; ++i) {
        add("o" + std::to_string(i), "x", "p2");
        // These lie at most 0.499 from the query, while basis(5) is about 1.414 away. That makes
        // "mine" the 501st nearest, just past the candidate cap, whatever limit is asked for.
        embed("o" + std::to_string(i), basis(0, 1.0F + static_cast<float>(i) / 1000.0F));
    }
    add("mine", "x", "p1");
    embed("mine", basis(5));
    EXPECT_TRUE(must(search_semantic(db, "p1", basis(0), {}, 1000)).empty());
    EXPECT_EQ(must(search_semantic(db, "p2", basis(0), {}, 1000)).size(), 500U);
}

TEST_F(ConversationSearchTest, AQueryVectorOfTheWrongLengthFailsWithSqliteVecsText) {
    add("m1", "x");
    embed("m1", basis(0));
    auto const failed = search_semantic(db, "p1", std::vector<float>{1, 2, 3}, {}, 20);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("Dimension mismatch"), std::string::npos) << failed.error().message;
}

TEST(SearchFilters, ReadsDefaultsAndRefusesARepeatedKey) {
    auto const defaults = must(read_text<SearchFilters>("{}"));
    EXPECT_FALSE(defaults.include_archived);
    EXPECT_TRUE(defaults.kinds.empty());
    // A null bound counts as not set, and the unknown key "other" is ignored. Only the repeated
    // key below is refused.
    auto const set = must(read_text<SearchFilters>(
        R"({"kinds":["agent"],"projectRoot":"/r","afterMs":1,"beforeMs":null,"includeArchived":true,"other":1})"));
    EXPECT_EQ(set.kinds, std::vector<std::string>{"agent"});
    EXPECT_EQ(set.project_root, "/r");
    EXPECT_EQ(set.after_ms, 1);
    EXPECT_FALSE(set.before_ms.has_value());
    auto const twice = read_text<SearchFilters>(R"({"kinds":[],"kinds":["chat"]})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `kinds`")) << twice.error().message;
}

}  // namespace
}  // namespace tavro::search::test
