#pragma once
// The backend's own client of the local agent runtime: one WebSocket per operation, authenticated
// first, then one request at a time with an id fixed per call site, closed when the operation
// drops it. No shared connection, no reconnection, no time limits: callers bound their operations.
//
// The error texts are matched by callers elsewhere (case-insensitive substrings), so their
// wording is part of the interface.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/runtime_frame.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agents {

class ProviderRuntimeState;
struct ProviderRuntimeConfig;

// Request ids per call site; a socket never carries two outstanding requests.
inline constexpr std::int64_t kAuthRequestId = 1;
inline constexpr std::int64_t kPromptRequestId = 2;
inline constexpr std::int64_t kCancelRequestId = 3;
inline constexpr std::int64_t kAvailableAgentsRequestId = 4;
inline constexpr std::int64_t kSpawnRequestId = 5;
inline constexpr std::int64_t kSetModelRequestId = 6;
inline constexpr std::int64_t kOneshotTerminateRequestId = 7;
inline constexpr std::int64_t kSetPermissionModeRequestId = 8;
inline constexpr std::int64_t kListSessionsRequestId = 9;
inline constexpr std::int64_t kProfileTerminateRequestId = 10;

// The longest frame read: a longer one ends the read with the client's "message exceeded the
// locally configured limit" error rather than being buffered whole.
inline constexpr std::size_t kMaxRuntimeFrameBytes = std::size_t{8} * 1024 * 1024;

// Owned by one task at a time.
class RuntimeSocket {
public:
    // A WebSocket handshake with `ws_url` ("ws://host:port[/path]") exactly as given. The error is
    // the client's own text.
    static boost::asio::awaitable<Result<RuntimeSocket>> open(std::string ws_url);

    RuntimeSocket(RuntimeSocket&&) noexcept;
    RuntimeSocket& operator=(RuntimeSocket&&) noexcept;
    ~RuntimeSocket();

    // One text frame; the error is the client's own text (ErrorKind::Cancelled when the awaiting
    // task was cancelled, which leaves the socket unusable).
    boost::asio::awaitable<Result<void>> send_text(std::string text);
    // The next text frame, read by the strict JSON reader (read_text_frame); a close frame or a
    // closed stream is Ended. Cancelled when the
    // awaiting task was cancelled (a caller's time limit).
    boost::asio::awaitable<IncomingFrame> read();

    struct Impl;

private:
    explicit RuntimeSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// ensure_started, then open and authenticate; the supervisor's error text comes back unchanged.
boost::asio::awaitable<Result<RuntimeSocket>> connect_authenticated_provider_socket(AppHandle& app,
                                                                                    ProviderRuntimeState& state);
// Open and authenticate against a known configuration, never starting anything.
boost::asio::awaitable<Result<RuntimeSocket>> connect_provider_socket(ProviderRuntimeConfig config);
boost::asio::awaitable<Result<void>> authenticate_provider_socket(RuntimeSocket& socket, std::string token);
// The reply's "result" (null when absent).
boost::asio::awaitable<Result<nlohmann::json>> provider_request(RuntimeSocket& socket, std::int64_t id,
                                                                std::string method, nlohmann::json params);
// The whole reply object with this id; notifications and other replies are skipped.
boost::asio::awaitable<Result<nlohmann::json>> wait_for_response(RuntimeSocket& socket, std::int64_t id);

}  // namespace tavro::agents
