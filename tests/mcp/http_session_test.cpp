// The HTTP MCP session's own exchanges against a loopback stand-in: the closing DELETE of a server
// that never answers it is dropped after the session's request limit.
#include "mcp/http_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "support/must.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::mcp {
namespace {

using nlohmann::json;
using support::RecordedRequest;
using support::Reply;

// initialize answered with a session id, the initialized notification accepted.
Reply initialize_or_accept(RecordedRequest const& request) {
    auto const message = json::parse(request.body);
    if (message.value("method", "") != "initialize") return Reply::text(202, "");
    json const answer = {{"jsonrpc", "2.0"},
                         {"id", message.at("id")},
                         {"result", {{"protocolVersion", kHttpProtocolVersion}, {"capabilities", json::object()}}}};
    return Reply::json(200, answer.dump(), {{"Mcp-Session-Id", "session-1"}});
}

TEST(HttpMcpSessionEnd, AClosingDeleteNobodyAnswersIsDroppedAfterTheRequestLimit) {
    auto server = support::StandInServer::start();
    server->on("POST", "/mcp", initialize_or_accept);
    server->on("DELETE", "/mcp", Reply::hold());
    auto runtime = test::must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    std::shared_ptr<http::HttpClient> client = test::must(http::HttpClient::create(runtime->executor()));

    auto opening =
        boost::asio::co_spawn(runtime->executor(),
                              HttpMcpSession::open(runtime->executor(), HttpSessionClient{client, {}},
                                                   server->url("/mcp"), "stalled", std::chrono::milliseconds(300)),
                              boost::asio::use_future);
    auto session = test::must(opening.get());
    EXPECT_EQ(session->session_id(), "session-1");
    session.reset();

    ASSERT_TRUE(server->wait_for_requests(3));
    EXPECT_EQ(server->requests().back().method, "DELETE");
    EXPECT_EQ(server->requests().back().header("Mcp-Session-Id"), "session-1");
    // The client lets the held transfer go on its own, long before the stand-in's 10 s.
    EXPECT_TRUE(server->wait_for_disconnects(1)) << "the DELETE is still waiting";
    runtime->stop();
}

}  // namespace
}  // namespace tavro::mcp
