// The supervisor with the real bridge stand-in under the embedded node: the first two lines, the
// generations, the status reports, the line channel's limits, the monitor's budget, stop and the
// kill at exit, and a stop cut short settled by the next start.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "agent_threads/bridge_supervisor.hpp"
#include "phone_bridge/supervisor_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

namespace tavro::phone_bridge::bridge_test {
namespace {

using std::chrono::milliseconds;

class BridgeSupervisor : public BridgeFixture {
protected:
    // `must` turns a failed start into a test failure, so tests that expect an error call `run`
    // themselves.
    void start_ok() { must(run(manager->start(app))); }
    // Compared as exact text, in which `state` comes before `detail`; the events carry the same
    // text.
    std::string status_json() { return to_json(manager->status()).dump(); }
};

TEST_F(BridgeSupervisor, TheConfigurationLineComesFirstAndTheRootsSecond) {
    // The saved roots decide the order and the discovered ones decide which still count. Of b, a
    // and gone, the first two are discovered, so b and a are sent; /p/other was never chosen and
    // stays out.
    settings()->set(roots_key(kOwner), json::array({"/p/b", "/p/a", "/p/gone"}));
    must(settings()->save());
    discovered = {"/p/a", "/p/b", "/p/other"};
    make();
    // Captured from before the launch, because the launch is where the token is handed over and
    // could reach the log.
    tavro::test::LogCapture logs;
    start_ok();
    EXPECT_EQ(manager->current_generation(), 1u);
    EXPECT_EQ(status_json(), R"({"state":"starting"})");
    ASSERT_TRUE(wait_received("roots_update"));
    auto const lines = received();
    ASSERT_GE(lines.size(), 2u);
    // The token travels on the child's standard input, and the loop below checks that it stays out
    // of the log. The script needs this line before any other, so its place is checked along with
    // its bytes.
    EXPECT_EQ(lines[0], std::string(R"({"providerRuntime":{"host":"127.0.0.1","port":4321,"token":")") + kToken +
                            R"("},"relayUrl":null,"machineIdentity":null,"machineName":"tavro-desktop"})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"roots_update","params":{"roots":["/p/b","/p/a"]}})");
    // A successful start also records the active profile as owner of the bridge.
    EXPECT_EQ(must(stores.open("settings.json"))->get("dadod_bridge_owner_profile_id"), json(kOwner));
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;

    // Starting a running bridge changes nothing.
    int const pid = manager->child_pid();
    // Pid, generation and number of events together show that a second start neither relaunched
    // nor reported anything.
    auto const before = events.events_named(kStatusEvent).size();
    start_ok();
    EXPECT_EQ(manager->child_pid(), pid);
    EXPECT_EQ(manager->current_generation(), 1u);
    EXPECT_EQ(events.events_named(kStatusEvent).size(), before);
}

// The generation is taken before the launch can fail, so the failed start has number 1 and the
// good one number 2. Work left over from the failed try can then not pass for work of the next.
TEST_F(BridgeSupervisor, AFailedLaunchUsesUpAGenerationAndShowsItsError) {
    make();
    runtime_error = "provider runtime did not start";
    EXPECT_EQ(run(manager->start(app)).error().message, "provider runtime did not start");
    EXPECT_EQ(status_json(), R"({"state":"error","detail":"provider runtime did not start"})");
    // -1 stands for no child; the launch failed before a process was made.
    EXPECT_EQ(manager->child_pid(), -1);
    // The same manager is started again: its callback looks at `runtime_error` on each launch, so
    // an error state does not bar a new start.
    runtime_error.reset();
    start_ok();
    EXPECT_EQ(manager->current_generation(), 2u);
    EXPECT_TRUE(alive(manager->child_pid()));
}

TEST_F(BridgeSupervisor, WithoutAnActiveProfileTheLaunchFailsAndClaimsNothing) {
    settings()->remove("activeProfileId");
    must(settings()->save());
    make();
    EXPECT_EQ(run(manager->start(app)).error().message, "No active profile for remote access");
    // Ownership must not be written by a launch that had no profile to give it to, or the key
    // would hold an owner nobody chose.
    EXPECT_FALSE(settings()->contains("dadod_bridge_owner_profile_id"));
}

TEST_F(BridgeSupervisor, StatusReportsFollowTheirTable) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    tavro::test::LogCapture logs;
    struct Case {
        char const* line;
        char const* status;
    };
    // The rows run in order on one child, each starting from the state the last one left. A report
    // replaces the detail, so one without a detail clears it. "Connected" is matched without
    // regard to case, a detail that is not a string is dropped, and a report without a state takes
    // its state from the detail.
    std::vector<Case> const cases{
        {R"({"method":"status_report","params":{"state":"connected"}})", R"({"state":"running"})"},
        {R"({"method":"status_report","params":{"state":"degraded","detail":"lost"}})",
         R"({"state":"degraded","detail":"lost"})"},
        {R"({"method":"status_report","params":{"state":"degraded"}})", R"({"state":"degraded"})"},
        {R"({"method":"status_report","params":{"state":"connected"}})", R"({"state":"running"})"},
        {R"({"method":"status_report","params":{"state":"Connected","detail":5}})", R"({"state":"running"})"},
        {R"({"method":"status_report","params":{"state":"error"}})", R"({"state":"error"})"},
        {R"({"method":"status_report","params":{"detail":"Connected"}})",
         R"({"state":"running","detail":"Connected"})"},
    };
    // Events are counted from here and every row adds one. The wait thus ends at the event of its
    // own row, even where the status stays the same, as between the two rows that end in plain
    // "running".
    std::size_t seen = events.events_named(kStatusEvent).size();
    for (auto const& c : cases) {
        control({{"op", "send"}, {"line", c.line}});
        ASSERT_TRUE(events.wait_for(kStatusEvent, ++seen)) << c.line;
        EXPECT_EQ(status_json(), c.status) << c.line;
        EXPECT_EQ(events.events_named(kStatusEvent).back().payload, c.status);
    }
    // The log follows changes, not reports: two degraded reports in a row give one "disconnected".
    // Only the step from degraded to running counts as a reconnect, not the first connection nor
    // the return from an error.
    EXPECT_EQ(logs.lines_containing("[DadodBridge] relay disconnected").size(), 1u);
    EXPECT_EQ(logs.lines_containing("[DadodBridge] relay reconnected").size(), 1u);
    EXPECT_EQ(logs.lines_containing("[DadodBridge] bridge reported an error: no detail").size(), 1u);

    // A report of an older generation changes nothing and emits nothing.
    run(manager->record_status_report(app, manager->current_generation() - 1, std::string("degraded"), std::nullopt));
    EXPECT_EQ(status_json(), R"({"state":"running","detail":"Connected"})");
    EXPECT_EQ(events.events_named(kStatusEvent).size(), seen);
}

TEST_F(BridgeSupervisor, StatusReportsCarryThePairedCountWhenTheScriptGivesOne) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    struct Case {
        char const* line;
        char const* status;
    };
    // Zero is a count like any other and differs from an unknown one, which is left out of the
    // JSON. The upper bound is 64, so 65 is refused. A refused count does not spoil the report:
    // its state and detail are still taken.
    std::vector<Case> const cases{
        // An older script says nothing of phones: the count stays unknown.
        {R"({"method":"status_report","params":{"state":"connected"}})", R"({"state":"running"})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":0}})",
         R"({"state":"running","pairedDevices":0})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":2}})",
         R"({"state":"running","pairedDevices":2})"},
        // A report without it, or with a count that is none, keeps the last one.
        {R"({"method":"status_report","params":{"state":"degraded","detail":"relay unreachable, retrying"}})",
         R"({"state":"degraded","detail":"relay unreachable, retrying","pairedDevices":2})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":-1}})",
         R"({"state":"running","pairedDevices":2})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":1.5}})",
         R"({"state":"running","pairedDevices":2})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":"3"}})",
         R"({"state":"running","pairedDevices":2})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":65}})",
         R"({"state":"running","pairedDevices":2})"},
        {R"({"method":"status_report","params":{"state":"connected","pairedDevices":64}})",
         R"({"state":"running","pairedDevices":64})"},
    };
    // The launch has emitted events already, so the count starts from those.
    std::size_t seen = events.events_named(kStatusEvent).size();
    for (auto const& c : cases) {
        control({{"op", "send"}, {"line", c.line}});
        ASSERT_TRUE(events.wait_for(kStatusEvent, ++seen)) << c.line;
        EXPECT_EQ(status_json(), c.status) << c.line;
        EXPECT_EQ(events.events_named(kStatusEvent).back().payload, c.status);
    }
}

TEST_F(BridgeSupervisor, TheChannelTakesOneMebibyteRefusesOneByteMoreAndGoesOn) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    // At exactly 1,048,576 bytes the line is still parsed and reaches its method, which then
    // misses its session id. That error proves the line got through whole.
    control({{"op", "sendPadded"}, {"bytes", 1024 * 1024}, {"pieces", 7}, {"id", "exact"}});
    EXPECT_EQ(wait_received(R"("id":"exact")"),
              R"({"error":{"code":-32000,"message":"sessionId is required"},"id":"exact","jsonrpc":"2.0"})");
    // One byte more is refused unparsed, which is why the reply has a null id and not "over".
    control({{"op", "sendPadded"}, {"bytes", 1024 * 1024 + 1}, {"pieces", 7}, {"id", "over"}});
    // Sent straight after the long line: its reply shows that the reader found the next line's
    // start again.
    control({{"op", "send"}, {"line", R"({"id":"next","method":"identity_store","params":{}})"}});
    auto const lines_after = received().size();
    ASSERT_TRUE(wait_received(R"("id":"next")"));
    auto lines = received();
    // The first two lines are the configuration and the roots, so the replies start at index 2.
    // There must be exactly three, in the order of the requests.
    std::vector<std::string> replies(lines.begin() + 2, lines.end());
    ASSERT_EQ(replies.size(), 3u) << lines_after;
    EXPECT_EQ(
        replies[1],
        R"({"error":{"code":-32600,"message":"supervisor request line is too large"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(replies[2], R"({"error":{"code":-32000,"message":"identity is required"},"id":"next","jsonrpc":"2.0"})");
}

TEST_F(BridgeSupervisor, BadLinesGetTheirRepliesOrAWarningAndALastLineWithoutFeedIsServed) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    tavro::test::LogCapture logs;
    control({{"op", "send"}, {"line", R"({"params":{}})"}});
    EXPECT_EQ(wait_received("method is required"),
              R"({"error":{"code":-32600,"message":"method is required"},"id":null,"jsonrpc":"2.0"})");
    // The byte ff never occurs in UTF-8. Such a line gets a warning in the log and no reply,
    // unlike one that is merely bad JSON.
    control({{"op", "sendRaw"}, {"hex", "7b22ff227d0a"}});
    control({{"op", "send"}, {"line", R"({"id":1,"method":"chat_list_sessio"})"}});
    // The reply to this later line shows that the bad one has been dealt with, so the log can be
    // counted without a sleep.
    EXPECT_TRUE(wait_received("unknown supervisor method"));
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Discarded non-UTF-8 supervisor line").size(), 1u);
    // The object with "id": null is a request, not a notification.
    control({{"op", "send"}, {"line", R"({"id":null,"method":"status_report","params":{"state":"degraded"}})"}});
    EXPECT_TRUE(wait_received(R"({"error":{"code":-32601,"message":"unknown supervisor method"},"id":null)"));
    // The report above asked for "degraded" but came with an id, so it was refused as an unknown
    // method and left the status alone.
    EXPECT_EQ(manager->status().state, DadodBridgeState::Starting);
    std::string hex;
    // Raw bytes are sent because the "send" order is for whole lines; here the line feed has to be
    // absent.
    for (unsigned char c : std::string(R"({"id":"tail","method":"chat_cancel"})"))
        hex += fmt::format("{:02x}", c);
    // With the output ended, the reader meets the end of the stream with text still in hand and
    // has to serve it as a line.
    control({{"op", "sendRaw"}, {"hex", hex}, {"end", true}});
    EXPECT_TRUE(wait_received(R"("id":"tail")"));
}

TEST_F(BridgeSupervisor, IdentityStoreKeepsTheCredentialInTheKeyringAndTheNextLaunchSendsIt) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    // Kept until the end of the test, so it covers both the storing and the second launch, which
    // reads the credential back.
    tavro::test::LogCapture logs;
    // A string of spaces passes as present and is refused later as empty, so the message differs
    // from "identity is required".
    control({{"op", "send"}, {"line", R"({"id":2,"method":"identity_store","params":{"identity":"  "}})"}});
    EXPECT_EQ(wait_received(R"("id":2)"),
              R"({"error":{"code":-32000,"message":"pairing credential must not be empty"},"id":2,"jsonrpc":"2.0"})");
    // A plain-text file of the old kind, written out when the temporary stream ends with this
    // statement. Storing a credential in the keyring has to remove it.
    std::ofstream(paths.data_dir() / "dadod_bridge.json") << R"({"old":"plain"})";
    control(
        {{"op", "send"}, {"line", R"({"id":3,"method":"identity_store","params":{"identity":{"k":"pair-secret"}}})"}});
    EXPECT_EQ(wait_received(R"("id":3)"), R"({"id":3,"jsonrpc":"2.0","result":{"stored":true}})");
    // The keyring holds the object as compact JSON text.
    EXPECT_EQ(keyring->value("dadod-bridge-pairing-credential"), std::optional<std::string>(R"({"k":"pair-secret"})"));
    EXPECT_FALSE(fs::exists(paths.data_dir() / "dadod_bridge.json"));
    must(run(manager->stop(app)));
    start_ok();
    auto const first = wait_received("providerRuntime");
    ASSERT_TRUE(first);
    // The stored text is sent as an object again, not as a quoted string, so the child gets back
    // what it handed in.
    EXPECT_NE(first->find(R"("machineIdentity":{"k":"pair-secret"})"), std::string::npos);
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("pair-secret"), std::string::npos) << line;
}

TEST_F(BridgeSupervisor, AChildKilledMidRequestIsReplacedAndItsRequestComesToNothing) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    // Half a mebibyte is within the line limit but takes many reads, so the kill can fall while
    // the line is still incomplete.
    control({{"op", "sendPadded"}, {"bytes", 512 * 1024}, {"pieces", 7}, {"id", "cut"}});
    ::kill(pid, SIGKILL);
    // Between the two children the pid is -1, so a differing pid alone would end the wait too
    // early.
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
    EXPECT_EQ(manager->status().detail, std::optional<std::string>("restart attempt 1/3"));
    // The new child hears nothing of the old one's request.
    ASSERT_TRUE(wait_received("roots_update"));
    // A reply that must not come cannot be waited for; this gives a stray one time to arrive
    // before the lines are searched.
    std::this_thread::sleep_for(milliseconds(200));
    for (auto const& line : received())
        EXPECT_EQ(line.find(R"("id":"cut")"), std::string::npos) << line;
}

TEST_F(BridgeSupervisor, ANotificationToAChildThatDoesNotReadGivesUpAfterItsLimit) {
    // Set before the start, because the child takes its environment at launch. Replacements
    // launched within this scope get the same mode.
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("no-read")};
    make();
    start_ok();
    // The child's input as the manager itself uses it, so the notice passes the same lock and
    // limit as a real one.
    auto handle = must(run(manager->slot()->running_stdin()));
    auto const started = std::chrono::steady_clock::now();
    // 200 KiB is more than a Linux pipe holds by default, 64 KiB, so with no reader the write has
    // to stall part way.
    auto sent = run(agent_threads::notify_supervisor(
        *runtime, handle, json{{"jsonrpc", "2.0"}, {"method", "x"}, {"params", std::string(200 * 1024, 'a')}}));
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Dadod bridge did not accept the message");
    // The lower bound shows that the writer did wait for the child, the upper one that the wait
    // has an end.
    EXPECT_GE(took, milliseconds(500));
    EXPECT_LT(took, milliseconds(3000));
}

// A notice larger than the pipe, given up part way: the next line would be glued to its fragment.
TEST_F(BridgeSupervisor, ANoticeCutMidLineFailsLaterWritesAtOnceAndTheChildIsReplaced) {
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("no-read")};
    make();
    start_ok();
    int const pid = manager->child_pid();
    auto const generation = manager->current_generation();
    // The test keeps this handle after the child is replaced, so it can still look at the flag of
    // the old input.
    auto handle = must(run(manager->slot()->running_stdin()));
    auto sent = run(agent_threads::notify_supervisor(
        *runtime, handle, json{{"jsonrpc", "2.0"}, {"method", "x"}, {"params", std::string(200 * 1024, 'a')}}));
    ASSERT_FALSE(sent);
    // Part of the line is in the pipe and cannot be taken back, so the input is marked as unusable
    // for good.
    EXPECT_TRUE(handle->torn.load());
    auto const started = std::chrono::steady_clock::now();
    // This message is tiny, so its size is not what stops it; the mark does. The 250 ms bound is
    // shorter than the wait of a stalled write, which shows that no write was tried.
    auto again = run(agent_threads::notify_supervisor(*runtime, handle, json{{"jsonrpc", "2.0"}, {"method", "y"}}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, agent_threads::kBridgeStdinTorn);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(250));
    // Nobody asked for a restart: the monitor sees the mark and replaces a child that is still
    // running.
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
    EXPECT_GT(manager->current_generation(), generation);
    // The mark belongs to one child's input, so the new child starts without it.
    EXPECT_FALSE(must(run(manager->slot()->running_stdin()))->torn.load());
}

// A reply to a child that stopped reading: the reader gives up on it within the reply limit, the cut
// line marks the input torn, the monitor replaces the child, and the manager answers all along.
TEST_F(BridgeSupervisor, AReplyToAChildThatDoesNotReadGivesUpInTimeAndTearsTheInput) {
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("no-read")};
    auto timings = fast_timings();
    // Shortened so that the reader gives up soon; the wait for the mark below allows five seconds.
    timings.reply_limit = milliseconds(300);
    make(timings);
    start_ok();
    int const pid = manager->child_pid();
    // Taken before the reply is provoked, since after the replacement the slot would return the
    // new child's input.
    auto handle = must(run(manager->slot()->running_stdin()));
    // The reply echoes the id: 200 KiB do not fit in the pipe the child never empties.
    control({{"op", "send"}, {"line", json{{"id", std::string(200 * 1024, 'i')}, {"method", "no_such"}}.dump()}});
    ASSERT_TRUE(wait_until([&] { return handle->torn.load(); }, std::chrono::seconds(5)));
    // The reader went on: a status line after it still counts.
    control({{"op", "send"}, {"line", R"({"jsonrpc":"2.0","method":"status_report","params":{"state":"connected"}})"}});
    ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
    EXPECT_FALSE(must(run(manager->slot()->running_stdin()))->torn.load());
    // The new child does not read either, as the mode is still set. The stop must therefore not
    // depend on its shutdown line being taken.
    auto const started = std::chrono::steady_clock::now();
    must(run(manager->stop(app)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// The keyring write of "identity_store" held (an unlock prompt nobody answers): another request is
// answered, status lines and a pairing payload are taken, and a stop goes through. The write then ends
// for a generation the stop retired: its credential is not kept.
TEST_F(BridgeSupervisor, AHeldKeyringWriteHoldsUpNothingAndARetiredGenerationKeepsNoCredential) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<bool> removed{false};
    // The hook runs on a thread of the run-time, so its flags are atomic. It holds the test's
    // locals by reference, and the test therefore waits for the removal at its end. Returning
    // nothing means no fault: the write is held, then succeeds.
    keyring->fault = [&](tavro::test::KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == tavro::test::KeyringOp::Set) {
            entered = true;
            released.wait();
        }
        if (op == tavro::test::KeyringOp::Remove) removed = true;
        return std::nullopt;
    };
    control({{"op", "send"},
             {"line", R"({"id":"store","method":"identity_store","params":{"identity":{"k":"held-secret"}}})"}});
    // From here on the write is known to be stuck in the keyring, so whatever is answered next was
    // answered beside it.
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    control({{"op", "send"}, {"line", R"({"id":"other","method":"terminal_list_sessions"})"}});
    EXPECT_TRUE(wait_received(R"("id":"other")").has_value()) << "a second request waits behind the first";
    // A flood of bad lines meanwhile is answered line by line.
    for (int n = 0; n < 20; ++n) {
        // Even numbers are no JSON and odd ones lack a method, which makes ten of each among
        // twenty.
        control(
            {{"op", "send"}, {"line", n % 2 == 0 ? std::string("{not json") : fmt::format(R"({{"id":"bad-{}"}})", n)}});
        // True for n from 0 to 3, so four lines go over the limit.
        if (n < 4) control({{"op", "sendPadded"}, {"bytes", 1024 * 1024 + 1}, {"id", "huge"}});
    }
    // Sent last, so once its reply is in, the counts below can be taken at once.
    control({{"op", "send"}, {"line", R"({"id":"last-bad","method":"no_such"})"}});
    EXPECT_TRUE(wait_received(R"("id":"last-bad")").has_value());
    {
        auto const lines = received();
        auto const count = [&](std::string const& text) {
            return std::ranges::count_if(lines, [&](auto const& line) { return line.find(text) != std::string::npos; });
        };
        // Exact counts show that under load no reply is lost, doubled or merged with another.
        EXPECT_EQ(count("parse error"), 10);
        EXPECT_EQ(count("method is required"), 10);
        EXPECT_EQ(count("supervisor request line is too large"), 4);
    }
    control({{"op", "send"}, {"line", R"({"jsonrpc":"2.0","method":"status_report","params":{"state":"degraded"}})"}});
    EXPECT_TRUE(wait_until([&] { return manager->status().state == DadodBridgeState::Degraded; }));
    control({{"op", "send"},
             {"line", R"({"jsonrpc":"2.0","method":"pairing_payload","params":{"payload":"code-while-held"}})"}});
    EXPECT_TRUE(
        wait_until([&] { return manager->pairing_payload() == std::optional<std::string>("code-while-held"); }));
    // Spawned and not run: if the stop did wait on the keyring, `run` would block this thread,
    // which is the one that has to release the write.
    auto stopping = spawn(manager->stop(app));
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop waited on the keyring";
    // Only now, with the stop through, does the write finish. It succeeds in the keyring, but its
    // generation is retired, so the credential has to be taken out again.
    release.set_value();
    must(stopping.get());
    EXPECT_TRUE(wait_until([&] { return removed.load(); })) << "the retired generation's credential is removed";
    // A second wait, because the hook sets `removed` when the removal is asked for, not when the
    // value is gone.
    EXPECT_TRUE(wait_until([&] { return !keyring->value("dadod-bridge-pairing-credential").has_value(); }));
}

TEST_F(BridgeSupervisor, ACrashLoopSpendsTheBudgetThenGivesUp) {
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("crash")};
    make();
    start_ok();
    // The monitor ends by itself once the budget is spent, so this marks the end of the whole
    // loop.
    ASSERT_TRUE(wait_until([&] { return !manager->monitor_running(); }));
    auto const details = status_details();
    std::vector<std::string> restarts;
    // The word also occurs in the final "restart budget exhausted", so that payload is kept as the
    // fourth entry.
    for (auto const& payload : details)
        if (payload.find("restart") != std::string::npos) restarts.push_back(payload);
    EXPECT_EQ(restarts, (std::vector<std::string>{R"({"state":"starting","detail":"restart attempt 1/3"})",
                                                  R"({"state":"starting","detail":"restart attempt 2/3"})",
                                                  R"({"state":"starting","detail":"restart attempt 3/3"})",
                                                  R"({"state":"error","detail":"restart budget exhausted"})"}));
    // An exit uses up a number just as a launch does: the first launch and three restarts make
    // four, their exits four more.
    EXPECT_EQ(manager->current_generation(), 8u) << "four launches, four exits seen";
    // An explicit start brings it back with a fresh budget.
    start_ok();
    // Asked for by the user, a start sets the count of attempts back to 0 and brings a new
    // monitor.
    EXPECT_EQ(manager->restart_attempts(), 0u);
    EXPECT_TRUE(manager->monitor_running());
}

TEST_F(BridgeSupervisor, AChildThatOutlivesTheResetWindowGetsTheBudgetBackOnce) {
    auto timings = fast_timings();
    // Longer than two quick crashes take, shorter than the pause before the third.
    timings.budget_reset = milliseconds(600);
    make(timings);
    start_ok();
    // An assertion that fails in here leaves only the lambda; the test itself goes on to the next
    // crash.
    auto crash = [&](std::uint32_t attempts_after) {
        int const pid = manager->child_pid();
        control({{"op", "exit"}, {"code", 1}});
        ASSERT_TRUE(wait_until([&] { return manager->child_pid() > 0 && manager->child_pid() != pid; }));
        EXPECT_EQ(manager->restart_attempts(), attempts_after);
    };
    // The children before the first two crashes end inside the window, so the attempts add up. The
    // one before the third lives about 900 ms, past the 600 ms window, so the count starts again
    // and shows 1 instead of 3.
    crash(1);
    crash(2);
    std::this_thread::sleep_for(milliseconds(900));
    crash(1);
}

TEST_F(BridgeSupervisor, AStopDuringTheRestartDelayRelaunchesNothing) {
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("crash")};
    auto timings = fast_timings();
    // Long enough for the stop to arrive while the monitor sleeps between the crash and the
    // relaunch.
    timings.restart_delays = {milliseconds(800)};
    make(timings);
    start_ok();
    ASSERT_TRUE(events.wait_for(kStatusEvent, 2));
    ASSERT_TRUE(
        wait_until([&] { return manager->status().detail == std::optional<std::string>("restart attempt 1/3"); }));
    must(run(manager->stop(app)));
    // Outlasts the 800 ms delay, so a relaunch that had survived the stop would have happened by
    // now.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(manager->child_pid(), -1);
    EXPECT_EQ(status_json(), R"({"state":"stopped"})");
    EXPECT_FALSE(manager->monitor_running());
}

TEST_F(BridgeSupervisor, StopSendsShutdownAndEndsTheChildWithWhatItStarted) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    // A process started by the child, so the test can tell whether the stop ends only the child or
    // all that came from it.
    int const grandchild = control({{"op", "spawn"}})["pid"].get<int>();
    ASSERT_TRUE(alive(grandchild));
    auto const generation = manager->current_generation();
    must(run(manager->stop(app)));
    EXPECT_TRUE(fs::exists(bridge_home() / "shutdown-seen"));
    // Checked without waiting: a stop returns only after the child has been reaped, as a zombie
    // would still count as alive.
    EXPECT_FALSE(alive(pid));
    // The grandchild is not a child of the test, so nobody here can reap it. It may linger for a
    // moment after its end, hence the wait.
    EXPECT_TRUE(wait_until([&] { return !alive(grandchild); }, milliseconds(2000)))
        << "the grandchild outlived the stop";
    EXPECT_EQ(status_json(), R"({"state":"stopped"})");
    // A stop takes a number of its own, so work still running for the old generation finds itself
    // out of date. The next check shows such work being refused.
    EXPECT_EQ(manager->current_generation(), generation + 1);
    EXPECT_EQ(manager->require_process_write_allowed(generation).error().message, "Dadod bridge is stopping");
    // The marker tells the next start of a child left behind; after a complete stop there is none.
    EXPECT_FALSE(fs::exists(bridge_home() / "supervisor.pid"));
    // Stopping what is already stopped succeeds and changes nothing.
    must(run(manager->stop(app)));
    EXPECT_EQ(status_json(), R"({"state":"stopped"})");
}

TEST_F(BridgeSupervisor, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    tavro::test::ScopedVariable mode{"FAKE_DADOD_MODE", std::string("ignore-term")};
    // The default timings, not the fast ones, since the grace period itself is measured here.
    make(BridgeTimings{});
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    auto const started = std::chrono::steady_clock::now();
    must(run(manager->stop(app)));
    auto const took = std::chrono::steady_clock::now() - started;
    // The bounds enclose a grace period of five seconds: the child got all of it, and the kill
    // followed without a second long wait.
    EXPECT_GE(took, milliseconds(5000));
    EXPECT_LT(took, milliseconds(8000));
    EXPECT_FALSE(alive(pid));
}

// A line the reader cannot take (not UTF-8, or over the line limit) is dropped and the pipe still
// drains: the lines after it reach the log.
TEST_F(BridgeSupervisor, StandardErrorReadsOnPastAnUnreadableLine) {
    make();
    tavro::test::LogCapture logs;
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    // Contains the byte ff, which no UTF-8 text has, and ends with a line feed.
    control({{"op", "stderrRaw"}, {"hex", "6f6e65ff0a"}});
    control({{"op", "stderr"}, {"line", "after-the-bad-one"}});
    // Twice the line limit. Were the pipe no longer drained, the child could block on its own
    // writes to standard error.
    control({{"op", "stderr"}, {"line", std::string(2 * 1024 * 1024, 'y')}});
    control({{"op", "stderr"}, {"line", "after-the-long-one"}});
    // Lines of one stream arrive in order, so with the last one in the log the earlier ones have
    // been handled too.
    EXPECT_TRUE(wait_until([&] { return !logs.lines_containing("after-the-long-one").empty(); }));
    EXPECT_EQ(logs.lines_containing("[DadodBridge] after-the-bad-one").size(), 1u);
}

TEST_F(BridgeSupervisor, KillSyncKillsAtOnceWithoutShutdown) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    tavro::test::LogCapture logs;
    manager->kill_sync();
    EXPECT_EQ(logs.lines_containing(fmt::format("[DadodBridge] Killing bridge pid {}", pid)).size(), 1u);
    EXPECT_TRUE(wait_until([&] {
        // The kill only sends the signal and does not reap. The test takes the child out of the
        // slot and waits for it; otherwise the zombie would count as alive until the time limit.
        // Later rounds find the slot empty and only check the pid.
        auto child = run(manager->slot()->take());
        if (child && child->process) (void)child->process->wait();
        return !alive(pid);
    }));
    EXPECT_FALSE(fs::exists(bridge_home() / "shutdown-seen"));
    EXPECT_FALSE(manager->monitor_running());
}

TEST_F(BridgeSupervisor, AStopMidLaunchLeavesNoProcessAndNoZombie) {
    make();
    // The launch sleeps 300 ms for its runtime configuration and the stop comes after 50 ms, so it
    // lands before any process exists.
    runtime_delay = milliseconds(300);
    auto starting = spawn(manager->start(app));
    std::this_thread::sleep_for(milliseconds(50));
    must(run(manager->stop(app)));
    (void)starting.get();
    // The overtaken launch has returned by now. It must notice that it was retired and not leave a
    // child behind the stop.
    EXPECT_EQ(manager->child_pid(), -1);
    EXPECT_FALSE(run(manager->process_exists()));
    EXPECT_EQ(status_json(), R"({"state":"stopped"})");
    // No child of ours is left, running or unreaped.
    std::size_t children = 0;
    // A look at the process table instead of the manager, which could only tell of children it
    // still knows. Zombies keep their entry there, so unreaped ones are found too.
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program's name stands in parentheses and may itself contain spaces or a closing one,
        // so the fields are counted from the last. In "812 (node) S 640 ..." the text after it
        // gives state S and parent 640. A process that ended meanwhile leaves no text and is
        // skipped.
        auto const close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid() && text.find("node") != std::string::npos) ++children;
    }
    EXPECT_EQ(children, 0u);
}

TEST_F(BridgeSupervisor, TheNextStartEndsAChildThatAStopCutShortLeftRunning) {
    make();
    start_ok();
    ASSERT_TRUE(wait_received("roots_update"));
    int const pid = manager->child_pid();
    // The app died mid-stop: the child stays, its marker too.
    auto child = run(manager->slot()->take());
    ASSERT_TRUE(child && child->process);
    // Gives up the hold on the process, so that dropping the handle on the next line neither ends
    // nor waits for it.
    child->process->detach();
    child.reset();
    ASSERT_TRUE(alive(pid));
    // The child writes or keeps no record the test could use; this marker in the data folder is
    // all the next manager has to find it by.
    ASSERT_TRUE(fs::exists(bridge_home() / "supervisor.pid"));
    // The run-time goes before the manager, as in the fixture's destructor, since its tasks still
    // point at the manager.
    runtime.reset();
    manager.reset();
    runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}));
    // The old handle points at the run-time that was just destroyed.
    app = AppHandle{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    make();
    tavro::test::LogCapture logs;
    start_ok();
    // The left child is still a child of the test process, so once killed it stays a zombie that
    // `alive` would count. `waitpid` reaps it without blocking and returns its pid, which counts
    // as ended as well.
    EXPECT_TRUE(wait_until([&] { return !alive(pid) || ::waitpid(pid, nullptr, WNOHANG) == pid; }));
    EXPECT_EQ(
        logs.lines_containing(fmt::format("[DadodBridge] Ending bridge pid {} left by a stop cut short", pid)).size(),
        1u);
    // The start did not adopt the old process but launched one of its own.
    EXPECT_NE(manager->child_pid(), pid);
}

}  // namespace
}  // namespace tavro::phone_bridge::bridge_test
