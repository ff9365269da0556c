#include "gateway/gateway_http.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/encoding.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "support/gateway_echo_stand_in.hpp"
#include "support/vendor_stand_in.hpp"

namespace {

namespace gateway = tavro::gateway_http;
using nlohmann::json;
using tavro::support::ChunkFeed;
using tavro::support::GatewayEchoStandIn;
using tavro::support::HeaderPairs;
using tavro::support::RecordedRequest;
using testing::ElementsAre;

constexpr char kProfile[] = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";
constexpr char kOtherProfile[] = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// The events of the bridge as an in-process listener sees them, in emission order.
class EventLog {
public:
    explicit EventLog(tavro::EventEmitter& emitter)
        : m_subscription(emitter.listen(std::string(gateway::kEventName), [this](json const& payload) {
              std::lock_guard lock(m_mutex);
              m_events.push_back(payload);
              m_changed.notify_all();
          })) {}

    std::vector<json> of(std::string_view request_id) const {
        std::lock_guard lock(m_mutex);
        std::vector<json> out;
        for (auto const& event : m_events) {
            if (event["requestId"] == request_id) out.push_back(event);
        }
        return out;
    }

    // Blocks until `request_id` has `count` events, or its terminal one (10 s bound a broken test only).
    // Waits until `terminals` events that end a stream ("end" or "error") arrived for the id.
    std::vector<json> wait_terminals(std::string_view request_id, std::size_t terminals) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t seen = 0;
            for (auto const& event : m_events) {
                if (event["requestId"] == request_id && event["eventType"] != "chunk") ++seen;
            }
            return seen >= terminals;
        });
        lock.unlock();
        return of(request_id);
    }
    std::vector<json> wait(std::string_view request_id, std::size_t count = 0) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t seen = 0;
            for (auto const& event : m_events) {
                if (event["requestId"] != request_id) continue;
                ++seen;
                if (count == 0 && event["eventType"] != "chunk") return true;
            }
            return count != 0 && seen >= count;
        });
        lock.unlock();
        return of(request_id);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<json> m_events;
    tavro::EventSubscription m_subscription;
};

std::vector<std::string> types_of(std::vector<json> const& events) {
    std::vector<std::string> types;
    for (auto const& event : events)
        types.push_back(event["eventType"].get<std::string>());
    return types;
}

std::string body_of(std::vector<json> const& events) {
    std::string body;
    for (auto const& event : events) {
        if (event["eventType"] != "chunk") continue;
        auto bytes = tavro::base64_decode_to_string(event["chunkBase64"].get<std::string>());
        EXPECT_TRUE(bytes);
        if (bytes) body += *bytes;
    }
    return body;
}

// The page's call path against the vendor stand-in, whose unrouted paths echo the request.
class GatewayHttpTest : public testing::Test {
public:
    GatewayHttpTest() {
        auto credentials = app.credentials().states().shared<tavro::CredentialStoreState>();
        EXPECT_TRUE(credentials);
        EXPECT_TRUE(states.put(*credentials));
        auto created = gateway::GatewayHttpState::create(app.runtime().executor());
        EXPECT_TRUE(created);
        state = *created;
        EXPECT_TRUE(states.put(state));
        handle.emplace(tavro::AppHandle::Services{.paths = &app.handle().paths(),
                                                  .stores = &app.handle().stores(),
                                                  .states = &states,
                                                  .events = &app.events(),
                                                  .runtime = &app.runtime()});
        dispatcher.emplace(tavro::command_table(), *handle);
        caller.emplace(*dispatcher);
        events.emplace(app.events());
    }
    // The bridge's client must go before the run-time it runs on.
    ~GatewayHttpTest() override {
        caller.reset();
        app.runtime().stop();
    }

    std::string url(std::string_view path) const { return vendor->origin() + std::string(path); }

    json request(std::string id, std::string path, std::string method = "GET") const {
        return json{{"requestId", std::move(id)},
                    {"url", url(path)},
                    {"method", std::move(method)},
                    {"headers", json::object()}};
    }

    tavro::CommandAnswer start(json const& request) {
        return caller->call("gateway_http_start", json{{"request", request}});
    }
    std::future<tavro::CommandAnswer> start_async(json const& request) {
        return caller->start("gateway_http_start", json{{"request", request}});
    }
    tavro::CommandAnswer cancel(std::string const& id) {
        return caller->call("gateway_http_cancel", json{{"requestId", id}});
    }

    std::vector<RecordedRequest> echoed() const {
        std::vector<RecordedRequest> out;
        for (auto const& recorded : vendor->server().requests()) {
            if (recorded.path != "/auth/refresh") out.push_back(recorded);
        }
        return out;
    }

    std::unique_ptr<tavro::support::VendorStandIn> vendor = tavro::support::VendorStandIn::start();
    GatewayEchoStandIn echo{vendor->server()};
    tavro::support::VendorApp app;
    tavro::StateRegistry states;
    std::shared_ptr<gateway::GatewayHttpState> state;
    std::optional<tavro::AppHandle> handle;
    std::optional<tavro::CommandDispatcher> dispatcher;
    std::optional<tavro::HeadlessCaller> caller;
    std::optional<EventLog> events;
};

TEST_F(GatewayHttpTest, StreamsAFiveMegabyteBodyIntactAndInOrder) {
    auto feed = std::make_shared<ChunkFeed>();
    std::string body;
    for (int piece = 0; piece < 80; ++piece) {
        std::string bytes(65'536, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((piece * 31 + i * 7) & 0xFF);
        body += bytes;
        feed->send(bytes);
    }
    feed->end();
    echo.stream_next(feed, 200, {{"Content-Type", "application/octet-stream"}});

    auto answer = start(request("big", "/v1/download"));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value()["status"], 200);

    auto const got = events->wait("big");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["eventType"], "end");
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](json const& e) { return e["eventType"] != "chunk"; }), 1);
    EXPECT_EQ(body_of(got), body);
}

TEST_F(GatewayHttpTest, CancelStopsAStalledStreamWithEndAndClosesTheConnection) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send("first piece");  // and then nothing: the body stalls
    echo.stream_next(feed);

    ASSERT_TRUE(start(request("stalled", "/v1/events")).resolved());
    ASSERT_EQ(events->wait("stalled", 1).size(), 1u);

    EXPECT_EQ(cancel("stalled").json, "null");
    auto const got = events->wait("stalled");
    EXPECT_THAT(types_of(got), ElementsAre("chunk", "end"));
    EXPECT_EQ(got.back(),
              json({{"requestId", "stalled"}, {"eventType", "end"}, {"chunkBase64", nullptr}, {"error", nullptr}}));
    EXPECT_TRUE(vendor->server().wait_for_disconnects(1));

    // The pump has gone: a second cancel finds nothing and nothing more is sent.
    EXPECT_EQ(cancel("stalled").json, "null");
    feed->send("late");
    EXPECT_EQ(app.run(state->in_flight_count()), 0u);
    EXPECT_EQ(events->of("stalled").size(), 2u);
}

TEST_F(GatewayHttpTest, ARepeatedRequestIdEndsTheEarlierStreamAndKeepsTheNewOneCancellable) {
    auto first = std::make_shared<ChunkFeed>();
    first->send("a");
    auto second = std::make_shared<ChunkFeed>();
    second->send("b");
    echo.stream_next(first);
    echo.stream_next(second);

    ASSERT_TRUE(start(request("dup", "/v1/one")).resolved());
    ASSERT_EQ(events->wait("dup", 1).size(), 1u);
    ASSERT_TRUE(start(request("dup", "/v1/two")).resolved());

    // The earlier stream ends as if cancelled; its ending must not unregister the newer one. The newer
    // stream's first chunk may come before or after that end.
    auto const after_replace = events->wait_terminals("dup", 1);
    ASSERT_EQ(std::count_if(after_replace.begin(), after_replace.end(),
                            [](json const& e) { return e["eventType"] == "end"; }),
              1);
    EXPECT_TRUE(vendor->server().wait_for_disconnects(1));
    EXPECT_EQ(app.run(state->in_flight_count()), 1u);

    EXPECT_EQ(cancel("dup").json, "null");
    // The newer stream's chunk may still be on its way: wait for its end, not for one more event.
    auto const all = events->wait_terminals("dup", 2);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](json const& e) { return e["eventType"] == "end"; }), 2);
    EXPECT_EQ(app.run(state->in_flight_count()), 0u);
}

TEST_F(GatewayHttpTest, BodyBrokenOffGivesTheChunksReadThenOneError) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send("partial");
    feed->abort();
    echo.stream_next(feed);

    ASSERT_TRUE(start(request("broken", "/v1/x")).resolved());
    auto const got = events->wait("broken");
    EXPECT_THAT(types_of(got), ElementsAre("chunk", "error"));
    EXPECT_EQ(body_of(got), "partial");
    EXPECT_THAT(got.back()["error"].get<std::string>(), testing::HasSubstr("error reading response body"));
    EXPECT_TRUE(got.back()["chunkBase64"].is_null());
}

TEST_F(GatewayHttpTest, EmptyBodyGivesOnlyEnd) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->end();
    echo.stream_next(feed, 204);
    ASSERT_TRUE(start(request("empty", "/v1/x")).resolved());
    EXPECT_THAT(types_of(events->wait("empty")), ElementsAre("end"));
}

TEST_F(GatewayHttpTest, AnswersTheHeadWithOurReasonPhraseAndPrintableLastHeaderValues) {
    echo.set_echo(599, {{"x-twice", "first"}, {"X-Twice", "second"}, {"x-utf8", "caf\xc3\xa9"}, {"x-tab", "a\tb"}});
    auto answer = start(request("head", "/v1/x?q=1"));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const meta = answer.value();
    EXPECT_EQ(meta["status"], 599);
    EXPECT_EQ(meta["statusText"], "");
    EXPECT_EQ(meta["headers"]["x-twice"], "second");
    EXPECT_EQ(meta["headers"]["x-tab"], "a\tb");
    EXPECT_FALSE(meta["headers"].contains("x-utf8"));
    // An error status still streams its body.
    EXPECT_EQ(types_of(events->wait("head")).back(), "end");

    echo.set_echo(404, {});
    EXPECT_EQ(start(request("missing", "/v1/x")).value()["statusText"], "Not Found");
}

TEST_F(GatewayHttpTest, NeverForwardsTheStrippedHeadersInAnyLetterCase) {
    auto sent = request("strip", "/v1/things", "POST");
    sent["body"] = "hello";
    sent["headers"] =
        json{{"Host", "evil.example"}, {"ORIGIN", "https://evil.example"}, {"Connection", "close"},
             {"content-LENGTH", "99"}, {"X-Tavro-Auth-Handle", "handle"},  {"X-Keep", "tab\there \xc3\xa9"}};
    ASSERT_TRUE(start(sent).resolved());
    events->wait("strip");

    auto const got = echoed();
    ASSERT_EQ(got.size(), 1u);
    auto const& seen = got[0];
    EXPECT_EQ(seen.header("host"), fmt::format("127.0.0.1:{}", vendor->server().port()));
    EXPECT_EQ(seen.header("origin"), std::nullopt);
    EXPECT_EQ(seen.header("x-tavro-auth-handle"), std::nullopt);
    EXPECT_NE(seen.header("connection"), "close");
    EXPECT_EQ(seen.header("content-length"), "5");
    EXPECT_EQ(seen.header("x-keep"), "tab\there \xc3\xa9");
    EXPECT_EQ(seen.body, "hello");
}

// A null body is no body at all; "" is an empty one, for any method.
struct BodyCase {
    std::string_view label;
    std::string method;
    json body;  // null: the member sent as null
    std::optional<std::string> content_length;
};

void PrintTo(BodyCase const& c, std::ostream* out) { *out << c.label; }

class GatewayHttpBodyTest : public GatewayHttpTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(GatewayHttpBodyTest, SendsABodyExactlyWhenTheRequestHasOne) {
    auto const& c = GetParam();
    auto sent = request(std::string(c.label), "/v1/things", c.method);
    sent["body"] = c.body;
    ASSERT_TRUE(start(sent).resolved());
    events->wait(c.label);

    auto const got = echoed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].header("content-length"), c.content_length);
    EXPECT_EQ(got[0].header("transfer-encoding"), std::nullopt);
    EXPECT_EQ(got[0].body, c.body.is_string() ? c.body.get<std::string>() : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayHttpBodyTest,
    testing::Values(BodyCase{"post_null", "POST", nullptr, std::nullopt}, BodyCase{"post_empty", "POST", "", "0"},
                    BodyCase{"get_null", "GET", nullptr, std::nullopt}, BodyCase{"get_empty", "GET", "", "0"},
                    BodyCase{"put_null", "PUT", nullptr, std::nullopt}, BodyCase{"delete_text", "DELETE", "x", "1"}),
    [](auto const& info) { return std::string(info.param.label); });

// The page's bodies travel as Base64 of their bytes: what reaches the wire is those bytes, whatever they are.
TEST_F(GatewayHttpTest, ABodyGivenAsBytesArrivesWithEveryByteValueIntact) {
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<char>(value));
    auto sent = request("bytes", "/v1/files", "POST");
    sent["headers"] = json{{"Content-Type", "image/png"}};
    sent["bodyBase64"] = tavro::base64_encode(bytes);
    ASSERT_TRUE(start(sent).resolved());
    events->wait("bytes");

    auto const got = echoed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(got[0].body, bytes);
}

struct BadBodyCase {
    std::string_view label;
    json body;
    // Made when the case runs: every start of this binary registers the cases, each crash test's child
    // among them, and the largest body is over the gateway's limit.
    json (*body_base64)();
    std::string_view message;
};
void PrintTo(BadBodyCase const& c, std::ostream* out) { *out << c.label; }

class GatewayHttpBadBodyTest : public GatewayHttpTest, public testing::WithParamInterface<BadBodyCase> {};

TEST_P(GatewayHttpBadBodyTest, IsRefusedAndNothingIsSent) {
    auto const& c = GetParam();
    auto sent = request(std::string(c.label), "/v1/files", "POST");
    if (!c.body.is_null()) sent["body"] = c.body;
    sent["bodyBase64"] = c.body_base64();
    auto const answer = start(sent);
    ASSERT_FALSE(answer.resolved()) << answer.json;
    EXPECT_THAT(answer.value().get<std::string>(), testing::HasSubstr(std::string(c.message)));
    EXPECT_TRUE(echoed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayHttpBadBodyTest,
    testing::Values(BadBodyCase{"both_forms", "text", [] { return json("dGV4dA=="); }, "either body or bodyBase64"},
                    BadBodyCase{"not_base64", nullptr, [] { return json("not base64!"); }, "not valid Base64"},
                    BadBodyCase{"unpadded", nullptr, [] { return json("dGV4dA"); }, "not valid Base64"},
                    BadBodyCase{"too_large", nullptr,
                                [] { return json(std::string((gateway::kMaxRequestBodyBytes / 3 + 1) * 4, 'A')); },
                                "too large"}),
    [](auto const& info) { return std::string(info.param.label); });

// The page aborts while the head is still on its way, so its cancel finds no stream yet. The stream
// that registers later must stop at once, not run on with nobody listening.
TEST_F(GatewayHttpTest, AnAbortBeforeTheHeadStopsTheStreamAsSoonAsItRegisters) {
    auto feed = std::make_shared<ChunkFeed>();  // sends nothing: the body stalls after the head
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    vendor->server().on("GET", "/v1/slow-head", [&arrived, released, feed](RecordedRequest const&) {
        arrived.set_value();
        released.wait();
        return tavro::support::Reply::stream(feed);
    });

    auto answer = start_async(request("early", "/v1/slow-head"));
    bool const reached = arrived.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto const cancelled = cancel("early");
    release.set_value();
    ASSERT_TRUE(reached);
    EXPECT_EQ(cancelled.json, "null");

    auto const head = answer.get();
    ASSERT_TRUE(head.resolved()) << head.json;
    EXPECT_EQ(head.value()["status"], 200);
    EXPECT_THAT(types_of(events->wait("early")), ElementsAre("end"));
    EXPECT_TRUE(vendor->server().wait_for_disconnects(1));
    EXPECT_EQ(app.run(state->in_flight_count()), 0u);
}

TEST_F(GatewayHttpTest, ACancelOfAFinishedRequestDoesNotStopALaterOneUnderAnotherId) {
    ASSERT_TRUE(start(request("done", "/v1/a")).resolved());
    events->wait("done");
    EXPECT_EQ(cancel("done").json, "null");

    auto feed = std::make_shared<ChunkFeed>();
    feed->send("piece");
    feed->end();
    echo.stream_next(feed);
    ASSERT_TRUE(start(request("next", "/v1/b")).resolved());
    auto const got = events->wait("next");
    EXPECT_THAT(types_of(got), ElementsAre("chunk", "end"));
    EXPECT_EQ(body_of(got), "piece");
}

// The page gets the bridge's events as text written in declared order; the in-process listeners
// above see the same members parsed.
TEST_F(GatewayHttpTest, ThePageGetsEachEventAsOneCompactTextInDeclaredOrder) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send("piece");
    feed->abort();
    echo.stream_next(feed);
    ASSERT_TRUE(start(request("as-text", "/v1/x")).resolved());
    events->wait("as-text");

    std::vector<std::string> texts;
    for (auto const& event : app.events().events_named(gateway::kEventName)) {
        if (event.payload_json()["requestId"] == "as-text") texts.push_back(event.payload);
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"requestId":"as-text","eventType":"chunk","chunkBase64":"cGllY2U=","error":null})");
    EXPECT_THAT(texts[1], testing::StartsWith(R"({"requestId":"as-text","eventType":"error","chunkBase64":null,)"
                                              R"("error":"error reading response body)"));
}

struct EventTextCase {
    std::string_view label;
    gateway::GatewayHttpEvent event;
    std::string_view text;
};
void PrintTo(EventTextCase const& c, std::ostream* out) { *out << c.label; }

class GatewayEventTextTest : public testing::TestWithParam<EventTextCase> {};

TEST_P(GatewayEventTextTest, WritesTheFourMembersInOrderAsJson) {
    auto const& c = GetParam();
    auto const text = gateway::event_text(c.event);
    EXPECT_EQ(text, c.text);
    auto const parsed = json::parse(text);
    EXPECT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed["requestId"], c.event.request_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayEventTextTest,
    testing::Values(EventTextCase{"End",
                                  {"r-1", gateway::GatewayEventType::End, std::nullopt, std::nullopt},
                                  R"({"requestId":"r-1","eventType":"end","chunkBase64":null,"error":null})"},
                    EventTextCase{
                        "Error",
                        {"r-1", gateway::GatewayEventType::Error, std::nullopt, "reset by peer"},
                        R"({"requestId":"r-1","eventType":"error","chunkBase64":null,"error":"reset by peer"})"},
                    EventTextCase{"EmptyErrorText",
                                  {"r-1", gateway::GatewayEventType::Error, std::nullopt, ""},
                                  R"({"requestId":"r-1","eventType":"error","chunkBase64":null,"error":""})"},
                    EventTextCase{"ChunkAlreadyEncoded",
                                  {"r-1", gateway::GatewayEventType::Chunk, "aGk=", std::nullopt},
                                  R"({"requestId":"r-1","eventType":"chunk","chunkBase64":"aGk=","error":null})"},
                    // Quotes, back-slashes and control characters escaped; bytes that are not UTF-8 replaced.
                    EventTextCase{"EscapesTheTexts",
                                  {"id \"q\" \\", gateway::GatewayEventType::Error, std::nullopt, "line\nbreak \xff"},
                                  "{\"requestId\":\"id \\\"q\\\" \\\\\",\"eventType\":\"error\",\"chunkBase64\":null,"
                                  "\"error\":\"line\\nbreak \xef\xbf\xbd\"}"}),
    [](testing::TestParamInfo<EventTextCase> const& info) { return std::string(info.param.label); });

TEST(GatewayChunkEventText, EncodesThePieceStraightIntoAReusedBuffer) {
    std::string text;
    gateway::write_chunk_event_text(text, "r-1", std::string(100'000, '\x07'));
    auto const room = text.capacity();
    gateway::write_chunk_event_text(text, "r-\"2", std::string("\x00\xffhi", 4));
    EXPECT_EQ(text, R"({"requestId":"r-\"2","eventType":"chunk","chunkBase64":"AP9oaQ==","error":null})");
    EXPECT_EQ(text.capacity(), room);
    gateway::write_chunk_event_text(text, "r-3", "");
    EXPECT_EQ(text, R"({"requestId":"r-3","eventType":"chunk","chunkBase64":"","error":null})");

    // The symbols are the encoder's, at each remainder of three.
    for (std::size_t length : {1u, 2u, 3u, 47u, 48u, 49u}) {
        std::string const piece(length, 'z');
        gateway::write_chunk_event_text(text, "r", piece);
        auto const parsed = json::parse(text);
        EXPECT_EQ(parsed["chunkBase64"], tavro::base64_encode(piece)) << length;
    }
}

TEST_F(GatewayHttpTest, KeepsOnePumpTextBufferEmptiedAndNoLargerThanItsBound) {
    EXPECT_EQ(state->take_text_buffer().capacity(), std::string().capacity());

    std::string used(1'000'000, 'x');
    auto const room = used.capacity();
    state->give_back_text_buffer(std::move(used));
    std::string smaller(1'000, 'y');
    state->give_back_text_buffer(std::move(smaller));  // the larger room is the one kept
    auto kept = state->take_text_buffer();
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.capacity(), room);
    EXPECT_EQ(state->take_text_buffer().capacity(), std::string().capacity());  // one taker gets it

    std::string huge;
    huge.reserve(gateway::GatewayHttpState::kKeptTextBytes + 1);
    state->give_back_text_buffer(std::move(huge));
    EXPECT_EQ(state->take_text_buffer().capacity(), std::string().capacity());
}

TEST(GatewayHttpRequestBuild, SendsTheParseThatWasChecked) {
    tavro::set_service_origin_for_testing("https://api.example.com");
    auto url = gateway::validate_gateway_url("https://API.example.com:443/v1/x?q=1");
    ASSERT_TRUE(url) << url.error().message;
    auto const request = gateway::build_request("GET", *url, {}, std::nullopt, nullptr);
    EXPECT_EQ(request.parsed_url, url->handle());
    EXPECT_NE(request.parsed_url, nullptr);
    EXPECT_EQ(request.body_presence, tavro::http::BodyPresence::Absent);
    tavro::set_service_origin_for_testing(std::nullopt);
}

struct RefusalCase {
    std::string_view label;
    std::function<json(GatewayHttpTest&)> request;
    std::string_view error_prefix;  // "{origin}" stands for the stand-in's origin
};

class GatewayHttpRefusalTest : public GatewayHttpTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(GatewayHttpRefusalTest, RefusesBeforeAnythingIsSent) {
    // A signed-in profile: a refused request must not carry its token anywhere.
    app.sign_in(kProfile, "a0", "r0");
    auto const& c = GetParam();
    auto sent = c.request(*this);
    sent["profileId"] = kProfile;
    auto answer = start(sent);
    ASSERT_FALSE(answer.resolved());
    std::string expected(c.error_prefix);
    if (auto at = expected.find("{origin}"); at != std::string::npos) expected.replace(at, 8, vendor->origin());
    EXPECT_THAT(answer.value().get<std::string>(), testing::StartsWith(expected));
    EXPECT_TRUE(vendor->server().requests().empty());
    EXPECT_TRUE(events->of(sent["requestId"].get<std::string>()).empty());
}

json with_url(GatewayHttpTest& test, std::string url) {
    (void)test;
    return json{{"requestId", "r"}, {"url", std::move(url)}, {"method", "GET"}, {"headers", json::object()}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayHttpRefusalTest,
    testing::Values(
        RefusalCase{"https_on_the_same_host_and_port",
                    [](GatewayHttpTest& t) {
                        auto origin = tavro::vendor_api_origin();
                        return with_url(t, "https" + origin.substr(4) + "/v1/x");
                    },
                    "Gateway bridge only allows {origin} requests"},
        RefusalCase{"look_alike_host",
                    [](GatewayHttpTest& t) {
                        auto origin = tavro::vendor_api_origin();
                        auto colon = origin.rfind(':');
                        return with_url(t, origin.substr(0, colon) + ".evil.example" + origin.substr(colon) + "/v1");
                    },
                    "Gateway bridge only allows {origin} requests"},
        RefusalCase{"origin_as_user_info",
                    [](GatewayHttpTest& t) { return with_url(t, tavro::vendor_api_origin() + "@evil.example/v1"); },
                    "Gateway bridge only allows {origin} requests"},
        RefusalCase{"other_port",
                    [](GatewayHttpTest& t) {
                        return with_url(t,
                                        fmt::format("http://127.0.0.1:{}/v1", tavro::support::closed_loopback_port()));
                    },
                    "Gateway bridge only allows {origin} requests"},
        // A paid tool call without a dispatch handle never leaves.
        RefusalCase{"publisher_tool_call_without_a_handle",
                    [](GatewayHttpTest& t) { return t.request("p", "/publishers/acme/_mcp/tools/search", "POST"); },
                    "Dispatch refused: no valid host authorization for this operation."},
        RefusalCase{"relative_url", [](GatewayHttpTest& t) { return with_url(t, "/v1/x"); }, "Invalid gateway URL: "},
        RefusalCase{"blank_request_id",
                    [](GatewayHttpTest& t) {
                        auto r = t.request("x", "/v1");
                        r["requestId"] = "   ";
                        return r;
                    },
                    "requestId is required"},
        RefusalCase{"method_not_a_token", [](GatewayHttpTest& t) { return t.request("m", "/v1", "GE T"); },
                    "Invalid HTTP method 'GE T': "},
        RefusalCase{"header_value_with_line_feed",
                    [](GatewayHttpTest& t) {
                        auto r = t.request("h", "/v1");
                        r["headers"] = json{{"X-Inject", "a\nInjected: yes"}};
                        return r;
                    },
                    "Invalid request header 'X-Inject' value: "},
        RefusalCase{"header_name_not_a_token",
                    [](GatewayHttpTest& t) {
                        auto r = t.request("n", "/v1");
                        r["headers"] = json{{"bad name", "v"}};
                        return r;
                    },
                    "Invalid request header name 'bad name': "}),
    [](auto const& info) { return std::string(info.param.label); });

struct AuthCase {
    std::string_view label;
    bool profile_tokens = false;
    bool legacy_tokens = false;
    std::optional<std::string_view> profile_id = std::nullopt;
    std::string_view method = "GET";
    std::string_view path = "/v1/me";
    std::optional<std::string_view> own_authorization = std::nullopt;
    std::optional<std::string_view> expected_authorization = std::nullopt;  // as the server saw it
};

class GatewayHttpAuthTest : public GatewayHttpTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(GatewayHttpAuthTest, AttachesTheStoredTokenOnlyWhereItBelongs) {
    auto const& c = GetParam();
    if (c.profile_tokens) app.sign_in(kProfile, "profile-access", "profile-refresh");
    if (c.legacy_tokens) app.sign_in(std::nullopt, "legacy-access", "legacy-refresh");
    auto sent = request("auth", std::string(c.path), std::string(c.method));
    if (c.profile_id) sent["profileId"] = *c.profile_id;
    if (c.own_authorization) sent["headers"] = json{{"AUTHORIZATION", *c.own_authorization}};

    auto answer = start(sent);
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const got = echoed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("authorization"),
              c.expected_authorization ? std::optional<std::string>(*c.expected_authorization) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GatewayHttpAuthTest,
    testing::Values(AuthCase{.label = "profile_token",
                             .profile_tokens = true,
                             .profile_id = kProfile,
                             .expected_authorization = "Bearer profile-access"},
                    AuthCase{.label = "login_exact",
                             .profile_tokens = true,
                             .profile_id = kProfile,
                             .method = "POST",
                             .path = "/auth/login"},
                    AuthCase{.label = "refresh_with_trailing_slash",
                             .profile_tokens = true,
                             .profile_id = kProfile,
                             .method = "POST",
                             .path = "/auth/refresh/"},
                    AuthCase{.label = "below_login",
                             .profile_tokens = true,
                             .profile_id = kProfile,
                             .path = "/auth/login/x",
                             .expected_authorization = "Bearer profile-access"},
                    AuthCase{.label = "own_authorization_any_case",
                             .profile_tokens = true,
                             .profile_id = kProfile,
                             .own_authorization = "Bearer mine",
                             .expected_authorization = "Bearer mine"},
                    AuthCase{.label = "profile_without_tokens", .profile_tokens = true, .profile_id = kOtherProfile},
                    AuthCase{.label = "legacy_tokens_without_profile_id",
                             .legacy_tokens = true,
                             .expected_authorization = "Bearer legacy-access"},
                    AuthCase{.label = "no_tokens_anywhere"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(GatewayHttpTest, RefusesAProfilelessRequestWhenOnlyTheActiveProfileHasTokens) {
    app.sign_in(kProfile, "profile-access", "profile-refresh");
    auto settings = app.handle().stores().open(tavro::kSettingsStore);
    ASSERT_TRUE(settings);
    (*settings)->set("activeProfileId", kProfile);
    ASSERT_TRUE((*settings)->save());

    auto answer = start(request("omitted", "/v1/me"));
    ASSERT_FALSE(answer.resolved());
    EXPECT_EQ(answer.value(), "Authenticated Gateway request omitted profileId");
    EXPECT_TRUE(vendor->server().requests().empty());
}

TEST_F(GatewayHttpTest, OwnAuthorizationGetsItsUnauthorizedAnswerWithoutARefresh) {
    app.sign_in(kProfile, "profile-access", "profile-refresh");
    echo.answer_next(401);
    auto sent = request("own", "/v1/me");
    sent["profileId"] = kProfile;
    sent["headers"] = json{{"Authorization", "Bearer mine"}};
    EXPECT_EQ(start(sent).value()["status"], 401);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 0u);
    EXPECT_EQ(echoed().size(), 1u);
}

struct RetryCase {
    std::string_view label;
    int unauthorized_answers;
    int final_status;
};

class GatewayHttpRetryTest : public GatewayHttpTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(GatewayHttpRetryTest, RefreshesOnceAndResendsTheSameRequest) {
    auto const& c = GetParam();
    vendor->set_session({.access_token = "a0", .refresh_token = "r0", .session_id = std::nullopt});
    app.sign_in(kProfile, "a0", "r0");
    for (int i = 0; i < c.unauthorized_answers; ++i)
        echo.answer_next(401);

    auto sent = request("retry", "/v1/things", "POST");
    sent["profileId"] = kProfile;
    sent["body"] = R"({"n":1})";
    sent["headers"] = json{{"Content-Type", "application/json"}};
    auto answer = start(sent);
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value()["status"], c.final_status);
    events->wait("retry");

    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1u);
    auto const got = echoed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("authorization"), "Bearer a0");
    EXPECT_EQ(got[1].header("authorization"), "Bearer " + vendor->session().access_token);
    EXPECT_NE(vendor->session().access_token, "a0");
    for (auto const& seen : got) {
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, R"({"n":1})");
        EXPECT_EQ(seen.header("content-type"), "application/json");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayHttpRetryTest,
                         testing::Values(RetryCase{"unauthorized_once", 1, 200},
                                         RetryCase{"unauthorized_twice_returns_the_second", 2, 401}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(GatewayHttpUrl, ComparesSchemeHostAndEffectivePortWithTheVendorOrigin) {
    tavro::set_service_origin_for_testing("https://api.example.com");
    struct Row {
        std::string_view url;
        bool accepted;
    };
    for (auto const& row : {Row{"https://api.example.com/v1/x?q=1", true}, Row{"https://api.example.com:443/", true},
                            Row{"https://API.Example.com/v1", true}, Row{"http://api.example.com/v1", false},
                            Row{"https://api.example.com.evil/v1", false}, Row{"https://api.example.com:8443/", false},
                            Row{"https://evil.example/?u=https://api.example.com", false},
                            Row{"https://api.example.com@evil.example/", false}}) {
        auto validated = gateway::validate_gateway_url(row.url);
        EXPECT_EQ(validated.has_value(), row.accepted) << row.url;
        if (!validated) {
            EXPECT_EQ(validated.error().message, "Gateway bridge only allows https://api.example.com requests");
        }
    }
    tavro::set_service_origin_for_testing(std::nullopt);
}

}  // namespace
