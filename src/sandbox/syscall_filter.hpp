#pragma once
// The launcher's seccomp filter, installed after Landlock and just before the agent is executed:
// what Landlock does not govern. Unix sockets (the session bus and with it the keyring, the
// session manager, ssh-agent, the display) are refused in every bounded mode; with the network
// off, every socket but a TCP one over IPv4 or IPv6 too (no UDP, raw or netlink route out);
// io_uring (it makes sockets without the socket call) and pushing input into a terminal
// (TIOCSTI) always. socketpair stays: runtimes make their pipes with it. A refusal is EPERM,
// never a kill, so a CLI sees an ordinary error.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "core/result.hpp"

namespace tavro::sandbox {

// Where Landlock cannot scope signals (before interface version 6): the signals refused, those
// aimed at every process (-1), the caller's own group (0), each of `groups` (negated) and of
// `processes`, and every pidfd_send_signal. Other processes of the user stay reachable one by one
// by kill. Entries that are not positive are left out.
struct SignalGuard {
    std::vector<pid_t> processes;  // the runtime (the launcher's parent), a launcher staying as parent
    std::vector<pid_t> groups;     // the launcher's process group
};

// Filters the calling thread and everything it executes; needs no-new-privileges set first.
// `local_sockets` lets Unix sockets through (the policy's member of that name).
Result<void> install_syscall_filter(bool network_enabled, bool local_sockets = false,
                                    std::optional<SignalGuard> signals = std::nullopt);

}  // namespace tavro::sandbox
