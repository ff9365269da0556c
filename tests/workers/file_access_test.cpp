// The file-access policy and its gate over temporary trees, with HOME at a temporary home and
// links into and out of the project; the page's approval answers come as real events.
#include "workers/file_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "shell/plugin_args.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "workers/file_tools.hpp"
#include "workers/folder_access.hpp"

namespace tavro::chat_model_worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Outcome = FileAccessDecision::Outcome;
using test::must;

// Builds a policy from the three settings the tests vary; the fourth member is fixed at true. The
// defaults describe a project whose reads are approved automatically and whose outside access
// asks.
orchestrator::EffectiveAgentPolicy policy_of(std::string sandbox, std::string approval = "on-request",
                                             bool auto_reads = true) {
    return {std::move(sandbox), std::move(approval), auto_reads, true};
}

// Creates missing parent folders first, because an ofstream does not. The temporary stream is
// closed at the end of its statement, so the text can be read as soon as the call returns.
void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives each test its own tree with two sibling folders, a project and an outside one, plus
// dotfiles in the temporary home. One link leads out of the project and one leads into it, so a
// path's spelling and its real place can disagree.
class FileAccessTest : public testing::Test {
protected:
    // The links come last because creating one needs its parent folder, and the writes above make
    // both parents. The notes folder stays empty, so tests can name files there that do not exist
    // yet.
    void SetUp() override {
        fs::create_directories(project / "notes");
        write_text(project / "src" / "main.c", "int main;");
        write_text(outside / "data" / "a" / "x.txt", "x");
        write_text(outside / "data" / "a" / "y.txt", "y");
        write_text(home.home() / ".bashrc", "alias");
        write_text(home.home() / ".ssh" / "config", "Host *");
        fs::create_symlink(outside / "data", project / "out-link");
        fs::create_symlink(project / "src", outside / "in-link");
    }
    FileAccessPolicy make(orchestrator::EffectiveAgentPolicy policy, std::optional<std::string> folder) {
        return must(FileAccessPolicy::create(std::move(policy), folder));
    }
    // Builds a new policy on each call, so a test can change the tree between two evaluations
    // without carrying anything over from the first.
    FileAccessPolicy workspace() { return make(policy_of("workspace-write"), project.string()); }

    test::TempAppData home;
    // Only the root is made canonical, since canonical() throws on a path that does not exist and
    // the project folder is made later in SetUp. Without it, expected paths would differ from
    // resolved ones wherever the temporary folder is itself reached through a link. Both paths
    // read `home`, so it must stay declared before them.
    fs::path const project = fs::canonical(home.root()) / "project";
    fs::path const outside = fs::canonical(home.root()) / "elsewhere";
};

// The file exists and resolves to a place inside the project, where a read would be allowed. The
// refusal therefore comes from the \"..\" component alone, whatever the path would lead to.
TEST_F(FileAccessTest, ParentTraversalIsRefusedBeforeResolving) {
    write_text(project / "secrets.txt", "s");
    auto decision = workspace().evaluate("src/../secrets.txt", FileAccessKind::Read);
    EXPECT_EQ(decision.outcome, Outcome::Deny);
    EXPECT_EQ(decision.message, "File access denied: parent traversal is not allowed.");
}

// Text and target disagree in both directions. out-link/a/x.txt looks like a project file but lies
// in elsewhere/data/a, so it asks; in-link/main.c looks external but is project/src/main.c, so
// even a write is allowed. The scope folder is the parent of the resolved file, not of the link.
TEST_F(FileAccessTest, LinksAreJudgedWhereTheyLead) {
    auto out = workspace().evaluate("out-link/a/x.txt", FileAccessKind::Read);
    EXPECT_EQ(out.outcome, Outcome::RequireApproval);
    EXPECT_EQ(out.target.path, outside / "data" / "a" / "x.txt");
    EXPECT_EQ(out.target.scope_dir, outside / "data" / "a");
    auto in = workspace().evaluate((outside / "in-link" / "main.c").string(), FileAccessKind::Write);
    EXPECT_EQ(in.outcome, Outcome::Allow);
    EXPECT_EQ(in.target.path, project / "src" / "main.c");
}

// Only notes exists, so it is resolved and the missing rest, new/file.md, is appended to it. The
// scope folder is the file's parent even though that folder is missing too.
TEST_F(FileAccessTest, MissingNamesAreResolvedThroughTheNearestAncestor) {
    auto decision = workspace().evaluate("notes/new/file.md", FileAccessKind::Write);
    ASSERT_EQ(decision.outcome, Outcome::Allow) << decision.message;
    EXPECT_EQ(decision.target.path, project / "notes" / "new" / "file.md");
    EXPECT_EQ(decision.target.scope_dir, project / "notes" / "new");
    // A dangling link would be followed by the write that creates it.
    fs::create_symlink(outside / "not-yet", project / "dangling");
    EXPECT_EQ(workspace().evaluate("dangling", FileAccessKind::Write).message,
              "File access denied: path could not be resolved.");
}

// project2 begins with the same characters as project, so a comparison of text prefixes would
// count it as inside. In the same way /a/bc is not within /a/b, while a trailing slash on the base
// changes nothing.
TEST_F(FileAccessTest, ContainmentIsByComponentsNotText) {
    fs::create_directories(home.root() / "project2");
    auto decision = workspace().evaluate((home.root() / "project2" / "f").string(), FileAccessKind::Write);
    EXPECT_EQ(decision.outcome, Outcome::RequireApproval);
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b/"));
    EXPECT_FALSE(path_within("/a/bc", "/a/b"));
    auto const base = fs::path("/home/u");
    // The protected folder itself counts as well as what lies under it. The component must match
    // whole and in the same case, so Desktop2 and desktop belong to no key.
    EXPECT_EQ(protected_folder_for_path("/home/u/Desktop", base), FolderAccessKey::Desktop);
    EXPECT_EQ(protected_folder_for_path("/home/u/Downloads/x", base), FolderAccessKey::Downloads);
    EXPECT_EQ(protected_folder_for_path("/home/u/Desktop2/x", base), std::nullopt);
    EXPECT_EQ(protected_folder_for_path("/home/u/desktop", base), std::nullopt);
    EXPECT_EQ(check_for_targets(FolderAccessKey::Documents).status, FolderAccessStatus::Unsupported);
}

// One row of the table below. The message is compared for every outcome, so an empty string means
// that the decision must carry no text, as for Allow and RequireApproval.
struct DecisionCase {
    char const* label;
    char const* sandbox;
    char const* approval;
    bool auto_reads;
    bool with_project;
    char const* path;  // "~/" and relative paths as the model writes them
    FileAccessKind kind;
    Outcome outcome;
    char const* message;
};

// Takes the tree from the fixture and the row from the parameter interface, so each row runs as a
// test of its own on a fresh tree.
class FileAccessDecisions : public FileAccessTest, public testing::WithParamInterface<DecisionCase> {};

// Without a project the policy gets no folder at all, rather than an empty one. The first
// expectation prints the decision's message, which tells which rule answered when the outcome is
// wrong.
TEST_P(FileAccessDecisions, FollowTheOrderOfTheRules) {
    auto const& c = GetParam();
    auto policy = make(policy_of(c.sandbox, c.approval, c.auto_reads),
                       c.with_project ? std::optional<std::string>(project.string()) : std::nullopt);
    auto decision = policy.evaluate(c.path, c.kind);
    EXPECT_EQ(decision.outcome, c.outcome) << decision.message;
    EXPECT_EQ(decision.message, c.message);
}

// The rows pin down which rule wins. Full access allows even with approval set to never and no
// project; read-only refuses a write inside the project although approval is on-request; never
// refuses an outside read that on-request would ask about. The label becomes part of the test's
// name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileAccessDecisions,
    testing::Values(
        DecisionCase{"FullAccessReadsSsh", "full-access", "never", false, false, "~/.ssh/config", FileAccessKind::Read,
                     Outcome::Allow, ""},
        DecisionCase{"DangerFullAccessWritesAnywhere", "danger-full-access", "never", false, false, "~/.bashrc",
                     FileAccessKind::Write, Outcome::Allow, ""},
        DecisionCase{"ReadOnlyRefusesAWriteInside", "read-only", "on-request", true, true, "notes/a.md",
                     FileAccessKind::Write, Outcome::Deny, "File write denied: Agent Sandbox Mode is Read Only."},
        DecisionCase{"ReadOnlyReadFollowsAutoApprove", "read-only", "on-request", true, true, "src/main.c",
                     FileAccessKind::Read, Outcome::Allow, ""},
        DecisionCase{"ReadOnlyReadWithoutAutoApproveAsks", "read-only", "on-request", false, true, "src/main.c",
                     FileAccessKind::Read, Outcome::RequireApproval, ""},
        DecisionCase{"OtherApprovalPolicyRefusesOutside", "workspace-write", "never", true, true, "~/notes.txt",
                     FileAccessKind::Read, Outcome::Deny,
                     "File access denied by the current project scope. Select Full Access or use an approval-enabled "
                     "policy for external files."},
        DecisionCase{"UntrustedAsksOutside", "workspace-write", "untrusted", true, true, "~/notes.txt",
                     FileAccessKind::Write, Outcome::RequireApproval, ""},
        DecisionCase{"SensitiveNameAnyCase", "workspace-write", "on-request", true, true, "~/.BASHRC",
                     FileAccessKind::Read, Outcome::RequireApproval, ""},
        DecisionCase{"RelativeWithoutProject", "workspace-write", "on-request", true, false, "notes/a.md",
                     FileAccessKind::Read, Outcome::Deny,
                     "File access denied: choose a project folder before using a relative path."},
        DecisionCase{"EmptyPath", "workspace-write", "on-request", true, true, "", FileAccessKind::Read, Outcome::Deny,
                     "File access denied: invalid path."}),
    [](testing::TestParamInfo<DecisionCase> const& info) { return info.param.label; });

// Of these places the fixture creates only .ssh/config, so the verdict rests on the path and not
// on a file being there. dir/.Zshrc shows that a shell file counts in any folder under home and in
// any case, while .sshx shows that a component must match whole.
TEST_F(FileAccessTest, SensitivePlacesAreFoundUnderTheHomeFolder) {
    auto const at_home = fs::canonical(home.home());
    for (auto const* place : {".ssh/config", ".gnupg/x", ".config/autostart/a.desktop", ".config/systemd/user/s",
                              ".local/share/keyrings/login.keyring", ".pam_environment", ".xprofile", "dir/.Zshrc"})
        EXPECT_TRUE(is_sensitive_path(at_home / place, at_home)) << place;
    for (auto const* place : {"notes.txt", ".sshx/config", ".config/other", ".local/share/other"})
        EXPECT_FALSE(is_sensitive_path(at_home / place, at_home)) << place;
    // With no home folder to measure from, even .ssh is not reported as sensitive.
    EXPECT_FALSE(is_sensitive_path(at_home / ".ssh", std::nullopt));
}

// Three forms of the setting: only spaces means no project, a folder that does not exist makes
// create() fail, and a leading tilde is expanded before the root is resolved.
TEST_F(FileAccessTest, ProjectFolderForms) {
    auto blank = must(FileAccessPolicy::create(policy_of("workspace-write"), std::string("   ")));
    EXPECT_FALSE(blank.project_root());
    auto missing = FileAccessPolicy::create(policy_of("workspace-write"), (home.root() / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The selected project folder is unavailable.");
    fs::create_directories(home.home() / "work");
    auto tilde = must(FileAccessPolicy::create(policy_of("workspace-write"), std::string("~/work")));
    EXPECT_EQ(tilde.project_root(), fs::canonical(home.home() / "work"));
}

// ---- the gate, with the page's answers as events ----

class FileGateTest : public FileAccessTest {
protected:
    // The base tree must exist first, since the policies are created from it. The listener records
    // each request before it answers, so a test can count prompts even when nobody replies; an
    // empty `answer` leaves the request open.
    void SetUp() override {
        FileAccessTest::SetUp();
        services.events = &events;
        services.blocking = runtime->blocking_executor();
        services.timers = &timers;
        answering = events.listen(std::string(kFileApprovalRequestEvent), [this](json const& request) {
            requests.push_back(request);
            if (answer) answer(request);
        });
    }
    // Hands over the result of create() unopened, so a failed policy reaches the gate and surfaces
    // later as a tool result. The id c1 is the one expected back in the request's conversationId.
    FileToolGate gate(orchestrator::EffectiveAgentPolicy policy, std::optional<std::string> folder) {
        return FileToolGate(services, FileAccessPolicy::create(std::move(policy), folder), "c1");
    }
    // Blocks the test's thread until the tool is done, so an approval has to come from the
    // listener. Tests that must move the clock during the wait spawn the coroutine themselves.
    ToolExecutionResult call(FileToolGate& gate, std::string name, json arguments) {
        return boost::asio::co_spawn(runtime->executor(),
                                     gate.execute_model_file_tool(std::move(name), arguments.dump()),
                                     boost::asio::use_future)
            .get();
    }
    // Replaces the current answer and echoes the approvalId of the request, without which the
    // reply would match no waiting call. The decision is captured by copy because the callback
    // outlives this function.
    void answer_with(std::string decision) {
        answer = [this, decision](json const& request) {
            (void)events.emit(kFileApprovalResponseEvent, json{{"id", request["approvalId"]}, {"decision", decision}});
        };
    }

    test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{2, 2}));
    // The approval wait runs on these timers, which the tests move with advance(), so the
    // five-minute limit can be checked without real waiting.
    ManualTimers timers;
    FileToolServices services;
    std::function<void(json const&)> answer;
    std::vector<json> requests;
    // Declared last and so destroyed first, before `requests` and `answer`, which its callback
    // uses through `this`.
    EventSubscription answering;
};

// The call names out-link, but the request shows the file it leads to, so the user decides about
// the real place. The id's 41 characters are the 5 of \"file-\" and 36 more. The later write
// reports the absolute path although it was given a relative one.
TEST_F(FileGateTest, ApprovedCallRunsOnTheResolvedPath) {
    answer_with("approve_once");
    auto g = gate(policy_of("workspace-write"), project.string());
    auto result = call(g, "read_file", {{"path", "out-link/a/x.txt"}});
    EXPECT_EQ(result, (ToolExecutionResult{"x", false}));
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_TRUE(request["approvalId"].get<std::string>().starts_with("file-"));
    EXPECT_EQ(request["approvalId"].get<std::string>().size(), 41u);
    EXPECT_EQ(request["conversationId"], "c1");
    EXPECT_EQ(request["operation"], "read");
    EXPECT_EQ(request["path"], (outside / "data" / "a" / "x.txt").string());
    EXPECT_EQ(request["canTrustDirectory"], true);
    auto written = call(g, "write_file", {{"path", "notes/n.md"}, {"content", "hello"}});
    EXPECT_EQ(written,
              (ToolExecutionResult{"Successfully wrote file: " + (project / "notes" / "n.md").string(), false}));
    EXPECT_EQ(requests.size(), 1u) << "a write inside the project asks nobody";
}

// The home folder is the project here and reads are approved automatically, so only the sensitive
// name makes the gate ask. An answer of trust_directory is refused when the request did not offer
// it. No .BASHRC was written, and the denial text, not a read error, shows that no read was tried.
TEST_F(FileGateTest, SensitiveFileCannotBeTrustedAsAFolder) {
    answer_with("trust_directory");
    auto g = gate(policy_of("workspace-write", "on-request", true), home.home().string());
    auto result = call(g, "read_file", {{"path", "~/.BASHRC"}});
    EXPECT_EQ(result, (ToolExecutionResult{"File access denied or approval timed out.", true}));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["canTrustDirectory"], false);
}

// Any prompt would be approved here, so a gate that asked would go on to write or read. The empty
// request list and the absent file show that a Deny from the policy ends the call at once.
TEST_F(FileGateTest, ReadOnlyWriteAndClosedPolicyRefuseWithoutAsking) {
    answer_with("approve_once");
    auto read_only = gate(policy_of("read-only"), project.string());
    EXPECT_EQ(call(read_only, "write_file", {{"path", "notes/a.md"}, {"content", "x"}}).content,
              "File write denied: Agent Sandbox Mode is Read Only.");
    auto closed = gate(policy_of("workspace-write", "never"), project.string());
    EXPECT_TRUE(call(closed, "read_file", {{"path", (outside / "data" / "a" / "x.txt").string()}})
                    .content.starts_with("File access denied by the current project scope."));
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(fs::exists(project / "notes" / "a.md"));
}

// Trusting the folder of x.txt also admits y.txt beside it without a second prompt. The trust
// covers reading only: the write of z.txt raises request number two, and the denial is its answer.
TEST_F(FileGateTest, TrustedFolderCoversLaterReadsThereButNotWrites) {
    answer_with("trust_directory");
    auto g = gate(policy_of("workspace-write"), project.string());
    auto const folder = outside / "data" / "a";
    EXPECT_EQ(call(g, "read_file", {{"path", (folder / "x.txt").string()}}).content, "x");
    answer = nullptr;  // from here on nobody answers: a prompt would wait
    EXPECT_EQ(call(g, "read_file", {{"path", (folder / "y.txt").string()}}).content, "y");
    EXPECT_EQ(requests.size(), 1u);
    answer_with("deny");
    EXPECT_EQ(call(g, "write_file", {{"path", (folder / "z.txt").string()}, {"content", "z"}}).content,
              "File access denied or approval timed out.");
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["operation"], "write");
}

// The limit is 300 seconds: after 299 the call is still pending, and one more second ends it as a
// refusal. The answer sent afterwards finds no waiting call, and emitting it still succeeds.
TEST_F(FileGateTest, NoAnswerInTimeRefusesAndALateAnswerIsIgnored) {
    auto g = gate(policy_of("workspace-write"), project.string());
    auto pending = boost::asio::co_spawn(
        runtime->executor(),
        g.execute_model_file_tool("read_file", json{{"path", (outside / "data" / "a" / "x.txt").string()}}.dump()),
        boost::asio::use_future);
    ASSERT_TRUE(events.wait_for(std::string(kFileApprovalRequestEvent)));
    // The request event can arrive before the coroutine sleeps on the timers, and time advanced
    // too early would not count towards its wait. The loop gives it about ten seconds to get
    // there.
    for (int spins = 0; spins < 10'000 && timers.sleeper_count() == 0; ++spins)
        std::this_thread::sleep_for(1ms);
    timers.advance(299s);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    timers.advance(1s);
    EXPECT_EQ(pending.get().content, "File access denied or approval timed out.");
    auto const id = requests.at(0)["approvalId"];
    EXPECT_TRUE(events.emit(kFileApprovalResponseEvent, json{{"id", id}, {"decision", "approve_once"}}));
}

// The bad answers lack an id or a decision, name another request, carry a number as decision, give
// a one-element array, or are no JSON. Had one been taken as a refusal, the call would return the
// denial text. The last answer is valid: an array holding the id and then the decision.
TEST_F(FileGateTest, InvalidAnswersAreIgnored) {
    answer = [this](json const& request) {
        auto const id = request["approvalId"];
        for (auto const& bad : {json{{"decision", "approve_once"}}, json{{"id", id}},
                                json{{"id", "file-other"}, {"decision", "approve_once"}},
                                json{{"id", id}, {"decision", 1}}, json::array({id}), json("not json")})
            (void)events.emit(kFileApprovalResponseEvent, bad);
        (void)events.emit(kFileApprovalResponseEvent, json::array({id, "approve_once"}));
    };
    auto g = gate(policy_of("workspace-write"), project.string());
    EXPECT_EQ(call(g, "read_file", {{"path", (outside / "data" / "a" / "x.txt").string()}}).content, "x");
}

// The answers are built as text because a json object cannot hold the same member twice. A reader
// that keeps the last member would see approve_once in the first and the right id in the second,
// and so would approve both.
TEST_F(FileGateTest, RepeatedMembersMakeAnAnswerInvalidAndTheWaitGoesOn) {
    std::vector<std::string> refused_by_the_shell;
    answer = [&](json const& request) {
        auto const id = request["approvalId"].get<std::string>();
        auto const twice = R"({"id":")" + id + R"(","decision":"deny","decision":"approve_once"})";
        auto const id_twice = R"({"id":"file-other","id":")" + id + R"(","decision":"approve_once"})";
        // The text form is read strictly here.
        (void)events.emit(kFileApprovalResponseEvent, json(twice));
        (void)events.emit(kFileApprovalResponseEvent, json(id_twice));
        // The object form as the page emits it: the shell's reading of the call's arguments would
        // keep only the last member, so it refuses the call and no event is sent.
        auto const call = R"({"event":"file-access-approval-response","payload":)" + twice + "}";
        // The payload is parsed from the text of the whole call, so the repeated member must be
        // caught at this step; a parsed payload would no longer show it.
        auto args = shell::read_plugin_args("plugin:event|emit", call);
        if (args)
            (void)events.emit(kFileApprovalResponseEvent, (*args)["payload"]);
        else
            refused_by_the_shell.push_back(args.error().message);
    };
    auto g = gate(policy_of("workspace-write"), project.string());
    auto pending = boost::asio::co_spawn(
        runtime->executor(),
        g.execute_model_file_tool("read_file", json{{"path", (outside / "data" / "a" / "x.txt").string()}}.dump()),
        boost::asio::use_future);
    ASSERT_TRUE(events.wait_for(std::string(kFileApprovalRequestEvent)));
    for (int spins = 0; spins < 10'000 && timers.sleeper_count() == 0; ++spins)
        std::this_thread::sleep_for(1ms);
    // Stopping one second short of the limit separates the two outcomes: a call already finished
    // would mean that one of the answers had been accepted, as approval or as refusal.
    timers.advance(299s);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "no answer was taken";
    timers.advance(1s);
    EXPECT_EQ(pending.get().content, "File access denied or approval timed out.");
    EXPECT_EQ(refused_by_the_shell,
              std::vector<std::string>{"invalid args `payload` for command plugin:event|emit: duplicate field "
                                       "`decision`"});
}

// The json constructor makes a string value that contains the object's text and does not parse it,
// so the receiver has to parse the payload itself.
TEST_F(FileGateTest, AnswerAsTextIsTakenOnce) {
    answer = [this](json const& request) {
        auto const id = request["approvalId"].get<std::string>();
        (void)events.emit(kFileApprovalResponseEvent, json(R"({"id":")" + id + R"(","decision":"approve_once"})"));
    };
    auto g = gate(policy_of("workspace-write"), project.string());
    EXPECT_EQ(call(g, "read_file", {{"path", (outside / "data" / "a" / "x.txt").string()}}).content, "x");
}

// Full access does not get round a failed project folder. /tmp would normally make path_exists
// answer true, so the same error from all three tools shows that none of them ran.
TEST_F(FileGateTest, UnavailableProjectFolderAnswersEveryFileTool) {
    auto g = gate(policy_of("full-access"), (home.root() / "gone").string());
    for (auto const* tool : {"read_file", "write_file", "path_exists"})
        EXPECT_EQ(call(g, tool, {{"path", "/tmp"}}),
                  (ToolExecutionResult{"The selected project folder is unavailable.", true}));
}

// The tool name is judged first: delete_file has a path and is still unsupported. A path of the
// wrong type counts as missing, just like an absent one.
TEST_F(FileGateTest, BadArgumentsComeBackAsToolErrors) {
    auto g = gate(policy_of("workspace-write"), project.string());
    EXPECT_EQ(call(g, "delete_file", {{"path", "x"}}).content, "Unsupported file operation");
    EXPECT_EQ(call(g, "read_file", json::object()).content, "Missing required parameter: path");
    EXPECT_EQ(call(g, "read_file", {{"path", 7}}).content, "Missing required parameter: path");
    // Spawned by hand because call() serializes a json value and could not send broken text.
    auto parsed = boost::asio::co_spawn(runtime->executor(), g.execute_model_file_tool("read_file", "{nope"),
                                        boost::asio::use_future)
                      .get();
    EXPECT_TRUE(parsed.is_error);
    EXPECT_TRUE(parsed.content.starts_with("Failed to parse tool arguments: ")) << parsed.content;
}

}  // namespace
}  // namespace tavro::chat_model_worker
