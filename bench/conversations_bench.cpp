// save_message, the chat's hot path, on a database of 100 conversations holding 1,000 messages
// each (so every save also prunes one): the command's whole job on a connection, the writer alone,
// the command through the dispatcher and run-time, and the same rows written bare.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bare_message_rows.hpp"
#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "conversations/message_store.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace {

using namespace tavro;
using namespace tavro::database;

// The smoke run's two conversations are still full, so each save there prunes one too.
int const kConversations = tavro::bench::size(100, 2);
constexpr int kMessagesPerConversation = 1'000;

using tavro::bench::must;

std::string conversation_id(std::int64_t n) { return "conversation-" + std::to_string(n % kConversations); }

PersistedMessage make_message(std::int64_t n) {
    PersistedMessage message;
    message.id = "message-" + std::to_string(n);
    message.conversation_id = conversation_id(n);
    message.role = n % 2 == 0 ? "user" : "assistant";
    message.content =
        "A reply of typical length, about two hundred bytes of text that the model wrote for the "
        "user, with a number at the end so no two rows are the same: " +
        std::to_string(n);
    message.model = "model-1";
    message.timestamp = 1'700'000'000'000 + n;
    message.metadata = R"({"v":1,"tokens":123,"finish":"stop"})";
    message.provider = "provider-1";
    return message;
}

// The full database, built once through the real writer (events and outbox rows included) and
// copied for every run, so each run starts from the same state. Removed when the program ends.
class TemplateDatabase {
public:
    TemplateDatabase() {
        DbOpenOptions options;
        options.path = path();
        auto db = must(init_db(options));
        auto batch = must(Transaction::begin(db));
        for (int c = 0; c < kConversations; ++c) {
            must(db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, 'p', 't', 1)",
                            conversation_id(c)));
        }
        for (std::int64_t n = 0; n < kConversations * kMessagesPerConversation; ++n)
            must(save_message_record(db, make_message(n)));
        must(batch.commit());
        // Closing the connection folds the log back into the file, so the file alone is the copy.
    }
    std::filesystem::path path() const { return m_root.path() / kDbFileName; }

private:
    tavro::bench::BenchFolder m_root;
};

std::filesystem::path template_database() {
    static TemplateDatabase const database;
    return database.path();
}

class SeededDatabase {
public:
    SeededDatabase() { std::filesystem::copy_file(template_database(), path()); }
    std::filesystem::path path() const { return m_root.path() / kDbFileName; }
    DbOpenOptions options() const {
        DbOpenOptions options;
        options.path = path();
        return options;
    }

private:
    tavro::bench::BenchFolder m_root;
};

std::int64_t const kFirstNewMessage = std::int64_t{kConversations} * kMessagesPerConversation;

// The save_message job as the command runs it: the write, its event, the outbox, the cap and
// the read of the conversation's index data.
void BM_SaveMessageJob(benchmark::State& state) {
    SeededDatabase database;
    auto db = must(init_db(database.options()));
    std::int64_t n = kFirstNewMessage;
    for (auto _ : state) {
        auto indexable = conversations::save_message_in_db(db, make_message(n++), system_clock());
        if (!indexable) throw std::runtime_error(indexable.error().message);
        benchmark::DoNotOptimize(indexable);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveMessageJob);

// The writer alone, so that the difference to the job is the read of the conversation's index data.
void BM_SaveMessageRecordOnly(benchmark::State& state) {
    SeededDatabase database;
    auto db = must(init_db(database.options()));
    std::int64_t n = kFirstNewMessage;
    for (auto _ : state)
        must(save_message_record(db, make_message(n++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveMessageRecordOnly);

// The page's call: argument reading, the run-time, the blocking pool, the shared lock, the answer.
void BM_SaveMessageCommand(benchmark::State& state) {
    SeededDatabase database;
    auto runtime = must(Runtime::start());
    StateRegistry states;
    must(states.put(std::shared_ptr<DbPool>(must(DbPool::open(database.options())))));
    AppHandle app(AppHandle::Services{.states = &states, .runtime = runtime.get()});
    CommandDispatcher dispatcher(command_table(), app);
    HeadlessCaller caller(dispatcher);
    std::int64_t n = kFirstNewMessage;
    for (auto _ : state) {
        auto const message = make_message(n++);
        nlohmann::json const arguments{{"id", message.id},
                                       {"conversationId", message.conversation_id},
                                       {"role", message.role},
                                       {"content", message.content},
                                       {"model", *message.model},
                                       {"timestamp", message.timestamp},
                                       {"metadata", *message.metadata},
                                       {"provider", *message.provider}};
        auto const answer = caller.call("save_message", arguments);
        if (!answer.resolved()) throw std::runtime_error(answer.json);
    }
    state.SetItemsProcessed(state.iterations());
    runtime->stop();
}
BENCHMARK(BM_SaveMessageCommand)->UseRealTime();

// The same rows with bare statements, each save its own transaction: the message, its event, their
// outbox entries, and the oldest message of the conversation pushed out with its event. Message n
// went into conversation n % 100 after every older one there, so message n - 100,000 is the oldest
// (in the smoke run n % 2 and n - 2,000).
void BM_RawConversationMessageInsert(benchmark::State& state) {
    SeededDatabase database;
    auto db = must(init_db(database.options()));
    std::int64_t n = kFirstNewMessage;
    for (auto _ : state) {
        std::string const oldest = "message-" + std::to_string(n - kFirstNewMessage);
        tavro::bench::write_bare_message_rows(db, make_message(n++), "p", oldest);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time, as the command's: both wait on the same file writes.
BENCHMARK(BM_RawConversationMessageInsert)->UseRealTime();

}  // namespace
