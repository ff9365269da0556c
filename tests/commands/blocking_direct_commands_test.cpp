// Direct commands that block (the system keyring, the shared database connection, a terminal whose
// program reads nothing) must not hold up the thread that plays the shell's main thread: while one
// waits, the main thread keeps taking calls, and the direct command still answers, in its order,
// once its work is done. A keyring call waits only for the keyring's own lane, and an exit cancels it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/profiles_test_support.hpp"
#include "support/recording_emitter.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro {
namespace {

using nlohmann::json;

constexpr std::string_view kProfile = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";

// Only bounds a broken dispatcher, which would leave the main thread stuck behind the held call.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Holds its callers until opened; false when their wait was cancelled instead.
class Gate {
public:
    // Returns true when the caller leaves because the gate is open, and false when a cancellation
    // released it. The open state is tested first, so a caller that wakes to find both counts as
    // let through. With the gate already open the predicate holds at once and the caller does not
    // sleep.
    bool pass() {
        std::unique_lock lock(m_mutex);
        // Raised and announced before the sleep, which is what lets wait_for_a_caller return while
        // this thread is still held. The wait gives the mutex up, so the test can then change the
        // state.
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_cancelled > 0; });
        --m_waiting;
        if (m_open) return true;
        // A cancelled waiter uses up one ticket. With two callers held, cancel_waiting sets the
        // count to 2, the first to wake lowers it to 1 and the second to 0, so a caller that
        // arrives afterwards is held again.
        --m_cancelled;
        return false;
    }
    void cancel_waiting() {
        std::lock_guard lock(m_mutex);
        // A snapshot of the callers held at this moment; with nobody waiting it is 0 and the call
        // releases no one.
        m_cancelled = m_waiting;
        m_changed.notify_all();
    }
    // With the gate shut, true proves that a call is inside the keyring or the connection and not
    // merely queued. It also returns at once for a caller that arrived earlier. False means that
    // nobody came within the hang guard.
    bool wait_for_a_caller() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_waiting > 0; });
    }
    // Opening lets the held callers go. Shutting holds those that come next; a waiter woken by it
    // finds its predicate false and sleeps again.
    void set_open(bool open) {
        std::lock_guard lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    int m_cancelled = 0;
    // Starts open, so a test can store its first token unhindered and shut the gate just before
    // the call it wants to catch.
    bool m_open = true;
};

// The system keyring, slow while the gate is shut: what an unlock prompt does to a caller.
// Once cancelled, the calls go straight to the real keyring, which decides what a later one gets.
class SlowKeyring final : public SecureBackend {
public:
    explicit SlowKeyring(Gate& gate) : m_gate(gate) {}
    ~SlowKeyring() override = default;
    // The gate comes before the real keyring, so a cancelled call returns without touching it. The
    // exit tests look for this error text in the answers.
    Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
        if (!prompt()) return fail(ErrorKind::Cancelled, "the keyring call was cancelled");
        return m_keyring.get(service, account);
    }
    Result<void> set(std::string_view service, std::string_view account, Secret const& value) override {
        if (!prompt()) return fail(ErrorKind::Cancelled, "the keyring call was cancelled");
        return m_keyring.set(service, account, value);
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        if (!prompt()) return fail(ErrorKind::Cancelled, "the keyring call was cancelled");
        return m_keyring.remove(service, account);
    }
    // An unlock prompt that the exit takes down.
    void cancel_pending() override {
        // The flag is set before the waiters are released, so a call that reads it from then on
        // skips the gate. Waiters already inside do not read the flag again; they need
        // cancel_waiting to leave.
        m_cancelled = true;
        m_gate.cancel_waiting();
        m_keyring.cancel_pending();
    }

private:
    // True means go on to the real keyring. After a cancellation the short circuit passes by the
    // gate even while it is shut; false comes from a wait that was cancelled.
    bool prompt() { return m_cancelled || m_gate.pass(); }

    Gate& m_gate;
    // Atomic because the exit sets it on one thread while keyring calls read it on others.
    std::atomic<bool> m_cancelled = false;
    KeyringBackend m_keyring;
};

// A variable that is set but empty counts as not set: a value of "1" gives true, no characters at
// all gives false.
bool throw_away_keyring() {
    char const* value = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
    return value != nullptr && *value != '\0';
}

// The calls that show the main thread is free: a name the table lacks is refused by the main
// thread itself, and an asynchronous command is started there and answered from the run-time.
void expect_the_main_thread_answers(HeadlessCaller& caller) {
    // The wait comes before get(), which has no time limit of its own. A failed assertion ends
    // this helper, not the test that called it.
    auto ping = caller.start("ping", json::object());
    ASSERT_EQ(ping.wait_for(kHangGuard), std::future_status::ready) << "the main thread is stuck";
    EXPECT_EQ(ping.get().value(), "command ping not found");
    // The address lies outside the API origin, so the command ends in a refusal with a known text.
    // That text proves that the asynchronous handler ran.
    auto async =
        caller.start("get_oauth_redirect_url", json{{"url", "https://elsewhere.test/x"}, {"bearerToken", "t"}});
    ASSERT_EQ(async.wait_for(kHangGuard), std::future_status::ready) << "the main thread is stuck";
    EXPECT_EQ(async.get().value(), "Refusing to send the bearer token outside the Tavro API origin");
}

class SlowKeyringCommands : public testing::Test {
protected:
    // Without the throw-away keyring the tests are skipped, but once it is announced an
    // unreachable one is a failure, so a broken setup does not pass for a skip. Both macros return
    // from here, leaving the slow backend uninstalled.
    void SetUp() override {
        // Only the throw-away keyring of scripts/with-secret-service is written to.
        if (!throw_away_keyring()) GTEST_SKIP() << "run under scripts/with-secret-service";
        if (!secret_service_reachable()) FAIL() << "the Secret Service does not answer on the session bus";
        env.use_backend(std::make_shared<SlowKeyring>(gate), service);
        env.use_runtime(*runtime);
        ASSERT_TRUE(env.states().put(terminals));
    }
    // Runs after failed and skipped tests too, when a call may still be held. The gate is opened
    // first so that such a call can end; then the caller goes, while the run-time its calls may
    // use is still up.
    ~SlowKeyringCommands() override {
        terminals->kill_all();
        gate.set_open(true);
        caller.reset();
        runtime->stop();
    }

    // Turns a rejection into the text "error: ...", so a comparison with nullptr, the answer of a
    // command without a result, fails with the message in view.
    json answer(std::string name, json const& arguments) {
        auto const answered = caller->call(std::move(name), arguments);
        return answered.resolved() ? answered.value() : json("error: " + answered.value().get<std::string>());
    }

    // Declared first and so destroyed last: the backend installed in env keeps a reference to it.
    Gate gate;
    // A new name for each test, so that what one test stores in the keyring is not found by
    // another.
    std::string const service = "ai.tavro.desktop.test-" + new_uuid_v4_string();
    test::RecordingEmitter events;
    std::shared_ptr<terminals::TerminalState> terminals = std::make_shared<terminals::TerminalState>(events);
    test::CredentialApp env;
    std::unique_ptr<Runtime> runtime =
        test::must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
    CommandDispatcher dispatcher{command_table(), env.handle()};
    // Optional so that the destructor can end the caller while the dispatcher and the run-time
    // still exist.
    std::optional<HeadlessCaller> caller{std::in_place, dispatcher};
};

TEST_F(SlowKeyringCommands, TheMainThreadAnswersWhileATokenReadWaitsForTheKeyring) {
    ASSERT_EQ(answer("store_token", {{"token", "access-1"}, {"profileId", kProfile}}), nullptr);

    gate.set_open(false);
    auto token = caller->start("get_token", json{{"profileId", kProfile}});
    // Without this wait the checks below could pass before the read had reached the keyring, and
    // would prove nothing about a held call.
    ASSERT_TRUE(gate.wait_for_a_caller());
    expect_the_main_thread_answers(*caller);
    // A zero wait just looks. The token is still unanswered, so the answers above came during the
    // keyring call and not after it.
    EXPECT_EQ(token.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.set_open(true);
    EXPECT_EQ(token.get().value(), "access-1");
}

TEST_F(SlowKeyringCommands, OtherDirectCommandsAnswerWhileAKeyringCallWaits) {
    ASSERT_EQ(answer("store_token", {{"token", "access-1"}, {"profileId", kProfile}}), nullptr);
    gate.set_open(false);
    auto token = caller->start("get_token", json{{"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());

    auto setting = caller->start("get_setting", json{{"store", "settings.json"}, {"key", "theme"}});
    ASSERT_EQ(setting.wait_for(kHangGuard), std::future_status::ready) << "behind the keyring call";
    // Nothing stored a theme in this fresh application data, so the answer is null and not an
    // error.
    EXPECT_EQ(setting.get().value(), nullptr);
    auto created =
        caller->start("terminal_create_buffer", json{{"profileId", kProfile}, {"request", {{"command", "sleep 600"}}}});
    ASSERT_EQ(created.wait_for(kHangGuard), std::future_status::ready) << "behind the keyring call";
    auto const buffer = created.get().value().at("id");
    auto written = caller->start("terminal_write", json{{"profileId", kProfile}, {"bufferId", buffer}, {"data", "x"}});
    ASSERT_EQ(written.wait_for(kHangGuard), std::future_status::ready) << "behind the keyring call";
    EXPECT_EQ(written.get().value(), nullptr);
    EXPECT_EQ(token.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.set_open(true);
    EXPECT_EQ(token.get().value(), "access-1");
}

TEST_F(SlowKeyringCommands, AnExitCancelsTheWaitingKeyringCallAndDropsTheQueuedOnes) {
    gate.set_open(false);
    auto held = caller->start("store_refresh_token", json{{"token", "refresh-1"}, {"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    auto queued = caller->start("get_refresh_token", json{{"profileId", kProfile}});
    expect_the_main_thread_answers(*caller);

    auto stopping = std::async(std::launch::async, [&] { dispatcher.stop(); });
    ASSERT_EQ(stopping.wait_for(kHangGuard), std::future_status::ready) << "the exit waits for the keyring";
    // Looked at with no waiting time: the held call must have its answer by the time stop()
    // returns.
    ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto const answer = held.get();
    EXPECT_FALSE(answer.resolved()) << answer.json;
    EXPECT_THAT(answer.value().get<std::string>(), testing::HasSubstr("the keyring call was cancelled"));
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The future is ready without a value, because the call and its promise were destroyed
    // unanswered; get() then throws the broken promise.
    EXPECT_THROW(queued.get(), std::future_error) << "dropped, never answered";
}

// A protected pair of "auth.json": the credential store answers it, not the file.
json protected_key(std::optional<std::string> value = std::nullopt) {
    json arguments{{"store", "auth.json"}, {"key", "tavro_api_key"}, {"profileId", kProfile}};
    if (value) arguments["value"] = *value;
    return arguments;
}

TEST_F(SlowKeyringCommands, AProtectedSettingWaitsInOrderWithTheKeyringCallsWhileOtherDirectCommandsAnswer) {
    ASSERT_EQ(answer("store_token", {{"token", "access-1"}, {"profileId", kProfile}}), nullptr);
    gate.set_open(false);
    auto token = caller->start("get_token", json{{"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    // The write and the read queue behind the held token read. The read answers "tavro_k2" at the
    // end, which it can do only if the write ran before it.
    auto written = caller->start("set_setting", protected_key("tavro_k2"));
    auto read = caller->start("get_setting", protected_key());

    auto theme = caller->start("get_setting", json{{"store", "settings.json"}, {"key", "theme"}});
    ASSERT_EQ(theme.wait_for(kHangGuard), std::future_status::ready) << "behind the protected setting";
    EXPECT_EQ(theme.get().value(), nullptr);
    auto created =
        caller->start("terminal_create_buffer", json{{"profileId", kProfile}, {"request", {{"command", "sleep 600"}}}});
    ASSERT_EQ(created.wait_for(kHangGuard), std::future_status::ready) << "behind the protected setting";
    auto const buffer = created.get().value().at("id");
    auto typed = caller->start("terminal_write", json{{"profileId", kProfile}, {"bufferId", buffer}, {"data", "x"}});
    ASSERT_EQ(typed.wait_for(kHangGuard), std::future_status::ready) << "behind the protected setting";
    EXPECT_EQ(typed.get().value(), nullptr);
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.set_open(true);
    EXPECT_EQ(token.get().value(), "access-1");
    EXPECT_EQ(written.get().value(), nullptr);
    EXPECT_EQ(read.get().value(), "tavro_k2");
}

TEST_F(SlowKeyringCommands, AnExitReturnsWithAProtectedSettingQueuedAndAPoolJobWaitingForTheStore) {
    ASSERT_EQ(answer("store_token", {{"token", "access-1"}, {"profileId", kProfile}}), nullptr);
    gate.set_open(false);
    auto held = caller->start("get_token", json{{"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    auto queued = caller->start("get_setting", protected_key());
    // A job of the blocking pool reading a token: it waits for the store's lock the prompt holds.
    auto& app = env.handle();
    auto pooled = boost::asio::co_spawn(runtime->executor(),
                                        run_blocking(*runtime,
                                                     [&app] {
                                                         return credential_store::get_profile_credential(
                                                             app, kProfile, ProfileCredentialKind::AccessToken);
                                                     }),
                                        boost::asio::use_future);
    expect_the_main_thread_answers(*caller);

    auto stopping = std::async(std::launch::async, [&] { dispatcher.stop(); });
    ASSERT_EQ(stopping.wait_for(kHangGuard), std::future_status::ready) << "the exit waits for the keyring";
    ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THAT(held.get().value().get<std::string>(), testing::HasSubstr("the keyring call was cancelled"));
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(queued.get(), std::future_error) << "dropped, never answered";
    // The pool's job fails at once instead of raising a prompt of its own.
    ASSERT_EQ(pooled.wait_for(kHangGuard), std::future_status::ready) << "a later call prompts again";
    // The result is the store's own and not a command answer, so the failure is looked for in its
    // error message.
    auto const read = pooled.get();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, testing::HasSubstr("the keyring call was cancelled"));
}

TEST_F(SlowKeyringCommands, DirectCallsQueuedBehindASlowOneRunInTheirOrder) {
    gate.set_open(false);
    auto first = caller->start("store_refresh_token", json{{"token", "refresh-1"}, {"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    // Both stores write the same entry, so the later one must win: "refresh-2" from the read shows
    // that the three calls ran in the order they were started.
    auto second = caller->start("store_refresh_token", json{{"token", "refresh-2"}, {"profileId", kProfile}});
    auto read = caller->start("get_refresh_token", json{{"profileId", kProfile}});
    expect_the_main_thread_answers(*caller);

    gate.set_open(true);
    EXPECT_EQ(first.get().value(), nullptr);
    EXPECT_EQ(second.get().value(), nullptr);
    EXPECT_EQ(read.get().value(), "refresh-2");
}

// A program that reads nothing: input the terminal cannot take yet waits in the buffer's queue.
TEST(BusyTerminalCommands, TheMainThreadAndOtherDirectCommandsAnswerWhileAProgramReadsNothing) {
    test::RecordingEmitter events;
    auto terminals = std::make_shared<terminals::TerminalState>(events);
    test::CredentialApp env;
    ASSERT_TRUE(env.states().put(terminals));
    CommandDispatcher dispatcher(command_table(), env.handle());
    HeadlessCaller caller(dispatcher);
    auto const created =
        caller.call("terminal_create_buffer", json{{"profileId", kProfile}, {"request", {{"command", "sleep 600"}}}});
    ASSERT_TRUE(created.resolved()) << created.json;
    auto const buffer = created.value().at("id");

    // 256 * 1024 is 262144 bytes, and sleep reads none of them. The null answer therefore means
    // that the input was taken over, not that the program has consumed it.
    auto written = caller.start(
        "terminal_write", json{{"profileId", kProfile}, {"bufferId", buffer}, {"data", std::string(256 * 1024, 'x')}});
    ASSERT_EQ(written.wait_for(kHangGuard), std::future_status::ready) << "the write waits for the program";
    EXPECT_EQ(written.get().value(), nullptr);
    auto setting = caller.start("get_setting", json{{"store", "settings.json"}, {"key", "theme"}});
    ASSERT_EQ(setting.wait_for(kHangGuard), std::future_status::ready) << "behind the terminal write";
    EXPECT_EQ(setting.get().value(), nullptr);
    terminals->kill_all();
}

// The profile commands use the shared connection, which a checkpoint or a long write may hold.
TEST(BusyDatabaseCommands, TheMainThreadAnswersWhileAProfileCommandWaitsForTheConnection) {
    profiles::test::ProfilesApp env;
    CommandDispatcher dispatcher(command_table(), env.app());
    HeadlessCaller caller(dispatcher);
    Gate gate;
    gate.set_open(false);
    // Keeps the connection for as long as the callback stays in the gate. The thread uses env and
    // gate by reference, so it must be joined before they go out of scope.
    std::thread holder([&] {
        (void)env.pool().with_connection([&](database::Db&) -> Result<void> {
            gate.pass();
            return {};
        });
    });
    // The connection must be taken before profiles_create starts, or that command could finish
    // first and the timeout check below would fail.
    ASSERT_TRUE(gate.wait_for_a_caller());

    auto created = caller.start("profiles_create", json{{"input",
                                                         {{"accountUserId", "u-1"},
                                                          {"email", "someone@example.com"},
                                                          {"displayName", "Someone"},
                                                          {"orgId", "o-1"},
                                                          {"orgName", "Workspace"}}}});
    expect_the_main_thread_answers(caller);
    EXPECT_EQ(created.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.set_open(true);
    holder.join();
    auto const answer = created.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value()["accountUserId"], "u-1");
}

}  // namespace
}  // namespace tavro
