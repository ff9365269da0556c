#include "sandbox/launcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "sandbox/capabilities.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/read_only_mounts.hpp"
#include "sandbox/syscall_filter.hpp"

namespace tavro::sandbox {
namespace {

namespace fs = std::filesystem;
namespace ll = landlock;

constexpr std::string_view kRunModeArgument = "__tavro-sandbox-run";
constexpr std::uint64_t kReadExecute = ll::kExecute | ll::kReadFile | ll::kReadDir;
constexpr std::uint64_t kStateFileRights = ll::kReadFile | ll::kWriteFile | ll::kTruncate;

std::string launcher_errno_text() { return std::error_code(errno, std::generic_category()).message(); }

Error landlock_error(std::string text) {
    return sandbox_error(kLandlockBackend, fmt::format("Landlock backend error: {}", text));
}

bool launcher_path_exists(fs::path const& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Closes the descriptor when the ruleset or a rule's path goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd const&) = delete;
    ~OwnedFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

Result<void> add_path_rule(int ruleset, fs::path const& path, std::uint64_t rights, std::uint64_t handled) {
    OwnedFd const target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) {
        return fail(
            landlock_error(fmt::format("cannot open {}: {}", debug_quoted(path.native()), launcher_errno_text())));
    }
    std::error_code error;
    if (!fs::is_directory(path, error)) rights &= ll::kFileRights;
    ll::PathBeneathAttr rule;
    rule.allowed_access = rights & handled;
    rule.parent_fd = target.get();
    if (::syscall(SYS_landlock_add_rule, ruleset, ll::kRulePathBeneath, &rule, 0) != 0) {
        return fail(landlock_error(
            fmt::format("landlock_add_rule for {}: {}", debug_quoted(path.native()), launcher_errno_text())));
    }
    return {};
}

// Connect only; binding stays denied on every port.
Result<void> add_connect_rules(int ruleset, std::vector<std::uint16_t> const& ports) {
    for (auto const port : ports) {
        ll::NetPortAttr rule;
        rule.allowed_access = ll::kConnectTcp;
        rule.port = port;
        if (::syscall(SYS_landlock_add_rule, ruleset, ll::kRuleNetPort, &rule, 0) != 0)
            return fail(landlock_error(fmt::format("landlock_add_rule for port {}: {}", port, launcher_errno_text())));
    }
    return {};
}

Result<void> add_path_rules(int ruleset, Paths const& paths, std::uint64_t rights, std::uint64_t handled) {
    for (auto const& path : paths)
        TRY(add_path_rule(ruleset, path, rights, handled));
    return {};
}

void append_all(Paths& out, Paths const& more) { out.insert(out.end(), more.begin(), more.end()); }

// A rule lands where its path resolves, so the overlap check compares resolved paths: a PATH
// entry that is a link into a denied folder must not open it.
fs::path resolved_for_overlap(fs::path const& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

bool all_within(Paths const& paths, Paths const& folders) {
    for (auto const& path : paths) {
        bool inside = false;
        for (auto const& folder : folders)
            inside = inside || path_is_within(path, folder);
        if (!inside) return false;
    }
    return true;
}

void report(std::string_view message) {
    std::fprintf(stderr, "Tavro sandbox launcher: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

int exit_with(int status, std::string_view message) {
    report(message);
    return status;
}

// The child the launcher forked when it found threads running, for the supervising parent's
// signal handlers.
volatile pid_t g_confined_child = 0;

void pass_signal_on(int signal) {
    auto const saved = errno;
    if (g_confined_child > 0) ::kill(g_confined_child, signal);
    errno = saved;
}

// A user namespace is refused to a process of more than one thread (EINVAL), and a library may
// have started one before the launcher runs. Then the confinement goes on in a child made by
// fork, which has only the calling thread; this process stays as its parent, passes on the
// signals the runtime sends and ends as the child ends. Returns the parent's exit status, or
// nothing in the child (or when no child is needed).
std::optional<int> continue_single_threaded(std::vector<pid_t>& supervisors) {
    if (running_threads() <= 1) return std::nullopt;
    constexpr std::array kPassedOn{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
    sigset_t passed{};
    sigemptyset(&passed);
    for (auto const signal : kPassedOn)
        sigaddset(&passed, signal);
    sigset_t before{};
    // Held until the handlers know the child, so none arrives in between and is lost.
    ::pthread_sigmask(SIG_BLOCK, &passed, &before);
    pid_t const parent = ::getpid();
    pid_t const child = ::fork();
    if (child < 0) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return exit_with(69, fmt::format("fork: {}", launcher_errno_text()));
    }
    if (child == 0) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // Ends with the parent, which the runtime knows as the agent.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) ::_exit(69);
        supervisors.push_back(parent);
        return std::nullopt;
    }
    g_confined_child = child;
    struct sigaction action{};
    action.sa_handler = pass_signal_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (auto const signal : kPassedOn)
        ::sigaction(signal, &action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return exit_with(69, fmt::format("waitpid: {}", launcher_errno_text()));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Ended by a signal: end by the same one, as the agent would have.
    int const signal = WTERMSIG(status);
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    return 128 + signal;
}

}  // namespace

LandlockPlan plan_landlock_rights(int abi, bool network_enabled) {
    LandlockPlan plan;
    plan.handled_fs = ll::kVersion1Fs;
    if (abi >= 2) plan.handled_fs |= ll::kRefer;
    if (abi >= 3) plan.handled_fs |= ll::kTruncate;
    if (abi >= 5) plan.handled_fs |= ll::kIoctlDev;
    if (abi >= 4 && !network_enabled) plan.handled_net = ll::kBindTcp | ll::kConnectTcp;
    if (abi >= 6) plan.scoped = ll::kScopeAbstractUnixSocket | ll::kScopeSignal;
    return plan;
}

Paths system_read_paths() {
    Paths paths;
    for (char const* path : {"/bin", "/dev", "/etc", "/lib", "/lib64", "/proc", "/sbin", "/sys", "/usr"}) {
        if (launcher_path_exists(path)) paths.emplace_back(path);
    }
    return paths;
}

Paths command_related_paths(std::string_view command) {
    Paths paths;
    fs::path const program(command);
    if (program.is_relative() && std::distance(program.begin(), program.end()) == 1) {
        char const* path_variable = std::getenv("PATH");
        std::string_view rest = path_variable != nullptr ? path_variable : "";
        while (true) {
            auto const colon = rest.find(':');
            auto const entry = rest.substr(0, colon);
            std::error_code error;
            if (!entry.empty() && fs::is_directory(fs::path(entry), error)) paths.push_back(fs::absolute(entry, error));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return paths;
    }
    if (program.has_parent_path() && program.parent_path() != program) {
        std::error_code error;
        paths.push_back(fs::absolute(program.parent_path(), error));
    }
    return paths;
}

Paths command_argument_file_paths(std::span<std::string const> arguments) {
    Paths paths;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] != "--settings" && arguments[index] != "--mcp-config") continue;
        std::error_code error;
        fs::path const file(arguments[index + 1]);
        if (fs::is_regular_file(file, error)) paths.push_back(fs::absolute(file, error));
    }
    return paths;
}

Result<void> apply_landlock_for_command(SandboxPolicy const& policy, std::string_view command,
                                        std::span<std::string const> arguments) {
    if (policy.mode == SandboxMode::FullAccess)
        return fail(sandbox_error(kFullAccessWithoutProfile, "a full-access session does not have a sandbox profile"));

    auto const system_paths = system_read_paths();
    auto const command_paths = command_related_paths(command);
    auto const argument_files = command_argument_file_paths(arguments);
    Paths allowed = system_paths;
    append_all(allowed, policy.workspace_roots);
    append_all(allowed, policy.agent_state_roots);
    append_all(allowed, policy.agent_state_files);
    append_all(allowed, policy.readable_roots);
    append_all(allowed, command_paths);
    append_all(allowed, argument_files);
    for (auto& path : allowed)
        path = resolved_for_overlap(path);
    for (auto const& denied : policy.deny_read) {
        for (auto const& path : allowed) {
            if (path_is_within(denied, path) || path_is_within(path, denied)) {
                return fail(landlock_error(
                    fmt::format("deny-read path {} overlaps an allowed hierarchy", debug_quoted(denied.native()))));
            }
        }
    }

    auto const abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, ll::kCreateRulesetVersion);
    if (abi < 1) return fail(landlock_error(fmt::format("landlock_create_ruleset: {}", launcher_errno_text())));
    auto const plan = plan_landlock_rights(static_cast<int>(abi), policy.network_enabled);
    ll::RulesetAttr attributes{
        .handled_access_fs = plan.handled_fs, .handled_access_net = plan.handled_net, .scoped = plan.scoped};
    OwnedFd const ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0)
        return fail(landlock_error(fmt::format("landlock_create_ruleset: {}", launcher_errno_text())));

    Paths read_execute;
    for (auto const& path : system_paths)
        if (launcher_path_exists(path)) read_execute.push_back(path);
    for (auto const& path : command_paths)
        if (launcher_path_exists(path)) read_execute.push_back(path);
    auto const full = plan.handled_fs;
    auto const workspace_rights = policy.mode == SandboxMode::WorkspaceWrite ? full : kReadExecute;
    TRY(add_path_rules(ruleset.get(), read_execute, kReadExecute, full));
    TRY(add_path_rules(ruleset.get(), argument_files, ll::kReadFile, full));
    TRY(add_path_rules(ruleset.get(), policy.workspace_roots, workspace_rights, full));
    TRY(add_path_rules(ruleset.get(), policy.agent_state_roots, full, full));
    TRY(add_path_rules(ruleset.get(), policy.agent_state_files, kStateFileRights, full));
    TRY(add_path_rules(ruleset.get(), policy.readable_roots, kReadExecute, full));
    // Shell redirections and the agent CLIs open it for writing; it holds nothing to read.
    if (launcher_path_exists("/dev/null"))
        TRY(add_path_rule(ruleset.get(), "/dev/null", ll::kReadFile | ll::kWriteFile, full));
    // Before version 4 the network is not handled at all, so there is nothing to open.
    if ((plan.handled_net & ll::kConnectTcp) != 0) TRY(add_connect_rules(ruleset.get(), policy.connect_ports));

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail(landlock_error(fmt::format("prctl(PR_SET_NO_NEW_PRIVS): {}", launcher_errno_text())));
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
        return fail(landlock_error(fmt::format("landlock_restrict_self: {}", launcher_errno_text())));
    return {};
}

int sandbox_run_main(std::span<std::string const> arguments) {
    if (arguments.size() < 5 || arguments[1] != kRunModeArgument || arguments[3] != "--" ||
        unicode::trim(arguments[4]).empty())
        return exit_with(64, "usage: __tavro-sandbox-run <base64-policy-json> -- <command> [args...]");
    auto const policy = decode_policy(arguments[2]);
    if (!policy) return exit_with(65, policy.error().message);
    if (!policy->workspace_roots.empty() && ::chdir(policy->workspace_roots.front().c_str()) != 0)
        return exit_with(69, launcher_errno_text());

    auto const& command = arguments[4];
    auto const command_arguments = arguments.subspan(5);
    // Taken before anything changes: the runtime that started us and our group, which an agent
    // must not signal where Landlock cannot scope signals.
    // The desktop and its group too: the runtime is not its child but a reaper's.
    auto const desktop = static_cast<pid_t>(policy->desktop_pid);
    SignalGuard guard{.processes = {::getppid(), desktop}, .groups = {::getpgrp(), ::getpgid(desktop)}};
    if (policy->mode != SandboxMode::FullAccess) {
        bool const holding = !policy->read_only_paths.empty() || !policy->bound_paths.empty();
        if (holding) {
            if (auto const ended = continue_single_threaded(guard.processes)) return *ended;
        }
        auto const held = hold_read_only(policy->read_only_paths, policy->bound_paths);
        if (!held) {
            // The project's own entries are held where the system allows it; a state folder's
            // are the price of granting that folder whole, and without them nothing starts.
            if (held.error().code != kNamespacesRefused ||
                !all_within(policy->read_only_paths, policy->workspace_roots) ||
                !all_within(policy->bound_paths, policy->workspace_roots))
                return exit_with(69, held.error().message);
            report(
                fmt::format("the project's git configuration, hooks and agent settings are not held "
                            "read-only ({})",
                            held.error().message));
        }
    }
    auto const confined = apply_landlock_for_command(*policy, command, command_arguments);
    if (!confined) return exit_with(69, confined.error().message);
    auto const dropped = drop_capabilities();
    if (!dropped) return exit_with(69, dropped.error().message);
    auto const signals = ll::kernel_abi() < ll::kScopeAbi ? std::optional(guard) : std::nullopt;
    auto const filtered = install_syscall_filter(policy->network_enabled, policy->local_sockets, signals);
    if (!filtered) return exit_with(69, filtered.error().message);

    std::vector<char*> argv;
    argv.reserve(command_arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.c_str()));
    for (auto const& argument : command_arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(command.c_str(), argv.data());
    return exit_with(127, launcher_errno_text());
}

}  // namespace tavro::sandbox
