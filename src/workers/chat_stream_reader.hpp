#pragma once
// The reader of one chat-completion round: cuts the body into lines as it arrives, parses each data
// payload, forwards content and thinking at once, joins tool-call fragments by index and, at the end,
// announces the calls and builds the round's outcome. Gateways that answer without streaming (a
// completion, a {status, body} wrapper, a wrapper whose body holds the whole event stream) are read
// from the retained body when the stream itself carried neither content nor a finish reason.
//
// Lines are cut on bytes and each line is decoded on its own, so a UTF-8 character split between
// two chunks stays whole. Each chunk is scanned once; the body is kept only for that fallback, up to
// 8 MiB, and a line longer than that ends the round with the limit's error.
//
// Threads: runs inside the turn's task; waits while the event sink is full. The cancel flag is
// locked once per chunk and never held across a wait for the network.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "workers/chat_chunk_parser.hpp"
#include "workers/chat_stream_outcome.hpp"

namespace tavro::http {
class ResponseStream;
}

namespace tavro::chat_model_worker {

inline constexpr std::string_view kOutputLengthCapText =
    "(No response \xE2\x80\x94 model hit its output length cap. Try /compact or shortening the request and ask me to "
    "continue.)";

// The body is kept for the unstreamed fallback up to this size; an answer that needs the fallback
// past it fails with kBodyTooLongText (a line past sse::kMaxLineBytes with sse::kLineTooLongText).
inline constexpr std::size_t kMaxKeptBodyBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kBodyTooLongText = "Unstreamed chat answer passed the 8 MiB limit";

// The worker's cancel flag, shared with its cancel().
struct CancelFlag {
    AsyncMutex mutex;
    bool cancelled = false;

    boost::asio::awaitable<bool> is_set();
    boost::asio::awaitable<void> set(bool value);
};

// The body as it arrives: the next piece, nothing at its end, or the transport error that ended it.
class ChunkSource {
public:
    virtual ~ChunkSource();
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

class ResponseChunkSource final : public ChunkSource {
public:
    explicit ResponseChunkSource(http::ResponseStream& stream) : m_stream(stream) {}
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk() override;

private:
    http::ResponseStream& m_stream;
};

// Where the reader's events go; a failed send means nobody listens any more.
class StreamEventSink {
public:
    virtual ~StreamEventSink();
    virtual boost::asio::awaitable<Result<void>> send_text(StreamText text) = 0;
    virtual boost::asio::awaitable<Result<void>> send_tool_call(AccumulatedToolCall const& call) = 0;
};

// What one round has gathered so far.
struct RoundAccumulators {
    std::string content;
    std::string thinking;
    std::map<std::uint64_t, AccumulatedToolCall> tool_calls;
    std::vector<nlohmann::json> reasoning_details;
    std::optional<std::string> finish_reason;
    double cost = 0;

    RoundAccumulators();
    ~RoundAccumulators();
    RoundAccumulators(RoundAccumulators&&) noexcept;
    RoundAccumulators& operator=(RoundAccumulators&&) noexcept;
};

// Merges one parse into the round. nullopt: go on; a StreamFailed: the round failed; an error:
// "Failed to send event: {}".
boost::asio::awaitable<Result<std::optional<StreamFailed>>> process_parse_result(ParseResult result,
                                                                                 RoundAccumulators& round,
                                                                                 StreamEventSink& events);

// Validates every call first ("Malformed streamed tool call at index {}: missing {}"), then announces
// them in index order ("Failed to send tool call event: {}" when nobody listens).
boost::asio::awaitable<Result<void>> emit_accumulated_tool_calls(
    std::map<std::uint64_t, AccumulatedToolCall> const& calls, StreamEventSink& events);

StreamOutcome build_stream_outcome(RoundAccumulators round);

// The round's outcome, or "Stream read error: {}", a send failure or a malformed tool call.
boost::asio::awaitable<Result<StreamOutcome>> stream_response(ChunkSource& body, StreamEventSink& events,
                                                              CancelFlag& cancel);

}  // namespace tavro::chat_model_worker
