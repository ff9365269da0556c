// The recursive watcher on real inotify over temporary trees: which changes come through, and
// that links never lead it out of its root.
#include "core/recursive_watcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(60);

// What the handler saw, with a wait for a change of a given path.
class Seen {
public:
    RecursiveWatcher::Handler handler() {
        return [this](Result<FileChange> change) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_held; });
            if (change) {
                for (auto const& path : change->paths)
                    m_changes.push_back(path + " " + change->kind);
            } else {
                m_errors.push_back(change.error().message);
            }
            m_changed.notify_all();
        };
    }
    // Blocks until a change "<path> <kind>" has come; false after a minute (a broken test only: the
    // overflow test's twenty thousand events take seconds to hand over on a loaded, sanitized run).
    bool wait_for(std::string const& entry) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, kPatience, [&] { return std::find(m_changes.begin(), m_changes.end(), entry) != m_changes.end(); });
    }
    bool wait_for_error() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return !m_errors.empty(); });
    }
    std::vector<std::string> changes() const {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    // While held, the handler does not return: the kernel's queue fills up behind it.
    void hold(bool held) {
        std::lock_guard lock(m_mutex);
        m_held = held;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_changes;
    std::vector<std::string> m_errors;
    bool m_held = false;
};

void write(fs::path const& path, std::string const& text) { std::ofstream(path) << text; }

class RecursiveWatcherTest : public testing::Test {
protected:
    RecursiveWatcherTest() {
        fs::create_directories(root / "sub");
        fs::create_directories(outside / "inner");
    }
    // Waits for a sentinel change, so everything the kernel queued before it has come through.
    void settle() {
        auto const sentinel = root / ("sentinel-" + std::to_string(++m_sentinels));
        write(sentinel, "s");
        ASSERT_TRUE(seen.wait_for(sentinel.string() + " Access(Close(Write))"));
    }

    test::TempAppData home;
    fs::path root = home.root() / "root";
    fs::path outside = home.root() / "outside";
    Seen seen;
    int m_sentinels = 0;
};

TEST_F(RecursiveWatcherTest, ReportsChangesBelowTheRootAndInFoldersMadeAfterTheStart) {
    auto watcher = test::must(RecursiveWatcher::start(root, seen.handler()));
    settle();  // the first walk is done once a change at the root has come
    write(root / "sub" / "a.txt", "a");
    EXPECT_TRUE(seen.wait_for((root / "sub/a.txt").string() + " Create(File)"));
    EXPECT_TRUE(seen.wait_for((root / "sub/a.txt").string() + " Access(Close(Write))"));

    fs::create_directories(root / "later");
    EXPECT_TRUE(seen.wait_for((root / "later").string() + " Create(Folder)"));
    write(root / "later" / "b.txt", "b");
    EXPECT_TRUE(seen.wait_for((root / "later/b.txt").string() + " Access(Close(Write))"));

    // A tree moved in whole: watched, then scanned for what it already held.
    fs::create_directories(outside / "tree" / "deep");
    write(outside / "tree" / "deep" / "old.txt", "o");
    fs::rename(outside / "tree", root / "tree");
    EXPECT_TRUE(seen.wait_for((root / "tree").string() + " Modify(Name(To))"));
    EXPECT_TRUE(seen.wait_for((root / "tree/deep/old.txt").string() + " Create(File)"));
    write(root / "tree" / "deep" / "new.txt", "n");
    EXPECT_TRUE(seen.wait_for((root / "tree/deep/new.txt").string() + " Access(Close(Write))"));

    fs::remove(root / "sub" / "a.txt");
    EXPECT_TRUE(seen.wait_for((root / "sub/a.txt").string() + " Remove(File)"));
    EXPECT_TRUE(seen.errors().empty());
}

// The handler answers a new folder's report at once, as a consumer on the watcher's thread might: the folder
// is watched by then, so the write inside it comes through as a write.
TEST_F(RecursiveWatcherTest, AChangeMadeInAnswerToANewFoldersReportIsSeen) {
    auto const answered = root / "answered";
    auto inner = seen.handler();
    auto watcher = test::must(RecursiveWatcher::start(root, [&, inner](Result<FileChange> change) {
        bool const created =
            change && change->kind == "Create(Folder)" && change->paths == std::vector{answered.string()};
        inner(std::move(change));
        if (created) write(answered / "b.txt", "b");
    }));
    settle();
    fs::create_directory(answered);
    EXPECT_TRUE(seen.wait_for((answered / "b.txt").string() + " Access(Close(Write))"));
}

TEST_F(RecursiveWatcherTest, NeverFollowsALinkOutOfItsRoot) {
    fs::create_directory_symlink(outside, root / "linked");
    auto watcher = test::must(RecursiveWatcher::start(root, seen.handler()));
    settle();
    fs::create_directory_symlink(outside / "inner", root / "linked-later");
    EXPECT_TRUE(seen.wait_for((root / "linked-later").string() + " Create(File)")) << "the link itself is a change";
    write(outside / "via-first-link.txt", "x");
    write(outside / "inner" / "via-second-link.txt", "x");
    settle();
    for (auto const& change : seen.changes())
        EXPECT_EQ(change.find("via-"), std::string::npos) << change;
}

TEST_F(RecursiveWatcherTest, AnOverflowOfTheKernelsQueueIsAnError) {
    auto watcher = test::must(RecursiveWatcher::start(root, seen.handler()));
    settle();
    seen.hold(true);
    write(root / "first", "1");  // the handler stops here while the queue fills behind it
    // Two files in turn: the kernel folds an event into an identical one just before it.
    int const fds[2] = {::open((root / "one").c_str(), O_CREAT | O_WRONLY, 0600),
                        ::open((root / "two").c_str(), O_CREAT | O_WRONLY, 0600)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(::fchmod(fds[i % 2], (i / 2 % 2) != 0 ? 0600 : 0640), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    seen.hold(false);
    ASSERT_TRUE(seen.wait_for_error());
    EXPECT_EQ(seen.errors().front(), "event queue overflowed: changes were lost");
}

TEST_F(RecursiveWatcherTest, FailsWithTheSystemsTextAndSendsNothingOnceDestroyed) {
    auto missing = RecursiveWatcher::start(root / "none", seen.handler());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);

    auto watcher = test::must(RecursiveWatcher::start(root, seen.handler()));
    settle();
    watcher.reset();
    auto const before = seen.changes().size();
    write(root / "after.txt", "x");
    // The next watcher on the same root sees its own sentinel and nothing for the first one.
    watcher = test::must(RecursiveWatcher::start(root, seen.handler()));
    settle();
    auto const changes = seen.changes();
    for (auto i = before; i < changes.size(); ++i)
        EXPECT_EQ(changes[i].find("after.txt"), std::string::npos) << changes[i];
}

}  // namespace
}  // namespace tavro
