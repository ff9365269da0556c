// chat.db hot paths: storing a message through save_message_record against the same rows written
// bare on the same schema, and serving a range of a retained tool result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "bare_message_rows.hpp"
#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "database/connection.hpp"
#include "database/sync_outbox.hpp"
#include "database/tool_results.hpp"

namespace {

using namespace tavro;
using namespace tavro::database;

using tavro::bench::must;
std::string must_reply(ToolResultReply reply) {
    if (!reply) throw std::runtime_error(reply.error().message);
    return std::move(*reply);
}

// A fresh chat.db holding the one conversation every message belongs to.
class MessageDatabase : public tavro::bench::BenchDatabase {
public:
    MessageDatabase() {
        must(db().execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', 'p', 't', 1)"));
    }
};

PersistedMessage numbered_message(std::int64_t n) {
    PersistedMessage message;
    message.id = "message-" + std::to_string(n);
    message.conversation_id = "c";
    message.role = n % 2 == 0 ? "user" : "assistant";
    message.content =
        "A reply of typical length, about two hundred bytes of text that the model wrote for the "
        "user, with a number at the end so no two rows are the same: " +
        std::to_string(n);
    message.model = "model-1";
    message.timestamp = 1'700'000'000'000 + n;
    message.metadata = R"({"tokens":123,"finish":"stop"})";
    message.provider = "provider-1";
    return message;
}

void prefill(Db& db, std::int64_t count) {
    auto batch = must(Transaction::begin(db));
    for (std::int64_t n = 0; n < count; ++n)
        must(save_message_record(db, numbered_message(n)));
    must(batch.commit());
}

// range(0): messages already in the conversation; from 1,000 on every save also prunes one.
void BM_SaveMessageRecord(benchmark::State& state) {
    MessageDatabase database;
    prefill(database.db(), state.range(0));
    std::int64_t n = 1'000'000;
    for (auto _ : state)
        must(save_message_record(database.db(), numbered_message(n++)));
    state.SetItemsProcessed(state.iterations());
}
// Below the cap (a fixed count of saves that never reaches it), and at the cap.
BENCHMARK(BM_SaveMessageRecord)->Arg(0)->Iterations(tavro::bench::iterations(900));
BENCHMARK(BM_SaveMessageRecord)->Arg(1000);

// A compacted chat's summary row as the page keeps it: the same id saved again with a fresh
// timestamp every 900 saves, its metadata naming 300 summarised message ids.
PersistedMessage summary_row(std::int64_t timestamp) {
    PersistedMessage row;
    row.id = "c:compacted-summary";
    row.conversation_id = "c";
    row.role = "system";
    row.content = "ACTIVE_TASK: the parser\nCOMPLETED: none\nREMAINING: the tests";
    std::string ids;
    for (int i = 0; i < 300; ++i)
        ids += (i == 0 ? "\"message-" : ",\"message-") + std::to_string(i) + "\"";
    row.metadata = R"({"v":1,"compacted_summary":{"content":"ACTIVE_TASK: the parser"},"compacted_ids":[)" + ids + "]}";
    row.timestamp = timestamp;
    return row;
}

void BM_SaveMessageRecordIntoCompactedChat(benchmark::State& state) {
    MessageDatabase database;
    prefill(database.db(), 1000);
    must(save_message_record(database.db(), summary_row(1'700'000'000'000 + 999)));
    std::int64_t n = 1'000'000;
    std::int64_t since_summary = 0;
    for (auto _ : state) {
        must(save_message_record(database.db(), numbered_message(n)));
        if (++since_summary == 900) {
            must(save_message_record(database.db(), summary_row(1'700'000'000'000 + n)));
            since_summary = 0;
        }
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveMessageRecordIntoCompactedChat);

// The same rows written with bare statements, each save its own transaction as above; at the cap
// the oldest message goes too (the prefill wrote message-0 first, and each save pushes out one).
void BM_RawInsertOfTheSameRows(benchmark::State& state) {
    MessageDatabase database;
    std::int64_t const prefilled = state.range(0);
    prefill(database.db(), prefilled);
    database.reopen();
    std::int64_t n = 1'000'000;
    std::int64_t oldest = 0;
    for (auto _ : state) {
        std::optional<std::string> pushed_out;
        if (prefilled >= kMessageCap) pushed_out = "message-" + std::to_string(oldest++);
        tavro::bench::write_bare_message_rows(database.db(), numbered_message(n++), "p", pushed_out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertOfTheSameRows)->Arg(0)->Iterations(tavro::bench::iterations(900));
BENCHMARK(BM_RawInsertOfTheSameRows)->Arg(1000);

// The smoke run's result: 1 MiB, still many stored chunks.
std::int64_t const kReadResultBytes = tavro::bench::size(kMaxResultBytes, std::int64_t{1} << 20);

// An offset named for the 64 MiB result at the same distance from its start, middle or end in the
// result read.
std::uint64_t offset_in_read_result(std::int64_t named) {
    std::int64_t const mark = named < kMaxResultBytes / 4       ? 0
                              : named < kMaxResultBytes * 3 / 4 ? kMaxResultBytes / 2
                                                                : kMaxResultBytes;
    return static_cast<std::uint64_t>(mark / (kMaxResultBytes / kReadResultBytes) + (named - mark));
}

// range(0): the offset of the 4,096-byte range inside one 64 MiB result: its start, its middle,
// a range across the edge of two stored chunks there, and its last page.
void BM_ReadToolResultRange(benchmark::State& state) {
    MessageDatabase database;
    std::int64_t const now = 1'700'000'000'000;
    std::string const content(static_cast<std::size_t>(kReadResultBytes), 'r');
    auto const first = must_reply(capture_in_db(database.db(), "p", "c", "call", content, now));
    auto const handle_at = first.find("\"handle\":\"") + 10;
    std::string const handle = first.substr(handle_at, 36);
    ReadRequest const request{handle, offset_in_read_result(state.range(0)), kMaxReadBytes};
    for (auto _ : state) {
        auto reply = read_in_db(database.db(), "p", "c", request, now);
        if (!reply) throw std::runtime_error(reply.error().message);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxReadBytes));
}
BENCHMARK(BM_ReadToolResultRange)
    ->Arg(0)
    ->Arg(kMaxResultBytes / 2)
    ->Arg(kMaxResultBytes / 2 - 2048)
    ->Arg(kMaxResultBytes - 4096);

// range(0): the size of the retained text (at most 1 MiB in the smoke run).
void BM_CaptureToolResult(benchmark::State& state) {
    MessageDatabase database;
    std::string const content(
        static_cast<std::size_t>(tavro::bench::at_most_in_smoke<std::int64_t>(state.range(0), 1 << 20)), 'c');
    std::int64_t call = 0;
    for (auto _ : state) {
        // A new conversation each time keeps the profile below its quota.
        std::string const conversation = "capture-" + std::to_string(call);
        must(database.db().execute(
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, 'p', 't', 1)", conversation));
        auto reply = capture_in_db(database.db(), "p", conversation, std::to_string(call++), content, 1);
        if (!reply) throw std::runtime_error(reply.error().message);
        state.PauseTiming();
        must(database.db().execute("DELETE FROM conversations WHERE id = ?1", conversation));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_CaptureToolResult)->Arg(64 * 1024)->Arg(kMaxResultBytes)->Unit(benchmark::kMillisecond);

}  // namespace
