/*
 * Exercises the sandbox policy from mode text to a Base64-wrapped JSON string and back, using real
 * folders under a temporary root. The fixture lays out a project, a state folder, a state file and
 * a folder to deny, because building a policy resolves its paths on disk. Tests take a ready
 * policy from the fixture, extend it through the `with_` functions, which consume one policy and
 * return another or an error, and then encode and decode it. Later cases feed the decoder
 * hand-written text, or change the disk between encoding and decoding. `must` unwraps results that
 * are expected to succeed; expected failures are kept as results, so their message and code can be
 * compared.
 */
#include "sandbox/policy.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::sandbox::SandboxMode;
using tavro::sandbox::SandboxPolicy;
using tavro::test::must;

// One row of the parse table. An empty `expected` marks a row that must fail, and `error` is
// compared only then, so the accepted rows leave it blank.
struct SandboxModeCase {
    std::string_view text;
    std::optional<SandboxMode> expected;
    std::string_view error;  // when no mode
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The
// quotes make the empty row and the row of three spaces tell apart in the output.
void PrintTo(SandboxModeCase const& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class SandboxModeParse : public testing::TestWithParam<SandboxModeCase> {};

// The row picks the branch: a mode is compared by value, a refusal by its full message and its
// code. The ASSERT lines return from the test on failure, so the value or error read after them is
// known to be there.
TEST_P(SandboxModeParse, TrimsThenComparesCaseSensitively) {
    auto const parsed = tavro::sandbox::parse_mode(GetParam().text);
    if (GetParam().expected) {
        // The streamed part runs only when the assertion fails, so `error()` is not called on a
        // result that holds a mode.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(*parsed, *GetParam().expected);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, GetParam().error);
        EXPECT_EQ(parsed.error().code, std::string(tavro::sandbox::kInvalidMode));
    }
}

// The refused rows also fix what the message quotes, which is the text after trimming: "
// Workspace-Write " is reported without its outer spaces, and three spaces give the same message
// as an empty text. Case and the hyphen both count, so `read_only` is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, SandboxModeParse,
    testing::Values(SandboxModeCase{"read-only", SandboxMode::ReadOnly, ""},
                    SandboxModeCase{" \tworkspace-write \n", SandboxMode::WorkspaceWrite, ""},
                    SandboxModeCase{"full-access", SandboxMode::FullAccess, ""},
                    SandboxModeCase{"danger-full-access", SandboxMode::FullAccess, ""},
                    SandboxModeCase{" Workspace-Write ", std::nullopt, "invalid agent sandbox mode: Workspace-Write"},
                    SandboxModeCase{"", std::nullopt, "invalid agent sandbox mode: "},
                    SandboxModeCase{"   ", std::nullopt, "invalid agent sandbox mode: "},
                    SandboxModeCase{"read_only", std::nullopt, "invalid agent sandbox mode: read_only"}));

// Two spellings parse to the same enum value, so the spelling that was read is lost and writing it
// back yields one name: "danger-full-access" goes in, "full-access" comes out.
TEST(SandboxModeText, WritesTheSecondFormOfFullAccessAsItsCanonicalName) {
    EXPECT_EQ(tavro::sandbox::mode_text(must(tavro::sandbox::parse_mode("danger-full-access"))), "full-access");
}

class SandboxPolicyTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this layout is set up again every
    // time. `m_data` is initialised before this body runs, which is what lets the path helpers be
    // called here.
    SandboxPolicyTest() {
        fs::create_directories(project());
        fs::create_directories(state());
        fs::create_directories(home() / ".ssh");
        // The temporary stream closes at the end of the statement, so the file is on disk before a
        // test looks for it. It has to be a regular file to be kept as a state file.
        std::ofstream(home() / ".claude.json") << "{}";
    }
    fs::path home() const { return m_data.home(); }
    fs::path project() const { return m_data.root() / "project"; }
    fs::path state() const { return home() / ".claude"; }

    // Gives a policy with one entry in each of the four basic lists and the network off. The
    // arguments of `create` are the mode, workspace roots, agent state roots, unreadable paths and
    // the network switch. State files are added in a second step, which takes over the first
    // policy by move.
    SandboxPolicy bounded(SandboxMode mode = SandboxMode::WorkspaceWrite) const {
        auto policy = must(SandboxPolicy::create(mode, {project()}, {state()}, {home() / ".ssh"}, false));
        return must(SandboxPolicy::with_agent_state_files(std::move(policy), {home() / ".claude.json"}));
    }

    tavro::test::TempAppData m_data;
};

// Both calls pass the same empty lists and the same network switch, so the mode alone decides
// between the error and success.
TEST_F(SandboxPolicyTest, ABoundedModeNeedsAWorkspaceRootWhileFullAccessDoesNot) {
    auto const bounded = SandboxPolicy::create(SandboxMode::ReadOnly, {}, {}, {}, true);
    ASSERT_FALSE(bounded.has_value());
    EXPECT_EQ(bounded.error().message, "a bounded sandbox requires at least one workspace root");
    EXPECT_TRUE(SandboxPolicy::create(SandboxMode::FullAccess, {}, {}, {}, true).has_value());
}

// One root is given through a symbolic link and the other through a `..` step. Both must be stored
// as the real folder, so later comparisons work on one spelling of each path.
TEST_F(SandboxPolicyTest, StoresCanonicalPaths) {
    fs::create_symlink(project(), m_data.root() / "link");
    // Resolving `x/..` on disk walks through `x`, so the folder must exist or the path would count
    // as missing.
    fs::create_directories(home() / "x");
    auto const policy = must(SandboxPolicy::create(SandboxMode::ReadOnly, {m_data.root() / "link"},
                                                   {home() / "x" / ".." / ".claude"}, {}, true));
    // The expected side is canonicalized as well, since the temporary root may itself be reached
    // through a link.
    EXPECT_EQ(policy.workspace_roots, tavro::sandbox::Paths{fs::canonical(project())});
    EXPECT_EQ(policy.agent_state_roots, tavro::sandbox::Paths{fs::canonical(state())});
}

// The fixture makes `.ssh` but no `.aws`, so the unreadable path is the one that cannot be
// resolved. A path to deny is therefore not skipped when absent: the whole policy fails, and the
// message names the path as it was given.
TEST_F(SandboxPolicyTest, AMissingPathFailsWithThePathAndTheSystemError) {
    auto const missing = home() / ".aws";
    auto const policy = SandboxPolicy::create(SandboxMode::ReadOnly, {project()}, {}, {missing}, true);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message,
              "sandbox path cannot be canonicalized: " + missing.string() + ": No such file or directory");
    EXPECT_EQ(policy.error().code, std::string(tavro::sandbox::kCanonicalize));
}

// Of three candidates, one does not exist, one is a folder and one is a regular file. Only the
// last is kept and the call still succeeds, unlike a root passed to `create`, where a missing path
// is an error.
TEST_F(SandboxPolicyTest, StateFilesKeepOnlyRegularFiles) {
    auto policy = must(SandboxPolicy::create(SandboxMode::ReadOnly, {project()}, {}, {}, true));
    auto const kept = must(SandboxPolicy::with_agent_state_files(
        std::move(policy), {home() / "missing.json", state(), home() / ".claude.json"}));
    EXPECT_EQ(kept.agent_state_files, tavro::sandbox::Paths{fs::canonical(home() / ".claude.json")});
}

// Comparing the whole string fixes the member order and the lack of spaces. It also shows that
// connect ports, readable roots, read-only paths, bound paths and the socket switch are left out
// when unset, while the process id of the encoding process is written last.
TEST_F(SandboxPolicyTest, EncodesCompactJsonInMemberOrder) {
    auto const policy = bounded();
    auto const json = must(tavro::base64_decode_to_string(must(tavro::sandbox::encode_policy(policy))));
    // Adds quotes but escapes nothing, so the comparison relies on temporary paths without
    // characters that JSON would escape.
    auto const quoted = [](fs::path const& path) { return "\"" + fs::canonical(path).string() + "\""; };
    EXPECT_EQ(json, "{\"mode\":\"workspace-write\",\"workspace_roots\":[" + quoted(project()) +
                        "],\"agent_state_roots\":[" + quoted(state()) + "],\"agent_state_files\":[" +
                        quoted(home() / ".claude.json") + "],\"deny_read\":[" + quoted(home() / ".ssh") +
                        "],\"network_enabled\":false,\"desktop_pid\":" + std::to_string(::getpid()) + "}");
}

// Compares whole policies with `==` instead of single members, once for each bounded mode.
TEST_F(SandboxPolicyTest, DecodingGivesBackTheEncodedPolicy) {
    for (auto mode : {SandboxMode::ReadOnly, SandboxMode::WorkspaceWrite}) {
        auto const policy = bounded(mode);
        EXPECT_EQ(must(tavro::sandbox::decode_policy(must(tavro::sandbox::encode_policy(policy)))), policy);
    }
}

// Ports are accepted here while the network switch is off, and are written right after it. 65535
// is the highest port and must survive the trip. Zero fits a 16-bit number, so the type cannot
// exclude it and a check has to; {4100, 0} shows that one bad port refuses the whole list.
TEST_F(SandboxPolicyTest, ConnectPortsFollowTheNetworkSwitchAndTravelBack) {
    auto policy = must(SandboxPolicy::with_connect_ports(bounded(), {4100, 65535}));
    auto const encoded = must(tavro::sandbox::encode_policy(policy));
    EXPECT_THAT(must(tavro::base64_decode_to_string(encoded)),
                testing::EndsWith(",\"network_enabled\":false,\"connect_ports\":[4100,65535],\"desktop_pid\":" +
                                  std::to_string(::getpid()) + "}"));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(encoded)), policy);

    auto const zero = SandboxPolicy::with_connect_ports(bounded(), {4100, 0});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().code, std::string(tavro::sandbox::kInvalidPort));
}

// Grows one policy step by step, so each new member is checked beside those already set. The order
// that results is network switch, connect ports, readable roots, read-only paths, bound paths,
// socket switch, process id. After each addition the policy must still equal its decoded form.
TEST_F(SandboxPolicyTest, ReadableRootsComeLastAndTravelBackCanonical) {
    auto policy = must(SandboxPolicy::with_connect_ports(bounded(), {4100}));
    // The trailing `.` makes the given path differ from the canonical one, so the next check would
    // fail if the path were stored as given.
    policy = must(SandboxPolicy::with_readable_roots(std::move(policy), {state() / "."}));
    EXPECT_EQ(policy.readable_roots, tavro::sandbox::Paths{fs::canonical(state())});
    auto const encoded = must(tavro::sandbox::encode_policy(policy));
    EXPECT_THAT(must(tavro::base64_decode_to_string(encoded)),
                testing::EndsWith(",\"connect_ports\":[4100],\"readable_roots\":[\"" + fs::canonical(state()).string() +
                                  "\"],\"desktop_pid\":" + std::to_string(::getpid()) + "}"));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(encoded)), policy);

    // Set directly on the member, since it is a plain flag with no path to resolve. The encoded
    // text above ended without it while it was false.
    policy.local_sockets = true;
    auto const with_sockets = must(tavro::sandbox::encode_policy(policy));
    EXPECT_THAT(must(tavro::base64_decode_to_string(with_sockets)),
                testing::EndsWith("\"],\"local_sockets\":true,\"desktop_pid\":" + std::to_string(::getpid()) + "}"));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(with_sockets)), policy);

    // A readable root that does not exist is an error, not an entry to drop, so this list follows
    // the rule for roots and not the one for state files.
    auto const missing = SandboxPolicy::with_readable_roots(bounded(), {m_data.root() / "gone"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, std::string(tavro::sandbox::kCanonicalize));

    // The held entries travel between the readable roots and the socket switch, canonical too.
    std::ofstream(state() / "config.toml") << "";
    policy = must(SandboxPolicy::with_read_only_paths(std::move(policy), {state() / "." / "config.toml"}));
    EXPECT_EQ(policy.read_only_paths, tavro::sandbox::Paths{fs::canonical(state() / "config.toml")});
    auto const with_held = must(tavro::base64_decode_to_string(must(tavro::sandbox::encode_policy(policy))));
    // The expected piece begins with the end of the list before and runs into the socket switch,
    // so it fixes both neighbours of the new member. A search for the member name alone would pass
    // wherever it stood.
    EXPECT_THAT(with_held,
                testing::HasSubstr("\"],\"read_only_paths\":[\"" + fs::canonical(state() / "config.toml").string() +
                                   "\"],\"local_sockets\":true"));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(must(tavro::sandbox::encode_policy(policy)))), policy);
    EXPECT_FALSE(SandboxPolicy::with_read_only_paths(bounded(), {state() / "gone.toml"}).has_value());

    // The bound folders follow the held entries, canonical too.
    policy = must(SandboxPolicy::with_bound_paths(std::move(policy), {state() / "."}));
    auto const with_bound = must(tavro::base64_decode_to_string(must(tavro::sandbox::encode_policy(policy))));
    // With the read-only paths already set, the leading `"],` closes that list, which places the
    // bound paths between it and the socket switch.
    EXPECT_THAT(with_bound, testing::HasSubstr("\"],\"bound_paths\":[\"" + fs::canonical(state()).string() +
                                               "\"],\"local_sockets\":true"));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(must(tavro::sandbox::encode_policy(policy)))), policy);
    EXPECT_FALSE(SandboxPolicy::with_bound_paths(bounded(), {state() / "gone"}).has_value());
}

// Linux file names are plain bytes, so the folder can be made and `create` accepts it. In UTF-8
// the byte E9 opens a three-byte sequence, and here the name ends right after it, so the path
// cannot be written as JSON text. The refusal therefore comes from encoding, not from building the
// policy.
TEST_F(SandboxPolicyTest, RefusesAPathThatIsNotUtf8) {
    auto const odd = m_data.root() / "caf\xE9";
    fs::create_directories(odd);
    auto const policy = must(SandboxPolicy::create(SandboxMode::ReadOnly, {odd}, {}, {}, true));
    auto const encoded = tavro::sandbox::encode_policy(policy);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_THAT(encoded.error().message, testing::StartsWith("sandbox policy serialization failed: "));
}

// One text the decoder must refuse. The label doubles as the test's name suffix, so it has to be
// unique and use only letters, digits and underscores.
struct PolicyDecodeCase {
    std::string_view label;
    std::string json;  // Base64-encoded before decoding unless `raw`
    bool raw = false;
    std::string_view contains;  // of the message after "sandbox policy decoding failed: "
};
void PrintTo(PolicyDecodeCase const& c, std::ostream* out) { *out << c.label; }

// The parameter comes in through `WithParamInterface` because the fixture already derives from
// `testing::Test`; adding `TestWithParam` would bring in that base a second time.
class SandboxPolicyDecodeError : public SandboxPolicyTest, public testing::WithParamInterface<PolicyDecodeCase> {};

std::string policy_base64_of(std::string_view json) { return tavro::base64_encode(json); }

// Rows marked `raw` go in unchanged and fail as Base64, while the others are encoded first, so
// they get past that step and fail on their JSON or its values. The prefix and code are the same
// for every row; `contains` tells the faults apart and is matched as a fragment, so the message
// may carry more around it.
TEST_P(SandboxPolicyDecodeError, IsADecodingError) {
    auto const& c = GetParam();
    auto const text = c.raw ? c.json : policy_base64_of(c.json);
    auto const decoded = tavro::sandbox::decode_policy(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message, testing::StartsWith("sandbox policy decoding failed: "));
    EXPECT_THAT(decoded.error().message, testing::HasSubstr(std::string(c.contains)));
    EXPECT_EQ(decoded.error().code, std::string(tavro::sandbox::kDecoding));
}

// "/" exists everywhere, so only the fault under test can fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, SandboxPolicyDecodeError,
    testing::Values(
        PolicyDecodeCase{"missing_deny_read",
                         R"({"mode":"read-only","workspace_roots":["/"],"network_enabled":true,"desktop_pid":1})",
                         false, "missing field `deny_read`"},
        PolicyDecodeCase{"repeated_member",
                         R"({"mode":"read-only","mode":"read-only","workspace_roots":["/"],"deny_read":[],)"
                         R"("network_enabled":true,"desktop_pid":1})",
                         false, "duplicate field `mode`"},
        PolicyDecodeCase{
            "trailing_text",
            R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,"desktop_pid":1} x)",
            false, "trailing characters"},
        PolicyDecodeCase{
            "second_form_of_full_access",
            R"({"mode":"danger-full-access","workspace_roots":[],"deny_read":[],"network_enabled":true,"desktop_pid":1})",
            false, "expected one of `read-only`, `workspace-write`, `full-access`"},
        PolicyDecodeCase{
            "wrong_type",
            R"({"mode":"read-only","workspace_roots":"/","deny_read":[],"network_enabled":true,"desktop_pid":1})",
            false, "invalid type"},
        PolicyDecodeCase{"port_zero",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":false,)"
                         R"("connect_ports":[80,0],"desktop_pid":1})",
                         false, "sandbox connect port must be between 1 and 65535: 0"},
        PolicyDecodeCase{"port_too_large",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":false,)"
                         R"("connect_ports":[65536],"desktop_pid":1})",
                         false, "expected u16"},
        PolicyDecodeCase{"repeated_ports",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":false,)"
                         R"("connect_ports":[80],"connect_ports":[81],"desktop_pid":1})",
                         false, "duplicate field `connect_ports`"},
        // The desktop the launcher keeps the agent from signalling: required, a process id.
        PolicyDecodeCase{"missing_desktop_pid",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true})", false,
                         "missing field `desktop_pid`"},
        PolicyDecodeCase{"desktop_pid_zero",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,)"
                         R"("desktop_pid":0})",
                         false, "desktop_pid is not a process id: 0"},
        PolicyDecodeCase{"desktop_pid_negative",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,)"
                         R"("desktop_pid":-1})",
                         false, "desktop_pid is not a process id: -1"},
        PolicyDecodeCase{"desktop_pid_too_large",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,)"
                         R"("desktop_pid":4194305})",
                         false, "desktop_pid is not a process id: 4194305"},
        PolicyDecodeCase{"desktop_pid_text",
                         R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,)"
                         R"("desktop_pid":"1"})",
                         false, "invalid type"},
        PolicyDecodeCase{"line_break", "eyJtb2RlIjoicmVhZC1vbmx5In0=\n", true, "Invalid"},
        PolicyDecodeCase{"missing_padding", "eyJtb2RlIjoicmVhZC1vbmx5In0", true, "Invalid"},
        PolicyDecodeCase{"spare_bits_set", "eyJ=", true, "Invalid last symbol"}),
    [](auto const& info) { return std::string(info.param.label); });

// The lists checked here may be absent and then read as empty, and an absent socket switch reads
// as false. `deny_read` is present because leaving it out is an error. The unknown member `x` is
// ignored.
TEST_F(SandboxPolicyTest, DecodingWithoutTheOptionalListsGivesThemEmpty) {
    auto const policy = must(tavro::sandbox::decode_policy(policy_base64_of(
        R"({"mode":"read-only","workspace_roots":["/"],"deny_read":[],"network_enabled":true,"desktop_pid":1,"x":1})")));
    EXPECT_TRUE(policy.agent_state_roots.empty());
    EXPECT_TRUE(policy.agent_state_files.empty());
    EXPECT_TRUE(policy.connect_ports.empty());
    EXPECT_FALSE(policy.local_sockets);
    EXPECT_TRUE(policy.network_enabled);
}

// An encoded policy is no proof that its paths still exist. The text is made once, while
// everything is in place, and the disk is then changed under it, so each decode has to look again.
TEST_F(SandboxPolicyTest, DecodingRevalidatesAgainstTheFileSystem) {
    auto const text = must(tavro::sandbox::encode_policy(bounded()));
    // A state file that became a folder, then one that vanished: dropped, not an error.
    fs::remove(home() / ".claude.json");
    fs::create_directory(home() / ".claude.json");
    EXPECT_TRUE(must(tavro::sandbox::decode_policy(text)).agent_state_files.empty());
    // `fs::remove` deletes a folder only when it is empty, which this one is.
    fs::remove(home() / ".claude.json");
    EXPECT_TRUE(must(tavro::sandbox::decode_policy(text)).agent_state_files.empty());
    // A vanished project folder is the constructor's own error, unwrapped.
    fs::remove_all(project());
    auto const gone = tavro::sandbox::decode_policy(text);
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone.error().message, testing::StartsWith("sandbox path cannot be canonicalized: "));
    // The code differs from the one for malformed text, so a caller can tell a path that has gone
    // from a policy that cannot be read.
    EXPECT_EQ(gone.error().code, std::string(tavro::sandbox::kCanonicalize));
}

// The first argument is the path and the second the folder that may hold it. A path counts as
// within itself, and the relation does not hold in reverse. `/home/u/.ssh2` begins with the
// characters of `/home/u/.ssh`, but its last component differs, so a plain prefix test would give
// the wrong answer.
TEST(SandboxPathWithin, ComparesWholeComponents) {
    using tavro::sandbox::path_is_within;
    EXPECT_TRUE(path_is_within("/home/u/.ssh", "/home/u/.ssh"));
    EXPECT_TRUE(path_is_within("/home/u/.ssh/keys", "/home/u/.ssh"));
    EXPECT_TRUE(path_is_within("/home/u/.ssh", "/"));
    EXPECT_FALSE(path_is_within("/home/u/.ssh2", "/home/u/.ssh"));
    EXPECT_FALSE(path_is_within("/home/u", "/home/u/.ssh"));
}

}  // namespace
