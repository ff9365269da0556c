// The signal rule of the launcher's filter, for kernels where Landlock cannot scope signals (it is
// only installed there, so it is tried here directly): a forked child filters itself as the
// launcher would and reports each call's answer through a pipe.
#include "sandbox/syscall_filter.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// 'o' for a call that went through, 'p' for EPERM, '?' for anything else.
char answer(long result) {
    if (result >= 0) {
        if (result > 2) ::close(static_cast<int>(result));  // a pidfd
        return 'o';
    }
    return errno == EPERM ? 'p' : '?';
}

struct Targets {
    pid_t runtime;  // the filtered process's parent
    pid_t group;    // its process group, which the parent leads
    pid_t desktop;  // the desktop, leading a group of its own
    pid_t other;    // a process of the same user outside all of them
};

std::string filtered_answers(Targets const& t) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            !tavro::sandbox::install_syscall_filter(
                true, false,
                tavro::sandbox::SignalGuard{.processes = {t.runtime, t.desktop}, .groups = {t.group, t.desktop}})) {
            out = "filter";
        } else {
            out += answer(::kill(-1, 0));
            out += answer(::kill(0, 0));
            out += answer(::kill(-t.group, 0));
            out += answer(::kill(t.runtime, 0));
            out += answer(::syscall(SYS_tkill, t.runtime, 0));
            out += answer(::syscall(SYS_tgkill, t.runtime, t.runtime, 0));
            siginfo_t info{};
            info.si_code = SI_QUEUE;
            out += answer(::syscall(SYS_rt_sigqueueinfo, t.runtime, 0, &info));
            out += answer(::syscall(SYS_rt_tgsigqueueinfo, t.runtime, t.runtime, 0, &info));
            out += answer(::syscall(SYS_pidfd_open, t.runtime, 0));
            auto const proc = ::open(("/proc/" + std::to_string(t.runtime)).c_str(), O_RDONLY | O_DIRECTORY);
            out += answer(::syscall(SYS_pidfd_send_signal, proc, 0, nullptr, 0));
            ::close(proc);
            out += answer(::kill(t.desktop, 0));
            out += answer(::kill(-t.desktop, 0));
            out += answer(::syscall(SYS_tgkill, t.desktop, t.desktop, 0));
            out += '|';
            out += answer(::kill(t.other, 0));
            out += answer(::syscall(SYS_pidfd_open, t.other, 0));
            out += answer(::kill(::getpid(), 0));
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

TEST(SignalFilterTest, RefusesEveryProcessTheGroupTheRuntimeAndTheDesktopButNotTheOthers) {
    // A process that leads its own group stands in for the runtime, another for the desktop; the
    // test process is "other".
    int results[2];
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t const other = ::getpid();
    pid_t const desktop = ::fork();
    ASSERT_GE(desktop, 0);
    if (desktop == 0) {
        ::setpgid(0, 0);
        ::close(hold[1]);
        char byte = 0;
        (void)!::read(hold[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(hold[0]);
    ::setpgid(desktop, desktop);  // either side may win the race to it
    // Made after the desktop's fork, so only the runtime holds its write end.
    ASSERT_EQ(::pipe(results), 0);
    pid_t const runtime = ::fork();
    ASSERT_GE(runtime, 0);
    if (runtime == 0) {
        ::close(hold[1]);
        ::setpgid(0, 0);
        auto const out =
            filtered_answers({.runtime = ::getpid(), .group = ::getpgrp(), .desktop = desktop, .other = other});
        (void)!::write(results[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(results[1]);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(runtime, &status, 0), runtime);
    ::close(hold[1]);
    ASSERT_EQ(::waitpid(desktop, &status, 0), desktop);
    // -1, 0, the group, then the runtime by kill, tkill, tgkill, both sigqueues, pidfd_open and
    // pidfd_send_signal through its /proc folder, then the desktop and its group: refused; another
    // process of the user and the filtered process itself: reached.
    EXPECT_EQ(out, "ppppppppppppp|ooo");
}

}  // namespace
