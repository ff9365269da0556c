// The browser sign-in: URL helpers, the one-request wait on a real loopback socket, its
// cancellation, and the commands through the dispatcher.
#include "auth/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/oauth_callback_server.hpp"
#include "core/service_urls.hpp"
#include "support/sign_in_harness.hpp"
#include "support/stand_in_server.hpp"

namespace {

using namespace tavro;
using namespace tavro::oauth;
using nlohmann::json;

// Turns the name field of a case into the suffix of its test name. GoogleTest takes only letters,
// digits and underscores there and wants each name unique within a suite, so new cases must keep
// to that.
template <class T>
std::string name_of(testing::TestParamInfo<T> const& info) {
    return std::string(info.param.name);
}

// ---- extract_port_from_redirect_uri ----

struct PortCase {
    std::string_view name;
    std::string_view url;
    // Decides which half of the test runs: with a value the port must match and error is not
    // looked at, with nullopt the call must fail with exactly the text in error.
    std::optional<std::uint16_t> port;
    std::string_view error;
};
class ExtractPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ExtractPortTest, FindsThePortOfTheRedirect) {
    auto const port = extract_port_from_redirect_uri(GetParam().url);
    if (GetParam().port) {
        // ASSERT rather than EXPECT, because the next line dereferences the result and must not
        // run on an error.
        ASSERT_TRUE(port) << port.error().message;
        EXPECT_EQ(*port, *GetParam().port);
    } else {
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().message, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ExtractPortTest,
    testing::Values(
        PortCase{"encoded", "https://a.test/authorize?client_id=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcb&s=1",
                 53682, ""},
        PortCase{"plain", "https://a.test/?redirect_uri=http://127.0.0.1:8080/x", 8080, ""},
        PortCase{"longer_name_matches_too", "https://a.test/?post_redirect_uri=http://127.0.0.1:9000/", 9000, ""},
        PortCase{"empty_value_is_skipped", "https://a.test/?redirect_uri=&redirect_uri=http://127.0.0.1:7000", 7000,
                 ""},
        PortCase{"path_is_not_examined", "https://a.test/?redirect_uri=http://127.0.0.1:7001/anything/else", 7001, ""},
        PortCase{"localhost", "https://a.test/?redirect_uri=http://localhost:8080/cb", std::nullopt,
                 "No port found in redirect_uri"},
        PortCase{"no_redirect", "https://a.test/?client_id=x", std::nullopt, "No redirect_uri found in auth URL"},
        PortCase{"too_large", "https://a.test/?redirect_uri=http://127.0.0.1:70000/", std::nullopt,
                 "Invalid port: number too large to fit in target type"},
        PortCase{"bad_utf8", "https://a.test/?redirect_uri=%FF127.0.0.1:80", std::nullopt,
                 "invalid utf-8 sequence of 1 bytes from index 0"}),
    name_of<PortCase>);

// There is no error column as in PortCase: this helper has no failure result and answers "/" when
// it finds no path.
struct PathCase {
    std::string_view name, url, path;
};
class ExtractPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ExtractPathTest, FindsThePathTheCallbackComesTo) {
    EXPECT_EQ(extract_callback_path_from_redirect_uri(GetParam().url), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ExtractPathTest,
    testing::Values(
        PathCase{"encoded", "https://a.test/?redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Foauth%2Fcallback&s=1",
                 "/oauth/callback"},
        PathCase{"own_query_and_fragment", "https://a.test/?redirect_uri=http://127.0.0.1:8080/cb?x=1", "/cb"},
        PathCase{"fragment", "https://a.test/?redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb%23top", "/cb"},
        PathCase{"no_path", "https://a.test/?redirect_uri=http://127.0.0.1:8080", "/"},
        PathCase{"no_loopback", "https://a.test/?redirect_uri=http://localhost:8080/cb", "/"}),
    name_of<PathCase>);

// ---- urlencoding_decode ----

struct DecodeCase {
    std::string_view name, raw, decoded;
};
class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesLikeTheCallbackAlwaysHas) {
    EXPECT_EQ(urlencoding_decode(GetParam().raw), GetParam().decoded);
}

// Each escape becomes one code point of its own, so %C3%A9, the UTF-8 bytes of a single é, comes
// out as the two characters U+00C3 and U+00A9. An escape without two hex digits is kept as it
// stands, percent sign included. The last case puts a two-byte character right after the percent
// sign, which must come through whole.
INSTANTIATE_TEST_SUITE_P(Values, DecodeTest,
                         testing::Values(DecodeCase{"plus_and_escape", "a%2Bb+c", "a+b c"},
                                         DecodeCase{"bytes_are_latin1", "%C3%A9", "\u00C3\u00A9"},
                                         DecodeCase{"short_escape_at_end", "100%4", "100%4"},
                                         DecodeCase{"lone_percent", "100%", "100%"},
                                         DecodeCase{"not_hex", "%zz%", "%zz%"},
                                         DecodeCase{"multibyte_after_percent", "%\u00e9x", "%\u00e9x"}),
                         name_of<DecodeCase>);

// Pairs split at the first =, so x=a=b gives x the value a=b, and =empty is stored under the empty
// name. A part with no = at all, like flag, gives no entry. Names stay encoded: co%64e would
// decode to code, yet it is kept as a separate key.
TEST(ParseOAuthCallback, KeepsRawValuesUndecodedNamesAndTheLaterDuplicate) {
    auto const params = parse_oauth_callback("code=1&co%64e=raw&flag&code=2&x=a=b&&=empty");
    EXPECT_EQ(params.at("code"), "2");
    EXPECT_EQ(params.at("co%64e"), "raw");
    EXPECT_EQ(params.at("x"), "a=b");
    EXPECT_EQ(params.at(""), "empty");
    EXPECT_FALSE(params.contains("flag"));
}

struct RedactCase {
    std::string_view name, url, redacted;
};
class RedactTest : public testing::TestWithParam<RedactCase> {};

// Each of the five names gets at most one replacement, running from its = to the next & or the end
// of the URL; other parameters such as scope stay readable.
TEST_P(RedactTest, HidesTheFirstOccurrenceOfEachSecret) {
    EXPECT_EQ(redact_auth_url(GetParam().url), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactTest,
    testing::Values(
        RedactCase{"all_five", "https://a/?client_id=c&state=s&nonce=n&code_challenge=x&code_verifier=v&scope=open",
                   "https://a/?client_id=[REDACTED]&state=[REDACTED]&nonce=[REDACTED]&code_challenge=[REDACTED]&"
                   "code_verifier=[REDACTED]&scope=open"},
        RedactCase{"only_the_first", "https://a/?state=1&state=2", "https://a/?state=[REDACTED]&state=2"},
        RedactCase{"tail_of_a_longer_name", "https://a/?xstate=1&state=2", "https://a/?xstate=[REDACTED]&state=2"},
        RedactCase{"nothing_to_hide", "https://a/?scope=x", "https://a/?scope=x"}),
    name_of<RedactCase>);

// ---- The one-request wait ----

std::unique_ptr<CallbackListener> bind_free() {
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
    // callers read the real number from port().
    auto bound = CallbackListener::bind(0, "/cb");
    // Throws because GoogleTest's ASSERT macros work only in functions that return void; the
    // uncaught exception fails the test that called.
    if (!bound) throw std::runtime_error(bound.error().message);
    return std::move(*bound);
}

struct Exchange {
    OAuthWaitOutcome outcome;
    std::string response;
};

// Plays one request against a fresh listener on /cb and returns both sides of it: what wait
// decided and what the client was sent. A failed exchange shows up as an empty response.
Exchange play(std::string const& request) {
    auto listener = bind_free();
    // wait blocks, so it gets its own thread while this one plays the browser. The lambda borrows
    // listener, which is why the future is declared after it: a future from std::async joins in
    // its destructor, so the thread ends before the listener is destroyed, also when an exception
    // leaves the function.
    auto waiting = std::async(std::launch::async, [&] { return listener->wait(30); });
    auto response = test::loopback_exchange(listener->port(), request);
    return Exchange{waiting.get(), response.value_or("")};
}

// Needs a response that contains the blank line ending the head; the 4 skips its two CR LF pairs.
std::string body_of(std::string const& response) { return response.substr(response.find("\r\n\r\n") + 4); }

struct WaitCase {
    std::string_view name;
    // Without the line ending, which the test adds together with a Host header and the closing
    // blank line.
    std::string request_line;
    OAuthWaitOutcome outcome;
};
class CallbackWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(CallbackWaitTest, AnswersTheFirstRequestAndDecides) {
    auto const exchange = play(GetParam().request_line + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(exchange.outcome, GetParam().outcome);
    auto const body = body_of(exchange.response);
    // The page follows from the kind of outcome: a result must come with 200 and the success page,
    // an error with 400 and the failure page.
    bool const success = std::holds_alternative<OAuthCallbackResult>(GetParam().outcome);
    // Content-Length is computed from the body that really arrived, so a wrong length in the
    // response fails the comparison, as does a changed or reordered header.
    auto const head =
        fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                    success ? "200 OK" : "400 Bad Request", body.size());
    EXPECT_EQ(exchange.response.substr(0, head.size()), head);
    EXPECT_NE(body.find(success ? "Authorization Successful" : "Authorization Failed"), std::string::npos);
    if (auto const* error = std::get_if<OAuthError>(&GetParam().outcome)) {
        // With a description the box reads "server_error: Try later", without one just
        // "access_denied". No text in these cases holds an HTML special character, so it can be
        // compared unescaped.
        auto const box = error->description ? error->code + ": " + *error->description : error->code;
        EXPECT_NE(body.find("<div class=\"error\">" + box + "</div>"), std::string::npos) << body;
    }
}

// An error parameter takes precedence even when code and state are both present. Otherwise both
// must be there, though they may be empty: code= passes while an absent code gives missing_code. A
// target with no query at all is told apart as invalid_request. The error_wins_over_code line also
// lacks the HTTP version and is still answered.
INSTANTIATE_TEST_SUITE_P(
    Requests, CallbackWaitTest,
    testing::Values(
        WaitCase{"method_is_not_checked", "POST /cb?code=abc&state=xyz HTTP/1.1", OAuthCallbackResult{"abc", "xyz"}},
        WaitCase{"values_are_decoded", "GET /cb?code=a%2Bb+c&state=%C3%A9 HTTP/1.1",
                 OAuthCallbackResult{"a+b c", "\u00C3\u00A9"}},
        WaitCase{"later_code_wins", "GET /cb?code=1&code=2&state=s HTTP/1.1", OAuthCallbackResult{"2", "s"}},
        WaitCase{"empty_values_accepted", "GET /cb?code=&state= HTTP/1.1", OAuthCallbackResult{"", ""}},
        WaitCase{"access_denied", "GET /cb?error=access_denied HTTP/1.1", OAuthError{"access_denied", std::nullopt}},
        WaitCase{"error_wins_over_code", "GET /cb?code=c&state=s&error=server_error&error_description=Try+later",
                 OAuthError{"server_error", "Try later"}},
        WaitCase{"missing_state", "GET /cb?code=c HTTP/1.1",
                 OAuthError{"missing_state", "State parameter not found in callback"}},
        WaitCase{"missing_code", "GET /cb?state=s HTTP/1.1",
                 OAuthError{"missing_code", "Authorization code not found in callback"}},
        WaitCase{"no_query", "GET /cb HTTP/1.1", OAuthError{"invalid_request", "No query parameters in callback"}}),
    name_of<WaitCase>);

TEST(CallbackWait, EscapesTheErrorInTheFailurePage) {
    // The query decodes to the code <script> and the description "a" & 'b', which between them
    // cover all five characters that need escaping.
    auto const exchange = play("GET /cb?error=%3Cscript%3E&error_description=%22a%22+%26+%27b%27 HTTP/1.1\r\n\r\n");
    EXPECT_NE(body_of(exchange.response).find("&lt;script&gt;: &quot;a&quot; &amp; &#39;b&#39;"), std::string::npos);
    // The escaped form being present does not rule out a second, raw copy elsewhere in the page,
    // so that is checked separately.
    EXPECT_EQ(body_of(exchange.response).find("<script>"), std::string::npos);
}

TEST(CallbackWait, TimesOutAndUnregisters) {
    auto listener = bind_free();
    auto const port = listener->port();
    // A time-out of zero ends the wait at once, so the test needs no client and no sleep.
    auto const outcome = listener->wait(0);
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message, "OAuth callback timed out");
    // The port number was copied beforehand because the listener is gone after this; a cancel for
    // that port must then find nothing to flag and return false.
    listener.reset();
    EXPECT_FALSE(cancel_oauth_browser_flow(port));
}

TEST(CallbackWait, RefusesATimeOutAboveTheLimit) {
    auto listener = bind_free();
    // One second over the limit checks the boundary, and the largest 64-bit value checks that the
    // number is refused before any deadline arithmetic could overflow. Both go to the same
    // listener, so a refused call must leave it able to answer again.
    for (std::uint64_t const timeout : {kMaxBrowserFlowTimeoutSecs + 1, std::numeric_limits<std::uint64_t>::max()}) {
        auto const outcome = listener->wait(timeout);
        ASSERT_TRUE(std::holds_alternative<Error>(outcome));
        EXPECT_EQ(std::get<Error>(outcome).kind, ErrorKind::InvalidInput);
    }
}

TEST(CallbackWait, ACancelEndsTheWaitAndOnlyFlagsAWaitingPort) {
    auto listener = bind_free();
    auto const port = listener->port();
    auto waiting = std::async(std::launch::async, [&] { return listener->wait(600); });
    // Nothing here makes sure the other thread has already entered wait. The port must therefore
    // be known to the cancel from bind on, and a cancel that comes first must be remembered until
    // the wait starts.
    EXPECT_TRUE(cancel_oauth_browser_flow(port));
    // Bounds a broken test only: the wait is woken by the cancel, not by its time-out.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto const outcome = waiting.get();
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message, "OAuth sign-in was cancelled");
    // Picks a port that is certainly not the listener's own: 1, or 2 if the listener has 1.
    EXPECT_FALSE(cancel_oauth_browser_flow(static_cast<std::uint16_t>(port == 1 ? 2 : 1)));
}

TEST(CallbackWait, ATakenPortFailsAtBind) {
    // Has to stay alive to the end of the test, since it is what keeps the port taken.
    auto first = bind_free();
    auto second = CallbackListener::bind(first->port(), "/cb");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fmt::format("Failed to bind to port {}: Address already in use", first->port()));
}

// One raw browser connection, driven from the test thread.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connect succeeds as soon as the kernel has queued the connection; the listener need
        // not have accepted it yet.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("could not connect");
        // Only guards a hung test.
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Closing is part of the scenarios below: the scope an object lives in decides when its client
    // hangs up.
    ~RawConnection() { ::close(m_fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket.
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;
    // The listener may already have closed its side, as with an oversized head. MSG_NOSIGNAL turns
    // the SIGPIPE that would end the test process into an error, and the result is ignored because
    // the tests judge only the answer.
    void send(std::string_view bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Collects bytes until the listener closes the connection, so it relies on every answer being
    // followed by a close. A reset or the receive time-out also ends the loop, and whatever
    // arrived before it is returned.
    std::string read_to_end() {
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        return answer;
    }

private:
    int m_fd;
};

// What browsers and other callers send to the loopback port before the real callback arrives.
enum class Noise { ClosesAtOnce, StaysSilent, Garbage, GarbageWithBlankLine, HugeHead, OtherPath, SplitCallback };

struct NoiseCase {
    std::string_view name;
    Noise noise;
    // GoogleTest finds this by argument-dependent lookup and prints the name in failure messages;
    // without it the struct would be dumped as raw bytes.
    friend void PrintTo(NoiseCase const& noise_case, std::ostream* out) { *out << noise_case.name; }
};
class BrowserNoiseTest : public testing::TestWithParam<NoiseCase> {};

// The flow runs through the command, as the page starts it; each noise comes first (and the
// connections it leaves open stay open), then the callback, which still signs in.
TEST_P(BrowserNoiseTest, TheFlowWaitsForTheCallbackItself) {
    test::SignInHarness harness;
    // The port has to be known before the flow starts, because the command learns it only from the
    // redirect_uri inside the URL.
    auto const port = get_oauth_callback_port().value();
    auto const auth_url = fmt::format(
        "https://auth.example.test/authorize?state=s&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Foauth%2Fcallback",
        port);
    auto answer = harness.start("start_oauth_browser_flow", {{"authUrl", auth_url}, {"timeoutSecs", 60}});
    while (harness.opener().opened().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Lives outside the switch so that these connections are still open when the callback comes.
    // Pointers are needed because a RawConnection can be neither copied nor moved.
    std::vector<std::unique_ptr<RawConnection>> held;
    // The returned pointer is only for sending; held keeps the ownership.
    auto const open = [&] { return held.emplace_back(std::make_unique<RawConnection>(port)).get(); };
    std::string expected_code = "the-code";
    switch (GetParam().noise) {
        case Noise::ClosesAtOnce: {
            // Connects and hangs up at the closing brace without sending a byte.
            RawConnection closes(port);
        } break;
        case Noise::StaysSilent:
            open();
            break;
        case Noise::Garbage:
            // No blank line is sent, so the head never ends and this client stays pending beside
            // the real callback.
            open()->send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all");
            break;
        case Noise::GarbageWithBlankLine: {
            RawConnection garbage(port);
            // The blank line makes this a finished head, so it gets an answer. Its text contains a
            // code and a state, which must not be picked up from something that is no request for
            // the callback path.
            garbage.send("\x16\x03\x01 code=evil&state=s\r\n\r\n");
            EXPECT_TRUE(garbage.read_to_end().starts_with("HTTP/1.1 404 Not Found\r\n"));
            break;
        }
        case Noise::HugeHead: {
            RawConnection huge(port);
            // The path is right and a code is present, but the head never ends. If the listener
            // took what it had so far, the flow would return "huge" and the final comparison would
            // fail.
            huge.send("GET /oauth/callback?code=huge&state=s&pad=" + std::string(8 * 1024 * 1024, 'a'));
            (void)huge.read_to_end();  // the 431, or a reset once the listener stops reading
            break;
        }
        case Noise::OtherPath: {
            RawConnection icon(port);
            icon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_TRUE(icon.read_to_end().starts_with("HTTP/1.1 404 Not Found\r\n"));
            RawConnection callback_lookalike(port);
            // The path must match as a whole: /oauth/callback/extra begins with the callback path
            // and carries a code, yet gets a 404.
            callback_lookalike.send("GET /oauth/callback/extra?code=evil&state=s HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(callback_lookalike.read_to_end().starts_with("HTTP/1.1 404 Not Found\r\n"));
            break;
        }
        case Noise::SplitCallback: {
            RawConnection split(port);
            // The cuts fall inside the request line and just before the blank line, and the pauses
            // make it likely that the listener reads three separate pieces. It has to gather them
            // up to the blank line before deciding.
            split.send("GET /oauth/callback?");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            split.send("code=split&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            split.send("\r\n");
            EXPECT_TRUE(split.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
            expected_code = "split";
            break;
        }
    }
    // The split request was itself the callback and has ended the flow, so a second one would find
    // no listener.
    if (GetParam().noise != Noise::SplitCallback) {
        auto const response =
            test::loopback_exchange(port, "GET /oauth/callback?code=the-code&state=s HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << *response;
    }
    // Waits for the command to finish. The code tells which request was accepted, so a stray one
    // taken by mistake shows up here.
    EXPECT_EQ(answer.get().value(), (json{{"code", expected_code}, {"state", "s"}}));
}

INSTANTIATE_TEST_SUITE_P(Connections, BrowserNoiseTest,
                         testing::Values(NoiseCase{"closes_at_once", Noise::ClosesAtOnce},
                                         NoiseCase{"stays_silent", Noise::StaysSilent},
                                         NoiseCase{"garbage", Noise::Garbage},
                                         NoiseCase{"garbage_with_blank_line", Noise::GarbageWithBlankLine},
                                         NoiseCase{"eight_mib_head", Noise::HugeHead},
                                         NoiseCase{"other_paths", Noise::OtherPath},
                                         NoiseCase{"split_callback", Noise::SplitCallback}),
                         name_of<NoiseCase>);

// More silent connections than the listener keeps: the longest waiting make room, so the
// callback behind them is still read.
TEST(CallbackWait, ManySilentConnectionsDoNotShutOutTheCallback) {
    auto listener = bind_free();
    auto waiting = std::async(std::launch::async, [&] { return listener->wait(60); });
    // Keeps all 100 clients connected until the test ends, so none of them frees a place by
    // hanging up.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 100; ++i)
        silent.push_back(std::make_unique<RawConnection>(listener->port()));
    auto const response = test::loopback_exchange(listener->port(), "GET /cb?code=c&state=s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(waiting.get(), OAuthWaitOutcome(OAuthCallbackResult{"c", "s"}));
}

// ---- Commands ----

std::string auth_url_for(std::uint16_t port, std::string_view scheme = "https") {
    return fmt::format(
        "{}://auth.example.test/authorize?client_id=c&state=s&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}"
        "%2Fcallback",
        scheme, port);
}

class OAuthCommandsTest : public testing::Test {
protected:
    test::SignInHarness harness;
};

TEST_F(OAuthCommandsTest, BrowserFlowOpensTheUrlAndReturnsTheCallback) {
    auto const port = get_oauth_callback_port().value();
    // timeoutSecs is left out, so this also covers the command running without one.
    auto answer = harness.start("start_oauth_browser_flow", {{"authUrl", auth_url_for(port)}});
    // The browser is opened only once the listener is bound, so the callback can follow at once.
    while (harness.opener().opened().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(harness.opener().opened(), std::vector<std::string>{auth_url_for(port)});
    auto const response = test::loopback_exchange(port, "GET /callback?code=the-code&state=s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(answer.get().value(), (json{{"code", "the-code"}, {"state", "s"}}));
}

TEST_F(OAuthCommandsTest, BrowserFlowReportsTheCallbackErrorWithADanglingDash) {
    auto const port = get_oauth_callback_port().value();
    auto answer = harness.start("start_oauth_browser_flow", {{"authUrl", auth_url_for(port)}, {"timeoutSecs", 30}});
    while (harness.opener().opened().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)test::loopback_exchange(port, "GET /callback?error=access_denied HTTP/1.1\r\n\r\n");
    auto const answered = answer.get();
    // For a rejected command value() holds the error message instead of a result.
    EXPECT_FALSE(answered.resolved());
    // The message is built as code, " - ", description; the callback sent no description, so
    // nothing follows the dash.
    EXPECT_EQ(answered.value(), "OAuth error: access_denied - ");
}

TEST_F(OAuthCommandsTest, CancelCommandEndsTheFlowWithItsMessage) {
    auto const port = get_oauth_callback_port().value();
    auto answer = harness.start("start_oauth_browser_flow", {{"authUrl", auth_url_for(port)}});
    while (harness.opener().opened().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(harness.answer("cancel_oauth_browser_flow", {{"port", port}}), true);
    // Waiting for the answer here also orders the steps: the flow has to be over before the second
    // cancel can be expected to find nothing and return false.
    EXPECT_EQ(answer.get().value(), "OAuth sign-in was cancelled");
    EXPECT_EQ(harness.answer("cancel_oauth_browser_flow", {{"port", port}}), false);
}

TEST_F(OAuthCommandsTest, BrowserFlowOnATakenPortNeverOpensTheBrowser) {
    auto holder = CallbackListener::bind(0, "/").value();
    auto const answered = harness.answer("start_oauth_browser_flow", {{"authUrl", auth_url_for(holder->port())}});
    // answer() puts "error: " in front of a rejection, while the value() of a started command,
    // used in the tests above, gives the bare message.
    EXPECT_EQ(answered, fmt::format("error: Failed to bind to port {}: Address already in use", holder->port()));
    EXPECT_TRUE(harness.opener().opened().empty());
}

TEST_F(OAuthCommandsTest, BrowserFlowOpensOnlyHttpsOrLoopback) {
    auto const port = get_oauth_callback_port().value();
    auto const answered = harness.answer("start_oauth_browser_flow", {{"authUrl", auth_url_for(port, "ftp")}});
    // The message quotes only the scheme of the refused URL, so client_id and state do not end up
    // in it.
    EXPECT_EQ(answered, "error: Failed to open browser: Refusing to open a URL that is not https: ftp");
    EXPECT_TRUE(harness.opener().opened().empty());
    EXPECT_FALSE(cancel_oauth_browser_flow(port));  // the listener went with the failure
}

// A long time-out only keeps a dead flow alive (a blocking thread and a port), so above 900 s the
// call is refused before anything is bound or opened.
class BrowserFlowTimeOut : public OAuthCommandsTest, public testing::WithParamInterface<std::uint64_t> {};

TEST_P(BrowserFlowTimeOut, AboveNineHundredSecondsOpensNothing) {
    auto const port = get_oauth_callback_port().value();
    auto const timeout = GetParam();
    auto const answered =
        harness.answer("start_oauth_browser_flow", {{"authUrl", auth_url_for(port)}, {"timeoutSecs", timeout}});
    EXPECT_EQ(answered, fmt::format("error: timeoutSecs must be at most 900 seconds, got {}", timeout));
    EXPECT_TRUE(harness.opener().opened().empty());
    EXPECT_FALSE(cancel_oauth_browser_flow(port));
}

// 901 is the first value over the limit and the second is ten years, 315,360,000 seconds. 2^63 is
// the first value that no longer fits a signed 64-bit count, and the last is the largest unsigned
// one; a conversion to signed before the check would make both negative and let them through.
INSTANTIATE_TEST_SUITE_P(Limits, BrowserFlowTimeOut,
                         testing::Values(std::uint64_t{901}, std::uint64_t{86'400} * 365 * 10, std::uint64_t{1} << 63,
                                         std::numeric_limits<std::uint64_t>::max()));

TEST_F(OAuthCommandsTest, BrowserFlowWaitsWithTheLongestTimeOutAllowed) {
    auto const port = get_oauth_callback_port().value();
    auto answer = harness.start("start_oauth_browser_flow", {{"authUrl", auth_url_for(port)}, {"timeoutSecs", 900}});
    while (harness.opener().opened().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Ends the flow at once instead of after 15 minutes. That it can be cancelled, and answers
    // with the cancel message, shows that exactly 900 was accepted.
    EXPECT_TRUE(cancel_oauth_browser_flow(port));
    EXPECT_EQ(answer.get().value(), "OAuth sign-in was cancelled");
}

TEST_F(OAuthCommandsTest, DesktopCallbackUrlNeedsARunningListener) {
    EXPECT_EQ(harness.answer("get_desktop_oauth_callback_url", {{"path", "/auth/callback"}}),
              "error: OAuth callback listener is not running; restart Tavro Desktop and retry");
    // Must stay in scope for the calls below, which succeed only while this listener runs. It is
    // started with port 0, so the expected base is built from the port it reports.
    auto server = OAuthServerHandle::start(harness.events(), test::listener_options(0)).value();
    auto const base = fmt::format("http://127.0.0.1:{}", server->port());
    // The leading slash is optional in the argument and added in the answer.
    EXPECT_EQ(harness.answer("get_desktop_oauth_callback_url", {{"path", "auth/callback"}}), base + "/auth/callback");
    EXPECT_EQ(harness.answer("get_desktop_oauth_callback_url", {{"path", "/oauth/callback"}}),
              base + "/oauth/callback");
    // Apart from that slash the path has to match exactly; a trailing one is enough to be refused.
    EXPECT_EQ(harness.answer("get_desktop_oauth_callback_url", {{"path", "/auth/callback/"}}),
              "error: unsupported OAuth callback path");
}

class RedirectUrlTest : public OAuthCommandsTest {
protected:
    void SetUp() override { set_service_origin_for_testing(vendor->origin()); }
    // The override is not part of the fixture and would outlast it, leaving later tests pointed at
    // a server that has stopped.
    void TearDown() override { set_service_origin_for_testing(std::nullopt); }
    std::unique_ptr<support::StandInServer> vendor = support::StandInServer::start();
};

TEST_F(RedirectUrlTest, AnswersTheLocationOfARedirectAndSendsTheBearer) {
    vendor->on("GET", "/oauth/github/authorize",
               support::Reply::text(302, "", {{"Location", "https://github.com/login/oauth?state=1"}}));
    auto const answered = harness.answer("get_oauth_redirect_url",
                                         {{"url", vendor->url("/oauth/github/authorize")}, {"bearerToken", "tok"}});
    EXPECT_EQ(answered, "https://github.com/login/oauth?state=1");
    // ASSERT, since the next line indexes the first request.
    ASSERT_EQ(vendor->requests().size(), 1u);
    EXPECT_EQ(vendor->requests()[0].header("Authorization"), "Bearer tok");
}

struct RedirectCase {
    std::string_view name;
    int status;
    std::string body;
    std::string answer;
};
// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class RedirectBodyTest : public RedirectUrlTest, public testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectBodyTest, ReadsTheJsonAnswerOrFails) {
    vendor->on("GET", "/authorize", support::Reply::json(GetParam().status, GetParam().body));
    EXPECT_EQ(harness.answer("get_oauth_redirect_url", {{"url", vendor->url("/authorize")}, {"bearerToken", "t"}}),
              GetParam().answer);
}

// authorize_url is preferred over url. If it is present but not text, the call fails and does not
// fall back to url. A 404 fails even though its body holds a usable url, and the error repeats
// status and body. A 302 is judged by its Location header alone.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RedirectBodyTest,
    testing::Values(
        RedirectCase{"authorize_url", 200, R"({"authorize_url":"https://a/1","url":"https://a/2"})", "https://a/1"},
        RedirectCase{"url", 200, R"({"url":"https://a/2"})", "https://a/2"},
        RedirectCase{"present_member_must_be_text", 200, R"({"authorize_url":5,"url":"https://a/2"})",
                     R"(error: Unexpected response status: 200 OK - {"authorize_url":5,"url":"https://a/2"})"},
        RedirectCase{"error_status", 404, R"({"url":"https://a/2"})",
                     R"(error: Unexpected response status: 404 Not Found - {"url":"https://a/2"})"},
        RedirectCase{"redirect_without_location", 302, "", "error: Redirect response missing Location header"}),
    name_of<RedirectCase>);

TEST_F(RedirectUrlTest, SendsTheBearerOnlyToTheVendorOrigin) {
    auto other = support::StandInServer::start();
    // None of these has the origin of the vendor: the first differs only in its port, the second
    // in host and scheme. The third begins like the vendor's origin, but everything before the @
    // is user information and the host is evil.test, so comparing prefixes would not be enough.
    std::vector<std::string> const urls = {other->url("/authorize"), "https://evil.test/authorize",
                                           fmt::format("http://127.0.0.1:{}@evil.test/", vendor->port())};
    for (auto const& url : urls) {
        EXPECT_EQ(harness.answer("get_oauth_redirect_url", {{"url", url}, {"bearerToken", "tok"}}),
                  "error: Refusing to send the bearer token outside the Tavro API origin")
            << url;
    }
    // The refusal has to come before any connection is made, not after a request without the
    // token.
    EXPECT_TRUE(other->requests().empty());
}

}  // namespace
