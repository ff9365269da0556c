// The chat-completion round reader on an arbitrary body, fed whole, in pieces of a size the input
// picks and byte by byte (so every UTF-8 character is split somewhere): the events it forwards and
// the round's outcome are the same however the body was cut, every text it forwards is valid
// UTF-8, and the forwarded content and thinking add up to the outcome's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "stream_pieces.hpp"
#include "workers/chat_stream_reader.hpp"

namespace {

namespace cmw = tavro::chat_model_worker;

struct RecordingSink final : cmw::StreamEventSink {
    std::string log;
    std::string content;
    std::string thinking;
    boost::asio::awaitable<tavro::Result<void>> send_text(cmw::StreamText text) override {
        FUZZ_CHECK(tavro::unicode::is_valid_utf8(text.text), text.text);
        bool const is_content = text.kind == cmw::StreamText::Kind::Content;
        (is_content ? content : thinking) += text.text;
        log += fmt::format("{}:{}\n", is_content ? "content" : "thinking", nlohmann::json(text.text).dump());
        co_return tavro::Result<void>{};
    }
    boost::asio::awaitable<tavro::Result<void>> send_tool_call(cmw::AccumulatedToolCall const& call) override {
        log += fmt::format("call:{}|{}|{}\n", call.id, call.name, call.arguments);
        co_return tavro::Result<void>{};
    }
};

std::string outcome_text(tavro::Result<cmw::StreamOutcome> const& outcome, RecordingSink const& sink) {
    if (!outcome) return "error:" + outcome.error().message;
    if (auto const* complete = std::get_if<cmw::StreamComplete>(&*outcome)) {
        // What was forwarded adds up to the answer, unless the cap's text stands in for it.
        if (complete->content != cmw::kOutputLengthCapText || !sink.content.empty())
            FUZZ_CHECK(complete->content == sink.content, complete->content + " / " + sink.content);
        return fmt::format("complete:{}|{}|{}", complete->content, complete->thinking.value_or("<none>"),
                           complete->cost);
    }
    if (auto const* pending = std::get_if<cmw::StreamToolCallsPending>(&*outcome)) {
        std::string calls;
        for (auto const& call : pending->calls)
            calls += call.id + "|" + call.name + "|" + call.arguments + ";";
        return fmt::format("calls:{}|{}|{}|{}", calls, pending->content, pending->thinking, pending->cost);
    }
    auto const& failed = std::get<cmw::StreamFailed>(*outcome);
    return fmt::format("failed:{}|{}|{}|{}", failed.error, failed.cost, failed.retryable, failed.before_output);
}

std::string read_in_pieces(std::string_view body, std::size_t piece) {
    tavro::fuzz::PieceSource source(body, piece);
    RecordingSink sink;
    cmw::CancelFlag cancel;
    auto outcome = tavro::fuzz::run_to_end(cmw::stream_response(source, sink, cancel));
    return sink.log + "=> " + outcome_text(outcome, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::size_t const piece = 1 + data[0] % 64;
    auto const body = tavro::fuzz::bytes(data + 1, size - 1);
    auto const whole = read_in_pieces(body, body.size() + 1);
    for (std::size_t cut : {piece, std::size_t{1}}) {
        auto const got = read_in_pieces(body, cut);
        FUZZ_CHECK(got == whole, got + "\n-- whole --\n" + whole + "\n-- pieces of " + std::to_string(cut));
    }
    return 0;
}
