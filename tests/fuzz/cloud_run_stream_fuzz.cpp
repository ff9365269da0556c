// The cloud run's event stream on an arbitrary body, fed whole, in pieces of a size the input picks
// and byte by byte (so CRLF pairs, blank lines and UTF-8 characters are split everywhere): the
// worker events and the end the reader gives are the same however the body was cut, and every
// text in them is valid UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "stream_pieces.hpp"
#include "worker_events.hpp"
#include "workers/cloud_agent_worker.hpp"

namespace {

namespace cloud = tavro::cloud_agent_worker;

std::string read_in_pieces(std::string_view body, std::size_t piece) {
    tavro::fuzz::PieceSource source(body, piece);
    // Room for every event the body can give: the reader never waits for the channel.
    auto [sender, receiver] = tavro::make_channel<tavro::orchestrator::WorkerEvent>(body.size() + 8);
    tavro::chat_model_worker::CancelFlag cancel;
    // Time that never moves: the body never keeps the reader waiting.
    tavro::ManualTimers timers;
    auto const ended = tavro::fuzz::run_to_end(cloud::consume_run_stream(
        source, sender, cancel, cloud::StreamWaits{.timers = &timers, .idle_limit = std::chrono::hours(1)}));
    std::string log;
    while (auto event = receiver.try_receive()) {
        auto const line = tavro::fuzz::describe(*event);
        FUZZ_CHECK(tavro::unicode::is_valid_utf8(line), line);
        log += line + "\n";
    }
    return log + "=> " + (ended ? std::string("ended") : "error:" + ended.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1 || size > 2048) return 0;
    std::size_t const piece = 1 + data[0] % 64;
    auto const body = tavro::fuzz::bytes(data + 1, size - 1);
    auto const whole = read_in_pieces(body, body.size() + 1);
    for (std::size_t cut : {piece, std::size_t{1}}) {
        auto const got = read_in_pieces(body, cut);
        FUZZ_CHECK(got == whole, got + "\n-- whole --\n" + whole + "\n-- pieces of " + std::to_string(cut));
    }
    return 0;
}
