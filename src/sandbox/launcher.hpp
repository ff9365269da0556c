#pragma once
// The "__tavro-sandbox-run" mode: decode the policy, confine this very process with Landlock and
// become the agent's command, so the agent keeps the pid the runtime holds and every process it
// starts inherits the confinement. Fails closed: nothing runs unconfined.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "sandbox/policy.hpp"

namespace tavro::sandbox {

// Which rights a ruleset handles on a kernel of interface version `abi` (1 and up).
struct LandlockPlan {
    std::uint64_t handled_fs = 0;   // also the "full" right set
    std::uint64_t handled_net = 0;  // TCP bind and connect while the network is off (version 4 on)
    std::uint64_t scoped = 0;       // abstract Unix sockets and signals, in every mode (version 6 on)
};
LandlockPlan plan_landlock_rights(int abi, bool network_enabled);

// /bin /dev /etc /lib /lib64 /proc /sbin /sys /usr, those that exist.
Paths system_read_paths();
// A bare program name: the existing PATH folders; otherwise the command's parent folder.
Paths command_related_paths(std::string_view command);
// The existing regular files named after "--settings" or "--mcp-config".
Paths command_argument_file_paths(std::span<std::string const> arguments);

// Restricts the calling process (and so everything it executes) with Landlock. Errors carry the
// launcher's text. The system-call filter (syscall_filter) comes after it.
Result<void> apply_landlock_for_command(SandboxPolicy const& policy, std::string_view command,
                                        std::span<std::string const> arguments);

// The whole mode, the program name included in `arguments`. Returns only on failure, with the
// exit status (64, 65, 69 or 127) after its one line on standard error.
int sandbox_run_main(std::span<std::string const> arguments);

}  // namespace tavro::sandbox
