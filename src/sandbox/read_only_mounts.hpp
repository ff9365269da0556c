#pragma once
// Holding single files and folders read-only for a confined process, where Landlock can only grant
// their folder whole: a private mount namespace (inside a user namespace of its own when not
// root) in which each is bind-mounted over itself read-only. Nothing done here is seen outside the
// process and what it starts. Landlock, applied after this, then keeps the confined process from
// unmounting or remounting anything, so the holds stay for its whole life.
#include "core/result.hpp"
#include "sandbox/policy.hpp"

namespace tavro::sandbox {

// Must run in a process of one thread (a user namespace is refused to a threaded one, with
// EINVAL) and before Landlock. Each of `bound` (folders) is bound onto itself first, writable, so
// that it cannot be renamed or removed; then each of `paths` read-only. A path that is a symbolic
// link is refused rather than followed. Empty lists do nothing.
// The kernel refusing the namespaces themselves fails with code `kNamespacesRefused`.
Result<void> hold_read_only(Paths const& paths, Paths const& bound = {});

// The threads of this process (its /proc/self/task entries); 0 when that cannot be read.
std::size_t running_threads();

inline constexpr std::string_view kNamespacesRefused = "NamespacesRefused";

// Whether this process (as root: a mount namespace; else a user namespace with one) could make
// the namespaces the holds are in: tried in a short-lived child, so it works from a threaded
// process too.
bool private_namespaces_available();

}  // namespace tavro::sandbox
