/*
 * Turns one JSON payload of a model's answer into a ParseResult. parse_sse_data takes off the
 * wrappers, returns early on a publisher status of 400 or more or on a readable error envelope,
 * and otherwise gathers text, thinking, reasoning details, tool calls and the finish reason.
 * Lookups go through payload_at, whose pointers lead into the parsed document and hold only while
 * it lives, so results are copied out. Members that are missing or of the wrong type are mostly
 * passed over. Apart from the logger nothing is kept between calls, so joining fragments is left
 * to the caller.
 */
#include "workers/chat_chunk_parser.hpp"

#include <charconv>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"

namespace tavro::chat_model_worker {
namespace {

// The logger is looked up at the first call and the reference kept, so nothing runs during static
// initialisation.
log::Logger& chunk_parser_log() {
    static auto& instance = log::get("chat-model-worker");
    return instance;
}

using nlohmann::json;
using PayloadPath = std::initializer_list<std::string_view>;

// The value at a JSON pointer written as its tokens, or null when some step is missing. Array steps
// are plain decimal indices, as a JSON pointer has them.
json const* payload_at(json const& root, PayloadPath path) {
    // An empty path gives the root itself. The returned pointer borrows from `root`. A member that
    // holds JSON null still exists and is returned, so callers check the type.
    json const* node = &root;
    for (auto token : path) {
        if (node->is_object()) {
            auto found = node->find(token);
            if (found == node->end()) return nullptr;
            node = &*found;
        } else if (node->is_array()) {
            std::size_t index = 0;
            auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
            // The whole token has to be a number without leading zeros: "0" and "12" pass, "01"
            // and "1a" do not.
            if (error != std::errc() || end != token.data() + token.size() || (token.size() > 1 && token[0] == '0'))
                return nullptr;
            // An empty "choices" array ends here for token "0".
            if (index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            return nullptr;
        }
    }
    return node;
}

// The first of the paths that exists; the whole-message paths count only in that mode.
json const* first_existing_payload_member(json const& root, PayloadMode mode,
                                          std::initializer_list<PayloadPath> streamed,
                                          std::initializer_list<PayloadPath> whole) {
    // Existence decides, not content: a member holding null ends the search, and later paths are
    // not tried.
    for (auto path : streamed) {
        if (auto const* found = payload_at(root, path)) return found;
    }
    if (mode == PayloadMode::WholeMessage) {
        for (auto path : whole) {
            if (auto const* found = payload_at(root, path)) return found;
        }
    }
    return nullptr;
}

std::optional<std::string> payload_text_at(json const& root, PayloadPath path) {
    auto const* found = payload_at(root, path);
    // A null value, as in "finish_reason": null, counts as absent.
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool payload_status_retryable(std::uint64_t status) {
    // Timeout, rate limit and the whole 5xx range may pass with time; other statuses, such as 400
    // or 401, are taken as final.
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// A code text that is entirely an unsigned decimal integer, a leading "+" allowed.
std::optional<std::uint64_t> numeric_error_code(std::string_view code) {
    // from_chars accepts no plus sign, so it is removed first. A lone "+" leaves nothing and is no
    // number.
    if (code.starts_with('+')) code.remove_prefix(1);
    if (code.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    // Digits too large for 64 bits fail here as well, and the code is then compared as a name.
    if (error != std::errc() || end != code.data() + code.size()) return std::nullopt;
    return value;
}

bool retryable_error_code(std::string_view code) {
    // A numeric text is judged as an HTTP status alone: "503" is retryable, "404" is not, and the
    // names below are not consulted.
    if (auto number = numeric_error_code(code)) return payload_status_retryable(*number);
    auto const lower = ascii_lower(code);
    return lower == "timeout" || lower == "server_error" || lower == "upstream_error" ||
           lower == "rate_limit_exceeded" || lower == "service_unavailable";
}

// Reads the error envelope into `result`; false when the value names neither a message nor a code.
bool read_error_envelope(json const& error, ParseResult& result) {
    // An error that is plain text is its own message: "error": "boom" reads as "boom" without a
    // code.
    std::optional<std::string> message;
    if (error.is_object()) {
        if (auto found = error.find("message"); found != error.end() && found->is_string())
            message = found->get<std::string>();
    } else if (error.is_string()) {
        message = error.get<std::string>();
    }
    std::optional<std::string> code;
    bool code_is_number = false;
    if (error.is_object()) {
        if (auto found = error.find("code"); found != error.end()) {
            if (found->is_string()) {
                code = found->get<std::string>();
            } else if (found->is_number_unsigned()) {
                // The parser stores non-negative integers as unsigned, so parsed codes arrive
                // here; the signed branch takes non-negative values stored as signed. Negative and
                // fractional codes leave the code unset.
                code = fmt::format("{}", found->get<std::uint64_t>());
                code_is_number = true;
            } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
                code = fmt::format("{}", found->get<std::int64_t>());
                code_is_number = true;
            }
        }
    }
    // `result` is still untouched here, so for an empty error object the caller goes on reading
    // the payload as a normal one.
    if (!message && !code) return false;
    std::string const text = message ? *message : std::string("Model stream failed");
    // Code 429 with message "slow down" gives "429: slow down". A code without a message gets the
    // general text, and a message equal to its code is not written twice.
    result.error = code && *code != text ? fmt::format("{}: {}", *code, text) : text;
    if (code) {
        // numeric_error_code has a value for a number code, because the text was formatted from a
        // non-negative integer. Without a code both flags stay false.
        result.retryable =
            code_is_number ? payload_status_retryable(*numeric_error_code(*code)) : retryable_error_code(*code);
        result.upstream_error = ascii_lower(*code) == "upstream_error";
    }
    return true;
}

}  // namespace

std::string normalize_content(json const& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        // Parts are joined without a separator, and items without text are skipped: ["a", {"text":
        // "b"}, 5] gives "ab".
        for (auto const& item : value) {
            if (item.is_string()) {
                joined += item.get_ref<std::string const&>();
            } else if (item.is_object()) {
                if (auto text = item.find("text"); text != item.end() && text->is_string())
                    joined += text->get_ref<std::string const&>();
            }
        }
        return joined;
    }
    if (value.is_object()) {
        if (auto text = value.find("text"); text != value.end() && text->is_string()) return text->get<std::string>();
    }
    // Null, numbers and booleans end here; the caller makes no event from empty text.
    return {};
}

ParseResult parse_sse_data(std::string_view payload, PayloadMode mode) {
    ParseResult result;
    // The false argument turns parse exceptions off, so bad input comes back as a discarded value.
    // `document` must outlive `inner` and `root`, which may refer into it.
    auto const document = json::parse(payload, nullptr, false);
    // Text that is not JSON, such as the stream end marker [DONE], gives an empty result and not
    // an error.
    if (document.is_discarded()) {
        chunk_parser_log().debug("[ChatModelWorker] Non-JSON SSE data: {}", unicode::cut_to_bytes(payload, 200));
        return result;
    }
    // Asked once and used again at the end, so the payload is not shortened for a line that would
    // not be written.
    bool const debug = chunk_parser_log().enabled(log::Level::Debug);
    if (debug) chunk_parser_log().debug("[ChatModelWorker] SSE chunk: {}", unicode::cut_to_bytes(payload, 300));

    auto const& inner = gateway_envelope::unwrap_data_response(document);
    // Read from the outer document and before the error returns, so a failed payload still reports
    // its cost.
    result.cost = gateway_envelope::publisher_cost(document);

    if (auto status = gateway_envelope::publisher_status(document); status && *status >= 400) {
        // `inner` still has its status and body wrapper here, hence the path through "body".
        // Status 503 without a message gives "HTTP 503: Gateway API error" and is retryable.
        auto message = payload_text_at(inner, {"body", "error", "message"});
        result.error = fmt::format("HTTP {}: {}", *status, message ? *message : std::string("Gateway API error"));
        result.retryable = payload_status_retryable(*status);
        return result;
    }

    // Both members are needed before "body" becomes the root. The check also has to come first
    // because [] on a const object requires the key to exist.
    json const& root = inner.is_object() && inner.contains("body") && inner.contains("status") ? inner["body"] : inner;

    if (root.is_object()) {
        // An explicit "error": null means no error.
        if (auto error = root.find("error"); error != root.end() && !error->is_null()) {
            if (read_error_envelope(*error, result)) return result;
        }
    }

    if (auto const* content =
            first_existing_payload_member(root, mode, {{"delta", "content"}, {"choices", "0", "delta", "content"}},
                                          {{"choices", "0", "message", "content"}})) {
        if (auto text = normalize_content(*content); !text.empty())
            result.events.push_back({StreamText::Kind::Content, std::move(text)});
    }
    if (auto const* thinking = first_existing_payload_member(
            root, mode, {{"delta", "thinking"}, {"choices", "0", "delta", "thinking"}},
            {{"choices", "0", "message", "reasoning_content"}, {"choices", "0", "message", "thinking"}})) {
        // Thinking is taken only as plain text, unlike content, whose arrays and objects are
        // flattened.
        if (thinking->is_string() && !thinking->get_ref<std::string const&>().empty())
            result.events.push_back({StreamText::Kind::Thinking, thinking->get<std::string>()});
    }
    if (auto const* details = first_existing_payload_member(
            root, mode, {{"delta", "reasoning_details"}, {"choices", "0", "delta", "reasoning_details"}},
            {{"choices", "0", "message", "reasoning_details"}})) {
        if (details->is_array()) result.reasoning_details.assign(details->begin(), details->end());
    }
    if (auto const* calls = first_existing_payload_member(
            root, mode, {{"delta", "tool_calls"}, {"choices", "0", "delta", "tool_calls"}},
            {{"choices", "0", "message", "tool_calls"}})) {
        if (calls->is_array()) {
            std::uint64_t position = 0;
            for (auto const& item : *calls) {
                ToolCallChunk chunk;
                // The position stands in for a missing index: two items without one get 0 and 1.
                // An item that names index 3 keeps 3, and the position still advances by one. An
                // item that is no object yields a chunk with only its position.
                chunk.index = position;
                if (item.is_object()) {
                    if (auto index = item.find("index"); index != item.end() && index->is_number_unsigned())
                        chunk.index = index->get<std::uint64_t>();
                    if (auto id = item.find("id"); id != item.end() && id->is_string())
                        chunk.id = id->get<std::string>();
                    chunk.name = payload_text_at(item, {"function", "name"});
                    chunk.arguments = payload_text_at(item, {"function", "arguments"}).value_or("");
                }
                result.tool_call_chunks.push_back(std::move(chunk));
                ++position;
            }
        }
    }
    result.finish_reason = payload_text_at(root, {"choices", "0", "finish_reason"});

    // Reasoning details are not part of this test, so a payload that carries nothing else is
    // logged as well.
    if (debug && result.events.empty() && !result.finish_reason && result.tool_call_chunks.empty()) {
        chunk_parser_log().debug("[ChatModelWorker] No events extracted from SSE data: {}",
                                 unicode::cut_to_bytes(payload, 300));
    }
    return result;
}

}  // namespace tavro::chat_model_worker
