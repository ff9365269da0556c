#include "agents/provider_runtime_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agents/runtime_fixture.hpp"
#include "agents/runtime_socket.hpp"
#include "core/channel.hpp"
#include "orchestrator/types.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::agents {
namespace {

using json = nlohmann::json;
using test::must;
using test_support::RuntimeClientTest;

struct worker_ExecuteOutcome {
    Result<void> result;
    std::vector<std::string> events;  // each event's JSON text
};

// Runs the turn to its end first and reads the events afterwards. Nothing empties the channel
// meanwhile, so a turn's events have to fit in its 256 places; the cases here produce three at
// most. A failed turn still returns the events sent before the failure.
boost::asio::awaitable<worker_ExecuteOutcome> worker_execute_and_collect(std::shared_ptr<orchestrator::Worker> worker,
                                                                         std::string prompt, std::string skills) {
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(256);
    orchestrator::WorkerTask task;
    task.prompt = std::move(prompt);
    task.skill_content = std::move(skills);
    // The sender is moved on into the task and no copy stays here. The loop below stops only at an
    // empty receive, so a sender kept alive in this function could leave it waiting.
    task.events = std::move(sender);
    auto executing = worker->execute(std::move(task));
    auto result = co_await std::move(executing);
    worker_ExecuteOutcome outcome{.result = std::move(result), .events = {}};
    while (true) {
        auto receiving = receiver.receive();
        auto event = co_await std::move(receiving);
        if (!event) break;
        outcome.events.push_back(orchestrator::to_ordered_json(*event).dump());
    }
    co_return outcome;
}

// Opens a session over a socket of its own, which goes away when this coroutine ends. The worker
// is later given just the session id, so the session has to outlast this socket. A failed
// connection is returned as the error and no spawn request is sent.
boost::asio::awaitable<Result<json>> worker_spawn_session(AppHandle app, ProviderRuntimeState* state, json params) {
    auto connecting = connect_authenticated_provider_socket(app, *state);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto spawning = provider_request(*socket, kSpawnRequestId, "provider_spawn", std::move(params));
    auto spawned = co_await std::move(spawning);
    co_return spawned;
}

std::string worker_event_text(orchestrator::WorkerEvent event) { return orchestrator::to_ordered_json(event).dump(); }
std::string const worker_kComplete = worker_event_text(orchestrator::CompleteEvent{});

// Without an "id" member the message is a JSON-RPC notification, so it cannot be taken for the
// answer to a request.
json worker_notification(std::string method, json params) {
    return {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}
// Both arguments are json rather than strings so that a case can send the wrong type, such as
// session 7 or text 5.
json worker_chunk(json session, json text) {
    return worker_notification("provider://message-chunk", {{"sessionId", session}, {"text", text}});
}
json const worker_kPromptComplete = worker_notification("provider://prompt-complete", {{"sessionId", "s"}});
// "$id" takes the place of the request's id, which is 2 for the prompts recorded below. A frame
// with a fixed id of 3 is used there as an answer that must not end the turn.
json const worker_kPromptAnswer = {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", {{"stopReason", "end_turn"}}}};

TEST_F(RuntimeClientTest, AWorkerTurnOnTheRealRuntimeStreamsAndCompletesOnce) {
    auto lm_studio = support::StandInServer::start();
    // The routes are set before the session is spawned, because the spawn parameters already carry
    // this server's origin.
    lm_studio->on("GET", "/v1/models", support::Reply::json(200, R"({"data":[{"id":"m"}]})"));
    lm_studio->on(
        "POST", "/v1/chat/completions",
        support::Reply::text(200,
                             "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
                             "data: [DONE]\n\n",
                             {{"Content-Type", "text/event-stream"}}));
    use_real_runtime();
    // The session "s1" must exist before the worker prompts it; must ends the test here if the
    // spawn fails.
    must(run(worker_spawn_session(app, state.get(),
                                  {{"agentType", "lmstudio"},
                                   {"localSessionId", "s1"},
                                   {"cwd", data.root().string()},
                                   {"lmStudioBaseUrl", lm_studio->origin()}})));

    auto worker = std::make_shared<ProviderRuntimeWorker>(app, "s1");
    auto outcome = run(worker_execute_and_collect(worker, "say hello", "be brief"));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    // The two streamed deltas stay two content events and are not joined to "Hello". The finish
    // reason and the [DONE] line together still give a single complete event.
    EXPECT_EQ(outcome.events, (std::vector<std::string>{worker_event_text(orchestrator::ContentEvent{.text = "Hel"}),
                                                        worker_event_text(orchestrator::ContentEvent{.text = "lo"}),
                                                        worker_kComplete}));
    auto const chats = lm_studio->requests();
    ASSERT_FALSE(chats.empty());
    // The body is searched as raw JSON, where a line break is the two characters \n, hence the
    // doubled backslashes. The match shows the skill text following the prompt after one blank
    // line.
    EXPECT_NE(chats.back().body.find("say hello\\n\\nbe brief"), std::string::npos) << chats.back().body;
}

// One scripted turn: the frames played in reply to the prompt, then the events and the error
// expected from it. The name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct ScriptedTurnCase {
    char const* name;
    std::vector<json> prompt_frames;
    std::vector<std::string> events;
    std::string error;  // empty: success
};

class ScriptedTurnTest : public RuntimeClientTest, public testing::WithParamInterface<ScriptedTurnCase> {};

TEST_P(ScriptedTurnTest, Execute) {
    use_scripted_runtime({{"provider_prompt", GetParam().prompt_frames}});
    auto worker = std::make_shared<ProviderRuntimeWorker>(app, "s");
    // The skill text is three spaces. Blank text counts as none, which is why the recorded request
    // below has a null context.
    auto outcome = run(worker_execute_and_collect(worker, "p", "   "));
    if (GetParam().error.empty()) {
        EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    } else {
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error().message, GetParam().error);
    }
    // Checked for failed turns too, since events sent before the error must still arrive.
    EXPECT_EQ(outcome.events, GetParam().events);
    auto const requests = recorded_requests();
    // Exactly two requests also means that the prompt is not sent again after a refusal or a
    // closed socket. The assertion stops the test before index 1 could be read out of range.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], json::parse(R"({"jsonrpc":"2.0","id":2,"method":"provider_prompt",
        "params":{"sessionId":"s","prompt":"p","context":null}})"));
}

// The complete notification and the answer both mark the end, yet together they give one complete
// event, and the answer alone gives one as well. A refusal after the notification adds an error
// event and fails the turn. In the fourth case six frames are passed over: empty text, numeric
// text, another session, a numeric session, a permission request and an answer with id 3; only
// "yes" and the real answer count. When the socket closes early, "a" is kept, no complete event
// follows, and the error is found in the result alone.
INSTANTIATE_TEST_SUITE_P(
    Worker, ScriptedTurnTest,
    testing::Values(
        ScriptedTurnCase{
            "CompleteThenAnswerIsOneComplete", {worker_kPromptComplete, worker_kPromptAnswer}, {worker_kComplete}, ""},
        ScriptedTurnCase{"AnswerAloneIsOneComplete", {worker_kPromptAnswer}, {worker_kComplete}, ""},
        ScriptedTurnCase{"CompleteThenRefusal",
                         {worker_kPromptComplete, {{"id", "$id"}, {"error", {{"message", "agent died"}}}}},
                         {worker_kComplete, worker_event_text(orchestrator::ErrorEvent{.message = "agent died"})},
                         "agent died"},
        ScriptedTurnCase{"OnlyThisSessionsUsableNotificationsCount",
                         {worker_chunk("s", ""),
                          worker_chunk("s", 5),
                          worker_chunk("other", "x"),
                          worker_chunk(7, "x"),
                          worker_notification("provider://permission-request", {{"sessionId", "s"}}),
                          {{"id", 3}, {"result", 1}},
                          worker_chunk("s", "yes"),
                          worker_kPromptAnswer},
                         {worker_event_text(orchestrator::ContentEvent{.text = "yes"}), worker_kComplete},
                         ""},
        ScriptedTurnCase{"ClosedBeforeTheAnswer",
                         {worker_chunk("s", "a"), {{"$close", true}}},
                         {worker_event_text(orchestrator::ContentEvent{.text = "a"})},
                         "Provider runtime socket closed before prompt completed."}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(RuntimeClientTest, WithoutASessionNothingIsStarted) {
    use_real_runtime();
    auto worker = std::make_shared<ProviderRuntimeWorker>(app, std::nullopt);
    auto outcome = run(worker_execute_and_collect(worker, "p", ""));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message, "No active local provider session");
    auto cancelled = run(worker->cancel());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, "No active local provider session");
    // A pid of 0 shows that neither call launched the runtime child: the missing session is
    // noticed before any connection is made.
    EXPECT_EQ(state->active_pid(), 0u);
    EXPECT_TRUE(outcome.events.empty());
}

TEST_F(RuntimeClientTest, CancelAsksForTheSessionAndPassesARefusalOn) {
    use_scripted_runtime({{"provider_cancel", {{{"id", "$id"}, {"error", {{"message", "not running"}}}}}}});
    auto worker = std::make_shared<ProviderRuntimeWorker>(app, "s");
    auto cancelled = run(worker->cancel());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, "not running");
    auto const requests = recorded_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The id is 3 although this is the second request recorded, while a prompt in the same
    // position has 2. The ids go by the kind of request, not by a running count.
    EXPECT_EQ(requests[1], json::parse(R"({"jsonrpc":"2.0","id":3,"method":"provider_cancel",
        "params":{"sessionId":"s"}})"));
}

TEST_F(RuntimeClientTest, CreateWorkerBuildsTheLocalAgentForTheActiveSession) {
    use_scripted_runtime({{"provider_prompt", {worker_kPromptAnswer}}});
    // Registration has to come before create_worker, which finds the local agent through the
    // application's states.
    must(register_local_agent_worker(states));
    orchestrator::RoutingDecision routing;
    routing.worker_type = orchestrator::WorkerType::LocalAgent;
    orchestrator::UserCapabilities capabilities;
    capabilities.active_agent_session_id = "s";
    auto worker = must(orchestrator::create_worker(routing, app, capabilities));
    EXPECT_EQ(worker->id(), "local_provider_agent");
    auto outcome = run(worker_execute_and_collect(worker, "p", "skill text "));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    // Text that is not blank goes out untrimmed: the trailing space is still there, wrapped in a
    // list with one text block.
    EXPECT_EQ(recorded_requests().at(1)["params"]["context"], json::parse(R"([{"type":"text","text":"skill text "}])"));
}

// The parameters are kept as JSON text and parsed in the loop, so a row can hold any type in any
// field.
struct worker_MappingCase {
    char const* method;
    char const* params;
    std::string event;  // empty: none
};

// Needs no runtime, since the mapping depends on the method and parameters alone. No row has a
// session id: choosing the right session is left to the worker's turn.
TEST(ProviderEventMapping, Table) {
    // Wrongly typed fields fall back instead of failing. The string "true" does not make a
    // thought, a numeric result becomes empty content, and an error that is an object gets the
    // default message, while an empty error string is kept. A tool call with a numeric id gives no
    // event, but a diff merely loses its id. Arguments are written out again as compact JSON, so
    // {"a": 1} loses its space and the string x gains quotes. A tool result is an error if it has
    // an "error" key, even a null one, or a status like "HAS FAILED", whatever the case.
    std::vector<worker_MappingCase> const cases = {
        {"provider://message-chunk", R"({"text":"t","isThought":true})",
         worker_event_text(orchestrator::ThinkingEvent{.text = "t"})},
        {"provider://message-chunk", R"({"text":"t","isThought":"true"})",
         worker_event_text(orchestrator::ContentEvent{.text = "t"})},
        {"provider://tool-call", R"({"toolCallId":"c"})",
         worker_event_text(orchestrator::ToolCallEvent{
             .tool_call_id = "c", .name = "tool", .arguments = "{}", .title = "Tool call"})},
        {"provider://tool-call", R"({"toolCallId":"c","kind":"read","title":"Read","parameters":{"a": 1}})",
         worker_event_text(orchestrator::ToolCallEvent{
             .tool_call_id = "c", .name = "read", .arguments = R"({"a":1})", .title = "Read"})},
        {"provider://tool-call", R"({"toolCallId":"c","parameters":"x"})",
         worker_event_text(orchestrator::ToolCallEvent{
             .tool_call_id = "c", .name = "tool", .arguments = "\"x\"", .title = "Tool call"})},
        {"provider://tool-call", R"({"toolCallId":4})", ""},
        {"provider://tool-result", R"({"toolCallId":"c","error":null})",
         worker_event_text(orchestrator::ToolResultEvent{.tool_call_id = "c", .content = "", .is_error = true})},
        {"provider://tool-result", R"({"toolCallId":"c","status":"HAS FAILED","result":"r"})",
         worker_event_text(orchestrator::ToolResultEvent{.tool_call_id = "c", .content = "r", .is_error = true})},
        {"provider://tool-result", R"({"toolCallId":"c","status":"Done","result":3})",
         worker_event_text(orchestrator::ToolResultEvent{.tool_call_id = "c", .content = "", .is_error = false})},
        {"provider://diff", R"({"path":"a.txt","newText":"n","toolCallId":"c"})",
         worker_event_text(
             orchestrator::DiffEvent{.path = "a.txt", .old_text = "", .new_text = "n", .tool_call_id = "c"})},
        {"provider://diff", R"({"path":"a.txt","toolCallId":1})",
         worker_event_text(
             orchestrator::DiffEvent{.path = "a.txt", .old_text = "", .new_text = "", .tool_call_id = std::nullopt})},
        {"provider://error", R"({"error":""})", worker_event_text(orchestrator::ErrorEvent{.message = ""})},
        {"provider://error", R"({"error":{}})",
         worker_event_text(orchestrator::ErrorEvent{.message = "Local provider runtime error."})},
        {"provider://prompt-complete", "{}", worker_kComplete},
        {"provider://permission-request", R"({"toolCallId":"c"})", ""},
    };
    for (auto const& item : cases) {
        auto event = map_provider_event(item.method, json::parse(item.params));
        // No event is compared as an empty string, which no serialised event can equal. The method
        // and parameters are printed because all rows share one test, and a mismatch does not stop
        // the later rows.
        EXPECT_EQ(event ? worker_event_text(*event) : std::string(), item.event) << item.method << " " << item.params;
    }
}

}  // namespace
}  // namespace tavro::agents
