#include "core/pty.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tavro {
namespace {

namespace fs = std::filesystem;

class PtyTempFolder {
public:
    PtyTempFolder() {
        std::string pattern = (fs::path(testing::TempDir()) / "tavro-pty-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~PtyTempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

PtySpawnOptions pty_shell(std::string script) {
    PtySpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    options.environment = Environment::current();
    return options;
}

std::unique_ptr<PtyChild> spawn_pty_or_null(PtySpawnOptions options) {
    auto child = PtyChild::spawn(std::move(options));
    EXPECT_TRUE(child) << child.error().error.message;
    return child ? std::move(*child) : nullptr;
}

// Everything the terminal prints until every holder of the slave side has closed it (Linux
// then answers EIO on the master). Bounded, so that a terminal left open fails the test
// instead of hanging it.
std::string pty_read_until_closed(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 20'000) == 0) {
            ADD_FAILURE() << "the terminal stayed open";
            return text;
        }
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Reads until `marker` has been seen (or the terminal closed).
std::string pty_read_through(int fd, std::string_view marker) {
    std::string text;
    char byte = 0;
    while (text.find(marker) == std::string::npos) {
        ssize_t const got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text += byte;
    }
    return text;
}

TEST(PtyChild, RunsOnAPseudoTerminalOfTheGivenSize) {
    auto options = pty_shell("tty; stty size");
    options.size = {.rows = 31, .cols = 97};
    auto child = spawn_pty_or_null(std::move(options));
    ASSERT_TRUE(child);
    std::string const output = pty_read_until_closed(child->master_fd());
    EXPECT_NE(output.find("/dev/pts/"), std::string::npos) << output;
    EXPECT_NE(output.find("31 97"), std::string::npos) << output;
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(PtyChild, ResizeReachesTheProgram) {
    auto child = spawn_pty_or_null(pty_shell("stty size; read line; stty size"));
    ASSERT_TRUE(child);
    int const fd = child->master_fd();
    EXPECT_NE(pty_read_through(fd, "24 80").find("24 80"), std::string::npos);
    ASSERT_TRUE(child->resize({.rows = 40, .cols = 120}));
    ASSERT_TRUE(write_to_terminal(fd, "go\r"));
    EXPECT_NE(pty_read_until_closed(fd).find("40 120"), std::string::npos);
    EXPECT_TRUE(child->wait());
}

TEST(PtyChild, IsASessionLeaderWithTheTerminalAsControllingTerminal) {
    auto child = spawn_pty_or_null(pty_shell("ps -o sid= -o pgid= -o tty= -p $$"));
    ASSERT_TRUE(child);
    std::string output = pty_read_until_closed(child->master_fd());
    // ps pads its columns: compare single-spaced.
    while (output.find("  ") != std::string::npos) {
        output.replace(output.find("  "), 2, " ");
    }
    std::string const pid = std::to_string(child->pid());
    EXPECT_NE(output.find(pid + " " + pid), std::string::npos) << output;
    EXPECT_NE(output.find("pts/"), std::string::npos) << output;
    EXPECT_TRUE(child->wait());
}

TEST(PtyChild, KillReachesWhatTheChildStartedSoTheTerminalCloses) {
    // The background sleep keeps the slave side open and ignores the hang-up that the end of
    // the session sends: only a signal to the group ends it, and the read below only returns
    // once it has.
    auto child = spawn_pty_or_null(pty_shell("trap '' HUP; sleep 1000 & echo started; wait"));
    ASSERT_TRUE(child);
    int const fd = child->master_fd();
    pty_read_through(fd, "started");
    ASSERT_TRUE(child->kill());
    pty_read_until_closed(fd);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    // Reaped once: a second wait answers the same, and a kill signals nothing.
    auto again = child->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *status);
    EXPECT_TRUE(child->kill());
}

// Closing a pane whose shell runs a job under job control: the job leads a group of its own,
// which a kill of the shell's group alone never reaches; it still belongs to the session. It
// ignores the hang-up, so only the kill of every group ends it.
TEST(PtyChild, KillReachesJobsInGroupsOfTheirOwn) {
    auto options = pty_shell("set -m; trap '' HUP; sleep 1000 & echo \"job=$!.\"; wait");
    options.program = "/bin/bash";
    auto child = spawn_pty_or_null(std::move(options));
    ASSERT_TRUE(child);
    int const fd = child->master_fd();
    auto const seen = pty_read_through(fd, ".");
    auto const at = seen.find("job=");
    ASSERT_NE(at, std::string::npos) << seen;
    pid_t const job = std::stoi(seen.substr(at + 4));
    ASSERT_EQ(::getsid(job), child->pid());
    ASSERT_NE(::getpgid(job), child->pid());
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(session_members(child->pid()).empty());
}

// Waits, bounded, until `done` holds; polls a condition, never a fixed pause.
template <class Condition>
bool pty_wait_for(Condition done) {
    for (int round = 0; round < 20'000; ++round) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool pty_in_session(pid_t pid, int session) {
    auto const members = session_members(session);
    return std::find(members.begin(), members.end(), pid) != members.end();
}

// An exited pane is closed after its shell was reaped and its job ended. Its id now leads another
// session (a real setsid child stands in for the reused id): that session must keep running.
TEST(PtyChild, AKillAfterTheReapLeavesASessionThatReusedTheId) {
    auto child = spawn_pty_or_null(pty_shell("sleep 0 & wait"));
    ASSERT_TRUE(child);
    pty_read_until_closed(child->master_fd());
    ASSERT_TRUE(child->wait());
    ASSERT_TRUE(session_members(child->pid()).empty());
    // A reused id comes long after the reap: at the least in a later clock tick.
    auto const reaped = boot_clock_ticks();
    ASSERT_TRUE(pty_wait_for([&] { return boot_clock_ticks() > reaped; }));

    pid_t const other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(pty_wait_for([&] { return ::getsid(other) == other; }));
    child->set_pid_for_testing(other);
    EXPECT_TRUE(child->kill());
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other session was signalled";
    ::kill(other, SIGKILL);
    while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {
    }
}

// A job that outlived its reaped shell still belongs to the pane: the kill ends it.
TEST(PtyChild, AKillAfterTheReapStillEndsAJobOfTheOldSession) {
    auto options = pty_shell("set -m; trap '' HUP; sleep 1000 & echo \"job=$!.\"; read line; exit 0");
    options.program = "/bin/bash";
    auto child = spawn_pty_or_null(std::move(options));
    ASSERT_TRUE(child);
    int const fd = child->master_fd();
    auto const seen = pty_read_through(fd, ".");
    auto const at = seen.find("job=");
    ASSERT_NE(at, std::string::npos) << seen;
    pid_t const job = std::stoi(seen.substr(at + 4));
    ASSERT_TRUE(write_to_terminal(fd, "go\r"));
    auto const status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    ASSERT_TRUE(pty_in_session(job, child->pid()));

    EXPECT_TRUE(child->kill());
    EXPECT_TRUE(session_members(child->pid()).empty());
    pty_read_until_closed(fd);
}

TEST(PtyChild, GetsExactlyTheGivenEnvironment) {
    PtySpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment.set("ONLY_THIS", "1");
    auto child = spawn_pty_or_null(std::move(options));
    ASSERT_TRUE(child);
    std::string const output = pty_read_until_closed(child->master_fd());
    EXPECT_EQ(output, "ONLY_THIS=1\r\n");
    EXPECT_TRUE(child->wait());
}

TEST(PtyChild, StartsInHomeWithoutAFolderAndInTheFolderWhenGiven) {
    PtyTempFolder home;
    PtyTempFolder work;
    auto in_home = pty_shell("pwd -P");
    in_home.environment.set("HOME", home.path().string());
    auto child = spawn_pty_or_null(std::move(in_home));
    ASSERT_TRUE(child);
    EXPECT_EQ(pty_read_until_closed(child->master_fd()), fs::canonical(home.path()).string() + "\r\n");
    EXPECT_TRUE(child->wait());

    auto in_folder = pty_shell("pwd -P");
    in_folder.environment.set("HOME", home.path().string());
    in_folder.working_directory = work.path();
    child = spawn_pty_or_null(std::move(in_folder));
    ASSERT_TRUE(child);
    EXPECT_EQ(pty_read_until_closed(child->master_fd()), fs::canonical(work.path()).string() + "\r\n");
    EXPECT_TRUE(child->wait());
}

TEST(PtyChild, DescriptorsOfOursDoNotReachTheChild) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // deliberately without close-on-exec
    auto child = spawn_pty_or_null(pty_shell("ls /proc/self/fd"));
    ASSERT_TRUE(child);
    std::string const output = pty_read_until_closed(child->master_fd());
    ::close(leaked[0]);
    ::close(leaked[1]);
    // 0..2 and the descriptor ls opens to list the folder.
    EXPECT_EQ(output, "0  1  2  3\r\n");
    EXPECT_TRUE(child->wait());
}

struct PtyFailureCase {
    char const* label;
    std::string program;
    std::string folder;
    std::string reason;
};

TEST(PtyChild, CreationFailuresNameTheReason) {
    PtyTempFolder scratch;
    fs::path const not_executable = scratch.path() / "plain";
    {
        std::ofstream(not_executable) << "#!/bin/sh\n";
    }
    fs::path const file_folder = scratch.path() / "file";
    {
        std::ofstream(file_folder) << "x";
    }

    PtyFailureCase const cases[] = {
        {"missing program", "/no/such/shell", "", "/no/such/shell: No such file or directory"},
        {"bare name off the path", "no-such-program-here", "", "no-such-program-here: No such file or directory"},
        {"empty program", "", "", ": No such file or directory"},
        {"not executable", not_executable.string(), "", not_executable.string() + ": Permission denied"},
        {"missing folder", "/bin/sh", "/no/such/folder", "/no/such/folder: No such file or directory"},
        {"folder is a file", "/bin/sh", file_folder.string(), file_folder.string() + ": Not a directory"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        PtySpawnOptions options;
        options.program = row.program;
        options.working_directory = row.folder;
        options.environment.set("PATH", "/nowhere");
        auto child = PtyChild::spawn(std::move(options));
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().stage, PtyChild::Stage::Spawn);
        EXPECT_EQ(child.error().error.message, row.reason);
    }
}

TEST(PtyChild, AFailedExecComesBackThroughThePipe) {
    PtyTempFolder scratch;
    // Executable but with an interpreter that does not exist: only exec itself can tell.
    fs::path const script = scratch.path() / "broken";
    {
        std::ofstream(script) << "#!/no/such/interpreter\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    PtySpawnOptions options;
    options.program = script.string();
    auto child = PtyChild::spawn(std::move(options));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().stage, PtyChild::Stage::Spawn);
    EXPECT_EQ(child.error().error.message, script.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavro
