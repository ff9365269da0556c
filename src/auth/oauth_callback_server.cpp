/*
 * Runs a loopback HTTP listener on its own thread and turns browser callbacks into application
 * events. OAuthServerHandle::start binds the socket, creates the wake descriptor and then starts
 * Impl::run, a poll loop that accepts connections, collects each request head and hands the
 * finished target to answer. The connection list lives inside that loop and is touched by its
 * thread alone, so it needs no lock. What crosses threads is the atomic port, read through
 * active_callback_port, and the wake descriptor, which the handle's destructor signals before
 * joining the thread.
 */
#include "auth/oauth_callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/url_opener.hpp"

namespace tavro::oauth {

namespace {

log::Logger& callback_log() {
    static auto& instance = log::get("oauth");
    return instance;
}

// 0 while no listener is up; otherwise the bound port.
std::atomic<std::uint32_t> g_active_port{0};

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Browsers open a few speculative connections; this many may wait for their head at once.
constexpr std::size_t kMaxPendingConnections = 32;
// Once every slot is taken, a connection without a complete head after this long is dropped, and
// a new connection takes the slot of the one that has waited longest: held-open half requests
// cannot keep a real callback out for longer than that.
constexpr std::chrono::milliseconds kCrowdedHeadLimit{1000};
// Accepts per round, so a flood of connections cannot starve the ones already waiting.
constexpr std::size_t kAcceptsPerRound = 64;

std::string errno_text(int error) { return std::strerror(error); }

using Fd = UniqueFd;

// Doubled braces come out of fmt as the single braces CSS needs; {0} to {4} are the real fields.
// The arguments are inserted without HTML escaping, so callers pass fixed text, as social_page and
// publisher_page do.
std::string page(std::string_view title, std::string_view heading, std::string_view heading_color,
                 std::string_view message, std::string_view script) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n<style>\n"
        "body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; "
        "background: #f5f5f5; font-family: system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif; }}\n"
        ".card {{ background: #ffffff; padding: 2rem; border-radius: 8px; box-shadow: 0 2px 10px rgba(0, 0, 0, 0.1); "
        "text-align: center; max-width: 28rem; }}\n"
        "h1 {{ margin: 0 0 1rem; font-size: 1.5rem; color: {1}; }}\n"
        "p {{ margin: 0; color: #666; }}\n</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>{2}</h1>\n"
        "<p>{3}</p>\n</div>\n{4}</body>\n</html>\n",
        title, heading_color, heading, message, script);
}

// The error value only selects a message and is never copied into the page. Only the success page
// carries the closing script, so a tab with an error message stays open to be read.
std::string social_page(std::optional<std::string> const& error) {
    if (!error) {
        return page("Return to Tavro Desktop", "Return to Tavro Desktop", "#111827", "You can close this tab.",
                    "<script>setTimeout(() => window.close(), 1000);</script>\n");
    }
    std::string_view message = "The sign-in didn't finish. Return to Tavro Desktop and try again.";
    if (*error == "access_denied") message = "Sign-in was cancelled.";
    if (*error == "check_inbox")
        message = "Check your inbox. Tavro emailed you a link; open it, confirm, then sign in again.";
    return page("Return to Tavro Desktop", "Return to Tavro Desktop", "#111827", message, "");
}

std::string publisher_page() {
    return page("OAuth Success", "Authorization Successful", "#22c55e",
                "You can close this window and return to Tavro Desktop.",
                "<script>setTimeout(() => window.close(), 2000);</script>\n");
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string extra_headers;
};

// Writes the whole reply or fails with the system's text. The socket is switched to blocking
// with a short send limit: a browser that stops reading must not stall the listener.
Result<void> send_reply(int fd, Reply const& reply) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Two seconds, applied to each send call and not to the reply as a whole. A send that times
    // out without moving a byte returns an error, which ends the loop below as a failure.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto const bytes = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", reply.status,
        reason_phrase(reply.status), reply.content_type, reply.body.size(), reply.extra_headers, reply.body);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a browser that has already closed its end into an ordinary error;
        // without it the write could raise SIGPIPE and end the process. A send may also take only
        // part of the bytes, hence the running offset.
        auto const n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, errno_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// An unset variable gives the default silently, and an unusable one such as "70000" gives it with
// a warning. "0" parses, so it is returned as 0 and the system then picks the port.
std::uint16_t configured_callback_port() {
    char const* raw = std::getenv(kCallbackPortVariable);
    if (raw == nullptr) return kDefaultCallbackPort;
    std::string_view const text(raw);
    auto parsed = parse_callback_port(text);
    if (parsed) return *parsed;
    callback_log().warn("[OAuth Server] Ignoring invalid {}={}: {}", kCallbackPortVariable, text,
                        parsed.error().message);
    return kDefaultCallbackPort;
}

// Everything the listener thread works with. It stays at one heap address while the handle is
// moved about, which lets the thread hold a raw pointer to it. The emitter is held by reference
// and must outlive the handle.
struct OAuthServerHandle::Impl {
    EventEmitter& events;
    CallbackServerOptions options;
    Fd listener;
    Fd wake;
    std::uint16_t port = 0;
    std::thread thread;

    // One accepted connection whose head is not complete yet. Both times are set at accept and
    // never extended, so sending a byte now and then does not buy a slow client more time.
    struct Pending {
        Fd fd;
        std::string bytes;
        std::chrono::steady_clock::time_point accepted;
        std::chrono::steady_clock::time_point deadline;
    };
    // Done means the connection is finished with, whether answered, closed by the peer or failed;
    // the caller then drops it. Waiting means it keeps its place until more bytes arrive or its
    // deadline passes.
    enum class Progress { Waiting, Done };

    Impl(EventEmitter& e, CallbackServerOptions o) : events(e), options(std::move(o)) {}

    void run();
    void accept_ready(std::list<Pending>& pending);
    // Reads what the connection has sent and answers it once its head is complete (or too large).
    Progress read_ready(Pending& connection);
    void answer(int fd, std::string_view target);
};

namespace {

// When every slot is taken, a connection gets the shorter head limit.
std::chrono::steady_clock::time_point pending_deadline(OAuthServerHandle::Impl::Pending const& connection,
                                                       bool crowded) {
    // With 32 connections waiting, one accepted at 0 s is due at 1 s even if its own deadline is
    // later. The smaller of the two wins, so crowding can shorten a wait but never lengthen it.
    return crowded ? std::min(connection.deadline, connection.accepted + kCrowdedHeadLimit) : connection.deadline;
}

}  // namespace

void OAuthServerHandle::Impl::run() {
    callback_log().info("[OAuth Server] Listening on http://127.0.0.1:{}/oauth/callback and /auth/callback", port);
    std::list<Pending> pending;
    std::vector<pollfd> fds;
    // Maps poll entries back to connections: fds[0] is the wake descriptor, fds[1] the listener,
    // and fds[i + 2] belongs to order[i]. Both vectors are rebuilt each round. List iterators stay
    // valid when other elements are erased, so finished connections can be removed while walking
    // it.
    std::vector<std::list<Pending>::iterator> order;
    while (true) {
        fds.clear();
        order.clear();
        fds.push_back({wake.get(), POLLIN, 0});
        fds.push_back({listener.get(), POLLIN, 0});
        auto const now = std::chrono::steady_clock::now();
        bool const crowded = pending.size() >= kMaxPendingConnections;
        // A timeout of -1 makes poll wait without limit, which is right while no connection has a
        // deadline to meet.
        auto wait = std::chrono::milliseconds(-1);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            fds.push_back({it->fd.get(), POLLIN, 0});
            order.push_back(it);
            // The cast drops fractions of a millisecond, so 0.4 ms left would become 0 and poll
            // would spin until the deadline. The extra millisecond makes it wake just after the
            // deadline instead. An overdue connection gives a negative value, which is raised to 0
            // below so that it is not taken for an endless wait.
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(pending_deadline(*it, crowded) - now) +
                std::chrono::milliseconds(1);
            if (wait.count() < 0 || left < wait) wait = std::max(left, std::chrono::milliseconds(0));
        }
        int const ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        // An interrupted poll is not a failure: the revents fields are still the zeros set above,
        // so the round only drops expired connections and starts again.
        if (ready < 0 && errno != EINTR) {
            callback_log().error("[OAuth Server] Failed to wait for connections: {}", errno_text(errno));
            break;
        }
        // Stopping comes before any other work of the round. Connections still waiting are closed
        // without a reply when the list goes out of scope.
        if (fds[0].revents != 0) break;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Any flag counts, not just POLLIN: a hang-up or socket error also has to reach
            // read_ready, where recv reports it and the connection is dropped.
            if (fds[i + 2].revents == 0) continue;
            if (read_ready(*order[i]) == Progress::Done) pending.erase(order[i]);
        }
        auto const after = std::chrono::steady_clock::now();
        // Counted afresh, because the reads above may have freed slots and the remaining
        // connections then get their full deadline back.
        bool const still_crowded = pending.size() >= kMaxPendingConnections;
        std::erase_if(pending,
                      [after, still_crowded](Pending const& p) { return pending_deadline(p, still_crowded) <= after; });
        // Accepting comes last because it may evict the oldest connection, which would leave a
        // dangling iterator in order if the read loop were still to run.
        if (fds[1].revents != 0) accept_ready(pending);
    }
    callback_log().info("[OAuth Server] Stopped");
}

// Reads until the socket would block, so it relies on the descriptor being non-blocking. A peer
// that closes early gives 0 from recv and is dropped without a reply. Bytes after the blank line
// are not looked at.
OAuthServerHandle::Impl::Progress OAuthServerHandle::Impl::read_ready(Pending& connection) {
    while (true) {
        char buffer[4096];
        auto const n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
        if (n <= 0) return Progress::Done;
        connection.bytes.append(buffer, static_cast<std::size_t>(n));
        // Tested before the size limit, so a head that completes in the read that crosses the
        // limit is still served. With 16000 bytes held, a read of 4000 makes 20000: answered if
        // the blank line is there, 431 if not. The buffer therefore never grows past 16384 + 4096
        // bytes.
        if (callback_head_complete(connection.bytes)) {
            answer(connection.fd.get(), callback_target(connection.bytes));
            return Progress::Done;
        }
        if (connection.bytes.size() > kMaxHeadBytes) {
            (void)send_reply(connection.fd.get(),
                             Reply{431, "text/plain; charset=utf-8", "Request Header Fields Too Large", ""});
            return Progress::Done;
        }
    }
}

// Takes up to 64 waiting connections and leaves the rest in the listen queue; poll reports the
// listener as ready again next round. Interrupted and aborted accepts count towards the 64 as
// well, so the loop is bounded in every case.
void OAuthServerHandle::Impl::accept_ready(std::list<Pending>& pending) {
    for (std::size_t accepted = 0; accepted < kAcceptsPerRound; ++accepted) {
        int const fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                callback_log().warn("[OAuth Server] Failed to accept connection: {}", errno_text(errno));
            }
            return;
        }
        auto const now = std::chrono::steady_clock::now();
        Pending connection{Fd(fd), {}, now, now + options.read_deadline};
        // A browser's request is usually there already: answered without taking a slot.
        if (read_ready(connection) == Progress::Done) continue;
        // New connections are appended at the back, so the front is the one accepted first.
        if (pending.size() >= kMaxPendingConnections) pending.pop_front();
        pending.push_back(std::move(connection));
    }
}

// Runs on the listener thread, so the emit call, the reply and the focus callback all hold up
// other connections until they return. In the three callback routes the event goes out before the
// reply: a browser that has gone away costs only the page, and the page is sent even when emitting
// fails.
void OAuthServerHandle::Impl::answer(int fd, std::string_view target) {
    auto const callback_url = fmt::format("http://127.0.0.1:{}{}", port, target);
    switch (classify_callback_target(target)) {
        case CallbackRoute::SocialLogin: {
            callback_log().info("[OAuth Server] Received social login callback");
            auto const payload = parse_social_login_callback(target);
            auto const body = social_page(payload.error);
            if (auto emitted = events.emit("social-login-callback", nlohmann::json(payload)); !emitted) {
                callback_log().error("[OAuth Server] Failed to emit social login event: {}", emitted.error().message);
            }
            if (auto sent = send_reply(fd, Reply{200, "text/html; charset=utf-8", body, ""}); !sent) {
                callback_log().error("[OAuth Server] Failed to send response: {}", sent.error().message);
            }
            return;
        }
        case CallbackRoute::EmployeeChannel: {
            if (!events.emit("employee-channel-callback", nlohmann::json(callback_url))) {
                callback_log().error("[OAuth Server] Failed to deliver channel install callback");
            }
            (void)send_reply(fd, Reply{200, "text/plain; charset=utf-8",
                                       "Return to Tavro Desktop to finish channel setup. You can close this tab.",
                                       "Cache-Control: no-store\r\n"});
            if (options.focus_main_window) options.focus_main_window();
            return;
        }
        case CallbackRoute::PublisherOAuth: {
            // The query carries the authorization code and state: keep its values out of the log.
            callback_log().info("[OAuth Server] Received publisher OAuth callback: {}", log::redact_url(callback_url));
            if (auto emitted = events.emit("oauth-callback", nlohmann::json(callback_url)); !emitted) {
                callback_log().error("[OAuth Server] Failed to emit event: {}", emitted.error().message);
            }
            if (auto sent = send_reply(fd, Reply{200, "text/html; charset=utf-8", publisher_page(), ""}); !sent) {
                callback_log().error("[OAuth Server] Failed to send response: {}", sent.error().message);
            }
            return;
        }
        case CallbackRoute::NotFound:
            (void)send_reply(fd, Reply{404, "text/plain; charset=utf-8", "Not Found", ""});
            return;
    }
}

Result<std::unique_ptr<OAuthServerHandle>> OAuthServerHandle::start(EventEmitter& events,
                                                                    CallbackServerOptions options) {
    auto impl = std::make_unique<Impl>(events, std::move(options));
    impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (impl->listener.get() < 0) return fail(ErrorKind::Io, errno_text(errno));
    int const on = 1;
    ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(impl->options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The second call runs only if the first succeeded, so errno belongs to whichever of the two
    // failed.
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listener.get(), SOMAXCONN) != 0) {
        return fail(ErrorKind::Io, fmt::format("{} (127.0.0.1:{})", errno_text(errno), impl->options.port));
    }
    // Reads back the port really bound. When options.port is 0 the system has chosen one, and the
    // callback URLs and active_callback_port need that number.
    socklen_t length = sizeof address;
    if (::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(ErrorKind::Io, errno_text(errno));
    }
    impl->port = ntohs(address.sin_port);
    impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->wake.get() < 0) return fail(ErrorKind::Io, errno_text(errno));
    // The thread starts only once the listener, the port and the wake descriptor are in place,
    // since run uses them without a lock. If the system refuses a thread, the exception becomes an
    // ordinary failure and the port is never published.
    try {
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (std::system_error const& error) {
        return fail(ErrorKind::Internal, error.what());
    }
    g_active_port.store(impl->port);
    return std::unique_ptr<OAuthServerHandle>(new OAuthServerHandle(std::move(impl)));
}

OAuthServerHandle::OAuthServerHandle(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

OAuthServerHandle::~OAuthServerHandle() {
    callback_log().info("[OAuth Server] Shutting down");
    std::uint32_t expected = m_impl->port;
    // Clears the published port only if it is still this server's own; if another server has since
    // published a different one, that value stays.
    g_active_port.compare_exchange_strong(expected, 0);
    std::uint64_t const one = 1;
    (void)!::write(m_impl->wake.get(), &one, sizeof one);
    // The write above makes the wake descriptor readable, which ends the poll loop. The join must
    // finish before m_impl is destroyed because run uses its members to the end; a reply being
    // sent at that moment is completed or times out first.
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::uint16_t OAuthServerHandle::port() const { return m_impl->port; }

// A failed start is logged and reported as a null pointer, so the caller must check the result.
// The handle keeps a reference to the emitter of app and has to be destroyed before it.
std::unique_ptr<OAuthServerHandle> start_oauth_callback_server(AppHandle& app, PortChoice choice,
                                                               std::function<void()> focus_main_window) {
    CallbackServerOptions options;
    options.port = choice == PortChoice::SystemChosen ? 0 : configured_callback_port();
    options.focus_main_window = std::move(focus_main_window);
    auto started = OAuthServerHandle::start(app.events(), std::move(options));
    if (!started) {
        callback_log().error("[OAuth Server] Failed to start: {}", started.error().message);
        return nullptr;
    }
    return std::move(*started);
}

// Works from any thread. Zero can stand for "not running" because a bound socket never has port 0.
Result<std::uint16_t> active_callback_port() {
    auto const port = g_active_port.load();
    if (port == 0) {
        return fail(ErrorKind::Unavailable, "OAuth callback listener is not running; restart Tavro Desktop and retry");
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace tavro::oauth
