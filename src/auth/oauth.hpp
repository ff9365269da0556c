#pragma once
// The browser sign-in that returns through a one-request loopback listener: the page builds the
// authorization URL (PKCE, state) and exchanges the code itself; this module opens the URL,
// waits for the callback on the port and path named in its redirect_uri, answers the browser and
// hands back code and state. Also the small commands around it (free port, desktop callback URL,
// the vendor's redirect lookup).
//
// The parsing helpers keep the product's established behaviour on purpose (unanchored
// redirect_uri search, Latin-1 percent decoding, first-occurrence redaction): the page and
// existing authorization servers rely on it.
//
// Threading: the wait blocks its thread (run it on the blocking pool); cancel_oauth_browser_flow
// and cancel_browser_flows_for_exit may be called from any thread and wake the wait at once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/oauth_listener_request.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
class UrlOpener;
template <class T>
class State;
}  // namespace tavro

namespace tavro::oauth {

inline constexpr std::uint64_t kDefaultBrowserFlowTimeoutSecs = 120;
// A longer `timeoutSecs` is refused before anything is bound or opened.
inline constexpr std::uint64_t kMaxBrowserFlowTimeoutSecs = 900;

void to_json(nlohmann::json& json, OAuthCallbackResult const& result);  // {"code", "state"}

// A bound sign-in listener on 127.0.0.1:`port` that waits for one request to `callback_path`,
// registered as a waiting flow for cancel_oauth_browser_flow from the moment it is bound until it
// is destroyed.
class CallbackListener {
public:
    // Fails with "Failed to bind to port {}: {}" (a taken port: before anything is registered),
    // "Failed to set non-blocking: {}", or, once exit has begun, "Tavro is quitting; the sign-in
    // was not started".
    static Result<std::unique_ptr<CallbackListener>> bind(std::uint16_t port, std::string callback_path);
    ~CallbackListener();  // unregisters and closes
    CallbackListener(CallbackListener const&) = delete;
    CallbackListener& operator=(CallbackListener const&) = delete;

    std::uint16_t port() const;

    // Blocks until the first request to the callback path, the cancel flag or the time-out.
    // Connections are read side by side, each to the blank line of its head (16 KiB, 5 s, at most
    // 16 at once: the longest waiting makes room); a head to another path is answered 404, an
    // oversized one 431, and the wait goes on. The callback's head is answered with the success
    // or failure page and decides the outcome. Call once.
    OAuthWaitOutcome wait(std::uint64_t timeout_secs);

    struct Impl;

private:
    explicit CallbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// bind() then wait(); the bind failure as the outcome's failure text.
OAuthWaitOutcome wait_for_oauth_callback_on_port(std::uint16_t port, std::string callback_path,
                                                 std::uint64_t timeout_secs);

// Flags the flow waiting on `port`; false when none is waiting there.
bool cancel_oauth_browser_flow(std::uint16_t port);

// The exit step: flags every waiting flow, so its blocking-pool job returns at once and stopping the
// run-time does not wait out a time-out, and refuses every flow that would start from now on
// ("Tavro is quitting; the sign-in was not started"). Returns how many were waiting. Thread-safe.
std::size_t cancel_browser_flows_for_exit();
// Tests start flows again in the same process after an exit step.
void reopen_browser_flows_for_testing();

// A port that was free a moment ago ("Failed to bind: {}", "Failed to get port: {}").
Result<std::uint16_t> get_oauth_callback_port();

// "http://127.0.0.1:{port}{path}" of the long-lived listener, for "/oauth/callback" and
// "/auth/callback" only ("unsupported OAuth callback path"); fails while that listener is not
// running instead of naming a port this process does not hold.
Result<std::string> get_desktop_oauth_callback_url(std::string const& path);

// ---- Command handlers ----

boost::asio::awaitable<Result<OAuthCallbackResult>> start_oauth_browser_flow_command(
    AppHandle& app, State<UrlOpener> opener, std::string auth_url, std::optional<std::uint64_t> timeout_secs);

// GET `url` with the bearer token, without following redirects: the Location, or the
// "authorize_url"/"url" of a JSON answer. The token is sent only to the vendor API origin
// (scheme, host and port compared after parsing).
boost::asio::awaitable<Result<std::string>> get_oauth_redirect_url_command(AppHandle& app, std::string url,
                                                                           std::string bearer_token);

}  // namespace tavro::oauth
