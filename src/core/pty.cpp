#include "core/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/exec_arrays.hpp"

namespace tavro {
namespace {

std::string pty_error_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::unexpected<PtyChild::SpawnError> pty_spawn_failure(PtyChild::Stage stage, std::string message, int error) {
    ErrorKind const kind = (error == ENOENT || error == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Io;
    return std::unexpected(PtyChild::SpawnError{stage, Error{std::move(message), kind, std::nullopt}});
}

// The program as execve takes it: a bare name is looked up on the child's PATH, not ours.
std::optional<std::string> pty_resolve_program(PtySpawnOptions const& options, int& error) {
    if (options.program.find('/') != std::string::npos) return options.program;
    error = ENOENT;
    if (options.program.empty()) return std::nullopt;
    auto const path = options.environment.get("PATH");
    std::string_view const folders = path ? *path : std::string_view("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos) end = folders.size();
        std::string folder(folders.substr(start, end - start));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + options.program;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// What the child reports through the close-on-exec pipe when it cannot get to exec.
struct PtyChildFailure {
    int step;  // 0 terminal set-up, 1 working folder, 2 exec
    int error;
};

[[noreturn]] void pty_child_fail(int report_fd, int step) {
    PtyChildFailure const failure{step, errno};
    [[maybe_unused]] auto const written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void pty_run_child(int slave, int report_fd, char const* path, char* const* argv, char* const* envp,
                                char const* folder, bool folder_required) {
    if (::setsid() < 0) pty_child_fail(report_fd, 0);
    // dup2 onto itself would keep close-on-exec, so the slave first leaves 0..2.
    if (slave < 3) slave = ::fcntl(slave, F_DUPFD, 3);
    if (slave < 0) pty_child_fail(report_fd, 0);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) pty_child_fail(report_fd, 0);
    for (int target = 0; target < 3; ++target) {
        if (::dup2(slave, target) < 0) pty_child_fail(report_fd, 0);
    }
    // Keep only 0..2 and the report pipe (which closes itself at exec).
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);

    // Ignored signals and the mask survive exec, and our threads may block or ignore some.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &defaults, nullptr);
    }

    if (folder != nullptr && ::chdir(folder) < 0 && folder_required) pty_child_fail(report_fd, 1);
    ::execve(path, argv, envp);
    pty_child_fail(report_fd, 2);
}

Result<UniqueFd> pty_above_standard_streams(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(pty_error_text(errno), ErrorKind::Io);
    return UniqueFd(moved);
}

}  // namespace

std::expected<std::unique_ptr<PtyChild>, PtyChild::SpawnError> PtyChild::spawn(PtySpawnOptions options) {
    int lookup_error = 0;
    auto const path = pty_resolve_program(options, lookup_error);
    if (!path) {
        return pty_spawn_failure(Stage::Spawn, options.program + ": " + pty_error_text(lookup_error), lookup_error);
    }

    std::string folder = options.working_directory.string();
    bool const folder_required = !folder.empty();
    if (folder_required) {
        struct stat info{};
        if (::stat(folder.c_str(), &info) != 0) {
            int const error = errno;
            return pty_spawn_failure(Stage::Spawn, folder + ": " + pty_error_text(error), error);
        }
        if (!S_ISDIR(info.st_mode))
            return pty_spawn_failure(Stage::Spawn, folder + ": " + pty_error_text(ENOTDIR), ENOTDIR);
    } else if (auto home = options.environment.get("HOME"); home && !home->empty()) {
        folder = std::string(*home);
    } else if (char const* ours = std::getenv("HOME")) {
        folder = ours;
    }

    winsize window{};
    window.ws_row = options.size.rows;
    window.ws_col = options.size.cols;
    int master_raw = -1;
    int slave_raw = -1;
    if (::openpty(&master_raw, &slave_raw, nullptr, nullptr, &window) < 0) {
        int const error = errno;
        return pty_spawn_failure(Stage::Open, pty_error_text(error), error);
    }
    UniqueFd master(master_raw);
    UniqueFd slave(slave_raw);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) {
        int const error = errno;
        return pty_spawn_failure(Stage::Spawn, pty_error_text(error), error);
    }
    UniqueFd report_read(report[0]);
    auto report_write = pty_above_standard_streams(report[1]);
    if (!report_write) return std::unexpected(SpawnError{Stage::Spawn, report_write.error()});

    // Everything the child needs is built before fork: it may not allocate afterwards.
    ExecArrays const exec(std::move(options.program), std::move(options.args), options.environment);

    pid_t const pid = ::fork();
    if (pid < 0) {
        int const error = errno;
        return pty_spawn_failure(Stage::Spawn, pty_error_text(error), error);
    }
    if (pid == 0) {
        pty_run_child(slave.get(), report_write->get(), path->c_str(), exec.argv(), exec.envp(),
                      folder.empty() ? nullptr : folder.c_str(), folder_required);
    }

    report_write->reset();
    slave.reset();
    PtyChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string message = pty_error_text(failure.error);
        if (failure.step == 1) message = folder + ": " + message;
        if (failure.step == 2) message = *path + ": " + message;
        return pty_spawn_failure(Stage::Spawn, std::move(message), failure.error);
    }
    return std::unique_ptr<PtyChild>(new PtyChild(pid, std::move(master)));
}

PtyChild::~PtyChild() {
    [[maybe_unused]] auto const killed = kill();
    [[maybe_unused]] auto const reaped = wait();
}

Result<UniqueFd> PtyChild::clone_master() const {
    int const fd = ::fcntl(m_master.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(pty_error_text(errno), ErrorKind::Io);
    return UniqueFd(fd);
}

Result<void> PtyChild::resize(PtySize size) {
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.cols;
    if (::ioctl(m_master.get(), TIOCSWINSZ, &window) < 0) return fail(pty_error_text(errno), ErrorKind::Io);
    return {};
}

Result<void> PtyChild::kill() {
    std::lock_guard lock(m_status_lock);
    // The shell leads its session and puts each job in a group of its own: every group of the
    // session is hung up and then killed, not only the shell's.
    if (m_status) {
        // A job may outlive a shell that has exited and been reaped. Once every member has died the
        // id is free, and may lead someone else's session: it is still ours only while a member
        // that started before the reap lives, since none can be reused while one does. A job
        // started in the reap's clock tick counts (a job and then "exit" take less than a tick);
        // an id reused within that tick would need the whole id space to go round in it.
        for (int round = 0; round < 250; ++round) {
            if (!session_has_member_started_by(m_pid, m_reaped_at_ticks)) return {};
            signal_session(m_pid, round == 0 ? SIGHUP : SIGKILL);
            if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }
    signal_session(m_pid, SIGHUP);
    (void)kill_session(m_pid);
    if (::killpg(m_pid, SIGKILL) == 0 || ::kill(m_pid, SIGKILL) == 0) return {};
    return fail("failed to kill terminal process: " + pty_error_text(errno), ErrorKind::Io);
}

Result<std::optional<ExitStatus>> PtyChild::try_wait() {
    std::lock_guard lock(m_status_lock);
    if (m_status) return m_status;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) return fail("failed to wait for terminal process: " + pty_error_text(errno), ErrorKind::Io);
    if (reaped == 0) return std::optional<ExitStatus>();
    m_reaped_at_ticks = boot_clock_ticks();
    m_status = ExitStatus::from_wait_status(status);
    return m_status;
}

Result<ExitStatus> PtyChild::wait() {
    while (true) {
        if (auto status = TRY(try_wait())) return *status;
        // Wait without reaping, so that only try_wait (under the lock) reaps.
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
        } while (result < 0 && errno == EINTR);
        if (result < 0 && errno != ECHILD) {
            return fail("failed to wait for terminal process: " + pty_error_text(errno), ErrorKind::Io);
        }
        if (result < 0) {
            std::lock_guard lock(m_status_lock);
            if (!m_status) return fail("failed to wait for terminal process: " + pty_error_text(ECHILD), ErrorKind::Io);
        }
    }
}

Result<void> write_to_terminal(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(pty_error_text(errno), ErrorKind::Io);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace tavro
