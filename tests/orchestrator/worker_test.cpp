/*
 * Checks how create_worker turns a RoutingDecision and UserCapabilities into a WorkerSetup,
 * without building real workers. RecordedConstruction swaps in a constructor that keeps each setup
 * it is handed, and the tests compare those records with what they put in. That swap outlives the
 * call that makes it, so the object has to be alive around the create_worker calls and gone before
 * a test that wants the built-in constructor. The last part runs a ScriptedWorker on a local
 * io_context and reads its events back through a channel.
 */
#include "orchestrator/worker.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/scripted_worker.hpp"

namespace tavro::orchestrator {
namespace {

using nlohmann::json;

constexpr std::string_view kNoDeploymentText =
    "Your organization requires private chat, but no private chat deployment is configured. Please contact your "
    "organization admin.";

// The services are left empty, which is enough here because the recording constructor ignores its
// AppHandle.
AppHandle headless_worker_app() { return AppHandle{AppHandle::Services{}}; }

// Records what construction was handed, and builds a scripted worker.
class RecordedConstruction {
public:
    RecordedConstruction() {
        // The lambda holds this object's address, which is why copying is deleted and why the
        // destructor has to take the lambda out again.
        set_worker_constructor_for_testing(
            [this](WorkerSetup const& setup, AppHandle&) -> Result<std::shared_ptr<Worker>> {
                // Keeps a copy, so the tests can inspect the setup after create_worker has
                // returned.
                seen.push_back(setup);
                return std::make_shared<test::ScriptedWorker>(test::ScriptedWorker::Script{});
            });
    }
    // Without this reset, a later create_worker call would push into a destroyed vector.
    ~RecordedConstruction() { set_worker_constructor_for_testing(nullptr); }
    RecordedConstruction(RecordedConstruction const&) = delete;
    RecordedConstruction& operator=(RecordedConstruction const&) = delete;

    std::vector<WorkerSetup> seen;
};

struct DeploymentCase {
    std::string_view label;
    std::optional<std::string> deployment_id;
    std::optional<std::string> built_for;  // none: refused with the organization's text
};

// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails.
void PrintTo(DeploymentCase const& c, std::ostream* out) { *out << c.label; }

class CloudAgentConstructionTest : public testing::TestWithParam<DeploymentCase> {};

TEST_P(CloudAgentConstructionTest, TrimsTheDeploymentIdOrRefuses) {
    auto const& c = GetParam();
    RecordedConstruction construction;
    UserCapabilities capabilities;
    capabilities.private_chat_deployment_id = c.deployment_id;
    RoutingDecision routing;
    routing.worker_type = WorkerType::CloudAgent;
    auto app = headless_worker_app();
    auto worker = create_worker(routing, app, capabilities);
    // The empty record shows that the refusal came before any construction, not from the
    // constructor itself.
    if (!c.built_for) {
        ASSERT_FALSE(worker);
        EXPECT_EQ(worker.error().message, kNoDeploymentText);
        EXPECT_TRUE(construction.seen.empty());
        return;
    }
    ASSERT_TRUE(worker) << worker.error().message;
    ASSERT_EQ(construction.seen.size(), 1u);
    EXPECT_EQ(construction.seen[0].type, WorkerType::CloudAgent);
    EXPECT_EQ(construction.seen[0].deployment_id, *c.built_for);
}

// The unicode_blank case holds U+3000 and U+00A0, so trimming ASCII whitespace alone would leave
// an id and fail it. "  dep-1 \n" must arrive as "dep-1". Labels become test names, so they keep
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ids, CloudAgentConstructionTest,
                         testing::Values(DeploymentCase{"absent", std::nullopt, std::nullopt},
                                         DeploymentCase{"empty", "", std::nullopt},
                                         DeploymentCase{"blank", "   \t", std::nullopt},
                                         DeploymentCase{"unicode_blank", "\u3000\u00a0", std::nullopt},
                                         DeploymentCase{"padded", "  dep-1 \n", "dep-1"},
                                         DeploymentCase{"plain", "dep-2", "dep-2"}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(CreateWorker, HandsEachKindItsInputs) {
    RecordedConstruction construction;
    UserCapabilities capabilities;
    capabilities.tool_definitions = {json{{"type", "function"}}};
    capabilities.effective_agent_policy.network_enabled = false;
    capabilities.active_agent_session_id = "session-7";
    auto app = headless_worker_app();

    RoutingDecision chat;
    chat.worker_type = WorkerType::ChatModel;
    ASSERT_TRUE(create_worker(chat, app, capabilities));
    chat.publisher_slug = "tavro-private-models";
    ASSERT_TRUE(create_worker(chat, app, capabilities));
    RoutingDecision local;
    local.worker_type = WorkerType::LocalAgent;
    ASSERT_TRUE(create_worker(local, app, capabilities));
    // The fourth call differs from the third just in this, so seen[2] has "session-7" and seen[3]
    // has none.
    capabilities.active_agent_session_id.reset();
    ASSERT_TRUE(create_worker(local, app, capabilities));
    RoutingDecision publisher;
    publisher.worker_type = WorkerType::McpPublisher;
    ASSERT_TRUE(create_worker(publisher, app, capabilities));

    ASSERT_EQ(construction.seen.size(), 5u);
    EXPECT_EQ(construction.seen[0].tool_definitions, capabilities.tool_definitions);
    EXPECT_EQ(construction.seen[0].publisher_slug, std::nullopt);
    EXPECT_FALSE(construction.seen[0].policy.network_enabled);
    EXPECT_EQ(construction.seen[1].publisher_slug, "tavro-private-models");
    EXPECT_EQ(construction.seen[2].type, WorkerType::LocalAgent);
    EXPECT_EQ(construction.seen[2].agent_session_id, "session-7");
    EXPECT_EQ(construction.seen[3].agent_session_id, std::nullopt);
    EXPECT_EQ(construction.seen[4].type, WorkerType::McpPublisher);
}

TEST(CreateWorker, KindsNotBuiltYetAnswerOneText) {
    UserCapabilities capabilities;
    // Lets CloudAgent get past the deployment check; without an id it would answer with
    // kNoDeploymentText instead of the text expected below.
    capabilities.private_chat_deployment_id = "dep";
    auto app = headless_worker_app();
    for (auto type :
         {WorkerType::ChatModel, WorkerType::CloudAgent, WorkerType::LocalAgent, WorkerType::McpPublisher}) {
        RoutingDecision routing;
        routing.worker_type = type;
        auto worker = create_worker(routing, app, capabilities);
        ASSERT_FALSE(worker);
        EXPECT_EQ(worker.error().message, "worker `" + std::string(worker_id(type)) + "` is not available yet");
    }
}

// ---- The scripted worker the executors' tests stand on ----

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    // co_spawn just queues the task; io.run() drives it. An io_context that has run out of work
    // stays stopped, so a second call on the same io needs restart() first.
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

TEST(ScriptedWorker, StreamsItsScriptThenEndsAsToldAndDropsTheSender) {
    boost::asio::io_context io;
    test::ScriptedWorker::Script script;
    script.steps = {WorkerEvent{ContentEvent{"a"}}, WorkerEvent{ContentEvent{"b"}}};
    script.ending = test::ScriptedWorker::Ending::FailureText;
    script.failure_text = "model refused";
    auto worker = std::make_shared<test::ScriptedWorker>(script);
    // Nothing reads until execute has finished, so the channel must have room for the whole
    // script; two events fit easily in 256.
    auto [sender, receiver] = make_channel<WorkerEvent>(256);
    WorkerTask task;
    task.prompt = "hi";
    // Moving the sender leaves the test without one of its own, which would otherwise keep the
    // channel open and the loop below waiting.
    task.events = std::move(sender);
    auto result = run_on(io, worker->execute(std::move(task)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "model refused");
    std::vector<std::string> texts;
    for (;;) {
        auto event = run_on(io, receiver.receive());
        if (!event) break;  // closed: the worker let its sender go
        texts.push_back(std::get<ContentEvent>(*event).text);
    }
    EXPECT_THAT(texts, testing::ElementsAre("a", "b"));
    ASSERT_EQ(worker->tasks().size(), 1u);
    EXPECT_EQ(worker->tasks()[0].prompt, "hi");
}

}  // namespace
}  // namespace tavro::orchestrator
