// The account update and the avatar upload while the shared connection is held elsewhere (a long
// checkpoint, a large capture) or the identity audit log cannot take their entry: those steps wait
// on the blocking pool, so the run-time goes on answering the page's other commands meanwhile.
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/clock.hpp"
#include "credentials/identity_audit.hpp"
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

// The audit log replaced by a FIFO whose buffer is full: an entry's write waits until read.
class HeldAuditLog {
public:
    explicit HeldAuditLog(std::filesystem::path path) : m_path(std::move(path)) {
        std::filesystem::remove(m_path);
        if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("open failed");
        std::string const filler(4096, 'f');
        while (::write(m_fd, filler.data(), filler.size()) > 0) {
        }
    }
    ~HeldAuditLog() {
        drain();
        ::close(m_fd);
        std::filesystem::remove(m_path);
    }
    HeldAuditLog(HeldAuditLog const&) = delete;
    HeldAuditLog& operator=(HeldAuditLog const&) = delete;
    // Takes what is in the FIFO, making room for the waiting writers.
    void drain() {
        char buffer[4096];
        while (::read(m_fd, buffer, sizeof buffer) > 0) {
        }
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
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

TEST(ProfileCommandsWhileTheAuditLogIsHeld, LeaveTheRunTimeFreeToAnswerOtherCommands) {
    ProfileVendorHarness h;
    auto const first = h.app().create(test::account("user-1", "org-1"));
    h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
    h.sign_in(first.id, "access-0", "refresh-0");
    CommandDispatcher dispatcher{command_table(), h.app().app()};
    HeadlessCaller caller{dispatcher};

    std::optional<HeldAuditLog> held(std::in_place,
                                     h.app().app().paths().data_dir() / std::string(identity_audit::kFileName));
    // One after the other: the update's reply carries the avatar the vendor had when it answered, so
    // had its write landed after the upload's, the stored avatar would go back to the old one.
    auto const reached = [&](auto const& written) {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!written(*h.app().get(first.id))) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    auto updating = h.start(update_remote_profile(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id,
                                                  "Grace", false, system_clock()));
    // Each has written the database once this holds, and its next step is the audit entry.
    ASSERT_TRUE(reached([](Profile const& p) { return p.display_name == "Grace"; }))
        << "the update never reached its audit entry";
    auto uploading = h.start(upload_avatar(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id, "me.png",
                                           "image/png", png_bytes(), system_clock()));
    ASSERT_TRUE(reached([&](Profile const& p) {
        return p.avatar_url && p.avatar_url == h.account().account().avatar_url;
    })) << "the upload never reached its audit entry";

    auto verified = caller.start("profiles_verify_session", nlohmann::json{{"accessToken", "fresh-token"}});
    ASSERT_EQ(verified.wait_for(10s), std::future_status::ready) << "an audit write is holding a run-time thread";
    auto const answer = verified.get();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(updating.wait_for(0s), std::future_status::timeout) << "still waiting for the audit log";

    while (updating.wait_for(1ms) != std::future_status::ready || uploading.wait_for(0s) != std::future_status::ready)
        held->drain();
    held.reset();
    auto updated = updating.get();
    auto uploaded = uploading.get();
    ASSERT_TRUE(updated) << updated.error().message;
    ASSERT_TRUE(uploaded) << uploaded.error().message;
}

}  // namespace
}  // namespace tavro::profiles
