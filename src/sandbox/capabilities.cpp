/*
 * Strips the calling thread of its capabilities, locks the secure bits where it has the right to,
 * and reads the kernel's state back before it reports success. Order matters: the secure bits and
 * the bounding set are changed while CAP_SETPCAP is still effective, and capset, which gives that
 * capability up, comes after them. A failure names its step and leaves the earlier steps done.
 */
#include "sandbox/capabilities.hpp"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "sandbox/policy.hpp"

namespace tavro::sandbox {
namespace {

Error drop_error(std::string_view step, int error) {
    return sandbox_error(kLandlockBackend, fmt::format("could not drop the agent's capabilities: {}: {}", step,
                                                       std::error_code(error, std::generic_category()).message()));
}

// Reads errno, so call it straight after the system call that failed.
Error drop_error(std::string_view step) { return drop_error(step, errno); }

// The highest capability this kernel knows; CAP_LAST_CAP of the headers when it does not say.
int last_capability() {
    std::ifstream file("/proc/sys/kernel/cap_last_cap");
    std::string text;
    int value = 0;
    if (file >> text) {
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The two 32-bit words of a capability set hold numbers 0 to 63, hence the bound. A
        // missing file or other text falls through to the header's value.
        if (error == std::errc() && value >= 0 && value < 64) return value;
    }
    return CAP_LAST_CAP;
}

// A fresh object addresses the calling thread (pid 0) with all sets empty, which is just what
// drop_capabilities hands to capset.
struct CapabilitySets {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

Result<CapabilitySets> read_sets() {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return fail(drop_error("capget"));
    return sets;
}

bool effective(CapabilitySets const& sets, int capability) {
    // Capability 33, for example, is bit 1 of the second word: 33 / 32 = 1 and 33 % 32 = 1.
    return (sets.data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

}  // namespace

unsigned long locked_secure_bits() {
    // KEEP_CAPS has its lock here without the bit itself, which fixes it at off.
    return SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
           SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
}

Result<void> drop_capabilities() {
    auto const before = TRY(read_sets());
    // Changing the bounding set and the secure bits takes CAP_SETPCAP.
    bool const settable = effective(before, CAP_SETPCAP);
    // An exec by user id 0 normally takes capabilities from the bounding set, so a root that can
    // change neither that set nor NOROOT is refused.
    if (!settable && (::getuid() == 0 || ::geteuid() == 0)) return fail(drop_error("CAP_SETPCAP", EPERM));
    int const last = last_capability();
    if (settable) {
        if (::prctl(PR_SET_SECUREBITS, locked_secure_bits(), 0, 0, 0) != 0) return fail(drop_error("secure bits"));
        for (int capability = 0; capability <= last; ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return fail(drop_error("bounding set"));
        }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return fail(drop_error("ambient set"));
    CapabilitySets none;
    if (::syscall(SYS_capset, &none.header, none.data) != 0) return fail(drop_error("capset"));

    // Read back: a kernel that took a call and kept a capability must not pass.
    auto const after = TRY(read_sets());
    for (auto const& data : after.data) {
        if (data.effective != 0 || data.permitted != 0 || data.inheritable != 0)
            return fail(drop_error("capget", EPERM));
    }
    for (int capability = 0; capability <= last; ++capability) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) != 0)
            return fail(drop_error("ambient set", EPERM));
        // Without CAP_SETPCAP the bounding set was left alone, so there is nothing to confirm.
        if (settable && ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) != 0)
            return fail(drop_error("bounding set", EPERM));
    }
    if (settable && static_cast<unsigned long>(::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0)) != locked_secure_bits())
        return fail(drop_error("secure bits", EPERM));
    return {};
}

}  // namespace tavro::sandbox
