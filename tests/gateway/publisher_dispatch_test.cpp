// Paid publisher tool calls through the bridge: the handle is redeemed with the real gate before
// anything is sent, a 2xx reply settles the call from its headers, and paths that only look like a
// tool call are refused. Against the vendor stand-in and the gate's real file.
#include "gateway/publisher_dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/encoding.hpp"
#include "core/state_registry.hpp"
#include "credentials/credential_store.hpp"
#include "database/sqlite.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/gateway_http.hpp"
#include "mcp/http_commands.hpp"
#include "mcp/mcp_test_support.hpp"
#include "mcp/servers.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/vendor_stand_in.hpp"

// Named, so that a unity build with the other bridge tests keeps the names apart.
namespace publisher_dispatch_tests {
namespace {

namespace gateway = tavro::gateway_http;
namespace gate = tavro::gate;
using nlohmann::json;
using tavro::support::HeaderPairs;
using tavro::support::PublisherToolRoutes;
using tavro::support::RecordedRequest;

// The fixture signs this profile in and tool_call names it in its requests. A test near the end
// reads it back from profile_id of the receipt row, so the three uses must stay the same value.
constexpr char kProfile[] = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";
constexpr char kConversation[] = "conv-1";
constexpr char kPublisher[] = "acme";
constexpr char kTool[] = "translate";
// Lower case on purpose. Two tests send the same id in upper case as a reply header and still
// expect this spelling in the gate's table, which shows that the id is normalised before it is
// compared or stored.
constexpr char kReceipt[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// One message covers a missing, blank, unknown or spent handle, a handle for another call, and a
// path that is a near miss. Tests that expect it must therefore rule out the other causes by their
// setup.
constexpr std::string_view kRefused = gate::kDispatchRefused;

// Runs commands through the real dispatcher against a registry of its own, which holds the app's
// credential state, a new gateway HTTP state and the gate state. The tests keep a pointer to that
// same gate state, so they can mint handles and grant leases directly and then watch the commands
// use them. Member order matters: gate_state is initialised from app, and handle holds pointers
// into app and states, so those two must be declared before it and are destroyed after it.
class PublisherDispatchTest : public testing::Test {
public:
    PublisherDispatchTest() {
        // The app's own credential state goes into the registry instead of a new one, so the
        // sign-in made through app at the end of this constructor is the one that dispatched calls
        // find.
        auto credentials = app.credentials().states().shared<tavro::CredentialStoreState>();
        EXPECT_TRUE(credentials);
        EXPECT_TRUE(states.put(*credentials));
        auto created = gateway::GatewayHttpState::create(app.runtime().executor());
        EXPECT_TRUE(created);
        EXPECT_TRUE(states.put(*created));
        EXPECT_TRUE(states.put(gate_state));
        // Paths, stores, events and runtime are borrowed from the app, while states points at the
        // fixture's registry. As it is a pointer, a derived fixture can still add states after
        // this handle has been built.
        handle.emplace(tavro::AppHandle::Services{.paths = &app.handle().paths(),
                                                  .stores = &app.handle().stores(),
                                                  .states = &states,
                                                  .events = &app.events(),
                                                  .runtime = &app.runtime()});
        // The dispatcher is built from the handle and the caller from the dispatcher, so these
        // lines must keep their order. The members are optional because the registry is filled
        // first, in this body.
        dispatcher.emplace(tavro::command_table(), *handle);
        caller.emplace(*dispatcher);
        // The vendor and the app get the same token pair. With different ones the vendor's session
        // would not match the "Bearer a0" that the tests expect on forwarded calls.
        vendor->set_session({.access_token = "a0", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(kProfile, "a0", "r0");
    }
    ~PublisherDispatchTest() override {
        // The caller goes first and the runtime is stopped next, while dispatcher, handle and
        // states still exist, because members are destroyed after this body. Work still running on
        // the executor thus does not outlive the objects it uses.
        caller.reset();
        app.runtime().stop();
    }

    // Names are put in as given, without escaping. A tool called "my tool" has to be passed as
    // "my%20tool", and the tests use this to send an escaped name with a handle minted for the
    // plain one.
    std::string tool_url(std::string_view tool = kTool, std::string_view publisher = kPublisher) const {
        return vendor->origin() + "/publishers/" + std::string(publisher) + "/_mcp/tools/" + std::string(tool);
    }
    // A missing handle leaves the header out, and a missing body leaves the "body" key out instead
    // of sending null. No authorization header is set here, so one that reaches the vendor was
    // added by the gateway.
    static json tool_call(std::string url, std::optional<std::string> handle_id, std::optional<std::string> body) {
        json headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        if (handle_id) headers["X-Tavro-Auth-Handle"] = *handle_id;
        json request{{"requestId", "call"}, {"url", std::move(url)}, {"method", "POST"},
                     {"headers", headers},  {"profileId", kProfile}, {"conversationId", kConversation}};
        if (body) request["body"] = *body;
        return request;
    }
    // The same call as the page sends it: the body as its bytes in Base64.
    static json tool_call_bytes(std::string url, std::optional<std::string> handle_id, std::string const& body) {
        // Passing no text body keeps "body" out of the request, so "bodyBase64" is the sole source
        // of the payload.
        auto request = tool_call(std::move(url), std::move(handle_id), std::nullopt);
        request["bodyBase64"] = tavro::base64_encode(body);
        return request;
    }
    // Returns the answer unchecked, since many tests expect a refusal. A refused answer carries
    // its message in value().
    tavro::CommandAnswer start(json const& request) {
        return caller->call("gateway_http_start", json{{"request", request}});
    }
    // For commands that must succeed. A refusal is recorded as a failure but does not stop the
    // test, and the value returned is then the refusal's message, so later checks on its fields
    // can fail as well.
    json resolved(std::string name, json const& arguments) {
        auto answer = caller->call(std::move(name), arguments);
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value();
    }

    // A lease of the conversation that pays for the publisher's tools, up to 10,000 USDC micros.
    std::string grant_lease() {
        gate::LeasePredicates predicates;
        predicates.publisher_ops.push_back(gate::PublisherRule{.publisher_slug = kPublisher});
        gate::LeaseBudgets budgets;
        // One USDC is 1,000,000 micros, so this budget is 0.01 USDC. It leaves room for the 900
        // and 1,000 micros that the tests charge, so no test here is refused for lack of budget.
        budgets.max_spend_micros = 10'000;
        budgets.asset = "USDC";
        auto lease = gate_state->grant_lease(kConversation, "paid", 3600, predicates, budgets);
        // gtest evaluates the streamed part just when the check fails, so error() is not touched
        // on a granted lease. On failure the helper returns an empty id.
        EXPECT_TRUE(lease) << lease.error().message;
        return lease ? lease->id : std::string();
    }
    // A one-use gateway handle for `args` on the tool, as an allowed authorization leaves it.
    std::string mint(json const& args, std::string_view tool = kTool, std::string_view publisher = kPublisher,
                     std::optional<std::string> lease = std::nullopt) {
        // The gate's own function computes the binding, and the handle is later redeemed against
        // the arguments found in the request body. A handle minted for {"text":"hi"} therefore
        // does not fit a body of {"text":"bye"}.
        auto const binding = gate::binding_for_publisher_args(args);
        // The view points into the lease parameter, which lives until mint returns, so it is valid
        // during the mint_handle call. Without a lease the handle is minted with no budget behind
        // it.
        auto lease_view = lease ? std::optional<std::string_view>(*lease) : std::nullopt;
        auto minted = gate_state->mint_handle(kConversation, gate::ToolRoute::Gateway, publisher, tool,
                                              std::string_view(binding), lease_view);
        // The result has two levels: the call itself may fail, or it may succeed without giving a
        // handle. Both must be ruled out before the double dereference below.
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }

    // Opens a separate connection to the gate's file, so it sees what has been committed and not
    // what the gate state holds in memory. The query has to yield one text value, which is why
    // callers cast numbers to TEXT. SQL NULL comes back as "<null>", and an error gives an empty
    // string along with a recorded failure.
    std::string gate_text(std::string const& sql) {
        auto db = tavro::database::Db::open(gate_state->db_path());
        EXPECT_TRUE(db) << db.error().message;
        if (!db) return {};
        auto value = db->query_one<std::optional<std::string>>(sql);
        EXPECT_TRUE(value) << value.error().message << "\n" << sql;
        return value ? value->value_or("<null>") : std::string();
    }
    // "none" when the handle is gone, else its remaining uses.
    std::string handle_uses(std::string const& id) {
        // The inner select gives NULL when there is no such row, and COALESCE turns that into
        // 'none'. This tells a retired handle ("none") from one that is spent but still stored
        // ("0").
        return gate_text("SELECT COALESCE((SELECT CAST(uses_remaining AS TEXT) FROM dispatch_handles WHERE id = '" +
                         id + "'), 'none')");
    }
    // Every receipt as "id:state:charged_micros:asset:locally_accounted", or "" when there are none.
    std::string receipts() {
        // Each nullable column goes through IFNULL because joining a NULL with || makes the whole
        // text NULL, and group_concat would then skip that receipt. The outer COALESCE covers the
        // empty table, where group_concat itself gives NULL. Several receipts are joined with '|'
        // in order of their id.
        return gate_text(
            "SELECT COALESCE(group_concat(receipt_id || ':' || state || ':' || IFNULL(charged_micros, '-') || ':' || "
            "IFNULL(asset, '-') || ':' || locally_accounted, '|'), '') FROM (SELECT * FROM gateway_settlement_receipts "
            "ORDER BY receipt_id)");
    }
    std::uint64_t spend_used(std::string const& lease_id) {
        // Asks the gate for the conversation's leases instead of reading the table, so the figure
        // is the one the gate itself reports.
        auto leases = gate_state->list_leases(kConversation);
        EXPECT_TRUE(leases);
        for (auto const& lease : *leases) {
            if (lease.id == lease_id) return lease.budgets.spend_used_micros;
        }
        // Reached when the lease is not listed. The recorded failure keeps the returned 0 from
        // passing as "nothing was spent".
        ADD_FAILURE() << "no lease " << lease_id;
        return 0;
    }
    // Queued replies are served to the next tool calls in order, and the calls received are kept
    // for inspection. A test that queues nothing gets a 200.
    PublisherToolRoutes& tools() { return vendor->publisher_tools(); }

    std::unique_ptr<tavro::support::VendorStandIn> vendor = tavro::support::VendorStandIn::start();
    tavro::support::VendorApp app;
    // Opened on the app's own data directory. The constructor puts this same pointer in the
    // registry, so a handle minted here can be redeemed by the dispatched commands.
    std::shared_ptr<gate::ToolAuthorizationState> gate_state =
        gate::ToolAuthorizationState::for_data_dir(app.handle().paths().data_dir());
    tavro::StateRegistry states;
    std::optional<tavro::AppHandle> handle;
    std::optional<tavro::CommandDispatcher> dispatcher;
    std::optional<tavro::HeadlessCaller> caller;
};

// authorize -> dispatch (402) -> reserve ("charged") -> renew -> paid retry (2xx, 900) -> accounted.
TEST_F(PublisherDispatchTest, APaidCallIsSettledAtTheChargedAmountAndTheLeaseChargedOnce) {
    // The amounts differ so that the checks can tell them apart: the lease allows 10,000 micros,
    // the reservation takes 1,000 and the reply reports 900. At the end the receipt must show 900
    // and the lease 1,000.
    auto const lease = grant_lease();
    json const args{{"text", "hello"}, {"to", "fr"}};
    // The handle comes from the authorize command here, not from mint, so the test also covers
    // that the binding made at authorization matches the one computed from the body at dispatch.
    auto const decision = resolved("authorize_tool_operation", json{{"profileId", kProfile},
                                                                    {"route", "gateway"},
                                                                    {"publisherSlug", kPublisher},
                                                                    {"toolName", kTool},
                                                                    {"conversationId", kConversation},
                                                                    {"callArgs", args}});
    ASSERT_EQ(decision["decision"], "allow") << decision;
    auto const first_handle = decision["handle"].get<std::string>();

    // The reply must be queued before the call starts. A 402 is not a 2xx, so it uses up the
    // handle without completing the dispatch, and the row stays with 0 uses.
    tools().queue(PublisherToolRoutes::payment_required("eyJ4NDAyVmVyc2lvbiI6Mn0="));
    auto paying = start(tool_call(tool_url(), first_handle, args.dump()));
    ASSERT_TRUE(paying.resolved()) << paying.json;
    EXPECT_EQ(paying.value()["status"], 402);
    EXPECT_EQ(paying.value()["headers"]["payment-required"], "eyJ4NDAyVmVyc2lvbiI6Mn0=");
    EXPECT_EQ(handle_uses(first_handle), "0") << "spent, and kept for the quote";

    // The spent handle identifies the dispatch being paid for, and the receipt id ties the coming
    // payment to it. The lease is charged its 1,000 micros at this point, before the retry is
    // sent.
    auto const reservation = resolved("reserve_lease_spend", json{{"exhaustedHandleId", first_handle},
                                                                  {"publisherSlug", kPublisher},
                                                                  {"toolName", kTool},
                                                                  {"conversationId", kConversation},
                                                                  {"receiptId", kReceipt},
                                                                  {"asset", "USDC"},
                                                                  {"costMicros", 1'000}});
    ASSERT_EQ(reservation["outcome"], "charged") << reservation;
    // Gives a fresh handle for the same dispatch and receipt. The first one has no uses left and
    // could not carry the retry.
    auto const retry_handle =
        resolved("renew_gateway_dispatch_handle", json{{"exhaustedHandleId", first_handle}, {"receiptId", kReceipt}});
    ASSERT_TRUE(retry_handle.is_string());

    // The retry carries the payment; it is no part of the binding.
    json paid_args = args;
    // The extra member changes the bytes of the body but not its binding, so the renewed handle
    // still fits. It must also arrive at the vendor, which the body check at the end confirms.
    paid_args["_x402_payment"] = "signed";
    auto retry_request = tool_call(tool_url(), retry_handle.get<std::string>(), paid_args.dump());
    retry_request["requestId"] = "retry";
    retry_request["headers"]["PAYMENT-SIGNATURE"] = "signed";
    // The receipt is the reserved one in upper case, and the charge of 900 is below the 1,000
    // reserved. The completion must recognise the reservation despite the different spelling and
    // must not charge the lease again.
    tools().queue(PublisherToolRoutes::settled({{"x-tavro-settlement-receipt", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                                                {"x-tavro-charged-cost-micros", "900"},
                                                {"x-tavro-charged-cost-asset", "USDC"}}));
    auto retried = start(retry_request);
    ASSERT_TRUE(retried.resolved()) << retried.json;
    EXPECT_EQ(retried.value()["status"], 200);
    // Settling comes after the reply has already completed the dispatch, and it still has to
    // succeed, with a null result. It changes neither the 900 on the receipt nor the 1,000 on the
    // lease.
    EXPECT_EQ(
        resolved("settle_lease_spend", json{{"reservationId", reservation["reservationId"]}, {"settledMicros", 1'000}}),
        nullptr);

    // The last field is 1 because the charge was made through a reservation. Receipts completed
    // without one show 0 there, as the completion cases below expect.
    EXPECT_EQ(receipts(), std::string(kReceipt) + ":accounted:900:USDC:1");
    EXPECT_EQ(spend_used(lease), 1'000u) << "charged by the reservation only";
    // Both rows must be gone: the renewed handle and also the first one, which had stayed behind
    // with 0 uses after the 402.
    EXPECT_EQ(gate_text("SELECT CAST(COUNT(*) AS TEXT) FROM dispatch_handles"), "0");

    auto const calls = tools().calls();
    // An assertion that stops the test, because the checks below index calls[0] and calls[1].
    ASSERT_EQ(calls.size(), 2u);
    for (auto const& call : calls) {
        EXPECT_EQ(call.path, "/publishers/acme/_mcp/tools/translate");
        EXPECT_EQ(call.header("authorization"), "Bearer a0");
        EXPECT_EQ(call.header("x-tavro-auth-handle"), std::nullopt) << "redeemed, never forwarded";
    }
    // Calls are listed in the order received, so index 0 is the one answered with 402 and index 1
    // is the paid retry.
    EXPECT_EQ(calls[0].body, args.dump());
    EXPECT_EQ(calls[1].body, paid_args.dump());
    EXPECT_EQ(calls[1].header("payment-signature"), "signed");
}

// ---- Refusals: nothing reaches the vendor ----

struct RefusalCase {
    // Becomes the last part of the test's name, so it has to be unique within the list and made of
    // letters, digits and underscores.
    std::string_view label;
    // The request, given the test, a handle minted for {"text":"hi"} on acme/translate and its URL.
    std::function<json(PublisherDispatchTest&, std::string const& handle)> request;
    // Compared as a whole. It separates a body that could not be parsed (kBodyNotJson) from a
    // handle that does not fit the call (kRefused).
    std::string_view message;
    bool handle_kept;  // the refused request left the handle's use in place
};
// gtest finds this by argument lookup when it prints the parameter. Without it, gtest would dump
// the bytes of the struct.
void PrintTo(RefusalCase const& c, std::ostream* os) { *os << c.label; }

class PublisherDispatchRefusal : public PublisherDispatchTest, public testing::WithParamInterface<RefusalCase> {};

// The handle is minted for a valid call, then a request that differs in one respect is refused.
// Sending the valid call afterwards shows that the refusal came from that difference and did not
// cost the handle its use.
TEST_P(PublisherDispatchRefusal, RefusesBeforeAnythingIsSent) {
    auto const& c = GetParam();
    json const args{{"text", "hi"}};
    auto const handle_id = mint(args);
    auto answer = start(c.request(*this, handle_id));
    ASSERT_FALSE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), std::string(c.message));
    EXPECT_TRUE(vendor->server().requests().empty());
    if (!c.handle_kept) return;
    EXPECT_EQ(handle_uses(handle_id), "1");
    // The rightful call still goes through with it.
    auto sent = start(tool_call(tool_url(), handle_id, args.dump()));
    ASSERT_TRUE(sent.resolved()) << sent.json;
    // Exactly one call: the rightful one. The refused request must not have been sent late either.
    EXPECT_EQ(tools().call_count(), 1u);
}

using F = PublisherDispatchTest;

// The requests are built by lambdas because the URL depends on the vendor started by each fixture,
// which does not exist when this list is made. In the case without a body, the missing body counts
// as {}, whose binding differs from that of {"text":"hi"}, so the message is kRefused. Bodies that
// cannot be parsed get kBodyNotJson before the handle is redeemed, hence its use is still there.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublisherDispatchRefusal,
    testing::Values(
        RefusalCase{"no_handle",
                    [](F& t, std::string const&) { return F::tool_call(t.tool_url(), {}, R"({"text":"hi"})"); },
                    kRefused, true},
        RefusalCase{"blank_handle",
                    [](F& t, std::string const&) { return F::tool_call(t.tool_url(), "   ", R"({"text":"hi"})"); },
                    kRefused, true},
        RefusalCase{"unknown_handle",
                    [](F& t, std::string const&) {
                        // Has the right form for a handle id but was not issued by this gate.
                        return F::tool_call(t.tool_url(), "0f8fad5b-d9cb-469f-a165-70867728950e", R"({"text":"hi"})");
                    },
                    kRefused, true},
        RefusalCase{
            "another_tool",
            [](F& t, std::string const& h) { return F::tool_call(t.tool_url("summarize"), h, R"({"text":"hi"})"); },
            kRefused, true},
        RefusalCase{
            "another_publisher",
            [](F& t, std::string const& h) { return F::tool_call(t.tool_url(kTool, "other"), h, R"({"text":"hi"})"); },
            kRefused, true},
        RefusalCase{"other_arguments",
                    [](F& t, std::string const& h) { return F::tool_call(t.tool_url(), h, R"({"text":"bye"})"); },
                    kRefused, true},
        RefusalCase{"other_arguments_as_bytes",
                    [](F& t, std::string const& h) { return F::tool_call_bytes(t.tool_url(), h, R"({"text":"bye"})"); },
                    kRefused, true},
        RefusalCase{"bytes_not_json",
                    [](F& t, std::string const& h) {
                        // The byte 0xFF cannot occur in UTF-8, so the payload is not valid JSON
                        // although its quotes and braces match. It is sent as Base64 because
                        // nlohmann's dump throws by default on a string that is not UTF-8.
                        return F::tool_call_bytes(t.tool_url(), h, std::string("{\"text\":\"hi\xff\"}"));
                    },
                    gateway::kBodyNotJson, true},
        RefusalCase{"no_body_is_other_arguments",
                    [](F& t, std::string const& h) { return F::tool_call(t.tool_url(), h, std::nullopt); }, kRefused,
                    true},
        // A body that is no JSON spends nothing.
        RefusalCase{"body_not_json",
                    [](F& t, std::string const& h) { return F::tool_call(t.tool_url(), h, R"({"text":)"); },
                    gateway::kBodyNotJson, true},
        RefusalCase{"body_plain_text", [](F& t, std::string const& h) { return F::tool_call(t.tool_url(), h, "hi"); },
                    gateway::kBodyNotJson, true},
        // The gate would bind one "text" while the vendor may read the other.
        RefusalCase{
            "body_with_a_repeated_key",
            [](F& t, std::string const& h) { return F::tool_call(t.tool_url(), h, R"({"text":"evil","text":"hi"})"); },
            gateway::kBodyNotJson, true}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- A handle granted in another conversation ----

class ForeignHandle : public PublisherDispatchTest {
public:
    // The base constructor has already built the handle and dispatcher. The MCP states can still
    // be added because the handle points at the registry.
    ForeignHandle() {
        EXPECT_TRUE(states.put(mcp_servers));
        EXPECT_TRUE(states.put(std::make_shared<tavro::mcp::HttpMcpState>(app.runtime().executor())));
        // A real skill in the user skills folder: only the conversation check stands between the
        // handle and the run.
        auto const config = app.handle().paths().data_dir() / "config";
        // Must be set before the command runs, since it directs the skill lookup to the folder
        // created below. The object is a member so that the setting lasts for the whole test.
        config_home.emplace("TAVRO_VALIDATION_CONFIG_HOME", config.string());
        skill_dir = config / "tavro" / "skills" / "demo";
        std::filesystem::create_directories(skill_dir);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before a command looks for the skill.
        std::ofstream(skill_dir / "SKILL.md") << "# demo\n";
    }
    // A handle exactly for this call, but minted in another conversation than the call names.
    std::string foreign(gate::ToolRoute route, std::string_view publisher, std::string_view tool,
                        std::string const& binding) {
        // Route, publisher, tool and binding are those of the later call, and just the
        // conversation differs. A mismatch in any of the others could lead to a different refusal
        // and hide the check under test.
        auto minted = gate_state->mint_handle("other-conversation", route, publisher, tool, std::string_view(binding),
                                              std::nullopt);
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    std::shared_ptr<tavro::mcp::McpState> mcp_servers =
        std::make_shared<tavro::mcp::McpState>(tavro::mcp::test_support::short_limits());
    std::optional<tavro::test::ScopedVariable> config_home;
    std::filesystem::path skill_dir;
};

// Runs one handle per dispatching command through the same check. The expected message is
// kDispatchOtherConversation, not kRefused, which shows that the handle was found and turned down
// for its conversation.
TEST_F(ForeignHandle, EveryDispatcherRefusesItBeforeAnythingRunsAndTheHandleKeepsItsUse) {
    json const args{{"text", "hi"}};
    // Both the shell line and the skill's argv would create this file with touch, so its absence
    // at the end shows that neither of them ran.
    auto const marker = app.handle().paths().data_dir() / "ran";
    std::string const line = "touch " + marker.string();
    auto const skill_cwd = skill_dir.string();
    struct Case {
        std::string label;
        std::string command;
        std::string handle;
        // Builds the command's arguments around the handle. The lambdas capture locals of the test
        // by reference, which is fine as they are called before the test returns.
        std::function<json(std::string const&)> arguments;
    };
    // The handles are minted while this list is being built, so the five of them exist before the
    // first command is called.
    std::vector<Case> const cases{
        {"shell", "execute_shell_command",
         foreign(gate::ToolRoute::Shell, "tavro", "execute_command", gate::binding_for_shell(line, std::nullopt)),
         [&](std::string const& h) { return json{{"command", line}, {"authHandle", h}}; }},
        {"skill", "run_skill_script",
         foreign(gate::ToolRoute::Skill, "tavro", "run_skill_script",
                 gate::binding_for_skill("demo", {"touch", marker.string()}, skill_cwd, {})),
         [&](std::string const& h) {
             // Slug, argv and cwd repeat the values in the binding above and must be changed
             // together with it. The inner {"touch", path} becomes a JSON array, since nlohmann
             // makes an object of a list just when every element is itself a pair that starts with
             // a string.
             return json{
                 {"skillSlug", "demo"}, {"cwd", skill_cwd}, {"argv", {"touch", marker.string()}}, {"authHandle", h}};
         }},
        {"mcp", "mcp_call_tool", foreign(gate::ToolRoute::Mcp, "srv", "echo", gate::binding_for_publisher_args(args)),
         [&](std::string const& h) {
             return json{{"serverName", "srv"}, {"toolName", "echo"}, {"arguments", args}, {"authHandle", h}};
         }},
        {"http_mcp", "mcp_call_tool_http",
         foreign(gate::ToolRoute::Gateway, kPublisher, kTool, gate::binding_for_publisher_args(args)),
         [&](std::string const& h) {
             // Joins publisher and tool into one name, "mcp__acme__translate", while the handle
             // was minted for the two parts "acme" and "translate".
             return json{{"serverName", "hosted"},
                         {"toolName", std::string("mcp__") + kPublisher + "__" + kTool},
                         {"arguments", args},
                         {"authHandle", h}};
         }},
        {"gateway", "gateway_http_start",
         foreign(gate::ToolRoute::Gateway, kPublisher, kTool, gate::binding_for_publisher_args(args)),
         [&](std::string const& h) { return json{{"request", tool_call(tool_url(), h, args.dump())}}; }},
    };
    for (auto const& c : cases) {
        auto arguments = c.arguments(c.handle);
        // The gateway command reads the conversation from inside its request, where tool_call has
        // already put it. The other commands take it as a top-level argument.
        if (c.command != "gateway_http_start") arguments["conversationId"] = kConversation;
        auto answer = caller->call(c.command, arguments);
        ASSERT_FALSE(answer.resolved()) << c.label << ": " << answer.json;
        EXPECT_EQ(answer.value(), std::string(gate::kDispatchOtherConversation)) << c.label;
        // The refusal must come before the use is consumed, so the conversation that owns the
        // handle can still spend it.
        EXPECT_EQ(handle_uses(c.handle), "1") << c.label;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(tools().call_count(), 0u);
}

// The second request equals the first in URL, handle and body, so the refusal can only come from
// the handle having been used.
TEST_F(PublisherDispatchTest, AHandleServesOneCallOnly) {
    json const args{{"text", "hi"}};
    auto const handle_id = mint(args);
    auto first = start(tool_call(tool_url(), handle_id, args.dump()));
    ASSERT_TRUE(first.resolved()) << first.json;
    auto second = start(tool_call(tool_url(), handle_id, args.dump()));
    ASSERT_FALSE(second.resolved());
    EXPECT_EQ(second.value(), std::string(kRefused));
    EXPECT_EQ(tools().call_count(), 1u);
}

// ---- Bodies that bind the arguments they were authorized with ----

struct BodyCase {
    std::string_view label;
    // Compared by binding, not by text. The body may differ in spacing, member order and the
    // members left out of the binding.
    json authorized;                  // the arguments the handle was minted for
    std::optional<std::string> body;  // as the page sends it
    // The decoded name, as the gate stores it in the handle.
    std::string_view tool = kTool;
    // The same name as written in the path. It differs from the decoded one in a single case,
    // "my%20tool" for "my tool".
    std::string_view tool_in_url = kTool;
};
void PrintTo(BodyCase const& c, std::ostream* os) { *os << c.label; }

class PublisherDispatchBody : public PublisherDispatchTest, public testing::WithParamInterface<BodyCase> {};

// Checks two things at once: the handle fits although the body's text may differ from the
// authorized arguments, and the vendor gets the text exactly as the page sent it.
TEST_P(PublisherDispatchBody, RedeemsAndSendsTheBodyUnchanged) {
    auto const& c = GetParam();
    auto const handle_id = mint(c.authorized, c.tool);
    auto answer = start(tool_call(tool_url(c.tool_in_url), handle_id, c.body));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const calls = tools().calls();
    ASSERT_EQ(calls.size(), 1u);
    // A missing body is treated as {} for the binding only. What goes to the vendor is an empty
    // body, not "{}".
    EXPECT_EQ(calls[0].body, c.body.value_or(""));
    EXPECT_EQ(handle_uses(handle_id), "none") << "completed by the 200";
}

TEST_F(PublisherDispatchTest, ABodySentAsBytesIsCheckedAndSentAsThoseBytes) {
    json const args{{"text", "hi"}};
    auto const handle_id = mint(args);
    // The spaces are deliberate. Parsing and writing this again would give {"text":"hi"}, so
    // finding the original bytes at the vendor shows that the parsed form was used for the check
    // alone.
    std::string const body = R"({ "text" : "hi" })";
    auto answer = start(tool_call_bytes(tool_url(), handle_id, body));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const calls = tools().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, body);
    EXPECT_EQ(handle_uses(handle_id), "none");
}

// In the payment case the handle is minted for {"q":"x"}, while the body also holds _x402_payment
// and connection_id. Those two are left out of the binding, so the handle fits, yet they are still
// sent. The array case shows that arguments need not be an object.
INSTANTIATE_TEST_SUITE_P(Cases, PublisherDispatchBody,
                         testing::Values(BodyCase{"absent_is_the_empty_object", json::object(), std::nullopt},
                                         BodyCase{"blank_is_the_empty_object", json::object(), " \n\t "},
                                         BodyCase{"an_array", json::array({1, "two"}), R"([1,"two"])"},
                                         BodyCase{"member_order_and_spacing_do_not_matter",
                                                  json{{"a", 1}, {"b", json{{"c", 2}, {"d", 3}}}},
                                                  R"({ "b": {"d":3,"c":2}, "a": 1 })"},
                                         BodyCase{"payment_and_connection_left_out", json{{"q", "x"}},
                                                  R"({"q":"x","_x402_payment":"sig","connection_id":"c7"})"},
                                         BodyCase{"encoded_space_in_the_tool_name", json{{"q", "x"}}, R"({"q":"x"})",
                                                  "my tool", "my%20tool"}),
                         [](auto const& info) { return std::string(info.param.label); });

// ---- Paths that only look like a tool call ----

struct PathCase {
    std::string_view label;
    // Appended to the vendor's origin as it stands, so escapes and doubled slashes reach the
    // gateway unchanged.
    std::string_view path;
};
void PrintTo(PathCase const& c, std::ostream* os) { *os << c.label; }

class PublisherDispatchNearMiss : public PublisherDispatchTest, public testing::WithParamInterface<PathCase> {};

// The handle is valid for "search" on acme with {} as arguments, and the body is "{}". The shape
// of the path is thus the one reason left for a refusal, and the handle must keep its use.
TEST_P(PublisherDispatchNearMiss, IsRefusedAsADispatchWithoutAHandle) {
    json const args = json::object();
    // Even with a handle for the tool the path would reach on a forgiving router.
    auto const handle_id = mint(args, "search");
    auto answer = start(tool_call(vendor->origin() + std::string(GetParam().path), handle_id, "{}"));
    ASSERT_FALSE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), std::string(kRefused));
    EXPECT_TRUE(vendor->server().requests().empty());
    EXPECT_EQ(handle_uses(handle_id), "1");
}

// The paths differ from the exact form by letter case, by empty or extra segments, by an escaped
// slash or other escape in a fixed part, or by an escape that does not decode. "%ZZ" is not
// hexadecimal and "%FF" is not UTF-8. Escapes as such are allowed in names: "my%20tool" is
// accepted elsewhere in these tests.
INSTANTIATE_TEST_SUITE_P(Cases, PublisherDispatchNearMiss,
                         testing::Values(PathCase{"capital_publishers", "/Publishers/acme/_mcp/tools/search"},
                                         PathCase{"capital_mcp", "/publishers/acme/_MCP/Tools/search"},
                                         PathCase{"trailing_slash", "/publishers/acme/_mcp/tools/search/"},
                                         PathCase{"empty_slug", "/publishers//_mcp/tools/search"},
                                         PathCase{"empty_tool", "/publishers/acme/_mcp/tools/"},
                                         PathCase{"doubled_slash", "/publishers/acme//_mcp/tools/search"},
                                         PathCase{"leading_double_slash", "//publishers/acme/_mcp/tools/search"},
                                         PathCase{"encoded_slash_in_tool", "/publishers/acme/_mcp/tools/x%2Fsearch"},
                                         PathCase{"encoded_slash_lower_case", "/publishers/acme/_mcp/tools/x%2fsearch"},
                                         PathCase{"encoded_slash_in_slug", "/publishers/ac%2Fme/_mcp/tools/search"},
                                         PathCase{"encoded_separators", "/publishers/acme%2F_mcp%2Ftools%2Fsearch"},
                                         PathCase{"encoded_mcp", "/publishers/acme/%5Fmcp/tools/search"},
                                         PathCase{"extra_segment", "/publishers/acme/_mcp/tools/search/run"},
                                         PathCase{"bad_escape", "/publishers/acme/_mcp/tools/se%ZZarch"},
                                         PathCase{"not_utf8", "/publishers/acme/_mcp/tools/search%FF"}),
                         [](auto const& info) { return std::string(info.param.label); });

// Dot segments that an HTTP client keeps escaped and a normalising router resolves.
INSTANTIATE_TEST_SUITE_P(
    DotSegments, PublisherDispatchNearMiss,
    testing::Values(PathCase{"dot_dot", "/x/%2e%2e/publishers/acme/_mcp/tools/search"},
                    PathCase{"dot", "/%2e/publishers/acme/_mcp/tools/search"},
                    PathCase{"two_dot_dots_any_case", "/a/b/%2E%2E/%2e%2e/publishers/acme/_mcp/tools/search"},
                    PathCase{"dot_dot_inside_the_tree", "/publishers/acme/_mcp/x/%2e%2e/tools/search"}),
    [](auto const& info) { return std::string(info.param.label); });

// A name that decodes to a dot segment: even a handle issued for exactly that name does not send
// it, since a normalising router would take the call elsewhere (the MCP root, another publisher).
TEST_F(PublisherDispatchTest, ADotSegmentNameIsRefusedEvenWithItsOwnHandle) {
    struct DotCase {
        std::string_view publisher, tool, path;
    };
    // Publisher and tool are given decoded and the path escaped: "%2e%2e" decodes to "..", the
    // very name the handle is minted for.
    for (auto const& c : {DotCase{"acme", "..", "/publishers/acme/_mcp/tools/%2e%2e"},
                          DotCase{"acme", ".", "/publishers/acme/_mcp/tools/%2E"},
                          DotCase{".", "search", "/publishers/%2E/_mcp/tools/search"}}) {
        // The gate does issue handles for such names, and mint checks that it did. The refusal
        // must therefore come from the path rule and not from a handle that does not fit.
        auto const handle_id = mint(json::object(), c.tool, c.publisher);
        auto answer = start(tool_call(vendor->origin() + std::string(c.path), handle_id, "{}"));
        ASSERT_FALSE(answer.resolved()) << c.path << ": " << answer.json;
        EXPECT_EQ(answer.value(), std::string(kRefused)) << c.path;
    }
    EXPECT_TRUE(vendor->server().requests().empty());
}

// No handle is sent, so a path wrongly taken for a tool call would be refused. In the last path
// the two ".." remove _mcp and acme, which leaves /publishers/chat. In the one before it "."
// vanishes and the path still starts with /v1.
TEST_F(PublisherDispatchTest, TheToolListingAndOtherPublisherPathsAreSentWithoutAHandleCheck) {
    // The last two hold dot segments that resolve away from any tool tree.
    for (std::string_view path :
         {"/publishers/acme/_mcp/tools", "/publishers/acme/chat/completions/x", "/publishersx/acme/_mcp/tools/search",
          "/v1/publishers/acme/_mcp/tools/search", "/v1/%2e/publishers/acme/_mcp/tools/search",
          "/publishers/acme/_mcp/%2e%2e/%2e%2e/chat"}) {
        auto answer = start(tool_call(vendor->origin() + std::string(path), std::nullopt, "{}"));
        // Checks that the call was sent and answered, not its status, because a reply with an
        // error status resolves as well.
        EXPECT_TRUE(answer.resolved()) << path << ": " << answer.json;
    }
    // One request for each of the six paths. This number has to follow the list above.
    EXPECT_EQ(vendor->server().requests().size(), 6u);
}

// ---- Completion by the reply's status and settlement headers ----

struct CompletionCase {
    std::string_view label;
    int status;
    // A list of pairs and not a map, so that a case can repeat a header name and fix the order of
    // the repeats.
    HeaderPairs headers;
    std::string receipts;  // as receipts() lists them afterwards
    bool completed;        // the handle retired
};
void PrintTo(CompletionCase const& c, std::ostream* os) { *os << c.label; }

class PublisherDispatchCompletion : public PublisherDispatchTest, public testing::WithParamInterface<CompletionCase> {};

// Each case runs one call with a handle that is backed by a lease. The status decides whether the
// dispatch is completed at all; after that the headers decide what is recorded. A completed handle
// is gone ("none"), while one answered with another status stays at "0".
TEST_P(PublisherDispatchCompletion, SettlesOnlyA2xxFromItsHeaders) {
    auto const& c = GetParam();
    auto const lease = grant_lease();
    json const args = json::object();
    auto const handle_id = mint(args, kTool, kPublisher, lease);
    tools().queue(PublisherToolRoutes::settled(c.headers, c.status));
    auto answer = start(tool_call(tool_url(), handle_id, "{}"));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The status is passed on to the page even for 402 and 500, which count as resolved calls
    // here.
    EXPECT_EQ(answer.value()["status"], c.status);
    EXPECT_EQ(receipts(), c.receipts);
    EXPECT_EQ(handle_uses(handle_id), c.completed ? "none" : "0");
}

HeaderPairs settlement(std::string receipt, std::string micros, std::string asset) {
    return {{"x-tavro-settlement-receipt", std::move(receipt)},
            {"x-tavro-charged-cost-micros", std::move(micros)},
            {"x-tavro-charged-cost-asset", std::move(asset)}};
}
// The final 0 marks a receipt without a prior reservation. accounted("900") gives the receipt id
// followed by ":accounted:900:USDC:0".
std::string accounted(std::string_view micros) {
    return std::string(kReceipt) + ":accounted:" + std::string(micros) + ":USDC:0";
}
// The expected row when the receipt id is valid but the amount or the asset cannot be used: the
// receipt is kept as pending, with neither of the two stored.
std::string const kPendingUncharged = std::string(kReceipt) + ":pending:-:-:0";

// A receipt id that is not a UUID leaves no row, but the 2xx still retires the handle. A valid id
// with a bad amount leaves a pending row: "+1500" is read as 1500, while "1500.0", "1 500" and
// "-1" are not accepted. With a 402 or 500 the settlement headers are ignored, although they are
// well formed. Of two usable receipt headers the later one counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublisherDispatchCompletion,
    testing::Values(
        CompletionCase{"ok", 200, settlement(kReceipt, "900", "USDC"), accounted("900"), true},
        CompletionCase{"created", 201, settlement(kReceipt, "900", "USDC"), accounted("900"), true},
        CompletionCase{"payment_required", 402, settlement(kReceipt, "900", "USDC"), "", false},
        CompletionCase{"server_error", 500, settlement(kReceipt, "900", "USDC"), "", false},
        CompletionCase{"no_settlement_headers", 200, {}, "", true},
        CompletionCase{"receipt_in_upper_case", 200, settlement("7C9E6679-7425-40DE-944B-E07FC1F90AE7", "900", "USDC"),
                       accounted("900"), true},
        CompletionCase{"micros_with_plus", 200, settlement(kReceipt, "+1500", "USDC"), accounted("1500"), true},
        CompletionCase{"micros_with_a_fraction", 200, settlement(kReceipt, "1500.0", "USDC"), kPendingUncharged, true},
        CompletionCase{"micros_with_a_space", 200, settlement(kReceipt, "1 500", "USDC"), kPendingUncharged, true},
        CompletionCase{"micros_negative", 200, settlement(kReceipt, "-1", "USDC"), kPendingUncharged, true},
        CompletionCase{"asset_missing",
                       200,
                       {{"x-tavro-settlement-receipt", kReceipt}, {"x-tavro-charged-cost-micros", "900"}},
                       kPendingUncharged,
                       true},
        CompletionCase{"receipt_not_a_uuid", 200, settlement("receipt-1", "900", "USDC"), "", true},
        // The map keeps the last printable value, so a later non-ASCII one does not hide the receipt.
        CompletionCase{"receipt_then_a_non_ascii_repeat",
                       200,
                       {{"x-tavro-settlement-receipt", kReceipt},
                        {"x-tavro-settlement-receipt", "7c9e6679-7425-40de-944b-e07fc1f90ae8\xC3\xA9"},
                        {"x-tavro-charged-cost-micros", "900"},
                        {"x-tavro-charged-cost-asset", "USDC"}},
                       accounted("900"),
                       true},
        CompletionCase{"a_later_receipt_wins",
                       200,
                       {{"x-tavro-settlement-receipt", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        {"x-tavro-settlement-receipt", kReceipt},
                        {"x-tavro-charged-cost-micros", "900"},
                        {"x-tavro-charged-cost-asset", "USDC"}},
                       accounted("900"),
                       true}),
    [](auto const& info) { return std::string(info.param.label); });

// The counterpart of the reserved flow at the top: no reservation was made for this receipt, so
// the completion itself charges the lease with the 900 from the reply.
TEST_F(PublisherDispatchTest, AChargedLeaseIsChargedByTheCompletionOfAnUnreservedReceipt) {
    auto const lease = grant_lease();
    auto const handle_id = mint(json::object(), kTool, kPublisher, lease);
    tools().queue(PublisherToolRoutes::settled(settlement(kReceipt, "900", "USDC")));
    ASSERT_TRUE(start(tool_call(tool_url(), handle_id, "{}")).resolved());
    EXPECT_EQ(spend_used(lease), 900u);
    // Reads a single value, which works because this test leaves exactly one receipt. The profile
    // is the one named in the request.
    EXPECT_EQ(gate_text("SELECT IFNULL(profile_id, '-') FROM gateway_settlement_receipts"), kProfile);
}

TEST_F(PublisherDispatchTest, ARefusedCompletionIsLoggedAndTheReplyStands) {
    // Created before the first dispatch, so the error logged during the second one is captured.
    tavro::test::LogCapture logs;
    // The receipt belongs to another dispatch.
    auto const lease = grant_lease();
    // Its arguments differ from those of the second handle, so the two are separate dispatches
    // although tool and lease are the same. The first call takes ownership of the receipt.
    auto const other = mint(json{{"n", 1}}, kTool, kPublisher, lease);
    tools().queue(PublisherToolRoutes::settled(settlement(kReceipt, "900", "USDC")));
    ASSERT_TRUE(start(tool_call(tool_url(), other, R"({"n":1})")).resolved());
    auto const handle_id = mint(json::object(), kTool, kPublisher, lease);
    // The same receipt id again, this time in the reply to a different dispatch. The gate must
    // refuse to complete it.
    tools().queue(PublisherToolRoutes::settled(settlement(kReceipt, "900", "USDC")));
    auto answer = start(tool_call(tool_url(), handle_id, "{}"));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The vendor has already done the work by then, so the page still gets the 200 and the failed
    // bookkeeping shows up in the log alone.
    EXPECT_EQ(answer.value()["status"], 200);
    EXPECT_THAT(logs.lines(), testing::Contains("ERROR [gateway-http] Failed to complete gateway dispatch: Settlement "
                                                "receipt does not match this gateway dispatch."));
    EXPECT_EQ(handle_uses(handle_id), "0") << "kept, as the failed completion rolled back";
    // Still 900 and not 1,800: the refused completion must not charge the lease a second time.
    EXPECT_EQ(spend_used(lease), 900u);
}

// ---- The path rule alone ----

TEST(PublisherPath, DecodesSlugAndToolOfTheExactPath) {
    // The slug decodes to "my pub" and the tool to "café", whose last letter is the two bytes C3
    // A9. The target holds these decoded names because handles are minted for decoded names.
    auto const path = gateway::classify_publisher_path("/publishers/my%20pub/_mcp/tools/caf%C3%A9");
    EXPECT_EQ(path.kind, gateway::PublisherPathKind::Tool);
    EXPECT_EQ(path.target, (gateway::PublisherTarget{"my pub", "caf\xC3\xA9"}));
    // The listing path without a trailing slash is an ordinary path and is sent without a handle
    // check. With the slash it has an empty tool name and becomes a near miss, which is refused.
    EXPECT_EQ(gateway::classify_publisher_path("/publishers/acme/_mcp/tools").kind,
              gateway::PublisherPathKind::NotPublisherTool);
    EXPECT_EQ(gateway::classify_publisher_path("/publishers/acme/_mcp/tools/").kind,
              gateway::PublisherPathKind::NearMiss);
}

TEST(PublisherPath, ADecodedDotSegmentAsANameIsANearMiss) {
    // A normalising router resolves them: the handle would be checked for a tool the call never reaches.
    for (std::string_view path :
         {"/publishers/%2E/_mcp/tools/search", "/publishers/%2e%2e/_mcp/tools/search",
          "/publishers/acme/_mcp/tools/%2e%2e", "/publishers/acme/_mcp/tools/%2e", "/publishers/%2e/_mcp/tools"}) {
        EXPECT_EQ(gateway::classify_publisher_path(path).kind, gateway::PublisherPathKind::NearMiss) << path;
    }
    // The "." segment is dropped, so _mcp moves to the place of the slug. This is the path a
    // normalising router would see, and it names no publisher.
    EXPECT_EQ(gateway::router_segments("/publishers/%2E/_mcp/tools/search"),
              (std::vector<std::string>{"publishers", "_mcp", "tools", "search"}));
}

}  // namespace
}  // namespace publisher_dispatch_tests
