#include "shell/page_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "support/bounded_wait.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::shell {
namespace {

namespace asio = boost::asio;
using support::ChunkFeed;
using support::RecordedRequest;
using support::Reply;
using support::StandInServer;

// An allow-list of our own, so the tests do not depend on the compiled-in one.
struct AllowList {
    std::vector<UrlScope> entries;
    ScopeView view() const {
        ScopeView scopes;
        for (auto const& entry : entries)
            scopes.allow.push_back(&entry);
        return scopes;
    }
};

class PageHttpTest : public testing::Test {
protected:
    void SetUp() override {
        auto started = Runtime::start();
        ASSERT_TRUE(started) << started.error().message;
        runtime = std::move(*started);
        auto created = PageHttpClient::create(runtime->executor());
        ASSERT_TRUE(created) << created.error().message;
        client = std::move(*created);
        listed = StandInServer::start();
        unlisted = StandInServer::start();
        allow.entries = {UrlScope{listed->origin() + "/**"}};
    }
    void TearDown() override {
        client.reset();
        runtime->stop();
    }

    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
    }
    // A test that hangs fails after 30 s instead of blocking the run.
    template <class T>
    static T wait(std::future<T>& pending, std::source_location where = std::source_location::current()) {
        return ::tavro::test::wait_bounded(pending, std::chrono::seconds(30), where);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        auto pending = start(std::move(task));
        return wait(pending);
    }

    PageHttpHandle fetch(PageFetchConfig config, std::string_view page = "main") {
        auto rid = client->fetch(allow.view(), std::move(config), page);
        EXPECT_TRUE(rid) << rid.error().message;
        return rid.value_or(0);
    }
    static PageFetchConfig get(std::string url) {
        PageFetchConfig config;
        config.url = std::move(url);
        return config;
    }
    Result<PageFetchResponse> send(PageHttpHandle rid) { return run(client->send(allow.view(), rid)); }
    Result<std::optional<std::string>> read(PageHttpHandle body) { return run(client->read_body(body)); }

    // The whole body, read as the page does; fails the test on an error.
    std::string read_all(PageHttpHandle body) {
        std::string all;
        while (true) {
            auto chunk = read(body);
            EXPECT_TRUE(chunk) << chunk.error().message;
            if (!chunk || !*chunk) return all;
            EXPECT_FALSE((*chunk)->empty());
            EXPECT_LE((*chunk)->size(), kMaxBodyChunkBytes);
            all += **chunk;
        }
    }

    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<PageHttpClient> client;
    std::unique_ptr<StandInServer> listed;
    std::unique_ptr<StandInServer> unlisted;
    AllowList allow;
};

TEST_F(PageHttpTest, SendsAListedRequestAndHandsTheBodyOverChunkByChunk) {
    auto feed = std::make_shared<ChunkFeed>();
    listed->on("POST", "/v1/items", Reply::stream(feed, 201, {{"Content-Type", "text/plain"}, {"X-Trace", "t1"}}));
    PageFetchConfig config = get(listed->url("/v1/items?x=1"));
    config.method = "POST";
    config.headers = {{"X-Client", "page"}, {"Content-Type", "application/octet-stream"}};
    config.body = std::string("\x00\xff payload", 10);
    auto const rid = fetch(config);

    auto answer = send(rid);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->status_text, "Created");
    EXPECT_EQ(answer->url, listed->url("/v1/items?x=1"));
    EXPECT_EQ(find_header(answer->headers, "x-trace"), "t1");
    ASSERT_EQ(listed->requests().size(), 1u);
    auto const seen = listed->requests().front();
    EXPECT_EQ(seen.target, "/v1/items?x=1");
    EXPECT_EQ(seen.header("X-Client"), "page");
    EXPECT_EQ(seen.body, config.body);

    // Each read returns what has arrived so far, before the body has ended.
    feed->send("first ");
    auto first = read(answer->body);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "first ");
    feed->send("second");
    auto second = read(answer->body);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "second");
    feed->end();
    auto end = read(answer->body);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, std::nullopt);

    EXPECT_EQ(client->handle_count_for_testing(), 0u);
    auto after = read(answer->body);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::NotFound);
}

TEST_F(PageHttpTest, CutsALargeBodyIntoBoundedChunks) {
    std::string body(kMaxBodyChunkBytes * 2 + 1234, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    listed->on("GET", "/big", Reply::text(200, body));
    auto answer = send(fetch(get(listed->url("/big"))));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(read_all(answer->body), body);
}

struct AdmissionCase {
    std::string_view label;
    std::string url;  // "{origin}" and "{port}" stand for the listed server's
    bool admitted;
};

class PageHttpAdmissionTest : public PageHttpTest, public testing::WithParamInterface<AdmissionCase> {};

TEST_P(PageHttpAdmissionTest, AdmitsOnlyUrlsOnTheList) {
    auto url = std::string(GetParam().url);
    auto replace = [&](std::string const& key, std::string const& value) {
        if (auto at = url.find(key); at != std::string::npos) url.replace(at, key.size(), value);
    };
    replace("{origin}", listed->origin());
    replace("{port}", std::to_string(listed->port()));
    listed->on_prefix("*", "/", [](RecordedRequest const&) { return Reply::text(200, "ok"); });

    auto rid = client->fetch(allow.view(), get(url), "main");
    if (GetParam().admitted) {
        ASSERT_TRUE(rid) << rid.error().message;
        auto answer = send(*rid);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(read_all(answer->body), "ok");
        return;
    }
    ASSERT_FALSE(rid);
    EXPECT_EQ(rid.error().kind, ErrorKind::Unauthorized);
    EXPECT_EQ(rid.error().message, "url not allowed on the configured scope: " + url);
    EXPECT_TRUE(listed->requests().empty());
    EXPECT_EQ(client->handle_count_for_testing(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Urls, PageHttpAdmissionTest,
                         testing::Values(AdmissionCase{"listed_path", "{origin}/a/b?c=d", true},
                                         AdmissionCase{"listed_origin_without_path", "{origin}", true},
                                         AdmissionCase{"upper_case_scheme_and_host", "HTTP://127.0.0.1:{port}/a", true},
                                         AdmissionCase{"other_name_for_the_host", "http://localhost:{port}/a", false},
                                         AdmissionCase{"other_port", "http://127.0.0.1:1/a", false},
                                         AdmissionCase{"other_scheme", "https://127.0.0.1:{port}/a", false},
                                         AdmissionCase{"listed_text_as_user_info",
                                                       "http://127.0.0.1:{port}@example.invalid/a", false},
                                         AdmissionCase{"not_http", "ftp://127.0.0.1:{port}/a", false},
                                         AdmissionCase{"not_a_url", "{origin}/a b\x01", false}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(PageHttpTest, RefusesARedirectOffTheListWithoutSendingToIt) {
    unlisted->on("GET", "/landing", Reply::text(200, "should not be reached"));
    listed->on("GET", "/start", Reply::text(302, "", {{"Location", unlisted->url("/landing")}}));
    auto const rid = fetch(get(listed->url("/start")));

    auto answer = send(rid);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Unauthorized);
    EXPECT_EQ(answer.error().message, "url not allowed on the configured scope: " + unlisted->url("/landing"));
    EXPECT_EQ(listed->requests().size(), 1u);
    EXPECT_TRUE(unlisted->requests().empty());
    EXPECT_EQ(client->handle_count_for_testing(), 0u);
}

struct RedirectMethodCase {
    std::string_view label;
    int status;
    std::string_view method;
    std::string_view next_method;
    bool keeps_body;
};

class PageHttpRedirectMethodTest : public PageHttpTest, public testing::WithParamInterface<RedirectMethodCase> {};

TEST_P(PageHttpRedirectMethodTest, FollowsAsBrowsersDo) {
    auto const& c = GetParam();
    listed->on("*", "/from", Reply::text(c.status, "", {{"Location", "/to?hop=1"}}));
    listed->on("*", "/to", Reply::text(200, "arrived"));
    PageFetchConfig config = get(listed->url("/from"));
    config.method = std::string(c.method);
    config.body = "form=1";
    config.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Kept", "yes"}};

    auto answer = send(fetch(config));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->url, listed->url("/to?hop=1"));
    EXPECT_EQ(read_all(answer->body), "arrived");
    auto const requests = listed->requests();
    ASSERT_EQ(requests.size(), 2u);
    auto const& next = requests[1];
    EXPECT_EQ(next.method, c.next_method);
    EXPECT_EQ(next.target, "/to?hop=1");
    EXPECT_EQ(next.header("X-Kept"), "yes");
    if (c.keeps_body) {
        EXPECT_EQ(next.body, "form=1");
        EXPECT_EQ(next.header("Content-Type"), "application/x-www-form-urlencoded");
    } else {
        EXPECT_EQ(next.body, "");
        EXPECT_EQ(next.header("Content-Type"), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, PageHttpRedirectMethodTest,
                         testing::Values(RedirectMethodCase{"moved_post", 301, "POST", "GET", false},
                                         RedirectMethodCase{"found_post", 302, "POST", "GET", false},
                                         RedirectMethodCase{"found_put_stays", 302, "PUT", "PUT", true},
                                         RedirectMethodCase{"see_other_put", 303, "PUT", "GET", false},
                                         RedirectMethodCase{"temporary_post_stays", 307, "POST", "POST", true},
                                         RedirectMethodCase{"permanent_patch_stays", 308, "PATCH", "PATCH", true}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(PageHttpTest, LeavesCredentialsBehindWhenARedirectChangesOrigin) {
    allow.entries.push_back(UrlScope{unlisted->origin() + "/**"});
    listed->on("GET", "/same", Reply::text(307, "", {{"Location", "/cross"}}));
    listed->on("GET", "/cross", Reply::text(307, "", {{"Location", unlisted->url("/end")}}));
    unlisted->on("GET", "/end", Reply::text(200, "end"));
    PageFetchConfig config = get(listed->url("/same"));
    config.headers = {{"Authorization", "Bearer page-token"}, {"Cookie", "a=b"}, {"X-Kept", "yes"}};

    auto answer = send(fetch(config));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->url, unlisted->url("/end"));
    auto const same = listed->requests();
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[1].header("Authorization"), "Bearer page-token");
    auto const cross = unlisted->requests();
    ASSERT_EQ(cross.size(), 1u);
    EXPECT_EQ(cross[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(cross[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(cross[0].header("X-Kept"), "yes");
}

struct RedirectLimitCase {
    std::string_view label;
    std::optional<std::uint32_t> limit;
    int hops;  // redirects before the final answer
    std::size_t requests;
    int status;  // 0: fails with too many redirects
};

class PageHttpRedirectLimitTest : public PageHttpTest, public testing::WithParamInterface<RedirectLimitCase> {};

TEST_P(PageHttpRedirectLimitTest, StopsAtTheLimit) {
    auto const& c = GetParam();
    listed->on_prefix("GET", "/hop/", [hops = c.hops](RecordedRequest const& request) {
        int const at = std::stoi(request.path.substr(5));
        if (at == hops) return Reply::text(200, "final");
        return Reply::text(302, "", {{"Location", "/hop/" + std::to_string(at + 1)}});
    });
    PageFetchConfig config = get(listed->url("/hop/0"));
    config.max_redirections = c.limit;

    auto answer = send(fetch(config));
    EXPECT_EQ(listed->requests().size(), c.requests);
    if (c.status == 0) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "error following redirect for url (" +
                                              listed->url("/hop/" + std::to_string(c.requests - 1)) +
                                              "): too many redirects");
        EXPECT_EQ(client->handle_count_for_testing(), 0u);
        return;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->url, listed->url("/hop/" + std::to_string(c.requests - 1)));
    if (c.status == 302) {
        EXPECT_EQ(find_header(answer->headers, "Location"), "/hop/1");
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, PageHttpRedirectLimitTest,
                         testing::Values(RedirectLimitCase{"within_limit", 3, 3, 4, 200},
                                         RedirectLimitCase{"one_past_limit", 3, 4, 4, 0},
                                         RedirectLimitCase{"default_limit_reached", std::nullopt, 20, 21, 200},
                                         RedirectLimitCase{"default_limit_passed", std::nullopt, 21, 21, 0},
                                         RedirectLimitCase{"zero_answers_the_redirect", 0, 1, 1, 302}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(PageHttpTest, CancelStopsARequestBeingSent) {
    listed->on("GET", "/hold", Reply::hold());
    auto const rid = fetch(get(listed->url("/hold")));
    auto pending = start(client->send(allow.view(), rid));
    ASSERT_TRUE(listed->wait_for_requests(1));

    ASSERT_TRUE(client->cancel(rid));
    auto answer = wait(pending);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(listed->wait_for_disconnects(1));
    EXPECT_EQ(client->handle_count_for_testing(), 0u);
}

TEST_F(PageHttpTest, CancelBeforeSendingSendsNothing) {
    auto const rid = fetch(get(listed->url("/never")));
    ASSERT_TRUE(client->cancel(rid));
    auto answer = send(rid);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(listed->requests().empty());
}

TEST_F(PageHttpTest, CancellingABodyMidwayClosesTheConnection) {
    auto feed = std::make_shared<ChunkFeed>();
    listed->on("GET", "/stream", Reply::stream(feed));
    feed->send("start");
    auto answer = send(fetch(get(listed->url("/stream"))));
    ASSERT_TRUE(answer) << answer.error().message;
    auto first = read(answer->body);
    ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().message);

    // A read waiting for bytes that never come is stopped by the cancel.
    auto pending = start(client->read_body(answer->body));
    while (!client->body_read_in_progress_for_testing(answer->body))
        std::this_thread::yield();
    ASSERT_TRUE(client->cancel_body(answer->body));
    auto stopped = wait(pending);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(listed->wait_for_disconnects(1));
    EXPECT_EQ(client->handle_count_for_testing(), 0u);
}

TEST_F(PageHttpTest, DroppingAnUnreadBodyClosesTheConnection) {
    auto feed = std::make_shared<ChunkFeed>();
    listed->on("GET", "/stream", Reply::stream(feed));
    auto answer = send(fetch(get(listed->url("/stream"))));
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(client->cancel_body(answer->body));
    EXPECT_TRUE(listed->wait_for_disconnects(1));
    EXPECT_EQ(read(answer->body).error().kind, ErrorKind::NotFound);
}

TEST_F(PageHttpTest, APageThatGoesAwayTakesItsHandlesAndStopsItsWorkButLeavesOtherPagesAlone) {
    auto feed = std::make_shared<ChunkFeed>();
    listed->on("GET", "/stream", Reply::stream(feed));
    listed->on("GET", "/hold", Reply::hold());
    listed->on("GET", "/other", Reply::text(200, "other"));
    feed->send("start");
    auto const unsent = fetch(get(listed->url("/never")));
    auto const held = fetch(get(listed->url("/hold")));
    auto sending = start(client->send(allow.view(), held));
    ASSERT_TRUE(listed->wait_for_requests(1));
    auto body = send(fetch(get(listed->url("/stream"))));
    ASSERT_TRUE(body) << body.error().message;
    ASSERT_TRUE(read(body->body));
    auto reading = start(client->read_body(body->body));
    while (!client->body_read_in_progress_for_testing(body->body))
        std::this_thread::yield();
    auto const other_page = fetch(get(listed->url("/other")), "second");

    EXPECT_EQ(client->release_page("main"), 3u);
    EXPECT_EQ(wait(sending).error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(wait(reading).error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(listed->wait_for_disconnects(2));
    EXPECT_EQ(send(unsent).error().kind, ErrorKind::NotFound);
    EXPECT_EQ(client->release_page("main"), 0u);
    // The other page's request is still there and works.
    EXPECT_EQ(client->handle_count_for_testing(), 1u);
    auto answer = send(other_page);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(read_all(answer->body), "other");
}

TEST_F(PageHttpTest, NamesTheUnknownHandle) {
    auto const sent = send(41);
    auto const read_from = read(42);
    auto const cancelled = client->cancel(43);
    auto const dropped = client->cancel_body(44);
    for (auto const* error : {&sent.error(), &read_from.error(), &cancelled.error(), &dropped.error()})
        EXPECT_EQ(error->kind, ErrorKind::NotFound) << error->message;
    EXPECT_EQ(sent.error().message, "no HTTP request with id 41");
    EXPECT_EQ(read_from.error().message, "no HTTP response body with id 42");
    EXPECT_EQ(cancelled.error().message, "no HTTP request with id 43");
    EXPECT_EQ(dropped.error().message, "no HTTP response body with id 44");
}

TEST_F(PageHttpTest, HandlesOfRequestsAndBodiesNeverMix) {
    listed->on("GET", "/a", Reply::text(200, "a"));
    auto const rid = fetch(get(listed->url("/a")));
    EXPECT_EQ(read(rid).error().kind, ErrorKind::NotFound);
    auto answer = send(rid);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_NE(answer->body, rid);
    EXPECT_EQ(client->cancel(answer->body).error().kind, ErrorKind::NotFound);
    EXPECT_EQ(read_all(answer->body), "a");
}

TEST_F(PageHttpTest, ATransportFailureReachesThePageAndFreesTheHandle) {
    listed->on("GET", "/closed", Reply::close());
    auto answer = send(fetch(get(listed->url("/closed"))));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Network);
    EXPECT_EQ(client->handle_count_for_testing(), 0u);
}

// With the compiled-in capability, only a test origin puts the loopback stand-in on the list.
TEST_F(PageHttpTest, TheCapabilityAllowListAdmitsTheTestOrigin) {
    listed->on("GET", "/v1/ping", Reply::text(200, "pong"));
    set_service_origin_for_testing(listed->origin());
    auto access = CommandAccess::create(permission_catalogue(), shell_capability());
    set_service_origin_for_testing(std::nullopt);
    ASSERT_TRUE(access) << access.error().message;
    auto const grants = access->check("plugin:http|fetch", CallSite{"main", "main", PageOrigin::Local});
    ASSERT_TRUE(grants) << grants.error().message;
    auto const scopes = access->scopes("plugin:http|fetch", *grants);

    auto const off = "http://localhost:" + std::to_string(listed->port()) + "/v1/ping";
    EXPECT_EQ(client->fetch(scopes, get(off), "main").error().message,
              "url not allowed on the configured scope: " + off);
    auto rid = client->fetch(scopes, get(listed->url("/v1/ping")), "main");
    ASSERT_TRUE(rid) << rid.error().message;
    auto answer = run(client->send(scopes, *rid));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(read_all(answer->body), "pong");
    EXPECT_EQ(listed->requests().size(), 1u);
}

TEST(PageHttpArgs, ReadsAFullClientConfig) {
    auto const args = nlohmann::json::parse(R"({"clientConfig": {
        "method": "PUT", "url": "https://api.github.com/x", "headers": [["A", "1"], ["a", "2"]],
        "data": [0, 104, 255], "connectTimeout": 1500, "maxRedirections": 0}})");
    auto config = read_fetch_args(args);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->method, "PUT");
    EXPECT_EQ(config->url, "https://api.github.com/x");
    EXPECT_EQ(config->headers, (http::Headers{{"A", "1"}, {"a", "2"}}));
    EXPECT_EQ(config->body, std::string("\x00h\xff", 3));
    EXPECT_EQ(config->connect_timeout_ms, 1500);
    EXPECT_EQ(config->max_redirections, 0u);

    auto minimal = read_fetch_args(nlohmann::json::parse(R"({"clientConfig": {"url": "u", "data": "text",
        "headers": null, "connectTimeout": null}})"));
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->method, "GET");
    EXPECT_EQ(minimal->body, "text");
    EXPECT_EQ(minimal->connect_timeout_ms, std::nullopt);
    EXPECT_EQ(minimal->max_redirections, std::nullopt);
}

struct BadArgsCase {
    std::string_view label;
    std::string_view json;
    std::string_view key;
};

class PageHttpBadArgsTest : public testing::TestWithParam<BadArgsCase> {};

TEST_P(PageHttpBadArgsTest, NamesTheArgument) {
    auto const result = read_fetch_args(nlohmann::json::parse(GetParam().json));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "invalid args `" + std::string(GetParam().key) + "` for command plugin:http|fetch");
}

INSTANTIATE_TEST_SUITE_P(
    Args, PageHttpBadArgsTest,
    testing::Values(
        BadArgsCase{"no_config", R"({})", "clientConfig"},
        BadArgsCase{"config_not_object", R"({"clientConfig": "x"})", "clientConfig"},
        BadArgsCase{"no_url", R"({"clientConfig": {}})", "clientConfig.url"},
        BadArgsCase{"empty_method", R"({"clientConfig": {"url": "u", "method": ""}})", "clientConfig.method"},
        BadArgsCase{"header_not_pair", R"({"clientConfig": {"url": "u", "headers": [["a"]]}})", "clientConfig.headers"},
        BadArgsCase{"header_object", R"({"clientConfig": {"url": "u", "headers": {"a": "b"}}})",
                    "clientConfig.headers"},
        BadArgsCase{"byte_too_big", R"({"clientConfig": {"url": "u", "data": [1, 256]}})", "clientConfig.data"},
        BadArgsCase{"byte_negative", R"({"clientConfig": {"url": "u", "data": [-1]}})", "clientConfig.data"},
        BadArgsCase{"data_object", R"({"clientConfig": {"url": "u", "data": {}}})", "clientConfig.data"},
        BadArgsCase{"negative_timeout", R"({"clientConfig": {"url": "u", "connectTimeout": -5}})",
                    "clientConfig.connectTimeout"},
        BadArgsCase{"fractional_limit", R"({"clientConfig": {"url": "u", "maxRedirections": 1.5}})",
                    "clientConfig.maxRedirections"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PageHttpArgs, ReadsAHandle) {
    EXPECT_EQ(read_handle_args(nlohmann::json::parse(R"({"rid": 7})"), "plugin:http|fetch_send"), 7u);
    for (auto const* text : {R"({})", R"({"rid": -1})", R"({"rid": "7"})"}) {
        auto const result = read_handle_args(nlohmann::json::parse(text), "plugin:http|fetch_send");
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message, "invalid args `rid` for command plugin:http|fetch_send");
    }
}

TEST(PageHttpAnswers, AreTheJsonThePageReads) {
    PageFetchResponse const response{404, "Not Found", "https://x.example/a", {{"A", "1"}, {"B", "caf\xe9"}}, 9};
    EXPECT_EQ(nlohmann::json::parse(fetch_response_json(response)), nlohmann::json::parse(R"({
        "status": 404, "statusText": "Not Found", "url": "https://x.example/a",
        "headers": [["A", "1"], ["B", "caf\ufffd"]], "rid": 9})"));
    EXPECT_EQ(body_chunk_json(std::string("\x00\xffhi", 4)), R"("AP9oaQ==")");
    EXPECT_EQ(body_chunk_json(std::nullopt), "null");
}

}  // namespace
}  // namespace tavro::shell
