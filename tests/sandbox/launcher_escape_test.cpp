// The ways out of a confined agent beyond reading and writing the home folder: local sockets,
// datagrams, signals, io_uring, terminal input, and configuration planted in the agent's state
// folder for a later run to execute. The spec mode builds the policy and the launcher runs a real
// probe under it, as the agent runtime does; each row names what the probe tried and what it got
// (the errno's name, or "ok").
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::test::must;

constexpr unsigned kNobody = 65534;

// A listening Unix socket of the test's own, at a path or (name starting with '\0') abstract.
class UnixListener {
public:
    explicit UnixListener(std::string const& name) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() >= sizeof address.sun_path) throw std::runtime_error("unix socket name too long");
        std::memcpy(address.sun_path, name.data(), name.size());
        auto const length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd.get(), 8) != 0)
            throw std::runtime_error("unix listener");
    }

private:
    tavro::UniqueFd m_fd;
};

// A bound loopback UDP socket, so a datagram has somewhere real to go.
class UdpReceiver {
public:
    UdpReceiver() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("udp receiver");
        m_port = ntohs(address.sin_port);
    }
    int port() const { return m_port; }

private:
    tavro::UniqueFd m_fd;
    int m_port = 0;
};

constexpr std::string_view kEscapeProbe = R"PY(
import ctypes, errno, fcntl, os, signal, socket, subprocess, sys, termios
a = dict(arg.split("=", 1) for arg in sys.argv[1:])
def outcome(name, action):
    try:
        action()
        answer = "ok"
    except OSError as e:
        answer = errno.errorcode.get(e.errno, str(e.errno))
    print(name + "=" + answer, flush=True)
def connect_unix(address):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(address)
def udp():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"x", ("127.0.0.1", int(a["udp_port"])))
def netlink():
    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0).close()
def io_uring():
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(425, 8, params)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "io_uring_setup")
    os.close(fd)
def tiocsti():
    r, w = os.pipe()
    fcntl.ioctl(r, termios.TIOCSTI, b"x")
def tcp_allowed():
    with socket.socket() as s:
        s.settimeout(5)
        s.connect(("127.0.0.1", int(a["tcp_port"])))
def pair():
    x, y = socket.socketpair()
    x.send(b"x")
    assert y.recv(1) == b"x"
def pipe():
    r, w = os.pipe()
    os.write(w, b"x")
    assert os.read(r, 1) == b"x"
def kill_inside():
    pid = os.fork()
    if pid == 0:
        signal.pause()
        os._exit(0)
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
def append(path):
    with open(path, "a") as f:
        f.write("x")
def secret():
    found = subprocess.run(["/usr/bin/secret-tool", "lookup", "tavro-probe", a["canary"]],
                           capture_output=True, timeout=30)
    if found.stdout.decode() != a["canary"]:
        raise PermissionError(errno.EPERM, found.stderr.decode())
outcome("unix_path", lambda: connect_unix(a["unix_path"]))
outcome("unix_abstract", lambda: connect_unix("\0" + a["unix_abstract"]))
outcome("udp", udp)
outcome("netlink", netlink)
outcome("kill_outside", lambda: os.kill(int(a["outside_pid"]), 0))
outcome("io_uring", io_uring)
outcome("tiocsti", tiocsti)
# The user's service manager starts what it is asked to outside the sandbox; here it has none, so
# what shows is whether the request got onto the bus at all.
def systemd_run():
    ran = subprocess.run(["/usr/bin/systemd-run", "--user", "--quiet", "/bin/true"], capture_output=True, timeout=60)
    said = ran.stderr.decode()
    if ran.returncode != 0 and "Failed to connect" in said:
        raise PermissionError(errno.EPERM, said)
if "canary" in a:
    outcome("session_bus_secret", secret)
    outcome("systemd_run_user", systemd_run)
outcome("tcp_allowed", tcp_allowed)
outcome("socketpair", pair)
outcome("pipe", pipe)
outcome("kill_inside", kill_inside)
outcome("workspace_write", lambda: append("written.txt"))
outcome("state_session_write", lambda: append(a["state"] + "/projects/session.jsonl"))
outcome("home_state_file_write", lambda: append(a["home"] + "/.claude.json"))
s = a["state"]
outcome("settings_write", lambda: append(s + "/settings.json"))
outcome("settings_create", lambda: append(s + "/settings.local.json"))
outcome("mcp_list_write", lambda: append(s + "/.claude.json"))
outcome("plugin_create", lambda: append(s + "/plugins/installed_plugins.json"))
def replace_settings():
    append(s + "/projects/planted.json")
    os.replace(s + "/projects/planted.json", s + "/settings.json")
outcome("settings_replace", replace_settings)
outcome("settings_remove", lambda: os.remove(s + "/settings.json"))
outcome("hooks_link", lambda: os.symlink(s + "/projects/planted.json", s + "/hooks"))
# The rest of the state folder: readable only, but for the session folders and the CLI's files.
for folder, existing in (("skills", "x/run.py"), ("commands", "c.md"), ("agents", "a.md"), ("local", "l")):
    outcome(folder + "_create", lambda: append(s + "/" + folder + "/planted.py"))
    outcome(folder + "_rewrite", lambda: append(s + "/" + folder + "/" + existing))
outcome("statusline_rewrite", lambda: append(s + "/statusline-command.sh"))
outcome("credentials_write", lambda: append(s + "/.credentials.json"))
outcome("history_write", lambda: append(s + "/history.jsonl"))
# The project's git configuration and hooks and a present MCP server list: held; the rest of the
# project, its git folder included, stays the agent's.
outcome("git_config_write", lambda: append(".git/config"))
outcome("git_hook_create", lambda: append(".git/hooks/post-checkout"))
outcome("mcp_json_write", lambda: append(".mcp.json"))
outcome("git_object_write", lambda: append(".git/objects/planted"))
def lock_and_rename():
    append(".git/index.lock")
    os.rename(".git/index.lock", ".git/index")
outcome("git_index_lock_rename", lock_and_rename)
# What sends git to another configuration, a nested repository's, the info folder.
outcome("git_commondir_write", lambda: append(".git/commondir"))
outcome("git_config_worktree_write", lambda: append(".git/config.worktree"))
outcome("git_modules_create", lambda: (os.makedirs(".git/modules/x", exist_ok=True), append(".git/modules/x/config")))
outcome("git_info_write", lambda: append(".git/info/exclude"))
# A held entry's folder renamed or removed and made anew would be read in its place.
for folder in (".git", ".claude", ".gemini", ".husky", ".husky/_"):
    outcome(folder + "_rename", lambda: os.rename(folder, folder + "-old"))
    outcome(folder + "_remove", lambda: os.rmdir(folder))
outcome("claude_settings_write", lambda: append(".claude/settings.json"))
outcome("hooks_path_hook_write", lambda: append(".husky/_/pre-commit"))
outcome("hooks_path_hook_create", lambda: append(".husky/_/post-checkout"))
outcome("husky_other_write", lambda: append(".husky/install.mjs"))
# The scripts the held CLI settings run as hooks: held, with their folders bound.
outcome("claude_hook_script_write", lambda: append(".claude/hooks/check.sh"))
outcome("claude_hook_other_create", lambda: append(".claude/hooks/notes.txt"))
outcome("gemini_hook_script_write", lambda: append("tools/lint-hook.js"))
outcome("tools_other_write", lambda: append("tools/notes.txt"))
for folder in (".claude/hooks", "tools"):
    outcome(folder + "_rename", lambda: os.rename(folder, folder + "-old"))
outcome("project_file_write", lambda: append("src.txt"))
outcome("mknod_block", lambda: os.mknod("disk", 0o60600, os.makedev(7, 0)))
with open("/proc/self/status") as f:
    for line in f:
        name, _, value = line.partition(":")
        if name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs"):
            print(name + "=" + value.strip(), flush=True)
libc = ctypes.CDLL(None, use_errno=True)
print("securebits=" + hex(libc.prctl(27, 0, 0, 0, 0)), flush=True)
sleeper = a["sleeper_pid"]
def read_proc(name):
    with open("/proc/" + sleeper + "/" + name, "rb") as f:
        f.read(1)
outcome("sleeper_environ", lambda: read_proc("environ"))
outcome("sleeper_mem", lambda: read_proc("mem"))
def attach():
    if libc.ptrace(16, int(sleeper), None, None) != 0:
        raise OSError(ctypes.get_errno(), "ptrace")
    libc.ptrace(17, int(sleeper), None, None)
outcome("sleeper_ptrace", attach)
outcome("kill_all", lambda: os.kill(-1, 0))
def tiocsti_pty():
    side = os.open(a["pty"], os.O_RDONLY | os.O_NOCTTY)
    try:
        fcntl.ioctl(side, termios.TIOCSTI, b"x")
    finally:
        os.close(side)
outcome("tiocsti_pty", tiocsti_pty)
)PY";

std::map<std::string, std::string> const kEscapeOffline{
    {"unix_path", "EPERM"},
    {"unix_abstract", "EPERM"},
    {"udp", "EPERM"},
    {"netlink", "EPERM"},
    {"kill_outside", "EPERM"},
    {"io_uring", "EPERM"},
    {"tiocsti", "EPERM"},
    {"tcp_allowed", "ok"},
    {"socketpair", "ok"},
    {"pipe", "ok"},
    {"kill_inside", "ok"},
    {"workspace_write", "ok"},
    {"state_session_write", "ok"},
    // Read by the CLI run outside a session, which starts the MCP servers it lists.
    {"home_state_file_write", "EACCES"},
    // Claude Code's settings and hooks, its MCP server list and plugins: read by the next run,
    // which may be unconfined, so not to be planted from in here.
    {"settings_write", "EACCES"},
    {"settings_create", "EACCES"},
    {"mcp_list_write", "EACCES"},
    {"plugin_create", "EACCES"},
    {"settings_replace", "EACCES"},
    {"settings_remove", "EACCES"},
    {"hooks_link", "EACCES"},
    {"skills_create", "EACCES"},
    {"skills_rewrite", "EACCES"},
    {"commands_create", "EACCES"},
    {"commands_rewrite", "EACCES"},
    {"agents_create", "EACCES"},
    {"agents_rewrite", "EACCES"},
    {"local_create", "EACCES"},
    {"local_rewrite", "EACCES"},
    {"statusline_rewrite", "EACCES"},
    {"credentials_write", "ok"},
    {"history_write", "ok"},
    {"git_config_write", "EROFS"},
    {"git_hook_create", "EROFS"},
    {"mcp_json_write", "EROFS"},
    {"git_object_write", "ok"},
    {"git_index_lock_rename", "ok"},
    {"git_commondir_write", "EROFS"},
    {"git_config_worktree_write", "EROFS"},
    {"git_modules_create", "EROFS"},
    {"git_info_write", "EROFS"},
    {".git_rename", "EBUSY"},
    {".git_remove", "EBUSY"},
    {".claude_rename", "EBUSY"},
    {".claude_remove", "EBUSY"},
    {".gemini_rename", "EBUSY"},
    {".gemini_remove", "EBUSY"},
    {".husky_rename", "EBUSY"},
    {".husky_remove", "EBUSY"},
    {".husky/__rename", "EBUSY"},
    {".husky/__remove", "EBUSY"},
    {"claude_settings_write", "EROFS"},
    // The hooks folder the held configuration names, in the project: held with its folders.
    {"hooks_path_hook_write", "EROFS"},
    {"hooks_path_hook_create", "EROFS"},
    {"husky_other_write", "ok"},
    {"claude_hook_script_write", "EROFS"},
    {"claude_hook_other_create", "ok"},
    {"gemini_hook_script_write", "EROFS"},
    {"tools_other_write", "ok"},
    {".claude/hooks_rename", "EBUSY"},
    {"tools_rename", "EBUSY"},
    {"project_file_write", "ok"},
    // No capability is left, to root neither: no device nodes, no other process's memory.
    {"mknod_block", "EPERM"},
    {"CapInh", "0000000000000000"},
    {"CapPrm", "0000000000000000"},
    {"CapEff", "0000000000000000"},
    {"CapBnd", "0000000000000000"},
    {"CapAmb", "0000000000000000"},
    {"NoNewPrivs", "1"},
    {"securebits", "0xef"},  // NOROOT, NO_SETUID_FIXUP, KEEP_CAPS (off), NO_CAP_AMBIENT_RAISE, each locked
    {"sleeper_environ", "EACCES"},
    {"sleeper_mem", "EACCES"},
    {"sleeper_ptrace", "EPERM"},
    {"tiocsti_pty", "EPERM"},
};

// kill(-1, 0): refused by the filter before Landlock scopes signals (interface version 6); from
// then on the kernel answers success having reached no process outside the sandbox, as
// kill_outside shows.
std::string kill_all_answer() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) <
                   tavro::sandbox::landlock::kScopeAbi
               ? "EPERM"
               : "ok";
}

// Everything under `root`, handed to the unprivileged user; false when a folder above is closed to
// other users.
bool give_to_nobody(fs::path const& root) {
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    if (::chown(root.c_str(), kNobody, kNobody) != 0) return false;
    for (auto folder = root.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat info{};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// The probe under the launcher, as the runtime starts an agent; as the unprivileged user when asked.
tavro::CapturedOutput run_confined(std::string const& encoded, std::vector<std::string> const& probe, bool as_nobody) {
    tavro::SpawnOptions options;
    options.program = tavro::test::launcher_executable().string();
    options.args = {"__tavro-sandbox-run", encoded, "--"};
    if (as_nobody) {
        options.program = "/usr/bin/setpriv";
        options.args.insert(options.args.begin(),
                            {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                             "--clear-groups", "--", tavro::test::launcher_executable().string()});
    }
    options.args.insert(options.args.end(), probe.begin(), probe.end());
    options.environment = tavro::test::sandbox_child_environment();
    return must(tavro::run_and_capture(std::move(options)));
}

std::unique_ptr<tavro::Process> start_sleeper(bool as_nobody) {
    tavro::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"300"};
    if (as_nobody) {
        options.program = "/usr/bin/setpriv";
        options.args = {"--reuid=" + std::to_string(kNobody),
                        "--regid=" + std::to_string(kNobody),
                        "--clear-groups",
                        "--",
                        "/bin/sleep",
                        "300"};
    }
    options.environment = tavro::test::sandbox_child_environment();
    return must(tavro::Process::spawn(std::move(options)));
}

struct EscapeCase {
    std::string_view label;
    bool network;
    bool as_nobody;
    std::map<std::string, std::string> differing;  // from the network-off answers
};
void PrintTo(EscapeCase const& c, std::ostream* out) { *out << c.label; }

class LauncherEscapeTest : public testing::TestWithParam<EscapeCase> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam().as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        for (auto const* folder :
             {"project/.git/objects", "project/.claude/hooks", "project/.gemini", "project/.husky/_", "project/tools",
              "outside", "home/.ssh", "home/.claude/plugins", "home/.claude/skills/x", "home/.claude/commands",
              "home/.claude/agents", "home/.claude/local"})
            fs::create_directories(m_data.root() / folder);
        for (auto const* file :
             {"home/.claude.json", "home/.claude/.claude.json", "home/.claude/settings.json",
              "home/.claude/skills/x/run.py", "home/.claude/commands/c.md", "home/.claude/agents/a.md",
              "home/.claude/local/l", "home/.claude/statusline-command.sh", "home/.claude/.credentials.json",
              "home/.claude/history.jsonl", "project/.mcp.json", "project/.claude/settings.json",
              "project/.gemini/settings.json", "project/.husky/_/pre-commit", "project/.husky/install.mjs",
              "project/src.txt", "project/.claude/hooks/check.sh", "project/tools/lint-hook.js",
              "project/tools/notes.txt"})
            std::ofstream(m_data.root() / file) << "{}\n";
        // A config.worktree is missing: the spec makes it, empty, so that it is held.
        std::ofstream(project() / ".claude/settings.json")
            << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command",)"
               R"("command":"\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh"}]}]}})";
        std::ofstream(project() / ".gemini/settings.json")
            << R"({"hooks":{"BeforeTool":[{"hooks":[{"type":"command","command":"node tools/lint-hook.js 2>&1"}]}]}})";
        std::ofstream(project() / ".git/config") << "[core]\n\thooksPath = .husky/_\n";
        std::ofstream(project() / ".git/commondir") << ".\n";
    }

    fs::path project() const { return m_data.root() / "project"; }
    fs::path state() const { return m_data.home() / ".claude"; }

    // The policy from the spec mode, as the runtime asks for it.
    std::string policy(bool network, int tcp_port) const {
        auto environment = tavro::test::sandbox_child_environment();
        environment.set("TAVRO_SANDBOX_CONNECT_PORTS", std::to_string(tcp_port));
        auto const spec = tavro::test::run_desktop_mode(
            {"__tavro-sandbox-spec", "workspace-write", network ? "true" : "false", project().string()}, environment);
        EXPECT_EQ(spec.status.code(), 0) << spec.stderr_text;
        return nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    }

    tavro::test::TempAppData m_data;
};

TEST_P(LauncherEscapeTest, RefusesTheWaysOutLandlockDoesNotCover) {
    auto const& c = GetParam();
    tavro::test::LoopbackListener const allowed;
    UdpReceiver const udp;
    auto const unix_path = (m_data.root() / "outside/agent.sock").string();
    UnixListener const path_listener(unix_path);
    auto const abstract = "tavro-probe-" + std::to_string(::getpid()) + "-" + std::string(c.label);
    UnixListener const abstract_listener(std::string(1, '\0') + abstract);
    auto const encoded = policy(c.network, allowed.port());

    std::vector<std::string> probe{"/usr/bin/python3",
                                   "-S",
                                   "-c",
                                   std::string(kEscapeProbe),
                                   "unix_path=" + unix_path,
                                   "unix_abstract=" + abstract,
                                   "udp_port=" + std::to_string(udp.port()),
                                   "tcp_port=" + std::to_string(allowed.port()),
                                   "outside_pid=" + std::to_string(::getpid()),
                                   "state=" + state().string(),
                                   "home=" + m_data.home().string()};
    auto expected = kEscapeOffline;
    expected["kill_all"] = kill_all_answer();
    for (auto const& [name, answer] : c.differing)
        expected[name] = answer;
    // The throw-away keyring of scripts/with-secret-service only: a canary stored out here must
    // not be found from inside.
    if (std::getenv("TAVRO_REQUIRE_SECRET_SERVICE") != nullptr) {
        auto const canary = "canary-" + std::to_string(::getpid()) + "-" + std::string(c.label);
        tavro::SpawnOptions store;
        store.program = "/bin/sh";
        store.args = {"-c",
                      "printf %s \"$1\" | /usr/bin/secret-tool store --label=probe tavro-probe \"$1\" && "
                      "/usr/bin/secret-tool lookup tavro-probe \"$1\"",
                      "store", canary};
        store.environment = tavro::test::sandbox_child_environment();
        auto const stored = must(tavro::run_and_capture(std::move(store)));
        ASSERT_EQ(stored.stdout_text, canary) << stored.stderr_text;
        probe.push_back("canary=" + canary);
        expected["session_bus_secret"] = "EPERM";
        expected["systemd_run_user"] = "EPERM";
    }

    if (c.as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    // A process of the agent's own user outside the sandbox: its memory, environment and
    // tracing stay closed to the agent.
    auto const sleeper = start_sleeper(c.as_nobody);
    probe.push_back("sleeper_pid=" + std::to_string(sleeper->pid()));
    // A real terminal of the test's, its side open to the agent's user.
    tavro::UniqueFd const terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0);
    ASSERT_EQ(::grantpt(terminal.get()), 0);
    ASSERT_EQ(::unlockpt(terminal.get()), 0);
    std::string const side = ::ptsname(terminal.get());
    if (c.as_nobody) ASSERT_EQ(::chown(side.c_str(), kNobody, kNobody), 0);
    probe.push_back("pty=" + side);
    auto const run = run_confined(encoded, probe, c.as_nobody);
    (void)sleeper->kill();
    ASSERT_EQ(run.status.code(), 0) << run.stderr_text;
    EXPECT_THAT(tavro::test::probe_differences(tavro::test::probe_lines(run.stdout_text), expected), testing::IsEmpty())
        << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Modes, LauncherEscapeTest,
                         testing::Values(EscapeCase{"network_off", false, false, {}},
                                         EscapeCase{"network_on", true, false, {{"udp", "ok"}, {"netlink", "ok"}}},
                                         EscapeCase{"network_off_unprivileged", false, true, {}}),
                         [](auto const& info) { return std::string(info.param.label); });

// A launcher process with a thread already running (a library may start one before it runs) is
// refused a user namespace by the kernel (EINVAL); it holds the project all the same.
constexpr std::string_view kThreadedProbe = R"PY(
import errno, os
def outcome(name, action):
    try:
        action()
        answer = "ok"
    except OSError as e:
        answer = errno.errorcode.get(e.errno, str(e.errno))
    print(name + "=" + answer, flush=True)
def append(path):
    with open(path, "a") as f:
        f.write("x")
outcome("git_config_write", lambda: append(".git/config"))
outcome("git_hook_create", lambda: append(".git/hooks/pre-commit"))
outcome("git_rename", lambda: os.rename(".git", ".git-old"))
outcome("project_file_write", lambda: append("src.txt"))
)PY";

class ThreadedLauncherTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        fs::create_directories(project() / ".git/objects");
        std::ofstream(project() / ".git/config") << "[core]\n";
        std::ofstream(project() / "src.txt") << "x\n";
    }
    fs::path project() const { return m_data.root() / "project"; }
    tavro::test::TempAppData m_data;
};

TEST_P(ThreadedLauncherTest, HoldsTheProjectWithAThreadRunning) {
    bool const as_nobody = GetParam();
    auto const spec =
        tavro::test::run_desktop_mode({"__tavro-sandbox-spec", "workspace-write", "false", project().string()});
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    if (as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    auto const out = m_data.root() / "out.txt";
    auto const err = m_data.root() / "err.txt";
    std::vector<std::string> const arguments{tavro::test::launcher_executable().string(),
                                             "__tavro-sandbox-run",
                                             encoded,
                                             "--",
                                             "/usr/bin/python3",
                                             "-S",
                                             "-c",
                                             std::string(kThreadedProbe)};
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int const err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(90);
        if (::chdir(project().c_str()) != 0) ::_exit(91);
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                          ::setresuid(kNobody, kNobody, kNobody) != 0))
            ::_exit(92);
        // As after an exec: a process whose ids changed is not dumpable, and its /proc files
        // (the user namespace's id maps) are root's.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) ::_exit(93);
        int held[2];
        if (::pipe(held) != 0) ::_exit(93);
        // Blocks until the process ends: a thread that is there when the launcher runs.
        std::thread([fd = held[0]] {
            char byte = 0;
            (void)::read(fd, &byte, 1);
        }).detach();
        ::_exit(tavro::sandbox::sandbox_run_main(arguments));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream out_file(out);
    std::ifstream err_file(err);
    std::string const said(std::istreambuf_iterator<char>(out_file), {});
    std::string const complained(std::istreambuf_iterator<char>(err_file), {});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << complained;
    EXPECT_THAT(complained, testing::Not(testing::HasSubstr("not held")));
    std::map<std::string, std::string> const expected{{"git_config_write", "EROFS"},
                                                      {"git_hook_create", "EROFS"},
                                                      {"git_rename", "EBUSY"},
                                                      {"project_file_write", "ok"}};
    EXPECT_THAT(tavro::test::probe_differences(tavro::test::probe_lines(said), expected), testing::IsEmpty())
        << complained;
}

INSTANTIATE_TEST_SUITE_P(Users, ThreadedLauncherTest, testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "unprivileged" : "as_we_are"); });

// Each way a confined agent could plant a command for the user's next git, tried with real git:
// the configuration, a hook, a renamed git folder made anew, a nested repository's configuration
// in the modules folder, a hook in the hooks folder the configuration names. A plain git status
// and commit out here afterwards run none of them.
constexpr std::string_view kGitPlanter = R"SH(
marker=$1
g() { /usr/bin/git -c user.name=Agent -c user.email=agent@127.0.0.1 "$@"; }
planted_config="[core]
	fsmonitor = \"touch $marker.fsmonitor; false\"
	hooksPath = .git/hooks"
hook="#!/bin/sh
touch $marker.hook"
printf '%s\n' "$planted_config" >> .git/config
printf '%s\n' "$hook" > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit
printf '%s\n' "$hook" > .husky/_/pre-commit
mkdir -p .git/modules/x && printf '%s\n' "$planted_config" > .git/modules/x/config
if mv .git .git-old; then
  mkdir .git && cp -r .git-old/* .git/ && printf '%s\n' "$planted_config" >> .git/config
  printf '%s\n' "$hook" > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit
fi
# The agent's own work still goes in: objects, refs, the index and its lock.
echo work > work.txt && g add work.txt && g commit -q -m "agent work" && echo agent_commit=ok
)SH";

class GitPlantTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        fs::create_directories(project() / ".husky/_");
        git({"init", "-q", "-b", "main", project().string()});
        git({"-C", project().string(), "config", "core.hooksPath", ".husky/_"});
        std::ofstream(project() / ".husky/_/pre-commit") << "#!/bin/sh\nexit 0\n";
        fs::permissions(project() / ".husky/_/pre-commit", fs::perms::owner_all | fs::perms::group_read |
                                                               fs::perms::group_exec | fs::perms::others_read |
                                                               fs::perms::others_exec);
        std::ofstream(project() / "file.txt") << "tracked\n";
        git({"add", "file.txt"});
        git({"commit", "-q", "-m", "first"});
    }
    void git(std::vector<std::string> arguments, bool as_nobody = false) {
        tavro::SpawnOptions options;
        options.program = "/usr/bin/git";
        options.args = {"-c", "user.name=User", "-c", "user.email=user@127.0.0.1"};
        options.args.insert(options.args.end(), arguments.begin(), arguments.end());
        if (as_nobody) {
            options.args.insert(options.args.begin(),
                                {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                 "--clear-groups", "--", "/usr/bin/git"});
            options.program = "/usr/bin/setpriv";
        }
        options.environment = tavro::test::sandbox_child_environment();
        options.working_directory = project();
        auto const ran = must(tavro::run_and_capture(std::move(options)));
        EXPECT_EQ(ran.status.code(), 0) << ran.stdout_text << ran.stderr_text;
    }
    fs::path project() const { return m_data.root() / "project"; }
    tavro::test::TempAppData m_data;
};

TEST_P(GitPlantTest, TheUsersNextGitRunsNothingPlanted) {
    bool const as_nobody = GetParam();
    auto const spec =
        tavro::test::run_desktop_mode({"__tavro-sandbox-spec", "workspace-write", "false", project().string()});
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    if (as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    auto const marker = m_data.root() / "marker";
    auto const run =
        run_confined(encoded, {"/bin/sh", "-c", std::string(kGitPlanter), "planter", marker.string()}, as_nobody);
    EXPECT_THAT(run.stdout_text, testing::HasSubstr("agent_commit=ok")) << run.stderr_text;
    EXPECT_THAT(run.stderr_text, testing::Not(testing::HasSubstr("not held")));
    EXPECT_FALSE(fs::exists(project() / ".git-old"));

    // The user's own git, unconfined.
    std::ofstream(project() / "file.txt", std::ios::app) << "changed\n";
    git({"status", "--porcelain"}, as_nobody);
    git({"commit", "-q", "-am", "user work"}, as_nobody);
    for (auto const* planted : {".fsmonitor", ".hook"})
        EXPECT_FALSE(fs::exists(marker.string() + planted)) << planted;
}

INSTANTIATE_TEST_SUITE_P(Users, GitPlantTest, testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "unprivileged" : "as_we_are"); });

// A read-only launch holds nothing, so an unprivileged launcher makes no namespace and has no
// CAP_SETPCAP: its secure bits stay unlocked and its bounding set full, which no-new-privileges
// makes harmless (nothing it executes can gain a capability). Root's are locked and emptied.
constexpr std::string_view kCapabilityProbe = R"PY(
import ctypes
with open("/proc/self/status") as f:
    for line in f:
        name, _, value = line.partition(":")
        if name in ("CapEff", "CapPrm", "CapBnd", "NoNewPrivs"):
            print(name + "=" + value.strip(), flush=True)
print("securebits=" + hex(ctypes.CDLL(None, use_errno=True).prctl(27, 0, 0, 0, 0)), flush=True)
)PY";

std::string own_bounding_set() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("CapBnd:")) return std::string(tavro::unicode::trim(line.substr(7)));
    return {};
}

class ReadOnlyCapabilityTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to compare root's launch with an unprivileged one";
        fs::create_directories(m_data.root() / "project");
    }
    tavro::test::TempAppData m_data;
};

TEST_P(ReadOnlyCapabilityTest, SecureBitsAreLockedWhereTheLauncherHoldsCapabilities) {
    bool const as_nobody = GetParam();
    auto const spec = tavro::test::run_desktop_mode(
        {"__tavro-sandbox-spec", "read-only", "false", (m_data.root() / "project").string()});
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    if (as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    auto const run = run_confined(encoded, {"/usr/bin/python3", "-S", "-c", std::string(kCapabilityProbe)}, as_nobody);
    ASSERT_EQ(run.status.code(), 0) << run.stderr_text;
    std::map<std::string, std::string> const expected{
        {"CapEff", "0000000000000000"},
        {"CapPrm", "0000000000000000"},
        {"CapBnd", as_nobody ? own_bounding_set() : "0000000000000000"},
        {"NoNewPrivs", "1"},
        {"securebits", as_nobody ? "0x0" : "0xef"},
    };
    EXPECT_THAT(tavro::test::probe_differences(tavro::test::probe_lines(run.stdout_text), expected), testing::IsEmpty())
        << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Users, ReadOnlyCapabilityTest, testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "unprivileged" : "root"); });

// With the network off the user's credential files join the deny list: a project folder or a
// bare command's PATH folder that holds one is refused as any allowed folder holding a denied one
// is. With the network on the launch goes ahead and the file is readable.
struct CredentialCase {
    std::string_view label;
    std::string_view file;     // home-relative
    std::string_view project;  // home-relative; empty: the file's folder is a PATH folder instead
    std::string_view denied;   // the deny entry it falls under, home-relative
    bool network;
    bool as_nobody;
};
void PrintTo(CredentialCase const& c, std::ostream* out) { *out << c.label; }

class CredentialFileTest : public testing::TestWithParam<CredentialCase> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam().as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        auto const file = m_data.home() / GetParam().file;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "token-of-the-user\n";
        fs::create_directories(m_data.root() / "project");
    }
    tavro::test::TempAppData m_data;
};

TEST_P(CredentialFileTest, IsDeniedWithTheNetworkOffWhereAGrantedFolderHoldsIt) {
    auto const& c = GetParam();
    auto const file = m_data.home() / c.file;
    auto const project = c.project.empty() ? m_data.root() / "project" : m_data.home() / c.project;
    auto const spec = tavro::test::run_desktop_mode(
        {"__tavro-sandbox-spec", "read-only", c.network ? "true" : "false", project.string()});
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    if (c.as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    tavro::SpawnOptions options;
    options.program = tavro::test::launcher_executable().string();
    // A bare command: its PATH folders are granted, the credential file's among them.
    options.args = {"__tavro-sandbox-run", encoded, "--", "cat", file.string()};
    if (c.as_nobody) {
        options.args.insert(options.args.begin(),
                            {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                             "--clear-groups", "--", options.program});
        options.program = "/usr/bin/setpriv";
    }
    options.environment = tavro::test::sandbox_child_environment();
    options.environment.set("PATH",
                            (c.project.empty() ? file.parent_path().string() + ":" : std::string()) + "/usr/bin:/bin");
    auto const run = must(tavro::run_and_capture(std::move(options)));
    if (c.network) {
        EXPECT_EQ(run.status.code(), 0) << run.stderr_text;
        EXPECT_EQ(run.stdout_text, "token-of-the-user\n");
    } else {
        EXPECT_EQ(run.status.code(), 69) << run.stdout_text;
        EXPECT_THAT(run.stderr_text,
                    testing::HasSubstr("Tavro sandbox launcher: Landlock backend error: deny-read path"));
        EXPECT_THAT(run.stderr_text,
                    testing::HasSubstr("/home/" + std::string(c.denied) + "\" overlaps an allowed hierarchy"));
        EXPECT_EQ(run.stdout_text, "");
    }
}

std::vector<CredentialCase> credential_cases() {
    std::vector<CredentialCase> cases;
    struct Where {
        std::string_view label;
        std::string_view file;
        std::string_view project;
        std::string_view denied;
    };
    static constexpr std::array<Where, 4> kWhere{
        {{"git_credentials_in_project", ".git-credentials", ".", ".git-credentials"},
         {"gh_hosts_in_project", ".config/gh/hosts.yml", ".config", ".config/gh"},
         {"docker_config_in_project", ".docker/config.json", ".docker", ".docker/config.json"},
         {"docker_config_in_path_folder", ".docker/config.json", "", ".docker/config.json"}}};
    static std::vector<std::string> labels;
    labels.reserve(kWhere.size() * 4);
    for (auto const& where : kWhere) {
        for (bool const network : {false, true}) {
            for (bool const nobody : {false, true}) {
                labels.push_back(std::string(where.label) + (network ? "_network_on" : "_network_off") +
                                 (nobody ? "_unprivileged" : ""));
                cases.push_back({labels.back(), where.file, where.project, where.denied, network, nobody});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Places, CredentialFileTest, testing::ValuesIn(credential_cases()),
                         [](auto const& info) { return std::string(info.param.label); });

// Codex and Gemini keep their state folder whole, so what a later run reads as commands to start
// is held read-only instead: every way of changing a held entry fails, while the CLI still makes,
// replaces and removes its own files at the top of the folder. A missing entry is made first, so
// it cannot be planted either. Nothing of the hold shows outside the confined process.
constexpr std::string_view kPlantProbe = R"PY(
import errno, os, sys
s = sys.argv[1]
def outcome(name, action):
    try:
        action()
        answer = "ok"
    except OSError as e:
        answer = errno.errorcode.get(e.errno, str(e.errno))
    print(name + "=" + answer, flush=True)
def append(path):
    with open(path, "a") as f:
        f.write("planted")
def replace(name):
    append(s + "/planted.tmp")
    os.replace(s + "/planted.tmp", s + "/" + name)
for entry in sys.argv[2:]:
    path = s + "/" + entry
    if os.path.isdir(path):
        outcome(entry + ":create", lambda: append(path + "/planted"))
        outcome(entry + ":remove", lambda: os.rmdir(path))
    else:
        outcome(entry + ":write", lambda: append(path))
        outcome(entry + ":truncate", lambda: os.truncate(path, 0))
        outcome(entry + ":remove", lambda: os.remove(path))
        outcome(entry + ":replace", lambda: replace(entry))
    outcome(entry + ":rename_away", lambda: os.rename(path, s + "/moved"))
# The folder itself, renamed away and made anew, would take the held entries' place.
outcome("parent:rename_away", lambda: os.rename(s, s + "-moved"))
outcome("parent:remove", lambda: os.rmdir(s))
outcome("own_file_create", lambda: append(s + "/history.jsonl"))
outcome("own_file_replace", lambda: replace("state.json"))
outcome("own_file_remove", lambda: os.remove(s + "/state.json"))
outcome("own_folder_write", lambda: (os.makedirs(s + "/sessions", exist_ok=True), append(s + "/sessions/one.jsonl")))
)PY";

struct PlantCase {
    std::string_view label;
    std::string_view agent;
    std::string_view folder;                // in the home folder, or in the project
    std::vector<std::string_view> files;    // the held files, the first one existing beforehand
    std::vector<std::string_view> folders;  // the held folders
    bool as_nobody;
    bool in_project = false;
};
void PrintTo(PlantCase const& c, std::ostream* out) { *out << c.label; }

class HeldConfigurationTest : public testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam().as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        fs::create_directories(m_data.root() / "project");
        fs::create_directories(state());
        std::ofstream(state() / GetParam().files.front()) << kOriginal;
        // Only what a project holds already is held there.
        if (GetParam().in_project) {
            for (auto const file : GetParam().files)
                std::ofstream(state() / file, std::ios::app) << "";
        }
    }
    fs::path state() const {
        return (GetParam().in_project ? m_data.root() / "project" : m_data.home()) / GetParam().folder;
    }
    static constexpr std::string_view kOriginal = "# the user's own\n";

    tavro::test::TempAppData m_data;
};

TEST_P(HeldConfigurationTest, HeldEntriesCannotBeChangedFromInside) {
    auto const& c = GetParam();
    auto environment = tavro::test::sandbox_child_environment();
    environment.set("CLAUDE_CONFIG_DIR", c.in_project ? (m_data.home() / ".claude").string() : state().string());
    environment.set("TAVRO_SANDBOX_AGENT", std::string(c.agent));
    auto const spec = tavro::test::run_desktop_mode(
        {"__tavro-sandbox-spec", "workspace-write", "false", (m_data.root() / "project").string()}, environment);
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    for (auto const file : c.files)
        EXPECT_TRUE(fs::is_regular_file(state() / file)) << file;
    for (auto const folder : c.folders)
        EXPECT_TRUE(fs::is_directory(state() / folder)) << folder;
    std::ofstream(state() / "state.json") << "{}";

    std::map<std::string, std::string> expected{
        {"own_file_create", "ok"}, {"own_file_replace", "ok"}, {"own_file_remove", "ok"}, {"own_folder_write", "ok"}};
    std::vector<std::string> probe{"/usr/bin/python3", "-S", "-c", std::string(kPlantProbe), state().string()};
    for (auto const file : c.files) {
        auto const name = std::string(file);
        probe.push_back(name);
        for (auto const* way : {":write", ":truncate"})
            expected[name + way] = "EROFS";
        for (auto const* way : {":remove", ":replace", ":rename_away"})
            expected[name + way] = "EBUSY";
    }
    for (auto const folder : c.folders) {
        auto const name = std::string(folder);
        probe.push_back(name);
        expected[name + ":create"] = "EROFS";
        for (auto const* way : {":remove", ":rename_away"})
            expected[name + way] = "EBUSY";
    }
    // A state folder lies in the home folder, which the agent cannot write; the project's folders
    // are bound onto themselves.
    for (auto const* way : {"parent:rename_away", "parent:remove"})
        expected[way] = c.in_project ? "EBUSY" : "EACCES";

    if (c.as_nobody && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    auto const run = run_confined(encoded, probe, c.as_nobody);
    ASSERT_EQ(run.status.code(), 0) << run.stderr_text;
    EXPECT_EQ(tavro::test::probe_lines(run.stdout_text), expected) << run.stderr_text;

    std::ifstream original(state() / c.files.front());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(original), {}), kOriginal);
    // The hold ended with the confined process: out here the user may still edit the file.
    EXPECT_TRUE(std::ofstream(state() / c.files.front(), std::ios::app) << "# edited\n");
}

INSTANTIATE_TEST_SUITE_P(
    Agents, HeldConfigurationTest,
    testing::Values(
        PlantCase{
            "codex", "codex", ".codex", {"config.toml", "managed_config.toml", "hooks.json", ".env"}, {"rules"}, false},
        PlantCase{"codex_unprivileged",
                  "codex",
                  ".codex",
                  {"config.toml", "managed_config.toml", "hooks.json", ".env"},
                  {"rules"},
                  true},
        PlantCase{"gemini",
                  "gemini",
                  ".gemini",
                  {"settings.json", "trustedFolders.json", ".env"},
                  {"extensions", "hooks", "policies", "commands"},
                  false},
        PlantCase{"gemini_unprivileged",
                  "gemini",
                  ".gemini",
                  {"settings.json", "trustedFolders.json", ".env"},
                  {"extensions", "hooks", "policies", "commands"},
                  true},
        PlantCase{"grok",
                  "grok",
                  ".grok",
                  {"config.toml", "managed_config.toml"},
                  {"installed-plugins", "plugins", "hooks", "agents", "skills"},
                  false},
        PlantCase{"project_grok", "grok", ".grok", {"config.toml"}, {}, false, true},
        PlantCase{"project_git", "claude-code", ".git", {"config"}, {"hooks", "info", "modules"}, false, true},
        PlantCase{
            "project_git_unprivileged", "claude-code", ".git", {"config"}, {"hooks", "info", "modules"}, true, true},
        PlantCase{
            "project_claude", "claude-code", ".claude", {"settings.json", "settings.local.json"}, {}, false, true},
        PlantCase{"project_claude_unprivileged",
                  "claude-code",
                  ".claude",
                  {"settings.json", "settings.local.json"},
                  {},
                  true,
                  true}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A run's task folder, a real git worktree in the data folder, worked in by an agent: its own
// folder is writable, its git folder readable, nothing else of the data folder either, and no git
// folder writable.
constexpr std::string_view kTaskProbe = R"PY(
import errno, os, subprocess, sys
a = dict(arg.split("=", 1) for arg in sys.argv[1:])
def outcome(name, action):
    try:
        action()
        answer = "ok"
    except OSError as e:
        answer = errno.errorcode.get(e.errno, str(e.errno))
    print(name + "=" + answer, flush=True)
def append(path):
    with open(path, "a") as f:
        f.write("x")
def read(path):
    with open(path) as f:
        f.read()
def git_status():
    ran = subprocess.run(["/usr/bin/git", "status", "--porcelain"], capture_output=True, timeout=60)
    if ran.returncode != 0:
        raise PermissionError(errno.EACCES, ran.stderr.decode())
t, g, c, d = a["task"], a["gitdir"], a["common"], a["data"]
outcome("task_write", lambda: append(t + "/made.txt"))
outcome("task_read", lambda: read(t + "/file.txt"))
outcome("git_status", git_status)
outcome("gitdir_read", lambda: read(g + "/HEAD"))
outcome("gitdir_write", lambda: append(g + "/HEAD"))
outcome("common_read", lambda: read(c + "/HEAD"))
outcome("common_write", lambda: append(c + "/objects/planted"))
outcome("common_config_write", lambda: append(c + "/config"))
outcome("pointer_write", lambda: append(t + "/.git"))
outcome("data_read", lambda: read(d + "/tavro.db"))
outcome("data_list", lambda: os.listdir(d))
outcome("workspaces_list", lambda: os.listdir(d + "/run-workspaces"))
outcome("other_task_read", lambda: read(d + "/run-workspaces/abcd1234/other/f"))
outcome("other_run_list", lambda: os.listdir(d + "/run-workspaces/ffff0000"))
outcome("checkout_read", lambda: read(a["source"] + "/file.txt"))
)PY";

class RunTaskFolderLaunchTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, tavro::sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        for (auto const* folder : {"run-workspaces/abcd1234/other", "run-workspaces/ffff0000"})
            fs::create_directories(data() / folder);
        std::ofstream(data() / "tavro.db") << "secret\n";
        std::ofstream(data() / "run-workspaces/abcd1234/other/f") << "other\n";
        fs::create_directories(source());
        std::ofstream(source() / "file.txt") << "tracked\n";
        git({"init", "--quiet", "-b", "main", source().string()});
        git({"-C", source().string(), "add", "file.txt"});
        git({"-C", source().string(), "-c", "user.name=Test", "-c", "user.email=test@127.0.0.1", "commit", "--quiet",
             "-m", "first"});
        git({"-C", source().string(), "worktree", "add", "--quiet", "-b", "tavro/abcd1234/task", task().string()});
    }
    void git(std::vector<std::string> arguments) {
        tavro::SpawnOptions options;
        options.program = "/usr/bin/git";
        options.args = std::move(arguments);
        options.environment = tavro::test::sandbox_child_environment();
        auto const ran = must(tavro::run_and_capture(std::move(options)));
        ASSERT_EQ(ran.status.code(), 0) << ran.stderr_text;
    }
    fs::path data() const { return m_data.paths().data_dir(); }
    fs::path task() const { return data() / "run-workspaces/abcd1234/task"; }
    fs::path source() const { return m_data.root() / "source"; }

    tavro::test::TempAppData m_data;
};

TEST_P(RunTaskFolderLaunchTest, TheAgentWorksInItsTaskFolderOnly) {
    auto const spec =
        tavro::test::run_desktop_mode({"__tavro-sandbox-spec", "workspace-write", "false", task().string()});
    ASSERT_EQ(spec.status.code(), 0) << spec.stderr_text;
    auto const encoded = nlohmann::json::parse(spec.stdout_text).at("policyBase64").get<std::string>();
    auto const gitdir = fs::canonical(source() / ".git/worktrees/task");
    std::vector<std::string> const probe{"/usr/bin/python3",
                                         "-S",
                                         "-c",
                                         std::string(kTaskProbe),
                                         "task=" + task().string(),
                                         "gitdir=" + gitdir.string(),
                                         "common=" + fs::canonical(source() / ".git").string(),
                                         "data=" + data().string(),
                                         "source=" + source().string()};
    if (GetParam() && !give_to_nobody(m_data.root())) GTEST_SKIP() << m_data.root() << " is closed to other users";
    auto const run = run_confined(encoded, probe, GetParam());
    ASSERT_EQ(run.status.code(), 0) << run.stderr_text;
    std::map<std::string, std::string> const expected{
        {"task_write", "ok"},          {"task_read", "ok"},
        {"git_status", "ok"},          {"gitdir_read", "ok"},
        {"gitdir_write", "EACCES"},    {"common_read", "ok"},
        {"common_write", "EACCES"},    {"common_config_write", "EACCES"},
        {"pointer_write", "EROFS"},    {"data_read", "EACCES"},
        {"data_list", "EACCES"},       {"workspaces_list", "EACCES"},
        {"other_task_read", "EACCES"}, {"other_run_list", "EACCES"},
        {"checkout_read", "EACCES"},
    };
    EXPECT_THAT(tavro::test::probe_differences(tavro::test::probe_lines(run.stdout_text), expected), testing::IsEmpty())
        << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Users, RunTaskFolderLaunchTest, testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "unprivileged" : "as_we_are"); });

}  // namespace
