#pragma once
// JSON-RPC over a local MCP server's standard streams: one compact JSON object per line. The
// request id counter is process-wide and only grows, so ids are unique across every server and
// reconnect. Reads wait on the server's stdout beside a WakeFd, so a kill or an abandoned request
// ends them even when a program the server started still holds the pipe.
//
// Threads: blocking; only on a job thread (core/thread_job.hpp), never on the run-time. One
// exchange per server at a time: the caller holds the server's process lock.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/wake_fd.hpp"

namespace tavro::mcp {

// The next request takes this value (fetch and add one); the first request of a run has id 1.
extern std::atomic<std::uint64_t> REQUEST_ID;

// A line longer than this fails the request waiting on it and is discarded up to its line feed:
// without a bound one endless line would take all our memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kReadBufferBytes = 8192;

// Buffered line reader over a pipe it owns.
class LineReader {
public:
    LineReader(UniqueFd fd, std::shared_ptr<WakeFd const> wake, std::size_t max_line = kMaxLineBytes);

    // The next line without its line feed; nullopt at end of stream (a last line without a line
    // feed is still returned). Fails with the read's error, or for a line over the limit.
    Result<std::optional<std::string>> read_line();
    // Waits until bytes are buffered or the stream ended: true when bytes are there.
    Result<bool> fill();

private:
    Result<std::size_t> read_more();

    UniqueFd m_fd;
    std::shared_ptr<WakeFd const> m_wake;
    std::size_t m_max_line;
    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_discarding = false;  // the rest of an over-long line is dropped on the next read
    bool m_eof = false;
};

// The write end of the server's standard input; unbuffered, a closed pipe gives EPIPE's text.
class StdinWriter {
public:
    explicit StdinWriter(UniqueFd fd) : m_fd(std::move(fd)) {}
    Result<void> write_line(std::string_view line);

private:
    UniqueFd m_fd;
};

// {"jsonrpc":"2.0","id":..,"method":..[,"params":..]} and a line feed; `params_json` is compact
// JSON text already written.
std::string request_line(std::uint64_t id, std::string_view method, std::string const* params_json);

// Takes the next id, writes the request and reads its response.
Result<nlohmann::json> send_request(StdinWriter& in, LineReader& out, std::string_view method,
                                    std::optional<nlohmann::json> const& params);
// Reads until the response with `id` arrives, skipping blank, non-JSON, server-initiated,
// id-less and stale lines; the response's "result", or the failure text.
Result<nlohmann::json> read_response(LineReader& out, std::uint64_t id, std::string_view method);

}  // namespace tavro::mcp
