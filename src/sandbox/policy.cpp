/*
 * Builds the sandbox policy, turns it into one base64 text and reads it back in the process that
 * will enforce it. SandboxPolicy::create makes the base policy, the with_ functions each take it
 * by value and return it with one more list filled in, and encode_policy writes the result as JSON
 * inside base64. decode_policy runs the same chain on the far side, so paths are resolved and
 * checked again there instead of being taken from the text as they stand. Failures travel as
 * Result values whose code comes from sandbox_error.
 */
#include "sandbox/policy.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace tavro {

// These spellings have to agree with mode_text, which encode_policy uses to write the mode. The
// looser "danger-full-access" that parse_mode takes has no entry here.
template <>
struct JsonEnum<sandbox::SandboxMode> {
    static constexpr std::array<std::pair<sandbox::SandboxMode, std::string_view>, 3> kTags{{
        {sandbox::SandboxMode::ReadOnly, "read-only"},
        {sandbox::SandboxMode::WorkspaceWrite, "workspace-write"},
        {sandbox::SandboxMode::FullAccess, "full-access"},
    }};
};

namespace sandbox {
namespace {

// The policy as it travels: paths still plain texts, nothing checked but the shape.
struct WirePolicy {
    // The reader below fills these members with designated initializers, which C++ accepts only in
    // declaration order, so moving a member here means moving its line there too.
    SandboxMode mode = SandboxMode::ReadOnly;
    std::vector<std::string> workspace_roots;
    std::vector<std::string> agent_state_roots;
    std::vector<std::string> agent_state_files;
    std::vector<std::string> deny_read;
    bool network_enabled = false;
    std::vector<std::uint16_t> connect_ports;
    std::vector<std::string> readable_roots;
    std::vector<std::string> read_only_paths;
    std::vector<std::string> bound_paths;
    bool local_sockets = false;
    // Held as 64 bits so that an oversized number can still be seen and refused by the range check
    // in decode_policy, before it is used as a pid.
    std::int64_t desktop_pid = 0;
};

// Stops at the first path that does not resolve, so the caller gets a full list or an error, never
// a shortened list. Order is kept, which matters for workspace roots: the launcher changes into
// the first one.
Result<Paths> canonicalize_all(Paths const& paths) {
    Paths canonical;
    canonical.reserve(paths.size());
    for (auto const& path : paths) {
        auto resolved = canonicalize(path);
        if (!resolved) return fail(std::move(resolved).error());
        canonical.push_back(std::move(*resolved));
    }
    return canonical;
}

// Writes [] for no paths and ["/a","/b"] for two. After an error `out` is left with an unfinished
// array, so the caller has to drop it, as encode_policy does by returning at once.
Result<void> append_path_array(std::string& out, Paths const& paths) {
    out += '[';
    bool first = true;
    for (auto const& path : paths) {
        auto const& text = path.native();
        // A Linux file name may hold any bytes except slash and NUL, but JSON text must be valid
        // Unicode. Such a path is refused, because a repaired spelling would name a different
        // file; the repaired form appears only in the message.
        if (!unicode::is_valid_utf8(text)) {
            return fail(sandbox_error(kSerialization,
                                      fmt::format("sandbox policy serialization failed: path is not valid UTF-8: {}",
                                                  unicode::to_valid_utf8(text))));
        }
        if (!first) out += ',';
        first = false;
        append_json_string(out, text);
    }
    out += ']';
    return {};
}

Paths to_paths(std::vector<std::string> const& texts) { return Paths(texts.begin(), texts.end()); }

// 2 to the power of 22, the highest value Linux accepts for pid_max on 64-bit systems.
constexpr std::int64_t kMaxPid = 4194304;

}  // namespace
}  // namespace sandbox

template <>
struct JsonRead<sandbox::WirePolicy> {
    static Result<sandbox::WirePolicy> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct SandboxPolicy");
        // The optional_or defaults mirror what encode_policy leaves out: an empty list or a false
        // flag is not written, and reads back as the same empty list or false. A new optional
        // field needs both halves to agree.
        sandbox::WirePolicy policy{
            .mode = object.required<sandbox::SandboxMode>("mode"),
            .workspace_roots = object.required<std::vector<std::string>>("workspace_roots"),
            .agent_state_roots = object.optional_or<std::vector<std::string>>("agent_state_roots", {}),
            .agent_state_files = object.optional_or<std::vector<std::string>>("agent_state_files", {}),
            .deny_read = object.required<std::vector<std::string>>("deny_read"),
            .network_enabled = object.required<bool>("network_enabled"),
            .connect_ports = object.optional_or<std::vector<std::uint16_t>>("connect_ports", {}),
            .readable_roots = object.optional_or<std::vector<std::string>>("readable_roots", {}),
            .read_only_paths = object.optional_or<std::vector<std::string>>("read_only_paths", {}),
            .bound_paths = object.optional_or<std::vector<std::string>>("bound_paths", {}),
            .local_sockets = object.optional_or<bool>("local_sockets", false),
            .desktop_pid = object.required<std::int64_t>("desktop_pid"),
        };
        return object.finish(std::move(policy));
    }
};

namespace sandbox {

std::string_view mode_text(SandboxMode mode) {
    switch (mode) {
        case SandboxMode::ReadOnly:
            return "read-only";
        case SandboxMode::WorkspaceWrite:
            return "workspace-write";
        case SandboxMode::FullAccess:
            return "full-access";
    }
    // A value outside the cases above falls back to the mode that grants no writing in the
    // workspace.
    return "read-only";
}

// The kind follows from the code alone: a path that cannot be resolved is Io, a Landlock failure
// or a missing profile is Unavailable, and any other code, a new one included, counts as
// InvalidInput until it is listed here.
Error sandbox_error(std::string_view code, std::string message) {
    auto const kind = code == kCanonicalize                                           ? ErrorKind::Io
                      : code == kLandlockBackend || code == kFullAccessWithoutProfile ? ErrorKind::Unavailable
                                                                                      : ErrorKind::InvalidInput;
    return Error{std::move(message), kind, std::string(code)};
}

// Surrounding blanks are ignored but case is not: " read-only " is accepted, "Read-Only" is an
// error.
Result<SandboxMode> parse_mode(std::string_view text) {
    auto const trimmed = unicode::trim(text);
    if (trimmed == "read-only") return SandboxMode::ReadOnly;
    if (trimmed == "workspace-write") return SandboxMode::WorkspaceWrite;
    if (trimmed == "full-access" || trimmed == "danger-full-access") return SandboxMode::FullAccess;
    return fail(sandbox_error(kInvalidMode, fmt::format("invalid agent sandbox mode: {}", trimmed)));
}

// realpath follows every link and removes "." and "..", and it needs the path to exist, so a
// missing folder is an error here. The buffer must hold PATH_MAX bytes, as realpath is not told
// its size.
Result<std::filesystem::path> canonicalize(std::filesystem::path const& path) {
    std::array<char, PATH_MAX> buffer{};
    if (::realpath(path.c_str(), buffer.data()) == nullptr) {
        // errno is captured before any formatting, which could overwrite it.
        auto const error = std::error_code(errno, std::generic_category());
        return fail(sandbox_error(kCanonicalize, fmt::format("sandbox path cannot be canonicalized: {}: {}",
                                                             path.native(), error.message())));
    }
    return std::filesystem::path(buffer.data());
}

Result<SandboxPolicy> SandboxPolicy::create(SandboxMode mode, Paths const& workspace_roots,
                                            Paths const& agent_state_roots, Paths const& deny_read,
                                            bool network_enabled) {
    // Only full access may come without a workspace root, since it is not confined to one.
    if (mode != SandboxMode::FullAccess && workspace_roots.empty())
        return fail(sandbox_error(kMissingWorkspaceRoot, "a bounded sandbox requires at least one workspace root"));
    SandboxPolicy policy;
    policy.mode = mode;
    policy.network_enabled = network_enabled;
    policy.workspace_roots = TRY(canonicalize_all(workspace_roots));
    policy.agent_state_roots = TRY(canonicalize_all(agent_state_roots));
    policy.deny_read = TRY(canonicalize_all(deny_read));
    // The process that builds the policy records itself here. When decode_policy calls this
    // function in the launcher, the value is the launcher's own pid and has to be replaced
    // afterwards.
    policy.desktop_pid = ::getpid();
    return policy;
}

Result<SandboxPolicy> SandboxPolicy::with_agent_state_files(SandboxPolicy policy, Paths files) {
    Paths regular;
    for (auto& file : files) {
        std::error_code error;
        // A missing file, a folder or a file whose status cannot be read is left out without an
        // error, unlike the root lists, where one missing entry fails the whole policy. Links to
        // regular files pass and are then resolved to their targets.
        if (std::filesystem::is_regular_file(file, error)) regular.push_back(std::move(file));
    }
    policy.agent_state_files = TRY(canonicalize_all(regular));
    return policy;
}

Result<SandboxPolicy> SandboxPolicy::with_connect_ports(SandboxPolicy policy, std::vector<std::uint16_t> ports) {
    for (auto const port : ports) {
        // One zero port refuses the whole list. The upper bound needs no check, as 16 bits end at
        // 65535.
        if (port == 0) return fail(sandbox_error(kInvalidPort, "sandbox connect port must be between 1 and 65535: 0"));
    }
    policy.connect_ports = std::move(ports);
    return policy;
}

Result<SandboxPolicy> SandboxPolicy::with_readable_roots(SandboxPolicy policy, Paths const& roots) {
    policy.readable_roots = TRY(canonicalize_all(roots));
    return policy;
}

Result<SandboxPolicy> SandboxPolicy::with_read_only_paths(SandboxPolicy policy, Paths const& paths) {
    policy.read_only_paths = TRY(canonicalize_all(paths));
    return policy;
}

Result<SandboxPolicy> SandboxPolicy::with_bound_paths(SandboxPolicy policy, Paths const& paths) {
    policy.bound_paths = TRY(canonicalize_all(paths));
    return policy;
}

// Read-only mode with one root /w and nothing else begins
// {"mode":"read-only","workspace_roots":["/w"],"agent_state_roots":[] and ends with the network
// flag and desktop_pid. The reader requires the mode, both of those last two, workspace_roots and
// deny_read, so they are written even when empty or false.
Result<std::string> encode_policy(SandboxPolicy const& policy) {
    std::string json = "{\"mode\":";
    append_json_string(json, mode_text(policy.mode));
    json += ",\"workspace_roots\":";
    TRY(append_path_array(json, policy.workspace_roots));
    json += ",\"agent_state_roots\":";
    TRY(append_path_array(json, policy.agent_state_roots));
    json += ",\"agent_state_files\":";
    TRY(append_path_array(json, policy.agent_state_files));
    json += ",\"deny_read\":";
    TRY(append_path_array(json, policy.deny_read));
    json += ",\"network_enabled\":";
    json += policy.network_enabled ? "true" : "false";
    if (!policy.connect_ports.empty()) {
        json += ",\"connect_ports\":[";
        for (std::size_t index = 0; index < policy.connect_ports.size(); ++index) {
            if (index > 0) json += ',';
            json += std::to_string(policy.connect_ports[index]);
        }
        json += ']';
    }
    if (!policy.readable_roots.empty()) {
        json += ",\"readable_roots\":";
        TRY(append_path_array(json, policy.readable_roots));
    }
    if (!policy.read_only_paths.empty()) {
        json += ",\"read_only_paths\":";
        TRY(append_path_array(json, policy.read_only_paths));
    }
    if (!policy.bound_paths.empty()) {
        json += ",\"bound_paths\":";
        TRY(append_path_array(json, policy.bound_paths));
    }
    if (policy.local_sockets) json += ",\"local_sockets\":true";
    json += ",\"desktop_pid\":";
    json += std::to_string(policy.desktop_pid);
    json += '}';
    return base64_encode(json);
}

// Bad base64, malformed JSON, a refused port or an impossible pid come back under kDecoding.
// Errors from create and from the later root lists keep their own code, so a workspace folder
// deleted since encoding is reported as kCanonicalize.
Result<SandboxPolicy> decode_policy(std::string_view text) {
    auto bytes = base64_decode_to_string(text);
    if (!bytes)
        return fail(sandbox_error(kDecoding, fmt::format("sandbox policy decoding failed: {}", bytes.error().message)));
    auto wire = read_text<WirePolicy>(*bytes);
    if (!wire)
        return fail(sandbox_error(kDecoding, fmt::format("sandbox policy decoding failed: {}", wire.error().message)));
    // Going through create applies the workspace-root rule to the received policy as well, so a
    // bounded mode without roots is refused here too.
    auto policy =
        TRY(SandboxPolicy::create(wire->mode, to_paths(wire->workspace_roots), to_paths(wire->agent_state_roots),
                                  to_paths(wire->deny_read), wire->network_enabled));
    auto with_files = SandboxPolicy::with_agent_state_files(std::move(policy), to_paths(wire->agent_state_files));
    if (!with_files) {
        return fail(
            sandbox_error(kDecoding, fmt::format("sandbox policy decoding failed: {}", with_files.error().message)));
    }
    auto with_ports = SandboxPolicy::with_connect_ports(std::move(*with_files), std::move(wire->connect_ports));
    if (!with_ports) {
        return fail(
            sandbox_error(kDecoding, fmt::format("sandbox policy decoding failed: {}", with_ports.error().message)));
    }
    auto readable = TRY(SandboxPolicy::with_readable_roots(std::move(*with_ports), to_paths(wire->readable_roots)));
    auto held = TRY(SandboxPolicy::with_read_only_paths(std::move(readable), to_paths(wire->read_only_paths)));
    auto decoded = TRY(SandboxPolicy::with_bound_paths(std::move(held), to_paths(wire->bound_paths)));
    decoded.local_sockets = wire->local_sockets;
    // A pid the kernel could hand out: 1 up to the largest pid_max allows.
    if (wire->desktop_pid < 1 || wire->desktop_pid > kMaxPid) {
        return fail(sandbox_error(kDecoding, fmt::format("sandbox policy decoding failed: desktop_pid is not a "
                                                         "process id: {}",
                                                         wire->desktop_pid)));
    }
    // Replaces the pid that create took from the current process. The launcher builds its signal
    // guard from this value, so it must name the process that encoded the policy.
    decoded.desktop_pid = wire->desktop_pid;
    return decoded;
}

// Compares whole components, not characters: /work/app/src is within /work/app, but /work/app2 is
// not. A path is within itself. Nothing is resolved here, so links and ".." must be dealt with
// beforehand, and a test for overlap has to ask in both directions, as the launcher's deny-read
// check does.
bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& folder) {
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (outer->empty()) continue;  // the empty last component of a trailing slash
        // Running out of `path` first means it is the shorter one: /work is not within /work/app.
        if (inner == path.end() || *inner != *outer) return false;
    }
    return true;
}

}  // namespace sandbox
}  // namespace tavro
