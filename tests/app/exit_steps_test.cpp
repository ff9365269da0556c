// The exit steps against a browser sign-in that is still waiting: the page's call path, the real
// one-request listener and a real run-time that is stopped the way the shell stops it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "auth/oauth.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/url_opener.hpp"
#include "support/must.hpp"
#include "support/recording_opener.hpp"

namespace tavro {
namespace {

using nlohmann::json;

std::string auth_url_for(std::uint16_t port) {
    return fmt::format(
        "https://auth.example.test/authorize?client_id=c&state=s&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback",
        port);
}

class ExitSteps : public testing::Test {
protected:
    ExitSteps() { EXPECT_TRUE(states.put<UrlOpener>(opener)); }
    ~ExitSteps() override {
        caller.reset();
        dispatcher.reset();
        runtime->stop();
        oauth::reopen_browser_flows_for_testing();
    }

    void wait_until_opened(std::size_t count) const {
        while (opener->opened().size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::unique_ptr<Runtime> runtime =
        test::must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
    StateRegistry states;
    std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
    AppHandle app{AppHandle::Services{.states = &states, .runtime = runtime.get()}};
    std::optional<CommandDispatcher> dispatcher{std::in_place, command_table(), app};
    std::optional<HeadlessCaller> caller{std::in_place, *dispatcher};
};

// Quitting while the browser is still out used to wait for the flow's time-out (120 s by
// default) before the process could end.
TEST_F(ExitSteps, CancelAWaitingSignInSoTheRunTimeStopsAtOnce) {
    auto const port = test::must(oauth::get_oauth_callback_port());
    auto flow = caller->start("start_oauth_browser_flow", json{{"authUrl", auth_url_for(port)}});
    wait_until_opened(1);

    stop_sign_ins_for_exit();
    auto const answer = flow.get();
    EXPECT_FALSE(answer.resolved());
    EXPECT_EQ(answer.value(), "OAuth sign-in was cancelled");
    // The blocking job has returned, so this does not wait for anything.
    runtime->stop();
    EXPECT_FALSE(oauth::cancel_oauth_browser_flow(port));
}

TEST_F(ExitSteps, RefuseNewSignInsOnceExitHasBegunAndOpenNoBrowser) {
    stop_sign_ins_for_exit();
    auto const port = test::must(oauth::get_oauth_callback_port());
    auto const answer = caller->call("start_oauth_browser_flow", json{{"authUrl", auth_url_for(port)}});
    EXPECT_FALSE(answer.resolved());
    EXPECT_EQ(answer.value(), "Tavro is quitting; the sign-in was not started");
    EXPECT_TRUE(opener->opened().empty());
    EXPECT_FALSE(oauth::cancel_oauth_browser_flow(port));
}

}  // namespace
}  // namespace tavro
