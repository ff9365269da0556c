// The account update and the avatar upload while the shared connection is held elsewhere (a long
// checkpoint, a large capture): their database step waits on the blocking pool, so the run-time
// goes on answering the page's other commands meanwhile.
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/clock.hpp"
#include "profiles/profile_avatars.hpp"
#include "profiles/profile_verification.hpp"
#include "support/profile_endpoints_stand_in.hpp"

namespace tavro::profiles {
namespace {

using support::ProfileVendorHarness;
using namespace std::chrono_literals;

// The commands read the clock once, right before their database step and with nothing awaited in
// between: the moment it is read tells the test that the command has reached that step.
class SignallingClock final : public Clock {
public:
    ~SignallingClock() override = default;
    std::int64_t now_ms() const override {
        std::call_once(m_once, [this] { m_read.set_value(); });
        return 1'800'000'000'000;
    }
    bool read_within(std::chrono::seconds limit) { return m_future.wait_for(limit) == std::future_status::ready; }

private:
    mutable std::once_flag m_once;
    mutable std::promise<void> m_read;
    std::future<void> m_future = m_read.get_future();
};

// Holds the shared connection on a thread of its own until released (at the latest when it goes).
class HeldConnection {
public:
    explicit HeldConnection(database::DbPool& pool) {
        m_holder = std::thread([this, &pool] {
            (void)pool.with_connection([this](database::Db&) -> Result<void> {
                m_holding.set_value();
                m_release.get_future().wait();
                return {};
            });
        });
        m_holding.get_future().wait();
    }
    ~HeldConnection() { release(); }
    HeldConnection(HeldConnection const&) = delete;
    HeldConnection& operator=(HeldConnection const&) = delete;
    void release() {
        if (!m_holder.joinable()) return;
        m_release.set_value();
        m_holder.join();
    }

private:
    std::promise<void> m_holding;
    std::promise<void> m_release;
    std::thread m_holder;
};

std::vector<std::uint8_t> png_bytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13}; }

TEST(ProfileCommandsWhileTheDatabaseIsHeld, LeaveTheRunTimeFreeToAnswerOtherCommands) {
    ProfileVendorHarness h;
    auto const first = h.app().create(test::account("user-1", "org-1"));
    h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
    h.sign_in(first.id, "access-0", "refresh-0");
    CommandDispatcher dispatcher{command_table(), h.app().app()};
    HeadlessCaller caller{dispatcher};

    // One command for each thread of the fixture's run-time (two): had either waited for the
    // connection on its thread, no thread would be left for the page.
    SignallingClock update_clock;
    SignallingClock upload_clock;
    std::optional<HeldConnection> held(std::in_place, h.app().pool());
    auto updating = h.start(update_remote_profile(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id,
                                                  "Grace", false, update_clock));
    auto uploading = h.start(upload_avatar(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id, "me.png",
                                           "image/png", png_bytes(), upload_clock));
    ASSERT_TRUE(update_clock.read_within(10s));
    ASSERT_TRUE(upload_clock.read_within(10s));

    auto verified = caller.start("profiles_verify_session", nlohmann::json{{"accessToken", "fresh-token"}});
    // Only a failing run waits this long: a free run-time answers at once.
    ASSERT_EQ(verified.wait_for(10s), std::future_status::ready) << "a database wait is holding a run-time thread";
    auto const answer = verified.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value()["userId"], "user-1");
    EXPECT_EQ(updating.wait_for(0s), std::future_status::timeout) << "still waiting for the connection";

    held->release();
    ASSERT_EQ(updating.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(uploading.wait_for(30s), std::future_status::ready);
    auto updated = updating.get();
    auto uploaded = uploading.get();
    ASSERT_TRUE(updated) << updated.error().message;
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    // Each answers its own synchronisation; which of the two lands last is theirs to race for.
    EXPECT_EQ(updated->display_name, "Grace");
    EXPECT_EQ(uploaded->avatar_url, h.account().account().avatar_url);
    EXPECT_EQ(h.app().get(first.id)->display_name, "Grace");
}

}  // namespace
}  // namespace tavro::profiles
