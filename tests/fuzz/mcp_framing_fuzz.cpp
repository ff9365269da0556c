// The stdio line reader and response reader on arbitrary server output. The reader's lines are the
// input split at LF, an over-long line reported once and dropped. The response reader's outcomes,
// call after call, are the ones worked out here from the lines: only a reply carrying the awaited id
// ends a call, with that reply's own result or error, and the stream's end is reported last.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "mcp/framing.hpp"

namespace {

constexpr std::size_t kFuzzMaxLine = 64;

std::unique_ptr<tavro::mcp::LineReader> fuzz_reader_over(std::string_view bytes,
                                                         std::shared_ptr<tavro::WakeFd const> wake) {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) std::abort();
    // Inputs stay below the pipe's buffer (libFuzzer's default length is 4096).
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fds[1]);
    return std::make_unique<tavro::mcp::LineReader>(tavro::UniqueFd(fds[0]), std::move(wake), kFuzzMaxLine);
}

// "L:<line>" per line, "E" per over-long line.
std::vector<std::string> expected_lines(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        auto feed = bytes.find('\n');
        auto line = bytes.substr(0, feed);
        out.push_back(line.size() > kFuzzMaxLine ? std::string("E") : "L:" + std::string(line));
        if (feed == std::string_view::npos) break;
        bytes.remove_prefix(feed + 1);
    }
    return out;
}

constexpr std::uint64_t kAwaited = 1;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_json_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_json_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_int64(nlohmann::json const& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

// What a reply to the awaited id makes of one call: "R:" and the result, "M:" and the server's error
// text, "F" for a reply of the wrong shape, "N" for one without a result.
std::string reply_outcome(nlohmann::json const& reply) {
    auto jsonrpc = reply.find("jsonrpc");
    if (jsonrpc == reply.end() || !jsonrpc->is_string()) return "F";
    auto error = reply.find("error");
    if (error != reply.end() && !error->is_null()) {
        if (!error->is_object()) return "F";
        auto code = error->find("code");
        auto message = error->find("message");
        if (code == error->end() || !is_int64(*code) || message == error->end() || !message->is_string()) return "F";
        return "M:MCP error " + std::to_string(code->get<std::int64_t>()) + ": " + message->get<std::string>();
    }
    auto result = reply.find("result");
    if (result == reply.end() || result->is_null()) return "N";
    return "R:" + result->dump();
}

// The reader's outcomes over the whole input, worked out from its lines: a line too long or not UTF-8
// ends a call with its fault; a reply to the awaited id ends one with its outcome; everything else
// (blank, not JSON, a request or notification, no id, another id) is skipped.
std::vector<std::string> expected_outcomes(std::string_view bytes) {
    std::vector<std::string> out;
    for (auto const& line : expected_lines(bytes)) {
        if (line == "E") {
            out.emplace_back("E");
            continue;
        }
        auto text = std::string_view(line).substr(2);
        if (!tavro::unicode::is_valid_utf8(text)) {
            out.emplace_back("U");
            continue;
        }
        auto parsed = tavro::parse_strict(trimmed(text));
        if (!parsed) continue;
        auto const& value = parsed->root();
        if (!value.is_object() || value.contains("method")) continue;
        auto id = value.find("id");
        if (id == value.end() || !(id->is_number_unsigned() || id->is_number_integer())) continue;
        bool const awaited = id->is_number_unsigned() ? id->get<std::uint64_t>() == kAwaited
                                                      : id->get<std::int64_t>() == static_cast<std::int64_t>(kAwaited);
        if (!awaited) continue;
        out.push_back(reply_outcome(value));
    }
    out.emplace_back("closed");
    return out;
}

std::string outcome_of(tavro::Result<nlohmann::json> const& response) {
    if (response) return "R:" + response->dump();
    auto const& message = response.error().message;
    if (message == "MCP process closed unexpectedly") return "closed";
    if (message.starts_with("MCP server wrote a stdout line longer than")) return "E";
    if (message == "stream did not contain valid UTF-8") return "U";
    if (message.starts_with("MCP error ")) return "M:" + message;
    if (message.starts_with("Failed to parse response: ")) return "F";
    if (message == "No result in response") return "N";
    return "?:" + message;
}

std::string joined(std::vector<std::string> const& outcomes) {
    std::string out;
    for (auto const& outcome : outcomes)
        out += outcome + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 16384) return 0;
    auto bytes = tavro::fuzz::bytes(data, size);
    auto wake = std::make_shared<tavro::WakeFd>(std::move(tavro::WakeFd::create().value()));

    auto lines = fuzz_reader_over(bytes, wake);
    std::vector<std::string> got;
    for (;;) {
        auto line = lines->read_line();
        if (!line) {
            got.emplace_back("E");
            continue;
        }
        if (!*line) break;
        got.push_back("L:" + **line);
        FUZZ_CHECK(got.size() <= size + 1, "more lines than bytes");
    }
    // A final over-long line without a line feed is reported, then the stream ends.
    FUZZ_CHECK(got == expected_lines(bytes), bytes);

    auto responses = fuzz_reader_over(bytes, wake);
    std::vector<std::string> outcomes;
    for (;;) {
        outcomes.push_back(outcome_of(tavro::mcp::read_response(*responses, kAwaited, "fuzz")));
        FUZZ_CHECK(outcomes.size() <= size + 2, "the response reader did not reach the end");
        if (outcomes.back() == "closed") break;
    }
    auto const expected = expected_outcomes(bytes);
    FUZZ_CHECK(outcomes == expected, joined(outcomes) + "-- expected --\n" + joined(expected));
    return 0;
}
