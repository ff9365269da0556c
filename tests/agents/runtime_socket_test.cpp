/*
 * Sends single requests through the provider runtime's WebSocket client and checks the value or
 * error text that comes back. Three coroutines do the talking and differ in how they reach the
 * runtime: through the app's state, with a bare socket, or with a config the test supplies. The
 * fixture's run() drives each of them to its Result. The other end is either the real runtime or a
 * scripted one, whose script maps a method name to the frames sent in answer. The last test
 * compares reply ids without a socket.
 */
#include "agents/runtime_socket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/runtime_fixture.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::agents {
namespace {

using json = nlohmann::json;
using test::must;
using test_support::RuntimeClientTest;

// Takes the whole path an app request takes: connect and authenticate through the state, then ask
// for the sessions. The state is held by pointer and must outlive the run. Each awaitable is
// move-only and does nothing until awaited, hence the std::move at each co_await.
boost::asio::awaitable<Result<json>> socket_list_sessions_on_new_socket(AppHandle app, ProviderRuntimeState* state) {
    auto connecting = connect_authenticated_provider_socket(app, *state);
    auto socket = co_await std::move(connecting);
    // The connect error is handed on untouched, so tests can compare its text exactly.
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto requesting = provider_request(*socket, kListSessionsRequestId, "provider_list_sessions", json::object());
    auto listed = co_await std::move(requesting);
    co_return listed;
}

// Skips authentication: the request is the first thing sent on the socket. Url and method are
// taken by value because the coroutine frame must own them while it is suspended.
boost::asio::awaitable<Result<json>> socket_request_without_auth(std::string url, std::string method) {
    auto opening = RuntimeSocket::open(std::move(url));
    auto socket = co_await std::move(opening);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto requesting = provider_request(*socket, kListSessionsRequestId, std::move(method), json::object());
    auto answered = co_await std::move(requesting);
    co_return answered;
}

// Needs neither app nor state, just a config. A test can therefore change the token or point at a
// dead port and see what the connection makes of it.
boost::asio::awaitable<Result<json>> socket_request_with_token(ProviderRuntimeConfig config, std::string method) {
    auto connecting = connect_provider_socket(std::move(config));
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto requesting = provider_request(*socket, kListSessionsRequestId, std::move(method), json::object());
    auto answered = co_await std::move(requesting);
    co_return answered;
}

TEST_F(RuntimeClientTest, TheRealRuntimeAuthenticatesListsAndRefuses) {
    use_real_runtime();
    EXPECT_EQ(must(run(socket_list_sessions_on_new_socket(app, state.get()))), json::array());
    // Copied after the request above has succeeded, so it holds the address and token of the
    // runtime now running. The requests below reach that same runtime directly.
    auto const config = *state->last_config_for_testing();

    // With the right token the request gets past authentication, so the refusal is about the
    // method, and its text names it.
    auto unknown = run(socket_request_with_token(config, "provider_fly"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().message.find("provider_fly"), std::string::npos) << unknown.error().message;

    auto before_auth = run(socket_request_without_auth(config.ws_base_url, "provider_list_sessions"));
    ASSERT_FALSE(before_auth.has_value());
    EXPECT_NE(before_auth.error().message.find("before auth"), std::string::npos) << before_auth.error().message;

    // The runtime's refusal comes back as it was sent, without a prefix of ours.
    auto wrong = config;
    wrong.token = std::string(64, '0');
    auto refused = run(socket_request_with_token(wrong, "provider_list_sessions"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Invalid provider runtime token");
}

TEST_F(RuntimeClientTest, NothingListeningIsAConnectFailure) {
    // No process listens on this port, so the attempt fails before the token matters. Just the
    // prefix is compared, because the rest of the text describes the underlying connection error.
    auto config = build_provider_runtime_config("127.0.0.1", support::closed_loopback_port(), "t");
    auto refused = run(socket_request_with_token(config, "provider_list_sessions"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("Failed to connect to provider runtime: "))
        << refused.error().message;
}

// One script and the outcome it must lead to. An empty optional means the request must fail with
// the given prefix; a json() in it is a real value, so that row expects success with null. The
// prefix is not looked at when a result is set.
struct ScriptedReplyCase {
    char const* name;
    json script;
    std::optional<json> result;  // the request's value, or
    std::string error_prefix;    // the start of its error text
};

// The fixture is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ScriptedReplyTest : public RuntimeClientTest, public testing::WithParamInterface<ScriptedReplyCase> {};

// Adds the envelope to a body holding a result, an error or nothing. An id of "$id" is filled in
// by the scripted runtime with the id of the request it answers; another value, such as 4, is sent
// as it is and matches no request here.
json socket_reply_frame(json id, json body) {
    json frame = std::move(body);
    frame["jsonrpc"] = "2.0";
    frame["id"] = std::move(id);
    return frame;
}

// Carries a method and no id, so the client must pass over it while waiting for its reply.
json const socket_kNotification = {
    {"jsonrpc", "2.0"}, {"method", "provider://message-chunk"}, {"params", {{"sessionId", "s"}, {"text", "hi"}}}};
// An instruction to the scripted runtime to close the socket at this point, not a frame to send.
json const socket_kClose = {{"$close", true}};

// Authentication and request run in one go, so a refusal at either step lands in the same outcome.
// The script has to be in place before the run connects.
TEST_P(ScriptedReplyTest, OneRequest) {
    use_scripted_runtime(GetParam().script);
    auto outcome = run(socket_list_sessions_on_new_socket(app, state.get()));
    if (GetParam().result) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(*outcome, *GetParam().result);
    } else {
        ASSERT_FALSE(outcome.has_value()) << outcome->dump();
        EXPECT_TRUE(outcome.error().message.starts_with(GetParam().error_prefix)) << outcome.error().message;
    }
}

// Frames are sent in list order, and a script without "auth" still authenticates. In the
// notification row the client skips the message without an id, then the reply with id 4, and takes
// [2] from the third frame. A binary frame is skipped too, but a text frame that is not JSON ends
// the wait even though a good reply follows it. An error counts as a failure when it has a
// message; without one the result beside it, 3, is returned.
INSTANTIATE_TEST_SUITE_P(
    RuntimeSocket, ScriptedReplyTest,
    testing::Values(
        ScriptedReplyCase{"AuthErrorWithoutMessageAuthenticates",
                          {{"auth", {socket_reply_frame("$id", {{"error", {{"code", 1}}}})}},
                           {"provider_list_sessions", {socket_reply_frame("$id", {{"result", json::array({1})}})}}},
                          json::array({1}),
                          ""},
        ScriptedReplyCase{"AuthRefusalIsPassedOnUnchanged",
                          {{"auth", {socket_reply_frame("$id", {{"error", {{"code", 1}, {"message", "go away"}}}})}}},
                          std::nullopt,
                          "go away"},
        ScriptedReplyCase{"NotificationsBeforeTheReplyAreSkipped",
                          {{"provider_list_sessions",
                            {socket_kNotification, socket_reply_frame(4, {{"result", 0}}),
                             socket_reply_frame("$id", {{"result", json::array({2})}})}}},
                          json::array({2}),
                          ""},
        ScriptedReplyCase{"AReplyWithoutResultIsNull",
                          {{"provider_list_sessions", {socket_reply_frame("$id", json::object())}}},
                          json(),
                          ""},
        ScriptedReplyCase{
            "AnErrorWithoutMessageIsASuccess",
            {{"provider_list_sessions", {socket_reply_frame("$id", {{"error", {{"code", 2}}}, {"result", 3}})}}},
            json(3),
            ""},
        ScriptedReplyCase{"AStringIdIsNoReply",
                          {{"provider_list_sessions", {socket_reply_frame("9", {{"result", 1}}), socket_kClose}}},
                          std::nullopt,
                          "Provider runtime socket closed before response."},
        // As raw text: the stand-in's JSON.stringify would write 9.0 as 9.
        ScriptedReplyCase{
            "AFloatIdIsNoReply",
            {{"provider_list_sessions", {{{"$raw", R"({"jsonrpc":"2.0","id":9.0,"result":1})"}}, socket_kClose}}},
            std::nullopt,
            "Provider runtime socket closed before response."},
        ScriptedReplyCase{
            "AnErrorMessageFailsWithIt",
            {{"provider_list_sessions", {socket_reply_frame("$id", {{"error", {{"message", "no such"}}}})}}},
            std::nullopt,
            "no such"},
        ScriptedReplyCase{
            "ANonJsonFrameEndsTheWait",
            {{"provider_list_sessions", {{{"$raw", "not json"}}, socket_reply_frame("$id", {{"result", 1}})}}},
            std::nullopt,
            "Invalid provider runtime payload: "},
        // The strict reader: a repeated member, at any depth, is refused rather than read last-wins.
        ScriptedReplyCase{
            "ARepeatedResultIsRefused",
            {{"provider_list_sessions", {{{"$raw", R"({"jsonrpc":"2.0","id":9,"result":[1],"result":[2]})"}}}}},
            std::nullopt,
            "Invalid provider runtime payload: duplicate field `result`"},
        ScriptedReplyCase{"ARepeatedIdIsRefused",
                          {{"provider_list_sessions",
                            {{{"$raw", R"({"jsonrpc":"2.0","id":4,"id":9,"result":1})"}},
                             socket_reply_frame("$id", {{"result", 2}})}}},
                          std::nullopt,
                          "Invalid provider runtime payload: duplicate field `id`"},
        ScriptedReplyCase{
            "ARepeatedNestedMemberIsRefused",
            {{"provider_list_sessions", {{{"$raw", R"({"jsonrpc":"2.0","id":9,"result":[{"a":1,"a":2}]})"}}}}},
            std::nullopt,
            "Invalid provider runtime payload: duplicate field `a`"},
        ScriptedReplyCase{"ABinaryFrameIsSkipped",
                          {{"provider_list_sessions",
                            {{{"$binary", "{\"id\":9,\"result\":0}"}}, socket_reply_frame("$id", {{"result", 5}})}}},
                          json(5),
                          ""},
        ScriptedReplyCase{"ACloseWhileWaiting",
                          {{"provider_list_sessions", {socket_kClose}}},
                          std::nullopt,
                          "Provider runtime socket closed before response."}),
    [](auto const& info) { return std::string(info.param.name); });

// A reply of exactly the frame cap is read; one byte more ends the wait with the client's error.
std::string const socket_kCapHead = R"({"jsonrpc":"2.0","id":9,"result":")";
// The text around the padding spells out id 9, as the raw rows above do. It has to equal
// kListSessionsRequestId, or the frame would not count as the reply.
std::string const socket_kCapTail = R"("})";
std::string socket_frame_of(std::size_t size) {
    // Head and tail take 34 and 2 bytes, so a size of 100 gives 64 x's. The size must be at least
    // 36, because the unsigned subtraction would wrap below that.
    return socket_kCapHead + std::string(size - socket_kCapHead.size() - socket_kCapTail.size(), 'x') + socket_kCapTail;
}

TEST_F(RuntimeClientTest, AFrameAtTheCapIsRead) {
    // Sent as raw text, so the frame has exactly the computed number of bytes. The cap covers the
    // whole frame, envelope included, not just the result.
    use_scripted_runtime({{"provider_list_sessions", {{{"$raw", socket_frame_of(kMaxRuntimeFrameBytes)}}}}});
    auto const at_cap = run(socket_list_sessions_on_new_socket(app, state.get()));
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
    // The length of the string shows that the padding arrived in full and was not cut.
    EXPECT_EQ(at_cap->get_ref<std::string const&>().size(),
              kMaxRuntimeFrameBytes - socket_kCapHead.size() - socket_kCapTail.size());
}

TEST_F(RuntimeClientTest, AFramePastTheCapIsARefusedRead) {
    use_scripted_runtime({{"provider_list_sessions", {{{"$raw", socket_frame_of(kMaxRuntimeFrameBytes + 1)}}}}});
    auto const past = run(socket_list_sessions_on_new_socket(app, state.get()));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message,
              "Provider runtime socket error: The WebSocket message exceeded the locally configured limit");
}

// An id matches when it is an integer of the same value; the text "2" and the float 2.0 do not.
// 18446744073709551615 is 2^64 - 1, which would turn into -1 in a plain cast to a signed 64-bit
// integer, so it must be ruled out before comparing. An array has no id member and has to give
// false, not throw.
TEST(RuntimeSocketReplies, IdsCompareAsSignedIntegers) {
    EXPECT_TRUE(is_reply_to(json::parse(R"({"id":2})"), 2));
    EXPECT_FALSE(is_reply_to(json::parse(R"({"id":"2"})"), 2));
    EXPECT_FALSE(is_reply_to(json::parse(R"({"id":2.0})"), 2));
    EXPECT_FALSE(is_reply_to(json::parse(R"({"id":18446744073709551615})"), -1));
    EXPECT_TRUE(is_reply_to(json::parse(R"({"id":-1})"), -1));
    EXPECT_FALSE(is_reply_to(json::parse("[2]"), 2));
}

}  // namespace
}  // namespace tavro::agents
