/*
 * Lets a test run the chat stream reader without a network. read_chunks puts the chunks into a
 * MemoryChunkSource, runs stream_response on a private io_context and returns the outcome as JSON
 * next to the events a RecordingSink kept. Tests that need a transport failure, a hook before a
 * read or a cancel build the same parts by hand and pass the coroutine to run_coroutine. Source,
 * sink and cancel flag are handed over by reference, so they must live until the coroutine has
 * finished.
 */
#pragma once
// An in-memory body and a recording event sink for the chat stream reader's tests.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "workers/chat_stream_reader.hpp"

namespace tavro::chat_model_worker::chat_test {

// Plays its pieces in order; a piece without bytes is a transport error. `on_take` runs before each.
class MemoryChunkSource final : public ChunkSource {
public:
    struct Piece {
        std::optional<std::string> bytes;  // nullopt: the transport fails here
    };
    explicit MemoryChunkSource(std::vector<std::string> chunks) {
        for (auto& chunk : chunks)
            m_pieces.push_back({std::move(chunk)});
    }
    // Adds the failure behind the pieces queued so far, so those are still delivered first.
    void fail_next() { m_pieces.push_back({std::nullopt}); }
    std::size_t taken() const { return m_taken; }
    // Gets the count of pieces taken before this read: 0 on the first. It also runs on the read
    // that finds the body at its end.
    std::function<void(std::size_t)> on_take;

    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
        if (on_take) on_take(m_taken);
        // An empty optional inside a success is the normal end of the body, not an error.
        if (m_pieces.empty()) co_return std::optional<std::string>();
        auto piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        ++m_taken;
        if (!piece.bytes) co_return fail(ErrorKind::Network, "connection reset by peer");
        co_return std::optional<std::string>(std::move(*piece.bytes));
    }

private:
    std::deque<Piece> m_pieces;
    std::size_t m_taken = 0;
};

// Records "content:{text}", "thinking:{text}", "tool_call:{id}|{name}|{arguments}"; closes after
// `accept` sends when set.
class RecordingSink final : public StreamEventSink {
public:
    std::vector<std::string> events;
    // Unset means the sink stays open; 0 means it is closed from the first send.
    std::optional<std::size_t> accept;

    boost::asio::awaitable<Result<void>> send_text(StreamText text) override {
        if (closed()) co_return fail(ErrorKind::Unavailable, "channel closed");
        events.push_back((text.kind == StreamText::Kind::Content ? "content:" : "thinking:") + text.text);
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> send_tool_call(AccumulatedToolCall const& call) override {
        if (closed()) co_return fail(ErrorKind::Unavailable, "channel closed");
        events.push_back("tool_call:" + call.id + "|" + call.name + "|" + call.arguments);
        co_return Result<void>{};
    }

private:
    bool closed() const { return accept && events.size() >= *accept; }
};

template <class T>
T run_coroutine(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // The coroutine advances only inside run(), so get() must come after it; get() also rethrows
    // what the coroutine threw.
    io.run();
    return done.get();
}

// The outcome as JSON, or {"error": text}.
inline nlohmann::json describe(Result<StreamOutcome> const& outcome) {
    // Must come before the visit, which reads the value that a failed result does not hold.
    if (!outcome) return {{"error", outcome.error().message}};
    return std::visit(
        [](auto const& value) -> nlohmann::json {
            using V = std::decay_t<decltype(value)>;
            // Here missing thinking becomes null; for pending calls it is a plain string, so none
            // shows as an empty one.
            if constexpr (std::is_same_v<V, StreamComplete>) {
                return {{"complete",
                         {{"content", value.content},
                          {"thinking", value.thinking ? nlohmann::json(*value.thinking) : nlohmann::json()},
                          {"cost", value.cost}}}};
            } else if constexpr (std::is_same_v<V, StreamToolCallsPending>) {
                auto calls = nlohmann::json::array();
                for (auto const& call : value.calls)
                    calls.push_back({call.id, call.name, call.arguments});
                return {{"pending",
                         {{"calls", calls},
                          {"content", value.content},
                          {"thinking", value.thinking},
                          {"reasoning_details", value.reasoning_details},
                          {"cost", value.cost}}}};
            } else {
                return {{"failed",
                         {{"error", value.error},
                          {"cost", value.cost},
                          {"retryable", value.retryable},
                          {"before_output", value.before_output}}}};
            }
        },
        *outcome);
}

struct ReadResult {
    nlohmann::json outcome;
    std::vector<std::string> events;
};

inline ReadResult read_chunks(std::vector<std::string> chunks, std::optional<std::size_t> accept = std::nullopt) {
    MemoryChunkSource source(std::move(chunks));
    RecordingSink sink;
    sink.accept = accept;
    CancelFlag cancel;
    auto outcome = run_coroutine(stream_response(source, sink, cancel));
    return {describe(outcome), sink.events};
}

}  // namespace tavro::chat_model_worker::chat_test
