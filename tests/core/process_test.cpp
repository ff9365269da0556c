/*
 * Starts real programs and checks what they print, how they end and what is left running
 * afterwards. The tests describe a child in SpawnOptions, then either hold a Process and drive its
 * pipes, exit descriptor and signals, or let run_and_capture do the whole run. Where timing
 * matters, the child first prints its pid or "ready", and the test reads that line before acting.
 * Suites about grandchildren make the test process a subreaper or place a reaper above the
 * program; the subreaper flag is process wide, so their fixtures clear it again.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves any row type with a label member. gtest needs labels that are unique within a suite and
// made of letters, digits and underscores.
template <typename T>
std::string row_name(testing::TestParamInfo<T> const& info) {
    return std::string(info.param.label);
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::path(testing::TempDir()) / "tavro-process-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so it needs a mutable
        // buffer and not a literal.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The overload with an error code keeps the destructor from throwing when something in the
        // folder cannot be removed.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller reads or runs it.
void write_file(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pipes standard output because the tests read it. A test that wants to feed input or read errors
// sets those streams itself.
SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    options.environment = Environment::current();
    options.standard_output = Stdio::pipe();
    return options;
}

// Uses EXPECT because ASSERT needs a function returning void, so callers must check for null
// themselves. The message is evaluated on failure alone, which keeps error() from being called on
// a successful result.
std::unique_ptr<Process> spawn_or_null(SpawnOptions options) {
    auto process = Process::spawn(std::move(options));
    EXPECT_TRUE(process) << process.error().message;
    return process ? std::move(*process) : nullptr;
}

// Takes one byte at a time so that nothing past the newline leaves the pipe; the next call starts
// at the next line. End of output and read errors also end the line, so the result may be empty or
// partial.
std::string read_line(Process& process) {
    std::string line;
    char byte = 0;
    while (true) {
        auto count = process.read_stdout(std::span(&byte, 1));
        // The order matters: byte holds fresh data just when a read succeeded with a count above
        // zero.
        if (!count || *count == 0 || byte == '\n') return line;
        line += byte;
    }
}

// Waits (bounded, so a regression fails instead of hanging) for a child of ours to end.
std::optional<int> reap_within(pid_t pid, std::chrono::seconds limit) {
    auto const give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        // WNOHANG gives 0 while the child runs and -1 when the pid is not our child. Both lead to
        // another try, so a child reaped elsewhere ends in nullopt at the limit.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// adjust spoils one thing in options that would otherwise run "exit 0", so the failure can be put
// down to that one change.
struct SpawnFailureCase {
    std::string_view label;
    std::function<void(SpawnOptions&)> adjust;
    std::string_view message;
    ErrorKind kind;
};
class ProcessSpawnFailure : public testing::TestWithParam<SpawnFailureCase> {};

TEST_P(ProcessSpawnFailure, NamesTheProgram) {
    auto const& c = GetParam();
    SpawnOptions options = shell("exit 0");
    c.adjust(options);
    auto process = Process::spawn(std::move(options));
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().message, c.message);
    EXPECT_EQ(process.error().kind, c.kind);
}

// The kind follows the cause: a missing file is NotFound, a refused exec is Io, and text that
// cannot be passed to exec is InvalidInput. Running a directory is refused like a file without
// execute permission. The NUL argument is built with its length of 3, as the string would
// otherwise stop after the a.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessSpawnFailure,
    testing::Values(
        SpawnFailureCase{"bare_name_not_on_path",
                         [](SpawnOptions& o) {
                             // The second PATH entry exists but lacks the program, so the search
                             // runs through both, and the message still gives the bare name
                             // instead of the last path tried.
                             o.program = "tavro-no-such-program";
                             o.environment.set("PATH", "/nonexistent:/usr/bin");
                         },
                         "failed to spawn tavro-no-such-program: No such file or directory", ErrorKind::NotFound},
        SpawnFailureCase{"missing_path", [](SpawnOptions& o) { o.program = "/nonexistent/tool"; },
                         "failed to spawn /nonexistent/tool: No such file or directory", ErrorKind::NotFound},
        SpawnFailureCase{"not_executable", [](SpawnOptions& o) { o.program = "/etc/passwd"; },
                         "failed to spawn /etc/passwd: Permission denied", ErrorKind::Io},
        SpawnFailureCase{"directory", [](SpawnOptions& o) { o.program = "/"; }, "failed to spawn /: Permission denied",
                         ErrorKind::Io},
        SpawnFailureCase{"missing_working_folder", [](SpawnOptions& o) { o.working_directory = "/nonexistent-dir"; },
                         "failed to spawn /bin/sh: working folder /nonexistent-dir: No such file or directory",
                         ErrorKind::NotFound},
        SpawnFailureCase{"missing_input_file",
                         [](SpawnOptions& o) { o.standard_input = Stdio::read_file("/nonexistent/input"); },
                         "failed to spawn /bin/sh: /nonexistent/input: No such file or directory", ErrorKind::NotFound},
        SpawnFailureCase{"nul_in_argument", [](SpawnOptions& o) { o.args.push_back(std::string("a\0b", 3)); },
                         "failed to spawn /bin/sh: argument contains a NUL byte", ErrorKind::InvalidInput},
        SpawnFailureCase{"bad_variable_name", [](SpawnOptions& o) { o.environment.set("A=B", "x"); },
                         "failed to spawn /bin/sh: invalid environment variable name \"A=B\"",
                         ErrorKind::InvalidInput}),
    row_name<SpawnFailureCase>);

struct ExitCase {
    std::string_view label, script;
    ExitStatus status;
    std::string_view description;
};
class ProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, ReportsHowTheChildEnded) {
    auto const& c = GetParam();
    auto process = spawn_or_null(shell(std::string(c.script)));
    ASSERT_NE(process, nullptr);
    auto status = process->wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(status->describe(), c.description);
}

// In the signal rows $$ is the shell's own pid, so the shell ends itself by a signal and has no
// exit code. The code 200 would come out as -56 if it were squeezed into a signed byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessExit,
    testing::Values(ExitCase{"success", "exit 0", ExitStatus::exited(0), "exit code 0"},
                    ExitCase{"exit_code", "exit 3", ExitStatus::exited(3), "exit code 3"},
                    ExitCase{"high_exit_code", "exit 200", ExitStatus::exited(200), "exit code 200"},
                    ExitCase{"terminated", "kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal 15 (SIGTERM)"},
                    ExitCase{"killed", "kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal 9 (SIGKILL)"}),
    row_name<ExitCase>);

TEST(Process, ReapsExactlyOnceAndStopsSignallingAfterwards) {
    auto process = spawn_or_null(shell("exit 7"));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->wait(), ExitStatus::exited(7));
    // Every later call answers from the recorded status instead of asking the system again.
    EXPECT_EQ(process->wait(), ExitStatus::exited(7));
    // value() unwraps the result and leaves an optional: an empty one would mean "still running",
    // which is not an error.
    EXPECT_EQ(process->try_wait().value(), ExitStatus::exited(7));
    EXPECT_EQ(process->terminate(), ExitStatus::exited(7));
    EXPECT_EQ(process->kill(), ExitStatus::exited(7));
    // Reports success although the group is gone, where a plain kill would normally fail with
    // ESRCH.
    EXPECT_TRUE(process->signal_group(SIGKILL));
    EXPECT_EQ(process->exit_status(), ExitStatus::exited(7));
}

TEST(Process, WaitsWithoutBlockingUntilTheChildExits) {
    SpawnOptions options = shell("read line; exit 5");
    options.standard_input = Stdio::pipe();
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);

    // The child blocks on its input, so it is certainly running here.
    EXPECT_EQ(process->try_wait().value(), std::nullopt);
    // Running out of time is reported as an empty optional, not as an error.
    EXPECT_EQ(process->wait_for(20ms).value(), std::nullopt);
    ASSERT_GE(process->exit_fd(), 0);
    pollfd watch{process->exit_fd(), POLLIN, 0};
    // A zero timeout makes poll a mere check: no event means the exit descriptor is not readable
    // while the child lives.
    EXPECT_EQ(::poll(&watch, 1, 0), 0);

    // End of input makes the shell's read fail, and the script goes on to "exit 5".
    process->close_stdin();
    // The exit descriptor is what an event loop waits on; once readable, try_wait has the status.
    ASSERT_EQ(::poll(&watch, 1, -1), 1);
    EXPECT_EQ(process->try_wait().value(), ExitStatus::exited(5));
}

TEST(Process, APeekSeesTheExitAndLeavesTheChildToBeReaped) {
    SpawnOptions options = shell("read line; exit 6");
    options.standard_input = Stdio::pipe();
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->peek_exit().value(), std::nullopt);

    process->close_stdin();
    pollfd watch{process->exit_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, -1), 1);
    EXPECT_EQ(process->peek_exit().value(), ExitStatus::exited(6));
    // Asked twice on purpose: the first peek must not use up the status.
    EXPECT_EQ(process->peek_exit().value(), ExitStatus::exited(6));
    // Still ours to reap: a zombie that keeps its pid, and so its group id, from being handed on.
    EXPECT_EQ(process->exit_status(), std::nullopt);
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so this check does not take the status that try_wait
    // collects below. info starts zeroed because si_pid stays 0 when no child has exited.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, process->pid());
    EXPECT_EQ(process->try_wait().value(), ExitStatus::exited(6));
    EXPECT_EQ(process->exit_status(), ExitStatus::exited(6));
    // By now the system has forgotten the child, so the answer has to come from the recorded
    // status.
    EXPECT_EQ(process->peek_exit().value(), ExitStatus::exited(6));
}

// Runs env directly, since a shell in between could add variables of its own, such as PWD, and the
// comparison covers the complete environment.
TEST(Process, PassesTheEnvironmentExactly) {
    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment.set("A", "1");
    options.environment.set("B", "two words = here");
    options.environment.set("EMPTY", "");
    // Setting a name again replaces its value but keeps its position, so A is still printed ahead
    // of B.
    options.environment.set("A", "replaced in place");
    auto output = run_and_capture(std::move(options));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "A=replaced in place\nB=two words = here\nEMPTY=\n");
}

TEST(Process, InheritsOnlyWhatTheCallerKeeps) {
    ASSERT_EQ(::setenv("TAVRO_PROCESS_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("TAVRO_PROCESS_TEST_REMOVED", "removed", 1), 0);
    // ${NAME-unset} prints "unset" for a missing variable but nothing for an empty one, so the
    // test can tell removal from blanking.
    SpawnOptions options = shell("echo \"$TAVRO_PROCESS_TEST_KEPT|${TAVRO_PROCESS_TEST_REMOVED-unset}|$EXTRA\"");
    options.environment.unset("TAVRO_PROCESS_TEST_REMOVED");
    options.environment.set("EXTRA", "added");
    // The run is over before the variables are cleared, and they are cleared before the ASSERT, so
    // a failed run does not leave them set for later tests.
    auto output = run_and_capture(std::move(options));
    ::unsetenv("TAVRO_PROCESS_TEST_KEPT");
    ::unsetenv("TAVRO_PROCESS_TEST_REMOVED");
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "kept|unset|added\n");
}

TEST(Process, LooksUpABareNameOnTheChildsPath) {
    TempFolder folder;
    auto const script = folder.path() / "tavro-hello";
    write_file(script, "#!/bin/sh\necho \"hello $1\"\n");
    // Adds the execute bit, without which the exec would be refused.
    fs::permissions(script, fs::perms::owner_all);
    SpawnOptions options;
    options.program = "tavro-hello";
    options.args = {"there"};
    // The folder is on the child's PATH and not on that of the test process, so a lookup through
    // the parent's PATH would find nothing. The missing first entry must be passed over.
    options.environment.set("PATH", "/nonexistent:" + folder.path().string());
    auto output = run_and_capture(std::move(options));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "hello there\n");
}

TEST(Process, RunsInTheGivenWorkingFolder) {
    TempFolder folder;
    SpawnOptions options = shell("pwd -P");
    options.working_directory = folder.path();
    auto output = run_and_capture(std::move(options));
    ASSERT_TRUE(output) << output.error().message;
    // "pwd -P" prints the path with links resolved, so the expected path has to be resolved too in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(output->stdout_text, fs::canonical(folder.path()).string() + "\n");
}

TEST(Process, LeaksNoDescriptorsIntoTheChild) {
    // A descriptor someone else opened without close-on-exec must not reach the child either.
    int careless[2];
    // Opened before the spawn, because a descriptor opened later could not be inherited and would
    // prove nothing.
    ASSERT_EQ(::pipe(careless), 0);
    // The shell lists its own descriptors from a child of its own (`; true` keeps it from exec'ing ls).
    SpawnOptions options = shell("ls /proc/$$/fd; true");
    options.standard_input = Stdio::pipe();
    options.standard_error = Stdio::pipe();
    auto process = spawn_or_null(std::move(options));
    ::close(careless[0]);
    ::close(careless[1]);
    ASSERT_NE(process, nullptr);
    auto listing = process->read_all_stdout();
    ASSERT_TRUE(listing) << listing.error().message;
    // The descriptor ls opens to read the folder belongs to ls and not to the shell being listed,
    // so three entries remain.
    EXPECT_EQ(*listing, "0\n1\n2\n");
    EXPECT_EQ(process->wait(), ExitStatus::exited(0));
}

TEST(Process, RedirectsStreamsToFilesAndNull) {
    TempFolder folder;
    write_file(folder.path() / "in.txt", "from a file\n");
    // Two runs tell the write modes apart: the appended file ends with two copies, the truncated
    // one with a single line.
    for (int run = 0; run < 2; ++run) {
        SpawnOptions options = shell("cat; echo err >&2");
        options.standard_input = Stdio::read_file(folder.path() / "in.txt");
        options.standard_output = Stdio::write_file(folder.path() / "out.txt", WriteMode::Append);
        options.standard_error = Stdio::write_file(folder.path() / "err.txt", WriteMode::Truncate);
        auto process = spawn_or_null(std::move(options));
        ASSERT_NE(process, nullptr);
        // With output going to a file there is no pipe on our side, which shows as -1.
        EXPECT_EQ(process->stdout_fd(), -1);
        // The files are compared after the loop, so each child has to be finished before then.
        ASSERT_TRUE(process->wait());
    }
    EXPECT_EQ(read_file(folder.path() / "out.txt"), "from a file\nfrom a file\n");
    EXPECT_EQ(read_file(folder.path() / "err.txt"), "err\n");

    SpawnOptions options = shell("cat; echo done");
    // The null device ends cat at once; an inherited terminal could keep it waiting.
    options.standard_input = Stdio::null();
    auto output = run_and_capture(std::move(options));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "done\n");
}

TEST(Process, TalksOverPipesAndSurvivesAClosedInput) {
    // "exec 0<&-" closes the shell's input before sleep starts, so sleep inherits no reading end
    // either. The sleep keeps the child alive, so the write fails because of the closed pipe and
    // not because the child ended.
    SpawnOptions options = shell("read line; echo \"got $line\"; exec 0<&-; sleep 1000");
    options.standard_input = Stdio::pipe();
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->write_stdin("hello\n"));
    EXPECT_EQ(read_line(*process), "got hello");

    // The child has closed its input: writing must fail as an error, not kill us with SIGPIPE.
    Result<void> written;
    // Writes land in the pipe until the child closes it; one blocked on a full pipe fails then.
    while (written)
        written = process->write_stdin("more\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "failed to write to /bin/sh: Broken pipe");
    // The child is still asleep after the failed write, so the kill is what ends it.
    EXPECT_EQ(process->kill(), ExitStatus::signaled(SIGKILL));
}

TEST(Process, CapturesBothOutputsWhileFeedingInput) {
    std::string input;
    // One mebibyte is sixteen times the 64 KiB that a Linux pipe holds by default.
    for (int i = 0; input.size() < 1024 * 1024; ++i) {
        input += "line " + std::to_string(i) + "\n";
    }
    // More than a pipe holds in each direction: a writer that waited for the reader would hang.
    SpawnOptions options = shell("cat; printf err >&2; exit 4");
    CaptureOptions capture;
    capture.input = input;
    auto output = run_and_capture(std::move(options), capture);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status, ExitStatus::exited(4));
    EXPECT_EQ(output->stdout_text.size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(output->stdout_text == input);
    EXPECT_EQ(output->stderr_text, "err");
    EXPECT_FALSE(output->stdout_truncated);
    EXPECT_EQ(output->timed_out, TimedOut::No);
}

TEST(Process, CapsCapturedOutput) {
    SpawnOptions options =
        shell("printf start; head -c 100000 /dev/zero | tr '\\0' a; printf end; printf 0123456789 >&2");
    CaptureOptions capture;
    // The script prints "start", 100000 times "a" and "end". Its last 8 bytes are five a's and
    // "end", so "start" is lost and the flag is set. No keep side is chosen for errors, and the
    // first 4 of the 10 digits remain.
    capture.stdout_limit = 8;
    capture.stdout_keep = OutputCap::Keep::Tail;
    capture.stderr_limit = 4;
    auto output = run_and_capture(std::move(options), capture);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_text, "aaaaaend");
    EXPECT_TRUE(output->stdout_truncated);
    EXPECT_EQ(output->stderr_text, "0123");
    EXPECT_TRUE(output->stderr_truncated);
}

TEST(Process, KillsTheGroupAtTheTimeLimit) {
    CaptureOptions capture;
    // The script would sleep for 1000 seconds, so the call can return early just because the limit
    // ended it.
    capture.time_limit = 100ms;
    auto output = run_and_capture(shell("sleep 1000"), capture);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->timed_out, TimedOut::Yes);
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
}

TEST(Process, EscalatesToKillWhenTermIsIgnored) {
    // An ignored signal stays ignored in the programs a shell starts, so the inner sleep passes
    // over TERM as well.
    auto process = spawn_or_null(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
    ASSERT_NE(process, nullptr);
    // Waits until the trap is set; a TERM arriving sooner would end the shell and the test would
    // see SIGTERM.
    ASSERT_EQ(read_line(*process), "ready");
    auto status = process->terminate({.grace = 200ms, .poll_interval = 10ms});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
}

TEST(Process, LeavesADetachedChildRunning) {
    // exec turns the shell itself into sleep, so the pid saved below is that of the sleeper.
    SpawnOptions options = shell("exec sleep 1000");
    options.on_drop = OnDrop::Detach;
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    pid_t const pid = process->pid();
    process.reset();
    // Signal 0 delivers nothing and just asks whether the pid exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(-pid, SIGKILL);  // reaped by the background reaper
}

struct GroupStopCase {
    std::string_view label;
    // Run by a shell of its own in the background; it prints its pid once it is ready.
    std::string_view grandchild;
    // Receives the unique_ptr by reference so that a row can destroy the Process, which is itself
    // one of the ways to stop the group.
    std::function<void(std::unique_ptr<Process>&)> stop;
    int grandchild_signal;
};

// Orphaned grandchildren are re-parented to the test process, so it can reap them and see
// exactly how they ended.
class ProcessGroupStop : public testing::TestWithParam<GroupStopCase> {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(ProcessGroupStop, TakesTheGrandchildrenDown) {
    auto const& c = GetParam();
    // The grandchild's script travels in a variable, which avoids quoting one script inside
    // another. "wait" keeps the group leader alive beside it.
    SpawnOptions options = shell("/bin/sh -c \"$GRANDCHILD\" & wait");
    options.environment.set("GRANDCHILD", c.grandchild);
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    // Reading the pid also waits for the grandchild to be ready: where it ignores TERM, the trap
    // is already set when the echo runs.
    pid_t const grandchild_pid = std::stoi(read_line(*process));

    c.stop(process);

    auto status = reap_within(grandchild_pid, 10s);
    // A survivor is killed and reaped before the failure is reported, so it does not sleep on for
    // 1000 seconds.
    if (!status) {
        ::kill(grandchild_pid, SIGKILL);
        reap_within(grandchild_pid, 10s);
        FAIL() << "grandchild " << grandchild_pid << " survived";
    }
    ASSERT_TRUE(WIFSIGNALED(*status));
    // The signal tells a polite stop from a forced one, which a mere check that the grandchild is
    // gone would miss.
    EXPECT_EQ(WTERMSIG(*status), c.grandchild_signal);
}

// exec keeps the pid, so the number printed by the shell is still right once sleep has taken its
// place.
constexpr std::string_view kSleeper = "echo $$; exec sleep 1000";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessGroupStop,
    testing::Values(GroupStopCase{"terminate", kSleeper,
                                  [](auto& p) { EXPECT_EQ(p->terminate(), ExitStatus::signaled(SIGTERM)); }, SIGTERM},
                    // The leader dies at once on TERM; the grandchild ignoring it still gets KILL.
                    GroupStopCase{"terminate_after_leader_exited", "trap '' TERM; echo $$; exec sleep 1000",
                                  [](auto& p) {
                                      // The status is the leader's, which died on TERM. The
                                      // grandchild outlasts the 200 ms grace, since its ignored
                                      // TERM carries over through exec, so this row expects
                                      // SIGKILL for it.
                                      EXPECT_EQ(p->terminate({.grace = 200ms, .poll_interval = 10ms}),
                                                ExitStatus::signaled(SIGTERM));
                                  },
                                  SIGKILL},
                    GroupStopCase{"kill", kSleeper,
                                  [](auto& p) { EXPECT_EQ(p->kill(), ExitStatus::signaled(SIGKILL)); }, SIGKILL},
                    GroupStopCase{"drop", kSleeper, [](auto& p) { p.reset(); }, SIGKILL},
                    // The leader is gone and its exit was read, yet the drop still reaches its group.
                    GroupStopCase{"drop_after_the_exit_was_read", kSleeper,
                                  [](auto& p) {
                                      // A positive pid reaches the leader alone, so the grandchild
                                      // is still alive when the Process is dropped.
                                      ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
                                      pollfd watch{p->exit_fd(), POLLIN, 0};
                                      ASSERT_EQ(::poll(&watch, 1, -1), 1);
                                      // A peek reads the exit without reaping, so the leader's pid
                                      // still stands for this group when reset() signals it.
                                      EXPECT_EQ(p->peek_exit().value(), ExitStatus::signaled(SIGKILL));
                                      p.reset();
                                  },
                                  SIGKILL}),
    row_name<GroupStopCase>);

// limit counts bytes and not characters; text is what must remain after the chunks have been
// appended in order.
struct CapCase {
    std::string_view label;
    std::size_t limit;
    OutputCap::Keep keep;
    std::vector<std::string> chunks;
    std::string_view text;
    bool truncated;
};
class ProcessOutputCap : public testing::TestWithParam<CapCase> {};

TEST_P(ProcessOutputCap, KeepsWholeCharacters) {
    auto const& c = GetParam();
    OutputCap cap(c.limit, c.keep);
    std::size_t total = 0;
    for (auto const& chunk : c.chunks) {
        cap.append(chunk);
        total += chunk.size();
    }
    EXPECT_EQ(cap.text(), c.text);
    EXPECT_EQ(cap.truncated(), c.truncated);
    // The total covers the bytes that were cut off as well.
    EXPECT_EQ(cap.total_bytes(), total);
}

// Parentheses pick the constructor that takes a count and a value. 100 times "xy" makes 200 bytes,
// so a tail of 3 has to shed old bytes over and over and ends as "yxy".
std::vector<std::string> repeated(std::string const& chunk, int times) {
    return std::vector<std::string>(times, chunk);
}

using Keep = OutputCap::Keep;
// The euro sign takes three bytes. A head of 4 after "abc" has room for one of them, so the sign
// is left out whole. The last 4 bytes of "a€bc" are two stray bytes of the sign plus "bc", so the
// strays are skipped and "bc" remains. In the last row the sign and "x" fill the 4 bytes exactly,
// so both are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessOutputCap,
    testing::Values(
        CapCase{"head_under_limit", 10, Keep::Head, {"abc"}, "abc", false},
        CapCase{"head_cut_across_chunks", 4, Keep::Head, {"ab", "cdef"}, "abcd", true},
        CapCase{"head_exact_fit", 5, Keep::Head, {"ab€"}, "ab€", false},
        CapCase{"head_backs_off_a_split_character", 4, Keep::Head, {"abc", "€"}, "abc", true},
        CapCase{"head_zero_limit", 0, Keep::Head, {"abc"}, "", true},
        CapCase{"tail_under_limit", 10, Keep::Tail, {"abc"}, "abc", false},
        CapCase{"tail_keeps_the_end", 4, Keep::Tail, {"abcdef", "gh"}, "efgh", true},
        CapCase{"tail_skips_a_split_character", 4, Keep::Tail, {"a€bc"}, "bc", true},
        CapCase{"tail_after_many_chunks", 3, Keep::Tail, repeated("xy", 100), "yxy", true},
        CapCase{"tail_character_straddling_a_compaction", 4, Keep::Tail, {"0123456789abcdef", "g€", "x"}, "€x", true}),
    row_name<CapCase>);

// A child in a session of its own whose shell runs one job in the child's group and one in a
// group of its own (job control): killing the child's group misses the second, killing its
// session does not. Orphans come back to this process, so it reaps them and sees how they ended.
class ProcessSession : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ProcessSession, KillingTheSessionReachesJobsInGroupsOfTheirOwn) {
    // bash: dash turns job control off without a terminal.
    SpawnOptions options = shell("sleep 1000 & echo $!; set -m; sleep 1000 & echo $!; wait");
    options.program = "/bin/bash";
    options.new_session = true;
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    pid_t const in_group = std::stoi(read_line(*process));
    pid_t const own_group = std::stoi(read_line(*process));
    // A session carries the pid of its leader, so equality shows that bash leads a new one.
    EXPECT_EQ(::getsid(process->pid()), process->pid());
    EXPECT_EQ(::getsid(own_group), process->pid());
    EXPECT_EQ(::getpgid(in_group), process->pid());
    EXPECT_NE(::getpgid(own_group), process->pid());
    auto const members = session_members(process->pid());
    // Bash and the two sleeps.
    EXPECT_EQ(members.size(), 3u);

    EXPECT_TRUE(kill_session(process->pid()));
    // Checked before wait(), while bash is dead but not yet reaped, so a zombie must not count as
    // a member.
    EXPECT_TRUE(session_members(process->pid()).empty());
    EXPECT_EQ(process->wait(), ExitStatus::signaled(SIGKILL));
    // Bash is reaped, so a job still alive is ours to reap. Bash itself may have reaped a job
    // killed a moment before it: then the job is not our child, and gone.
    for (pid_t const job : {in_group, own_group}) {
        int reaped = 0;
        pid_t const got = ::waitpid(job, &reaped, WNOHANG);
        if (got < 0 && errno == ECHILD) {
            // Signal 0 fails for a pid that no longer exists, which confirms that the job is gone
            // and not merely someone else's child.
            EXPECT_NE(::kill(job, 0), 0) << "job " << job << " survived";
            continue;
        }
        // A result of 0 means the job has not ended yet, so it gets up to ten more seconds.
        auto const status = got == job ? std::optional(reaped) : reap_within(job, 10s);
        ASSERT_TRUE(status) << "job " << job << " survived";
        EXPECT_TRUE(WIFSIGNALED(*status));
    }
}

TEST_F(ProcessSession, OurOwnSessionAndInitAreNeverSignalled) {
    // A child left in this process's session stands for everything else in it. Under a PID
    // namespace whose session leader lives outside, getsid reports 0, so the check cannot lean
    // on listing our own session.
    auto sibling = spawn_or_null(shell("exec sleep 1000"));
    ASSERT_NE(sibling, nullptr);
    // Covers the caller's own session, init and 0. If the first call were carried out, it would
    // kill the sibling and the test process with it.
    signal_session(::getsid(0), SIGKILL);
    signal_session(1, SIGKILL);
    signal_session(0, SIGKILL);
    // The refusal also has to be visible to the caller as false, not just take no effect.
    EXPECT_FALSE(kill_session(::getsid(0)));
    EXPECT_FALSE(kill_session(1));
    pollfd watch{sibling->exit_fd(), POLLIN, 0};
    // Gives a stray signal 200 ms to show: the descriptor would turn readable if the sibling had
    // died.
    EXPECT_EQ(::poll(&watch, 1, 200), 0) << "a process of our own session was signalled";
    ASSERT_EQ(::kill(sibling->pid(), SIGKILL), 0);
    EXPECT_EQ(sibling->wait(), ExitStatus::signaled(SIGKILL));
}

// A reaper above the program: a job that double-forks into a session of its own is adopted by
// it and ends with the program, whether the program exits or is killed. This process is no
// subreaper here, so without the reaper the job would go to init and live on.
bool still_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(") ");
    return close != std::string::npos && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

struct ReaperCase {
    std::string_view label;
    bool killed;  // the program is killed; else it exits when its input ends
    ExitStatus reaper_status;
};
// gtest finds this by argument type, so it must stay in the namespace of ReaperCase. Without it a
// failing row would be printed as raw bytes.
void PrintTo(ReaperCase const& c, std::ostream* out) { *out << c.label; }

class ProcessReaper : public testing::TestWithParam<ReaperCase> {};

TEST_P(ProcessReaper, EndsWhatLeftTheSessionWhenTheProgramEnds) {
    auto const& c = GetParam();
    // The subshell puts the job in the background and exits, which leaves the job without its
    // parent, and setsid takes it out of the session. The program prints its pid before it starts
    // the job, so the two lines arrive in a fixed order.
    SpawnOptions options =
        shell("echo $$; (setsid sh -c 'echo $$; exec sleep 1000' </dev/null 2>/dev/null &); read line; exit 3");
    options.reaper = true;
    options.standard_input = Stdio::pipe();
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    pid_t const program = std::stoi(read_line(*process));
    pid_t const job = std::stoi(read_line(*process));
    EXPECT_NE(program, process->pid()) << "the program runs below the reaper";
    // The program shares the session led by the reaper, whose pid is the one the Process holds.
    EXPECT_EQ(::getsid(program), process->pid());
    EXPECT_EQ(::getsid(job), job) << "the job left the session";
    auto const below = descendants_of(process->pid());
    // Both are still found from the reaper downwards: the program as its child, the job by
    // adoption.
    EXPECT_NE(std::find(below.begin(), below.end(), program), below.end());
    EXPECT_NE(std::find(below.begin(), below.end(), job), below.end());

    if (c.killed) {
        ASSERT_EQ(::kill(program, SIGKILL), 0);
    } else {
        // End of input lets the program's read return, after which it leaves with code 3.
        process->close_stdin();
    }
    // The process waited for is the reaper, yet the status is the program's: code 3 or SIGKILL.
    EXPECT_EQ(process->wait(), c.reaper_status);
    // Looked at straight after the wait, without any grace, so the reaper has to end the job
    // before it ends itself. The answer is stored first so that a survivor can be killed before
    // the failure is reported.
    bool const survived = still_running(job);
    if (survived) ::kill(job, SIGKILL);
    EXPECT_FALSE(survived) << "the job outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessReaper,
                         testing::Values(ReaperCase{"program_exits", false, ExitStatus::exited(3)},
                                         ReaperCase{"program_killed", true, ExitStatus::signaled(SIGKILL)}),
                         row_name<ReaperCase>);

// The reaper passes SIGTERM by: the program ends on it, the reaper after what the program left.
TEST(Process, AReaperOutlivesATermSentToItsGroup) {
    // A shell runs its trap once the current command has returned, so short sleeps keep that delay
    // small.
    SpawnOptions options = shell("trap 'exit 5' TERM; echo ready; while :; do sleep 0.05; done");
    options.reaper = true;
    auto process = spawn_or_null(std::move(options));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(read_line(*process), "ready");
    // The negative pid addresses the whole group, so the reaper and the program both get the
    // signal. Code 5 then shows that the trap ran and that the reaper lived to pass it on.
    ASSERT_EQ(::kill(-process->pid(), SIGTERM), 0);
    EXPECT_EQ(process->wait(), ExitStatus::exited(5));
}

TEST(Process, AReaperReportsAProgramThatCannotStart) {
    SpawnOptions options;
    options.program = "/nonexistent/program";
    options.reaper = true;
    // The program is started below the reaper, so its failure has to travel back through that
    // extra process for spawn to return an error.
    auto process = Process::spawn(std::move(options));
    ASSERT_FALSE(process.has_value());
    EXPECT_NE(process.error().message.find("failed to spawn /nonexistent/program"), std::string::npos)
        << process.error().message;
}

// Everything below a process, however it regrouped, and nothing beside it.
TEST(Process, KillsEveryDescendantAndOnlyThose) {
    auto sibling = spawn_or_null(shell("exec sleep 1000"));
    ASSERT_NE(sibling, nullptr);
    // One job stays in the shell's group and the other moves to a session of its own. A background
    // job of a script leads no group, so setsid need not fork and $! remains the pid of the sleep.
    auto process = spawn_or_null(shell("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; wait"));
    ASSERT_NE(process, nullptr);
    pid_t const child = std::stoi(read_line(*process));
    pid_t const regrouped = std::stoi(read_line(*process));
    auto below = descendants_of(process->pid());
    // Both lists are sorted because the order in which descendants are found does not matter here.
    std::sort(below.begin(), below.end());
    std::vector<int> expected{child, regrouped};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(below, expected);
    EXPECT_TRUE(kill_descendants(process->pid()));
    EXPECT_TRUE(descendants_of(process->pid()).empty());
    // With both jobs dead, "wait" returns 0 and the script reaches its end, so an exit code in
    // place of a signal shows that the shell was not hit.
    EXPECT_EQ(process->wait(), ExitStatus::exited(0)) << "the process itself is left alone";
    EXPECT_TRUE(still_running(sibling->pid()));
}

}  // namespace
}  // namespace tavro
