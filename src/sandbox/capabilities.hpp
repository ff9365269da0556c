#pragma once
// The launcher's last privilege step before the agent runs: no capability left in any set and the
// secure bits locked, so a root agent is root in name only (no device nodes, no modules, no
// reading other processes' memory or environment past the permission bits) and nothing it executes
// gains a capability back.
#include "core/result.hpp"

namespace tavro::sandbox {

// NOROOT, NO_SETUID_FIXUP, KEEP_CAPS (off) and NO_CAP_AMBIENT_RAISE, each locked.
unsigned long locked_secure_bits();

// Empties the bounding, ambient, inheritable, permitted and effective sets and locks the secure
// bits, then reads them back. A process that holds no capability at all (not root, in no user
// namespace of its own) cannot change its bounding set or secure bits; with no-new-privileges set
// it can gain nothing through them, so those two are left as they are. Needs no-new-privileges.
Result<void> drop_capabilities();

}  // namespace tavro::sandbox
