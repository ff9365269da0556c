// The messaging commands through the headless call path on a real "chat.db", with a fake adapter
// kind fitted through the test-only factory entry where a running bridge is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "messaging/messaging_commands.hpp"
#include "messaging/messaging_state.hpp"
#include "support/app_services.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"

namespace tavro::messaging {
namespace {

using test::must;

constexpr char kProfile[] = "profile-a";
constexpr char kOther[] = "profile-b";
// Unlikely anywhere else in a log line or a file.
constexpr char kToken[] = "tok-9f27c1e0d4b84a5e-secret";

// Tests steer it through its public fields and read back what reached it. The counters and the
// running flag are atomic because the coroutines run on the runtime's executor while the test
// thread reads them; the other fields are plain, so set them only while no start or stop is under
// way.
class FakeAdapter final : public MessagingAdapter {
public:
    explicit FakeAdapter(std::string platform) : m_platform(std::move(platform)) {}
    std::string platform_name() const override { return m_platform; }
    boost::asio::awaitable<Result<void>> start(AdapterConfig config) override {
        // Counted before the delay and the error, so a start that fails or is still waiting shows
        // in the count as well.
        starts.fetch_add(1);
        if (start_delay.count() > 0) {
            // The timer suspends the coroutine without blocking its thread, which leaves the
            // executor free to take up a second start in the meantime.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, start_delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (start_error) co_return fail(*start_error);
        // Reached only by a start that succeeds; after a failure saw_token and saw_profile keep
        // their earlier values.
        saw_token = std::string(config.token.expose()) == kToken;
        saw_profile = config.profile_id;
        m_running = true;
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> stop() override {
        stops.fetch_add(1);
        // A failing stop returns before the flag is cleared, so the adapter goes on reporting that
        // it runs.
        if (stop_error) co_return fail(*stop_error);
        m_running = false;
        co_return Result<void>{};
    }
    bool is_running() const override { return m_running; }
    std::optional<std::string> bot_username() const override { return bot; }

    std::optional<std::string> start_error;
    std::optional<std::string> stop_error;
    // With no value here, messaging_start answers an empty string and the status shows null.
    std::optional<std::string> bot = "tavro_bot";
    std::chrono::milliseconds start_delay{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    bool saw_token = false;
    std::string saw_profile;

private:
    std::string m_platform;
    std::atomic<bool> m_running{false};
};

// Each test gets its own database in the data directory of the test's home. The pool and the
// messaging state are put into the application's states before any command is called, and the
// fixture keeps its own handles to both, so a test can change or read behind the commands what
// they work on.
class MessagingCommandsTest : public testing::Test, protected test::AppServices {
protected:
    MessagingCommandsTest() {
        pool = database::test::open_chat_db(paths.data_dir());
        must(states.put(pool));
        must(states.put(messaging));
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), app);
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    // The caller was built on a reference to the dispatcher and has to go before it. The base
    // class, with the application and its runtime, is destroyed after all members.
    ~MessagingCommandsTest() override { caller.reset(); }

    void set_active(std::optional<std::string> const& id) {
        auto settings = must(app.stores().open(kSettingsStore));
        if (id) {
            settings->set("activeProfileId", *id);
        } else {
            // No active profile is stored as an explicit null, which overwrites an id set earlier
            // in the same test.
            settings->set("activeProfileId", nullptr);
        }
        must(settings->save());
    }
    // Fakes for the named platforms; the factory still refuses every other name.
    void fit_fakes(std::vector<std::string> const& platforms) {
        for (auto const& platform : platforms)
            fakes[platform] = std::make_shared<FakeAdapter>(platform);
        // The lookup happens when a platform is started, not when the factory is set, and each
        // start of one platform gets the same shared fake. Its counters therefore add up over
        // several starts. Calling fit_fakes again for a name puts a fresh fake in place, so set
        // errors and delays after it.
        messaging->set_factory_for_testing([this](std::string_view platform) -> AdapterHandle {
            auto found = fakes.find(std::string(platform));
            return found == fakes.end() ? nullptr : found->second;
        });
    }
    nlohmann::json resolve(std::string const& command, nlohmann::json const& arguments = nlohmann::json::object()) {
        auto answer = caller->call(command, arguments);
        if (!answer.resolved()) {
            // ADD_FAILURE is used because the ASSERT macros cannot leave a function that returns a
            // value. The test goes on with null, which the caller's own comparison then meets.
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    std::string reject(std::string const& command, nlohmann::json const& arguments = nlohmann::json::object()) {
        auto answer = caller->call(command, arguments);
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        // A rejection carries a plain JSON string; a value of another type would make get throw.
        return answer.value().get<std::string>();
    }
    static nlohmann::json start_args(std::string const& platform, std::string const& token = kToken) {
        return {{"platform", platform}, {"token", token}, {"allowedUserId", nullptr}, {"phoneNumberId", nullptr}};
    }
    // Seeds rows directly, past the commands, to set up states such as a row without an owner.
    void sql(std::string const& text) {
        must(pool->with_connection([&](database::Db& db) -> Result<void> { return db.execute_batch(text); }));
    }
    // "platform|profile|enabled" per row, in a fixed order; NULL owners as "-".
    std::vector<std::string> rows() {
        // The coalesce is needed because joining text with NULL gives NULL in SQLite. The sort
        // uses the raw column, and SQLite puts NULL first, so "telegram|-|1" comes before
        // "telegram|profile-b|1" in the expected lists.
        return must(pool->with_connection([](database::Db& db) {
            return db.query_all<std::string>(
                "SELECT platform || '|' || coalesce(profile_id, '-') || '|' || enabled FROM messaging_config "
                "ORDER BY platform, profile_id");
        }));
    }
    // Runs a coroutine on the runtime and blocks the test thread until it ends. An exception
    // thrown inside comes out of get() and fails the test.
    void run(boost::asio::awaitable<Result<void>> work, bool expect_ok = true) {
        auto done = boost::asio::co_spawn(runtime->executor(), std::move(work), boost::asio::use_future);
        auto result = done.get();
        EXPECT_EQ(result.has_value(), expect_ok) << (result ? "" : result.error().message);
    }

    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<MessagingState> messaging = std::make_shared<MessagingState>();
    std::map<std::string, std::shared_ptr<FakeAdapter>> fakes;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

TEST_F(MessagingCommandsTest, WithoutAnActiveProfileNothingRunsAndStartAndStopAreRefused) {
    set_active(std::nullopt);
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());
    // Comparing the raw text also fixes the order of the keys; a comparison of parsed objects
    // would not notice a change in it.
    EXPECT_EQ(caller->call("messaging_status", {{"platform", "telegram"}}).json,
              R"({"platform":"telegram","running":false,"bot_username":null})");
    EXPECT_EQ(reject("messaging_start", start_args("telegram")), "No active account profile");
    EXPECT_EQ(reject("messaging_stop", {{"platform", "telegram"}}), "No active account profile");
    EXPECT_EQ(reject("messaging_whatsapp_qr"), "WhatsApp feature not enabled");
}

// No fakes are fitted here, so the default factory answers. The full, the empty and the blank
// token all get the same message: a blank token is not reported as such before the platform is
// refused.
TEST_F(MessagingCommandsTest, EveryStartIsRefusedByTheFactoryAndWritesNoRow) {
    set_active(kProfile);
    for (auto const* token : {kToken, "", "  "}) {
        EXPECT_EQ(reject("messaging_start", start_args("telegram", token)), "Unknown or disabled platform: telegram");
    }
    EXPECT_EQ(reject("messaging_start", start_args("whatsapp", "whatsapp-qr")),
              "Unknown or disabled platform: whatsapp");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());
    EXPECT_EQ(reject("messaging_whatsapp_qr"), "WhatsApp feature not enabled");
}

// The row is there and belongs to the active profile, yet no adapter was started in this process.
// Stop refuses on that ground and leaves the row alone. The 1 in the result is the column's
// default, as the insert does not name it.
TEST_F(MessagingCommandsTest, StopAsksTheRegistryNotTheTable) {
    set_active(kProfile);
    sql("INSERT INTO messaging_config (platform, profile_id) VALUES ('discord', 'profile-a');");
    EXPECT_EQ(reject("messaging_stop", {{"platform", "discord"}}), "discord is not configured");
    EXPECT_EQ(rows(), (std::vector<std::string>{"discord|profile-a|1"}));
}

TEST_F(MessagingCommandsTest, PlatformNamesAreTakenAsGiven) {
    set_active(kProfile);
    // "Telegram" is not folded to lower case and "sms" is not rejected: status gives back the name
    // it was asked for and reports it as not running.
    for (auto const* platform : {"Telegram", "sms"}) {
        EXPECT_EQ(resolve("messaging_status", {{"platform", platform}}),
                  (nlohmann::json{{"platform", platform}, {"running", false}, {"bot_username", nullptr}}));
    }
}

TEST_F(MessagingCommandsTest, AStartClaimsTheUnownedRowRunsAndAStopDeletesIt) {
    set_active(kProfile);
    fit_fakes({"telegram"});
    // Three rows that differ in one respect each: the telegram row without an owner can be
    // claimed, the discord one is for another platform, and the last one belongs to another
    // profile.
    sql("INSERT INTO messaging_config (platform, profile_id, token_encrypted, enabled) VALUES "
        "('telegram', NULL, 'sealed', 0), ('discord', NULL, NULL, 1), ('telegram', 'profile-b', NULL, 1);");

    // The capture must begin before the start, or lines that hold the token could pass unseen.
    test::LogCapture logs;
    EXPECT_EQ(resolve("messaging_start", start_args("telegram")), "tavro_bot");
    auto& fake = *fakes["telegram"];
    EXPECT_TRUE(fake.saw_token);
    EXPECT_EQ(fake.saw_profile, kProfile);
    // The claimed row keeps what it carried; the other platform's unowned row stays unowned.
    EXPECT_EQ(rows(), (std::vector<std::string>{"discord|-|1", "telegram|profile-a|1", "telegram|profile-b|1"}));
    // The old value shows that the row was updated in place, from NULL and 0 to profile-a and 1,
    // and that the token of this start was not written over it.
    EXPECT_EQ(must(pool->with_connection([](database::Db& db) {
                  return db.query_one<std::optional<std::string>>(
                      "SELECT token_encrypted FROM messaging_config WHERE profile_id = 'profile-a'");
              })),
              std::optional<std::string>("sealed"));
    EXPECT_EQ(caller->call("messaging_status_all", nlohmann::json::object()).json,
              R"([{"platform":"telegram","running":true,"bot_username":"tavro_bot"}])");
    EXPECT_EQ(reject("messaging_start", start_args("telegram")), "telegram is already running");
    // The second start was refused before it reached the adapter.
    EXPECT_EQ(fake.starts.load(), 1);

    // Another profile sees nothing of it.
    set_active(kOther);
    // Running adapters are listed per profile. Switching away does not stop this one, as the stop
    // after switching back still finds it.
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());
    set_active(kProfile);

    EXPECT_EQ(resolve("messaging_stop", {{"platform", "telegram"}}), nullptr);
    // The claimed row is deleted and not handed back as unowned, so no telegram row with "-"
    // returns.
    EXPECT_EQ(rows(), (std::vector<std::string>{"discord|-|1", "telegram|profile-b|1"}));
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());
    EXPECT_EQ(reject("messaging_stop", {{"platform", "telegram"}}), "telegram is not configured");

    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // In WAL mode recent pages can sit beside the main file; this moves them into it and empties
    // the log. The scan then reads raw bytes, since a deleted row may leave its content in pages
    // that no query shows.
    must(pool->checkpoint_wal(database::CheckpointMode::Truncate));
    for (auto const& entry : std::filesystem::recursive_directory_iterator(home.root())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::string const bytes{std::istreambuf_iterator<char>(file), {}};
        EXPECT_EQ(bytes.find(kToken), std::string::npos) << entry.path();
    }
}

// A start that fails leaves neither a row nor a registry entry, so the same platform can be
// started again at once. A stop that fails does the reverse and keeps both.
TEST_F(MessagingCommandsTest, AFailingAdapterLeavesNothingBehind) {
    set_active(kProfile);
    fit_fakes({"telegram"});
    fakes["telegram"]->start_error = "Invalid bot token";
    EXPECT_EQ(reject("messaging_start", start_args("telegram")), "Invalid bot token");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());

    fakes["telegram"]->start_error.reset();
    fakes["telegram"]->bot.reset();
    // A missing bot name is an empty string in the answer to start but null in the status below.
    EXPECT_EQ(resolve("messaging_start", start_args("telegram")), "");
    fakes["telegram"]->stop_error = "network down";
    EXPECT_EQ(reject("messaging_stop", {{"platform", "telegram"}}), "network down");
    // Still registered, row kept.
    EXPECT_EQ(caller->call("messaging_status_all", nlohmann::json::object()).json,
              R"([{"platform":"telegram","running":true,"bot_username":null}])");
    EXPECT_EQ(rows(), (std::vector<std::string>{"telegram|profile-a|1"}));
}

TEST_F(MessagingCommandsTest, OverlappingStartsOfOneKeyRunOneAtATime) {
    set_active(kProfile);
    fit_fakes({"telegram"});
    // The delay holds the first start open while the second arrives. Without it the first could be
    // finished by then, and the test would say nothing about overlap.
    fakes["telegram"]->start_delay = std::chrono::milliseconds(100);
    auto first = caller->start("messaging_start", start_args("telegram"));
    auto second = caller->start("messaging_start", start_args("telegram"));
    auto a = first.get();
    auto b = second.get();
    // Either call may win, so the test only asks that exactly one does and then picks out the
    // loser.
    EXPECT_NE(a.resolved(), b.resolved());
    auto const& refused = a.resolved() ? b : a;
    EXPECT_EQ(refused.value(), "telegram is already running");
    // A count of 2 would mean that both calls had passed the running check before either was
    // registered.
    EXPECT_EQ(fakes["telegram"]->starts.load(), 1);
}

TEST_F(MessagingCommandsTest, PurgeStopsTheProfilesAdaptersAndDeletesOnlyItsRows) {
    sql("INSERT INTO messaging_config (platform, profile_id) VALUES "
        "('telegram', NULL), ('slack', 'profile-a'), ('telegram', 'profile-b');");
    // Without registered adapters.
    run(purge_profile(app, kProfile));
    EXPECT_EQ(rows(), (std::vector<std::string>{"telegram|-|1", "telegram|profile-b|1"}));
    // A profile with no rows and no adapters is a success, not an error.
    run(purge_profile(app, "no-such-profile"));

    set_active(kProfile);
    fit_fakes({"discord", "whatsapp"});
    EXPECT_EQ(resolve("messaging_start", start_args("discord")), "tavro_bot");
    EXPECT_EQ(resolve("messaging_start", start_args("whatsapp")), "tavro_bot");
    // Set after the start so that only the stop inside the purge fails.
    fakes["discord"]->stop_error = "gateway closed";

    test::LogCapture logs;
    // Success is expected although one stop fails: a removed profile must not be held back by an
    // adapter that will not close.
    run(purge_profile(app, kProfile));
    // The failing stop is a warning; the other adapter is still stopped.
    EXPECT_EQ(fakes["discord"]->stops.load(), 1);
    EXPECT_EQ(fakes["whatsapp"]->stops.load(), 1);
    EXPECT_FALSE(fakes["whatsapp"]->is_running());
    EXPECT_EQ(logs.lines_containing("[Messaging] Failed stopping discord adapter of a removed profile: gateway closed")
                  .size(),
              1U);
    // The discord entry is gone too, although its stop failed. Here purge differs from
    // messaging_stop, which keeps the entry in that case.
    EXPECT_EQ(resolve("messaging_status_all"), nlohmann::json::array());
    // The discord start had claimed nothing; the unowned telegram row is another platform's.
    EXPECT_EQ(rows(), (std::vector<std::string>{"telegram|-|1", "telegram|profile-b|1"}));
}

}  // namespace
}  // namespace tavro::messaging
