// One dispatch (lookup, argument reading, handler, answer text) against calling the handler
// with arguments already parsed, for a direct and an asynchronous command. The ratio is the
// dispatcher's own cost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

namespace {

using boost::asio::awaitable;

constexpr char kPayload[] =
    R"({"profileId":"0b7c1c52-7d8e-4a5f-9b1e-2f6a4c3d2e1f","provider":"openrouter","limit":25})";

tavro::Result<std::string> describe_key(std::string profile_id, std::string provider,
                                        std::optional<std::uint64_t> limit) {
    if (provider.empty()) return tavro::fail("provider identifier must not be empty");
    return provider + "@" + profile_id.substr(0, 8) + "/" + std::to_string(limit.value_or(0));
}

awaitable<tavro::Result<std::string>> describe_key_async(std::string profile_id, std::string provider,
                                                         std::optional<std::uint64_t> limit) {
    co_return describe_key(std::move(profile_id), std::move(provider), limit);
}

tavro::CommandTable const& bench_table() {
    static tavro::CommandTable const table = [] {
        tavro::CommandTable built;
        tavro::CommandRegistrar reg(built, "bench");
        reg.direct("describe_key", &describe_key, "profile_id provider limit");
        reg.non_blocking("describe_key_here", &describe_key, "profile_id provider limit");
        reg.async("describe_key_async", &describe_key_async, "profile_id provider limit");
        return built;
    }();
    return table;
}

struct Fixture {
    Fixture() : runtime(std::move(*tavro::Runtime::start())) {}
    tavro::StateRegistry states;
    std::unique_ptr<tavro::Runtime> runtime;
    tavro::AppHandle app{tavro::AppHandle::Services{.states = &states, .runtime = runtime.get()}};
    tavro::CommandDispatcher dispatcher{bench_table(), app};
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Waits on the bench thread for an answer sent from a run-time thread.
struct Landing {
    std::atomic<bool> done{false};
    std::string text;
    void arrive(std::string value) {
        text = std::move(value);
        done.store(true, std::memory_order_release);
        done.notify_one();
    }
    void wait() {
        done.wait(false, std::memory_order_acquire);
        done.store(false, std::memory_order_relaxed);
    }
};

void BM_DirectHandlerCalledWithParsedArguments(benchmark::State& state) {
    std::string const profile_id = "0b7c1c52-7d8e-4a5f-9b1e-2f6a4c3d2e1f";
    std::string const provider = "openrouter";
    for (auto _ : state) {
        auto result = describe_key(profile_id, provider, 25);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DirectHandlerCalledWithParsedArguments);

void BM_DirectCommandDispatched(benchmark::State& state) {
    // Direct commands run on their own thread, so the answer lands later, as an async one does.
    auto& f = fixture();
    Landing landing;
    for (auto _ : state) {
        tavro::CommandCall call{
            "describe_key", tavro::CommandPayload::from_text(kPayload),
            tavro::AnswerChannel([&](tavro::CommandAnswer a) { landing.arrive(std::move(a.json)); })};
        f.dispatcher.dispatch(call);
        landing.wait();
    }
}
BENCHMARK(BM_DirectCommandDispatched)->UseRealTime();

void BM_NonBlockingDirectCommandDispatched(benchmark::State& state) {
    // The lane is idle between calls, so each is answered inside dispatch(), on this thread.
    auto& f = fixture();
    auto const bench_thread = std::this_thread::get_id();
    // Once the bench before this one has let go of the lane: until then a call is answered on the lane,
    // after dispatch() returned (after the loop, with one iteration: into a string gone by then).
    for (bool inline_answer = false; !inline_answer;) {
        Landing landing;
        tavro::CommandCall call{"describe_key_here", tavro::CommandPayload::from_text(kPayload),
                                tavro::AnswerChannel([&](tavro::CommandAnswer a) {
                                    inline_answer = std::this_thread::get_id() == bench_thread;
                                    landing.arrive(std::move(a.json));
                                })};
        f.dispatcher.dispatch(call);
        landing.wait();
    }
    std::string text;
    for (auto _ : state) {
        tavro::CommandCall call{"describe_key_here", tavro::CommandPayload::from_text(kPayload),
                                tavro::AnswerChannel([&](tavro::CommandAnswer a) { text = std::move(a.json); })};
        f.dispatcher.dispatch(call);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_NonBlockingDirectCommandDispatched)->UseRealTime();

void BM_AsyncHandlerSpawnedWithParsedArguments(benchmark::State& state) {
    auto& f = fixture();
    Landing landing;
    std::string const profile_id = "0b7c1c52-7d8e-4a5f-9b1e-2f6a4c3d2e1f";
    std::string const provider = "openrouter";
    for (auto _ : state) {
        boost::asio::co_spawn(
            f.runtime->executor(),
            [&]() -> awaitable<void> {
                auto result = co_await describe_key_async(profile_id, provider, 25);
                landing.arrive(std::move(*result));
            },
            boost::asio::detached);
        landing.wait();
    }
}
BENCHMARK(BM_AsyncHandlerSpawnedWithParsedArguments)->UseRealTime();

void BM_AsyncCommandDispatched(benchmark::State& state) {
    auto& f = fixture();
    Landing landing;
    for (auto _ : state) {
        tavro::CommandCall call{
            "describe_key_async", tavro::CommandPayload::from_text(kPayload),
            tavro::AnswerChannel([&](tavro::CommandAnswer a) { landing.arrive(std::move(a.json)); })};
        f.dispatcher.dispatch(call);
        landing.wait();
    }
}
BENCHMARK(BM_AsyncCommandDispatched)->UseRealTime();

// The name lookup alone, in the system's table of every command.
void BM_LookupInTheSystemTable(benchmark::State& state) {
    auto const& table = tavro::command_table();
    std::size_t index = 0;
    auto const entries = table.entries();
    for (auto _ : state) {
        auto const* entry = table.find(entries[index].name);
        benchmark::DoNotOptimize(entry);
        index = (index + 97) % entries.size();
    }
}
BENCHMARK(BM_LookupInTheSystemTable);

}  // namespace
