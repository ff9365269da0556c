/*
 * Exchanges JSON-RPC messages with a local server, one line per message. A request takes a fresh
 * id, is written out whole, and then lines are read until one answers that id; other traffic on
 * the stream is skipped, while broken UTF-8, an over-long line or a closed stream fails the
 * request. The line reader keeps its buffer, its position and its discard state between calls, so
 * bytes that arrive behind one response are still there for the next request.
 */
#include "mcp/framing.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::mcp {
namespace framing_detail {

// Only `code` and `message` reach the failure text that read_response() builds; `data` is read but
// not passed on.
struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;
};

struct JsonRpcResponse {
    std::string jsonrpc;
    std::uint64_t id = 0;
    std::optional<nlohmann::json> result;  // null counts as absent
    std::optional<JsonRpcError> error;
};

}  // namespace framing_detail
}  // namespace tavro::mcp

// The two readers stand outside `tavro::mcp` because a specialization has to be declared in a
// namespace that encloses its template. They must also come before read_response(), whose
// read_value() call uses them.
template <>
struct tavro::JsonRead<tavro::mcp::framing_detail::JsonRpcError> {
    static Result<mcp::framing_detail::JsonRpcError> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct JsonRpcError");
        mcp::framing_detail::JsonRpcError error{.code = object.required<std::int64_t>("code"),
                                                .message = object.required<std::string>("message"),
                                                .data = object.optional<nlohmann::json>("data")};
        return object.finish(std::move(error));
    }
};

template <>
struct tavro::JsonRead<tavro::mcp::framing_detail::JsonRpcResponse> {
    static Result<mcp::framing_detail::JsonRpcResponse> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct JsonRpcResponse");
        mcp::framing_detail::JsonRpcResponse response{
            .jsonrpc = object.required<std::string>("jsonrpc"),
            .id = object.required<std::uint64_t>("id"),
            .result = object.optional<nlohmann::json>("result"),
            .error = object.optional<mcp::framing_detail::JsonRpcError>("error")};
        return object.finish(std::move(response));
    }
};

namespace tavro::mcp {

std::atomic<std::uint64_t> REQUEST_ID{1};

namespace {

log::Logger& framing_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

// Form feed and vertical tab are trimmed too, although JSON does not count them as whitespace. The
// carriage return of a CRLF line ending also goes here, since the line reader strips just the line
// feed.
std::string_view trim_json_whitespace(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// An id that is a JSON integer of at least 0.
std::optional<std::uint64_t> response_id(nlohmann::json const& id) {
    // is_number_integer() also holds for unsigned values, so the unsigned case goes first; an id
    // above the signed 64-bit range would not survive the signed path. 7 gives 7, while -1, 7.0
    // and "7" give nullopt.
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id.get<std::int64_t>());
    return std::nullopt;
}

std::unexpected<Error> over_long_line(std::size_t limit) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("MCP server wrote a stdout line longer than {} bytes; the line was discarded", limit));
}

}  // namespace

LineReader::LineReader(UniqueFd fd, std::shared_ptr<WakeFd const> wake, std::size_t max_line)
    : m_fd(std::move(fd)), m_wake(std::move(wake)), m_max_line(max_line) {}

Result<std::size_t> LineReader::read_more() {
    // Used bytes are dropped only once they make up at least half of the buffer, so a run of short
    // lines does not move the rest each time. With `m_start` 6000 of 10000 bytes, the last 4000
    // move to the front. Absolute offsets held across this call become stale.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    auto old = m_buffer.size();
    m_buffer.resize(old + kReadBufferBytes);
    auto got = read_unless_woken(m_fd.get(), std::span<char>(m_buffer.data() + old, kReadBufferBytes), *m_wake);
    // Trims the buffer to what arrived, or back to its old size on failure, so the filler bytes
    // from the resize are never taken for input.
    m_buffer.resize(old + (got ? *got : 0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) m_eof = true;
    return *got;
}

Result<bool> LineReader::fill() {
    // Buffered bytes are enough to answer without waiting, but they may be just part of a line, so
    // a following read_line() can still block.
    if (m_start < m_buffer.size()) return true;
    if (m_eof) return false;
    auto got = TRY(read_more());
    return got > 0;
}

Result<std::optional<std::string>> LineReader::read_line() {
    // Counted from m_start: read_more() may move the buffered bytes to the front.
    std::size_t scanned = 0;
    for (;;) {
        // The search resumes behind the bytes already examined, so a long line that arrives in
        // many reads is not scanned from its start each time.
        auto feed = m_buffer.find('\n', m_start + scanned);
        // The error for this line was already returned by an earlier call. Its remaining bytes are
        // dropped silently up to the line feed, and the loop then goes on to the line after it.
        if (m_discarding) {
            if (feed == std::string::npos) {
                m_buffer.clear();
                m_start = scanned = 0;
                if (m_eof) return std::nullopt;
                TRY(read_more());
                continue;
            }
            m_start = feed + 1;
            scanned = 0;
            m_discarding = false;
            continue;
        }
        if (feed != std::string::npos) {
            auto length = feed - m_start;
            auto begin = m_start;
            // The position moves past the line before the length check, so an over-long line that
            // is already buffered whole is skipped without entering the discard state.
            m_start = feed + 1;
            if (length > m_max_line) return over_long_line(m_max_line);
            return m_buffer.substr(begin, length);
        }
        scanned = m_buffer.size() - m_start;
        // A line of exactly `m_max_line` bytes is allowed, so reading goes on until one byte more
        // is there. With a limit of 10, ten bytes still wait for their line feed and eleven fail.
        if (scanned > m_max_line) {
            m_buffer.clear();
            m_start = scanned = 0;
            m_discarding = true;
            return over_long_line(m_max_line);
        }
        // Reached only when no line feed is left in the buffer, so complete lines that came in
        // before the end of the stream are handed out first.
        if (m_eof) {
            if (scanned == 0) return std::nullopt;
            std::string line = m_buffer.substr(m_start);
            m_start = m_buffer.size();
            return line;
        }
        TRY(read_more());
    }
}

// A pipe may take only part of the data, so the loop continues from the first unwritten byte. A
// failure midway can leave the server with a partial line. The line feed is the caller's to
// supply, as request_line() does.
Result<void> StdinWriter::write_line(std::string_view line) {
    // The job threads block SIGPIPE, so a server that is gone gives EPIPE here.
    while (!line.empty()) {
        auto written = ::write(m_fd.get(), line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, std::system_category().message(errno));
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// `params_json` is inserted unchanged, so it must hold no raw line feed, which would cut the
// message in two. Id 7 and method `ping` with a null pointer give
// {"jsonrpc":"2.0","id":7,"method":"ping"} and no "params" member.
std::string request_line(std::uint64_t id, std::string_view method, std::string const* params_json) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += std::to_string(id);
    line += R"(,"method":)";
    append_json_string(line, method);
    if (params_json != nullptr) {
        line += R"(,"params":)";
        line += *params_json;
    }
    line += "}\n";
    return line;
}

Result<nlohmann::json> send_request(StdinWriter& in, LineReader& out, std::string_view method,
                                    std::optional<nlohmann::json> const& params) {
    // The id is used up even if the write then fails, so a later request cannot be matched with a
    // reply to this one.
    auto id = REQUEST_ID.fetch_add(1);
    // Free-form parameters go out with their members in ascending key order, at every level.
    std::optional<std::string> params_json;
    if (params) params_json = write_json(*params);
    auto line = request_line(id, method, params_json ? &*params_json : nullptr);
    TRY(in.write_line(line));
    return read_response(out, id, method);
}

Result<nlohmann::json> read_response(LineReader& out, std::uint64_t id, std::string_view method) {
    for (;;) {
        auto read = TRY(out.read_line());
        if (!read) return fail(ErrorKind::Unavailable, "MCP process closed unexpectedly");
        if (!unicode::is_valid_utf8(*read)) return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
        auto text = trim_json_whitespace(*read);
        if (text.empty()) continue;
        auto parsed = parse_strict(text);
        if (!parsed) {
            framing_log().warn("[MCP] Ignoring non-JSON stdout line while waiting for '{}' response", method);
            continue;
        }
        auto const& value = parsed->root();
        // Tested before the id: a server numbers its own requests, and one of those ids may happen
        // to equal ours.
        if (value.is_object() && value.contains("method")) {
            framing_log().debug("[MCP] Skipping interleaved server message while waiting for '{}' response", method);
            continue;
        }
        std::optional<std::uint64_t> got;
        if (value.is_object()) {
            if (auto member = value.find("id"); member != value.end()) got = response_id(*member);
        }
        if (!got) {
            framing_log().debug("[MCP] Skipping id-less message while waiting for '{}' response", method);
            continue;
        }
        // A reply to an earlier, abandoned request may still be in the pipe. It is passed over so
        // that the following lines can be tried.
        if (*got != id) {
            framing_log().warn("[MCP] Skipping stale response id {} while waiting for id {} ('{}')", *got, id, method);
            continue;
        }
        // From here on the line is the answer to this request, so a malformed one fails the call
        // instead of being skipped; waiting for another with the same id could block for good.
        auto response = read_value<framing_detail::JsonRpcResponse>(value);
        if (!response) {
            return fail(ErrorKind::InvalidInput, "Failed to parse response: " + response.error().message);
        }
        // The error is looked at first, so a response that carries both members counts as failed.
        if (response->error) {
            return fail(ErrorKind::Unavailable,
                        fmt::format("MCP error {}: {}", response->error->code, response->error->message));
        }
        if (!response->result) return fail(ErrorKind::InvalidInput, "No result in response");
        return std::move(*response->result);
    }
}

}  // namespace tavro::mcp
