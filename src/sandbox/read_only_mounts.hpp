#pragma once
// Holding single files and folders read-only for a confined process, where Landlock can only grant
// their folder whole: a private mount namespace (inside a user namespace of its own when not
// root) in which each is bind-mounted over itself read-only. Nothing done here is seen outside the
// process and what it starts. Landlock, applied after this, then keeps the confined process from
// unmounting or remounting anything, so the holds stay for its whole life.
#include "core/result.hpp"
#include "sandbox/policy.hpp"

namespace tavro::sandbox {

// Must run before any thread exists (a user namespace is refused to a threaded process) and before
// Landlock. A path that is a symbolic link is refused rather than followed. An empty list does
// nothing.
// The kernel refusing the namespaces themselves fails with code `kNamespacesRefused`.
Result<void> hold_read_only(Paths const& paths);

inline constexpr std::string_view kNamespacesRefused = "NamespacesRefused";

// Whether this process (as root: a mount namespace; else a user namespace with one) could make
// the namespaces the holds are in: tried in a short-lived child, so it works from a threaded
// process too.
bool private_namespaces_available();

}  // namespace tavro::sandbox
