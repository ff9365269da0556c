// The folder watch commands through the headless call path, on real inotify over temporary
// folders, with the events recorded as the page would get them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "files/folder_watch.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char const* kIdle = R"({"status":"idle","message":null,"watching_path":null})";
constexpr char const* kSettled = R"({"status":"synced","message":null,"watching_path":null})";

std::string watching(fs::path const& path) {
    return nlohmann::ordered_json(
               {{"status", "synced"}, {"message", "Watching: " + path.string()}, {"watching_path", path.string()}})
        .dump();
}

class FolderWatchTest : public testing::Test {
protected:
    FolderWatchTest() {
        EXPECT_TRUE(states.put(watch));
        fs::create_directories(first / "sub");
        fs::create_directories(second);
    }
    ~FolderWatchTest() override { caller.call("stop_watching", json::object()); }

    CommandAnswer call(std::string const& name, json const& args = json::object()) { return caller.call(name, args); }
    void write(fs::path const& path) { std::ofstream(path) << "x"; }
    // The "file-changed" events that name `path`.
    std::vector<std::string> changes_of(fs::path const& path) {
        std::vector<std::string> kinds;
        for (auto const& event : events.events_named("file-changed")) {
            auto payload = event.payload_json();
            if (payload["paths"] == json::array({path.string()})) kinds.push_back(payload["kind"]);
        }
        return kinds;
    }
    // Blocks until a "file-changed" event names `path`.
    void wait_for_change(fs::path const& path) {
        for (std::size_t n = 1;; ++n) {
            auto event = events.wait_for("file-changed", n);
            ASSERT_TRUE(event) << "no change of " << path;
            if (event->payload_json()["paths"] == json::array({path.string()})) return;
        }
    }

    test::TempAppData home;
    fs::path first = home.root() / "first";
    fs::path second = home.root() / "second";
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime = test::must(Runtime::start({.worker_threads = 1, .blocking_threads = 1}));
    StateRegistry states;
    std::shared_ptr<FolderWatch> watch = std::make_shared<FolderWatch>();
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(FolderWatchTest, StartsReportsEachChangeThenSettlesWhileTheStoredRecordStays) {
    EXPECT_EQ(call("get_sync_status").json, kIdle);
    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    EXPECT_EQ(call("get_sync_status").json, watching(first));
    auto started = events.wait_for("sync-status");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->payload, watching(first));

    // The first walk runs on the watcher's thread: a change at the root shows it has begun.
    write(first / "ready");
    wait_for_change(first / "ready");
    std::ofstream(first / "sub" / "a \"b\".txt") << "x";
    wait_for_change(first / "sub" / "a \"b\".txt");

    // The change's "file-changed", and the "syncing" the watcher's thread sent just before it (a
    // settling record of an earlier change, sent from a timer, may come between the two).
    auto const path = (first / "sub" / "a \"b\".txt").string();
    auto const all = events.events();
    auto const changed_event =
        "file-changed " +
        nlohmann::ordered_json({{"paths", nlohmann::ordered_json::array({path})}, {"kind", "Create(File)"}}).dump();
    std::size_t at = 0;
    while (at < all.size() && all[at].name + " " + all[at].payload != changed_event)
        ++at;
    ASSERT_LT(at, all.size()) << "no Create(File) of the file";
    std::size_t before = at;
    while (before > 0 && all[before - 1].payload.find("\"syncing\"") == std::string::npos)
        --before;
    ASSERT_GT(before, 0u);
    EXPECT_EQ(all[before - 1].name + " " + all[before - 1].payload,
              "sync-status " + nlohmann::ordered_json({{"status", "syncing"},
                                                       {"message", "File changed: [" + json(path).dump() + "]"},
                                                       {"watching_path", nullptr}})
                                   .dump());

    // Every change is followed, later, by its own settling record; none is kept. More changes may
    // still come (the write after the create), so this waits one record at a time until the settling
    // records have caught up with the changes seen so far.
    auto const settled = [&] {
        auto const statuses = events.events_named("sync-status");
        return static_cast<std::size_t>(std::count_if(statuses.begin(), statuses.end(),
                                                      [](auto const& event) { return event.payload == kSettled; }));
    };
    // The count is taken before the check, so a record that lands between the two is not waited for
    // again.
    for (;;) {
        auto const seen = events.events_named("sync-status").size();
        if (settled() >= events.events_named("file-changed").size()) break;
        ASSERT_TRUE(events.wait_for("sync-status", seen + 1)) << "a change never settled";
    }
    EXPECT_EQ(call("get_sync_status").json, watching(first));
}

TEST_F(FolderWatchTest, AStopOrASecondStartSilencesTheEarlierFolder) {
    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    write(first / "ready");
    wait_for_change(first / "ready");

    ASSERT_EQ(call("start_watching", {{"path", second.string()}}).json, "null");
    EXPECT_EQ(call("get_sync_status").json, watching(second));
    write(first / "sub" / "after-replace");
    write(second / "ready");
    wait_for_change(second / "ready");
    EXPECT_TRUE(changes_of(first / "sub" / "after-replace").empty());

    ASSERT_EQ(call("stop_watching").json, "null");
    EXPECT_EQ(events.events_named("sync-status").back().payload, kIdle);
    EXPECT_EQ(call("get_sync_status").json, kIdle);
    write(second / "after-stop");
    // Nothing watches now; a new watch of the first folder is the marker that the queue is empty.
    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    write(first / "marker");
    wait_for_change(first / "marker");
    EXPECT_TRUE(changes_of(second / "after-stop").empty());

    ASSERT_EQ(call("stop_watching").json, "null");
    ASSERT_EQ(call("stop_watching").json, "null") << "a stop with nothing watched succeeds";
    EXPECT_EQ(events.events_named("sync-status").back().payload, kIdle);
}

// The sync-status payloads after the last one equal to `marker`.
std::vector<std::string> statuses_after(test::RecordingEmitter& events, std::string const& marker) {
    std::vector<std::string> after;
    for (auto const& event : events.events_named("sync-status")) {
        if (event.payload == marker) {
            after.clear();
            continue;
        }
        after.push_back(event.payload);
    }
    return after;
}

TEST_F(FolderWatchTest, APendingSettleDiesWithItsWatch) {
    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    write(first / "changed");
    wait_for_change(first / "changed");
    ASSERT_EQ(call("stop_watching").json, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(events.events_named("sync-status").back().payload, kIdle);
    EXPECT_TRUE(statuses_after(events, kIdle).empty()) << "a settle record followed the stop";

    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    write(first / "again");
    wait_for_change(first / "again");
    ASSERT_EQ(call("start_watching", {{"path", second.string()}}).json, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(statuses_after(events, watching(second)), std::vector<std::string>{})
        << "the first folder's settle reached the second watch";
}

TEST_F(FolderWatchTest, AFailedStartAfterAnEarlierWatchLeavesTheRecordIdle) {
    auto const missing = call("start_watching", {{"path", "~/not-expanded"}});
    EXPECT_EQ(missing.value(), "Failed to watch path: No such file or directory (os error 2)");
    EXPECT_EQ(call("get_sync_status").json, kIdle);

    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    auto const again = call("start_watching", {{"path", (home.root() / "none").string()}});
    EXPECT_EQ(again.value(), "Failed to watch path: No such file or directory (os error 2)");
    EXPECT_EQ(call("get_sync_status").json, kIdle);
    write(first / "after-failure");
    ASSERT_EQ(call("start_watching", {{"path", second.string()}}).json, "null");
    write(second / "marker");
    wait_for_change(second / "marker");
    EXPECT_TRUE(changes_of(first / "after-failure").empty()) << "the earlier watch is gone";
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(FolderWatchTest, TenThousandChangesSettleOnTimersNotAThreadEach) {
    ASSERT_EQ(call("start_watching", {{"path", first.string()}}).json, "null");
    write(first / "ready");
    wait_for_change(first / "ready");
    write(first / "other");
    wait_for_change(first / "other");
    auto const before = events.events_named("file-changed").size();
    int const threads = thread_count();
    // Two files in turn, so the kernel folds no event into the one before it.
    for (int i = 0; i < 10000; ++i)
        fs::permissions(first / ((i % 2) != 0 ? "ready" : "other"),
                        (i / 2 % 2) != 0 ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(events.wait_for("file-changed", before + 10000, std::chrono::seconds(60)));
    // Each change's settling wait is still pending for many of them now; a thread each would show.
    EXPECT_LT(thread_count(), threads + 20);
    // And every one of them settles: the watch's record, then a syncing and a synced per change.
    auto const changes = events.events_named("file-changed").size();
    EXPECT_TRUE(events.wait_for("sync-status", 1 + 2 * changes, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tavro::files
