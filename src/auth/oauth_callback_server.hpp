#pragma once
// The long-lived loopback listener that browser sign-ins return to: 127.0.0.1 only, one port
// for the whole process life. It sorts each request by its target, answers the browser with a
// small page and tells the page through an event:
//   "/auth/callback..."                          -> "social-login-callback" {code, state, error, error_description}
//   "/oauth/callback?...channel_install_state=.." -> "employee-channel-callback" "http://127.0.0.1:{port}{target}"
//   "/oauth/callback..."                         -> "oauth-callback" "http://127.0.0.1:{port}{target}"
//   anything else                                -> 404 "Not Found", no event
// It checks nothing about the caller: every consumer compares the callback's `state` with its own.
//
// Threading: one dedicated thread owns the socket. Connections are read side by side, each with a
// short deadline, so an idle (speculative) browser connection never holds up a real callback;
// requests are answered one at a time as they complete. At most 32 wait for their head; once all
// are taken, each is dropped a second after it was accepted and a new connection takes the slot
// of the one waiting longest, so held-open half requests cannot keep a callback out. Events are
// emitted from that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/oauth_callback_request.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
class EventEmitter;
}  // namespace tavro

namespace tavro::oauth {

inline constexpr std::uint16_t kDefaultCallbackPort = 8787;
inline constexpr char const* kCallbackPortVariable = "TAVRO_OAUTH_CALLBACK_PORT";

// TAVRO_OAUTH_CALLBACK_PORT when it parses ("0": a free port chosen by the system), else 8787,
// with the warning "[OAuth Server] Ignoring invalid TAVRO_OAUTH_CALLBACK_PORT={}: {}".
std::uint16_t configured_callback_port();

struct CallbackServerOptions {
    std::uint16_t port = kDefaultCallbackPort;  // 0: chosen by the system
    // Called on the listener thread after an employee-channel callback; the shell focuses its
    // "main" window. May be empty.
    std::function<void()> focus_main_window;
    // How long a connection may take to send its request head before it is dropped.
    std::chrono::milliseconds read_deadline{5000};
};

// Owns the listener; destroying it stops the thread (log "[OAuth Server] Shutting down").
class OAuthServerHandle {
public:
    // Binds 127.0.0.1:`options.port` and starts serving. Fails (Io) with the system's text when
    // the port is taken or the address is unusable; nothing is advertised then.
    static Result<std::unique_ptr<OAuthServerHandle>> start(EventEmitter& events, CallbackServerOptions options);
    ~OAuthServerHandle();
    OAuthServerHandle(OAuthServerHandle const&) = delete;
    OAuthServerHandle& operator=(OAuthServerHandle const&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    explicit OAuthServerHandle(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

enum class PortChoice { Configured, SystemChosen };

// The start-up step: the configured port (or a free one), errors logged as "[OAuth Server]
// Failed to start: {}" and answered with nullptr. The shell keeps the handle as shared state.
std::unique_ptr<OAuthServerHandle> start_oauth_callback_server(AppHandle& app, PortChoice choice,
                                                               std::function<void()> focus_main_window = {});

// The port of the listener this process is running. Unlike a fixed default, it fails while no
// listener is up (never started, failed to bind, or stopped), so no caller hands the browser a
// port some other process may hold: "OAuth callback listener is not running; restart Tavro
// Desktop and retry" (Unavailable). Thread-safe.
Result<std::uint16_t> active_callback_port();

}  // namespace tavro::oauth
