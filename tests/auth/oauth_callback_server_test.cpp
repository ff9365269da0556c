// The long-lived callback listener on real loopback sockets: routing, pages, events, idle
// connections, the port rules and what reaches the log.
#include "auth/oauth_callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "support/recording_emitter.hpp"
#include "support/sign_in_harness.hpp"

namespace {

using namespace tavro;
using namespace tavro::oauth;
using nlohmann::json;

class CallbackServerTest : public testing::Test {
protected:
    void SetUp() override {
        CallbackServerOptions options;
        options.port = 0;
        options.focus_main_window = [this] { ++focus_requests; };
        // Long enough that a listener reading one connection at a time would hang the idle test.
        options.read_deadline = std::chrono::hours(1);
        server = OAuthServerHandle::start(events, std::move(options)).value();
    }

    std::string get(std::string const& target) {
        return test::loopback_exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n").value_or("");
    }

    test::RecordingEmitter events;
    std::atomic<int> focus_requests{0};
    std::unique_ptr<OAuthServerHandle> server;
};

struct RouteCase {
    std::string_view name;
    std::string target;
    std::string status_line;
    std::string body_has;
    std::string event;  // empty: none
    json payload;       // a text payload is the callback URL with "{port}" to fill
};
class CallbackRouteTest : public CallbackServerTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(CallbackRouteTest, AnswersAndAnnounces) {
    auto const& c = GetParam();
    auto const response = get(c.target);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line);
    EXPECT_NE(response.find(c.body_has), std::string::npos) << response;
    auto const recorded = events.events();
    if (c.event.empty()) {
        EXPECT_TRUE(recorded.empty());
        return;
    }
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].name, c.event);
    auto expected = c.payload;
    if (expected.is_string()) expected = fmt::format(fmt::runtime(expected.get<std::string>()), server->port());
    EXPECT_EQ(recorded[0].payload_json(), expected);
    EXPECT_EQ(focus_requests.load(), c.event == "employee-channel-callback" ? 1 : 0);
}

json social(json code, json state, json error, json description) {
    return {{"code", code}, {"state", state}, {"error", error}, {"error_description", description}};
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CallbackRouteTest,
    testing::Values(
        RouteCase{"social_success", "/auth/callback?code=c%2B1&state=s+t", "HTTP/1.1 200 OK",
                  "You can close this tab.</p>\n</div>\n<script>setTimeout(() => window.close(), 1000);</script>",
                  "social-login-callback", social("c+1", "s t", nullptr, nullptr)},
        RouteCase{"social_cancelled_has_no_script", "/auth/callback?error=access_denied", "HTTP/1.1 200 OK",
                  "<p>Sign-in was cancelled.</p>\n</div>\n</body>", "social-login-callback",
                  social(nullptr, nullptr, "access_denied", nullptr)},
        RouteCase{"social_check_inbox", "/auth/callback?error=check_inbox&error_description=x", "HTTP/1.1 200 OK",
                  "Check your inbox. Tavro emailed you a link; open it, confirm, then sign in again.",
                  "social-login-callback", social(nullptr, nullptr, "check_inbox", "x")},
        RouteCase{"social_other_error", "/auth/callback?error=server_error", "HTTP/1.1 200 OK",
                  "The sign-in didn't finish. Return to Tavro Desktop and try again.", "social-login-callback",
                  social(nullptr, nullptr, "server_error", nullptr)},
        RouteCase{"social_later_code_wins", "/auth/callback?code=1&code=2", "HTTP/1.1 200 OK", "close this tab",
                  "social-login-callback", social("2", nullptr, nullptr, nullptr)},
        RouteCase{"social_without_query", "/auth/callback", "HTTP/1.1 200 OK", "window.close(), 1000",
                  "social-login-callback", social(nullptr, nullptr, nullptr, nullptr)},
        RouteCase{"social_by_byte_prefix", "/auth/callbackish?code=1", "HTTP/1.1 200 OK", "close this tab",
                  "social-login-callback", social("1", nullptr, nullptr, nullptr)},
        RouteCase{"employee_channel", "/oauth/callback?code=c&channel_install_state=z", "HTTP/1.1 200 OK",
                  "Cache-Control: no-store", "employee-channel-callback",
                  "http://127.0.0.1:{}/oauth/callback?code=c&channel_install_state=z"},
        RouteCase{"longer_path_is_publisher", "/oauth/callback/more?channel_install_state=z", "HTTP/1.1 200 OK",
                  "Authorization Successful", "oauth-callback",
                  "http://127.0.0.1:{}/oauth/callback/more?channel_install_state=z"},
        RouteCase{"publisher", "/oauth/callback?code=c&state=s", "HTTP/1.1 200 OK", "window.close(), 2000",
                  "oauth-callback", "http://127.0.0.1:{}/oauth/callback?code=c&state=s"},
        RouteCase{"root", "/", "HTTP/1.1 404 Not Found", "\r\n\r\nNot Found", "", nullptr},
        RouteCase{"site_icon", "/favicon.ico", "HTTP/1.1 404 Not Found", "\r\n\r\nNot Found", "", nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(CallbackServerTest, IdleConnectionsDoNotDelayARealCallback) {
    // A silent speculative connection and one that stopped mid-head, both opened first.
    test::IdleConnection silent(server->port());
    test::IdleConnection half(server->port(), "GET /auth/callback?code=half");
    ASSERT_TRUE(silent.connected() && half.connected());
    auto const response = get("/auth/callback?code=real&state=s");
    EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos);
    auto const event = events.wait_for("social-login-callback");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload_json()["code"], "real");
}

// Held-open half requests fill every slot (their own limit here is an hour): a new connection
// takes the slot of the longest waiting, so a real callback behind five hundred of them is
// answered at once.
TEST_F(CallbackServerTest, HalfSentRequestsInEverySlotDoNotShutOutACallback) {
    std::vector<std::unique_ptr<test::IdleConnection>> held;
    for (int i = 0; i < 500; ++i) {
        held.push_back(std::make_unique<test::IdleConnection>(server->port(), "GET /auth/callback?code=half"));
        ASSERT_TRUE(held.back()->connected());
    }
    auto const started = std::chrono::steady_clock::now();
    auto const response = get("/auth/callback?code=real&state=s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos) << response;
    auto const event = events.wait_for("social-login-callback");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload_json()["code"], "real");
}

// Whether the server has closed `fd` within `limit` (its answer, if any, is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    char buffer[256];
    return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
}

// Below the slot count a half request keeps its own limit; once every slot is taken, the ones
// without a whole head are dropped after a second.
TEST_F(CallbackServerTest, OnceTheSlotsAreFullASlowHeadIsDroppedAfterASecond) {
    auto const open = [this] {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        (void)::send(fd, "GET /auth/cal", 13, MSG_NOSIGNAL);
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 31; ++i)
        fds.push_back(open());
    EXPECT_FALSE(closed_within(fds.front(), std::chrono::milliseconds(1'500)));
    fds.push_back(open());
    // Bounds a broken server only; the drop comes about a second after the first was accepted.
    EXPECT_TRUE(closed_within(fds.front(), std::chrono::seconds(10)));
    EXPECT_TRUE(closed_within(fds[30], std::chrono::seconds(10)));
    for (int const fd : fds)
        ::close(fd);
    EXPECT_NE(get("/auth/callback?code=after&state=s").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(CallbackServerTest, KeepsServingAfterAFailedEmission) {
    events.fail_window_delivery(Error{"no window", ErrorKind::Unavailable, std::nullopt});
    EXPECT_NE(get("/auth/callback?code=1").find("200 OK"), std::string::npos);
    events.fail_window_delivery(std::nullopt);
    EXPECT_NE(get("/auth/callback?code=2").find("200 OK"), std::string::npos);
    EXPECT_EQ(events.events_named("social-login-callback").size(), 1u);
}

TEST_F(CallbackServerTest, NeverWritesTheCallbackQueryToTheLog) {
    std::mutex mutex;
    std::vector<std::string> lines;
    log::attach_page([&](log::PageRecord const& record) {
        std::lock_guard lock(mutex);
        lines.push_back(record.message);
    });
    (void)get("/oauth/callback?code=secret-code&state=secret-state");
    (void)get("/auth/callback?code=secret-code&state=secret-state");
    log::flush();
    log::attach_page({});
    std::lock_guard lock(mutex);
    bool saw_publisher = false;
    for (auto const& line : lines) {
        EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
        saw_publisher = saw_publisher || line.starts_with("[OAuth Server] Received publisher OAuth callback: ");
    }
    EXPECT_TRUE(saw_publisher);
}

TEST_F(CallbackServerTest, AdvertisesOnlyWhileItRuns) {
    EXPECT_EQ(active_callback_port().value(), server->port());
    server.reset();
    auto const port = active_callback_port();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, "OAuth callback listener is not running; restart Tavro Desktop and retry");
}

TEST(CallbackServer, ATakenPortIsReportedNotAdvertised) {
    test::RecordingEmitter events;
    auto holder = OAuthServerHandle::start(events, test::listener_options(0)).value();
    auto const taken = holder->port();
    holder.reset();  // the port is free again, then someone else takes it
    auto other = OAuthServerHandle::start(events, test::listener_options(taken)).value();
    auto second = OAuthServerHandle::start(events, test::listener_options(taken));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("Address already in use"), std::string::npos);
    EXPECT_EQ(active_callback_port().value(), taken);  // the one that is really running
    other.reset();
    EXPECT_FALSE(active_callback_port());
}

struct PortTextCase {
    std::string_view name, text;
    std::optional<std::uint16_t> port;
    std::string_view error;
};
class CallbackPortTextTest : public testing::TestWithParam<PortTextCase> {};

TEST_P(CallbackPortTextTest, ParsesLikeTheEnvironmentVariableIsRead) {
    auto const parsed = parse_callback_port(GetParam().text);
    if (GetParam().port) {
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, *GetParam().port);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CallbackPortTextTest,
    testing::Values(PortTextCase{"plain", "9123", 9123, ""}, PortTextCase{"plus_sign", "+9123", 9123, ""},
                    PortTextCase{"zero_asks_the_system", "0", 0, ""}, PortTextCase{"largest", "65535", 65535, ""},
                    PortTextCase{"too_large", "65536", std::nullopt, "number too large to fit in target type"},
                    PortTextCase{"empty", "", std::nullopt, "cannot parse integer from empty string"},
                    PortTextCase{"minus", "-1", std::nullopt, "invalid digit found in string"},
                    PortTextCase{"spaces", " 80", std::nullopt, "invalid digit found in string"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CallbackServer, FallsBackToTheDefaultPortForAnInvalidVariable) {
    ::unsetenv(kCallbackPortVariable);
    EXPECT_EQ(configured_callback_port(), kDefaultCallbackPort);
    ::setenv(kCallbackPortVariable, "70000", 1);
    EXPECT_EQ(configured_callback_port(), kDefaultCallbackPort);
    ::setenv(kCallbackPortVariable, "+0", 1);
    EXPECT_EQ(configured_callback_port(), 0);
    ::unsetenv(kCallbackPortVariable);
}

TEST(CallbackServer, StartUpStepAnswersNothingWhenThePortIsTaken) {
    test::SignInHarness harness;
    auto holder = OAuthServerHandle::start(harness.events(), test::listener_options(0)).value();
    ::setenv(kCallbackPortVariable, std::to_string(holder->port()).c_str(), 1);
    EXPECT_EQ(start_oauth_callback_server(harness.app(), PortChoice::Configured), nullptr);
    ::unsetenv(kCallbackPortVariable);
    auto started = start_oauth_callback_server(harness.app(), PortChoice::SystemChosen);
    ASSERT_NE(started, nullptr);
    EXPECT_NE(started->port(), holder->port());
}

}  // namespace
