/*
 * Checks that one copy runs for each data folder and that a later launch is handed to it. Claiming
 * a folder yields a Primary, whose callback receives later launches, or a Secondary once its
 * launch has been passed on. The claim lasts as long as the returned object, so the tests control
 * it by scope.
 */
#include "shell/single_instance.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tavro::shell::Primary;
using tavro::shell::Secondary;
using tavro::shell::SecondLaunch;

// Collects the launches the running copy is handed, on the listener's thread.
class Launches {
public:
    // The callback keeps a pointer to this object, which therefore has to outlive the claim. The
    // tests declare Launches first, so it is destroyed last.
    tavro::shell::SingleInstance::Callback callback() {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(std::move(launch));
            m_changed.notify_all();
        };
    }
    std::vector<SecondLaunch> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a launch that arrived before the wait began. After ten seconds
        // the list is returned as it is, so a missing launch fails the caller's check instead of
        // hanging.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SecondLaunch> m_seen;
};

// The process id keeps simultaneous test runs apart, and the name keeps tests within one run
// apart.
std::string unique_folder(std::string_view name) {
    return "/tmp/tavro-single-instance-test/" + std::to_string(::getpid()) + "/" + std::string(name);
}

TEST(SingleInstance, HandsALaterLaunchToTheRunningCopy) {
    Launches launches;
    auto const folder = unique_folder("handover");
    auto first = tavro::shell::claim_single_instance(folder, {{"tavro-desktop"}, "/"}, launches.callback());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<Primary>(*first));

    // The space in the folder and the URL among the arguments must arrive unchanged.
    SecondLaunch const later{{"tavro-desktop", "tavro://callback?code=abc", "--flag"}, "/home/someone/work dir"};
    auto second = tavro::shell::claim_single_instance(folder, later, [](SecondLaunch) { FAIL() << "not the primary"; });
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(std::holds_alternative<Secondary>(*second));
    // Exactly one launch is accepted; a second delivery already in the list would fail too.
    EXPECT_THAT(launches.wait_for(1), testing::ElementsAre(later));
}

TEST(SingleInstance, KeepsCopiesOfDifferentDataFoldersApart) {
    Launches one;
    Launches other;
    auto a = tavro::shell::claim_single_instance(unique_folder("a"), {{"x"}, "/"}, one.callback());
    auto b = tavro::shell::claim_single_instance(unique_folder("b"), {{"x"}, "/"}, other.callback());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<Primary>(*a));
    EXPECT_TRUE(std::holds_alternative<Primary>(*b));
}

TEST(SingleInstance, LetsTheNextLaunchRunOnceTheRunningCopyIsGone) {
    auto const folder = unique_folder("restart");
    {
        // The claim ends with this block, before the folder is claimed again.
        auto first = tavro::shell::claim_single_instance(folder, {{"x"}, "/"}, [](SecondLaunch) {});
        ASSERT_TRUE(first && std::holds_alternative<Primary>(*first));
    }
    auto again = tavro::shell::claim_single_instance(folder, {{"x"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(std::holds_alternative<Primary>(*again));
}

TEST(SingleInstance, LogsTheSecondLaunchWithQueryValuesRedacted) {
    SecondLaunch const launch{{"/usr/bin/tavro-desktop", "tavro://callback?code=secret-code&state=s1", "--verbose"},
                              "/home/u"};
    // Each query value is replaced while its name stays: "code=secret-code" becomes
    // "code=[REDACTED]".
    EXPECT_EQ(tavro::shell::second_launch_message(launch),
              "[single-instance] Second launch blocked; focusing existing window. "
              "args=[\"/usr/bin/tavro-desktop\", \"tavro://callback?code=[REDACTED]&state=[REDACTED]\", \"--verbose\"] "
              "cwd=/home/u");
}

}  // namespace
