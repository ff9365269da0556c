#pragma once
// Child processes: started directly (argv, no shell) with an explicit environment, each the
// leader of its own process group so that a signal to the group also reaches whatever the
// child starts. Descriptors never leak into a child: ours are close-on-exec and the child
// closes everything above 2 before exec, whoever opened it.
//
// A Process is reaped exactly once; after that its pid and group are never signalled again,
// because the system may hand the number to another process. An exited child that is not reaped
// yet keeps its pid reserved, so its group can still be signalled safely: peek_exit reads the
// status that way, and terminate, kill and the drop signal the group before they reap. Dropping a
// Process kills its group and reaps it, unless it was detached or reaped earlier.
//
// Threads: status, signal and kill calls may come from several threads (an internal lock keeps
// the reap-once rule); the pipe descriptors belong to whoever reads or writes them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavro {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Puts a descriptor in non-blocking mode (for an event loop that adopts it).
Result<void> set_nonblocking(int fd);

// A child's whole environment, in order. Start from current() to inherit ours and change
// what differs; our own environment is never modified.
class Environment {
public:
    Environment() = default;  // empty
    // A copy of this process's environment (first entry wins on duplicate names).
    static Environment current();

    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces the value in place when the name is present, else appends.
    void set(std::string_view name, std::string_view value);
    void unset(std::string_view name);
    std::size_t size() const { return m_entries.size(); }
    // "NAME=VALUE" lines in order, as execve takes them.
    std::vector<std::string> to_entries() const;

    std::vector<std::pair<std::string, std::string>> const& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

enum class WriteMode { Truncate, Append };

// Where one of the child's standard streams goes.
struct Stdio {
    enum class Kind { Inherit, Null, Pipe, ReadFile, WriteFile };
    Kind kind = Kind::Inherit;
    std::filesystem::path path;  // for ReadFile / WriteFile
    WriteMode write_mode = WriteMode::Truncate;

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, {}, WriteMode::Truncate}; }
    static Stdio pipe() { return {Kind::Pipe, {}, WriteMode::Truncate}; }
    static Stdio read_file(std::filesystem::path file) {
        return {Kind::ReadFile, std::move(file), WriteMode::Truncate};
    }
    // Created when missing (mode 0666 less the umask).
    static Stdio write_file(std::filesystem::path file, WriteMode mode = WriteMode::Truncate) {
        return {Kind::WriteFile, std::move(file), mode};
    }
};

enum class OnDrop { KillGroup, Detach };

struct SpawnOptions {
    // A path, or a bare name looked up on the PATH of `environment` (ours when it has none).
    std::string program;
    std::vector<std::string> args;  // after argv[0], each passed as is
    // argv[0]; the program text when empty.
    std::string arg0;
    // The child's whole environment: an empty one gives the child nothing.
    Environment environment;
    // Empty: ours.
    std::filesystem::path working_directory;
    Stdio standard_input = Stdio::null();
    Stdio standard_output = Stdio::inherit();
    Stdio standard_error = Stdio::inherit();
    OnDrop on_drop = OnDrop::KillGroup;
    // A session of its own instead of only a group: what the child starts stays in that session
    // even when it makes groups of its own (job control), so the whole tree can be found and
    // killed by session id.
    bool new_session = false;
    // A small process of ours stays between us and the program as its child subreaper: whatever
    // the program's tree leaves behind is adopted by it, even what left the group and session, and
    // once the program has ended it kills all of that and ends as the program did. It shrugs off
    // SIGTERM, SIGINT, SIGHUP and SIGQUIT (the program gets them) so that it outlives the program.
    // pid() is the reaper's. Implies new_session.
    bool reaper = false;
};

// How a reaped child ended.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // exit code, or signal number

    static ExitStatus exited(int code) { return {Kind::Exited, code}; }
    static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
    static ExitStatus from_wait_status(int status);

    bool success() const { return kind == Kind::Exited && value == 0; }
    std::optional<int> code() const { return kind == Kind::Exited ? std::optional<int>(value) : std::nullopt; }
    std::optional<int> signal() const { return kind == Kind::Signaled ? std::optional<int>(value) : std::nullopt; }
    // "exit code 3" or "signal 9 (Killed)", for log lines and diagnostics.
    std::string describe() const;

    bool operator==(ExitStatus const&) const = default;
};

// How long terminate() lets the group shut down before SIGKILL.
struct TerminateOptions {
    std::chrono::milliseconds grace{2000};
    std::chrono::milliseconds poll_interval{50};
};

class Process {
public:
    // Fails with "failed to spawn {program}: {system error text}" (NotFound when the program
    // or working folder is missing, InvalidInput for NUL bytes or bad variable names, else Io).
    static Result<std::unique_ptr<Process>> spawn(SpawnOptions options);

    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;
    // Unless detached and still running: SIGKILL to the group, then reap.
    ~Process();

    // Also the process group id.
    int pid() const { return m_pid; }
    std::string const& program() const { return m_program; }

    // Borrowed pipe ends; -1 when the stream is not a pipe or was taken or closed.
    int stdin_fd() const { return m_stdin.get(); }
    int stdout_fd() const { return m_stdout.get(); }
    int stderr_fd() const { return m_stderr.get(); }
    // Ownership moves to the caller, e.g. for an event loop's descriptor (with set_nonblocking).
    UniqueFd take_stdin() { return std::move(m_stdin); }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }
    void close_stdin() { m_stdin.reset(); }

    // Blocking. Writes every byte; a child that closed its input gives an Io error.
    Result<void> write_stdin(std::string_view bytes);
    // Blocking. Returns the number of bytes read, 0 at end of stream.
    Result<std::size_t> read_stdout(std::span<char> buffer);
    Result<std::size_t> read_stderr(std::span<char> buffer);
    // Blocking, until end of stream.
    Result<std::string> read_all_stdout();
    Result<std::string> read_all_stderr();

    // A descriptor that becomes readable when the child exits (a pidfd), for an event loop to
    // watch; -1 where the kernel has none. Owned by the Process and open for its whole life.
    int exit_fd() const { return m_pidfd.get(); }

    // Non-blocking: the status once the child has exited (reaping it), else nullopt.
    Result<std::optional<ExitStatus>> try_wait();
    // Non-blocking: the status once the child has exited, else nullopt. Leaves it unreaped, so what
    // it left in its group can still be killed through the group id (terminate, kill, the drop).
    Result<std::optional<ExitStatus>> peek_exit();
    // Blocks until the child exits and reaps it.
    Result<ExitStatus> wait();
    // Blocks at most `timeout`; nullopt when the child is still running.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // The status once reaped, without touching the system.
    std::optional<ExitStatus> exit_status() const;

    // Sends `signal` to the whole group (the child itself if that fails). Does nothing once
    // the child has been reaped.
    Result<void> signal_group(int signal);

    // SIGTERM to the group, up to `grace` for the child to exit (checked every poll interval
    // without reaping), then SIGKILL to the group whether or not the child exited in time, so that
    // what it started dies too; then reaps. Once reaped earlier, returns that status and signals
    // nothing.
    Result<ExitStatus> terminate(TerminateOptions options = {});
    // SIGKILL to the group, then reaps.
    Result<ExitStatus> kill();

    // Dropping the Process then leaves the child running (reaped in the background).
    void detach() { m_on_drop = OnDrop::Detach; }

private:
    Process(int pid, std::string program, OnDrop on_drop);
    // Reaps with WNOHANG under the lock; nullopt when still running.
    Result<std::optional<ExitStatus>> reap_if_exited();
    // The exit seen with WNOWAIT under the lock; nullopt when still running.
    Result<std::optional<ExitStatus>> peek_locked();
    Result<std::size_t> read_from(UniqueFd& fd, std::span<char> buffer);
    Result<std::string> read_all_from(UniqueFd& fd);

    int m_pid = -1;
    std::string m_program;
    OnDrop m_on_drop;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    UniqueFd m_pidfd;
    mutable std::mutex m_status_lock;
    std::optional<ExitStatus> m_status;  // once reaped
    std::optional<ExitStatus> m_exited;  // seen by a peek, not reaped yet
};

// The processes of session `session` that still run (zombies left out), read from /proc.
std::vector<int> session_members(int session);

// The processes below `pid` in the process tree that still run (zombies left out), from /proc.
std::vector<int> descendants_of(int pid);

// SIGKILL to every process below `pid`, again until none of them runs (a member may fork
// meanwhile), for at most about half a second. True when nothing below it is left running.
bool kill_descendants(int pid);

// A process's start, in clock ticks after boot (/proc/<pid>/stat), and the same clock now.
std::optional<std::uint64_t> process_start_ticks(int pid);
std::uint64_t boot_clock_ticks();
// Whether a live member of session `session` started by tick `ticks` (in it or before).
bool session_has_member_started_by(int session, std::uint64_t ticks);

// Sends `signal` to every process group of session `session` and to each of its processes, once.
// Session ids 0 and 1 and our own session are refused. A session id stays reserved while any
// process of the session lives, so a leftover member is never confused with a newcomer.
void signal_session(int session, int signal);

// SIGKILL to the whole session, again until none of it runs (a member may fork meanwhile), for
// at most about half a second. True when nothing of it is left running.
bool kill_session(int session);

// Keeps at most `limit` bytes of a stream: its beginning or its end. Cuts never split a
// UTF-8 sequence, so the kept text may be a few bytes shorter than the limit.
class OutputCap {
public:
    enum class Keep { Head, Tail };
    OutputCap(std::size_t limit, Keep keep) : m_limit(limit), m_keep(keep) {}

    void append(std::string_view bytes);
    // The kept bytes.
    std::string text() const;
    std::size_t total_bytes() const { return m_total; }
    bool truncated() const { return m_total > text_size(); }

private:
    std::size_t text_size() const;

    std::size_t m_limit;
    Keep m_keep;
    std::size_t m_total = 0;
    std::string m_buffer;  // for Tail, up to twice the limit before compaction
};

struct CaptureOptions {
    std::size_t stdout_limit = 16 * 1024 * 1024;
    OutputCap::Keep stdout_keep = OutputCap::Keep::Head;
    std::size_t stderr_limit = 16 * 1024 * 1024;
    OutputCap::Keep stderr_keep = OutputCap::Keep::Head;
    // Written to the child's standard input, which is then closed.
    std::string input;
    // Past it the group gets SIGKILL; none: wait for ever.
    std::optional<std::chrono::milliseconds> time_limit;
};

enum class TimedOut { No, Yes };

struct CapturedOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    TimedOut timed_out = TimedOut::No;
};

// Runs a child to its end with its three streams piped (the options' stdio choices are
// replaced), feeding `input` and collecting both outputs under their caps. Blocking.
Result<CapturedOutput> run_and_capture(SpawnOptions options, CaptureOptions capture = {});

}  // namespace tavro
