// The web_fetch command through the headless call path against a loopback stand-in that the test
// build lets through as "outside", with the gate's real store minting the handles. Everything else
// on loopback is refused, which the refusal cases check with listeners that must stay untouched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/http_client.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "support/app_services.hpp"
#include "support/stand_in_server.hpp"
#include "web/html_markdown.hpp"

namespace tavro::web {
namespace {

using nlohmann::json;
using support::Reply;
using support::StandInServer;

// The same text answers a missing handle, one for another URL, one for another tool and one
// already spent, so a caller cannot tell from it which check failed.
constexpr char const* kRefused = "Dispatch refused: no valid host authorization for this operation.";

// Content-Type is added after the headers given, also when it is empty, which the charset cases
// use. Do not pass another one in headers.
Reply page(int status, std::string content_type, std::string body, support::HeaderPairs headers = {}) {
    headers.emplace_back("Content-Type", std::move(content_type));
    return Reply{Reply::Kind::Whole, status, std::move(headers), std::move(body), nullptr};
}

// Puts the expected wrapper together independently of wrap_web_content. It escapes nothing, so the
// URL must be free of characters that need it, and the text must be given as it looks after
// escaping. The truncated attribute appears only when true; there is no "false" form.
std::string wrapped(std::string const& url, std::string const& text, bool truncated = false) {
    return "<web_content url=\"" + url + "\" source=\"untrusted\"" + (truncated ? " truncated=\"true\"" : "") + ">\n" +
           text + "\n</web_content>";
}

// The base AppServices is built before the members, which take their data directory and app from
// it. Tests mint a handle, call the command through the dispatcher and compare the answer, while
// the outside address and the name override are process-wide settings that last for one test.
class WebFetchTest : public testing::Test, public test::AppServices {
protected:
    WebFetchTest() {
        // Puts the same gate object that mints the handles among the app's states, so a handle
        // from handle_for is known when the command presents it.
        EXPECT_TRUE(states.put(gate));
        http::set_outside_address_for_testing(std::pair<std::string, std::uint16_t>("127.0.0.1", server->port()));
    }
    ~WebFetchTest() override {
        http::set_outside_address_for_testing(std::nullopt);
        http::set_resolve_for_testing({});
    }

    // The handle is tied to the conversation "c1", the tool and the URL; fetch_with sends the same
    // conversation. The result has two layers, an error or a value that may itself be empty, and
    // both are checked before it is read. A failed mint is recorded and yields an empty handle.
    std::string handle_for(std::string const& url, std::string const& tool = "web_fetch") {
        auto minted = gate->mint_handle("c1", gate::ToolRoute::Web, "tavro", tool, gate::binding_for_url(url), {});
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    // The extra members are merged last, so they add to the arguments or replace one of the same
    // name.
    CommandAnswer fetch_with(std::string const& url, std::string const& handle, json extra = json::object()) {
        json args = {{"url", url}, {"authHandle", handle}, {"conversationId", "c1"}};
        args.update(extra);
        return caller.call("web_fetch", args);
    }
    // A fresh handle for the URL, then the call.
    CommandAnswer fetch(std::string const& url, json extra = json::object()) {
        return fetch_with(url, handle_for(url), std::move(extra));
    }
    json result(std::string const& url) {
        auto answer = fetch(url);
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value();
    }
    // The counterpart of result: here success is the failure. It then returns empty text, because
    // reading the answer object as a string would throw and hide the recorded expectation.
    std::string refusal(std::string const& url) {
        auto answer = fetch(url);
        EXPECT_FALSE(answer.resolved()) << answer.json;
        return answer.resolved() ? std::string() : answer.value().get<std::string>();
    }

    // Declaration order is construction order: the dispatcher has to exist before the caller that
    // refers to it, and members are destroyed in reverse, the server last.
    std::unique_ptr<StandInServer> server = StandInServer::start();
    std::shared_ptr<gate::ToolAuthorizationState> gate = gate::ToolAuthorizationState::for_data_dir(paths.data_dir());
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(WebFetchTest, AnswersThePageAsMarkdownInTheUntrustedWrapper) {
    server->on("GET", "/page",
               page(200, "text/html; charset=utf-8",
                    "<html><head><title>T</title><style>p{}</style></head><body><h1>Title</h1>"
                    "<p>Hello <b>world</b>, see <a href=\"/x\">this</a>.</p><ul><li>one</li><li>two</li></ul>"
                    "<SCRIPT type=\"x\">\nalert(1)\n</SCRIPT ></body></html>"));
    auto const url = server->url("/page");
    auto answer = fetch(url);
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // Compares the raw answer text, so the order of the members counts as well. Plain json would
    // sort the keys and put url last, hence ordered_json. The link keeps its relative "/x": it is
    // not resolved against the page's address.
    EXPECT_EQ(answer.json,
              nlohmann::ordered_json(
                  {{"content", wrapped(url, "# Title\n\nHello **world**, see [this](/x).\n\n- one\n- two")},
                   {"content_type", "text/html; charset=utf-8"},
                   {"url", url},
                   {"status", 200},
                   {"truncated", false}})
                  .dump());
    auto const requests = server->requests();
    // Stops here if there is not exactly one request, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "Tavro-Desktop/1.0");
    // The request must not name any encoding, so a server is not told that it may compress the
    // body.
    EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
}

TEST_F(WebFetchTest, DecodesByTheCharsetAndConvertsOnlyLowerCaseTextHtml) {
    // Bytes that cannot be decoded become U+FFFD (EF BF BD) instead of failing the fetch. For
    // ISO-8859-1 the byte 0x80 gives the euro sign, as in windows-1252. The UTF-16 body needs its
    // length of 5 spelled out because it contains zero bytes: two whole units, then one left over.
    // A type with non-ASCII bytes is treated as text/plain, so its HTML stays unconverted.
    struct Case {
        char const* label;
        std::string type;
        std::string body;
        std::string text;
        std::string reported_type;
    } const cases[] = {
        {"utf-8 by default", "text/plain", "caf\xC3\xA9 \xFF!", "caf\xC3\xA9 \xEF\xBF\xBD!", "text/plain"},
        {"latin1 read as windows-1252", "text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC",
         "text/plain; charset=ISO-8859-1"},
        {"quoted charset", "text/html; charset=\"windows-1252\"", "<p>\x93q\x94</p>", "\xE2\x80\x9Cq\xE2\x80\x9D",
         "text/html; charset=\"windows-1252\""},
        {"invalid utf-16 tail", "text/plain; charset=utf-16le", std::string("h\0i\0\x00", 5), "hi\xEF\xBF\xBD",
         "text/plain; charset=utf-16le"},
        {"xhtml is not converted", "application/xhtml+xml", "<p>x</p>", "<p>x</p>", "application/xhtml+xml"},
        {"upper-case type is not converted", "TEXT/HTML", "<p>x</p>", "<p>x</p>", "TEXT/HTML"},
        {"non-ASCII type is text/plain", "text/html; charset=\xC3\xA9", "<p>x</p>", "<p>x</p>", "text/plain"},
        {"empty type stays empty", "", "<p>x</p>", "<p>x</p>", ""},
    };
    int n = 0;
    for (auto const& c : cases) {
        // A path for each case, /c1 to /c8, so the replies do not replace one another.
        auto const path = "/c" + std::to_string(++n);
        server->on("GET", path, page(200, c.type, c.body));
        auto got = result(server->url(path));
        EXPECT_EQ(got["content"], wrapped(server->url(path), c.text)) << c.label;
        EXPECT_EQ(got["content_type"], c.reported_type) << c.label;
    }
}

TEST_F(WebFetchTest, CutsAtOneMebibyteOnACharacterBoundary) {
    // Exactly the limit, which must pass whole and unmarked; one_over has one byte more and must
    // lose just that byte.
    std::string const whole(1'048'576, 'a');
    std::string const one_over = std::string(1'048'576, 'a') + "b";
    // 1,048,577 bytes in all. A cut at 1,048,576 would keep only the first half of the last
    // character, so it moves back to 1,048,575.
    std::string const split = std::string(1'048'575, 'a') + "\xC3\xA9";  // é spans bytes 1,048,575 and 1,048,576
    server->on("GET", "/whole", page(200, "text/plain", whole));
    server->on("GET", "/over", page(200, "text/plain", one_over));
    server->on("GET", "/split", page(200, "text/plain", split));
    auto got = result(server->url("/whole"));
    EXPECT_EQ(got["truncated"], false);
    EXPECT_EQ(got["content"], wrapped(server->url("/whole"), whole));
    got = result(server->url("/over"));
    EXPECT_EQ(got["truncated"], true);
    // The limit applies to the text inside the wrapper: all 1,048,576 bytes are kept and the
    // wrapper's tags come on top.
    EXPECT_EQ(got["content"], wrapped(server->url("/over"), whole, true));
    got = result(server->url("/split"));
    EXPECT_EQ(got["content"], wrapped(server->url("/split"), std::string(1'048'575, 'a'), true));

    // Past 8 MiB the rest is not read; what came is still converted and cut.
    server->on("GET", "/huge", page(200, "text/plain", std::string(9 * 1'048'576, 'z')));
    got = result(server->url("/huge"));
    EXPECT_EQ(got["truncated"], true);
    EXPECT_EQ(got["content"], wrapped(server->url("/huge"), std::string(1'048'576, 'z'), true));
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a difference of two
// readings shows only growth beyond the highest point the process had already reached.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Pages that are cheap to send and were dear to convert: deep nesting and tag soup.
TEST_F(WebFetchTest, DeepAndBrokenPagesConvertWithinTheLimitAndABoundedPeak) {
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += "<div>";
    deep += "needle";
    for (int i = 0; i < 100'000; ++i)
        deep += "</div>";
    // About 1 MiB of tags that are cut off, nested where they may not be, or closed without having
    // been opened. The needle stands in front of them, so it must survive whatever becomes of the
    // rest.
    std::string soup = "needle ";
    while (soup.size() < 1'048'576)
        soup += "<a <a href=x></b></div></a></td><a";
    server->on("GET", "/deep", page(200, "text/html", deep));
    server->on("GET", "/soup", page(200, "text/html", soup));
    // Read after both pages are built and handed to the server, so their own memory is not counted
    // as growth from the conversion.
    auto const before = peak_resident_kib();
    for (auto const* path : {"/deep", "/soup"}) {
        auto const started = std::chrono::steady_clock::now();
        auto answer = fetch(server->url(path), {{"timeoutMs", 20'000}});
        ASSERT_TRUE(answer.resolved()) << path << ": " << answer.json.substr(0, 300);
        // Two seconds above the 20 s given to the fetch, for what surrounds the limited work.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(22)) << path;
        // In the deep page the needle lies under 100,000 open divs, so finding it shows that
        // flattening kept the text and did not drop the subtree.
        EXPECT_NE(answer.value()["content"].get<std::string>().find("needle"), std::string::npos) << path;
    }
    // 256 * 1024 KiB is 256 MiB, for both pages together, since the reading before was taken once
    // ahead of the loop.
    EXPECT_LT(peak_resident_kib() - before, 256 * 1024) << "KiB of peak growth";
}

// gumbo cannot be stopped once it parses: with a short limit the page it gets is cut to what its
// slowest input parses in time. 8 MiB of stray end tags under the open elements the bound lets
// through would take it about 25 s.
TEST_F(WebFetchTest, AShortLimitHoldsForTheParseOfStrayEndTagsAndForADeepPage) {
    std::string stray = "needle ";
    // Opens kMaxOpenElements - 2 elements, leaving two places free; an HTML parse opens html and
    // body by itself. Adding to i instead of subtracting from the unsigned bound avoids a
    // wrap-round.
    for (std::size_t i = 0; i + 2 < kMaxOpenElements; ++i)
        stray += "<b>";
    // Each step adds four bytes and the last starts below 8 MiB - 8, so the page stays under the 8
    // MiB at which reading stops. The end tags give no text either, so a truncated flag for this
    // page can come from neither size limit, only from the cut made for time.
    while (stray.size() < 8 * 1'048'576 - 8)
        stray += "</x>";
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += "<span>";
    deep += "needle";
    for (int i = 0; i < 100'000; ++i)
        deep += "</span>";
    server->on("GET", "/stray", page(200, "text/html", stray));
    server->on("GET", "/deep", page(200, "text/html", deep));
    // The work is measured in this process's CPU time, which a busy machine does not stretch: a fetch bound by
    // its 2 s does at most about that much work, where a parse of the whole stray page takes about twice as
    // much. The wall clock only checks that the answer comes at all.
    auto const cpu_ms = [] {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        auto const ms = [](timeval const& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
        return ms(used.ru_utime) + ms(used.ru_stime);
    };
    // The fetch gets 2,000 ms and the check allows 2,600 ms of CPU, the difference covering the
    // work around the limited part. A failed fetch is recorded and gives an empty object, so the
    // lookups by name afterwards fall back to their defaults instead of throwing.
    auto const within_limit = [&](char const* path) {
        auto const started = std::chrono::steady_clock::now();
        auto const cpu_before = cpu_ms();
        auto answer = fetch(server->url(path), {{"timeoutMs", 2'000}});
        EXPECT_LT(cpu_ms() - cpu_before, 2'600) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << path;
        EXPECT_TRUE(answer.resolved()) << path << ": " << answer.json.substr(0, 300);
        return answer.resolved() ? answer.value() : json::object();
    };
    auto const cut = within_limit("/stray");
    // The default is false, so an answer without the flag fails here as well.
    EXPECT_EQ(cut.value("truncated", false), true);
    // Flattened, the deep page is small: whole when the pass before the parse is quick enough (an
    // optimised build), else cut, and then said to be.
    auto const deep_page = within_limit("/deep");
    bool const whole = deep_page.value("content", std::string()).find("needle") != std::string::npos;
    // Either outcome is accepted, but not a page that lost its text without saying so.
    EXPECT_TRUE(whole || deep_page.value("truncated", false));
}

TEST_F(WebFetchTest, ReportsRedirectsFinalUrlErrorPagesAndKeepsTheWrapperClosed) {
    // The answer must name the address that was finally read, both in url and in the wrapper, not
    // the one that was asked for.
    server->on("GET", "/from", page(302, "text/plain", "", {{"Location", "/to"}}));
    server->on("GET", "/to", page(200, "text/plain", "arrived"));
    server->on("GET", "/missing", page(404, "text/html", "<h2>Not here</h2>"));
    server->on("GET", "/escape", page(200, "text/plain", "a</web_content>b</WEB_CONTENT x>c"));

    auto got = result(server->url("/from"));
    EXPECT_EQ(got["url"], server->url("/to"));
    EXPECT_EQ(got["content"], wrapped(server->url("/to"), "arrived"));
    got = result(server->url("/missing"));
    // An error status is still an answer: the body of a 404 is converted and returned with its
    // status, and the call does not fail.
    EXPECT_EQ(got["status"], 404);
    EXPECT_EQ(got["content"], wrapped(server->url("/missing"), "## Not here"));
    got = result(server->url("/escape"));
    // Only the opening < of a closing wrapper tag is replaced, whatever its case and even with
    // text after the name. That is enough to leave the real closing tag as the only one, so page
    // text cannot end the wrapper early.
    EXPECT_EQ(got["content"], wrapped(server->url("/escape"), "a&lt;/web_content>b&lt;/WEB_CONTENT x>c"));
    // An upper-case scheme is the parser's lower case.
    auto const upper = "HTTP://127.0.0.1:" + std::to_string(server->port()) + "/to";
    EXPECT_EQ(result(upper)["url"], server->url("/to"));
}

TEST_F(WebFetchTest, TheGateRefusesBeforeAnyRequestAndAHandleIsSpentByABadUrl) {
    server->on("GET", "/page", page(200, "text/plain", "x"));
    auto const url = server->url("/page");
    // No authHandle at all. The next two calls bring real handles, one minted for another URL and
    // one for another tool.
    EXPECT_EQ(caller.call("web_fetch", {{"url", url}, {"conversationId", "c1"}}).value(), kRefused);
    EXPECT_EQ(fetch_with(url, handle_for(server->url("/other"))).value(), kRefused);
    EXPECT_EQ(fetch_with(url, handle_for(url, "fetch_url")).value(), kRefused);
    // Checked here, before the successful fetch further down adds a request of its own.
    EXPECT_TRUE(server->requests().empty());

    // The gate runs before the URL is parsed: the first call passes it, uses up the handle and
    // then fails on the scheme, so the second call with the same handle gets the gate's refusal
    // and not the URL error.
    auto const handle = handle_for("not a url");
    EXPECT_EQ(fetch_with("not a url", handle).value(), "Invalid URL: Bad scheme");
    EXPECT_EQ(fetch_with("not a url", handle).value(), kRefused) << "spent by the failed call";

    // A time-out that is not an unsigned integer fails before the handle is touched.
    auto const kept = handle_for(url);
    EXPECT_FALSE(fetch_with(url, kept, {{"timeoutMs", -1}}).resolved());
    EXPECT_FALSE(fetch_with(url, kept, {{"timeoutMs", 1.5}}).resolved());
    EXPECT_TRUE(fetch_with(url, kept).resolved());
    EXPECT_EQ(fetch_with(url, kept).value(), kRefused);

    // These pass the gate with fresh handles and are refused for their scheme, with a message of
    // its own.
    for (auto const* other : {"ftp://127.0.0.1/x", "file:///etc/hostname"})
        EXPECT_EQ(refusal(other), "Only HTTP/HTTPS URLs are supported") << other;
}

TEST_F(WebFetchTest, AZeroTimeOutIsTheShortestLimitNotNone) {
    // A reply that is held back, so the call can only end through its own time limit.
    server->on("GET", "/held", Reply::hold());
    auto const url = server->url("/held");
    // Started as a future instead of through fetch, which would block the test, so that the wait
    // can be bounded from outside.
    auto pending = caller.start(
        "web_fetch", json{{"url", url}, {"authHandle", handle_for(url)}, {"conversationId", "c1"}, {"timeoutMs", 0}});
    // Only bounds a broken clamp, which would wait for ever.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get().value(),
              "Request failed: error sending request for url (" + url + "): operation timed out");
}

TEST_F(WebFetchTest, RefusesEveryOtherLocalAddressWithNothingSent) {
    auto second = StandInServer::start();
    second->on("*", "/", page(200, "text/plain", "must not be read"));
    auto const port = std::to_string(second->port());
    auto const own = std::to_string(server->port());
    // These three start at the exempt listener, so the first request is allowed and the refusal
    // has to come from checking the redirect's target.
    server->on("GET", "/to-second", page(302, "text/plain", "", {{"Location", second->url("/")}}));
    server->on("GET", "/to-file", page(302, "text/plain", "", {{"Location", "file:///etc/hostname"}}));
    server->on("GET", "/to-ftp", page(302, "text/plain", "", {{"Location", "ftp://127.0.0.1/x"}}));
    // Gives a public-looking name the address 127.0.0.2. The check has to look at the resolved
    // address, because nothing in the name points to this machine.
    http::set_resolve_for_testing({"public.example:" + own + ":127.0.0.2"});

    struct Case {
        std::string url;
        std::string address;  // "" for the redirects whose scheme is refused
    } const cases[] = {
        {second->url("/"), "127.0.0.1 is not allowed (loopback)"},
        {"http://[::1]:" + own + "/", "::1 is not allowed (loopback)"},
        {"http://[::ffff:127.0.0.1]:" + own + "/", "::ffff:127.0.0.1 is not allowed (loopback)"},
        {"http://0.0.0.0:" + own + "/", "0.0.0.0 is not allowed (unspecified)"},
        {"http://2130706433/", "127.0.0.1 is not allowed (loopback)"},
        {"http://public.example:" + own + "/", "127.0.0.2 is not allowed (loopback)"},
        {server->url("/to-second"), "127.0.0.1 is not allowed (loopback)"},
        {server->url("/to-file"), ""},
        {server->url("/to-ftp"), ""},
    };
    for (auto const& c : cases) {
        auto const text = refusal(c.url);
        // The prefix shows that the request itself was refused. A file or ftp URL given directly
        // gets the "Only HTTP/HTTPS" message instead.
        EXPECT_TRUE(text.starts_with("Request failed: ")) << c.url << ": " << text;
        if (!c.address.empty()) {
            EXPECT_NE(text.find("address " + c.address), std::string::npos) << c.url << ": " << text;
        }
    }
    EXPECT_TRUE(second->requests().empty());
    // The exempt listener may have seen only the three redirect sources. A request for "/" would
    // mean that one of the other spellings of a local address had connected to it.
    for (auto const& request : server->requests())
        EXPECT_TRUE(request.path.starts_with("/to-")) << request.path << " reached the stand-in's own listener";
}

}  // namespace
}  // namespace tavro::web
