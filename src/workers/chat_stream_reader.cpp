/*
 * Reads the reply of one chat-completion round and turns it into a StreamOutcome. stream_response
 * cuts the chunks into lines; each payload is parsed and merged by process_parse_result into one
 * RoundAccumulators, and text goes to the sink as it arrives. Tool calls come in fragments, so
 * they are held until finish_round announces them and builds the outcome. A stream that ends
 * without content or finish reason is read again as one unstreamed document. Errors reported in
 * the reply come back as a StreamFailed value, while read errors, sink errors and malformed tool
 * calls come back as a failed Result.
 */
#include "workers/chat_stream_reader.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/sse.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"

namespace asio = boost::asio;

namespace tavro::chat_model_worker {
namespace {

log::Logger& stream_reader_log() {
    static auto& instance = log::get("chat-model-worker");
    return instance;
}

// The payload of a line, or nothing for lines that carry none; `log_skips` adds the Debug lines of
// the streamed form.
std::optional<std::string_view> payload_of(std::string_view line, bool log_skips) {
    // In server-sent events a blank line ends an event and a line starting with a colon is a
    // comment, often a keep-alive.
    if (line.empty() || line.starts_with(':')) return std::nullopt;
    // The longer prefix is tested first so that the one optional space after the colon goes with
    // it: "data: x" and "data:x" both give "x". The result is a view into the line, which must
    // outlive it.
    if (line.starts_with("data: ")) return line.substr(6);
    if (line.starts_with("data:")) return line.substr(5);
    // A line that starts with a brace is taken as a payload of its own, for replies that send JSON
    // without the prefix. Other fields, such as "event:" or "id:", fall through and are skipped.
    if (line.starts_with('{')) {
        if (log_skips) {
            stream_reader_log().debug("[ChatModelWorker] Raw JSON line (no data: prefix): {}",
                                      unicode::cut_to_bytes(line, 200));
        }
        return line;
    }
    if (log_skips) {
        stream_reader_log().debug("[ChatModelWorker] Skipping unrecognized SSE line: {}",
                                  unicode::cut_to_bytes(line, 200));
    }
    return std::nullopt;
}

// What one handled line means for the reader.
struct LineVerdict {
    // Failed comes with `failed` filled in, and stream_response dereferences it on that promise.
    // Done comes from handle_stream_line alone.
    enum class Kind { Continue, Done, Failed } kind = Kind::Continue;
    std::optional<StreamFailed> failed;
};

// Parses one payload and merges it into the round. A sink error leaves through CO_TRY as a failed
// Result; an error inside the payload becomes a Failed verdict. The payload is a view, so the
// caller has to keep its text alive until the await is over.
asio::awaitable<Result<LineVerdict>> handle_payload(std::string_view payload, PayloadMode mode,
                                                    RoundAccumulators& round, StreamEventSink& events) {
    auto merged_wait = process_parse_result(parse_sse_data(payload, mode), round, events);
    auto merged = co_await std::move(merged_wait);
    auto failed = CO_TRY(std::move(merged));
    if (failed) co_return LineVerdict{LineVerdict::Kind::Failed, std::move(failed)};
    co_return LineVerdict{};
}

asio::awaitable<Result<LineVerdict>> handle_stream_line(std::string_view raw, RoundAccumulators& round,
                                                        StreamEventSink& events) {
    // Bytes are repaired per line, not per chunk: a chunk may end in the middle of a multi-byte
    // character, which is whole again once the line is joined. Both strings stay in the coroutine
    // frame because the payload is a view into the second.
    std::string const decoded = unicode::to_valid_utf8(raw);
    std::string const line = unicode::trim(decoded);
    auto payload = payload_of(line, true);
    if (!payload) co_return LineVerdict{};
    std::string const trimmed = unicode::trim(*payload);
    // The marker ends the round at once, without waiting for the connection to close.
    if (trimmed == sse::kDoneMarker) {
        stream_reader_log().info(
            "[ChatModelWorker] Stream [DONE] marker received — finish_reason: {}, pending_tools: {}",
            round.finish_reason ? fmt::format("Some(\"{}\")", *round.finish_reason) : std::string("None"),
            round.tool_calls.size());
        co_return LineVerdict{LineVerdict::Kind::Done, std::nullopt};
    }
    auto handled = co_await handle_payload(trimmed, PayloadMode::Streamed, round, events);
    co_return handled;
}

// A wrapper's body text holding the whole event stream; "[DONE]" and line kinds are skipped quietly.
asio::awaitable<Result<std::optional<StreamFailed>>> read_embedded_events(std::string_view text,
                                                                          RoundAccumulators& round,
                                                                          StreamEventSink& events) {
    while (!text.empty()) {
        auto const newline = text.find('\n');
        // With no newline left, substr takes the rest and the next line empties the view, which
        // ends the loop. For "data: a\ndata: b" the first pass finds the newline at 7 and removes
        // 8 characters; the second takes what remains.
        std::string const line = unicode::trim(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        auto payload = payload_of(line, false);
        if (!payload) continue;
        std::string const trimmed = unicode::trim(*payload);
        // Skipped, not treated as an end: the text is complete already, so the loop runs until it
        // is used up.
        if (trimmed == sse::kDoneMarker) continue;
        auto handled = co_await handle_payload(trimmed, PayloadMode::WholeMessage, round, events);
        auto verdict = CO_TRY(std::move(handled));
        if (verdict.kind == LineVerdict::Kind::Failed) co_return std::move(verdict.failed);
    }
    co_return std::nullopt;
}

// Timeouts (408), rate limits (429) and server errors (5xx) may pass on a second try; other
// statuses, such as 401 or 404, count as final.
bool wrapper_status_retryable(std::uint64_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// at() throws on a missing path, so contains() has to come first. A value that is not a string
// counts as missing.
std::optional<std::string> wrapper_text_at(nlohmann::json const& value, nlohmann::json::json_pointer const& pointer) {
    if (!value.is_object() || !value.contains(pointer)) return std::nullopt;
    auto const& found = value.at(pointer);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
}

// The unstreamed answer read whole: the leftover line first, then the entire body.
asio::awaitable<Result<std::optional<StreamFailed>>> read_unstreamed(std::string const& leftover,
                                                                     std::string const& full_body,
                                                                     RoundAccumulators& round,
                                                                     StreamEventSink& events) {
    // A reply sent as one line without a newline is entirely in the leftover. One spread over
    // several lines leaves just its tail there, which does not parse, so the full body is tried
    // next. Parsing with exceptions turned off gives a discarded value instead of throwing.
    auto document = nlohmann::json::parse(unicode::trim(unicode::to_valid_utf8(leftover)), nullptr, false);
    if (document.is_discarded())
        document = nlohmann::json::parse(unicode::trim(unicode::to_valid_utf8(full_body)), nullptr, false);
    // Nothing readable is not an error here: the caller goes on to finish the round with what it
    // has gathered.
    if (document.is_discarded()) co_return std::nullopt;

    auto const& inner = gateway_envelope::unwrap_data_response(document);
    // Added before the status check, so that a failed round still reports what it cost.
    if (auto cost = gateway_envelope::publisher_cost(document)) {
        stream_reader_log().info("[ChatModelWorker] Gateway reported cost: {}", *cost);
        round.cost += *cost;
    }
    // Status 429 with the message "Slow down" and the raw text "limit hit" gives "HTTP 429: Slow
    // down", a dash and "limit hit", marked retryable. Without a message the text is "Gateway API
    // error". before_output stays false for wrapper errors.
    if (auto status = gateway_envelope::publisher_status(document); status && *status >= 400) {
        using Pointer = nlohmann::json::json_pointer;
        std::string const message =
            wrapper_text_at(inner, Pointer("/body/error/message")).value_or(std::string("Gateway API error"));
        auto const raw = wrapper_text_at(inner, Pointer("/body/error/metadata/raw"));
        std::string error = raw && !raw->empty() ? fmt::format("HTTP {}: {} \xE2\x80\x94 {}", *status, message, *raw)
                                                 : fmt::format("HTTP {}: {}", *status, message);
        bool const retryable = wrapper_status_retryable(*status);
        stream_reader_log().error("[ChatModelWorker] Non-streaming wrapper error: {} (retryable={})", error, retryable);
        co_return StreamFailed{std::move(error), round.cost, retryable, false};
    }
    if (!inner.is_object()) co_return std::nullopt;
    // The completion can come in three shapes: a body string holding event-stream text, a body
    // object holding one completion, or a completion with "choices" and no wrapper body.
    if (auto body = inner.find("body"); body != inner.end() && body->is_string()) {
        // A reference into the parsed document, which lives in this coroutine's frame and so
        // outlasts the awaits that read the text.
        auto const& text = body->get_ref<std::string const&>();
        stream_reader_log().info(
            "[ChatModelWorker] Gateway returned non-streaming wrapper, extracting embedded SSE ({} bytes)",
            text.size());
        auto embedded = co_await read_embedded_events(text, round, events);
        co_return embedded;
    } else if (body != inner.end() && body->is_object()) {
        stream_reader_log().info("[ChatModelWorker] Gateway returned non-streaming JSON body");
        // The temporary string from dump() lives until the whole co_await expression ends, which
        // keeps the payload view valid across suspensions.
        auto handled = co_await handle_payload(body->dump(), PayloadMode::WholeMessage, round, events);
        auto verdict = CO_TRY(std::move(handled));
        co_return std::move(verdict.failed);
    }
    if (inner.contains("choices")) {
        stream_reader_log().info("[ChatModelWorker] Response is a bare non-streaming completion");
        auto handled = co_await handle_payload(inner.dump(), PayloadMode::WholeMessage, round, events);
        auto verdict = CO_TRY(std::move(handled));
        co_return std::move(verdict.failed);
    }
    co_return std::nullopt;
}

// Takes the round over by value. The calls are announced first, since building the outcome moves
// them out; if announcing fails, no outcome is returned.
asio::awaitable<Result<StreamOutcome>> finish_round(RoundAccumulators round, StreamEventSink& events) {
    auto announced = co_await emit_accumulated_tool_calls(round.tool_calls, events);
    CO_TRY(std::move(announced));
    co_return build_stream_outcome(std::move(round));
}

}  // namespace

// The lock is released on return, so the answer describes that moment and the flag may change
// right after.
asio::awaitable<bool> CancelFlag::is_set() {
    auto guard = co_await mutex.lock();
    co_return cancelled;
}

asio::awaitable<void> CancelFlag::set(bool value) {
    auto guard = co_await mutex.lock();
    cancelled = value;
}

ChunkSource::~ChunkSource() = default;
StreamEventSink::~StreamEventSink() = default;

RoundAccumulators::RoundAccumulators() = default;
RoundAccumulators::~RoundAccumulators() = default;
RoundAccumulators::RoundAccumulators(RoundAccumulators&&) noexcept = default;
RoundAccumulators& RoundAccumulators::operator=(RoundAccumulators&&) noexcept = default;

// Merges one parsed payload into the round. The order matters: cost goes in first so that a
// failure carries it, and tool fragments and text go in before the error is looked at, because
// before_output depends on them.
asio::awaitable<Result<std::optional<StreamFailed>>> process_parse_result(ParseResult result, RoundAccumulators& round,
                                                                          StreamEventSink& events) {
    if (result.cost) round.cost += *result.cost;
    for (auto& detail : result.reasoning_details)
        round.reasoning_details.push_back(std::move(detail));
    for (auto& chunk : result.tool_call_chunks) {
        // Fragments of one call share an index, and the first one creates the entry. The arguments
        // "{"p":" and then "1}" under index 0 join to "{"p":1}".
        auto& call = round.tool_calls[chunk.index];
        // Later fragments often carry no id or name, so an empty one must not wipe out what an
        // earlier fragment set.
        if (chunk.id && !chunk.id->empty()) call.id = std::move(*chunk.id);
        if (chunk.name && !chunk.name->empty()) call.name = std::move(*chunk.name);
        call.arguments += chunk.arguments;
    }
    if (result.finish_reason) {
        stream_reader_log().info("[ChatModelWorker] Stream finish_reason detected: {}", *result.finish_reason);
        round.finish_reason = std::move(result.finish_reason);
    }
    // The text is added to the round before the event is moved into the sink; afterwards it could
    // no longer be read. A sink error stops the round at that event.
    for (auto& event : result.events) {
        (event.kind == StreamText::Kind::Content ? round.content : round.thinking) += event.text;
        auto sending = events.send_text(std::move(event));
        auto sent = co_await std::move(sending);
        if (!sent) co_return fail(sent.error().kind, fmt::format("Failed to send event: {}", sent.error().message));
    }
    // Text in the same payload as the error already counts as output. An upstream error in the
    // very first payload gives before_output = true; after one tool fragment or one character of
    // thinking it is false.
    if (result.error) {
        bool const before_output =
            result.upstream_error && round.content.empty() && round.thinking.empty() && round.tool_calls.empty();
        co_return StreamFailed{std::move(*result.error), round.cost, result.retryable, before_output};
    }
    co_return std::nullopt;
}

asio::awaitable<Result<void>> emit_accumulated_tool_calls(std::map<std::uint64_t, AccumulatedToolCall> const& calls,
                                                          StreamEventSink& events) {
    // Checks the whole set before the first send, so one malformed call means that none is
    // announced. An entry with a name but no id fails with "missing id".
    for (auto const& [index, call] : calls) {
        char const* missing = call.id.empty() && call.name.empty() ? "id and name"
                              : call.id.empty()                    ? "id"
                              : call.name.empty()                  ? "name"
                                                                   : nullptr;
        if (missing != nullptr) {
            co_return fail(ErrorKind::InvalidInput,
                           fmt::format("Malformed streamed tool call at index {}: missing {}", index, missing));
        }
    }
    // The map is ordered by index, so the page gets the calls in the same order as
    // build_stream_outcome lists them.
    for (auto const& [index, call] : calls) {
        auto sending = events.send_tool_call(call);
        auto sent = co_await std::move(sending);
        if (!sent) {
            co_return fail(sent.error().kind, fmt::format("Failed to send tool call event: {}", sent.error().message));
        }
    }
    co_return Result<void>{};
}

StreamOutcome build_stream_outcome(RoundAccumulators round) {
    // Any gathered tool call decides the outcome, whatever the finish reason says; text that came
    // along travels with the calls.
    if (!round.tool_calls.empty()) {
        StreamToolCallsPending pending;
        pending.calls.reserve(round.tool_calls.size());
        for (auto& [index, call] : round.tool_calls)
            pending.calls.push_back(std::move(call));
        pending.content = std::move(round.content);
        pending.thinking = std::move(round.thinking);
        pending.reasoning_details = std::move(round.reasoning_details);
        pending.cost = round.cost;
        return pending;
    }
    StreamComplete complete;
    complete.content = std::move(round.content);
    if (!round.thinking.empty()) complete.thinking = std::move(round.thinking);
    complete.cost = round.cost;
    // An answer that hit the length limit before any content, for instance after long thinking,
    // gets a fixed text instead of an empty reply. An unset finish reason compares unequal to
    // "length", so it needs no test of its own.
    if (complete.content.empty() && round.finish_reason == "length")
        complete.content = std::string(kOutputLengthCapText);
    return complete;
}

asio::awaitable<Result<StreamOutcome>> stream_response(ChunkSource& body, StreamEventSink& events, CancelFlag& cancel) {
    stream_reader_log().debug("[ChatModelWorker] Starting SSE stream");
    RoundAccumulators round;
    sse::LineReader lines;
    std::string full_body;
    bool body_cut = false;
    std::uint32_t chunk_count = 0;
    for (;;) {
        auto next_wait = body.next_chunk();
        auto next = co_await std::move(next_wait);
        // A successful read that holds no chunk is the end of the body. It is tested before the
        // cancel flag, so a reply that has ended is finished in the normal way.
        if (next && !*next) break;
        // The flag is looked at once per read, so a cancel takes effect when the next chunk or
        // read error arrives. It comes before the error test: a read that fails after a cancel
        // gives the partial round, not an error. The chunk just read is dropped, and tool calls
        // gathered so far are still announced.
        if (co_await cancel.is_set()) {
            auto finished = co_await finish_round(std::move(round), events);
            co_return finished;
        }
        if (!next) co_return fail(next.error().kind, fmt::format("Stream read error: {}", next.error().message));
        std::string const& chunk = **next;
        ++chunk_count;
        if (chunk_count <= 3) {
            // Only what the line shows is repaired; a character the slice cuts lies past the 500 bytes.
            auto const shown = unicode::to_valid_utf8(std::string_view(chunk).substr(0, 500 + 4));
            stream_reader_log().debug("[ChatModelWorker] Chunk #{} ({} bytes): {}", chunk_count, chunk.size(),
                                      unicode::cut_to_bytes(shown, 500));
        }
        // Kept only for the unstreamed fallback, and only up to the limit: a longer unstreamed answer
        // gets the limit's error.
        if (!body_cut && full_body.size() + chunk.size() <= kMaxKeptBodyBytes) {
            full_body += chunk;
        } else if (!body_cut) {
            // Once set, this stays set; otherwise a later small chunk could fit again and leave a
            // body with a hole in it. Swapping with an empty string frees the memory, which
            // clear() need not do.
            body_cut = true;
            std::string().swap(full_body);
        }
        for (auto const& line : lines.feed(chunk)) {
            auto handled = co_await handle_stream_line(line, round, events);
            auto verdict = CO_TRY(std::move(handled));
            if (verdict.kind == LineVerdict::Kind::Failed) co_return std::move(*verdict.failed);
            // Lines after the marker in the same chunk are not read.
            if (verdict.kind == LineVerdict::Kind::Done) {
                auto finished = co_await finish_round(std::move(round), events);
                co_return finished;
            }
        }
        // Checked after the complete lines of the chunk are handled, so their text has already
        // reached the sink.
        if (lines.overflowed()) co_return fail(ErrorKind::InvalidInput, std::string(sse::kLineTooLongText));
    }
    std::string const leftover = lines.finish().value_or(std::string());
    stream_reader_log().info(
        "[ChatModelWorker] Stream ended: {} chunks received, {} bytes remaining in buffer, accumulated {} content "
        "bytes",
        chunk_count, leftover.size(), round.content.size());
    // The finish reason is tested as well as the content: a round that only asks for tools has no
    // content but does have a reason, and must not be read a second time.
    if (round.content.empty() && !round.finish_reason) {
        // The fallback needs the whole body to parse, so a dropped body is reported as an error,
        // not as an empty answer.
        if (body_cut) co_return fail(ErrorKind::InvalidInput, std::string(kBodyTooLongText));
        auto fallback = co_await read_unstreamed(leftover, full_body, round, events);
        auto failed = CO_TRY(std::move(fallback));
        // No failure means that the fallback merged what it found into the same round, which is
        // then finished like a streamed one.
        if (failed) co_return std::move(*failed);
    }
    auto finished = co_await finish_round(std::move(round), events);
    co_return finished;
}

}  // namespace tavro::chat_model_worker
