// Whole turns of the gateway chat worker against the vendor stand-in through the real client:
// the page is played through the real `submit_tool_result`, file tools run on a temporary
// folder, large results go to the real retained-result store. Waits run on injected timers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/channel.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "orchestrator/worker.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"
#include "workers/chat_model_worker.hpp"
#include "workers/file_tool_definitions.hpp"
#include "workers/tool_bridge.hpp"

namespace tavro::chat_model_worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::VendorStandIn;
using ChatAnswer = VendorStandIn::ChatAnswer;
using test::must;
using namespace std::chrono_literals;

constexpr char kProfile[] = "3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";
constexpr char kChatPath[] = "/publishers/tavro-models/chat/completions";

struct Call {
    std::string id;
    std::string name;
    std::string arguments;
};

// One streamed answer that holds all the calls in a single event, each with its position as index.
// The worker runs them in this order, so tests can rely on the first call being finished before
// the second.
ChatAnswer tool_calls(std::vector<Call> const& calls) {
    auto list = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i)
        list.push_back({{"index", i},
                        {"id", calls[i].id},
                        {"type", "function"},
                        {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
    json const payload = {{"choices", {{{"delta", {{"tool_calls", list}}}, {"finish_reason", "tool_calls"}}}}};
    return ChatAnswer::streamed(VendorStandIn::sse_body({payload.dump()}));
}

ChatAnswer answer(std::string const& text) {
    json const payload = {{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}};
    return ChatAnswer::streamed(VendorStandIn::sse_body({payload.dump()}));
}

// Defines a tool that the worker does not run itself: the call goes out as an event and waits
// until the test answers it through page_answers.
json page_tool(std::string const& name) {
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", "a page tool"},
              {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}};
}

struct TurnRun {
    Result<void> result;
    std::vector<orchestrator::WorkerEvent> events;
};

template <class Event>
std::vector<Event> events_of(std::vector<orchestrator::WorkerEvent> const& events) {
    std::vector<Event> out;
    for (auto const& event : events)
        if (auto const* found = std::get_if<Event>(&event)) out.push_back(*found);
    return out;
}

// Turns run on other threads, so tests poll. The limit is 10,000 waits of 1 ms, thus at least 10
// seconds, and a last look after it; a false result then fails the ASSERT around it.
bool eventually(std::function<bool()> const& predicate) {
    for (int spins = 0; spins < 10'000; ++spins) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return predicate();
}

class ChatTurnTest : public testing::Test {
protected:
    // Prepares what a turn needs from the app: a signed-in session, a database with conversation
    // c1 for the profile, the pool and the bridge in the app's states, and the project folder.
    // start_turn names c1 too, so the two must agree.
    void SetUp() override {
        vendor->set_session({.access_token = "live-access", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(kProfile, "live-access", "r0");
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(app.handle().paths().data_dir()));
        pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        must(pool->with_connection([](database::Db& db) -> Result<void> {
            database::test::insert_conversation(db, "c1", std::string(kProfile));
            return {};
        }));
        auto& states = app.handle().states();
        must(states.put(pool));
        must(states.put(bridge));
        // The same bridge is stored a second time under its base type, so a lookup by either type
        // reaches one object.
        must(states.put(std::static_pointer_cast<database::PendingToolCalls>(bridge)));
        fs::create_directories(project);
    }

    // Offers the file tools together with the given page tools. The worker waits on the fixture's
    // manual timers, so a wait for the page does not run out on real time, and sleeper_count()
    // tells a test how many waits are open.
    std::shared_ptr<ChatModelWorker> make_worker(std::vector<json> tools = {},
                                                 orchestrator::EffectiveAgentPolicy policy = {}) {
        auto all = chat_test::file_tool_definitions();
        for (auto& tool : tools)
            all.push_back(std::move(tool));
        auto worker = ChatModelWorker::with_tools(app.runtime().executor(), all, std::nullopt, policy);
        TurnWaits waits;
        waits.timers = &timers;
        worker->set_turn_waits(waits);
        return worker;
    }

    // Starts a turn and returns at once, which tests need when they must answer a page tool or
    // cancel while it runs. The future becomes ready after execute has returned and the events are
    // collected.
    std::future<TurnRun> start_turn(std::shared_ptr<ChatModelWorker> worker, std::string prompt = "Look at the files",
                                    std::vector<json> history = {}) {
        orchestrator::WorkerTask task;
        task.conversation_id = "c1";
        task.prompt = std::move(prompt);
        task.history = std::move(history);
        task.routing.model_id = "anthropic/claude-haiku-4.5";
        task.routing.project_root = project.string();
        task.app = app.handle();
        // The events are read only after the turn, so they all wait in the channel until then; it
        // has room for 256.
        auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(256);
        task.events = std::move(sender);
        // The lambda captures nothing and gets all it needs as parameters, because those are moved
        // into the coroutine's frame. Captures would be gone with the lambda itself, before the
        // coroutine finished.
        return boost::asio::co_spawn(
            app.runtime().executor(),
            [](std::shared_ptr<ChatModelWorker> worker, orchestrator::WorkerTask task,
               Receiver<orchestrator::WorkerEvent> receiver) -> boost::asio::awaitable<TurnRun> {
                auto ran = co_await worker->execute(std::move(task));
                TurnRun run{std::move(ran), {}};
                while (auto event = receiver.try_receive())
                    run.events.push_back(std::move(*event));
                co_return run;
            }(std::move(worker), std::move(task), std::move(receiver)),
            boost::asio::use_future);
    }
    // Blocks until the turn ends, so it does not suit a turn that calls a page tool: the test
    // could not answer it meanwhile.
    TurnRun turn(std::shared_ptr<ChatModelWorker> worker, std::string prompt = "Look at the files",
                 std::vector<json> history = {}) {
        return start_turn(std::move(worker), std::move(prompt), std::move(history)).get();
    }

    // index counts the chat requests of the whole test from 0, across turns: after a first turn
    // with two rounds, a second turn begins at 2. A missing request makes at() throw.
    json chat_body(std::size_t index) const {
        auto requests = vendor->requests("POST", kChatPath);
        return json::parse(requests.at(index).body);
    }
    // A request carries the messages of the turn so far, so a later round's list also holds the
    // tool results of the rounds before.
    std::vector<json> tool_messages(std::size_t request) const {
        std::vector<json> out;
        auto const body = chat_body(request);
        for (auto const& message : body["messages"])
            if (message["role"] == "tool") out.push_back(message);
        return out;
    }
    // The page: waits for the n-th tool request and answers it through the command.
    json page_request(std::size_t n) {
        auto request = app.events().wait_for(std::string(kToolRequestEvent), n);
        if (!request) throw std::runtime_error("no tool request");
        return request->payload_json();
    }
    // Answers as the page does, by the id that was sent to the page and not the model's own. The
    // command returns null on success.
    void page_answers(std::string const& id, std::string const& content, bool is_error = false) {
        auto answered =
            caller.call("submit_tool_result", json{{"toolCallId", id}, {"content", content}, {"isError", is_error}});
        ASSERT_EQ(answered.json, "null");
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<ToolResultBridge> bridge = std::make_shared<ToolResultBridge>();
    ManualTimers timers;
    CommandDispatcher dispatcher{command_table(), app.handle()};
    HeadlessCaller caller{dispatcher};
    fs::path const project = app.handle().paths().data_dir().parent_path() / "project";
};

TEST_F(ChatTurnTest, PlainAnswerWithoutTheTokenInAnyLogLine) {
    // Opened before the turn and at Debug, so that the search for the token covers the detailed
    // lines too.
    test::LogCapture logs(log::Level::Debug);
    auto run = turn(make_worker(), "Hello there");
    ASSERT_TRUE(run.result) << run.result.error().message;
    auto complete = events_of<orchestrator::CompleteEvent>(run.events);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].final_content, "ok");
    // No cost was reported, and that stays distinct from a cost of 0.
    EXPECT_FALSE(complete[0].cost);
    auto const body = chat_body(0);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["model"], "anthropic/claude-haiku-4.5");
    EXPECT_EQ(body["messages"].back(), json({{"role", "user"}, {"content", "Hello there"}}));
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("live-access"), std::string::npos) << line;
    // Without this the token check above would also pass on an empty capture.
    EXPECT_FALSE(logs.lines_containing("Executing with model: anthropic/claude-haiku-4.5").empty());
}

// Two ids are in play for one call. The page sees a longer one that ends in :call_0, while the
// model gets call_0 back, so ids the model repeats in other turns do not clash on the page's side.
TEST_F(ChatTurnTest, PageToolRoundTripUsesTheTurnsOwnIdsWithThePage) {
    vendor->queue_chat_answer(tool_calls({{"call_0", "web_search", R"({"q":"x"})"}}));
    vendor->queue_chat_answer(answer("done"));
    auto running = start_turn(make_worker({page_tool("web_search")}), "search the web for x");
    auto const request = page_request(1);
    auto const page_id = request["tool_call_id"].get<std::string>();
    EXPECT_TRUE(page_id.ends_with(":call_0")) << page_id;
    EXPECT_NE(page_id, "call_0");
    EXPECT_EQ(request["name"], "web_search");
    EXPECT_EQ(request["arguments"], R"({"q":"x"})");
    EXPECT_EQ(request["profile_id"], kProfile);
    // Once a timer sleeps, the turn is waiting for the page's result, so the answer below meets an
    // open wait.
    ASSERT_TRUE(eventually([&] { return timers.sleeper_count() == 1; }));
    page_answers(page_id, "found it");
    auto run = running.get();
    ASSERT_TRUE(run.result) << run.result.error().message;
    auto results = events_of<orchestrator::ToolResultEvent>(run.events);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].tool_call_id, page_id);
    EXPECT_EQ(events_of<orchestrator::ToolCallEvent>(run.events).at(0).tool_call_id, page_id);
    auto const tools = tool_messages(1);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["tool_call_id"], "call_0") << "the model gets its own id back";
    EXPECT_EQ(tools[0]["content"], "found it");
    auto const sent = chat_body(1)["messages"];
    EXPECT_EQ(sent[sent.size() - 2]["tool_calls"][0]["id"], "call_0");
    EXPECT_EQ(events_of<orchestrator::CompleteEvent>(run.events).at(0).final_content, "done");
}

// Both turns run at once and the model names both calls call_0. If results were matched by that
// id, one turn could take the other's.
TEST_F(ChatTurnTest, TwoSubTasksWithTheSameModelIdEachGetTheirOwnResult) {
    vendor->queue_chat_answer(tool_calls({{"call_0", "web_search", "{}"}}));
    vendor->queue_chat_answer(tool_calls({{"call_0", "web_search", "{}"}}));
    vendor->queue_chat_answer(answer("first done"));
    vendor->queue_chat_answer(answer("second done"));
    auto a = start_turn(make_worker({page_tool("web_search")}), "search a");
    auto b = start_turn(make_worker({page_tool("web_search")}), "search b");
    // Which turn asks first is open, so the answers carry the id in their text and are compared
    // with the id of the event they arrive with.
    auto const first = page_request(1)["tool_call_id"].get<std::string>();
    auto const second = page_request(2)["tool_call_id"].get<std::string>();
    ASSERT_NE(first, second);
    ASSERT_TRUE(eventually([&] { return timers.sleeper_count() == 2; }));
    page_answers(first, "answer for " + first);
    page_answers(second, "answer for " + second);
    auto run_a = a.get();
    auto run_b = b.get();
    ASSERT_TRUE(run_a.result && run_b.result);
    for (auto* run : {&run_a, &run_b}) {
        auto results = events_of<orchestrator::ToolResultEvent>(run->events);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].content, "answer for " + results[0].tool_call_id);
    }
}

// Calls of one answer run in order: the write comes first, so r finds hi. The second read of the
// same path gives the model a short note in place of the content. A missing parameter and cut-off
// JSON come back as tool messages, and the turn still ends well.
TEST_F(ChatTurnTest, FileToolsRunOnTheProjectAndBadInputComesBackAsToolErrors) {
    vendor->queue_chat_answer(tool_calls({{"w", "write_file", R"({"path":"notes/a.txt","content":"hi"})"},
                                          {"r", "read_file", R"({"path":"notes/a.txt"})"},
                                          {"r2", "read_file", R"({"path":"notes/a.txt"})"},
                                          {"m", "read_file", R"({})"},
                                          {"p", "list_directory", R"({"path":)"}}));
    vendor->queue_chat_answer(answer("done"));
    fs::create_directories(project / "notes");
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result) << run.result.error().message;
    auto const tools = tool_messages(1);
    ASSERT_EQ(tools.size(), 5u);
    EXPECT_EQ(tools[0]["content"], "Successfully wrote file: " + (fs::canonical(project) / "notes" / "a.txt").string());
    EXPECT_EQ(tools[1]["content"], "hi");
    EXPECT_EQ(tools[2]["content"], "[File already in context: notes/a.txt]");
    EXPECT_EQ(tools[3]["content"], "Missing required parameter: path");
    EXPECT_TRUE(tools[4]["content"].get<std::string>().starts_with("Failed to parse tool arguments: "));
    auto results = events_of<orchestrator::ToolResultEvent>(run.events);
    EXPECT_EQ(results.at(2).content, "hi") << "the page still sees the content";
    EXPECT_TRUE(results.at(3).is_error);
    EXPECT_EQ(events_of<orchestrator::CompleteEvent>(run.events).at(0).final_content, "done");
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end. Such
// calls must come back as tool errors, and the plain file read after them shows that the turn goes
// on.
TEST_F(ChatTurnTest, FilesThatWouldBlockOrNeverEndAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    {
        std::ofstream sparse(project / "big.bin");
    }
    // Grows the empty file to 17 MiB without writing data, just above the 16 MiB limit.
    fs::resize_file(project / "big.bin", 17u * 1024 * 1024);
    std::ofstream(project / "plain.txt") << "plain";
    vendor->queue_chat_answer(tool_calls({{"f", "read_file", R"({"path":"pipe"})"},
                                          {"b", "read_file_base64", R"({"path":"big.bin"})"},
                                          {"w", "write_file", R"({"path":"pipe","content":"x"})"},
                                          {"p", "read_file", R"({"path":"plain.txt"})"}}));
    vendor->queue_chat_answer(answer("done"));
    orchestrator::EffectiveAgentPolicy full;
    // /dev/zero lies outside the project. With this mode the read gets as far as the check of the
    // file's kind, which is what its error message shows.
    full.sandbox_mode = "full-access";
    vendor->queue_chat_answer(tool_calls({{"z", "read_file", R"({"path":"/dev/zero"})"}}));
    vendor->queue_chat_answer(answer("done too"));
    // A read that blocked would hold the turn and its pool thread for ever; the bound only turns
    // such a hang into a failure.
    auto first = start_turn(make_worker());
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
    // Started only after the first turn has ended, because queued answers are handed out in order
    // and two running turns could take each other's.
    auto second = start_turn(make_worker({}, full));
    ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
    auto run = first.get();
    ASSERT_TRUE(run.result) << run.result.error().message;
    ASSERT_TRUE(second.get().result);

    auto const tools = tool_messages(1);
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0]["content"], "Failed to read file: not a regular file");
    EXPECT_EQ(tools[1]["content"], "Failed to read file: larger than 16 MiB");
    EXPECT_EQ(tools[2]["content"], "Failed to write file: not a regular file");
    EXPECT_EQ(tools[3]["content"], "plain");
    auto const results = events_of<orchestrator::ToolResultEvent>(run.events);
    EXPECT_TRUE(results.at(0).is_error && results.at(1).is_error && results.at(2).is_error);
    EXPECT_FALSE(results.at(3).is_error);
    // Requests 0 and 1 belong to the first turn, 2 and 3 to the second.
    EXPECT_EQ(tool_messages(3).at(0)["content"], "Failed to read file: not a regular file");
    // The refused write must leave the pipe as it was, not put a regular file in its place.
    struct stat info{};
    ASSERT_EQ(::stat((project / "pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // Every pool thread is free again: a database job still runs.
    auto counted = boost::asio::co_spawn(
        app.runtime().executor(),
        database::run_db(app.runtime().blocking_executor(), *pool,
                         [](database::Db& db) -> Result<std::int64_t> {
                             return db.query_one<std::int64_t>("SELECT count(*) FROM conversations");
                         }),
        boost::asio::use_future);
    ASSERT_EQ(counted.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(must(counted.get()), 1);
}

// A repeated read is answered with a note that the file is already in context. A failed read must
// not count for that, or the model would get the note instead of the text written afterwards.
TEST_F(ChatTurnTest, FailedReadDoesNotHideTheFileForTheTurn) {
    vendor->queue_chat_answer(tool_calls({{"r", "read_file", R"({"path":"late.txt"})"}}));
    vendor->queue_chat_answer(tool_calls({{"w", "write_file", R"({"path":"late.txt","content":"now"})"},
                                          {"r2", "read_file", R"({"path":"late.txt"})"}}));
    vendor->queue_chat_answer(answer("done"));
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result);
    auto const tools = tool_messages(2);
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[2]["content"], "now");
}

// 30,000 bytes go to the model whole; one more, and it gets JSON with a handle instead. The two
// calls are asked one after the other, so the second request appears only after the first answer.
TEST_F(ChatTurnTest, LargeResultIsRetainedAndReadBack) {
    vendor->queue_chat_answer(tool_calls({{"a", "fetch_page", "{}"}, {"b", "fetch_page", "{}"}}));
    auto running = start_turn(make_worker({page_tool("fetch_page")}), "fetch the page");
    ASSERT_TRUE(eventually([&] { return timers.sleeper_count() == 1; }));
    page_answers(page_request(1)["tool_call_id"], std::string(30'000, 'a'));
    // The second request is awaited before the timer, since the count could still be 1 from the
    // first wait.
    ASSERT_TRUE(eventually([&] { return app.events().events_named(std::string(kToolRequestEvent)).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return timers.sleeper_count() == 1; }));
    // Queued before the second answer, which lets the turn go on to its next round; otherwise that
    // round could get the default reply.
    vendor->queue_chat_answer(answer("done"));
    page_answers(page_request(2)["tool_call_id"], std::string(30'001, 'b'));
    auto run = running.get();
    ASSERT_TRUE(run.result) << run.result.error().message;
    auto tools = tool_messages(1);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["content"].get<std::string>().size(), 30'000u);
    auto const retained = json::parse(tools[1]["content"].get<std::string>());
    ASSERT_TRUE(retained.contains("handle")) << retained.dump();

    // The next turn reads it back with the worker's own tool.
    vendor->queue_chat_answer(tool_calls(
        {{"rd", "read_tool_result", json{{"handle", retained["handle"]}, {"offset", 30'000}, {"limit", 10}}.dump()},
         {"bad", "read_tool_result", json{{"handle", retained["handle"]}, {"offset", 0}, {"extra", 1}}.dump()}}));
    vendor->queue_chat_answer(answer("read"));
    auto second = turn(make_worker());
    ASSERT_TRUE(second.result);
    // Request 3 is the second round of the second turn. That turn starts without history, so only
    // its own two results are in it.
    auto read = tool_messages(3);
    ASSERT_EQ(read.size(), 2u);
    // Offset 30,000 of 30,001 bytes leaves one byte, so a limit of 10 returns a single b.
    EXPECT_EQ(json::parse(read[0]["content"].get<std::string>())["content"], "b");
    EXPECT_EQ(
        read[1]["content"],
        R"({"error":{"code":"RESULT_INVALID_RANGE","message":"Expected handle, offset and optional limit; no other fields are accepted."},"recoverable":true,"type":"tool_result_error"})");
}

// The third parse error ends the turn at once: the fourth call does not run, and the model is not
// asked again, so one request is all there is.
TEST_F(ChatTurnTest, ThreeParseErrorsInARowEndWithTheRecap) {
    vendor->queue_chat_answer(tool_calls({{"1", "read_file", "{oops"},
                                          {"2", "read_file", "{oops"},
                                          {"3", "read_file", "{oops"},
                                          {"4", "read_file", "{oops"}}));
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result);
    auto complete = events_of<orchestrator::CompleteEvent>(run.events);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(
        complete[0].final_content,
        "(Aborted: tool 'read_file' returned a parse error 3 times in a row for the same arguments. The model is "
        "not correcting the JSON \xE2\x80\x94 likely a gateway tool-call streaming issue. 3 tool calls fired this "
        "turn, 3 failed.)");
    EXPECT_EQ(events_of<orchestrator::ToolResultEvent>(run.events).size(), 3u);
    EXPECT_EQ(vendor->count("POST", kChatPath), 1u);
}

// Failures count as equal when the error is the same, even if the paths differ. gone1 and gone2
// make 2, the successful path_exists sets the count back, and gone3, gone4 and gone5 make 3 across
// two rounds. Asking whether a missing path exists is no failure. In all 6 calls ran and 5 failed.
TEST_F(ChatTurnTest, ThreeEqualFailuresEndWithTheRecapAndASuccessRestartsTheCount) {
    vendor->queue_chat_answer(tool_calls({{"1", "read_file", R"({"path":"gone1"})"},
                                          {"2", "read_file", R"({"path":"gone2"})"},
                                          {"ok", "path_exists", R"({"path":"gone1"})"},
                                          {"3", "read_file", R"({"path":"gone3"})"}}));
    vendor->queue_chat_answer(
        tool_calls({{"4", "read_file", R"({"path":"gone4"})"}, {"5", "read_file", R"({"path":"gone5"})"}}));
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result);
    EXPECT_EQ(events_of<orchestrator::CompleteEvent>(run.events).at(0).final_content,
              "(Aborted: tool 'read_file' returned the same error 3 times in a row. Continuing would likely keep "
              "burning funds on the same failed diagnostic. 6 tool calls fired this turn, 5 failed.)");
}

// A NaN added to the turn's cost would make each later comparison with the cap false, and -5 would
// lower the sum. So the first four costs must add nothing, and 1.25 + 0.75 = 2.00 reaches the cap.
TEST_F(ChatTurnTest, CostsThatAreNoAmountDoNotSwitchOffTheSpendingGuard) {
    // One path_exists call whose chunk reports `cost` as written. (A bare 1e400 makes the whole chunk
    // unreadable JSON, so it comes as text here.)
    auto priced = [](std::string const& id, std::string const& cost) {
        // Doubled braces are how fmt writes one brace. cost goes in unquoted, so a caller can pass
        // a number or a quoted text.
        return ChatAnswer::streamed(VendorStandIn::sse_body({fmt::format(
            R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":0,"id":"{}","type":"function","function":)"
            R"({{"name":"path_exists","arguments":"{{\"path\":\"x\"}}"}}}}]}},"finish_reason":"tool_calls"}}],)"
            R"("cost":{}}})",
            id, cost)}));
    };
    vendor->queue_chat_answer(priced("a", R"("nan")"));
    vendor->queue_chat_answer(priced("b", R"("inf")"));
    vendor->queue_chat_answer(priced("c", R"("1e400")"));
    vendor->queue_chat_answer(priced("d", "-5"));
    vendor->queue_chat_answer(priced("e", "1.25"));
    vendor->queue_chat_answer(priced("f", R"("0.75")"));
    vendor->queue_chat_answer(answer("not reached"));
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result) << run.result.error().message;
    auto complete = events_of<orchestrator::CompleteEvent>(run.events);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].final_content,
              "(Paused: reported turn cost reached $2.00 (cap $2.00). 5 tool calls fired this turn, 0 failed. Ask me "
              "to continue if you want another diagnostic pass.)");
    // Both amounts are exact in binary, so their sum can be compared for equality.
    EXPECT_EQ(complete[0].cost, 2.0);
    EXPECT_EQ(events_of<orchestrator::ToolResultEvent>(run.events).size(), 5u) << "the sixth call waits for the user";
}

TEST_F(ChatTurnTest, ToolCallWrittenAsTextIsRetriedOnceThenFails) {
    // The literal is split after \x9C because a hex escape takes all the hex digits that follow,
    // and the D of DSML is one.
    std::string const markup =
        "Let me look.\n<\xEF\xBD\x9C"
        "DSML\xEF\xBD\x9Cinvoke name=\"read_file\">";
    // Two such answers in a row: the first brings one retry, the second ends the turn.
    vendor->queue_chat_answer(answer(markup));
    vendor->queue_chat_answer(answer(markup));
    auto run = turn(make_worker());
    ASSERT_FALSE(run.result);
    auto const text =
        "The model wrote its tool call as text instead of calling the tool, twice. Try again, or choose "
        "another model.";
    EXPECT_EQ(run.result.error().message, text);
    auto failures = events_of<orchestrator::FailureEvent>(run.events);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message, text);
    EXPECT_TRUE(failures[0].retryable);
    auto const retry = chat_body(1)["messages"];
    // The retry shows the model its own reply without the markup, then a user message that says
    // what went wrong.
    EXPECT_EQ(retry[retry.size() - 2], json({{"role", "assistant"}, {"content", "Let me look."}}));
    EXPECT_EQ(retry.back()["role"], "user");
    EXPECT_TRUE(
        retry.back()["content"].get<std::string>().starts_with("Your previous reply wrote a tool call as text"));
}

// The same 503 is judged by what the turn has done already. Once a tool has run, a repeat of the
// turn could run it again, and the failure is no longer marked retryable.
TEST_F(ChatTurnTest, ServiceUnavailableIsRetryableOnlyBeforeAnyToolCall) {
    vendor->queue_chat_answer(ChatAnswer::whole(503, R"({"error":{"message":"overloaded"}})"));
    auto before = turn(make_worker());
    ASSERT_FALSE(before.result);
    auto failure = events_of<orchestrator::FailureEvent>(before.events).at(0);
    EXPECT_EQ(failure.message, "Gateway returned HTTP 503 Service Unavailable: overloaded");
    EXPECT_TRUE(failure.retryable);

    vendor->queue_chat_answer(tool_calls({{"e", "path_exists", R"({"path":"x"})"}}));
    vendor->queue_chat_answer(ChatAnswer::whole(503, R"({"error":{"message":"overloaded"}})"));
    auto after = turn(make_worker());
    ASSERT_FALSE(after.result);
    EXPECT_FALSE(events_of<orchestrator::FailureEvent>(after.events).at(0).retryable);
}

// The balance is passed on as text for status 402 alone, from the top level or from inside error.
// Whole amounts count, as number or digits, 0 included. A minus sign, a decimal point, a 21-digit
// value or a body that is no JSON gives none, and the failure is reported all the same.
TEST_F(ChatTurnTest, ARefusedPaymentCarriesTheBalanceTheGatewayGave) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> balance;
    };
    for (auto const& [status, body, balance] : std::vector<Case>{
             {402, R"({"error":"insufficient balance","availableBalanceAtomic":"1500"})", "1500"},
             {402, R"({"availableBalanceAtomic":0})", "0"},
             {402, R"({"error":{"message":"pay","availableBalanceAtomic":42}})", "42"},
             {402, R"({"availableBalanceAtomic":"-5"})", std::nullopt},
             {402, R"({"availableBalanceAtomic":"1.5"})", std::nullopt},
             {402, R"({"availableBalanceAtomic":-5})", std::nullopt},
             {402, R"({"availableBalanceAtomic":"123456789012345678901"})", std::nullopt},
             {402, "not json", std::nullopt},
             {403, R"({"availableBalanceAtomic":"1500"})", std::nullopt},
         }) {
        vendor->queue_chat_answer(ChatAnswer::whole(status, body));
        auto run = turn(make_worker());
        ASSERT_FALSE(run.result) << body;
        auto failure = events_of<orchestrator::FailureEvent>(run.events).at(0);
        EXPECT_EQ(failure.available_balance_atomic, balance) << status << " " << body;
        if (status == 402)
            EXPECT_TRUE(failure.message.starts_with("Gateway returned HTTP 402 Payment Required")) << body;
    }
}

// The outer spaces are removed and 200 of the 500 characters are kept. A 400 is not retryable.
TEST_F(ChatTurnTest, HttpFailureBodiesAreCut) {
    vendor->queue_chat_answer(ChatAnswer::whole(400, "  " + std::string(500, 'z') + "  ", "text/plain"));
    auto run = turn(make_worker());
    auto failure = events_of<orchestrator::FailureEvent>(run.events).at(0);
    EXPECT_EQ(failure.message, "Gateway returned HTTP 400 Bad Request: " + std::string(200, 'z'));
    EXPECT_FALSE(failure.retryable);
}

// A reader that waited for the end of the body would hang here, so the message has to come from a
// part of it, and the connection is dropped with the rest unread.
TEST_F(ChatTurnTest, AnEndlessFailureBodyIsReadOnlyInPartAndTheTurnEnds) {
    // The body never ends: the gate after it is never opened.
    vendor->queue_chat_answer(ChatAnswer::whole(500, std::string(200 * 1024, 'z'), "text/plain").gate());
    auto run = turn(make_worker());
    ASSERT_FALSE(run.result);
    auto failure = events_of<orchestrator::FailureEvent>(run.events).at(0);
    EXPECT_EQ(failure.message, "Gateway returned HTTP 500 Internal Server Error: " + std::string(200, 'z'));
    EXPECT_TRUE(vendor->server().wait_for_disconnects(1)) << "the stream is dropped";
}

// An upstream error before any output brings one more request, with stream false. In the first
// turn that one gets the default reply ok. In the second both requests meet the error, so the turn
// fails once and the total is 2 + 2 = 4 requests.
TEST_F(ChatTurnTest, UpstreamErrorBeforeOutputIsRetriedOnceWithoutStreaming) {
    auto const upstream = ChatAnswer::streamed(VendorStandIn::sse_body({R"({"error":{"code":"upstream_error"}})"}));
    vendor->queue_chat_answer(upstream);
    auto run = turn(make_worker());
    ASSERT_TRUE(run.result) << run.result.error().message;
    ASSERT_EQ(vendor->count("POST", kChatPath), 2u);
    EXPECT_EQ(chat_body(0)["stream"], true);
    EXPECT_EQ(chat_body(1)["stream"], false);
    EXPECT_EQ(events_of<orchestrator::CompleteEvent>(run.events).at(0).final_content, "ok");

    vendor->queue_chat_answer(upstream);
    vendor->queue_chat_answer(upstream);
    auto twice = turn(make_worker());
    ASSERT_FALSE(twice.result);
    EXPECT_EQ(events_of<orchestrator::FailureEvent>(twice.events).size(), 1u);
    EXPECT_EQ(vendor->count("POST", kChatPath), 4u);
}

// The first round sends the whole list of 21 messages. The second keeps the first message and goes
// on at position 12, unless a tool message stands there: leading tool messages are skipped, so
// with tools at 12 and 13 it starts at m14.
TEST_F(ChatTurnTest, LaterRoundsSendTheFirstMessageAndTheRecentHistory) {
    // With 19 messages of history the list is system, history, prompt: H = 20.
    auto history_with_tools_at = [](std::set<std::size_t> tool_indexes, std::set<std::size_t> plain = {}) {
        std::vector<json> history;
        for (std::size_t index = 1; index <= 19; ++index) {
            // Tested before the tool indexes. Odd indexes become a string and even ones a number,
            // so 12 stays 12 and 13 becomes m13.
            if (plain.contains(index)) {
                // The page's history is not checked: entries that are no object pass as they are.
                history.push_back(index % 2 ? json(fmt::format("m{}", index)) : json(index));
            } else if (tool_indexes.contains(index)) {
                history.push_back({{"role", "tool"}, {"tool_call_id", "t"}, {"content", fmt::format("m{}", index)}});
            } else {
                // History entry i sits at position i of the list, since the system message takes
                // 0; m12 is thus an assistant's.
                history.push_back({{"role", index % 2 ? "user" : "assistant"}, {"content", fmt::format("m{}", index)}});
            }
        }
        return history;
    };
    struct Case {
        std::set<std::size_t> tools;
        std::set<std::size_t> plain;
        json first_kept;  // the first history entry the second round sends
    } const cases[] = {
        {{}, {}, {{"role", "assistant"}, {"content", "m12"}}},
        {{12, 13}, {}, {{"role", "assistant"}, {"content", "m14"}}},
        {{13}, {12}, 12},
        {{12}, {13}, "m13"},
    };
    // Each case is a turn with two requests, and chat_body counts over the whole test, so this
    // moves on by 2.
    std::size_t request = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.first_kept.dump());
        vendor->queue_chat_answer(tool_calls({{"e", "path_exists", R"({"path":"x"})"}}));
        vendor->queue_chat_answer(answer("done"));
        auto run = turn(make_worker(), "the prompt", history_with_tools_at(c.tools, c.plain));
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_EQ(events_of<orchestrator::CompleteEvent>(run.events).at(0).final_content, "done");
        auto const round0 = chat_body(request)["messages"];
        auto const round1 = chat_body(request + 1)["messages"];
        EXPECT_EQ(round0.size(), 21u);
        EXPECT_EQ(round1[0], round0[0]);
        EXPECT_EQ(round1[1], c.first_kept);
        EXPECT_EQ(round1[round1.size() - 2]["role"], "assistant") << "the turn's own messages follow";
        request += 2;
    }
}

// Calls are handed to the page one at a time, so exactly one timer sleeps in each step. The cancel
// comes while the third call waits; its result is still taken, but no fourth request,
// CompleteEvent or second chat request follows, and execute still reports success.
TEST_F(ChatTurnTest, CancelDuringTheThirdOfFiveCallsStopsBeforeTheFourth) {
    std::vector<Call> calls;
    for (int i = 1; i <= 5; ++i)
        calls.push_back({fmt::format("call_{}", i), "web_search", "{}"});
    vendor->queue_chat_answer(tool_calls(calls));
    auto worker = make_worker({page_tool("web_search")});
    auto running = start_turn(worker, "search the web");
    for (std::size_t n = 1; n <= 3; ++n) {
        auto const id = page_request(n)["tool_call_id"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return timers.sleeper_count() == 1; }));
        // Run to its end before the answer goes out, so that the turn sees the cancel when it
        // wakes up.
        if (n == 3) app.run(worker->cancel());
        page_answers(id, fmt::format("r{}", n));
    }
    auto run = running.get();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(events_of<orchestrator::ToolResultEvent>(run.events).size(), 3u);
    EXPECT_TRUE(events_of<orchestrator::CompleteEvent>(run.events).empty());
    EXPECT_EQ(app.events().events_named(std::string(kToolRequestEvent)).size(), 3u);
    EXPECT_EQ(vendor->count("POST", kChatPath), 1u);
}

// The reply's head has come and its body is still on its way when the turn is stopped: the next piece
// of the body is dropped unread and the turn ends with what had come before it (here nothing).
TEST_F(ChatTurnTest, CancelWhileTheReplyStreamsStopsAtItsNextPiece) {
    // Must be set before the turn starts, or the reply could go out whole before the cancel.
    vendor->hold_chat_answers();
    auto worker = make_worker();
    auto running = start_turn(worker, "say hello");
    ASSERT_TRUE(vendor->wait_for_held_chats(1));
    app.run(worker->cancel());
    json const payload = {{"choices", {{{"delta", {{"content", "hello"}}}, {"finish_reason", "stop"}}}}};
    vendor->release_held_chat(0, VendorStandIn::sse_body({payload.dump()}));
    auto run = running.get();
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(events_of<orchestrator::ContentEvent>(run.events).empty());
    // A CompleteEvent is allowed here but not required; the late text must not be in it.
    for (auto const& complete : events_of<orchestrator::CompleteEvent>(run.events))
        EXPECT_EQ(complete.final_content.find("hello"), std::string::npos);
    EXPECT_EQ(vendor->count("POST", kChatPath), 1u);
}

// create_worker finds the chat worker's constructor through the app's states: before registration
// the call fails with a message, after it the same arguments build the worker.
TEST_F(ChatTurnTest, CreateWorkerBuildsTheChatWorkerOnceRegistered) {
    orchestrator::RoutingDecision routing;
    routing.model_id = "m";
    orchestrator::UserCapabilities capabilities;
    auto missing = orchestrator::create_worker(routing, app.handle(), capabilities);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "worker `chat_model` is not available yet");
    must(register_worker_constructor(app.handle().states()));
    auto built = must(orchestrator::create_worker(routing, app.handle(), capabilities));
    EXPECT_EQ(built->id(), "chat_model");
}

// The test registers the chat worker alone, yet two other kinds are built as well; LocalAgent is
// refused with a message that names it.
TEST_F(ChatTurnTest, CreateWorkerBuildsEveryRegisteredKindAndOnlyThose) {
    must(register_worker_constructor(app.handle().states()));
    orchestrator::UserCapabilities capabilities;
    capabilities.private_chat_deployment_id = "deployment-1";
    struct Kind {
        orchestrator::WorkerType type;
        std::string built;  // the worker's id, or the refusal
    };
    for (auto const& kind :
         {Kind{orchestrator::WorkerType::CloudAgent, "cloud_agent"},
          Kind{orchestrator::WorkerType::McpPublisher, "mcp_publisher"},
          Kind{orchestrator::WorkerType::LocalAgent, "worker `local_provider_agent` is not available yet"}}) {
        orchestrator::RoutingDecision routing;
        routing.worker_type = kind.type;
        auto worker = orchestrator::create_worker(routing, app.handle(), capabilities);
        EXPECT_EQ(worker ? std::string((*worker)->id()) : worker.error().message, kind.built);
    }
}

}  // namespace
}  // namespace tavro::chat_model_worker
