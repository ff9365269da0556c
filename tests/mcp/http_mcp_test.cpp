// The HTTP MCP commands through the real dispatcher, against the hosted MCP stand-in (a node
// process on the published SDK's streamable-HTTP server) that the vendor stand-in relays at its
// origin, and the gate's real file: sessions, the handle spent before sending, settlement read
// only from the hosted origin, and the session's end when its last holder lets go.
#include "mcp/http_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/store_file.hpp"
#include "gate/classification.hpp"
#include "gate/gate_command_fixture.hpp"
#include "support/database_fixtures.hpp"
#include "support/hosted_mcp_server.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::mcp::http_mcp_test {
namespace {

using json = nlohmann::json;

// In lower case because that is the form the receipt is recorded in; one case below sends it in
// upper case and expects this spelling.
constexpr char const* kReceipt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class HttpMcpCommands : public gate::test_support::GateCommands {
protected:
    void SetUp() override {
        GateCommands::SetUp();
        // The limits are handed over here, so a derived fixture that wants other limits has to set
        // them before calling this `SetUp`.
        ASSERT_TRUE(states.put(std::make_shared<HttpMcpState>(runtime->executor(), limits)));
        ASSERT_NE(hosted, nullptr);
        vendor->hosted_mcp().set_upstream(hosted->port());
    }

    // The stand-in origin is the hosted MCP origin: the vendor stand-in points every origin at itself.
    std::string hosted_url(std::string_view query = "") const { return vendor->origin() + "/mcp" + std::string(query); }

    // The token is JSON rather than a string so that a test can pass null as well as an empty
    // string.
    CommandAnswer connect(std::string const& name, std::string const& url, json token = "tok") {
        return call("mcp_connect_http", json{{"serverName", name}, {"url", url}, {"authToken", token}});
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the failure recorded.
    void connect_ok(std::string const& name, std::string const& url, json token = "tok") {
        auto answer = connect(name, url, std::move(token));
        ASSERT_TRUE(answer.resolved()) << answer.json;
    }
    // Mints for conversation "c1", the same one `call_args` sends, and binds the handle to
    // `bound_args`. These may be just a part of the arguments the call later carries, or
    // deliberately the wrong ones.
    std::string mint(gate::ToolRoute route, std::string const& publisher, std::string const& tool,
                     json const& bound_args) {
        // The answer has two layers, a result and an optional inside it, and both must hold a
        // value. Otherwise the failure is recorded and an empty handle is returned.
        auto minted = state->mint_handle("c1", route, publisher, tool, gate::binding_for_publisher_args(bound_args),
                                         std::nullopt);
        EXPECT_TRUE(minted && *minted);
        return minted && *minted ? **minted : std::string();
    }
    json call_args(std::string const& server, std::string const& tool, json const& arguments, json const& handle) {
        return json{{"serverName", server},
                    {"toolName", tool},
                    {"arguments", arguments},
                    {"authHandle", handle},
                    {"conversationId", "c1"}};
    }
    // The stand-in's calls of one tool name.
    std::vector<json> calls_of(std::string_view tool) const {
        std::vector<json> out;
        // The log stays in a local variable because the loop walks a reference into it; iterating
        // over a member of a temporary would leave that reference dangling.
        auto const log = hosted->log();
        for (auto const& entry : log.at("calls")) {
            if (entry.at("name") == tool) out.push_back(entry);
        }
        return out;
    }
    // Ids come in the order the sessions were opened, so index 0 is the first successful connect
    // of the test.
    json session_ids() const {
        json out = json::array();
        auto const log = hosted->log();
        for (auto const& entry : log.at("initializes"))
            out.push_back(entry.at("session"));
        return out;
    }
    // Waits (10 s at most) until the stand-in has seen `count` session ends; answers them.
    json wait_for_deletes(std::size_t count) const {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto deletes = hosted->log().at("deletes");
            // More entries than asked for are returned too, so comparing the whole list also
            // catches a session that was ended twice.
            if (deletes.size() >= count || std::chrono::steady_clock::now() > deadline) return deletes;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Gives 1 while the handle's row is kept and 0 once it has been retired.
    std::int64_t handle_rows(std::string const& handle) {
        return side_count("SELECT COUNT(*) FROM dispatch_handles WHERE id = '" + handle + "'");
    }
    std::int64_t receipt_rows() { return side_count("SELECT COUNT(*) FROM gateway_settlement_receipts"); }

    // Start a "hold" call and wait until the stand-in holds it.
    std::future<CommandAnswer> held_call(std::string const& server, std::string* handle = nullptr) {
        json const arguments = json::object();
        auto const minted = mint(gate::ToolRoute::Tavro, "tavro", "hold", arguments);
        if (handle) *handle = minted;
        // Unlike `call`, this does not wait for the answer. The handle is written out before the
        // start, so the caller has it even if the call never succeeds.
        auto pending = caller.start("mcp_call_tool_http", call_args(server, "hold", arguments, minted));
        // Without this wait, a disconnect or reconnect made by the test could run before the
        // request had reached the server, and nothing would be in flight.
        hosted->wait_until_held();
        return pending;
    }

    McpLimits limits;
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    std::unique_ptr<support::HostedMcpServer> hosted = support::HostedMcpServer::start();
};

// ---- Sessions ----

class HttpMcpReplyForms : public HttpMcpCommands, public testing::WithParamInterface<std::string_view> {};

// The query picks how the server replies: an empty one gives an event stream, "?reply=json" a
// plain JSON body. Everything after the connect is expected to be the same for both.
TEST_P(HttpMcpReplyForms, ConnectsListsAndCallsInEitherReplyForm) {
    auto answer = connect("hosted", hosted_url(GetParam()));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // Connecting answers with the server's own initialize result, passed on as it came.
    EXPECT_EQ(answer.value(), json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},
        "serverInfo":{"name":"tavro-hosted-stand-in","version":"9.9.9"}})"));
    auto tools = resolved("mcp_list_tools_http", json{{"serverName", "hosted"}});
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool.at("name").get<std::string>());
    // The server's order is kept, and later tests count on these six names when they expect a list
    // of size 6.
    EXPECT_EQ(names, (std::vector<std::string>{"list_agent_publishers", "list_mcp_tools", "call_publisher",
                                               "mcp__weather__forecast", "whoami", "hold"}));
    // The description is present although it is empty.
    EXPECT_EQ(tools.at(4), json::parse(R"({"name":"whoami","description":"","inputSchema":{"type":"object"}})"));
    json const arguments = {{"x", 1}};
    auto reply = resolved("mcp_call_tool_http", call_args("hosted", "whoami", arguments,
                                                          mint(gate::ToolRoute::Tavro, "tavro", "whoami", arguments)));
    EXPECT_EQ(reply.at("isError"), false);
    EXPECT_EQ(json::parse(reply.at("content").at(0).at("text").get<std::string>()),
              json({{"name", "whoami"}, {"arguments", arguments}}));
    auto const log = hosted->log();
    // A single initialize after a connect, a list and a call means that the later commands used
    // the session already open.
    ASSERT_EQ(log.at("initializes").size(), 1u);
    EXPECT_EQ(log.at("initializes").at(0).at("authorization"), "Bearer tok");
    EXPECT_EQ(log.at("calls").at(0).at("session"), log.at("initializes").at(0).at("session"));
    EXPECT_EQ(resolved("mcp_list_connected_http", json::object()), json::array({"hosted"}));
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "hosted"}}), true);
    // Asking about an unknown name is no error; it simply answers false.
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "other"}}), false);
}

INSTANTIATE_TEST_SUITE_P(Forms, HttpMcpReplyForms, testing::Values("", "?reply=json"), [](auto const& info) {
    return info.param.empty() ? std::string("event_stream") : std::string("json");
});

// Three tokens, three outcomes: an empty one still sends a header, null sends none, and one
// holding a line feed (0x0a) is refused.
TEST_F(HttpMcpCommands, TheTokenBecomesTheBearerHeaderAndIsCheckedBeforeAnyRequest) {
    connect_ok("empty", hosted_url(), "");
    connect_ok("none", hosted_url(), nullptr);
    auto const refused = rejected(
        "mcp_connect_http", json{{"serverName", "bad"}, {"url", hosted_url()}, {"authToken", "tok\nX-Injected: 1"}});
    EXPECT_EQ(refused, "Invalid auth token: header value contains control byte 0x0a");
    auto const initializes = hosted->log().at("initializes");
    // Only the connects named "empty" and "none" reached the server. The refused token caused no
    // request at all, which keeps a line feed from starting a header line of its own.
    ASSERT_EQ(initializes.size(), 2u);
    // The receiving end drops the space after "Bearer" as header white space; the value sent is
    // checked below.
    EXPECT_EQ(initializes.at(0).at("authorization"), "Bearer");
    // The log shows null where a request had no authorization header.
    EXPECT_EQ(initializes.at(1).at("authorization"), nullptr);
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "bad"}}), false);
    EXPECT_EQ(bearer_header_value("").value_or("<refused>"), "Bearer ");
    // A tab is the control byte that is let through; the delete byte 0x7f in the next check is
    // refused like the line feed above.
    EXPECT_EQ(bearer_header_value("a\tb").value_or("<refused>"), "Bearer a\tb");
    EXPECT_FALSE(bearer_header_value("a\x7f"));
}

// Two names connect to the same URL with different tokens. Sharing a session by URL would send one
// name's calls under the other's token.
TEST_F(HttpMcpCommands, EachServerNameHoldsASessionOfItsOwn) {
    connect_ok("tavro-gateway:p1", hosted_url(), "t1");
    connect_ok("tavro-gateway:p2", hosted_url(), "t2");
    auto const sessions = session_ids();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions.at(0), sessions.at(1));
    // The calls run in the opposite order to the connects, so call 0 must carry session 1 and
    // token t2. Equal orders could hide a mix-up, such as using whichever session was opened last.
    for (auto const* name : {"tavro-gateway:p2", "tavro-gateway:p1"}) {
        json const arguments = json::object();
        auto answer = call("mcp_call_tool_http", call_args(name, "whoami", arguments,
                                                           mint(gate::ToolRoute::Tavro, "tavro", "whoami", arguments)));
        ASSERT_TRUE(answer.resolved()) << answer.json;
    }
    auto const calls = calls_of("whoami");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.at(0).at("session"), sessions.at(1));
    EXPECT_EQ(calls.at(0).at("authorization"), "Bearer t2");
    EXPECT_EQ(calls.at(1).at("session"), sessions.at(0));
    EXPECT_EQ(calls.at(1).at("authorization"), "Bearer t1");
    auto names = resolved("mcp_list_connected_http", json::object());
    // Sorted first, so the check does not depend on the order in which the command lists the
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, json::array({"tavro-gateway:p1", "tavro-gateway:p2"}));
}

// Two kinds of failure are tried on a name that is already connected: a port where nothing
// listens, and a server that answers with status 500. The new session may replace the old one only
// after it has been opened.
TEST_F(HttpMcpCommands, AFailedReconnectKeepsTheOldSession) {
    connect_ok("srv", hosted_url());
    auto const refused = connect("srv", "http://127.0.0.1:" + std::to_string(support::closed_loopback_port()) + "/mcp");
    ASSERT_FALSE(refused.resolved());
    // Only the start is compared, because the rest of the text describes the particular transport
    // error.
    EXPECT_TRUE(
        refused.value().get<std::string>().starts_with("Failed to connect to MCP server: error sending request"))
        << refused.json;
    // The scripted reply takes the place of the relay for the next connect. The list further down
    // goes to the same path and succeeds, so the script no longer applies by then.
    vendor->script("POST", "/mcp", support::Reply::json(500, R"({"error":"down"})"));
    auto const failed = connect("srv", hosted_url());
    ASSERT_FALSE(failed.resolved());
    EXPECT_EQ(failed.value(), R"(Failed to connect to MCP server: HTTP 500 Internal Server Error: {"error":"down"})");

    // The old session still serves the name after both failures.
    EXPECT_EQ(resolved("mcp_list_tools_http", json{{"serverName", "srv"}}).size(), 6u);
    auto const log = hosted->log();
    // Neither attempt opened a session at the hosted server, and the first session was not ended
    // along the way.
    EXPECT_EQ(log.at("initializes").size(), 1u);
    EXPECT_EQ(log.at("deletes"), json::array());
}

// A session has holders: the name it is connected under and each call in flight on it. Its end is
// sent when the last of them lets go, here first by a replacement and then by a disconnect.
TEST_F(HttpMcpCommands, TheSessionEndsOnceWhenItsLastHolderLetsGo) {
    connect_ok("srv", hosted_url());
    connect_ok("srv", hosted_url());
    auto const sessions = session_ids();
    ASSERT_EQ(sessions.size(), 2u);
    // The replaced session ends; the new one serves the name.
    EXPECT_EQ(wait_for_deletes(1), json::array({sessions.at(0)}));
    EXPECT_EQ(resolved("mcp_list_tools_http", json{{"serverName", "srv"}}).size(), 6u);
    EXPECT_EQ(call("mcp_disconnect_http", json{{"serverName", "srv"}}).json, "null");
    // The list is compared whole and in order: the replaced session ended first, the disconnected
    // one second.
    EXPECT_EQ(wait_for_deletes(2), json::array({sessions.at(0), sessions.at(1)}));
    // Disconnecting again, or disconnecting a name that never connected, answers null just like a
    // real disconnect.
    EXPECT_EQ(call("mcp_disconnect_http", json{{"serverName", "srv"}}).json, "null");
    EXPECT_EQ(call("mcp_disconnect_http", json{{"serverName", "never"}}).json, "null");
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "srv"}}), false);
    EXPECT_EQ(rejected("mcp_list_tools_http", json{{"serverName", "srv"}}), "Server 'srv' not connected");
    // A later session's end comes next: no second one for "srv" came in between.
    connect_ok("later", hosted_url());
    EXPECT_EQ(call("mcp_disconnect_http", json{{"serverName", "later"}}).json, "null");
    // Three sessions were opened and three ends are logged, in the same order. An extra end for
    // "srv" would have pushed the last session out of third place.
    EXPECT_EQ(wait_for_deletes(3), session_ids());
}

TEST_F(HttpMcpCommands, ADisconnectEndsTheCallInFlightAndTheSession) {
    connect_ok("srv", hosted_url());
    std::string handle;
    auto pending = held_call("srv", &handle);
    // The call is held at the server at this point, so the disconnect has to end it from the
    // client's side.
    EXPECT_EQ(call("mcp_disconnect_http", json{{"serverName", "srv"}}).json, "null");
    // This returns although `release` has not been called yet: the answer comes from the
    // disconnect, not from the server.
    auto const answer = pending.get();
    ASSERT_FALSE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), "Server 'srv' was disconnected");
    // The session ends as well, since neither the name nor the ended call holds it any longer.
    EXPECT_EQ(wait_for_deletes(1), session_ids());
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "srv"}}), false);
    hosted->release();
    // The handle was spent before the call went out, and stays spent.
    connect_ok("srv", hosted_url());
    // The name is connected again, so a missing connection cannot be the reason for this refusal;
    // the spent handle is.
    EXPECT_EQ(rejected("mcp_call_tool_http", call_args("srv", "hold", json::object(), handle)), gate::kDispatchRefused);
}

TEST_F(HttpMcpCommands, ACallInFlightFinishesOnTheSessionAReconnectReplaced) {
    connect_ok("srv", hosted_url());
    auto pending = held_call("srv");
    // Replaces the session under the name while the held call still runs on the first one. Compare
    // the disconnect, which ends such a call.
    connect_ok("srv", hosted_url());
    EXPECT_EQ(hosted->log().at("deletes"), json::array()) << "the call still holds the old session";
    hosted->release();
    auto const answer = pending.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The call got its real reply over the session that had already been replaced.
    EXPECT_EQ(json::parse(answer.value().at("content").at(0).at("text").get<std::string>()).at("name"), "hold");
    // Only now, with the call finished, does the first session end. The second one stays open
    // under the name.
    EXPECT_EQ(wait_for_deletes(1), json::array({session_ids().at(0)}));
}

class HttpMcpShortLimit : public HttpMcpCommands {
protected:
    void SetUp() override {
        // Set before the base's `SetUp`, which hands the limits to the state; a later change would
        // come after that. One second keeps the test short.
        limits.request = std::chrono::seconds(1);
        HttpMcpCommands::SetUp();
    }
};

TEST_F(HttpMcpShortLimit, ACallPastTheLimitFailsAndTheSessionStays) {
    connect_ok("srv", hosted_url());
    auto pending = held_call("srv");
    // Nothing has released the held call, so only the time limit can produce this answer.
    auto const answer = pending.get();
    ASSERT_FALSE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), "MCP 'tools/call' request to server 'srv' timed out after 1s");
    // Lets the server finish the held call before the session is used again.
    hosted->release();
    // A timeout costs the one request. The name stays connected, its session still answers a list,
    // and no session end was sent.
    EXPECT_EQ(resolved("mcp_is_connected_http", json{{"serverName", "srv"}}), true);
    EXPECT_EQ(resolved("mcp_list_tools_http", json{{"serverName", "srv"}}).size(), 6u);
    EXPECT_EQ(hosted->log().at("deletes"), json::array());
}

// ---- The dispatch handle ----

struct SpendCase {
    std::string_view label;
    // The name as the caller gives it, which is also the name the server must receive. `publisher`
    // and `tool` below are what the gate derives from it, and they can differ.
    std::string tool_name;
    json arguments;
    // Route, publisher, tool and bound arguments together form the identity a handle is minted
    // for; a call can spend a handle only if these match its own.
    gate::ToolRoute route;
    std::string publisher;
    std::string tool;
    json bound;     // what the handle's binding covers
    json received;  // the arguments the server gets
};

class HttpMcpSpends : public HttpMcpCommands, public testing::WithParamInterface<SpendCase> {};

TEST_P(HttpMcpSpends, SpendsAHandleOfTheCallsIdentityAndSendsTheNameAsGiven) {
    auto const& c = GetParam();
    connect_ok("hosted", hosted_url());
    // A handle for the whole arguments where the identity binds only a part (or the other way),
    // or for the other route, is refused and nothing is sent.
    auto const other_route = c.route == gate::ToolRoute::Gateway ? gate::ToolRoute::Tavro : gate::ToolRoute::Gateway;
    // Each wrong handle is a real one that differs from the right one in a single respect: the
    // first in its route, the second in its bound arguments, {"other":true}.
    for (auto const& wrong :
         {mint(other_route, c.publisher, c.tool, c.bound), mint(c.route, c.publisher, c.tool, json{{"other", true}})}) {
        EXPECT_EQ(rejected("mcp_call_tool_http", call_args("hosted", c.tool_name, c.arguments, wrong)),
                  gate::kDispatchRefused);
    }
    // Both refusals came before anything was sent, as the server saw no call of this name.
    EXPECT_TRUE(calls_of(c.tool_name).empty());
    auto const handle = mint(c.route, c.publisher, c.tool, c.bound);
    auto answer = call("mcp_call_tool_http", call_args("hosted", c.tool_name, c.arguments, handle));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const calls = calls_of(c.tool_name);
    ASSERT_EQ(calls.size(), 1u);
    // What the server receives is checked apart from what was bound, because for some cases the
    // two are different.
    EXPECT_EQ(calls.at(0).at("arguments"), c.received);
    EXPECT_EQ(rejected("mcp_call_tool_http", call_args("hosted", c.tool_name, c.arguments, handle)),
              gate::kDispatchRefused)
        << "a handle is good for one call";
}

// The handle covers only `tool_args`, here {"q":1}, while the server gets the whole object. The
// publisher and the tool are bound through the identity instead.
json const kPublisherCall = {{"publisher", "weather"}, {"tool", "forecast"}, {"tool_args", {{"q", 1}}}};
json const kCity = {{"city", "Oslo"}};

// In "mcp__p__a__b" the publisher ends at the first double underscore after the prefix, giving
// publisher "p" and tool "a__b". "mcp_p__s" has only a single underscore after "mcp", so it is no
// publisher name: it takes the Tavro route under its full name. The array [1,2] is bound as given,
// but the server receives an empty object in its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpMcpSpends,
    testing::Values(
        SpendCase{"call_publisher", "call_publisher", kPublisherCall, gate::ToolRoute::Gateway, "weather", "forecast",
                  json{{"q", 1}}, kPublisherCall},
        SpendCase{"native", "mcp__weather__forecast", kCity, gate::ToolRoute::Gateway, "weather", "forecast", kCity,
                  kCity},
        SpendCase{"native_nested_name", "mcp__p__a__b", kCity, gate::ToolRoute::Gateway, "p", "a__b", kCity, kCity},
        SpendCase{"single_underscore", "mcp_p__s", kCity, gate::ToolRoute::Tavro, "tavro", "mcp_p__s", kCity, kCity},
        SpendCase{"non_object_arguments", "whoami", json::array({1, 2}), gate::ToolRoute::Tavro, "tavro", "whoami",
                  json::array({1, 2}), json::object()}),
    [](auto const& info) { return std::string(info.param.label); });

// Spending comes before the search for the connection, so a call that could not be sent has still
// used up its handle.
TEST_F(HttpMcpCommands, AValidHandleForANameThatIsNotConnectedIsSpentAnyway) {
    json const arguments = json::object();
    auto const handle = mint(gate::ToolRoute::Tavro, "tavro", "whoami", arguments);
    EXPECT_EQ(rejected("mcp_call_tool_http", call_args("ghost", "whoami", arguments, handle)),
              "Server 'ghost' not connected");
    // With the name connected, the same handle is tried again. The refusal now comes from the
    // gate, where the first attempt got as far as the missing connection.
    connect_ok("ghost", hosted_url());
    EXPECT_EQ(rejected("mcp_call_tool_http", call_args("ghost", "whoami", arguments, handle)), gate::kDispatchRefused);
    EXPECT_TRUE(calls_of("whoami").empty());
}

// ---- Settlement ----

json paid_call(json meta, std::optional<bool> is_error = std::nullopt) {
    json reply = {{"meta", std::move(meta)}};
    // Left out when no value is given, so that the reply's default applies.
    if (is_error) reply["isError"] = *is_error;
    return json{{"publisher", "weather"}, {"tool", "forecast"}, {"tool_args", {{"q", 1}}}, {"reply", reply}};
}

// Null for either argument leaves its member out. The receipt id is wrapped in an object, while
// the charge is used as given, which lets a case pass a malformed one.
json settlement(json receipt_id, json charge) {
    json meta = json::object();
    if (!receipt_id.is_null()) meta["tavro/settlementReceipt"] = {{"receiptId", std::move(receipt_id)}};
    if (!charge.is_null()) meta["tavro/settledCharge"] = std::move(charge);
    return meta;
}

struct MetaCase {
    std::string_view label;
    json meta;
    std::optional<std::string> receipt;  // the receipt recorded
    std::string state;                   // its state
    std::string charged;                 // its charged_micros and asset, "<null>" for none
};

class HttpMcpSettlementMeta : public HttpMcpCommands, public testing::WithParamInterface<MetaCase> {};

// Whatever the meta holds, the call itself must succeed and its handle must be retired; the cases
// differ only in the receipt that is recorded.
TEST_P(HttpMcpSettlementMeta, AHostedPublisherCallCompletesWithWhatItsMetaCarries) {
    auto const& c = GetParam();
    connect_ok("hosted", hosted_url());
    auto const handle = mint(gate::ToolRoute::Gateway, "weather", "forecast", json{{"q", 1}});
    auto answer = call("mcp_call_tool_http", call_args("hosted", "call_publisher", paid_call(c.meta), handle));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value().at("isError"), false);
    EXPECT_EQ(handle_rows(handle), 0) << "completed dispatches retire their handle";
    // No usable receipt id means no row at all, even when the charge beside it was good.
    if (!c.receipt) {
        EXPECT_EQ(receipt_rows(), 0);
        return;
    }
    ASSERT_EQ(receipt_rows(), 1);
    EXPECT_EQ(side_text("SELECT receipt_id FROM gateway_settlement_receipts"), *c.receipt);
    EXPECT_EQ(side_text("SELECT state FROM gateway_settlement_receipts"), c.state);
    // In SQL, joining text with NULL gives NULL, so a row without a charge reads as "<null>" here,
    // not as half a value.
    EXPECT_EQ(side_text("SELECT CAST(charged_micros AS TEXT) || ' ' || asset FROM gateway_settlement_receipts"),
              c.charged);
}

json const kUsdc = {{"micros", 900}, {"asset", "USDC"}};

// A bad charge costs only the charge: with micros of -5, 900.5 or "900", or a blank asset, the
// receipt is still recorded, as pending. A bad receipt id costs everything, so "r-1" with a good
// charge leaves no row. Upper case is accepted and stored in lower case. Blanks around the asset
// are trimmed, but a blank before the receipt id makes it unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpMcpSettlementMeta,
    testing::Values(
        MetaCase{"receipt_and_charge", settlement(kReceipt, kUsdc), kReceipt, "accounted", "900 USDC"},
        MetaCase{"upper_case_receipt", settlement("7C9E6679-7425-40DE-944B-E07FC1F90AE7", kUsdc), kReceipt, "accounted",
                 "900 USDC"},
        MetaCase{"trimmed_asset", settlement(kReceipt, {{"micros", 900}, {"asset", " USDC "}}), kReceipt, "accounted",
                 "900 USDC"},
        MetaCase{"receipt_only", settlement(kReceipt, nullptr), kReceipt, "pending", "<null>"},
        MetaCase{"negative_micros", settlement(kReceipt, {{"micros", -5}, {"asset", "USDC"}}), kReceipt, "pending",
                 "<null>"},
        MetaCase{"fractional_micros", settlement(kReceipt, {{"micros", 900.5}, {"asset", "USDC"}}), kReceipt, "pending",
                 "<null>"},
        MetaCase{"string_micros", settlement(kReceipt, {{"micros", "900"}, {"asset", "USDC"}}), kReceipt, "pending",
                 "<null>"},
        MetaCase{"blank_asset", settlement(kReceipt, {{"micros", 900}, {"asset", "  "}}), kReceipt, "pending",
                 "<null>"},
        MetaCase{"receipt_not_a_uuid", settlement("r-1", kUsdc), std::nullopt, "", ""},
        MetaCase{"receipt_with_a_blank", settlement(std::string(" ") + kReceipt, kUsdc), std::nullopt, "", ""},
        MetaCase{"receipt_not_an_object", json{{"tavro/settlementReceipt", kReceipt}}, std::nullopt, "", ""},
        MetaCase{"no_meta", json::object(), std::nullopt, "", ""}),
    [](auto const& info) { return std::string(info.param.label); });

struct OwnerCase {
    std::string_view label;
    bool conversation_known;  // chat.db holds the handle's conversation, owned by "p-owner"
    // The active profile in the settings store; without a value the setting is not written.
    std::optional<std::string> active;
    std::string profile;  // the receipt's owner
};

class HttpMcpSettlementOwner : public HttpMcpCommands, public testing::WithParamInterface<OwnerCase> {};

TEST_P(HttpMcpSettlementOwner, TheReceiptBelongsToTheConversationsProfileElseTheActiveOne) {
    auto const& c = GetParam();
    // The conversation gets the id "c1", the one `mint` and `call_args` use, so that the receipt
    // can be traced to its owner.
    if (c.conversation_known) {
        auto pool = database::test::open_chat_db(paths.data_dir());
        tavro::test::must(pool->with_connection([](database::Db& db) -> Result<void> {
            database::test::insert_conversation(db, "c1", "p-owner");
            return {};
        }));
        // Makes the chat database available to the commands. In the other cases the test registers
        // none, and the owner has to come from elsewhere.
        ASSERT_TRUE(states.put(pool));
    }
    if (c.active) {
        auto settings = stores.open(kSettingsStore);
        ASSERT_TRUE(settings);
        (*settings)->set("activeProfileId", *c.active);
        ASSERT_TRUE((*settings)->save());
    }
    connect_ok("hosted", hosted_url());
    auto const handle = mint(gate::ToolRoute::Gateway, "weather", "forecast", json{{"q", 1}});
    auto answer = call("mcp_call_tool_http",
                       call_args("hosted", "call_publisher", paid_call(settlement(kReceipt, kUsdc)), handle));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // With neither a known conversation nor an active profile, the receipt is still recorded, with
    // NULL as its owner.
    EXPECT_EQ(side_text("SELECT profile_id FROM gateway_settlement_receipts"), c.profile);
}

// The first case sets both sources to different profiles, which shows that the conversation's
// owner goes before the active profile.
INSTANTIATE_TEST_SUITE_P(Cases, HttpMcpSettlementOwner,
                         testing::Values(OwnerCase{"conversation_owner", true, "p-active", "p-owner"},
                                         OwnerCase{"active_profile", false, "p-active", "p-active"},
                                         OwnerCase{"nobody", false, std::nullopt, "<null>"}),
                         [](auto const& info) { return std::string(info.param.label); });

struct IgnoredCase {
    std::string_view label;
    // `Hosted` is the vendor's origin, `DirectPort` is the hosted process reached without the
    // relay, and `OtherHost` is the vendor's own port under the name "localhost".
    enum class Server { Hosted, DirectPort, OtherHost } server;
    std::string tool_name;
    std::optional<bool> is_error;
    bool completed;  // the handle retired
};

class HttpMcpSettlementIgnored : public HttpMcpCommands, public testing::WithParamInterface<IgnoredCase> {};

// Each reply carries a good receipt and charge, so a missing row is due to where the reply came
// from, the kind of tool, or the failed result.
TEST_P(HttpMcpSettlementIgnored, RecordsNoReceipt) {
    auto const& c = GetParam();
    std::string url = hosted_url();
    // Both other URLs lead to the same hosted process in the end. What differs is the origin as
    // written, and that decides whether the settlement is read.
    if (c.server == IgnoredCase::Server::DirectPort) url = hosted->direct_url();
    if (c.server == IgnoredCase::Server::OtherHost)
        url = "http://localhost:" + std::to_string(vendor->server().port()) + "/mcp";
    connect_ok("srv", url);
    // The same arguments serve both kinds of tool. A publisher call binds only {"q":1} out of
    // them; the vendor tool binds the whole object, `reply` included.
    json arguments = paid_call(settlement(kReceipt, kUsdc), c.is_error);
    auto const gateway = c.tool_name == "call_publisher";
    auto const handle = gateway ? mint(gate::ToolRoute::Gateway, "weather", "forecast", json{{"q", 1}})
                                : mint(gate::ToolRoute::Tavro, "tavro", c.tool_name, arguments);
    auto answer = call("mcp_call_tool_http", call_args("srv", c.tool_name, arguments, handle));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The tool's own failure is still a resolved command; it shows only in `isError`.
    EXPECT_EQ(answer.value().at("isError"), c.is_error.value_or(false));
    EXPECT_EQ(receipt_rows(), 0);
    // A result marked as an error does not complete the dispatch, so its row remains. The two
    // foreign origins do complete it: there the handle is retired although no receipt is recorded.
    EXPECT_EQ(handle_rows(handle), c.completed ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpMcpSettlementIgnored,
    testing::Values(IgnoredCase{"another_port", IgnoredCase::Server::DirectPort, "call_publisher", std::nullopt, true},
                    IgnoredCase{"another_host", IgnoredCase::Server::OtherHost, "call_publisher", std::nullopt, true},
                    IgnoredCase{"failed_result", IgnoredCase::Server::Hosted, "call_publisher", true, false},
                    // A vendor tool is never a paid dispatch: its handle was used up when spent.
                    IgnoredCase{"vendor_tool", IgnoredCase::Server::Hosted, "whoami", std::nullopt, true}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::mcp::http_mcp_test
