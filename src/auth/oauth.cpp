#include "auth/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "auth/oauth_callback_server.hpp"
#include "auth/oauth_listener_request.hpp"
#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "core/url_opener.hpp"

namespace tavro::oauth {

namespace {

log::Logger& oauth_log() {
    static auto& instance = log::get("oauth");
    return instance;
}

std::string system_error_text(int error) { return std::strerror(error); }

using Fd = UniqueFd;

// Shared by the table entry and the waiting loop; the eventfd wakes the loop so a cancel ends
// the wait at once rather than at its next poll.
struct CancelFlag {
    std::atomic<bool> cancelled{false};
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void set() {
        cancelled.store(true);
        std::uint64_t const one = 1;
        if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof one);
    }
};

struct WaitingFlows {
    std::mutex mutex;
    std::map<std::uint16_t, std::shared_ptr<CancelFlag>> flows;
    bool closed = false;  // exit has begun: no flow may start any more
};

WaitingFlows& waiting_flows() {
    static WaitingFlows table;
    return table;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

constexpr char const* kPageStyle =
    "body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; "
    "background: linear-gradient(135deg, #1e293b 0%, #0f172a 100%); color: #e2e8f0; "
    "font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; }\n"
    ".container { text-align: center; padding: 2rem; }\n"
    ".icon { font-size: 4rem; margin-bottom: 1rem; }\n"
    "h1 { margin: 0 0 0.5rem; font-size: 1.75rem; }\n"
    "p { margin: 0; color: #94a3b8; }\n";

std::string success_page() {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Authorization "
        "Complete</title>\n<style>\n{}</style>\n</head>\n<body>\n<div class=\"container\">\n"
        "<div class=\"icon\" style=\"color: #10b981;\">&#10003;</div>\n<h1>Authorization Successful</h1>\n"
        "<p>You can close this window and return to Tavro Desktop.</p>\n</div>\n</body>\n</html>\n",
        kPageStyle);
}

std::string failure_page_template() {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Authorization "
        "Failed</title>\n<style>\n{}"
        ".error {{ background: rgba(239, 68, 68, 0.1); border: 1px solid rgba(239, 68, 68, 0.3); "
        "border-radius: 0.5rem; padding: 1rem; margin-top: 1rem; color: #f87171; }}\n</style>\n</head>\n<body>\n"
        "<div class=\"container\">\n<div class=\"icon\" style=\"color: #f87171;\">&#10007;</div>\n"
        "<h1>Authorization Failed</h1>\n<p>Please close this window and try again in Tavro Desktop.</p>\n"
        "<div class=\"error\">{{{{ERROR}}}}</div>\n</div>\n</body>\n</html>\n",
        kPageStyle);
}

std::string failure_page(OAuthError const& error) {
    auto const text = error.description ? fmt::format("{}: {}", error.code, *error.description) : error.code;
    auto page = failure_page_template();
    auto const at = page.find("{{ERROR}}");
    page.replace(at, std::string_view("{{ERROR}}").size(), html_escape(text));
    return page;
}

// One connection to the one-request listener, until its request head is complete.
struct FlowVisitor {
    Fd fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
};

// A browser's request head is a few hundred bytes and arrives at once.
constexpr std::size_t kMaxFlowHeadBytes = 16 * 1024;
constexpr auto kFlowHeadDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxFlowVisitors = 16;

enum class FlowHeadRead { Waiting, Complete, TooLarge, Gone };

// Reads what the connection has sent; a complete head is cut at its blank line.
FlowHeadRead read_flow_head(FlowVisitor& visitor) {
    while (true) {
        char buffer[4096];
        auto const n = ::recv(visitor.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FlowHeadRead::Waiting;
        if (n <= 0) return FlowHeadRead::Gone;
        // Looked for from a little before the new bytes, so a blank line split across reads is found.
        auto const from = visitor.bytes.size() < 3 ? 0 : visitor.bytes.size() - 3;
        visitor.bytes.append(buffer, static_cast<std::size_t>(n));
        auto end = visitor.bytes.find("\r\n\r\n", from);
        if (end != std::string::npos) end += 4;
        if (auto const bare = visitor.bytes.find("\n\n", from); bare != std::string::npos && bare + 2 < end)
            end = bare + 2;
        if (end != std::string::npos && end <= kMaxFlowHeadBytes) {
            visitor.bytes.resize(end);
            return FlowHeadRead::Complete;
        }
        if (visitor.bytes.size() > kMaxFlowHeadBytes) return FlowHeadRead::TooLarge;
    }
}

// Writes `bytes` with a short send limit: a browser that stops reading must not hold the wait.
void send_to_browser(int fd, std::string_view bytes) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto const n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the browser went away; nothing to tell it
        sent += static_cast<std::size_t>(n);
    }
}

void send_plain_to_browser(int fd, std::string_view status, std::string_view body) {
    send_to_browser(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    status, body.size(), body));
}

void answer(int fd, OAuthWaitOutcome const& outcome) {
    std::string status = "200 OK";
    std::string body;
    if (auto const* error = std::get_if<OAuthError>(&outcome)) {
        status = "400 Bad Request";
        body = failure_page(*error);
    } else {
        body = success_page();
    }
    send_to_browser(
        fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        status, body.size(), body));
}

std::uint16_t effective_port(ParsedUrl const& url) {
    if (url.port) return *url.port;
    return url.scheme == "https" ? 443 : 80;
}

// The bearer token goes only to the vendor API, compared as parsed origins so that
// "https://api.example.com.evil.test" or a user-info trick cannot pass.
Result<void> require_vendor_api_origin(std::string_view url) {
    auto const refused = [] {
        return fail(ErrorKind::InvalidInput, "Refusing to send the bearer token outside the Tavro API origin");
    };
    auto target = parse_absolute_url(url);
    auto vendor = parse_absolute_url(vendor_api_origin());
    if (!target || !vendor) return refused();
    if (target->scheme != vendor->scheme || target->host != vendor->host ||
        effective_port(*target) != effective_port(*vendor)) {
        return refused();
    }
    if (target->scheme != "https" && !is_loopback_host(target->host)) return refused();
    return {};
}

// A wait holds a blocking-pool thread and a port; far beyond any sign-in a person finishes, it only
// keeps a dead flow alive.
Result<void> check_timeout(std::uint64_t timeout_secs) {
    if (timeout_secs <= kMaxBrowserFlowTimeoutSecs) return {};
    return fail(ErrorKind::InvalidInput, fmt::format("timeoutSecs must be at most {} seconds, got {}",
                                                     kMaxBrowserFlowTimeoutSecs, timeout_secs));
}

}  // namespace

void to_json(nlohmann::json& json, OAuthCallbackResult const& result) {
    json = nlohmann::json{{"code", result.code}, {"state", result.state}};
}

struct CallbackListener::Impl {
    Fd listener;
    std::uint16_t port = 0;
    std::string callback_path;
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
};

Result<std::unique_ptr<CallbackListener>> CallbackListener::bind(std::uint16_t port, std::string callback_path) {
    auto impl = std::make_unique<Impl>();
    impl->port = port;
    impl->callback_path = std::move(callback_path);
    auto const bind_failure = [port](int error) {
        return fail(ErrorKind::Io, fmt::format("Failed to bind to port {}: {}", port, system_error_text(error)));
    };
    impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listener.get() < 0) return bind_failure(errno);
    int const on = 1;
    // Lets a second flow on the same port bind while the first one's connection is in TIME_WAIT;
    // Linux still refuses two listeners on one port.
    ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listener.get(), 128) != 0) {
        return bind_failure(errno);
    }
    socklen_t length = sizeof address;
    // Port 0 binds a free port; the flow is then known by the port it really holds.
    if (port == 0 && ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        impl->port = ntohs(address.sin_port);
    }
    int const flags = ::fcntl(impl->listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(impl->listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(ErrorKind::Io, fmt::format("Failed to set non-blocking: {}", system_error_text(errno)));
    }
    if (impl->flag->wake.get() < 0) {
        return fail(ErrorKind::Io, fmt::format("Failed to set non-blocking: {}", system_error_text(errno)));
    }
    {
        // Checked under the lock that exit takes too, so a flow is either flagged by it or never starts.
        auto& table = waiting_flows();
        std::lock_guard lock(table.mutex);
        if (table.closed) return fail(ErrorKind::Unavailable, "Tavro is quitting; the sign-in was not started");
        table.flows.insert_or_assign(impl->port, impl->flag);
    }
    oauth_log().info("[OAuth] Callback server listening on port {}", impl->port);
    return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CallbackListener::~CallbackListener() {
    auto& table = waiting_flows();
    std::lock_guard lock(table.mutex);
    auto found = table.flows.find(m_impl->port);
    // A later flow may have replaced the entry; only this flow's own entry goes.
    if (found != table.flows.end() && found->second == m_impl->flag) table.flows.erase(found);
}

std::uint16_t CallbackListener::port() const { return m_impl->port; }

OAuthWaitOutcome CallbackListener::wait(std::uint64_t timeout_secs) {
    using Clock = std::chrono::steady_clock;
    auto const now = Clock::now();
    if (auto allowed = check_timeout(timeout_secs); !allowed) return allowed.error();
    auto const deadline = now + std::chrono::seconds(timeout_secs);
    // Browsers open speculative connections, send requests in pieces and ask for other paths
    // (a favicon) first: every connection is read side by side to its blank line, and only the
    // first request to the callback path ends the wait.
    std::list<FlowVisitor> visitors;
    std::vector<pollfd> fds;
    while (true) {
        if (m_impl->flag->cancelled.load()) return fail(ErrorKind::Cancelled, "OAuth sign-in was cancelled").error();
        auto const current = Clock::now();
        if (current >= deadline) return fail(ErrorKind::Timeout, "OAuth callback timed out").error();
        std::erase_if(visitors, [current](FlowVisitor const& visitor) { return visitor.deadline <= current; });

        auto wake_at = deadline;
        fds.clear();
        fds.push_back({m_impl->listener.get(), POLLIN, 0});
        fds.push_back({m_impl->flag->wake.get(), POLLIN, 0});
        for (auto const& visitor : visitors) {
            fds.push_back({visitor.fd.get(), POLLIN, 0});
            wake_at = std::min(wake_at, visitor.deadline);
        }
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - current).count();
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000))) < 0 &&
            errno != EINTR) {
            return OAuthError{"server_error",
                              fmt::format("Failed to wait for connections: {}", system_error_text(errno))};
        }

        std::size_t index = 2;
        for (auto it = visitors.begin(); it != visitors.end(); ++index) {
            if (fds[index].revents == 0) {
                ++it;
                continue;
            }
            auto read = read_flow_head(*it);
            if (read == FlowHeadRead::Waiting) {
                ++it;
                continue;
            }
            if (read == FlowHeadRead::Complete) {
                auto const head = unicode::to_valid_utf8(it->bytes);
                if (callback_request_path(head) == m_impl->callback_path) {
                    auto outcome = decide_callback(head);
                    answer(it->fd.get(), outcome);
                    return outcome;
                }
                send_plain_to_browser(it->fd.get(), "404 Not Found", "Not Found");
            } else if (read == FlowHeadRead::TooLarge) {
                send_plain_to_browser(it->fd.get(), "431 Request Header Fields Too Large",
                                      "Request Header Fields Too Large");
            }
            it = visitors.erase(it);
        }

        if (fds[0].revents == 0) continue;
        // A bounded round, so a flood of connections cannot starve the ones already read.
        for (std::size_t round = 0; round < kMaxFlowVisitors; ++round) {
            int const fd = ::accept4(m_impl->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return OAuthError{"server_error",
                                  fmt::format("Failed to accept connection: {}", system_error_text(errno))};
            }
            // Full: the connection that has waited longest makes room; a real browser sends its
            // request at once.
            if (visitors.size() >= kMaxFlowVisitors) visitors.pop_front();
            visitors.push_back(FlowVisitor{Fd(fd), {}, Clock::now() + kFlowHeadDeadline});
        }
    }
}

OAuthWaitOutcome wait_for_oauth_callback_on_port(std::uint16_t port, std::string callback_path,
                                                 std::uint64_t timeout_secs) {
    auto listener = CallbackListener::bind(port, std::move(callback_path));
    if (!listener) return listener.error();
    return (*listener)->wait(timeout_secs);
}

bool cancel_oauth_browser_flow(std::uint16_t port) {
    oauth_log().info("[OAuth] Cancelling browser flow on port: {}", port);
    auto& table = waiting_flows();
    std::lock_guard lock(table.mutex);
    auto found = table.flows.find(port);
    if (found == table.flows.end()) return false;
    found->second->set();
    return true;
}

std::size_t cancel_browser_flows_for_exit() {
    auto& table = waiting_flows();
    std::lock_guard lock(table.mutex);
    table.closed = true;
    for (auto const& [port, flag] : table.flows)
        flag->set();
    if (!table.flows.empty())
        oauth_log().info("[OAuth] Exit: cancelling {} waiting browser flow(s)", table.flows.size());
    return table.flows.size();
}

void reopen_browser_flows_for_testing() {
    auto& table = waiting_flows();
    std::lock_guard lock(table.mutex);
    table.closed = false;
}

Result<std::uint16_t> get_oauth_callback_port() {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return fail(ErrorKind::Io, fmt::format("Failed to bind: {}", system_error_text(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(ErrorKind::Io, fmt::format("Failed to bind: {}", system_error_text(errno)));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(ErrorKind::Io, fmt::format("Failed to get port: {}", system_error_text(errno)));
    }
    return ntohs(address.sin_port);
}

Result<std::string> get_desktop_oauth_callback_url(std::string const& path) {
    auto const normalized = path.starts_with('/') ? path : "/" + path;
    if (normalized != "/oauth/callback" && normalized != "/auth/callback") {
        return fail(ErrorKind::InvalidInput, "unsupported OAuth callback path");
    }
    auto const port = TRY(active_callback_port());
    return fmt::format("http://127.0.0.1:{}{}", port, normalized);
}

boost::asio::awaitable<Result<OAuthCallbackResult>> start_oauth_browser_flow_command(
    AppHandle& app, State<UrlOpener> opener, std::string auth_url, std::optional<std::uint64_t> timeout_secs) {
    auto const timeout = timeout_secs.value_or(kDefaultBrowserFlowTimeoutSecs);
    auto port = extract_port_from_redirect_uri(auth_url);
    CO_TRY(std::move(port));
    oauth_log().info("[OAuth] Starting browser flow on port: {}", *port);
    oauth_log().info("[OAuth] Auth URL: {}", redact_auth_url(auth_url));
    auto allowed = check_timeout(timeout);
    CO_TRY(std::move(allowed));
    // Bound before the browser opens: a taken port fails here, so the browser is never sent to
    // whatever else holds it, and a quick callback cannot arrive before anyone listens.
    auto bound = CallbackListener::bind(*port, extract_callback_path_from_redirect_uri(auth_url));
    auto listener = CO_TRY(std::move(bound));
    if (auto opened = open_url_safely(*opener, auth_url); !opened) {
        co_return fail(ErrorKind::Unavailable, fmt::format("Failed to open browser: {}", opened.error().message));
    }
    auto waiting = run_blocking(app.runtime(),
                                [&listener, timeout]() -> Result<OAuthWaitOutcome> { return listener->wait(timeout); });
    auto joined = co_await std::move(waiting);
    if (!joined) co_return fail(ErrorKind::Internal, fmt::format("Task join error: {}", joined.error().message));
    auto& outcome = *joined;
    if (auto* result = std::get_if<OAuthCallbackResult>(&outcome)) co_return std::move(*result);
    if (auto* error = std::get_if<OAuthError>(&outcome)) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("OAuth error: {} - {}", error->code, error->description.value_or("")));
    }
    co_return fail(std::get<Error>(std::move(outcome)));
}

boost::asio::awaitable<Result<std::string>> get_oauth_redirect_url_command(AppHandle& app, std::string url,
                                                                           std::string bearer_token) {
    auto allowed = require_vendor_api_origin(url);
    CO_TRY(std::move(allowed));
    auto created = http::HttpClient::create(app.runtime().executor());
    if (!created) {
        co_return fail(ErrorKind::Internal, fmt::format("Failed to create HTTP client: {}", created.error().message));
    }
    auto client = std::move(*created);
    http::Request request;
    request.url = url;
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", bearer_token), http::Sensitive::Yes});
    request.redirects = http::Redirects::DoNotFollow;
    // A vendor that never answers must not leave the page's connect button spinning for ever.
    request.timeout_ms = 30'000;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return fail(sent.error().kind, fmt::format("Request failed: {}", sent.error().message));
    auto const& response = *sent;
    if (response.status >= 300 && response.status <= 399) {
        auto location = response.header("location");
        if (location && visible_ascii_or_tab(*location)) co_return std::string(*location);
        co_return fail(ErrorKind::Http, "Redirect response missing Location header");
    }
    if (response.status >= 200 && response.status <= 299) {
        auto body = nlohmann::json::parse(response.body, nullptr, false);
        if (!body.is_discarded() && body.is_object()) {
            auto member = body.find("authorize_url");
            if (member == body.end()) member = body.find("url");
            if (member != body.end() && member->is_string()) co_return member->get<std::string>();
        }
    }
    auto const status = http::status_text(response.status);
    auto excerpt = unicode::cut_to_bytes(response.body, 200);
    if (excerpt.size() < response.body.size()) excerpt += "...[truncated]";
    oauth_log().error("[OAuth] {} response from Gateway: {}", status, excerpt);
    co_return fail(ErrorKind::Http, fmt::format("Unexpected response status: {} - {}", status, response.body));
}

}  // namespace tavro::oauth
