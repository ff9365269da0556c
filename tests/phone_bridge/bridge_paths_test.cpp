// Finding the bridge script among its candidates, and the log pruning's age and size limits on
// real files with set modification times.
#include <gtest/gtest.h>

#include <fstream>

#include "phone_bridge/bridge_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::phone_bridge {
namespace {

namespace fs = std::filesystem;

void touch(fs::path const& path, std::uintmax_t size = 16) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(16, 'x');
    fs::resize_file(path, size);
}

class BridgePaths : public testing::Test {
protected:
    test::TempAppData home;
    fs::path root() const { return home.root(); }
};

TEST_F(BridgePaths, TheResourceFolderWinsAndEveryCandidateIsListedWhenNoneExists) {
    auto const resources = root() / "R";
    auto const exe = root() / "bin";
    auto missing = find_dadod_bridge_mjs(std::nullopt, exe);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "dadod-bridge.mjs not found in " +
                  (exe / "../Resources/embedded-runtime/linux-x64/provider-runtime/dadod-bridge.mjs").string() + ", " +
                  (exe / "../Resources/embedded-runtime/provider-runtime/dadod-bridge.mjs").string() + ", " +
                  (exe / "embedded-runtime/linux-x64/provider-runtime/dadod-bridge.mjs").string() + ", " +
                  (exe / "embedded-runtime/provider-runtime/dadod-bridge.mjs").string());
    EXPECT_EQ(bridge_script_candidates(resources, exe).size(), 6u);

    touch(exe / "embedded-runtime/provider-runtime/dadod-bridge.mjs");
    EXPECT_EQ(*find_dadod_bridge_mjs(resources, exe), exe / "embedded-runtime/provider-runtime/dadod-bridge.mjs");
    // A folder of that name counts too.
    fs::create_directories(resources / "embedded-runtime/linux-x64/provider-runtime/dadod-bridge.mjs");
    EXPECT_EQ(*find_dadod_bridge_mjs(resources, exe),
              resources / "embedded-runtime/linux-x64/provider-runtime/dadod-bridge.mjs");
}

TEST_F(BridgePaths, OnlyOlderOrOversizedLogsGoAndNeverTheNewest) {
    auto const now = fs::file_time_type::clock::now();
    using std::chrono::hours;
    std::vector<LogEntry> entries{
        {"old-pid-1.log", now - hours(72), 1024},
        {"exact-pid-2.log", now - hours(1), kMaxLogBytes},
        {"big-pid-3.log", now - hours(1), kMaxLogBytes + 1},
        {"day-pid-4.log", now - std::chrono::seconds(86'400), 1},
        {"future-pid-5.log", now + hours(5), 1},
        {"newest-pid-6.log", now + hours(6), kMaxLogBytes * 2},
    };
    EXPECT_EQ(expired_bridge_logs(entries, now), (std::vector<fs::path>{"old-pid-1.log", "big-pid-3.log"}));
    EXPECT_TRUE(expired_bridge_logs({{"only-pid-1.log", now - hours(48), kMaxLogBytes * 2}}, now).empty());
}

TEST_F(BridgePaths, PruningDeletesOnlyMatchingNamesAndSaysHowMany) {
    auto const logs = root() / "H" / "logs";
    auto const three_days = fs::file_time_type::clock::now() - std::chrono::hours(72);
    for (auto const* name : {"a.log", "b-pid-1.log", "c-pid-1.LOG", "d-pid-1.log.1"}) {
        touch(logs / name);
        fs::last_write_time(logs / name, three_days);
    }
    touch(logs / "b-pid-2.log");
    test::LogCapture capture;
    prune_bridge_logs(root() / "H");
    EXPECT_FALSE(fs::exists(logs / "b-pid-1.log"));
    for (auto const* name : {"a.log", "c-pid-1.LOG", "d-pid-1.log.1", "b-pid-2.log"})
        EXPECT_TRUE(fs::exists(logs / name)) << name;
    EXPECT_EQ(capture.lines_containing("[DadodBridge] Pruned 1 bridge log files older than 24h or above 64 MiB").size(),
              1u);
    prune_bridge_logs(root() / "nowhere");
}

TEST_F(BridgePaths, SyncingAFolderThatIsNotThereFails) {
    EXPECT_TRUE(sync_directory(root()));
    EXPECT_EQ(sync_directory(root() / "gone").error().message,
              "failed to sync Dadod session-key directory: No such file or directory");
}

}  // namespace
}  // namespace tavro::phone_bridge
