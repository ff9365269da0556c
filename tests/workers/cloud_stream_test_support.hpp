#pragma once
// Helpers for the cloud and publisher stream readers: a body that never speaks (for the idle
// limit), the task channel's events as JSON texts, and a run of a reader to its end.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/timeout.hpp"
#include "orchestrator/types.hpp"
#include "workers/chat_stream_reader.hpp"

namespace tavro::workers_test {

// Waits (on a real timer far away) until the reader gives up on it.
class SilentChunkSource final : public chat_model_worker::ChunkSource {
public:
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return fail(ErrorKind::Cancelled, "cancelled");
        co_return std::optional<std::string>();
    }
};

inline std::vector<std::string> drain_events(Receiver<orchestrator::WorkerEvent>& receiver) {
    std::vector<std::string> events;
    while (auto event = receiver.try_receive())
        events.push_back(orchestrator::to_ordered_json(*event).dump());
    return events;
}

// Runs `task` with ManualTimers: once it waits on them, the idle limit passes.
inline Result<void> run_until_idle(boost::asio::awaitable<Result<void>> task, ManualTimers& timers,
                                   std::chrono::milliseconds limit) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    for (int i = 0; i < 10'000 && timers.sleeper_count() == 0; ++i)
        io.poll();
    timers.advance(limit);
    io.run();
    return done.get();
}

}  // namespace tavro::workers_test
