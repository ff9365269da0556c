#pragma once
// Blocking reads that someone else can end. A WakeFd is an eventfd that, once woken, stays
// readable; a read that polls it beside its own descriptor returns as soon as the owner gives up
// on the exchange (a kill, an abandoned request), even while another process (a grandchild that
// inherited the pipe) keeps the write end open and the read would otherwise wait for ever.
//
// Threads: wake() and woken() from any thread; the read runs on the thread that owns the fd.
#include <cstddef>
#include <span>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro {

class WakeFd {
public:
    // Fails with the system error when no eventfd can be made.
    static Result<WakeFd> create();

    // Idempotent; never blocks.
    void wake() const;
    bool woken() const;
    int fd() const { return m_fd.get(); }

private:
    explicit WakeFd(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// Reads what is there (waiting for it): the number of bytes, 0 at end of stream. Fails with
// ErrorKind::Cancelled "read abandoned" once `wake` is woken, before or during the wait, and with
// the system error's text when the read fails.
Result<std::size_t> read_unless_woken(int fd, std::span<char> buffer, WakeFd const& wake);
// Waits until `fd` has bytes to read or is at end of stream: true then; false when woken first.
Result<bool> wait_readable_unless_woken(int fd, WakeFd const& wake);

}  // namespace tavro
