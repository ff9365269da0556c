// The phone's polling reads on 1,000 chat conversations of 200 messages each: the shared-chat
// list (the newest live message of each conversation for its order) and one conversation's feed,
// each against a plain select of the same rows; the list also against the 25 newest by creation
// alone, which skips the activity order and so shows what that order costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "agent_threads/phone_feed.hpp"
#include "bench_database.hpp"
#include "bench_smoke.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace {

namespace db = tavro::database;

// The smoke run's sizes still pass the list's 25 chats and a feed's 40 messages.
int const kChats = tavro::bench::size(1'000, 30);
int const kMessagesEach = tavro::bench::size(200, 50);

using tavro::bench::must;

// Numeric cloud ids, so every chat passes the local-id test.
std::string chat_id(int n) { return std::to_string(1'000'000 + n); }

// The feed's chats and messages in a fresh chat.db.
class FeedDatabase : public tavro::bench::BenchDatabase {
public:
    FeedDatabase() {
        auto batch = must(db::Transaction::begin(db()));
        for (int c = 0; c < kChats; ++c) {
            must(
                db().execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                             "(?1, 'p', 't', 1, ?2)",
                             chat_id(c), std::int64_t{1'000 + c}));
            for (int m = 0; m < kMessagesEach; ++m) {
                must(
                    db().execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, metadata) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
                                 chat_id(c) + "-" + std::to_string(m), chat_id(c), m % 2 == 0 ? "user" : "assistant",
                                 "A message of ordinary length for a phone to show, number " + std::to_string(m),
                                 std::int64_t{10'000 + m * 7 + c}));
            }
        }
        must(batch.commit());
    }
    db::Db& connection() { return db(); }
};

FeedDatabase& feed_database() {
    static FeedDatabase database;
    return database;
}

void BM_SharedChats(benchmark::State& state) {
    auto& database = feed_database().connection();
    for (auto _ : state) {
        auto chats = must(tavro::agent_threads::dadod_shared_chats_in_db(database, "p"));
        benchmark::DoNotOptimize(chats);
    }
}
BENCHMARK(BM_SharedChats);

// The same 25 rows by the indexed creation order alone, without the activity subquery.
void BM_SharedChatsPlainSelect(benchmark::State& state) {
    auto& database = feed_database().connection();
    for (auto _ : state) {
        auto rows = must(database.query_all<std::tuple<std::string, std::string>>(
            "SELECT id, title FROM conversations WHERE profile_id = ?1 ORDER BY created_at DESC LIMIT 25", "p"));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SharedChatsPlainSelect);

// The same work bare: the profile's live conversations in the listing's activity order, the 25
// newest, in one plain select without the kind rule, the runtime join or the local-id filter.
void BM_SharedChatsSameOrderBare(benchmark::State& state) {
    auto& database = feed_database().connection();
    for (auto _ : state) {
        auto rows = must(database.query_all<std::tuple<std::string, std::string>>(
            "SELECT id, title FROM conversations c WHERE profile_id = ?1 AND is_archived = 0 AND deleted_at IS NULL "
            "ORDER BY MAX(COALESCE(updated_at, created_at), COALESCE((SELECT MAX(m.timestamp) FROM messages m WHERE "
            "m.conversation_id = c.id AND m.deleted_at IS NULL), 0)) DESC LIMIT 25",
            "p"));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SharedChatsSameOrderBare);

void BM_ChatMessages(benchmark::State& state) {
    auto& database = feed_database().connection();
    int n = 0;
    for (auto _ : state) {
        auto feed = must(tavro::agent_threads::dadod_chat_messages_in_db(database, chat_id(n++ % kChats), 0));
        benchmark::DoNotOptimize(feed);
    }
}
BENCHMARK(BM_ChatMessages);

void BM_ChatMessagesPlainSelect(benchmark::State& state) {
    auto& database = feed_database().connection();
    int n = 0;
    for (auto _ : state) {
        auto rows = must(database.query_all<std::tuple<std::string, std::string, std::string, std::int64_t>>(
            "SELECT id, role, content, timestamp FROM messages WHERE conversation_id = ?1 AND timestamp >= ?2 "
            "ORDER BY timestamp DESC, id DESC LIMIT 40",
            chat_id(n++ % kChats), std::int64_t{0}));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ChatMessagesPlainSelect);

}  // namespace
