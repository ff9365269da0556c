// The chat-completion chunk parser on arbitrary payloads, in both modes: it never throws, gives at
// most one text of each kind with content first, and every text it hands on is valid UTF-8, since
// each becomes an event the page reads.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const payload = tavro::fuzz::bytes(data, size);
    check(payload, PayloadMode::Streamed);
    check(payload, PayloadMode::WholeMessage);
    return 0;
}
