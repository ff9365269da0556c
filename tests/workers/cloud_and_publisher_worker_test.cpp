// The publisher chat worker and the cloud-run worker against the vendor stand-in, through the real
// client, the real credential store and a real chat.db.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "database/connection.hpp"
#include "orchestrator/worker.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"
#include "workers/cloud_agent_worker.hpp"
#include "workers/mcp_publisher_worker.hpp"

namespace tavro {
namespace {

using nlohmann::json;
using support::ChunkFeed;
using support::Reply;
using support::VendorStandIn;
using test::must;
using namespace std::chrono_literals;

constexpr char kOwner[] = "5b1c0d2e-8f7a-4b6c-9d5e-4f3a2b1c0d9e";

struct WorkerRun {
    Result<void> result;
    std::vector<std::string> events;
};

boost::asio::awaitable<WorkerRun> run_worker_task(std::shared_ptr<orchestrator::Worker> worker,
                                                  orchestrator::WorkerTask task,
                                                  Receiver<orchestrator::WorkerEvent> receiver) {
    auto executing = worker->execute(std::move(task));
    auto ran = co_await std::move(executing);
    WorkerRun run{std::move(ran), {}};
    while (auto event = receiver.try_receive())
        run.events.push_back(orchestrator::to_ordered_json(*event).dump());
    co_return run;
}

boost::asio::awaitable<Result<void>> cancel_worker(std::shared_ptr<orchestrator::Worker> worker) {
    auto cancelling = worker->cancel();
    auto cancelled = co_await std::move(cancelling);
    co_return cancelled;
}

bool eventually(std::function<bool()> const& predicate) {
    for (int spins = 0; spins < 10'000; ++spins) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

class WorkerStandInTest : public testing::Test {
protected:
    void SetUp() override {
        vendor->set_session({.access_token = "live-access", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(kOwner, "live-access", "r0");
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(app.handle().paths().data_dir()));
        pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        must(pool->with_connection([](database::Db& db) -> Result<void> {
            database::test::insert_conversation(db, "c1", std::string(kOwner));
            database::test::insert_conversation(db, "orphan", std::nullopt);
            return {};
        }));
        must(app.handle().states().put(pool));
    }

    orchestrator::WorkerTask task(std::string conversation = "c1") {
        orchestrator::WorkerTask task;
        task.conversation_id = std::move(conversation);
        task.prompt = "Hello there";
        task.routing.model_id = "m1";
        task.app = app.handle();
        return task;
    }

    std::future<WorkerRun> start(std::shared_ptr<orchestrator::Worker> worker, orchestrator::WorkerTask task) {
        auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(64);
        task.events = std::move(sender);
        return boost::asio::co_spawn(app.runtime().executor(),
                                     run_worker_task(std::move(worker), std::move(task), std::move(receiver)),
                                     boost::asio::use_future);
    }
    WorkerRun run(std::shared_ptr<orchestrator::Worker> worker, orchestrator::WorkerTask task) {
        return start(std::move(worker), std::move(task)).get();
    }
    std::size_t cloud_count(std::string_view method, std::string_view suffix) const {
        std::size_t count = 0;
        for (auto const& request : vendor->cloud_requests())
            if (request.method == method && request.path.ends_with(suffix)) ++count;
        return count;
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
};

// ---- Publisher ----

TEST_F(WorkerStandInTest, PublisherStreamsWithoutTheTokenInAnyLogLine) {
    test::LogCapture logs(log::Level::Debug);
    auto worker = mcp_publisher_worker::McpPublisherWorker::create(app.runtime().executor());
    EXPECT_EQ(worker->id(), "mcp_publisher");
    // The é is cut between its two bytes.
    std::string const body = VendorStandIn::sse_body({"{\"choices\":[{\"delta\":{\"content\":\"Hi \xC3\xA9\"}}]}",
                                                      R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
    vendor->queue_chat_answer(VendorStandIn::ChatAnswer::streamed(body, {body.find('\xC3') + 1}));
    auto routed = task();
    routed.routing.publisher_slug = "acme";
    auto done = run(worker, routed);
    ASSERT_TRUE(done.result) << done.result.error().message;
    EXPECT_EQ(done.events, (std::vector<std::string>{
                               "{\"type\":\"content\",\"text\":\"Hi \xC3\xA9\"}",
                               "{\"type\":\"complete\",\"final_content\":\"Hi \xC3\xA9\",\"thinking\":null}"}));
    auto requests = vendor->chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].slug, "acme");
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"You are a helpful AI assistant.","role":"system"},)"
                                R"({"content":"Hello there","role":"user"}],"model":"m1","stream":true})");
    EXPECT_FALSE(logs.lines_containing("[McpPublisherWorker] Executing with publisher: acme, model: m1").empty());
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("live-access"), std::string::npos) << line;
}

TEST_F(WorkerStandInTest, PublisherWithoutSlugSendsNothing) {
    auto worker = mcp_publisher_worker::McpPublisherWorker::create(app.runtime().executor());
    auto done = run(worker, task());
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message, "McpPublisher worker requires a publisher_slug in routing");
    EXPECT_TRUE(done.events.empty());
    EXPECT_TRUE(vendor->chat_requests().empty());
    auto orphan = task("orphan");
    orphan.routing.publisher_slug = "acme";
    EXPECT_EQ(run(worker, orphan).result.error().message, "Conversation has no owning profile");
}

TEST_F(WorkerStandInTest, PublisherHttpErrorSendsTheEventAndReturnsTwoHundredBytes) {
    auto worker = mcp_publisher_worker::McpPublisherWorker::create(app.runtime().executor());
    vendor->queue_chat_answer(VendorStandIn::ChatAnswer::whole(402, std::string(1000, 'x'), "text/plain"));
    auto routed = task();
    routed.routing.publisher_slug = "acme";
    auto done = run(worker, routed);
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message, "Publisher returned HTTP 402 Payment Required: " + std::string(200, 'x'));
    EXPECT_EQ(
        done.events,
        (std::vector<std::string>{R"({"type":"error","message":"Publisher returned HTTP 402 Payment Required"})"}));
}

TEST_F(WorkerStandInTest, PublisherEndlessFailureBodyIsReadOnlyInPart) {
    auto worker = mcp_publisher_worker::McpPublisherWorker::create(app.runtime().executor());
    // The gate after the body is never opened, so the body never ends.
    vendor->queue_chat_answer(VendorStandIn::ChatAnswer::whole(502, std::string(200 * 1024, 'x'), "text/plain").gate());
    auto routed = task();
    routed.routing.publisher_slug = "acme";
    auto done = run(worker, routed);
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message, "Publisher returned HTTP 502 Bad Gateway: " + std::string(200, 'x'));
    EXPECT_TRUE(vendor->server().wait_for_disconnects(1)) << "the stream is dropped";
}

// ---- Cloud ----

std::string cloud_end_stream_body() {
    return VendorStandIn::cloud_block(
               "run",
               {VendorStandIn::cloud_run_data(
                   {{"status", "running"}, {"output_events", json::array({{{"type", "text"}, {"text", "Hi"}}})}})}) +
           VendorStandIn::cloud_block("end", {});
}

TEST_F(WorkerStandInTest, CloudRunCreatedAndFollowed) {
    test::LogCapture logs(log::Level::Debug);
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), " dep-1 "));
    EXPECT_EQ(worker->id(), "cloud_agent");
    EXPECT_EQ(worker->deployment_id(), " dep-1 ");
    worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    vendor->queue_cloud_stream(VendorStandIn::cloud_stream(cloud_end_stream_body(), {7}));
    auto done = run(worker, task());
    ASSERT_TRUE(done.result) << done.result.error().message;
    EXPECT_EQ(done.events, (std::vector<std::string>{R"({"type":"content","text":"Hi"})",
                                                     R"({"type":"complete","final_content":"Hi","thinking":null})"}));
    auto requests = vendor->cloud_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/publishers/tavro-cloud/deployments/dep-1/runs");
    EXPECT_EQ(requests[0].body, R"({"async":true,"message":"Hello there","thread_id":"c1"})");
    EXPECT_TRUE(requests[1].path.ends_with("/stream"));
    bool accepts_events = false;
    for (auto const& [name, value] : requests[1].headers)
        accepts_events = accepts_events || (name == "Accept" && value == "text/event-stream");
    EXPECT_TRUE(accepts_events);
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("live-access"), std::string::npos) << line;
}

TEST_F(WorkerStandInTest, CloudRefusals) {
    EXPECT_EQ(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "  ").error().message,
              "Organization private chat deployment is not configured");
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    auto with_image = task();
    with_image.images.push_back({"a.png", "image/png", "AA=="});
    auto done = run(worker, with_image);
    ASSERT_TRUE(done.result);
    EXPECT_EQ(
        done.events,
        (std::vector<std::string>{
            R"({"type":"error","message":"Attachments are not supported with organization private chat yet."})"}));
    EXPECT_TRUE(vendor->cloud_requests().empty());
}

struct CreationCase {
    char const* label;
    int status;
    char const* body;
    char const* error;
};

class CloudCreationTable : public WorkerStandInTest, public testing::WithParamInterface<CreationCase> {};

TEST_P(CloudCreationTable, FailureText) {
    auto const& c = GetParam();
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    vendor->queue_cloud_creation(Reply::json(c.status, c.body));
    auto done = run(worker, task());
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message, c.error);
    EXPECT_TRUE(done.events.empty());
    EXPECT_EQ(cloud_count("GET", "/stream"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudCreationTable,
    testing::Values(
        CreationCase{"no_run_id", 200, R"({"data":{}})", "Cloud agent did not return a run_id"},
        CreationCase{"null_run_id", 200, R"({"data":{"run_id":null}})", "Cloud agent did not return a run_id"},
        CreationCase{"not_a_uuid", 200, R"({"data":{"run_id":"abc"}})",
                     "Failed to parse cloud run response: UUID parsing failed: invalid length: expected "
                     "length 32 for simple format, found 3 at line 1 column 23"},
        CreationCase{"server_error", 502, "busy", "Cloud agent run creation failed: HTTP 502 Bad Gateway busy"}),
    [](testing::TestParamInfo<CreationCase> const& info) { return std::string(info.param.label); });

TEST_F(WorkerStandInTest, CloudCreationAfter401IsResentOnce) {
    app.sign_in(kOwner, "stale-access", std::nullopt);
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    auto done = run(worker, task());
    ASSERT_TRUE(done.result) << done.result.error().message;
    auto requests = vendor->cloud_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].authorized);
    EXPECT_TRUE(requests[1].authorized);
    EXPECT_EQ(requests[1].body, requests[0].body);

    app.sign_in(kOwner, "stale-again", std::nullopt);
    vendor->queue_cloud_creation(Reply::json(401, "still no"));
    auto second = run(worker, task());
    ASSERT_FALSE(second.result);
    EXPECT_EQ(second.result.error().message, "Cloud agent run creation failed: HTTP 401 Unauthorized still no");
}

TEST_F(WorkerStandInTest, CloudCancelBeforeTheRunIdCancelsOnTheServer) {
    test::LogCapture logs(log::Level::Info);
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    auto first = boost::asio::co_spawn(app.runtime().executor(), cancel_worker(worker), boost::asio::use_future).get();
    ASSERT_TRUE(first);
    EXPECT_TRUE(vendor->cloud_requests().empty());
    auto done = run(worker, task());
    ASSERT_TRUE(done.result) << done.result.error().message;
    EXPECT_TRUE(done.events.empty());
    EXPECT_EQ(cloud_count("POST", "/cancel"), 1u);
    EXPECT_EQ(cloud_count("GET", "/stream"), 0u);
    EXPECT_EQ(logs.lines_containing("server-side").size(), 1u);
}

TEST_F(WorkerStandInTest, CloudCancelAfterTheRunIdComesFromCancel) {
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    auto feed = std::make_shared<ChunkFeed>();
    feed->send(VendorStandIn::cloud_block("run", {VendorStandIn::cloud_run_data({{"status", "running"}})}));
    vendor->queue_cloud_stream(Reply::stream(feed));
    auto running = start(worker, task());
    ASSERT_TRUE(eventually([&] { return cloud_count("GET", "/stream") == 1; }));
    auto cancelled =
        boost::asio::co_spawn(app.runtime().executor(), cancel_worker(worker), boost::asio::use_future).get();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cloud_count("POST", "/cancel"), 1u);
    // The next piece is a keep-alive: the flag is seen before the wait after it.
    feed->send(": ping\n\n");
    feed->send(VendorStandIn::cloud_block("end", {}));
    feed->end();
    auto done = running.get();
    ASSERT_TRUE(done.result) << done.result.error().message;
    EXPECT_TRUE(done.events.empty());
    EXPECT_EQ(cloud_count("POST", "/cancel"), 1u);
}

TEST_F(WorkerStandInTest, CloudSlowServerCancelIsOnlyAWarning) {
    test::LogCapture logs(log::Level::Info);
    vendor->hold_cloud_cancels();
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    worker->set_cancel_time_limit(100);
    ASSERT_TRUE(boost::asio::co_spawn(app.runtime().executor(), cancel_worker(worker), boost::asio::use_future).get());
    auto done = run(worker, task());
    ASSERT_TRUE(done.result) << done.result.error().message;
    auto warned = logs.lines_containing("[CloudAgentWorker] Server-side cancel for cloud run ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" failed: "), std::string::npos) << warned[0];
    EXPECT_EQ(warned[0].rfind("WARN", 0), 0u) << warned[0];
}

TEST_F(WorkerStandInTest, CloudStreamEndlessFailureBodyIsReadUpTo64KiB) {
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    auto feed = std::make_shared<ChunkFeed>();
    for (int i = 0; i < 20; ++i)
        feed->send(std::string(8 * 1024, 'y'));  // and never an end
    vendor->queue_cloud_stream(Reply::stream(feed, 503, {{"Content-Type", "text/plain"}}));
    auto done = run(worker, task());
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message,
              "Cloud agent stream failed: HTTP 503 Service Unavailable " + std::string(64 * 1024, 'y'));
}

TEST_F(WorkerStandInTest, CloudStreamHttpFailure) {
    auto worker = must(cloud_agent_worker::CloudAgentWorker::create(app.runtime().executor(), "dep-1"));
    vendor->queue_cloud_stream(Reply::json(503, "later"));
    auto done = run(worker, task());
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().message, "Cloud agent stream failed: HTTP 503 Service Unavailable later");
}

}  // namespace
}  // namespace tavro
