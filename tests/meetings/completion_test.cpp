// `complete` through the fault runtime: the listed agent is chosen, the model reaches the spawn
// only as the route allows, and an agent error that is no sign-in, capacity or transport trouble
// comes back unchanged without a vendor request.
#include "meetings/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/runtime_fixture.hpp"
#include "credentials/credential_store.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::meetings {
namespace {

using json = nlohmann::json;

// "$id" is a placeholder in the script, as the real request id is not known when the frames are
// written.
json answer_frame(json result) { return {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", std::move(result)}}; }
// The session placeholder is the one that the scripted spawn returns as its id, so the
// notification belongs to the session the completion has just opened. `params` must be an object
// or null, as a key is added to it.
json note(std::string method, json params) {
    params["sessionId"] = "$sid";
    return {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

class CompletionRoutes : public agents::test_support::RuntimeClientTest {
protected:
    // Only the frames answering the prompt differ between tests. The agent list is fixed: codex
    // comes first but is signed out, which leaves claude-code as the one usable agent. Call this
    // before `ask`, which needs the runtime in place.
    void script(json prompt_frames) {
        use_scripted_runtime(
            {{"provider_get_available_agents",
              {answer_frame(json::parse(
                  R"([{"type":"codex","available":true,"authenticated":false},{"type":"claude-code","available":true,"authenticated":true}])"))}},
             {"provider_spawn", {answer_frame({{"id", "$sid"}})}},
             {"provider_set_permission_mode", {answer_frame({})}},
             {"provider_set_session_model", {answer_frame({})}},
             {"provider_prompt", std::move(prompt_frames)},
             {"provider_terminate", {answer_frame({})}}});
    }
    // Folds success and failure into one string, so a single comparison covers both and a failed
    // test prints the error text.
    std::string ask(std::string model, std::string prompt = "p", std::string profile = "owner") {
        auto const answer = run(complete(
            app,
            CompletionRequest{.model = std::move(model), .prompt = std::move(prompt), .system_prompt = std::nullopt},
            std::move(profile)));
        return answer ? *answer : "error: " + answer.error().message;
    }
    // Gives the parameters of the first recorded spawn, or null when no agent was started.
    json spawn() const {
        for (auto const& request : recorded_requests())
            if (request.value("method", "") == "provider_spawn") return request["params"];
        return nullptr;
    }
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();  // loopback only
};

// The chunk text has a space at each end and must come back with both, so the answer is not
// trimmed on its way through.
TEST_F(CompletionRoutes, ABareClaudeNameReachesTheSpawnAndTheAnswerComesBackUntrimmed) {
    script({note("provider://message-chunk", {{"text", " hi "}}), answer_frame({})});
    EXPECT_EQ(ask("claude-sonnet-4"), " hi ");
    EXPECT_EQ(spawn()["agentType"], "claude-code");
    EXPECT_EQ(spawn()["initialModelId"], "claude-sonnet-4");
}

// The model points to codex, which is signed out, so the scan goes on to claude-code.
TEST_F(CompletionRoutes, APublisherNameHandsNoModelAndScansPastTheSignedOutAgent) {
    script({note("provider://message-chunk", {{"text", "ok"}}), answer_frame({})});
    EXPECT_EQ(ask("openai/gpt-5"), "ok");
    EXPECT_EQ(spawn()["agentType"], "claude-code");
    // This would also hold for the null that `spawn` gives when nothing was started; the agent
    // type checked just above rules that out.
    EXPECT_FALSE(spawn().contains("initialModelId"));
}

TEST_F(CompletionRoutes, AnOtherAgentErrorIsReturnedWithoutTheVendor) {
    ::tavro::test::LogCapture logs;
    // The error arrives as a notification, and the prompt request itself is then answered
    // normally. The completion must still fail, so the answer frame may not hide the earlier
    // error.
    script({note("provider://error", {{"error", "model not found: claude-zzz"}}), answer_frame({})});
    EXPECT_EQ(ask("claude-zzz"), "error: model not found: claude-zzz");
    EXPECT_TRUE(vendor->chat_requests().empty());
    EXPECT_TRUE(logs.lines_containing("retrying via TavroModels fallback").empty());
    // A blank prompt is an error of its own, even with an empty model, which by itself is
    // accepted.
    EXPECT_EQ(ask("", " \n"), "error: completion prompt is empty");
}

// The empty model routes to claude-code. The resulting message is one that the fallback check
// declines, so it reaches the caller as it is.
TEST_F(CompletionRoutes, AToolCallEndsTheTurnWithoutTheVendor) {
    script({note("provider://tool-call", json::object()), answer_frame({})});
    EXPECT_EQ(ask(""), "error: provider one-shot attempted a tool call; toolless completion aborted");
    EXPECT_TRUE(vendor->chat_requests().empty());
}

// Covers the whole fallback: the agent fails on a rate limit, the profile's stored token is used
// for the vendor, and the vendor's answer is returned in place of the agent's error.
TEST_F(CompletionRoutes, ARateLimitedAgentFallsBackToTheVendorWithTheFixedModel) {
    constexpr char kOwner[] = "5b0e0d0c-0b0a-4908-8706-050403020100";
    ::tavro::test::StepBudget budget;
    // The credential state has to be registered before the token is stored below, and the fake
    // keyring stands in for the system's own.
    ASSERT_TRUE(
        states.put(std::make_shared<CredentialStoreState>(std::make_shared<::tavro::test::FakeKeyring>(budget))));
    auto const stored = credential_store::store_profile_credential(app, kOwner, ProfileCredentialKind::AccessToken,
                                                                   Secret(std::string("tok")));
    ASSERT_TRUE(stored) << stored.error().message;
    vendor->set_session({.access_token = "tok", .refresh_token = "refresh", .session_id = std::nullopt});
    vendor->queue_chat_answer(
        support::VendorStandIn::ChatAnswer::whole(200, R"({"choices":[{"message":{"content":"from the vendor"}}]})"));
    ::tavro::test::LogCapture logs;
    // Matches three of the fallback texts at once: "429", "too many requests" and "rate limit".
    script({note("provider://error", {{"error", "429 Too Many Requests: rate limit"}}), answer_frame({})});
    EXPECT_EQ(ask("claude-sonnet-4", "the prompt", kOwner), "from the vendor");
    auto const chats = vendor->chat_requests();
    ASSERT_EQ(chats.size(), 1U);
    auto const body = json::parse(chats[0].body);
    // The agent was asked for "claude-sonnet-4", but the vendor gets its fixed model; the
    // requested name does not carry over.
    EXPECT_EQ(body["model"], "anthropic/claude-haiku-4.5");
    // With no system prompt in the request, the user message stands alone, without an empty system
    // entry before it.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"the prompt"}])"));
    EXPECT_EQ(logs.lines_containing("retrying via TavroModels fallback").size(), 1U);
}

}  // namespace
}  // namespace tavro::meetings
