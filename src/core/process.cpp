/*
 * Starts child processes, exchanges data with them over pipes, waits for them and kills them
 * together with what they started, using Linux calls. Process::spawn checks the options, finds the
 * program, prepares the three streams and launches it by posix_spawn or under a forked reaper. A
 * Process records the exit status under m_status_lock and signals the pid only while none is
 * recorded, since a reaped pid may belong to a stranger. run_and_capture builds on this with a
 * poll loop and a deadline. The functions that read /proc work on bare pids and sessions and need
 * no Process.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/exec_arrays.hpp"
#include "core/unicode.hpp"

extern char** environ;

namespace tavro {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string error_text(int error) {
    // The GNU strerror_r: thread-safe, returns the text (not always in `buffer`).
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// A missing program, folder or stream file becomes NotFound; everything else, a refused permission
// included, is Io.
ErrorKind kind_of(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::NotFound;
        default:
            return ErrorKind::Io;
    }
}

// Gives texts such as "failed to spawn tool: working folder /x: No such file or directory"; the
// middle part is left out when `detail` is empty.
std::unexpected<Error> spawn_failure(std::string const& program, int error, std::string_view detail = {}) {
    std::string message = "failed to spawn " + program + ": ";
    if (!detail.empty()) message.append(detail).append(": ");
    return fail(message + error_text(error), kind_of(error));
}

std::unexpected<Error> process_failure(std::string_view action, std::string const& program, int error) {
    return fail(std::string(action) + " " + program + ": " + error_text(error), ErrorKind::Io);
}

// Descriptors a child inherits are moved to 3 or above first, so that placing them on 0..2
// can never overwrite one another, whatever our own 0..2 are.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    // Picks the lowest free number from 3 up; the low descriptor closes when `fd` goes out of
    // scope. If our own standard input is closed, a new pipe may well get number 0, and a plain
    // dup2 of 0 onto 0 would leave close-on-exec set, so the stream would be gone after exec.
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(error_text(errno), ErrorKind::Io);
    return UniqueFd(moved);
}

int open_cloexec(char const* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        // Close-on-exec is set in the open itself: with a separate fcntl, a fork on another thread
        // could slip in between and pass the descriptor on.
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What the child gets on one standard stream, and our end of it when piped.
struct StreamSetup {
    UniqueFd child_end;  // -1: inherit ours
    UniqueFd parent_end;
};

// Seen from the child: it reads its standard input and writes its two outputs.
enum class Direction { ChildReads, ChildWrites };

Result<StreamSetup> setup_stream(Stdio const& stdio, Direction direction, std::string const& program) {
    StreamSetup setup;
    switch (stdio.kind) {
        case Stdio::Kind::Inherit:
            // Both ends stay unset, and spawn then places nothing on that stream.
            return setup;
        case Stdio::Kind::Null: {
            int fd = open_cloexec("/dev/null", direction == Direction::ChildReads ? O_RDONLY : O_WRONLY);
            if (fd < 0) return spawn_failure(program, errno, "/dev/null");
            setup.child_end = UniqueFd(fd);
            break;
        }
        case Stdio::Kind::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return spawn_failure(program, errno);
            // Both ends get an owner at once, so any failing return further down closes them.
            UniqueFd read_end(ends[0]);
            UniqueFd write_end(ends[1]);
            if (direction == Direction::ChildReads) {
                setup.child_end = std::move(read_end);
                setup.parent_end = std::move(write_end);
            } else {
                setup.child_end = std::move(write_end);
                setup.parent_end = std::move(read_end);
            }
            break;
        }
        case Stdio::Kind::ReadFile: {
            int fd = open_cloexec(stdio.path.c_str(), O_RDONLY);
            if (fd < 0) return spawn_failure(program, errno, stdio.path.string());
            setup.child_end = UniqueFd(fd);
            break;
        }
        case Stdio::Kind::WriteFile: {
            // The mode 0666 applies when the file is created, and the umask narrows it.
            int flags = O_WRONLY | O_CREAT | (stdio.write_mode == WriteMode::Append ? O_APPEND : O_TRUNC);
            int fd = open_cloexec(stdio.path.c_str(), flags, 0666);
            if (fd < 0) return spawn_failure(program, errno, stdio.path.string());
            setup.child_end = UniqueFd(fd);
            break;
        }
    }
    // Our own end may keep a low number, because it is never placed on a stream of the child.
    auto moved = above_standard_streams(std::move(setup.child_end));
    if (!moved) return fail(Error{"failed to spawn " + program + ": " + moved.error().message, ErrorKind::Io, {}});
    setup.child_end = std::move(*moved);
    return setup;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// exec takes NUL-terminated strings, so an embedded NUL would silently cut the text short. These
// checks come before any descriptor is opened.
Result<void> check_text(SpawnOptions const& options) {
    auto invalid = [&](std::string_view what) {
        return fail("failed to spawn " + options.program + ": " + std::string(what), ErrorKind::InvalidInput);
    };
    if (options.program.empty()) return invalid("empty program name");
    if (has_nul(options.program) || has_nul(options.arg0)) return invalid("program name contains a NUL byte");
    for (auto const& arg : options.args) {
        if (has_nul(arg)) return invalid("argument contains a NUL byte");
    }
    for (auto const& [name, value] : options.environment.entries()) {
        // The child receives "name=value" and splits at the first '='. A name "A=B" with the value
        // "c" would arrive as A with the value "B=c".
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
            return invalid("invalid environment variable name \"" + name + "\"");
        }
        if (has_nul(value)) return invalid("environment variable " + name + " contains a NUL byte");
    }
    return {};
}

// An empty PATH set for the child still counts as set; resolve_program then looks in the current
// folder alone.
std::string search_path(Environment const& environment) {
    if (auto path = environment.get("PATH")) return std::string(*path);
    if (char const* ours = ::getenv("PATH")) return ours;
    return "/usr/local/bin:/usr/bin:/bin";
}

// Finds a bare program name the way execvp does, but on the child's PATH, not ours.
Result<std::string> resolve_program(SpawnOptions const& options) {
    // A name with a slash is not searched for. If it is relative, it is looked up from the child's
    // working folder, because the folder change comes before the exec.
    if (options.program.find('/') != std::string::npos) return options.program;
    std::string const path = search_path(options.environment);
    // Becomes EACCES once a file of that name is found that we may not execute. The search goes
    // on, so the error shows only when no later folder has a usable one.
    int last_error = ENOENT;
    std::size_t start = 0;
    // The <= admits an empty last entry: for "/a:" the second round starts at 3, equal to the
    // size, and yields an empty folder, which stands for the current one.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + options.program;
        struct stat info{};
        // Folders usually have the execute bit too, so X_OK alone would accept a folder with the
        // program's name.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            // Absolute, so that a working folder given to the child does not change which file runs.
            if (::access(candidate.c_str(), X_OK) == 0) {
                std::error_code no_cwd;
                auto absolute = std::filesystem::absolute(candidate, no_cwd);
                return no_cwd ? candidate : absolute.string();
            }
            last_error = EACCES;
        }
        start = end + 1;
    }
    return spawn_failure(options.program, last_error);
}

// Spawn attributes and file actions, released whatever happens.
struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would release the memory behind the same actions twice.
    SpawnPlan(SpawnPlan const&) = delete;
    SpawnPlan& operator=(SpawnPlan const&) = delete;
};

// Blocks SIGPIPE in this thread while writing to a pipe, so a child that closed its end gives
// EPIPE instead of killing us; a SIGPIPE raised meanwhile is consumed, not left pending.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending before the guard belongs to someone else, and the destructor
        // must leave it pending. The mask is per thread, so a guard has to end on the thread that
        // made it.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeGuard() {
        // Runs before the old mask comes back: unblocking with the signal still pending would
        // deliver it. The zero timeout takes a pending signal and never waits for one.
        if (m_raised && !m_was_pending) {
            timespec zero{};
            while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    void note_broken_pipe() { m_raised = true; }
    SigpipeGuard(SigpipeGuard const&) = delete;
    SigpipeGuard& operator=(SigpipeGuard const&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_was_pending = false;
    bool m_raised = false;
};

// Writes what it can; EAGAIN stops it early. Returns bytes written or -1 with errno.
ssize_t write_some(int fd, std::string_view bytes, SigpipeGuard& guard) {
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE) guard.note_broken_pipe();
    return written;
}

// Sends to the group, or to the process when the group is gone or not ours.
void signal_group_or_process(int pid, int signal) {
    // With 0 the calls below would reach our own group, and with -1 the second one would reach
    // every process we may signal.
    if (pid <= 0) return;
    // A negative number addresses the group with that id. The children started here lead their own
    // group, so its id equals their pid.
    if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

// What a reaper (SpawnOptions::reaper) needs, all built before fork.
struct ReaperPlan {
    // The pointers borrow from locals of spawn, which fork copies with the rest of memory.
    // Building these arrays after the fork would allocate, and another thread may have held the
    // allocator's lock at that moment.
    char const* path;
    char* const* argv;
    char* const* envp;
    std::array<int, 3> streams;     // -1: keep ours
    char const* working_directory;  // null: ours
    int report_fd;                  // close-on-exec; gets errno when the program cannot start
};

// The reaper shares a group with the program, so the SIGTERM from Process::terminate reaches both.
// It ignores these four to stay alive until the program has ended and the rest is cleaned up.
constexpr std::array kReaperShrugs{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

[[noreturn]] void reaper_fail(int report_fd, int error) {
    // An int is far below the size up to which pipe writes are atomic, so spawn reads the whole
    // number or nothing.
    [[maybe_unused]] auto const sent = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// Every child of ours gets SIGKILL; adopted orphans become children as their parents die, so
// the caller repeats until none is left. Only async-signal-safe calls.
void kill_own_children() {
    int const fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Static, so it needs neither allocation nor 64 KiB of stack; the forked reaper has a single
    // thread, so nothing else uses it.
    static char text[65536];
    std::size_t used = 0;
    ssize_t got;
    while (used < sizeof text - 1 &&
           ((got = ::read(fd, text + used, sizeof text - 1 - used)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0) used += static_cast<std::size_t>(got);
    ::close(fd);
    int pid = 0;
    // One step past the end, so that a last number without a separator is handled too. For "41
    // 73", the space sends the signal to 41 and the extra step sends it to 73.
    for (std::size_t at = 0; at <= used; ++at) {
        if (at < used && text[at] >= '0' && text[at] <= '9') {
            pid = pid * 10 + (text[at] - '0');
            continue;
        }
        // Two separators in a row leave pid at 0, and kill with 0 would hit the reaper's own
        // group.
        if (pid > 1) ::kill(pid, SIGKILL);
        pid = 0;
    }
}

// The reaper, in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_reaper(ReaperPlan const& plan) {
    ::setsid();
    // The sources are all 3 or above, so placing one cannot overwrite another that is still
    // needed. The copies made by dup2 lose close-on-exec and survive the exec.
    for (int target = 0; target < 3; ++target)
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) reaper_fail(plan.report_fd, errno);
    // Closes everything above 2 except report_fd: with report_fd at 7, that is 3 to 6 and then 8
    // upwards. At 3 there is nothing below it to close, and the range 3 to 2 would be invalid.
    if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) reaper_fail(plan.report_fd, errno);
    // Default handling and an empty mask, as for any child; ignored signals survive exec.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) set_disposition(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Makes orphaned descendants children of the reaper instead of init's. It is set before the
    // fork, so that none can be orphaned too early to be caught.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) reaper_fail(plan.report_fd, errno);
    for (int const signal : kReaperShrugs)
        set_disposition(signal, SIG_IGN);

    // Both processes now hold report_fd. The reaper closes its copy straight away and the
    // program's copy closes at exec, so spawn sees end of file once the exec has succeeded.
    pid_t const program = ::fork();
    if (program < 0) reaper_fail(plan.report_fd, errno);
    if (program == 0) {
        // Ignored signals stay ignored across exec, so without this the program could not be ended
        // by SIGTERM unless it set its own handling.
        for (int const signal : kReaperShrugs)
            set_disposition(signal, SIG_DFL);
        ::execve(plan.path, plan.argv, plan.envp);
        // Runs in the grandchild: the errno goes to spawn, and the exit code 127 reaches the
        // reaper, which exits with it in turn.
        reaper_fail(plan.report_fd, errno);
    }
    ::close(plan.report_fd);

    int program_status = 0;
    while (true) {
        int status = 0;
        pid_t const reaped = ::waitpid(-1, &status, 0);
        // Adopted orphans may end before the program does; they are reaped here and their status
        // is dropped.
        if (reaped == program) {
            program_status = status;
            break;
        }
        if (reaped < 0 && errno != EINTR) break;
    }
    // The program is gone: so goes everything it left behind.
    while (true) {
        kill_own_children();
        int status = 0;
        // Blocks until one more child is gone. Its own children then belong to the reaper and are
        // killed in the next round; ECHILD, meaning no child is left, ends the loop.
        if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) break;
    }
    // Repeats the program's end as the reaper's own, so the wait status read by Process is the
    // program's. The default action must be restored first, as SIGTERM and three others are
    // ignored here. Should the signal not end the reaper, it exits with 128 plus the number, 143
    // for SIGTERM.
    if (WIFSIGNALED(program_status)) {
        int const signal = WTERMSIG(program_status);
        set_disposition(signal, SIG_DFL);
        ::kill(::getpid(), signal);
        ::_exit(128 + signal);
    }
    ::_exit(WEXITSTATUS(program_status));
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);  // no retry on EINTR: on Linux the descriptor is gone either way
    m_fd = fd;
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // The flag belongs to the open file description. The two ends of a pipe have separate ones, so
    // the child's end stays blocking when ours changes.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(error_text(errno), ErrorKind::Io);
    return {};
}

Environment Environment::current() {
    Environment environment;
    // Walks the live environment without a lock, so no other thread may change it meanwhile.
    // Entries without a name are skipped, the first of several equal names wins, and "A=b=c" gives
    // A the value "b=c".
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        auto name = line.substr(0, equals);
        if (!environment.contains(name)) environment.m_entries.emplace_back(name, line.substr(equals + 1));
    }
    return environment;
}

// The view points into the stored entry and must not be used after a later set or unset.
std::optional<std::string_view> Environment::get(std::string_view name) const {
    for (auto const& [key, value] : m_entries) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

// An existing name keeps its place in the list; a new one goes to the end.
void Environment::set(std::string_view name, std::string_view value) {
    for (auto& [key, existing] : m_entries) {
        if (key == name) {
            existing = value;
            return;
        }
    }
    m_entries.emplace_back(name, value);
}

void Environment::unset(std::string_view name) {
    std::erase_if(m_entries, [&](auto const& entry) { return entry.first == name; });
}

std::vector<std::string> Environment::to_entries() const {
    std::vector<std::string> lines;
    lines.reserve(m_entries.size());
    for (auto const& [name, value] : m_entries) {
        std::string& line = lines.emplace_back(name);
        line += '=';
        line += value;
    }
    return lines;
}

// Expects the status of a child that has ended. The waits in this code do not ask for stopped
// children, so whatever was not killed by a signal has exited.
ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

// Gives "exit code 3" or "signal 9 (SIGKILL)"; a number without a known name stays bare.
std::string ExitStatus::describe() const {
    if (kind == Kind::Exited) return "exit code " + std::to_string(value);
    std::string text = "signal " + std::to_string(value);
    if (char const* name = ::sigabbrev_np(value)) text += std::string(" (SIG") + name + ")";
    return text;
}

Process::Process(int pid, std::string program, OnDrop on_drop)
    : m_pid(pid), m_program(std::move(program)), m_on_drop(on_drop) {}

// The resolved path, the argument arrays and the plan are ready before a child exists, so failures
// up to that point need no child to clean up. Descriptors opened so far are closed by their owners
// on each early return.
Result<std::unique_ptr<Process>> Process::spawn(SpawnOptions options) {
    TRY(check_text(options));
    std::string const path = TRY(resolve_program(options));

    // Checked ahead so that the error can name the folder; from a failed change of folder in the
    // child only an errno would come back.
    if (!options.working_directory.empty()) {
        struct stat info{};
        if (::stat(options.working_directory.c_str(), &info) != 0) {
            return spawn_failure(options.program, errno, "working folder " + options.working_directory.string());
        }
        if (!S_ISDIR(info.st_mode)) {
            return spawn_failure(options.program, ENOTDIR, "working folder " + options.working_directory.string());
        }
    }

    auto input = TRY(setup_stream(options.standard_input, Direction::ChildReads, options.program));
    auto output = TRY(setup_stream(options.standard_output, Direction::ChildWrites, options.program));
    auto error_output = TRY(setup_stream(options.standard_error, Direction::ChildWrites, options.program));

    SpawnPlan plan;
    std::array<StreamSetup const*, 3> streams{&input, &output, &error_output};
    for (int target = 0; target < 3; ++target) {
        // An unset end adds no action, and the child keeps our stream. The copy on 0, 1 or 2 has
        // no close-on-exec flag and so survives the exec.
        if (streams[target]->child_end) {
            posix_spawn_file_actions_adddup2(&plan.actions, streams[target]->child_end.get(), target);
        }
    }
    // Descriptors opened elsewhere without close-on-exec (libraries, tests) must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&plan.actions, options.working_directory.c_str());
    }

    // A new group led by the child; default signal handling and an empty mask, since ignored
    // signals and the mask survive exec and our threads may block or ignore some (SIGPIPE).
    // A new session also makes the child the leader of a new group.
    short const grouping = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&plan.attributes,
                             static_cast<short>(grouping | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Group 0 means a new group whose id is the child's pid, which the kill calls on -pid depend
    // on. A new session brings such a group by itself.
    if (!options.new_session) posix_spawnattr_setpgroup(&plan.attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&plan.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&plan.attributes, &signals);

    // The child sees the name as the caller wrote it in argv[0], not the resolved path, unless
    // arg0 replaces it. The arrays must live until the launch is over.
    ExecArrays const exec(options.arg0.empty() ? options.program : options.arg0, options.args, options.environment);

    pid_t pid = -1;
    if (options.reaper) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return spawn_failure(options.program, errno);
        UniqueFd report_read(report[0]);
        // Above 0..2, which the reaper's streams are placed on.
        UniqueFd report_write = TRY(above_standard_streams(UniqueFd(report[1])));
        ReaperPlan const reaper{
            .path = path.c_str(),
            .argv = exec.argv(),
            .envp = exec.envp(),
            .streams = {input.child_end.get(), output.child_end.get(), error_output.child_end.get()},
            .working_directory = options.working_directory.empty() ? nullptr : options.working_directory.c_str(),
            .report_fd = report_write.get(),
        };
        pid = ::fork();
        if (pid < 0) return spawn_failure(options.program, errno);
        // Does not return in the child. The attributes and file actions above serve posix_spawn
        // alone; run_reaper does the equivalent steps itself and starts a new session whatever
        // new_session says.
        if (pid == 0) run_reaper(reaper);
        // Our copy of the write end has to go before the read: while it is open, a successful
        // start would never show as end of file.
        report_write.reset();
        // End of file: the program was exec'd; otherwise the errno of what failed.
        int child_error = 0;
        ssize_t got;
        do {
            got = ::read(report_read.get(), &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        // The program never ran. The reaper exits by itself after such a report, so this wait ends
        // and leaves no zombie.
        if (got == static_cast<ssize_t>(sizeof child_error)) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return spawn_failure(options.program, child_error);
        }
    } else {
        // glibc reports a failed exec (and failed file actions) here, not as a child exit code.
        int spawn_error = ::posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attributes, exec.argv(), exec.envp());
        if (spawn_error != 0) return spawn_failure(options.program, spawn_error);
    }

    std::unique_ptr<Process> process(new Process(pid, std::move(options.program), options.on_drop));
    // Our ends move into the Process, while the child's ends close as this function returns. A
    // write end left open here would keep our reads from ever reaching end of file.
    process->m_stdin = std::move(input.parent_end);
    process->m_stdout = std::move(output.parent_end);
    process->m_stderr = std::move(error_output.parent_end);
    // Safe against pid reuse: the child is ours and not reaped yet. Always close-on-exec.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd wait_for still works, by sleeping in short steps.
    if (pidfd >= 0) process->m_pidfd = UniqueFd(pidfd);
    return process;
}

// Depending on on_drop, a child that is still unreaped is killed and waited for, or left running
// with a detached thread to reap it.
Process::~Process() {
    // Once reaped the group may be anyone's; an exit only seen by a peek still kills it.
    if (m_pid <= 0 || exit_status()) return;
    if (m_on_drop == OnDrop::KillGroup) {
        [[maybe_unused]] auto const stopped = kill();
        return;
    }
    // Detached and still running: reap it when it ends, so it never lingers as a zombie.
    try {
        // Captures the pid by value, because the Process is gone while the thread still waits.
        std::thread([pid = m_pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (std::system_error const&) {
        // No thread to spare: reap it if it is already done, else it stays a zombie until we exit.
        int status = 0;
        ::waitpid(m_pid, &status, WNOHANG);
    }
}

// Returns once all bytes are in the pipe, so it blocks when the child stops reading and the pipe
// is full. A child that closed its end gives an error, and empty input succeeds without a write.
Result<void> Process::write_stdin(std::string_view bytes) {
    if (!m_stdin) return fail("standard input of " + m_program + " is not a pipe", ErrorKind::InvalidInput);
    SigpipeGuard guard;
    while (!bytes.empty()) {
        ssize_t written = write_some(m_stdin.get(), bytes, guard);
        if (written < 0) return process_failure("failed to write to", m_program, errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A count of 0 means end of file; an empty buffer gives 0 as well, so callers should pass a real
// one.
Result<std::size_t> Process::read_from(UniqueFd& fd, std::span<char> buffer) {
    if (!fd) return fail("output of " + m_program + " is not a pipe", ErrorKind::InvalidInput);
    ssize_t count;
    do {
        count = ::read(fd.get(), buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) return process_failure("failed to read from", m_program, errno);
    return static_cast<std::size_t>(count);
}

// Reads until every holder of the write end has closed it, which can be later than the child's
// exit. If the child fills its other output pipe meanwhile, both sides wait for each other;
// run_and_capture reads both at once.
Result<std::string> Process::read_all_from(UniqueFd& fd) {
    std::string out;
    std::array<char, 65536> buffer;
    while (true) {
        std::size_t count = TRY(read_from(fd, buffer));
        if (count == 0) return out;
        out.append(buffer.data(), count);
    }
}

Result<std::size_t> Process::read_stdout(std::span<char> buffer) { return read_from(m_stdout, buffer); }
Result<std::size_t> Process::read_stderr(std::span<char> buffer) { return read_from(m_stderr, buffer); }
Result<std::string> Process::read_all_stdout() { return read_all_from(m_stdout); }
Result<std::string> Process::read_all_stderr() { return read_all_from(m_stderr); }

// Reports what has been recorded and does not ask the kernel: an empty answer means not reaped
// yet, not that the child is running.
std::optional<ExitStatus> Process::exit_status() const {
    std::lock_guard lock(m_status_lock);
    return m_status;
}

Result<std::optional<ExitStatus>> Process::reap_if_exited() {
    // Covers the waitpid and the storing of its result together. Otherwise another thread could
    // signal the pid after it was reaped but before m_status says so. WNOHANG keeps the lock from
    // being held for long.
    std::lock_guard lock(m_status_lock);
    if (m_status) return m_status;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) return process_failure("failed to wait for", m_program, errno);
    if (reaped == 0) return std::optional<ExitStatus>();
    m_status = ExitStatus::from_wait_status(status);
    return m_status;
}

// The caller holds m_status_lock. WNOWAIT leaves the child as a zombie, so its pid stays reserved;
// the result goes into m_exited and not m_status, and the signalling methods therefore still treat
// the pid as ours.
Result<std::optional<ExitStatus>> Process::peek_locked() {
    if (m_status) return m_status;
    if (m_exited) return m_exited;
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return process_failure("failed to wait for", m_program, errno);
    // With WNOHANG, waitid also succeeds when the child is still running; a zero si_pid is what
    // tells the two cases apart.
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    m_exited = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status) : ExitStatus::signaled(info.si_status);
    return m_exited;
}

Result<std::optional<ExitStatus>> Process::try_wait() { return reap_if_exited(); }

Result<std::optional<ExitStatus>> Process::peek_exit() {
    std::lock_guard lock(m_status_lock);
    return peek_locked();
}

Result<ExitStatus> Process::wait() {
    while (true) {
        if (auto status = TRY(reap_if_exited())) return *status;
        // Wait for the exit without reaping, so that only reap_if_exited (under the lock) reaps.
        siginfo_t info{};
        // This blocks without m_status_lock, so another thread can still signal or kill the child
        // during the wait. The next turn of the loop does the reaping.
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
        } while (result < 0 && errno == EINTR);
        if (result < 0 && errno != ECHILD) return process_failure("failed to wait for", m_program, errno);
        // ECHILD: another thread reaped it meanwhile; the loop returns its status.
        if (result < 0 && !exit_status()) return process_failure("failed to wait for", m_program, ECHILD);
    }
}

// Tests before it looks at the clock, so a timeout of 0 still reaps a child that has already
// ended. An empty answer means that time ran out.
Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds timeout) {
    auto const deadline = SteadyClock::now() + timeout;
    while (true) {
        if (auto status = TRY(reap_if_exited())) return status;
        // Rounded up: 0.4 ms left counts as 1, so the wait does not give up before the deadline.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>();
        int const pidfd = m_pidfd.get();
        if (pidfd >= 0) {
            // A pidfd becomes readable when the process ends. The cap of 1,000,000 ms keeps a long
            // timeout within poll's int, and the loop simply waits again.
            pollfd watch{pidfd, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

// A child that is already reaped counts as success and receives nothing. The lock keeps another
// thread from reaping it between the test and the kill.
Result<void> Process::signal_group(int signal) {
    std::lock_guard lock(m_status_lock);
    if (m_status) return {};
    if (::kill(-m_pid, signal) == 0 || ::kill(m_pid, signal) == 0) return {};
    return process_failure("failed to signal", m_program, errno);
}

// Sends SIGTERM, watches for up to `grace`, then sends SIGKILL to the group even if the leader has
// ended, since others in its group may have outlived it.
Result<ExitStatus> Process::terminate(TerminateOptions options) {
    {
        std::lock_guard lock(m_status_lock);
        if (m_status) return *m_status;
        signal_group_or_process(m_pid, SIGTERM);
    }
    auto const deadline = SteadyClock::now() + options.grace;
    while (true) {
        // A peek, not a reap: the exited leader keeps its pid, and so the group id, reserved
        // until the SIGKILL below has reached whatever it left in the group.
        auto status = peek_exit();
        if (!status || *status) break;
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        std::this_thread::sleep_for(std::min(left, options.poll_interval));
    }
    {
        std::lock_guard lock(m_status_lock);
        // Another thread may have reaped the child during the grace period, in which case the pid
        // must not be used any more.
        if (!m_status) signal_group_or_process(m_pid, SIGKILL);
    }
    return wait();
}

// The inner block releases the lock before wait, which takes it again to reap. If the exit was
// already recorded, that status is returned and nothing is signalled.
Result<ExitStatus> Process::kill() {
    {
        std::lock_guard lock(m_status_lock);
        if (m_status) return *m_status;
        signal_group_or_process(m_pid, SIGKILL);
    }
    return wait();
}

namespace {

struct ProcStat {
    char state = '?';
    int parent = 0;
    int group = 0;
    int session = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
};

// Gives nothing when the process has vanished or the text does not parse; callers pass over such a
// process.
std::optional<ProcStat> read_proc_stat(int pid) {
    int const fd = open_cloexec(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    UniqueFd const owned(fd);
    std::array<char, 1024> buffer{};
    ssize_t got;
    do {
        got = ::read(fd, buffer.data(), buffer.size() - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    std::string_view const text(buffer.data(), static_cast<std::size_t>(got));
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    auto const close = text.rfind(") ");
    if (close == std::string_view::npos) return std::nullopt;
    // "state ppid pgrp session ...": one character, then three numbers, each after one space.
    auto fields = text.substr(close + 2);
    if (fields.size() < 2 || fields[1] != ' ') return std::nullopt;
    ProcStat stat;
    stat.state = fields[0];
    char const* at = fields.data() + 2;
    char const* const end = fields.data() + fields.size();
    for (int* field : {&stat.parent, &stat.group, &stat.session}) {
        auto const [next, error] = std::from_chars(at, end, *field);
        if (error != std::errc() || (next != end && *next != ' ' && *next != '\n')) return std::nullopt;
        at = next == end ? end : next + 1;
    }
    // Then fifteen fields (tty_nr .. itrealvalue) and the start time.
    for (int skipped = 0; skipped < 15; ++skipped) {
        auto const space = std::string_view(at, static_cast<std::size_t>(end - at)).find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        at += space + 1;
    }
    auto const [next, error] = std::from_chars(at, end, stat.start_ticks);
    if (error != std::errc() || (next != end && *next != ' ' && *next != '\n')) return std::nullopt;
    return stat;
}

// Keeps callers from signalling our own session, and with it ourselves, or the sessions numbered 1
// and below.
bool session_refused(int session) { return session <= 1 || session == ::getsid(0); }

// A /proc entry's name as a process id; names of other entries, and numbers past an int, give none.
std::optional<int> proc_number(std::string const& name) {
    // "412" gives 412, while "4x" fails on the leftover character and "99999999999" on the range.
    int value = 0;
    auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end != name.data() + name.size() || name.empty() || name[0] == '-') return std::nullopt;
    return value;
}

}  // namespace

// A snapshot: members may come and go while /proc is read. Zombies are left out, as no signal
// removes them and kill_session would otherwise wait for them in vain.
std::vector<int> session_members(int session) {
    std::vector<int> members;
    if (session <= 0) return members;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto const pid = proc_number(name);
        if (!pid) continue;
        auto const stat = read_proc_stat(*pid);
        if (stat && stat->session == session && stat->state != 'Z' && stat->state != 'X') members.push_back(*pid);
    }
    return members;
}

// A pid can be given out again, so the start time helps to tell two holders of the same number
// apart.
std::optional<std::uint64_t> process_start_ticks(int pid) {
    auto const stat = read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

// Returns the present in the unit and from the origin of ProcStat::start_ticks, so the two compare
// directly. At 100 ticks a second one tick is 10,000,000 ns, and 12.345 s after boot gives 1234.
std::uint64_t boot_clock_ticks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    auto const per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    auto const nanoseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
    return nanoseconds / (1'000'000'000ULL / per_second);
}

// `ticks` is on the scale of boot_clock_ticks, and a start at exactly that tick counts. A member
// that ends before its start time is read is ignored.
bool session_has_member_started_by(int session, std::uint64_t ticks) {
    for (int const pid : session_members(session)) {
        auto const start = process_start_ticks(pid);
        if (start && *start <= ticks) return true;
    }
    return false;
}

std::vector<int> descendants_of(int pid) {
    std::vector<std::pair<int, ProcStat>> processes;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto const number = proc_number(name);
        if (!number) continue;
        if (auto const stat = read_proc_stat(*number)) processes.emplace_back(*number, *stat);
    }
    std::vector<int> tree{pid};
    // Repeats until a pass adds nothing, because a child can be listed before its parent. From 5,
    // with 9 under 20 and 20 under 5 in that order, the first pass adds 20, the second adds 9 and
    // the third ends it.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto const& [number, stat] : processes) {
            if (std::find(tree.begin(), tree.end(), stat.parent) == tree.end()) continue;
            if (std::find(tree.begin(), tree.end(), number) != tree.end()) continue;
            tree.push_back(number);
            grew = true;
        }
    }
    std::vector<int> running;
    for (auto const& [number, stat] : processes) {
        bool const below = number != pid && std::find(tree.begin(), tree.end(), number) != tree.end();
        if (below && stat.state != 'Z' && stat.state != 'X') running.push_back(number);
    }
    return running;
}

// Lists and kills again because a process can fork between the listing and the signal. The 250
// rounds of 2 ms bound the sleeping to about half a second; false means some were still running,
// or that pid was 1 or less.
bool kill_descendants(int pid) {
    if (pid <= 1) return false;
    for (int round = 0; round < 250; ++round) {
        auto const below = descendants_of(pid);
        if (below.empty()) return true;
        for (int const process : below)
            ::kill(process, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return descendants_of(pid).empty();
}

void signal_session(int session, int signal) {
    if (session_refused(session)) return;
    std::vector<int> groups;
    for (int const pid : session_members(session)) {
        // Read before the signal goes out, while the process is still there to be asked. Groups 0
        // and 1 are skipped, because a kill on them would reach our own group or every process we
        // may signal.
        auto const stat = read_proc_stat(pid);
        if (stat && stat->group > 1 && std::find(groups.begin(), groups.end(), stat->group) == groups.end())
            groups.push_back(stat->group);
        ::kill(pid, signal);
    }
    // The second sweep by group also reaches processes that were forked into these groups after
    // the listing.
    for (int const group : groups)
        ::kill(-group, signal);
}

// Repeats for the same reason as kill_descendants, with the same bound. A refused session gives
// false, and an empty one gives true at once.
bool kill_session(int session) {
    if (session_refused(session)) return false;
    for (int round = 0; round < 250; ++round) {
        if (session_members(session).empty()) return true;
        signal_session(session, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return session_members(session).empty();
}

void OutputCap::append(std::string_view bytes) {
    m_total += bytes.size();
    if (m_keep == Keep::Head) {
        // One byte past the limit tells whether the limit falls inside a character.
        std::size_t const keep = m_limit == SIZE_MAX ? m_limit : m_limit + 1;
        // With a limit of 5 and 4 bytes held, keep is 6 and at most 2 more bytes go in; a full
        // buffer takes none. m_total has already counted the dropped bytes.
        m_buffer.append(bytes.substr(0, keep - std::min(keep, m_buffer.size())));
        return;
    }
    m_buffer.append(bytes);
    // Trims only past twice the limit plus 8, so that small appends do not move the text each
    // time: with a limit of 100, the buffer grows to 208 and is cut to 104 at 209. The first test
    // also keeps the subtraction from wrapping.
    if (m_buffer.size() > m_limit && m_buffer.size() - m_limit > m_limit + 8) {
        // Keep a few bytes before the cut so the boundary check can see the character's start.
        m_buffer.erase(0, m_buffer.size() - (m_limit + 4));
    }
}

std::size_t OutputCap::text_size() const {
    if (m_keep == Keep::Head) return unicode::utf8_prefix_length(m_buffer, m_limit);
    return m_buffer.size() - unicode::utf8_suffix_offset(m_buffer, m_limit);
}

std::string OutputCap::text() const {
    if (m_keep == Keep::Head) return m_buffer.substr(0, text_size());
    return m_buffer.substr(unicode::utf8_suffix_offset(m_buffer, m_limit));
}

// Replaces whatever streams the options named with pipes. A timeout is not an error: the child is
// killed, and the text read so far is returned with timed_out set.
Result<CapturedOutput> run_and_capture(SpawnOptions options, CaptureOptions capture) {
    options.standard_input = Stdio::pipe();
    options.standard_output = Stdio::pipe();
    options.standard_error = Stdio::pipe();
    auto process = TRY(Process::spawn(std::move(options)));
    auto const deadline = capture.time_limit ? std::optional(SteadyClock::now() + *capture.time_limit) : std::nullopt;

    UniqueFd input = process->take_stdin();
    UniqueFd output = process->take_stdout();
    UniqueFd error_output = process->take_stderr();
    // poll says that a pipe takes some bytes, not all of them. A blocking write of a large input
    // could stall while the child is itself stalled on a full output pipe that nobody reads.
    for (int fd : {input.get(), output.get(), error_output.get()}) {
        TRY(set_nonblocking(fd));
    }
    std::string_view pending = capture.input;
    // With nothing to send, closing now gives the child end of file instead of a read that never
    // returns.
    if (pending.empty()) input.reset();

    OutputCap stdout_cap(capture.stdout_limit, capture.stdout_keep);
    OutputCap stderr_cap(capture.stderr_limit, capture.stderr_keep);
    CapturedOutput result;
    SigpipeGuard guard;
    std::array<char, 65536> buffer;

    // The result feeds poll: -1 waits without limit, and 0 is kept for a deadline that has passed,
    // since any remainder is rounded up to at least 1.
    auto milliseconds_left = [&]() -> int {
        if (!deadline) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1'000'000));
    };

    // Runs until all three pipes are closed. A grandchild that inherited an output keeps the loop
    // going after the child's exit, until it closes its copy or time runs out.
    while (input || output || error_output) {
        std::array<pollfd, 3> watches{};
        nfds_t count = 0;
        if (input) watches[count++] = {input.get(), POLLOUT, 0};
        if (output) watches[count++] = {output.get(), POLLIN, 0};
        if (error_output) watches[count++] = {error_output.get(), POLLIN, 0};
        int const wait_ms = milliseconds_left();
        if (wait_ms == 0) {
            result.timed_out = TimedOut::Yes;
            break;
        }
        int ready = ::poll(watches.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return process_failure("failed to read from", process->program(), errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            auto const& watch = watches[i];
            // Hang-ups and errors are not tested separately: the read or write below meets them as
            // end of file or a failure and closes the pipe.
            if (watch.revents == 0) continue;
            if (watch.fd == input.get()) {
                ssize_t written = write_some(watch.fd, pending, guard);
                if (written > 0) pending.remove_prefix(static_cast<std::size_t>(written));
                // A child that stops reading early just loses the rest of its input.
                if (pending.empty() || (written < 0 && errno != EAGAIN)) input.reset();
                continue;
            }
            UniqueFd& source = watch.fd == output.get() ? output : error_output;
            OutputCap& cap = watch.fd == output.get() ? stdout_cap : stderr_cap;
            ssize_t got;
            do {
                got = ::read(watch.fd, buffer.data(), buffer.size());
            } while (got < 0 && errno == EINTR);
            if (got > 0) {
                cap.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            } else if (got == 0 || errno != EAGAIN) {
                // End of file and a failed read both end this stream, and the text collected so
                // far is kept. EAGAIN leaves it open for the next poll.
                source.reset();
            }
        }
    }

    if (result.timed_out == TimedOut::No && deadline) {
        // Both outputs closed, but the child may still be running.
        auto left = std::chrono::milliseconds(milliseconds_left());
        auto status = TRY(process->wait_for(left));
        if (!status) result.timed_out = TimedOut::Yes;
    }
    if (result.timed_out == TimedOut::Yes) {
        // If the child has already been reaped, this returns its real status. timed_out stays Yes
        // in either case.
        result.status = TRY(process->kill());
    } else {
        result.status = TRY(process->wait());
    }
    result.stdout_text = stdout_cap.text();
    result.stderr_text = stderr_cap.text();
    result.stdout_truncated = stdout_cap.truncated();
    result.stderr_truncated = stderr_cap.truncated();
    return result;
}

}  // namespace tavro
