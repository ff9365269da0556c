// Direct commands that block (the system keyring, the shared database connection) must not hold up
// the thread that plays the shell's main thread: while one waits, the main thread keeps taking
// calls, and the direct command still answers, in its order, once its work is done.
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
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/profiles_test_support.hpp"

namespace tavro {
namespace {

using nlohmann::json;

constexpr std::string_view kProfile = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";

// Only bounds a broken dispatcher, which would leave the main thread stuck behind the held call.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Holds its callers until opened.
class Gate {
public:
    void pass() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
    }
    bool wait_for_a_caller() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_waiting > 0; });
    }
    void set_open(bool open) {
        std::lock_guard lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = true;
};

// The system keyring, slow while the gate is shut: what an unlock prompt does to a caller.
class SlowKeyring final : public SecureBackend {
public:
    explicit SlowKeyring(Gate& gate) : m_gate(gate) {}
    ~SlowKeyring() override = default;
    Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
        m_gate.pass();
        return m_keyring.get(service, account);
    }
    Result<void> set(std::string_view service, std::string_view account, Secret const& value) override {
        m_gate.pass();
        return m_keyring.set(service, account, value);
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        m_gate.pass();
        return m_keyring.remove(service, account);
    }

private:
    Gate& m_gate;
    KeyringBackend m_keyring;
};

bool throw_away_keyring() {
    char const* value = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
    return value != nullptr && *value != '\0';
}

// The calls that show the main thread is free: a name the table lacks is refused by the main
// thread itself, and an asynchronous command is started there and answered from the run-time.
void expect_the_main_thread_answers(HeadlessCaller& caller) {
    auto ping = caller.start("ping", json::object());
    ASSERT_EQ(ping.wait_for(kHangGuard), std::future_status::ready) << "the main thread is stuck";
    EXPECT_EQ(ping.get().value(), "command ping not found");
    auto async =
        caller.start("get_oauth_redirect_url", json{{"url", "https://elsewhere.test/x"}, {"bearerToken", "t"}});
    ASSERT_EQ(async.wait_for(kHangGuard), std::future_status::ready) << "the main thread is stuck";
    EXPECT_EQ(async.get().value(), "Refusing to send the bearer token outside the Tavro API origin");
}

class SlowKeyringCommands : public testing::Test {
protected:
    void SetUp() override {
        // Only the throw-away keyring of scripts/with-secret-service is written to.
        if (!throw_away_keyring()) GTEST_SKIP() << "run under scripts/with-secret-service";
        if (!secret_service_reachable()) FAIL() << "the Secret Service does not answer on the session bus";
        env.use_backend(std::make_shared<SlowKeyring>(gate), service);
        env.use_runtime(*runtime);
    }
    ~SlowKeyringCommands() override {
        gate.set_open(true);
        caller.reset();
        runtime->stop();
    }

    json answer(std::string name, json const& arguments) {
        auto const answered = caller->call(std::move(name), arguments);
        return answered.resolved() ? answered.value() : json("error: " + answered.value().get<std::string>());
    }

    Gate gate;
    std::string const service = "ai.tavro.desktop.test-" + new_uuid_v4_string();
    test::CredentialApp env;
    std::unique_ptr<Runtime> runtime =
        test::must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
    CommandDispatcher dispatcher{command_table(), env.handle()};
    std::optional<HeadlessCaller> caller{std::in_place, dispatcher};
};

TEST_F(SlowKeyringCommands, TheMainThreadAnswersWhileATokenReadWaitsForTheKeyring) {
    ASSERT_EQ(answer("store_token", {{"token", "access-1"}, {"profileId", kProfile}}), nullptr);

    gate.set_open(false);
    auto token = caller->start("get_token", json{{"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    expect_the_main_thread_answers(*caller);
    EXPECT_EQ(token.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.set_open(true);
    EXPECT_EQ(token.get().value(), "access-1");
}

TEST_F(SlowKeyringCommands, DirectCallsQueuedBehindASlowOneRunInTheirOrder) {
    gate.set_open(false);
    auto first = caller->start("store_refresh_token", json{{"token", "refresh-1"}, {"profileId", kProfile}});
    ASSERT_TRUE(gate.wait_for_a_caller());
    auto second = caller->start("store_refresh_token", json{{"token", "refresh-2"}, {"profileId", kProfile}});
    auto read = caller->start("get_refresh_token", json{{"profileId", kProfile}});
    expect_the_main_thread_answers(*caller);

    gate.set_open(true);
    EXPECT_EQ(first.get().value(), nullptr);
    EXPECT_EQ(second.get().value(), nullptr);
    EXPECT_EQ(read.get().value(), "refresh-2");
}

// The profile commands use the shared connection, which a checkpoint or a long write may hold.
TEST(BusyDatabaseCommands, TheMainThreadAnswersWhileAProfileCommandWaitsForTheConnection) {
    profiles::test::ProfilesApp env;
    CommandDispatcher dispatcher(command_table(), env.app());
    HeadlessCaller caller(dispatcher);
    Gate gate;
    gate.set_open(false);
    std::thread holder([&] {
        (void)env.pool().with_connection([&](database::Db&) -> Result<void> {
            gate.pass();
            return {};
        });
    });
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
