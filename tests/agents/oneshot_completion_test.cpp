#include "agents/oneshot_completion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agents/runtime_fixture.hpp"
#include "agents/runtime_socket.hpp"
#include "auth/auth.hpp"
#include "credentials/credential_store.hpp"
#include "profiles/profile_ownership.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::agents {
namespace {

using json = nlohmann::json;
using test::must;
using test_support::RuntimeClientTest;

std::string oneshot_sse(std::vector<json> const& deltas) {
    std::string body;
    for (auto const& delta : deltas)
        body += "data: " + json{{"choices", json::array({{{"delta", delta}}})}}.dump() + "\n\n";
    return body + "data: [DONE]\n\n";
}

boost::asio::awaitable<Result<json>> oneshot_list_sessions(AppHandle app, ProviderRuntimeState* state) {
    auto connecting = connect_authenticated_provider_socket(app, *state);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    auto listing = provider_request(*socket, kListSessionsRequestId, "provider_list_sessions", json::object());
    auto listed = co_await std::move(listing);
    co_return listed;
}

class OneshotTest : public RuntimeClientTest {
protected:
    test::StepBudget keyring_budget;
    Result<std::string> complete(OneshotRequest request, OneshotTimings timings = {}) {
        return run(complete_oneshot(app, std::move(request), timings));
    }
    // The page's settings object, kept as JSON text under "app".
    void set_app_settings(json value) {
        auto store = must(stores.open(kSettingsStore));
        store->set("app", std::move(value));
    }
};

TEST_F(OneshotTest, LmStudioAnswersWithTheStoredKeyAndTheSessionIsGone) {
    auto lm_studio = support::StandInServer::start();
    lm_studio->on("GET", "/v1/models", support::Reply::json(200, R"({"data":[{"id":"m"}]})"));
    std::atomic<int> chats{0};
    lm_studio->on("POST", "/v1/chat/completions", [&chats](support::RecordedRequest const&) {
        auto const body =
            chats++ == 0
                ? oneshot_sse({{{"reasoning_content", "hmm"}}, {{"content", "Hel"}}, {{"content", "lo"}}})
                : oneshot_sse({{{"tool_calls", json::array({{{"id", "c1"}, {"function", {{"name", "ls"}}}}})}}});
        return support::Reply::text(200, body, {{"Content-Type", "text/event-stream"}});
    });
    must(states.put(std::make_shared<CredentialStoreState>(std::make_shared<test::FakeKeyring>(keyring_budget))));
    // Profile ids are UUIDs; the keyring refuses anything else.
    std::string const profile = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
    must(stores.open(kSettingsStore))->set(std::string(profiles::kActiveProfileKey), profile);
    must(auth::store_provider_key_command(app, profile, "lmstudio", "lm-key"));
    set_app_settings(json{{"lmStudioBaseUrl", " " + lm_studio->origin() + " "}}.dump());
    use_real_runtime();

    auto answer = complete({.agent_type = "lmstudio", .model_id = "m", .system_prompt = "  be short ", .prompt = "hi"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "Hello");
    auto const sent = lm_studio->requests();
    auto const& chat = sent.back();
    EXPECT_EQ(chat.header("Authorization"), "Bearer lm-key");
    EXPECT_EQ(json::parse(chat.body)["messages"][0]["content"], "be short\n\nhi");
    EXPECT_EQ(json::parse(chat.body)["model"], "m");
    EXPECT_EQ(must(run(oneshot_list_sessions(app, state.get()))), json::array());

    auto refused =
        complete({.agent_type = "lmstudio", .model_id = std::nullopt, .system_prompt = std::nullopt, .prompt = "hi"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "provider one-shot attempted a tool call; toolless completion aborted");
    EXPECT_EQ(must(run(oneshot_list_sessions(app, state.get()))), json::array());
}

TEST_F(OneshotTest, BlankInputsStartNothing) {
    use_real_runtime();
    auto no_agent =
        complete({.agent_type = " ", .model_id = std::nullopt, .system_prompt = std::nullopt, .prompt = "p"});
    EXPECT_EQ(no_agent.error().message, "no provider agent selected for completion");
    auto no_prompt =
        complete({.agent_type = "codex", .model_id = std::nullopt, .system_prompt = std::nullopt, .prompt = "\n "});
    EXPECT_EQ(no_prompt.error().message, "completion prompt is empty");
    EXPECT_EQ(state->active_pid(), 0u);
}

json oneshot_answer_frame(json result) { return {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", std::move(result)}}; }
json oneshot_note(std::string method, json params) {
    params["sessionId"] = params.value("sessionId", json("$sid"));
    return {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

std::vector<std::string> oneshot_methods_of(std::vector<json> const& requests) {
    std::vector<std::string> methods;
    for (auto const& request : requests)
        methods.push_back(request["method"]);
    return methods;
}

TEST_F(OneshotTest, CodexGetsAskAndASetModelButNoInitialModel) {
    use_scripted_runtime(
        {{"provider_spawn", {oneshot_answer_frame({{"id", "$sid"}})}},
         {"provider_set_permission_mode", {oneshot_answer_frame({})}},
         {"provider_set_session_model", {{{"id", "$id"}, {"error", {{"message", "no model"}}}}}},
         {"provider_prompt",
          {oneshot_note("provider://message-chunk", {{"text", "x"}, {"isThought", true}}),
           oneshot_note("provider://message-chunk", {{"text", "a"}}),
           oneshot_note("provider://prompt-complete", json::object()),
           oneshot_note("provider://message-chunk", {{"text", "b"}}),
           oneshot_note("provider://tool-call", {{"sessionId", "someone-else"}}), oneshot_answer_frame({})}},
         {"provider_terminate", {oneshot_answer_frame({})}}});
    auto answer = complete({.agent_type = "codex", .model_id = "m1", .system_prompt = " ", .prompt = " p"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "ab");
    auto const requests = recorded_requests();
    ASSERT_EQ(oneshot_methods_of(requests),
              (std::vector<std::string>{"auth", "provider_spawn", "provider_set_permission_mode",
                                        "provider_set_session_model", "provider_prompt", "provider_terminate"}));
    auto const& spawn = requests[1]["params"];
    std::string const session = spawn["localSessionId"];
    EXPECT_TRUE(session.starts_with("oneshot-")) << session;
    EXPECT_EQ(session.size(), std::string("oneshot-").size() + 36);
    EXPECT_FALSE(spawn.contains("initialModelId"));
    EXPECT_FALSE(spawn.contains("lmStudioBaseUrl"));
    EXPECT_EQ(spawn["sandboxMode"], "read-only");
    EXPECT_EQ(spawn["approvalPolicy"], "on-request");
    EXPECT_EQ(spawn["networkEnabled"], false);
    EXPECT_EQ(spawn["timeoutSecs"], 180);
    EXPECT_EQ(spawn["cwd"], (paths.cache_dir() / "provider-oneshot").string());
    EXPECT_TRUE(std::filesystem::is_directory(paths.cache_dir() / "provider-oneshot"));
    EXPECT_EQ(requests[2]["params"], json({{"sessionId", session}, {"mode", "ask"}}));
    EXPECT_EQ(requests[4]["params"], json({{"sessionId", session}, {"prompt", " p"}, {"context", nullptr}}));
    EXPECT_EQ(requests[5]["params"], json({{"sessionId", session}}));
    EXPECT_EQ(requests[5]["id"], 7);
}

// The answer stops growing at the limit, on a whole character, and nothing after the cut joins it
// (a one-byte piece would fit the byte left); the reply still comes and the session still ends.
TEST_F(OneshotTest, AnAnswerPastTheLimitIsCutOnAWholeCharacter) {
    // Frames have their own limit: the answer comes in several.
    std::size_t const third = kOneshotAnswerLimit / 3;
    std::string const last_part(kOneshotAnswerLimit - 1 - 2 * third, 'z');
    use_scripted_runtime({{"provider_spawn", {oneshot_answer_frame({{"id", "$sid"}})}},
                          {"provider_set_permission_mode", {oneshot_answer_frame({})}},
                          {"provider_prompt",
                           {oneshot_note("provider://message-chunk", {{"text", std::string(third, 'x')}}),
                            oneshot_note("provider://message-chunk", {{"text", std::string(third, 'y')}}),
                            oneshot_note("provider://message-chunk", {{"text", last_part}}),
                            oneshot_note("provider://message-chunk", {{"text", "\xC3\xA9 past"}}),
                            oneshot_note("provider://message-chunk", {{"text", "!"}}), oneshot_answer_frame({})}},
                          {"provider_terminate", {oneshot_answer_frame({})}}});
    auto answer =
        complete({.agent_type = "codex", .model_id = std::nullopt, .system_prompt = std::nullopt, .prompt = "p"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->size(), kOneshotAnswerLimit - 1);
    EXPECT_TRUE(*answer == std::string(third, 'x') + std::string(third, 'y') + last_part);
    EXPECT_EQ(oneshot_methods_of(recorded_requests()).back(), "provider_terminate");
}

TEST_F(OneshotTest, GeminiGetsPlanAndNoSetModelAndABlankAnswerIsAnError) {
    use_scripted_runtime(
        {{"provider_spawn", {oneshot_answer_frame({{"id", "$sid"}})}},
         {"provider_set_permission_mode", {oneshot_answer_frame({})}},
         {"provider_prompt", {oneshot_note("provider://message-chunk", {{"text", " \n"}}), oneshot_answer_frame({})}},
         {"provider_terminate", {oneshot_answer_frame({})}}});
    set_app_settings(json{{"lmStudioBaseUrl", "http://x"}});  // an object, not JSON text: ignored anyway
    auto answer = complete({.agent_type = "gemini", .model_id = "m1", .system_prompt = std::nullopt, .prompt = "p"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "provider one-shot returned no content");
    auto const requests = recorded_requests();
    ASSERT_EQ(oneshot_methods_of(requests),
              (std::vector<std::string>{"auth", "provider_spawn", "provider_set_permission_mode", "provider_prompt",
                                        "provider_terminate"}));
    EXPECT_EQ(requests[2]["params"]["mode"], "plan");
    EXPECT_FALSE(requests[1]["params"].contains("initialModelId"));
}

TEST_F(OneshotTest, ASessionHandedOutInsteadIsPromptedButNotTerminated) {
    use_scripted_runtime({{"provider_spawn", {oneshot_answer_frame({{"id", "serving-1"}})}},
                          {"provider_set_permission_mode", {oneshot_answer_frame({})}},
                          {"provider_set_session_model", {oneshot_answer_frame({})}},
                          {"provider_prompt",
                           {oneshot_note("provider://message-chunk", {{"sessionId", "serving-1"}, {"text", "t"}}),
                            oneshot_answer_frame({})}},
                          {"provider_terminate", {oneshot_answer_frame({})}}});
    test::LogCapture logs;
    auto answer =
        complete({.agent_type = "claude-code", .model_id = "m", .system_prompt = std::nullopt, .prompt = "p"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "t");
    auto const requests = recorded_requests();
    ASSERT_EQ(oneshot_methods_of(requests),
              (std::vector<std::string>{"auth", "provider_spawn", "provider_set_permission_mode",
                                        "provider_set_session_model", "provider_prompt"}));
    EXPECT_EQ(requests[1]["params"]["initialModelId"], "m");
    EXPECT_EQ(requests[3]["params"]["sessionId"], "serving-1");
    EXPECT_EQ(logs.lines_containing("non-ephemeral session id \"serving-1\"").size(), 1u);
}

TEST_F(OneshotTest, ATimedOutPromptStillTerminatesTheSession) {
    use_scripted_runtime({{"provider_spawn", {oneshot_answer_frame({{"id", "$sid"}})}},
                          {"provider_set_permission_mode", {oneshot_answer_frame({})}},
                          {"provider_prompt", json::array()},
                          {"provider_terminate", {oneshot_answer_frame({})}}});
    auto answer =
        complete({.agent_type = "codex", .model_id = std::nullopt, .system_prompt = std::nullopt, .prompt = "p"},
                 OneshotTimings{.prompt_limit = 1s, .release_limit = 10s});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "provider one-shot timed out after 1s; terminating the ephemeral session");
    auto const requests = recorded_requests();
    ASSERT_EQ(oneshot_methods_of(requests).back(), "provider_terminate");
    EXPECT_EQ(requests.back()["params"]["sessionId"], requests[1]["params"]["localSessionId"]);
}

TEST_F(OneshotTest, TheAgentListIsReadFromTheRuntime) {
    use_scripted_runtime(
        {{"provider_get_available_agents",
          {oneshot_answer_frame(json::parse(R"([{"type":"codex","available":true,"x":1},["gemini",false,true]])"))}}});
    auto agents = must(run(list_provider_agents(app)));
    EXPECT_EQ(agents,
              (std::vector<ProviderAgentStatus>{{.type = "codex", .available = true, .authenticated = false},
                                                {.type = "gemini", .available = false, .authenticated = true}}));
    EXPECT_EQ(recorded_requests().at(1), json::parse(R"({"jsonrpc":"2.0","id":4,
        "method":"provider_get_available_agents","params":{}})"));
}

TEST(ProviderAgentList, ReaderErrors) {
    struct Case {
        char const* list;
        char const* error;
    };
    for (auto const& item : std::vector<Case>{
             {R"([{"available":true}])", "Invalid provider agent list: missing field `type`"},
             {R"([{"type":"a"}])", "Invalid provider agent list: missing field `available`"},
             {R"([{"type":"a","available":"yes"}])",
              "Invalid provider agent list: invalid type: string \"yes\", expected a boolean"},
             {R"({"type":"a","available":true})",
              "Invalid provider agent list: invalid type: map, expected a sequence"},
         }) {
        auto read = read_provider_agent_list(json::parse(item.list));
        ASSERT_FALSE(read.has_value()) << item.list;
        EXPECT_EQ(read.error().message, item.error);
    }
}

TEST(OneshotPrompt, SystemPromptIsTrimmedOrLeftOut) {
    EXPECT_EQ(build_provider_prompt(std::nullopt, " p "), " p ");
    EXPECT_EQ(build_provider_prompt("   ", " p "), " p ");
    EXPECT_EQ(build_provider_prompt("  sys \n", " p "), "sys\n\n p ");
}

TEST(OneshotPrompt, EventClasses) {
    using Kind = OneshotEventClass::Kind;
    struct Case {
        char const* method;
        char const* params;
        Kind kind;
        char const* text;
    };
    for (auto const& item : std::vector<Case>{
             {"provider://message-chunk", R"({"text":"a"})", Kind::Text, "a"},
             {"provider://message-chunk", R"({"text":"a","isThought":true})", Kind::Ignore, ""},
             {"provider://message-chunk", R"({"text":""})", Kind::Ignore, ""},
             {"provider://error", R"({"error":""})", Kind::Fatal, ""},
             {"provider://error", R"({"error":3})", Kind::Fatal, "Local provider runtime error."},
             {"provider://tool-call", "{}", Kind::Fatal,
              "provider one-shot attempted a tool call; toolless completion aborted"},
             {"provider://permission-request", "{}", Kind::Fatal,
              "provider one-shot requested tool approval; toolless completion aborted"},
             {"provider://prompt-complete", "{}", Kind::Ignore, ""},
         }) {
        auto const event = classify_oneshot_provider_event(item.method, json::parse(item.params));
        EXPECT_EQ(event.kind, item.kind) << item.method << item.params;
        EXPECT_EQ(event.text, item.text) << item.method << item.params;
    }
}

}  // namespace
}  // namespace tavro::agents
