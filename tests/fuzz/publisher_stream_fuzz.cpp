// The publisher worker's streamed reply (`workers/mcp_publisher_stream.cpp`) on an arbitrary body,
// fed whole, in pieces of a size the input picks and byte by byte (so every UTF-8 character and
// CRLF pair is split somewhere): the same worker events and end however the body was cut; every
// text valid UTF-8; the events those of the body's lines read one by one (cut at LF, "data: "
// lines only, up to "[DONE]", a complete at the end when none came); every complete carries the
// content sent before it, whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "stream_pieces.hpp"
#include "worker_events.hpp"
#include "workers/mcp_publisher_worker.hpp"

namespace {

namespace pw = tavro::mcp_publisher_worker;
namespace orch = tavro::orchestrator;

std::string read_in_pieces(std::string_view body, std::size_t piece) {
    tavro::fuzz::PieceSource source(body, piece);
    // Room for every event the body can give: the reader never waits for the channel.
    auto [sender, receiver] = tavro::make_channel<orch::WorkerEvent>(body.size() + 8);
    tavro::chat_model_worker::CancelFlag cancel;
    // Time that never moves: the body never keeps the reader waiting.
    tavro::ManualTimers timers;
    auto const ended = tavro::fuzz::run_to_end(pw::stream_response(
        source, sender, cancel, pw::PublisherWaits{.timers = &timers, .idle_limit = std::chrono::hours(1)}));
    std::string log;
    std::string content;
    while (auto event = receiver.try_receive()) {
        auto const line = tavro::fuzz::describe(*event);
        FUZZ_CHECK(tavro::unicode::is_valid_utf8(line), line);
        if (auto const* text = std::get_if<orch::ContentEvent>(&*event)) content += text->text;
        if (auto const* complete = std::get_if<orch::CompleteEvent>(&*event))
            FUZZ_CHECK(complete->final_content == content, line);
        log += line + "\n";
    }
    return log + "=> " + (ended ? std::string("ended") : "error:" + ended.error().message);
}

// The same worked out line by line from the whole body.
std::string expected_of(std::string_view body) {
    std::string log;
    std::string answer;
    double cost = 0;
    bool completed = false;
    auto const complete = [&] {
        std::optional<double> const total = cost > 0 ? std::optional<double>(cost) : std::nullopt;
        return tavro::fuzz::describe(orch::CompleteEvent{answer, std::nullopt, total, std::nullopt}) + "\n";
    };
    while (!body.empty()) {
        auto const end = body.find('\n');
        if (end == std::string_view::npos) break;  // a last line without its LF is never read
        auto const raw = body.substr(0, end);
        body.remove_prefix(end + 1);
        auto const line = tavro::unicode::trim(tavro::unicode::to_valid_utf8(raw));
        if (!line.starts_with("data: ")) continue;
        auto const data = std::string_view(line).substr(6);
        if (data == "[DONE]") {
            if (!completed) log += complete();
            return log + "=> ended";
        }
        auto parsed = pw::parse_sse_data(data);
        if (parsed.cost) cost += *parsed.cost;
        for (auto& event : parsed.events) {
            if (auto const* text = std::get_if<orch::ContentEvent>(&event)) answer += text->text;
            if (std::holds_alternative<orch::CompleteEvent>(event)) {
                // One complete per run, however many chunks say "stop".
                if (!completed) log += complete();
                completed = true;
                continue;
            }
            log += tavro::fuzz::describe(event) + "\n";
        }
    }
    if (!completed) log += complete();
    return log + "=> ended";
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
    auto const expected = expected_of(body);
    FUZZ_CHECK(whole == expected, whole + "\n-- expected --\n" + expected);
    return 0;
}
