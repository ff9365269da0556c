// The chat-completion chunk parser on arbitrary payloads, in both modes: it never throws, gives at
// most one text of each kind with content first, and every text it hands on is valid UTF-8, since
// each becomes an event the page reads; an error named in any of its forms is passed on whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "workers/chat_chunk_parser.hpp"

namespace {

using tavro::chat_model_worker::PayloadMode;
using tavro::chat_model_worker::StreamText;

bool valid_utf8(std::string const& text) { return tavro::unicode::to_valid_utf8(text) == text; }

void check(std::string_view payload, PayloadMode mode) {
    auto const result = tavro::chat_model_worker::parse_sse_data(payload, mode);
    FUZZ_CHECK(result.events.size() <= 2, payload);
    if (result.events.size() == 2) {
        FUZZ_CHECK(result.events[0].kind == StreamText::Kind::Content, payload);
        FUZZ_CHECK(result.events[1].kind == StreamText::Kind::Thinking, payload);
    }
    for (auto const& event : result.events)
        FUZZ_CHECK(valid_utf8(event.text), payload);
    for (auto const& chunk : result.tool_call_chunks) {
        FUZZ_CHECK(valid_utf8(chunk.arguments), payload);
        if (chunk.name) FUZZ_CHECK(valid_utf8(*chunk.name), payload);
        if (chunk.id) FUZZ_CHECK(valid_utf8(*chunk.id), payload);
    }
    if (result.error) FUZZ_CHECK(valid_utf8(*result.error), payload);
    if (result.finish_reason) FUZZ_CHECK(valid_utf8(*result.finish_reason), payload);
    for (auto const& detail : result.reasoning_details)
        (void)detail.dump();  // throws on text that is not UTF-8
}

// An error the payload names is passed on whole, whatever its characters: the input is the
// message, put in each error form the parser reads.
void check_error_forms(std::string_view input) {
    std::string const message = tavro::unicode::to_valid_utf8(input);
    nlohmann::json const text(message);
    struct Form {
        nlohmann::json payload;
        std::string error;
    };
    Form const forms[] = {
        {{{"error", {{"message", text}}}}, message},
        {{{"error", text}}, message},
        {{{"error", {{"message", text}, {"code", "rate_limit_exceeded"}}}}, "rate_limit_exceeded: " + message},
        {{{"data", {{"error", {{"message", text}, {"code", 503}}}}}}, "503: " + message},
        {{{"status", 502}, {"body", {{"error", {{"message", text}}}}}}, "HTTP 502: " + message},
        {{{"data", {{"status", 429}, {"body", {{"error", {{"message", text}}}}}}}}, "HTTP 429: " + message},
    };
    // The error is read before anything that depends on the mode: one mode per input is enough.
    auto const mode = input.size() % 2 == 0 ? PayloadMode::Streamed : PayloadMode::WholeMessage;
    for (auto const& form : forms) {
        std::string const payload = form.payload.dump();
        auto const result = tavro::chat_model_worker::parse_sse_data(payload, mode);
        // A code that is the message itself is said once.
        if (form.error == message + ": " + message) continue;
        FUZZ_CHECK(result.error && *result.error == form.error, payload);
        FUZZ_CHECK(result.events.empty(), payload);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const payload = tavro::fuzz::bytes(data, size);
    check(payload, PayloadMode::Streamed);
    check(payload, PayloadMode::WholeMessage);
    check_error_forms(payload);
    return 0;
}
