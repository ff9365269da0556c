#include "core/wake_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tavro {

namespace {

std::unexpected<Error> wake_fd_system_error(int error) {
    return fail(ErrorKind::Io, std::system_category().message(error));
}

std::unexpected<Error> wake_fd_abandoned() { return fail(ErrorKind::Cancelled, "read abandoned"); }

// Polls both; true when `fd` is readable (or hung up), false when woken.
Result<bool> poll_fd_or_wake(int fd, WakeFd const& wake) {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = wake.fd(), .events = POLLIN, .revents = 0}};
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return wake_fd_system_error(errno);
        }
        // Woken wins over data: the owner has given the exchange up.
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

}  // namespace

Result<WakeFd> WakeFd::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return wake_fd_system_error(errno);
    return WakeFd(UniqueFd(fd));
}

void WakeFd::wake() const {
    std::uint64_t one = 1;
    // Never read back, so the counter stays non-zero and the fd readable for good.
    [[maybe_unused]] auto written = ::write(m_fd.get(), &one, sizeof one);
}

bool WakeFd::woken() const {
    pollfd probe{.fd = m_fd.get(), .events = POLLIN, .revents = 0};
    return ::poll(&probe, 1, 0) > 0;
}

Result<bool> wait_readable_unless_woken(int fd, WakeFd const& wake) { return poll_fd_or_wake(fd, wake); }

Result<std::size_t> read_unless_woken(int fd, std::span<char> buffer, WakeFd const& wake) {
    for (;;) {
        auto readable = TRY(poll_fd_or_wake(fd, wake));
        if (!readable) return wake_fd_abandoned();
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        return wake_fd_system_error(errno);
    }
}

}  // namespace tavro
