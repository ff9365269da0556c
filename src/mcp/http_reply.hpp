#pragma once
// Reading the body of a streamable-HTTP MCP reply, without the transfer: one JSON message (an
// object or a batch) or an event stream whose events carry messages, in which the response with
// the request's id is picked out. Requests and notifications from the server carry "method" and
// are never ours; a response whose id is not the request's integer id is skipped.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tavro::sse {
class EventReader;
}

namespace tavro::mcp {

// A reply larger than this is refused, as a stdio line is.
inline constexpr std::size_t kMaxHttpReplyBytes = 64 * 1024 * 1024;

enum class HttpReplyKind { Json, EventStream };

class HttpReplyReader {
public:
    HttpReplyReader(HttpReplyKind kind, std::uint64_t id, std::string method);
    ~HttpReplyReader();
    HttpReplyReader(HttpReplyReader&&) noexcept;
    HttpReplyReader& operator=(HttpReplyReader&&) noexcept;

    // The next piece of the body, cut anywhere: the response object once an event stream has
    // carried it, or the reply's fault (too large); nothing while more is needed.
    std::optional<Result<nlohmann::json>> feed(std::string_view chunk);
    // At the end of the body: the response, or why there is none.
    Result<nlohmann::json> finish();

private:
    std::optional<Result<nlohmann::json>> take(std::string_view data);

    HttpReplyKind m_kind;
    std::uint64_t m_id;
    std::string m_method;
    std::size_t m_received = 0;
    std::string m_whole;
    std::unique_ptr<sse::EventReader> m_events;
};

// The response object for `id` in one message (an object or a batch), or nullptr.
nlohmann::json const* response_for(nlohmann::json const& message, std::uint64_t id);

// A response's "result", or its error as "MCP error {code}: {message}".
Result<nlohmann::json> result_of(nlohmann::json response);

}  // namespace tavro::mcp
