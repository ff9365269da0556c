#pragma once
// The record that says how far a local coding agent is confined, and its one-argument form.
// Built in the desktop process, carried on the launcher's command line, and rebuilt through the
// same constructors on the launcher's side, so its invariants hold on both sides of that boundary.
// Pure functions over the file system's path resolution; no state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::sandbox {

enum class SandboxMode { ReadOnly, WorkspaceWrite, FullAccess };

// "read-only", "workspace-write", "full-access".
std::string_view mode_text(SandboxMode mode);

// Trims, then compares case-sensitively; "danger-full-access" is a second name of full-access.
// Fails with code "InvalidMode": "invalid agent sandbox mode: {trimmed}".
Result<SandboxMode> parse_mode(std::string_view text);

// The codes the errors of this folder carry (Error::code), one per kind of failure; the message
// is always the whole text the user sees.
inline constexpr std::string_view kInvalidMode = "InvalidMode";
inline constexpr std::string_view kCanonicalize = "Canonicalize";
inline constexpr std::string_view kMissingWorkspaceRoot = "MissingWorkspaceRoot";
inline constexpr std::string_view kFullAccessWithoutProfile = "FullAccessWithoutProfile";
inline constexpr std::string_view kSerialization = "Serialization";
inline constexpr std::string_view kDecoding = "Decoding";
inline constexpr std::string_view kLandlockBackend = "LandlockBackend";
inline constexpr std::string_view kInvalidPort = "InvalidPort";

Error sandbox_error(std::string_view code, std::string message);

// Full path resolution (realpath); the path must exist.
Result<std::filesystem::path> canonicalize(std::filesystem::path const& path);

using Paths = std::vector<std::filesystem::path>;

struct SandboxPolicy {
    SandboxMode mode = SandboxMode::ReadOnly;
    Paths workspace_roots;
    Paths agent_state_roots;
    Paths agent_state_files;
    Paths deny_read;
    bool network_enabled = false;
    // With the network off, the loopback ports the agent may still connect to: its session's model
    // relay and the credential broker. Landlock's port rule knows no address, so a port opened
    // here opens on every host.
    std::vector<std::uint16_t> connect_ports;
    // Folders (and files) the agent may read and execute in but not change: the agent's state
    // folder, whose session folders and writable files are granted one by one as state roots and
    // files, so what a later run reads as commands to start (settings, hooks, MCP server lists,
    // skills) stays as it is; and ~/.claude.json.
    Paths readable_roots;
    // Unix sockets allowed after all: for a program that makes one of its own in its own folders
    // (a browser's single-instance lock in its profile), never for an agent.
    bool local_sockets = false;
    // Entries a later run reads as commands to start, inside a folder the agent may write (a CLI's
    // settings, hooks, MCP server lists in a state folder granted whole; a project's git
    // configuration and hooks and its CLI settings): the launcher holds each read-only in a private
    // mount namespace, since Landlock cannot keep one file of a writable folder as it is.
    Paths read_only_paths;
    // Folders of the project the launcher binds onto themselves, writable: the git folder, the
    // CLIs' settings folders and the folders a held entry of the project lies in, so that none
    // of them can be renamed or removed and a fresh one made in its place.
    Paths bound_paths;
    // The desktop process the agent runtime belongs to: where Landlock cannot scope signals, the
    // launcher's filter keeps the agent from signalling it and its process group. `create` takes
    // the calling process's pid; a caller that is not the desktop sets it.
    std::int64_t desktop_pid = 0;

    // Every path canonical; a bounded mode has a workspace root. agent_state_files starts empty.
    static Result<SandboxPolicy> create(SandboxMode mode, Paths const& workspace_roots, Paths const& agent_state_roots,
                                        Paths const& deny_read, bool network_enabled);
    // Keeps the regular files among `files` (missing ones and folders dropped silently), canonical.
    static Result<SandboxPolicy> with_agent_state_files(SandboxPolicy policy, Paths files);
    // Replaces connect_ports; port 0 fails with code "InvalidPort".
    static Result<SandboxPolicy> with_connect_ports(SandboxPolicy policy, std::vector<std::uint16_t> ports);

    // Replaces readable_roots, canonical (each must exist).
    static Result<SandboxPolicy> with_readable_roots(SandboxPolicy policy, Paths const& roots);
    // Replaces read_only_paths, canonical (each must exist).
    static Result<SandboxPolicy> with_read_only_paths(SandboxPolicy policy, Paths const& paths);
    // Replaces bound_paths, canonical (each must exist).
    static Result<SandboxPolicy> with_bound_paths(SandboxPolicy policy, Paths const& paths);
    bool operator==(SandboxPolicy const&) const = default;
};

// Compact JSON in member order, then standard Base64 with padding. "connect_ports", "readable_roots"
// and "read_only_paths" follow "network_enabled", each written only when its list is not empty, and
// "local_sockets" last, only when true.
Result<std::string> encode_policy(SandboxPolicy const& policy);
// The exact inverse, then the policy rebuilt (and so re-validated) through the constructors.
Result<SandboxPolicy> decode_policy(std::string_view text);

// Component-wise: `path` is `folder` or lies below it.
bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& folder);

}  // namespace tavro::sandbox
