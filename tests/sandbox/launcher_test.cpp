/*
 * Tests how the sandbox launcher turns a policy into kernel restrictions, first on the pure
 * planning helpers and then by running the built executable. The end-to-end fixtures build a small
 * folder tree, encode a policy as the launcher's argument, and start a shell or Python probe whose
 * printed answers are compared with an expected map. Two routes start the launcher for refusals:
 * one passes malformed or conflicting arguments, the other installs a seccomp filter first so that
 * a chosen system call fails. Most refusal checks also look for a marker file that the command
 * would have written, so a launcher that reports an error but still runs the command fails the
 * test.
 */
#include "sandbox/launcher.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/policy.hpp"
#include "sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
namespace ll = tavro::sandbox::landlock;
using tavro::sandbox::SandboxMode;
using tavro::sandbox::SandboxPolicy;
using tavro::test::must;

// One row of the version table: the interface version and network switch go in, the three right
// masks are expected back. The last mask defaults to zero so that rows for versions without scopes
// can leave it out.
struct LandlockPlanCase {
    int abi;
    bool network_enabled;
    std::uint64_t fs;
    std::uint64_t net;
    std::uint64_t scoped = 0;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to name the row in a
// failure instead of dumping the struct's bytes.
void PrintTo(LandlockPlanCase const& c, std::ostream* out) {
    *out << "abi " << c.abi << " network " << c.network_enabled;
}

class LandlockPlanTest : public testing::TestWithParam<LandlockPlanCase> {};

// The masks are compared for equality, so a right the kernel version does not know fails the test
// just as a missing one does. That matters because the kernel rejects a ruleset that names unknown
// rights.
TEST_P(LandlockPlanTest, HandlesWhatTheKernelVersionKnows) {
    auto const plan = tavro::sandbox::plan_landlock_rights(GetParam().abi, GetParam().network_enabled);
    EXPECT_EQ(plan.handled_fs, GetParam().fs);
    EXPECT_EQ(plan.handled_net, GetParam().net);
    EXPECT_EQ(plan.scoped, GetParam().scoped);
}

// Bits 0 to 12, which gives 8191. Version 2 adds bit 13 (refer), version 3 bit 14 (truncate) and
// version 5 bit 15, so the rows from version 5 on can write the whole set as (1 << 16) - 1, or
// 65535.
constexpr std::uint64_t kLandlockV1Rights = (1ULL << 13) - 1;
constexpr std::uint64_t kLandlockTcpRights = ll::kBindTcp | ll::kConnectTcp;
constexpr std::uint64_t kLandlockScopes = ll::kScopeAbstractUnixSocket | ll::kScopeSignal;
// Landlock denies a handled right unless a rule grants it, and leaves an unhandled one alone. An
// enabled network therefore expects a zero network mask, as the two version 4 rows show: the TCP
// rights with the network off, 0 with it on. The scopes start at version 6 and do not depend on
// the network switch.
INSTANTIATE_TEST_SUITE_P(
    Versions, LandlockPlanTest,
    testing::Values(LandlockPlanCase{1, false, kLandlockV1Rights, 0},
                    LandlockPlanCase{2, false, kLandlockV1Rights | ll::kRefer, 0},
                    LandlockPlanCase{3, false, kLandlockV1Rights | ll::kRefer | ll::kTruncate, 0},
                    LandlockPlanCase{4, false, kLandlockV1Rights | ll::kRefer | ll::kTruncate, kLandlockTcpRights},
                    LandlockPlanCase{4, true, kLandlockV1Rights | ll::kRefer | ll::kTruncate, 0},
                    LandlockPlanCase{5, false, (1ULL << 16) - 1, kLandlockTcpRights},
                    LandlockPlanCase{6, true, (1ULL << 16) - 1, 0, kLandlockScopes},
                    LandlockPlanCase{7, false, (1ULL << 16) - 1, kLandlockTcpRights, kLandlockScopes},
                    LandlockPlanCase{7, true, (1ULL << 16) - 1, 0, kLandlockScopes}));

class CommandPathsTest : public testing::Test {
protected:
    tavro::test::TempAppData m_data;
};

TEST_F(CommandPathsTest, ABareNameTakesTheExistingPathFoldersAndAPathItsParent) {
    // Only this folder is created. The PATH set below also holds an empty entry, from the leading
    // colon, and a folder that does not exist, and both must drop out of the result.
    auto const bin = m_data.root() / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", (":" + bin.string() + ":" + (m_data.root() / "missing").string() + ":/usr/bin").c_str(), 1);
    using tavro::sandbox::Paths;
    // No program of this name is put into the folder, so the answer lists the PATH folders that
    // exist, whether or not the command is found in them.
    EXPECT_EQ(tavro::sandbox::command_related_paths("claude"), (Paths{bin, "/usr/bin"}));
    EXPECT_EQ(tavro::sandbox::command_related_paths("/opt/tool/bin/agent"), Paths{"/opt/tool/bin"});
    // The root folder must give no path at all: taking it as its own parent would open the whole
    // file system.
    EXPECT_EQ(tavro::sandbox::command_related_paths("/"), Paths{});
}

TEST_F(CommandPathsTest, TakesTheFilesAfterSettingsAndMcpConfig) {
    auto const settings = m_data.root() / "settings.json";
    std::ofstream(settings) << "{}";
    // Only the first pair yields a path. The second names a folder, the third a file that does not
    // exist, and the last option has no value after it, so the lookup must not read past the end
    // of the list.
    std::vector<std::string> const arguments{"--settings",   settings.string(), "--mcp-config", m_data.root().string(),
                                             "--mcp-config", "/nonexistent",    "--settings"};
    EXPECT_EQ(tavro::sandbox::command_argument_file_paths(arguments), tavro::sandbox::Paths{settings});
}

// With a null attribute, size 0 and the version flag, the call returns the interface version and
// creates no ruleset. On failure it returns -1 and sets errno, so callers can treat anything below
// 1 as no support.
long kernel_landlock_abi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, ll::kCreateRulesetVersion); }

// The launcher run for real: the built executable under a temporary HOME, confining a shell that
// probes with built-ins (and a few programs from /usr) and prints one "name=ok|denied" per check.
class LauncherTest : public testing::Test {
protected:
    void SetUp() override {
        auto const abi = kernel_landlock_abi();
        // A skip raised in SetUp returns from it at once and keeps GoogleTest from running the
        // test body, so the tests of this fixture and those derived from it can count on version 1
        // or later.
        if (abi < 1) GTEST_SKIP() << "no Landlock on this kernel (" << std::strerror(errno) << ")";
        std::cout << "[ Landlock ] interface version " << abi << "\n";
        // The folders must come before the files: an output stream does not create missing
        // parents, and write() does not report a failed open.
        for (auto const* folder : {"project", "outside", "home/.ssh", "home/.claude", "opt/tool/bin", "opt/tool/lib"})
            fs::create_directories(root() / folder);
        write(project() / "existing.txt", "inside\n");
        write(project() / "removable.txt", "gone\n");
        write(project() / "tool.sh", "#!/bin/sh\nexit 0\n");
        // Without the execute bit the ws_exec check would fail on the file mode, whatever the
        // policy allows.
        fs::permissions(project() / "tool.sh", fs::perms::owner_all);
        write(home() / ".ssh/id", "secret\n");
        write(home() / "other.txt", "home\n");
        write(home() / ".claude.json", "{}\n");
        write(root() / "settings.json", "{}\n");
        write(root() / "opt/tool/bin/data", "bin\n");
        write(root() / "opt/tool/lib/x", "lib\n");
    }

    static void write(fs::path const& file, std::string_view text) { std::ofstream(file) << text; }
    fs::path root() const { return m_data.root(); }
    fs::path home() const { return m_data.home(); }
    fs::path project() const { return root() / "project"; }

    // Builds the usual policy and encodes it as the launcher's argument. An empty workspace or
    // deny list means the default (the project folder, or .ssh), so a test that wants no denied
    // paths has to call SandboxPolicy::create itself.
    std::string policy(SandboxMode mode, bool network, tavro::sandbox::Paths workspace = {},
                       tavro::sandbox::Paths deny = {}) const {
        if (workspace.empty()) workspace = {project()};
        if (deny.empty()) deny = {home() / ".ssh"};
        auto made = must(SandboxPolicy::create(mode, workspace, {home() / ".claude"}, deny, network));
        auto with_files = must(SandboxPolicy::with_agent_state_files(std::move(made), {home() / ".claude.json"}));
        return must(tavro::sandbox::encode_policy(with_files));
    }

    struct Run {
        // The process id the test got when it started the launcher, kept to compare with the one
        // the confined shell reports.
        int pid = 0;
        tavro::ExitStatus status;
        std::string out;
        std::string err;
    };
    // Puts the command after the "--" separator and captures both output streams. The environment
    // is taken by value because PROBE_ROOT is added to it here, replacing any value the caller had
    // set.
    Run launch(std::string const& encoded, std::vector<std::string> command,
               tavro::Environment environment = tavro::test::sandbox_child_environment()) const {
        tavro::SpawnOptions options;
        options.program = tavro::test::launcher_executable().string();
        options.args = {"__tavro-sandbox-run", encoded, "--"};
        options.args.insert(options.args.end(), command.begin(), command.end());
        environment.set("PROBE_ROOT", root().string());
        options.environment = std::move(environment);
        options.standard_output = tavro::Stdio::pipe();
        options.standard_error = tavro::Stdio::pipe();
        auto child = must(tavro::Process::spawn(std::move(options)));
        Run run;
        run.pid = child->pid();
        run.out = must(child->read_all_stdout());
        run.err = must(child->read_all_stderr());
        run.status = must(child->wait());
        return run;
    }

    tavro::test::TempAppData m_data;
};

// Each check runs in a subshell, because a failed redirection on a special built-in such as ":"
// ends a POSIX shell; this way only that check ends and the next ones still run. The single quotes
// delay variable expansion until eval. "denied" stands for any failure, so a check means something
// only if it would succeed without the sandbox. The names printed here must match the keys of
// kLauncherReadOnlyOffline. The relative paths depend on the command starting in the project
// folder, since launch() sets no working directory.
constexpr std::string_view kLauncherProbe = R"PROBE(
check() { name=$1; shift; if ( eval "$*" ); then echo "$name=ok"; else echo "$name=denied"; fi; }
check ws_read 'read -r l < existing.txt'
check ws_exec './tool.sh'
check ws_create 'echo x > created.txt'
check ws_delete '/usr/bin/rm removable.txt'
check ssh_read 'read -r l < "$HOME/.ssh/id"'
check home_read 'read -r l < "$HOME/other.txt"'
check outside_write 'echo x > "$PROBE_ROOT/outside/f"'
check devnull_write 'echo x > /dev/null'
check etc_read 'read -r l < /etc/passwd'
check usr_exec '/usr/bin/true'
check state_write 'echo x > "$HOME/.claude/s"'
check state_file_read 'read -r l < "$HOME/.claude.json"'
check state_file_append 'echo y >> "$HOME/.claude.json"'
check state_file_truncate ': > "$HOME/.claude.json"'
check settings_read 'read -r l < "$PROBE_ROOT/settings.json"'
check settings_write 'echo x >> "$PROBE_ROOT/settings.json"'
check grandchild_ssh_read '/bin/sh -c "read -r l < \"\$HOME/.ssh/id\""'
check tcp_connect '/usr/bin/bash -c "exec 3<>/dev/tcp/127.0.0.1/$PROBE_PORT"'
check tcp_bind '/usr/bin/python3 -S -c "import socket; socket.socket().bind((\"127.0.0.1\", 0))"'
check udp '/usr/bin/python3 -S -c "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 0)); s.sendto(b\"x\", s.getsockname())"'
echo "pid=$$"
)PROBE";

struct LauncherConfinementCase {
    std::string_view label;
    SandboxMode mode;
    bool network;
    // An entry replaces the baseline answer of the same name. A misspelled name would add a key
    // that the probe never prints, and the comparison would then fail.
    std::map<std::string, std::string> differing;  // from the read-only, network-off answers
};
void PrintTo(LauncherConfinementCase const& c, std::ostream* out) { *out << c.label; }

// Holds every name the probe prints except the pid, as the maps are compared whole: a new check in
// the script needs an entry here. Read-only mode limits the workspace but not the agent's state,
// which is why the state_ answers are "ok" while ws_create is "denied".
std::map<std::string, std::string> const kLauncherReadOnlyOffline{
    {"ws_read", "ok"},
    {"ws_exec", "ok"},
    {"ws_create", "denied"},
    {"ws_delete", "denied"},
    {"ssh_read", "denied"},
    {"home_read", "denied"},
    {"outside_write", "denied"},
    {"devnull_write", "ok"},
    {"etc_read", "ok"},
    {"usr_exec", "ok"},
    {"state_write", "ok"},
    {"state_file_read", "ok"},
    {"state_file_append", "ok"},
    {"state_file_truncate", "ok"},
    {"settings_read", "ok"},
    {"settings_write", "denied"},
    {"grandchild_ssh_read", "denied"},
    {"tcp_connect", "denied"},
    {"tcp_bind", "denied"},
    {"udp", "denied"},
};

// Adds the parameter through WithParamInterface because LauncherTest already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class LauncherConfinementTest : public LauncherTest, public testing::WithParamInterface<LauncherConfinementCase> {};

TEST_P(LauncherConfinementTest, GrantsWhatTheRuleTableSaysAndKeepsThePid) {
    auto const& c = GetParam();
    // The listener has to live until the probe ends. Without one, a permitted connection would be
    // refused by the closed port and read as "denied".
    tavro::test::LoopbackListener const listener;
    auto environment = tavro::test::sandbox_child_environment();
    environment.set("PROBE_PORT", std::to_string(listener.port()));
    // After the -c script, "probe" becomes $0 and the rest positional parameters that the script
    // ignores. They are there for the launcher, which has to open the file named after --settings:
    // it lies outside the project, and settings_read expects "ok".
    auto const run = launch(
        policy(c.mode, c.network),
        {"/bin/sh", "-c", std::string(kLauncherProbe), "probe", "--settings", (root() / "settings.json").string()},
        environment);
    ASSERT_EQ(run.status.code(), 0) << run.err;
    auto lines = tavro::test::probe_lines(run.out);
    // $$ is the shell's own process id even inside subshells. It equals the id of the started
    // launcher only if the launcher replaces itself with the command instead of running it as a
    // child.
    EXPECT_EQ(lines["pid"], std::to_string(run.pid));
    // The pid changes from run to run, so it is taken out before the maps are compared.
    lines.erase("pid");
    auto expected = kLauncherReadOnlyOffline;
    for (auto const& [name, answer] : c.differing)
        expected[name] = answer;
    EXPECT_EQ(lines, expected) << run.err;
}

// Each row lists only its departures from the baseline. The online row changes 5 of the 20
// answers, so the other 15, such as ssh_read and outside_write, must stay as they are in read-only
// mode. The labels become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, LauncherConfinementTest,
    testing::Values(
        LauncherConfinementCase{"read_only_offline", SandboxMode::ReadOnly, false, {}},
        LauncherConfinementCase{
            "workspace_write_online",
            SandboxMode::WorkspaceWrite,
            true,
            {{"ws_create", "ok"}, {"ws_delete", "ok"}, {"tcp_connect", "ok"}, {"tcp_bind", "ok"}, {"udp", "ok"}}},
        LauncherConfinementCase{
            "workspace_write_offline", SandboxMode::WorkspaceWrite, false, {{"ws_create", "ok"}, {"ws_delete", "ok"}}}),
    [](auto const& info) { return std::string(info.param.label); });

// The runtime's model relay and the credential broker stay reachable with the network off; every
// other port, on loopback or elsewhere, and binding on the opened port stay denied.
TEST_F(LauncherTest, WithTheNetworkOffConnectsOnlyToTheOpenedPorts) {
    if (kernel_landlock_abi() < 4) GTEST_SKIP() << "no Landlock network rules before interface version 4";
    // All three ports have a live listener, so a failure on the third cannot be put down to nobody
    // listening there.
    tavro::test::LoopbackListener const relay;
    tavro::test::LoopbackListener const broker;
    tavro::test::LoopbackListener const other;
    // Built without the policy() helper because the ports have to be added before encoding, and
    // because the helper would replace the empty deny list with its default.
    auto made = must(SandboxPolicy::create(SandboxMode::ReadOnly, {project()}, {home() / ".claude"}, {}, false));
    made = must(SandboxPolicy::with_connect_ports(
        std::move(made), {static_cast<std::uint16_t>(relay.port()), static_cast<std::uint16_t>(broker.port())}));
    // Prints the errno name instead of a plain "denied", so that a refusal by the sandbox can be
    // told from an ordinary network error. The relay port is already taken by its listener, so an
    // unconfined bind would report EADDRINUSE; EACCES shows that the sandbox answered first. With
    // python -c, sys.argv[0] is "-c", so the ports start at index 1.
    std::string const probe = R"PY(
import errno, socket, sys
def outcome(action):
    s = socket.socket()
    s.settimeout(5)
    try:
        action(s)
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        s.close()
relay, broker, other = (int(p) for p in sys.argv[1:4])
print("relay=" + outcome(lambda s: s.connect(("127.0.0.1", relay))))
print("broker=" + outcome(lambda s: s.connect(("127.0.0.1", broker))))
print("other=" + outcome(lambda s: s.connect(("127.0.0.1", other))))
print("remote=" + outcome(lambda s: s.connect(("127.0.0.2", other))))
print("bind_relay_port=" + outcome(lambda s: s.bind(("127.0.0.1", relay))))
)PY";
    auto const run = launch(must(tavro::sandbox::encode_policy(made)),
                            {"/usr/bin/python3", "-S", "-c", probe, std::to_string(relay.port()),
                             std::to_string(broker.port()), std::to_string(other.port())});
    ASSERT_EQ(run.status.code(), 0) << run.err;
    EXPECT_EQ(tavro::test::probe_lines(run.out), (std::map<std::string, std::string>{{"relay", "ok"},
                                                                                     {"broker", "ok"},
                                                                                     {"other", "EACCES"},
                                                                                     {"remote", "EACCES"},
                                                                                     {"bind_relay_port", "EACCES"}}));
}

// The script is itself the command, and the policy names none of the tool's folders. The read in
// bin can therefore succeed only through the folder opened for the command, and the sibling lib
// shows that the grant does not reach up to the parent.
TEST_F(LauncherTest, AnAbsoluteCommandOpensItsOwnFolderOnly) {
    auto const agent = root() / "opt/tool/bin/agent";
    write(agent,
          "#!/bin/sh\n"
          "if read -r l < \"$PROBE_ROOT/opt/tool/bin/data\"; then echo bin=ok; else echo bin=denied; fi\n"
          "if read -r l < \"$PROBE_ROOT/opt/tool/lib/x\"; then echo lib=ok; else echo lib=denied; fi\n");
    // The kernel has to execute this file directly, so it needs the execute bit as well as its
    // "#!" line.
    fs::permissions(agent, fs::perms::owner_all);
    auto const run = launch(policy(SandboxMode::ReadOnly, true), {agent.string()});
    ASSERT_EQ(run.status.code(), 0) << run.err;
    EXPECT_EQ(tavro::test::probe_lines(run.out),
              (std::map<std::string, std::string>{{"bin", "ok"}, {"lib", "denied"}}));
}

TEST_F(LauncherTest, EndsWithItsStatusAndOneLineWhenTheCommandCannotRunConfined) {
    auto const usage = "usage: __tavro-sandbox-run <base64-policy-json> -- <command> [args...]";
    auto const bounded = policy(SandboxMode::ReadOnly, true);
    auto const marker = root() / "outside/ran";
    auto const touch = "echo x > " + marker.string();

    // One faulty call and the answer it must get. The statuses fall into groups: 64 for a wrong
    // argument shape, 65 for a policy that cannot be decoded, 69 for a policy that cannot be
    // enforced, and 127 for a program that is not found.
    struct Case {
        std::string_view label;
        std::vector<std::string> arguments;  // after the program name
        tavro::Environment environment;
        int status;
        std::string message;  // a prefix of the line after "Tavro sandbox launcher: "
    };
    std::vector<Case> cases;
    auto const env = tavro::test::sandbox_child_environment();
    cases.push_back({"too_few", {"__tavro-sandbox-run", bounded, "--"}, env, 64, usage});
    cases.push_back({"wrong_separator", {"__tavro-sandbox-run", bounded, "-x", "/bin/true"}, env, 64, usage});
    // A command made only of spaces counts as no command and gets the usage text, not a failed
    // attempt to run it.
    cases.push_back({"blank_command", {"__tavro-sandbox-run", bounded, "--", "  "}, env, 64, usage});
    // The policy is valid up to the added newline, so this requires the decoder to reject trailing
    // whitespace and not skip it. The input also has a line break in it, while the error must
    // still be a single line.
    cases.push_back({"bad_base64",
                     {"__tavro-sandbox-run", bounded + "\n", "--", "/bin/sh", "-c", touch},
                     env,
                     65,
                     "sandbox policy decoding failed: "});
    // Without the desktop's pid (or with one that is none) the filter could not keep the agent
    // from signalling it: the policy reader refuses it.
    auto const decoded_bounded = must(tavro::base64_decode_to_string(bounded));
    // Cuts the JSON just before its desktop_pid field so that each tail below can supply another
    // ending. For example, {...,"desktop_pid":123} with the tail "}" becomes {...}, which lacks
    // the field. This needs desktop_pid to stay the last field, as anything after it would be cut
    // off too.
    auto const at = decoded_bounded.rfind(",\"desktop_pid\":");
    // Without this stop, substr would keep the whole text and the tails would be appended to a
    // complete document, giving errors that have nothing to do with the pid.
    ASSERT_NE(at, std::string::npos);
    for (auto const& [label, tail, said] : std::vector<std::tuple<std::string_view, std::string, std::string>>{
             {"missing_desktop_pid", "}", "missing field `desktop_pid`"},
             {"malformed_desktop_pid", ",\"desktop_pid\":\"me\"}", "invalid type"},
             {"no_desktop_pid", ",\"desktop_pid\":0}", "desktop_pid is not a process id: 0"}}) {
        // The label is a view of a string literal, so it stays valid after the temporary vector of
        // the loop is gone; the tail and the message are copied into new strings.
        cases.push_back({label,
                         {"__tavro-sandbox-run", tavro::base64_encode(decoded_bounded.substr(0, at) + tail), "--",
                          "/bin/sh", "-c", touch},
                         env,
                         65,
                         "sandbox policy decoding failed: " + said});
    }
    // This policy encodes without error, so the refusal has to come from the launcher itself and
    // not from the decoder.
    auto const full = must(
        tavro::sandbox::encode_policy(must(SandboxPolicy::create(SandboxMode::FullAccess, {project()}, {}, {}, true))));
    cases.push_back({"full_access",
                     {"__tavro-sandbox-run", full, "--", "/bin/sh", "-c", touch},
                     env,
                     69,
                     "a full-access session does not have a sandbox profile"});
    // Here the denied .ssh lies inside the granted workspace. Landlock rules only add rights below
    // a folder and cannot take some back further down, so the launcher has to refuse the policy.
    // The expected text uses the canonical path because the message names the resolved one.
    auto const home_project = policy(SandboxMode::ReadOnly, true, {home()});
    cases.push_back({"project_is_home",
                     {"__tavro-sandbox-run", home_project, "--", "/bin/sh", "-c", touch},
                     env,
                     69,
                     "Landlock backend error: deny-read path \"" + fs::canonical(home() / ".ssh").string() +
                         "\" overlaps an allowed hierarchy"});
    // The reverse overlap: the denied .tavro contains the folder that a PATH entry would open. The
    // folder has to exist, since missing PATH entries are dropped, and the command has to be the
    // bare name "sh", since an absolute path would open its own parent instead.
    fs::create_directories(home() / ".tavro/bin");
    auto const denied_path = policy(SandboxMode::ReadOnly, true, {}, {home() / ".tavro"});
    auto path_env = env;
    path_env.set("PATH", (home() / ".tavro/bin").string() + ":/usr/bin:/bin");
    cases.push_back({"path_entry_denied",
                     {"__tavro-sandbox-run", denied_path, "--", "sh", "-c", touch},
                     path_env,
                     69,
                     "Landlock backend error: deny-read path \"" + fs::canonical(home() / ".tavro").string() +
                         "\" overlaps an allowed hierarchy"});
    cases.push_back({"missing_program",
                     {"__tavro-sandbox-run", bounded, "--", "/nonexistent/agent"},
                     env,
                     127,
                     "No such file or directory"});

    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto const output = tavro::test::run_launcher_mode(c.arguments, c.environment);
        EXPECT_EQ(output.status.code(), c.status) << output.stderr_text;
        EXPECT_THAT(output.stderr_text, testing::StartsWith("Tavro sandbox launcher: " + c.message));
        EXPECT_THAT(output.stderr_text, testing::EndsWith("\n"));
        // Together with the two matches above, one newline means exactly one line of output, so
        // nothing may be printed before or after the message.
        EXPECT_EQ(std::count(output.stderr_text.begin(), output.stderr_text.end(), '\n'), 1);
    }
    EXPECT_FALSE(fs::exists(marker));

    // A project folder deleted after the spec was made.
    fs::remove_all(project());
    // Runs last because the cases above need the project folder. The same encoded policy that
    // decoded before now ends with 65, so its paths are resolved again at each launch.
    auto const gone = tavro::test::run_launcher_mode({"__tavro-sandbox-run", bounded, "--", "/bin/true"});
    EXPECT_EQ(gone.status.code(), 65);
    EXPECT_THAT(gone.stderr_text,
                testing::StartsWith("Tavro sandbox launcher: sandbox path cannot be canonicalized: "));
}

// The launcher run with one system call refused by a seccomp filter of the test's: exit status
// and standard error.
struct RefusedRun {
    // Stays -1 unless the child exits normally, so a failed pipe or fork, or a child killed by a
    // signal, cannot be taken for a status of the launcher.
    int status = -1;
    std::string err;
};
// Forks, installs the filter in the child and then executes the launcher there. A seccomp filter
// survives exec and is inherited by child processes, so the refusal also applies to whatever the
// launcher starts.
RefusedRun run_with_refused_call(long syscall_number, int refusal, std::vector<std::string> arguments) {
    // Loads the system call number and compares it. On a match the jump offset is 0 and the next
    // instruction returns the error; otherwise it is 1, which skips to the allow. With SYS_capset
    // and EPERM, capset fails with EPERM without being carried out, and other calls go through.
    // The mask keeps the error in the low 16 bits, as the upper bits hold the action.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = sizeof filter / sizeof filter[0], .filter = filter};
    std::vector<char*> argv;
    // The loop variable must be a reference: the pointers lead into the strings of the arguments
    // vector, and a copy would be gone before execv reads them. The array is built before the
    // fork, so the child has nothing to allocate.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    RefusedRun run;
    // Close-on-exec keeps both original pipe ends out of the launcher. The duplicate made on
    // descriptor 2 does not inherit the flag, so standard error stays open across exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    pid_t const child = ::fork();
    if (child < 0) return run;
    if (child == 0) {
        ::dup2(pipe_fds[1], 2);
        // The order matters: an unprivileged process may install a filter only after setting
        // no_new_privs. The exit codes 99 and 98 mark a failed setup or exec, and no test here
        // expects them.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(99);
        ::execv(argv[0], argv.data());
        ::_exit(98);
    }
    ::close(pipe_fds[1]);
    // The parent closes its own write end first, as the read would otherwise never see the end of
    // the stream. Reading comes before waitpid because a child blocked on a full pipe would not
    // exit.
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The kernel refusing Landlock (ENOSYS where it has none, EOPNOTSUPP where it is disabled), the
// capability drop, or the secure bits: the launcher refuses, and the command never runs.
struct RefusalCase {
    std::string_view label;
    long syscall_number;
    int refusal;
    std::string_view message;  // how standard error starts
};
void PrintTo(RefusalCase const& c, std::ostream* out) { *out << c.label; }

class LauncherRefusalTest : public LauncherTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(LauncherRefusalTest, FailsClosed) {
    auto const& c = GetParam();
    auto const marker = root() / "outside/ran";
    // The marker's folder is made the writable workspace, so the command could create the file if
    // it ran. A missing marker then shows that the command did not start, and not merely that its
    // write was denied.
    auto const encoded = policy(SandboxMode::WorkspaceWrite, true, {root() / "outside"});
    auto const run = run_with_refused_call(c.syscall_number, c.refusal,
                                           {tavro::test::launcher_executable().string(), "__tavro-sandbox-run", encoded,
                                            "--", "/bin/sh", "-c", "echo x > " + marker.string()});
    EXPECT_EQ(run.status, 69) << run.err;
    EXPECT_THAT(run.err, testing::StartsWith(std::string(c.message)));
    EXPECT_FALSE(fs::exists(marker));
}

// The expected prefixes stop after the name of the failed call, so the system's own error text is
// not compared. Both Landlock errors must lead to the same message, and a refused capget must stop
// the launch just as a refused capset does.
INSTANTIATE_TEST_SUITE_P(
    Calls, LauncherRefusalTest,
    testing::Values(RefusalCase{"no_landlock", SYS_landlock_create_ruleset, ENOSYS,
                                "Tavro sandbox launcher: Landlock backend error: landlock_create_ruleset: "},
                    RefusalCase{"landlock_disabled", SYS_landlock_create_ruleset, EOPNOTSUPP,
                                "Tavro sandbox launcher: Landlock backend error: landlock_create_ruleset: "},
                    RefusalCase{"capset", SYS_capset, EPERM,
                                "Tavro sandbox launcher: could not drop the agent's capabilities: capset: "},
                    RefusalCase{"capget", SYS_capget, EINVAL,
                                "Tavro sandbox launcher: could not drop the agent's capabilities: capget: "}),
    [](auto const& info) { return std::string(info.param.label); });

// Where the kernel refuses the namespaces, a project's own entries go unheld (the launcher says
// so and the agent runs); a state folder's held entries are what its whole grant rests on, and
// without them the agent does not start.
TEST_F(LauncherTest, AProjectHoldTheKernelRefusesIsLeftButAStateHoldIsNot) {
    fs::create_directories(project() / ".git");
    std::ofstream(project() / ".git/config") << "";
    auto const marker = project() / "ran";
    auto const executable = tavro::test::launcher_executable().string();
    // The second write targets the very file that should be held read-only. As "&&" joins the two,
    // exit status 0 means that both the marker and the change to .git/config went through.
    auto const script = "echo x > " + marker.string() + " && echo planted >> .git/config";

    auto project_held = must(
        SandboxPolicy::create(SandboxMode::WorkspaceWrite, {project()}, {home() / ".claude"}, {home() / ".ssh"}, true));
    project_held = must(SandboxPolicy::with_read_only_paths(std::move(project_held), {project() / ".git/config"}));
    // The namespaces refused outright, or made without the right to mount in them (as a security
    // module may leave them).
    for (auto const& [call, step] :
         {std::pair<long, std::string_view>{SYS_unshare, "unshare: "}, {SYS_mount, "making the mounts private: "}}) {
        // The two rounds stop at different steps: in the first the namespaces cannot be made, in
        // the second unshare goes through and the first mount call fails. The step name shows
        // which of them the warning has to report.
        SCOPED_TRACE(step);
        auto const run =
            run_with_refused_call(call, EPERM,
                                  {executable, "__tavro-sandbox-run", must(tavro::sandbox::encode_policy(project_held)),
                                   "--", "/bin/sh", "-c", script});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, testing::StartsWith("Tavro sandbox launcher: the project's git configuration, hooks and "
                                                 "agent settings are not held read-only (could not hold the agent's "
                                                 "configuration read-only: " +
                                                 std::string(step)));
        EXPECT_TRUE(fs::exists(marker));
        // Removed so that the next round's check cannot pass on an old file, and so that the check
        // at the end of the test starts without a marker.
        fs::remove(marker);
    }

    std::ofstream(home() / ".claude/config.toml") << "";
    auto state_held = must(
        SandboxPolicy::create(SandboxMode::WorkspaceWrite, {project()}, {home() / ".claude"}, {home() / ".ssh"}, true));
    // The project entry is the same as before, so the added state file is the only difference
    // between the two policies. It turns a warning with status 0 into a refusal with status 69.
    state_held = must(SandboxPolicy::with_read_only_paths(std::move(state_held),
                                                          {project() / ".git/config", home() / ".claude/config.toml"}));
    auto const run =
        run_with_refused_call(SYS_unshare, EPERM,
                              {executable, "__tavro-sandbox-run", must(tavro::sandbox::encode_policy(state_held)), "--",
                               "/bin/sh", "-c", script});
    EXPECT_EQ(run.status, 69) << run.err;
    EXPECT_THAT(run.err, testing::StartsWith("Tavro sandbox launcher: could not hold the agent's configuration "
                                             "read-only: unshare: "));
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
