// The gate and the dispatching commands as the page pairs them: `authorize_tool_operation` with the
// page's context and the tool call's arguments, then the dispatch with the handle it answered. Real
// children, the gate's real store and the system keyring of scripts/with-secret-service, so a
// binding the gate computes differently from its dispatcher refuses a run that should go, and one
// that matches lets through only what was approved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/git_guard.hpp"
#include "core/thread_job.hpp"
#include "mcp/mcp_test_support.hpp"
#include "mcp/servers.hpp"
#include "shell_exec/covered_git.hpp"
#include "shell_exec/shell_exec_fixture.hpp"

namespace tavro {
namespace {

using nlohmann::json;
using shell_exec_test::kProfile;
using shell_exec_test::kRefused;
using shell_exec_test::write_text;

// The gate calls, the leases and the registered approvals use this constant, while run_skill and
// the streaming and MCP calls spell the same value as the literal "c1". The two must stay equal,
// or a handle would be issued for one conversation and presented in another.
constexpr char const* kConversation = "c1";

// A test here usually takes out a lease with grant, asks the gate through skill_decision or
// authorize, turns the answer into a handle with handle_of or approved_handle, and hands that to
// the dispatching command. The arguments given to the gate and those given to the command are
// separate parameters, so a test can make them agree or differ by one field.
class GatePairing : public shell_exec_test::ShellExecFixture {
protected:
    // The keyring check comes before the base set-up, so nothing touches a real keyring when the
    // script is not in use. GTEST_SKIP returns from this function only, which is why a derived
    // SetUp has to ask IsSkipped() itself.
    void SetUp() override {
        if (!use_system_keyring()) GTEST_SKIP() << "run under scripts/with-secret-service to use a throw-away keyring";
        ShellExecFixture::SetUp();
        // A failed ASSERT inside the base SetUp ends only that function, so without this line the
        // set-up would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(states.put(servers));
        skill_dir = make_skill(user_skills(), "demo");
        // The script reports its folder, which of the two key variables are set and the value of
        // A, without printing a key. `${X:+word}` gives the word only for a set, non-empty X, so a
        // keyed run with A=1 prints "key:tavroapi A=1". `${A-unset}` tells a missing A from an
        // empty one, which would print "A=".
        write_text(skill_dir / "run.sh",
                   "echo \"in $(pwd) key:${TAVRO_API_KEY:+tavro}${API_KEY:+api} A=${A-unset}\"\n");
        store_key("sk-paired-key");
    }
    void TearDown() override {
        // googletest calls TearDown even after a skipped or failed SetUp, so this must work when
        // no server was ever connected. The kill comes before the wait, so that a server still
        // alive from the MCP test is not left running while the twenty seconds count down.
        servers->kill_all();
        EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(20)));
    }

    json authorize(std::string const& route, std::string const& publisher, std::string const& tool, json context,
                   json call_args) {
        // `context` is what the page says about the operation and `callArgs` is what the tool call
        // itself carries. They are passed on unchanged and not compared here, which lets a test
        // send a context that contradicts the arguments.
        auto answer = caller.call("authorize_tool_operation", json{{"profileId", kProfile},
                                                                   {"route", route},
                                                                   {"publisherSlug", publisher},
                                                                   {"toolName", tool},
                                                                   {"conversationId", kConversation},
                                                                   {"context", context},
                                                                   {"callArgs", call_args}});
        return result(answer);
    }
    void grant(json predicates) {
        // Leases add up within the conversation: a test may grant a shell rule and then a skill
        // rule, and still expects both kinds of run to be allowed. The ASSERT below leaves only
        // this helper, so after a failed grant the test goes on and its decisions come back as
        // something other than "allow".
        auto answer = caller.call("grant_capability_lease", json{{"conversationId", kConversation},
                                                                 {"label", "Task lease"},
                                                                 {"durationSecs", 3600},
                                                                 {"predicates", predicates},
                                                                 {"budgets", json::object()}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
    }
    // What the page's skill route sends the gate: the joined argv as the command, no cwd.
    json skill_decision(json const& call_args) {
        std::string command;
        // The words are joined with single blanks and no quoting, so {"sh", "run.sh"} becomes "sh
        // run.sh" and a word holding a blank could not be told from two words. The exact words
        // still reach the gate in call_args.
        for (auto const& word : call_args["argv"])
            command += (command.empty() ? "" : " ") + word.get<std::string>();
        return authorize("skill", "tavro", "run_skill_script", json{{"command", command}, {"cwd", nullptr}}, call_args);
    }
    json skill_args(std::filesystem::path const& cwd, json env = json::object()) {
        // nlohmann::json makes an object of a braced list only if each element is itself a pair
        // starting with a string. So {"sh", "run.sh"} stays an array, while an env written {{"A",
        // "1"}} becomes the object {"A": "1"}. Tests that need another command overwrite "argv" in
        // the result.
        return json{{"skill_slug", "demo"}, {"cwd", cwd.string()}, {"argv", {"sh", "run.sh"}}, {"env", env}};
    }
    // The page's run_skill_script call for those arguments.
    CommandAnswer run_skill(json const& call_args, std::string const& handle) {
        // The gate was given the tool call's snake_case names and the command takes camelCase
        // ones, so skill_slug is renamed here. The values are copied as they are, since a binding
        // over them has to come out the same on both sides.
        return caller.call("run_skill_script", json{{"skillSlug", call_args["skill_slug"]},
                                                    {"cwd", call_args["cwd"]},
                                                    {"argv", call_args["argv"]},
                                                    {"env", call_args["env"]},
                                                    {"profileId", kProfile},
                                                    {"authHandle", handle},
                                                    {"conversationId", "c1"}});
    }
    std::string handle_of(json const& decision) {
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. If the
        // decision is not "allow", the test is marked failed and still dispatches with whatever
        // handle there is, possibly an empty one.
        EXPECT_EQ(decision["decision"], "allow") << decision;
        return decision.value("handle", std::string());
    }
    // "Approve once" on the prompt: the continuation the page registers, approved.
    std::string approved_handle(json const& decision) {
        EXPECT_EQ(decision["decision"], "prompt") << decision;
        // Class, description, destructiveness and binding are taken from the gate's own decision,
        // so the approval is for exactly the operation it asked about. The command text is fixed:
        // the traced bash runs are approved through here as "sh run.sh" too and still go, so it is
        // not this text that ties the handle to the run.
        json const requested{{"route", "skill"},
                             {"publisherSlug", "tavro"},
                             {"toolName", "run_skill_script"},
                             {"operationClass", decision["operationClass"]},
                             {"description", decision["description"]},
                             {"isDestructive", decision["isDestructive"]},
                             {"command", "sh run.sh"},
                             {"binding", decision.value("binding", std::string())}};
        auto registered =
            result(caller.call("register_approval_continuation",
                               json{{"conversationId", kConversation}, {"requested", requested}, {"ttlSecs", 600}}));
        // Resolving needs both the id and the resume token that registering returned. Approval
        // then yields the dispatch handle, and an answer without one becomes an empty string
        // instead of an exception.
        auto resolved =
            result(caller.call("resolve_approval_continuation", json{{"approvalId", registered["approvalId"]},
                                                                     {"resumeToken", registered["resumeToken"]},
                                                                     {"decision", "approve"}}));
        return resolved.value("dispatchHandle", std::string());
    }

    // Created with the fixture and not in SetUp, because TearDown calls kill_all on it even when
    // SetUp stopped before registering it.
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>(mcp::test_support::short_limits());
    std::filesystem::path skill_dir;
};

TEST_F(GatePairing, AnApprovedSkillRunGoesOnlyInItsOwnFolderWithItsOwnEnv) {
    // The braces nest to an array holding one rule object, {"program": "sh", "skillSlug": "demo"}.
    // The rule names no folder, which is why the copied skill further down is still allowed by the
    // gate and has to be stopped by the command.
    grant(json{{"commandRules", {{{"program", "sh"}, {"skillSlug", "demo"}}}}});

    auto const args = skill_args(skill_dir, {{"A", "1"}});
    auto ran = run_skill(args, handle_of(skill_decision(args)));
    EXPECT_EQ(result(ran)["stdout"], "in " + skill_dir.string() + " key:tavroapi A=1\n");

    // The model's copy of the skill, approved all the same (the lease covers the program).
    auto const copy = home.root() / "tmp" / "demo";
    write_text(copy / "SKILL.md", "# demo\n");
    write_text(copy / "run.sh", "echo copied\n");
    auto const copied = skill_args(copy);
    // Kept in a variable because it is presented twice. The first attempt gets as far as the
    // folder check and fails there; the second gets the general refusal instead, which shows that
    // a run that never started still used up its handle.
    auto const copy_handle = handle_of(skill_decision(copied));
    EXPECT_EQ(run_skill(copied, copy_handle).json,
              json("skill cwd must be the runtime directory for 'demo', got '" + copy.string() + "'").dump());
    EXPECT_EQ(run_skill(copied, copy_handle).json, json(kRefused).dump()) << "the handle is spent";

    // Another env than the one approved.
    auto const approved_env = skill_args(skill_dir, {{"A", "1"}});
    // The handle is issued for A=1 and presented with A=2, with slug, folder and argv unchanged,
    // so the environment alone causes the refusal.
    auto const env_handle = handle_of(skill_decision(approved_env));
    EXPECT_EQ(run_skill(skill_args(skill_dir, {{"A", "2"}}), env_handle).json, json(kRefused).dump());
    // A refused env name, approved: the handle is spent, then the refusal.
    auto const path_env = skill_args(skill_dir, {{"PATH", (home.root() / "tmp").string()}});
    // Here the sent env equals the approved one, so the handle matches and the message names the
    // variable instead of being the general refusal.
    EXPECT_EQ(run_skill(path_env, handle_of(skill_decision(path_env))).json,
              json("env may not set PATH: it makes the program load code the approval did not cover").dump());
}

TEST_F(GatePairing, APromptApprovedOnceStillRunsOnlyInAKnownSkillsFolder) {
    // The folder has the right name and a SKILL.md but does not lie under the user's skills. No
    // lease is granted in this test, so the gate prompts, and the user's approval does not replace
    // the command's own folder check.
    auto const outside = home.root() / "outside" / "demo";
    write_text(outside / "SKILL.md", "# demo\n");
    write_text(outside / "run.sh", "echo outside\n");
    auto const args = skill_args(outside);
    auto const handle = approved_handle(skill_decision(args));
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(run_skill(args, handle).json,
              json("skill cwd must be the runtime directory for 'demo', got '" + outside.string() + "'").dump());

    // The counterpart to the refusal above: the same prompt and approval, with only the folder
    // changed, lets the run through with the key. No env is sent, hence "A=unset".
    auto const own = skill_args(skill_dir);
    auto const own_handle = approved_handle(skill_decision(own));
    EXPECT_EQ(result(run_skill(own, own_handle))["stdout"], "in " + skill_dir.string() + " key:tavroapi A=unset\n");
}

TEST_F(GatePairing, ASkillGrantCoversThatSkillsRunsByTheirArgvOnly) {
    grant(json{{"commandRules", {{{"program", "sh"}, {"skillSlug", "demo"}}}}});
    // A real second skill with its own folder, so that slug and cwd agree in the request below and
    // the only thing wrong with it is that the lease names "demo".
    auto const other = make_skill(user_skills(), "other");
    auto const args = skill_args(skill_dir);
    EXPECT_EQ(skill_decision(args)["decision"], "allow");

    auto other_args = args;
    other_args["skill_slug"] = "other";
    other_args["cwd"] = other.string();
    EXPECT_EQ(skill_decision(other_args)["decision"], "prompt");

    // The page's context says "sh", the run is curl: the run is what is matched.
    auto curl = args;
    curl["argv"] = {"curl", "-d", "x", "http://127.0.0.1:9/"};
    EXPECT_EQ(authorize("skill", "tavro", "run_skill_script", json{{"command", "sh run.sh"}}, curl)["decision"],
              "prompt");
    // The reverse of the case above: the context claims curl while argv is still {"sh", "run.sh"},
    // and the lease applies. Together the two show that the context's command neither widens nor
    // narrows a skill grant.
    EXPECT_EQ(authorize("skill", "tavro", "run_skill_script", json{{"command", "curl"}}, args)["decision"], "allow");

    // A shell line of the same program is no run of the skill.
    EXPECT_EQ(
        authorize("shell", "tavro", "execute_command", json{{"command", "sh run.sh"}}, json::object())["decision"],
        "prompt");
}

TEST_F(GatePairing, AGrantedProgramGetsTheKeyOnlyForAScriptOfTheSkillsOwnFolder) {
    grant(json{{"commandRules",
                {{{"program", "sh"}, {"skillSlug", "demo"}}, {{"program", "python3"}, {"skillSlug", "demo"}}}}});
    // Both scripts print just the names of the key variables they can see. "key:" followed by
    // nothing therefore means that the script did run, but without the key.
    std::string const show_key = "echo \"key:${TAVRO_API_KEY:+tavro}${API_KEY:+api}\"\n";
    std::string const py_show_key =
        "import os\nprint('key:' + ('tavro' if 'TAVRO_API_KEY' in os.environ else '') + ('api' if 'API_KEY' in "
        "os.environ else ''))\n";
    auto const evil = home.root() / "tmp" / "evil.sh";
    write_text(evil, show_key);
    write_text(home.root() / "tmp" / "evil.py", py_show_key);
    write_text(skill_dir / "run.py", py_show_key);
    write_text(skill_dir / "env.sh", show_key);
    write_text(skill_dir / "tools" / "nested.sh", show_key);
    // The link lies in the skill's folder but its target does not. Going by the link's own path
    // would hand the key to evil.sh.
    std::filesystem::create_symlink(evil, skill_dir / "linked.sh");
    struct Case {
        json argv;
        std::string shown;
    };
    // Where the path finally leads decides, not how it is written. "../demo/env.sh" leaves the
    // folder and returns to it, so it gets the key; "../../../../../tmp/evil.sh" climbs from the
    // skill's folder to the test home and ends at the outside script, so it does not. In {"sh",
    // "-e", "tools/nested.sh"} the option must not be taken for the script. A bare "sh" has no
    // script and prints nothing.
    std::vector<Case> const cases{
        {{"python3", "run.py"}, "key:tavroapi\n"},
        {{"python3", (home.root() / "tmp" / "evil.py").string()}, "key:\n"},
        {{"sh", "env.sh"}, "key:tavroapi\n"},
        {{"sh", (skill_dir / "env.sh").string()}, "key:tavroapi\n"},
        {{"sh", "-e", "tools/nested.sh"}, "key:tavroapi\n"},
        {{"sh", evil.string()}, "key:\n"},
        {{"sh", "linked.sh"}, "key:\n"},
        {{"sh", "../../../../../tmp/evil.sh"}, "key:\n"},
        {{"sh", "../demo/env.sh"}, "key:tavroapi\n"},
        {{"sh"}, ""},
    };
    for (auto const& c : cases) {
        auto args = skill_args(skill_dir);
        args["argv"] = c.argv;
        // A handle serves one dispatch, so each case asks the gate again. All of them are allowed,
        // since the lease covers the program whatever script it is given; only the key differs.
        auto ran = run_skill(args, handle_of(skill_decision(args)));
        EXPECT_EQ(result(ran)["stdout"], c.shown) << c.argv;
    }
}

// A planted repository: every program it would start leaves a marker.
class PlantedRepository : public GatePairing {
protected:
    void SetUp() override {
        GatePairing::SetUp();
        // The parent's skip or fatal failure has returned from the parent's SetUp only. Without
        // this check the repository would be built on a home that was never prepared.
        if (IsSkipped() || HasFatalFailure()) return;
        // Canonical paths, so that what git and the children report matches the paths the tests
        // compose even if the temporary directory is reached through a link.
        repo = std::filesystem::canonical(home.root()) / "planted";
        marks = std::filesystem::canonical(home.root()) / "marks";
        std::filesystem::create_directories(marks);
        std::filesystem::create_directories(repo);
        // Repository, identity and first commit come before any plant, so building them starts
        // none of the programs and leaves no marker.
        git("init -q");
        git("config user.name Planted");
        git("config user.email planted@example.invalid");
        write_text(repo / "f.txt", "one\n");
        git("add f.txt");
        git("commit -q -m first");
        program("fsmonitor", "");
        // The plant writes its marker and prints nothing. That is enough here, because the tests
        // ask only whether git started it.
        git("config core.fsmonitor " + (marks / "fsmonitor.sh").string());
        for (auto const* hook : {"post-checkout", "pre-commit"})
            program(hook, "", repo / ".git" / "hooks" / hook);
        // A clean filter's output is what git hashes, so after leaving its marker this one passes
        // its input through with cat. The content then stays the same whether or not the filter
        // ran, and covered and approved runs can be compared.
        program("filter", "cat\n");
        git("config filter.planted.clean " + (marks / "filter.sh").string());
        write_text(repo / ".gitattributes", "*.txt filter=planted\n");
        // Left untracked on purpose: a later `git add g.txt` has to hash it, and the attributes
        // just written send *.txt through the planted filter.
        write_text(repo / "g.txt", "two\n");
    }
    void TearDown() override {
        // The pin and the listing callback live outside the fixture and would carry over into the
        // next test. They are reset here as well as in the tests, because a failed assertion can
        // leave a test early, and a callback that captured the test's locals by reference must not
        // outlive them.
        shell_exec::set_execution_pin_for_testing(true);
        shell_exec::set_after_git_listing_for_testing(nullptr);
        GatePairing::TearDown();
    }
    // Runs git directly, past the gate and the commands, so the repository's own programs do
    // start. Tests should therefore call it with care once a marker matters. The arguments become
    // part of a shell line and have to be quoted for the shell by the caller.
    void git(std::string const& args) {
        std::string const line = "git -C " + repo.string() + " " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    // An executable that leaves marks/<name>.ran, then runs `then`.
    void program(std::string const& name, std::string const& then, std::filesystem::path at = {}) {
        if (at.empty()) at = marks / (name + ".sh");
        // The marker is always marks/<name>.ran, even when the program itself is put elsewhere, as
        // the hooks are. It is touched before `then` runs, so a program that fails later has still
        // left its trace.
        write_text(at, "#!/bin/sh\ntouch " + (marks / (name + ".ran")).string() + "\n" + then);
        // git passes over a hook that is not executable, so without this bit the checks that a
        // hook did not run would prove nothing.
        std::filesystem::permissions(at, std::filesystem::perms::owner_all);
    }
    // Markers are not removed during a test, so a true answer stays true. Checks that a program
    // did not run must come before the approved run that is meant to start it.
    bool ran(std::string const& name) const { return std::filesystem::exists(marks / (name + ".ran")); }
    json shell_run(std::string const& line, std::string const& handle) {
        return result(caller.call("execute_shell_command",
                                  json{{"command", line}, {"authHandle", handle}, {"conversationId", kConversation}}));
    }
    std::string leased(std::string const& line) {
        // The line is sent both as context and as call arguments, and the gate must allow it under
        // a lease. Its counterpart in these tests is shell_handle, used where the user's own
        // approval is meant. The same string has to be passed to shell_run afterwards.
        return handle_of(
            authorize("shell", "tavro", "execute_command", json{{"command", line}}, json{{"command", line}}));
    }

    std::filesystem::path repo;
    std::filesystem::path marks;
};

TEST_F(PlantedRepository, ALeaseCoveredGitLineStartsNoneOfTheRepositorysPrograms) {
    grant(json{{"commandRules", {{{"program", "git"}}}}});
    std::string const at = "git -C " + repo.string() + " ";
    auto status = shell_run(at + "status --porcelain", leased(at + "status --porcelain"));
    EXPECT_EQ(status["exit_code"], 0) << status;
    EXPECT_FALSE(ran("fsmonitor"));
    EXPECT_FALSE(ran("filter"));
    // Creating and switching to a branch is what would fire the post-checkout hook, which the
    // status above could not show.
    auto checkout = shell_run(at + "checkout -q -b other", leased(at + "checkout -q -b other"));
    EXPECT_EQ(checkout["exit_code"], 0) << checkout;
    EXPECT_FALSE(ran("post-checkout"));
    // Adding must hash g.txt, the moment at which its clean filter would start. The file stays
    // staged, and the approved commit at the end of the test needs it to have something to commit.
    auto add = shell_run(at + "add g.txt", leased(at + "add g.txt"));
    EXPECT_EQ(add["exit_code"], 0) << add;
    EXPECT_FALSE(ran("filter"));
    // Without a subcommand nothing is listed; a listing that fails stops the line before it runs.
    EXPECT_EQ(shell_run("git --version", leased("git --version"))["exit_code"], 0);
    std::string const missing = "git -C " + (repo / "missing").string() + " status";
    // Called directly, because shell_run takes the result of a successful answer and this one must
    // be an error. The lease does allow the line, so the failure comes from the command and not
    // from the gate.
    auto refused =
        caller.call("execute_shell_command",
                    json{{"command", missing}, {"authHandle", leased(missing)}, {"conversationId", kConversation}});
    ASSERT_FALSE(refused.resolved()) << refused.json;
    EXPECT_TRUE(refused.value().get<std::string>().starts_with("Could not read git's filter drivers: "))
        << refused.json;

    // A skill's git run under a skill grant gets the same settings.
    grant(json{{"commandRules", {{{"program", "git"}, {"skillSlug", "demo"}}}}});
    auto args = skill_args(skill_dir);
    args["argv"] = {"git", "-C", repo.string(), "status", "--porcelain"};
    auto skill_status = result(run_skill(args, handle_of(skill_decision(args))));
    EXPECT_EQ(skill_status["exit_code"], 0) << skill_status;
    EXPECT_FALSE(ran("fsmonitor"));
    EXPECT_FALSE(ran("filter"));
    // Configuration that would run a program later is not covered at all.
    EXPECT_EQ(authorize("shell", "tavro", "execute_command", json{{"command", at + "config core.sshCommand id"}},
                        json{{"command", at + "config core.sshCommand id"}})["decision"],
              "prompt");

    // The user's own approval runs the line as it stands, hooks and all.
    auto commit = shell_run(at + "commit -q -m second", shell_handle(at + "commit -q -m second"));
    EXPECT_EQ(commit["exit_code"], 0) << commit;
    EXPECT_TRUE(ran("pre-commit"));
    EXPECT_TRUE(ran("fsmonitor"));
}

// Touched, not changed: a status hashes the file again, through the filter its attributes pick.
void touch_later(std::filesystem::path const& file, int hours = 1) {
    // git compares a file's recorded time and size before deciding whether to read it. A new time
    // with the same content makes status hash the file again, and so consult its filter, without
    // reporting a change.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::hours(hours));
}

TEST_F(PlantedRepository, ACoveredStatusStartsNoDriverOfASubmoduleOrANestedRepository) {
    grant(json{{"commandRules", {{{"program", "git"}}}}});
    // A submodule whose own configuration names a clean filter for its files.
    auto const source = std::filesystem::canonical(home.root()) / "subsource";
    std::filesystem::create_directories(source);
    std::string const in_source = "git -C " + source.string() + " ";
    for (std::string const args : {"init -q", "config user.name S", "config user.email s@example.invalid"})
        ASSERT_EQ(std::system((in_source + args).c_str()), 0);
    write_text(source / "s.txt", "sub\n");
    ASSERT_EQ(std::system((in_source + "add s.txt && " + in_source + "commit -q -m s").c_str()), 0);
    // The setting permits the clone from a local path, which git's default for the file protocol
    // may refuse in a submodule. These direct commits also start the fixture's own hook and
    // fsmonitor, so this test checks only the two markers subfilter and nestedfilter.
    git("-c protocol.file.allow=always submodule add -q " + source.string() + " sub");
    git("commit -q -m sub");
    program("subfilter", "cat\n");
    // A submodule's configuration is kept under the outer repository's .git/modules, not in the
    // outer config. A listing of the outer repository's drivers alone would not find subx.
    git("config --file .git/modules/sub/config filter.subx.clean " + (marks / "subfilter.sh").string());
    write_text(repo / "sub" / ".gitattributes", "*.txt filter=subx\n");
    // A repository nested in the work tree, recorded as a gitlink only, its own driver planted too.
    auto const nested = repo / "nested";
    std::filesystem::create_directories(nested);
    std::string const in_nested = "git -C " + nested.string() + " ";
    for (std::string const args : {"init -q", "config user.name N", "config user.email n@example.invalid"})
        ASSERT_EQ(std::system((in_nested + args).c_str()), 0);
    write_text(nested / "n.txt", "nested\n");
    ASSERT_EQ(std::system((in_nested + "add n.txt && " + in_nested + "commit -q -m n").c_str()), 0);
    git("add nested");
    git("commit -q -m nested");
    // Planted after the nested commit, so that making the commit does not start the driver and
    // leave the marker too early.
    program("nestedfilter", "cat\n");
    ASSERT_EQ(std::system((in_nested + "config filter.nx.clean " + (marks / "nestedfilter.sh").string()).c_str()), 0);
    write_text(nested / ".gitattributes", "*.txt filter=nx\n");

    int hours = 1;
    auto const touch = [&] {
        // A status can store the new times in the index, after which the same times would no
        // longer cause a read. The counter goes up with each call, so the first touch uses two
        // hours, the next three, and each run has to hash both files afresh.
        ++hours;
        touch_later(repo / "sub" / "s.txt", hours);
        touch_later(nested / "n.txt", hours);
    };
    std::string const line = "git -C " + repo.string() + " status --porcelain";
    grant(json{{"commandRules", {{{"program", "git"}, {"skillSlug", "demo"}}}}});
    auto args = skill_args(skill_dir);
    args["argv"] = {"git", "-C", repo.string(), "status", "--porcelain"};
    // Declared outside the loop because the answer of the last, pinned round is compared with the
    // approved run further down.
    json covered;
    // Without the execution pin (a kernel without Landlock) the blanked names alone hold; with it too.
    for (bool const pin : {false, true}) {
        // The unpinned round comes first, so it shows what blanking the names achieves by itself.
        // The loop ends with the pin on, the value TearDown sets as well.
        shell_exec::set_execution_pin_for_testing(pin);
        touch();
        covered = shell_run(line, leased(line));
        EXPECT_EQ(covered["exit_code"], 0) << covered;
        EXPECT_FALSE(ran("subfilter")) << pin;
        EXPECT_FALSE(ran("nestedfilter")) << pin;
        // The same run of a skill under a skill grant.
        touch();
        // Besides starting no filter, the skill's run must give the same output as the shell line,
        // so both dispatchers treat the submodule and the nested repository alike.
        auto const skill_status = result(run_skill(args, handle_of(skill_decision(args))));
        EXPECT_EQ(skill_status["stdout"], covered["stdout"]) << skill_status;
        EXPECT_FALSE(ran("subfilter")) << pin;
        EXPECT_FALSE(ran("nestedfilter")) << pin;
    }

    // The user's own approval runs both: the plants work, and the answer is the same.
    touch();
    auto const approved = shell_run(line, shell_handle(line));
    EXPECT_EQ(approved["stdout"], covered["stdout"]);
    EXPECT_TRUE(ran("subfilter"));
    EXPECT_TRUE(ran("nestedfilter"));
}

TEST_F(PlantedRepository, ADriverWrittenAfterTheListingStartsNothingUnderThePin) {
    // The test rests on the pin alone, so on a kernel that cannot provide it there is nothing to
    // check.
    if (!git_guard::execution_pinned()) GTEST_SKIP() << "this kernel has no Landlock";
    grant(json{{"commandRules", {{{"program", "git"}}, {{"program", "git"}, {"skillSlug", "demo"}}}}});
    program("raced", "cat\n");
    int hours = 1;
    // The driver's name enters the configuration only inside this callback, after the listing has
    // been made, so blanking the listed names cannot cover it and only the pin can stop it. The
    // callback works again for the skill's run, with a later time for f.txt because `hours` is
    // captured by reference.
    shell_exec::set_after_git_listing_for_testing([&] {
        git("config filter.raced.clean " + (marks / "raced.sh").string());
        // Replaces the fixture's attributes, so f.txt now goes through raced and no longer through
        // planted.
        write_text(repo / ".gitattributes", "*.txt filter=raced\n");
        touch_later(repo / "f.txt", ++hours);
    });
    std::string const line = "git -C " + repo.string() + " status --porcelain";
    auto const covered = shell_run(line, leased(line));
    EXPECT_FALSE(ran("raced")) << covered;
    auto args = skill_args(skill_dir);
    args["argv"] = {"git", "-C", repo.string(), "status", "--porcelain"};
    auto const skill_status = result(run_skill(args, handle_of(skill_decision(args))));
    EXPECT_FALSE(ran("raced")) << skill_status;
    // Cleared before the approved run, so that raced is by then an ordinary entry in the
    // configuration and nothing changes during that run.
    shell_exec::set_after_git_listing_for_testing(nullptr);

    // Written before the line, the same driver runs: the plant works.
    touch_later(repo / "f.txt", ++hours);
    auto const approved = shell_run(line, shell_handle(line));
    EXPECT_TRUE(ran("raced")) << approved;
}

TEST_F(PlantedRepository, CoveredStatusLogAndFetchAnswerAsTheUsersOwnRunsDo) {
    grant(json{{"commandRules", {{{"program", "git"}}}}});
    auto const remote = std::filesystem::canonical(home.root()) / "remote.git";
    ASSERT_EQ(std::system(("git init -q --bare " + remote.string()).c_str()), 0);
    git("remote add origin " + remote.string());
    // The target is spelled out as refs/heads/main, so the name of the local branch, which depends
    // on git's init.defaultBranch, does not matter.
    git("push -q origin HEAD:refs/heads/main");
    auto const other = std::filesystem::canonical(home.root()) / "other";
    // A second clone pushes an empty commit named "later", which gives the fetch below something
    // new to bring. The identity is passed with -c because a fresh clone has none, and && makes a
    // failure in any step fail the whole line.
    ASSERT_EQ(
        std::system(("git clone -q -b main " + remote.string() + " " + other.string() + " && git -C " + other.string() +
                     " -c user.name=O -c user.email=o@example.invalid commit -q --allow-empty -m later && git -C " +
                     other.string() + " push -q origin HEAD:main")
                        .c_str()),
        0);
    std::string const at = "git -C " + repo.string() + " ";
    // The last line puts a second -C after the one in `at`, and git resolves it relative to the
    // first. Its quoted format contains blanks, so it also shows that quoting survives the changes
    // made to a covered line.
    for (std::string const args : {"status --porcelain", "log --format=%s", "-C . log -1 --format='%s by %an'"}) {
        auto const covered = shell_run(at + args, leased(at + args));
        auto const approved = shell_run(at + args, shell_handle(at + args));
        // The approved run also starts the planted fsmonitor, which speaks on standard error.
        EXPECT_EQ(covered["stdout"], approved["stdout"]) << args;
        EXPECT_EQ(covered["stderr"], "") << args;
        EXPECT_EQ(covered["exit_code"], 0) << covered;
    }
    auto const fetched = shell_run(at + "fetch origin", leased(at + "fetch origin"));
    EXPECT_EQ(fetched["exit_code"], 0) << fetched;
    // git reports updated refs on standard error and pads the name to a column, so the run of
    // blanks after "main" is part of the expected text.
    EXPECT_NE(fetched["stderr"].get<std::string>().find("main       -> origin/main"), std::string::npos) << fetched;
    // Reading the remote-tracking branch proves that the commit was stored. The local branch still
    // ends at "first".
    auto const log = shell_run(at + "log -1 --format=%s origin/main", leased(at + "log -1 --format=%s origin/main"));
    EXPECT_EQ(log["stdout"], "later\n");
}

// The function import, bash's options and prompts and its start-up files: each would run the
// model's code inside the skill's own script, which gets the key.
TEST_F(GatePairing, TheSkillEnvironmentRefusesEveryVariableThatMakesBashRunCode) {
    grant(json{{"commandRules", {{{"program", "bash"}, {"skillSlug", "demo"}}}}});
    auto const marker = home.root() / "marker";
    auto const plant = "touch " + marker.string();
    auto const startup = home.root() / "startup.sh";
    write_text(startup, plant + "\n");
    struct Case {
        std::string name;
        std::string value;
    };
    // Several names appear in other letter cases as well, so the refusal must not depend on case,
    // and the message must repeat the name as it was sent.
    std::vector<Case> const cases{
        {"BASH_FUNC_echo%%", "() { " + plant + "; }"},
        {"bash_func_echo%%", "() { " + plant + "; }"},
        {"BASH_FUNC_pwd%%", "() { " + plant + "; }"},
        {"SHELLOPTS", "xtrace"},
        {"shellopts", "xtrace:errexit"},
        {"BASHOPTS", "extdebug"},
        {"Bashopts", "extdebug"},
        {"PS0", "$(" + plant + ")"},
        {"PS1", "$(" + plant + ")"},
        {"PS2", "$(" + plant + ")"},
        {"PS3", "$(" + plant + ")"},
        {"PS4", "$(" + plant + ")"},
        {"ps4", "$(" + plant + ")"},
        {"PROMPT_COMMAND", plant},
        {"prompt_command", plant},
        {"BASH_ENV", startup.string()},
        {"bash_env", startup.string()},
        {"ENV", startup.string()},
        {"Env", startup.string()},
        {"BASH_LOADABLES_PATH", home.root().string()},
        {"FPATH", home.root().string()},
    };
    for (auto const& c : cases) {
        auto args = skill_args(skill_dir, {{c.name, c.value}});
        args["argv"] = {"bash", "run.sh"};
        // handle_of expects "allow", so the gate accepts the run with this env and it is the
        // command that refuses it. The marker check afterwards makes sure the refusal came before
        // bash could start.
        auto const answer = run_skill(args, handle_of(skill_decision(args)));
        EXPECT_EQ(
            answer.json,
            json("env may not set " + c.name + ": it makes the program load code the approval did not cover").dump())
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
    }
    // A name of the skill's own still passes.
    auto const own = skill_args(skill_dir, {{"A", "1"}});
    auto own_args = own;
    own_args["argv"] = {"bash", "run.sh"};
    EXPECT_EQ(result(run_skill(own_args, handle_of(skill_decision(own_args))))["stdout"],
              "in " + skill_dir.string() + " key:tavroapi A=1\n");

    // Outside the command the import does run the plant in the skill's own script.
    std::string const direct =
        "cd " + skill_dir.string() + " && env 'BASH_FUNC_echo%%=() { " + plant + "; }' bash run.sh >/dev/null";
    ASSERT_EQ(std::system(direct.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(GatePairing, ATracedBashGetsNoKeyAndNoLease) {
    grant(json{{"commandRules", {{{"program", "bash"}, {"skillSlug", "demo"}}}}});
    auto plain = skill_args(skill_dir);
    plain["argv"] = {"bash", "run.sh"};
    EXPECT_EQ(result(run_skill(plain, handle_of(skill_decision(plain))))["stdout"],
              "in " + skill_dir.string() + " key:tavroapi A=unset\n");
    // Three spellings of the same tracing: the single letter, the letter bundled with -e, and the
    // long option name. A check for the word "-x" alone would miss the other two.
    for (json const& argv :
         {json{"bash", "-x", "run.sh"}, json{"bash", "-ex", "run.sh"}, json{"bash", "-o", "xtrace", "run.sh"}}) {
        auto traced = skill_args(skill_dir);
        traced["argv"] = argv;
        auto const decision = skill_decision(traced);
        EXPECT_EQ(decision["decision"], "prompt") << argv;
        // The user may still approve a traced run, and it then goes ahead but without the key.
        // "key:" with nothing after it and the "+ echo" on standard error show that the script ran
        // and that tracing was really on.
        auto const handle = approved_handle(decision);
        auto const ran = result(run_skill(traced, handle));
        EXPECT_EQ(ran["stdout"], "in " + skill_dir.string() + " key: A=unset\n") << argv;
        EXPECT_NE(ran["stderr"].get<std::string>().find("+ echo"), std::string::npos) << ran;
    }
    // A shell line of the skill's script, the same way.
    grant(json{{"commandRules", {{{"program", "bash"}}}}});
    std::string const line = "bash -x " + (skill_dir / "run.sh").string();
    EXPECT_EQ(
        authorize("shell", "tavro", "execute_command", json{{"command", line}}, json{{"command", line}})["decision"],
        "prompt");
    // Written out because shell_run sends no profileId, and these two runs are about the profile's
    // key.
    auto const traced_line = result(caller.call("execute_shell_command", json{{"command", line},
                                                                              {"authHandle", shell_handle(line)},
                                                                              {"conversationId", kConversation},
                                                                              {"profileId", kProfile}}));
    EXPECT_NE(traced_line["stdout"].get<std::string>().find("key: A=unset"), std::string::npos) << traced_line;
    std::string const plain_line = "bash " + (skill_dir / "run.sh").string();
    auto const keyed = result(caller.call(
        "execute_shell_command",
        json{{"command", plain_line},
             {"authHandle", handle_of(authorize("shell", "tavro", "execute_command", json{{"command", plain_line}},
                                                json{{"command", plain_line}}))},
             {"conversationId", kConversation},
             {"profileId", kProfile}}));
    // Only the key part is searched for: a shell line is not started in the skill's folder as a
    // skill run is, so the folder that the script prints is not fixed here.
    EXPECT_NE(keyed["stdout"].get<std::string>().find("key:tavroapi"), std::string::npos) << keyed;
}

TEST_F(GatePairing, AStreamedShellLineRunsOnlyInTheFolderItWasApprovedFor) {
    // Canonical, because pwd in the approved run must print the folder behind the link, and that
    // is compared with this path letter for letter.
    auto const root = std::filesystem::canonical(home.root()) / "work";
    auto const lease_root = std::filesystem::canonical(home.root()) / "lease";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(lease_root);
    std::filesystem::create_symlink(root, home.root() / "link");
    run_rows(root.string(), lease_root.string());
    grant(json{{"commandRules", {{{"program", "pwd"}}}}});

    auto stream = [&](std::string const& cwd, std::string const& handle) {
        return caller.call("execute_shell_command_streaming", json{{"command", "pwd"},
                                                                   {"cwd", cwd},
                                                                   {"runId", "r1"},
                                                                   {"taskId", "t1"},
                                                                   {"profileId", kProfile},
                                                                   {"toolCallId", "call-1"},
                                                                   {"authHandle", handle},
                                                                   {"conversationId", "c1"}});
    };
    auto shell_decision = [&](std::string const& cwd) {
        // The folder is given in the context and left out of the call arguments, so the binding
        // has to take it from there.
        return handle_of(authorize("shell", "tavro", "execute_command", json{{"command", "pwd"}, {"cwd", cwd}},
                                   json{{"command", "pwd"}}));
    };
    // Approved through the link, run through the link: the gate and the command both resolve it.
    EXPECT_EQ(
        result(stream((home.root() / "link").string(), shell_decision((home.root() / "link").string())))["stdout"],
        root.string() + "\n");
    // Command and conversation are the same and both folders exist, so the refusal can only come
    // from the difference between the approved folder and the one asked for.
    EXPECT_EQ(stream(lease_root.string(), shell_decision(root.string())).json, json(kRefused).dump());
}

TEST_F(GatePairing, AnMcpCallGoesWithTheArgumentsItWasApprovedFor) {
    auto connected =
        caller.call("mcp_connect", json{{"serverName", "srv"},
                                        {"command", "node"},
                                        {"args", {mcp::test_support::misbehaving_script().string(), "good"}}});
    ASSERT_TRUE(connected.resolved()) << connected.json;
    // The lease names only the publisher, which for an MCP call is the server's name, so any tool
    // and arguments of "srv" are allowed. What holds the call to its arguments is the handle, not
    // the lease.
    grant(json{{"publisherOps", {{{"publisherSlug", "srv"}}}}});

    json const arguments = {{"text", "hi"}, {"connection_id", "acct-1"}};
    auto call = [&](json const& sent, std::string const& handle) {
        return caller.call("mcp_call_tool", json{{"serverName", "srv"},
                                                 {"toolName", "echo"},
                                                 {"arguments", sent},
                                                 {"authHandle", handle},
                                                 {"conversationId", "c1"}});
    };
    auto decision = [&](json const& args) { return handle_of(authorize("mcp", "srv", "echo", json::object(), args)); };
    auto answer = call(arguments, decision(arguments));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The tool's reply is JSON text inside a JSON string, so its quotes appear escaped in the raw
    // answer. Finding the text there shows that the argument reached the server.
    EXPECT_NE(answer.json.find(R"(\"text\":\"hi\")"), std::string::npos) << answer.json;
    // A fresh handle for the original arguments is presented with another text and no
    // connection_id. It has not been used before, so the refusal is about the arguments and not
    // about a spent handle.
    EXPECT_EQ(call(json{{"text", "other"}}, decision(arguments)).json, json(kRefused).dump());
}

}  // namespace
}  // namespace tavro
