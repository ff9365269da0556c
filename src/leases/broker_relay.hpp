#pragma once
// What the broker forwards and relays, and how it records an upstream answer that failed: the
// upstream URL of an admitted target, the two header allow-lists (names lower-cased; a value with
// CR, LF or NUL is never carried either way), the chunk framing of the relay, the fault record
// and the rate limit of its log line. No network here; thread-safe except where a class says so.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "leases/broker_admission.hpp"

namespace tavro::leases {

// Whether plain http to a loopback host may carry the bearer upstream. Only a test build allows it:
// its vendor stand-in is plain http on 127.0.0.1.
enum class LoopbackHttp { Refused, Allowed };
#ifdef TAVRO_TEST_BUILD
inline constexpr LoopbackHttp kUpstreamLoopbackHttp = LoopbackHttp::Allowed;
#else
inline constexpr LoopbackHttp kUpstreamLoopbackHttp = LoopbackHttp::Refused;
#endif

// An https URL, or (when `loopback_http` allows it) an http URL whose host is "127.0.0.1",
// "localhost" or "[::1]".
bool upstream_base_allowed(std::string_view base, LoopbackHttp loopback_http);

// The upstream URL: the hosted MCP endpoint, or the API base joined with the raw publisher path,
// plus "?query" when there is one. Both bases must pass upstream_base_allowed under
// kUpstreamLoopbackHttp: a release build refuses every plain-http base.
Result<std::string> upstream_url(BrokerTarget const& target, std::string_view api_base, std::string_view mcp_endpoint);

// A value that could split or end a header line.
bool header_value_is_safe(std::string_view value);

// The agent's headers that go upstream, in their order, names lower-cased. A listed header whose
// value is unsafe fails the whole request.
Result<std::vector<HeaderField>> forwarded_request_headers(std::span<HeaderField const> headers);
// The upstream answer's headers that reach the agent, names lower-cased; unsafe values dropped.
std::vector<HeaderField> relayed_response_headers(std::span<HeaderField const> headers);

// One relay chunk: size in lower-case hex, CRLF, the bytes, CRLF.
std::string chunk_frame(std::string_view bytes);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::size_t kRelayChunkBytes = 8192;

enum class FaultBearer { OAuth, ApiKey };

struct UpstreamFault {
    BrokerTargetKind route = BrokerTargetKind::Mcp;
    std::string method;
    int status = 0;
    FaultBearer bearer = FaultBearer::ApiKey;
    std::string body_head;  // already scrubbed
    std::int64_t at_ms = 0;
    bool operator==(UpstreamFault const&) const = default;
};

// route, method, status, bearer, bodyHead, atMs, in that order.
nlohmann::ordered_json upstream_fault_json(UpstreamFault const& fault);

// One log line per (route name, status) per 60 s; the line that opens a new window tells how many
// were held back in the one before. Thread-safe.
class FaultLogGate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kWindow{60};

    // Nothing when this fault is held back; otherwise the suffix to add to its line.
    std::optional<std::string> admit(BrokerTargetKind route, int status, TimePoint now);

private:
    struct Window {
        TimePoint since;
        std::uint32_t suppressed = 0;
    };
    std::mutex m_mutex;
    std::map<std::pair<BrokerTargetKind, int>, Window> m_windows;
};

// "[credential-broker] {route} {method} answered {status} to the {bearer} bearer for session {id}: {head}{suffix}"
std::string upstream_fault_line(UpstreamFault const& fault, std::string_view session_id, std::string_view suffix);

}  // namespace tavro::leases
