// The four child-process commands through the headless call path: real /bin/sh children, the gate's
// real store for the dispatch handles, run rows in a real chat.db and a fake keyring behind the real
// credential store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_store.hpp"
#include "database/connection.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "shell_exec/one_shot.hpp"
#include "shell_exec/shell_commands.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/database_fixtures.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro {
namespace {

using nlohmann::json;

constexpr char const* kProfile = "0b8f2a4e-3c1d-4e5f-8a9b-1c2d3e4f5a6b";
constexpr char const* kRefused = "Dispatch refused: no valid host authorization for this operation.";

class ShellCommands : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(states.put(gate));
        ASSERT_TRUE(states.put(std::make_shared<CredentialStoreState>(keyring)));
        pool = database::test::open_chat_db(paths.data_dir());
    }

    std::string shell_handle(std::string const& command, std::optional<std::string> cwd = std::nullopt) {
        auto binding = gate::binding_for_shell(command, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
        auto minted = gate->mint_handle("c1", gate::ToolRoute::Shell, "tavro", "execute_command", binding, {});
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    std::string skill_handle(std::string const& slug, std::vector<std::string> const& argv) {
        auto minted = gate->mint_handle("c1", gate::ToolRoute::Skill, "tavro", "run_skill_script",
                                        gate::binding_for_skill(slug, argv), {});
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }
    // Runs a line with a fresh handle of its own.
    CommandAnswer shell(std::string const& command, json extra = json::object()) {
        json args = {{"command", command}, {"authHandle", shell_handle(command)}};
        args.update(extra);
        return caller.call("execute_shell_command", args);
    }
    json result(CommandAnswer const& answer) {
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.value();
    }
    void store_key(std::string const& value) {
        ASSERT_TRUE(credential_store::store_profile_credential(app, kProfile, ProfileCredentialKind::SkillApiKey,
                                                               Secret(value)));
    }
    void run_rows(std::string const& root, std::string const& lease_root = "") {
        auto sql = "INSERT INTO runs (id, profile_id, objective, root_path, created_at, updated_at) VALUES ('r1', '" +
                   std::string(kProfile) + "', 'o', '" + root +
                   "', 1, 1); INSERT INTO run_tasks (id, run_id, title, brief, created_at, updated_at) VALUES "
                   "('t1', 'r1', 't', 'b', 1, 1);";
        if (!lease_root.empty()) {
            sql +=
                "INSERT INTO run_workspace_leases (id, run_id, task_id, mode, root_path, state, created_at) VALUES "
                "('l1', 'r1', 't1', 'worktree', '" +
                lease_root + "', 'active', 1), ('l2', 'r1', 't1', 'worktree', NULL, 'active', 1);";
        }
        auto done = pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); });
        ASSERT_TRUE(done) << done.error().message;
    }

    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    test::StepBudget budget;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>(budget);
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<Runtime> runtime = std::move(Runtime::start().value());
    StateRegistry states;
    std::shared_ptr<gate::ToolAuthorizationState> gate = gate::ToolAuthorizationState::for_data_dir(paths.data_dir());
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(ShellCommands, OutputIsCappedAtFiftyThousandBytesOnACharacterBoundary) {
    std::string const marker_50001 = "\n\n[Truncated: output was 50001 bytes]";
    struct Case {
        std::string name;
        std::string command;
        std::string expected;
    };
    std::vector<Case> const cases{
        {"exactly the cap comes back whole", "head -c 50000 /dev/zero | tr '\\0' a", std::string(50000, 'a')},
        {"one byte more is cut with the marker", "head -c 50001 /dev/zero | tr '\\0' a",
         std::string(50000, 'a') + marker_50001},
        {"a character across the cut goes whole", "head -c 49999 /dev/zero | tr '\\0' a; printf '\\303\\251'",
         std::string(49999, 'a') + marker_50001},
        {"a bad byte counts as its replacement", "head -c 49999 /dev/zero | tr '\\0' a; printf '\\377'",
         std::string(49999, 'a') + "\n\n[Truncated: output was 50002 bytes]"},
        {"standard error is capped on its own", "head -c 50001 /dev/zero | tr '\\0' a >&2; echo out", "out\n"},
    };
    for (auto const& c : cases) {
        auto answer = result(shell(c.command));
        EXPECT_EQ(answer["stdout"].get<std::string>(), c.expected) << c.name;
        EXPECT_EQ(answer["exit_code"], 0) << c.name;
    }
    auto answer = result(shell("head -c 60000 /dev/zero | tr '\\0' b >&2"));
    EXPECT_EQ(answer["stderr"], std::string(50000, 'b') + "\n\n[Truncated: output was 60000 bytes]");
}

TEST_F(ShellCommands, TheAnswerCarriesTheShellsEndingAndItsKeysInOrder) {
    auto exited = shell("echo out; echo err >&2; exit 3");
    ASSERT_TRUE(exited.resolved()) << exited.json;
    EXPECT_EQ(exited.json, R"({"stdout":"out\n","stderr":"err\n","exit_code":3,"timed_out":false})");

    auto killed = result(shell("kill -9 $$"));
    EXPECT_EQ(killed["exit_code"], nullptr);
    EXPECT_EQ(killed["timed_out"], false);

    auto timed = result(shell("echo early; sleep 20", {{"timeoutSecs", 1}}));
    EXPECT_EQ(timed, json::parse(R"({"stdout":"","stderr":"Command timed out after 1 seconds","exit_code":null,
                                     "timed_out":true})"));
    auto zero = result(shell("echo never", {{"timeoutSecs", 0}}));
    EXPECT_EQ(zero["stderr"], "Command timed out after 0 seconds");
    EXPECT_EQ(zero["timed_out"], true);
}

TEST_F(ShellCommands, StandardInputIsEmptyAndABackgroundChildCannotHoldTheAnswer) {
    EXPECT_EQ(result(shell("cat; echo done"))["stdout"], "done\n");
    // The background sleep keeps both pipes open; the shell's own ending decides the answer.
    // The background child holds the pipes and writes long after the shell ended: the answer has gone
    // out by then, with the shell's own output only.
    auto answer = result(shell("(sleep 6; echo late) & echo started", {{"timeoutSecs", 20}}));
    EXPECT_EQ(answer["stdout"], "started\n");
    EXPECT_EQ(answer["exit_code"], 0);
    EXPECT_EQ(answer["timed_out"], false);
}

TEST_F(ShellCommands, TheHandleMustMatchAndIsSpentByALaterFailure) {
    auto handle = shell_handle("echo a");
    EXPECT_EQ(caller.call("execute_shell_command", json{{"command", "echo b"}, {"authHandle", handle}}).json,
              json(kRefused).dump());
    EXPECT_EQ(caller.call("execute_shell_command", json{{"command", "echo a"}}).json, json(kRefused).dump());
    EXPECT_EQ(
        result(caller.call("execute_shell_command", json{{"command", "echo a"}, {"authHandle", handle}}))["stdout"],
        "a\n");

    auto blank = shell_handle("   ");
    auto first = caller.call("execute_shell_command", json{{"command", "   "}, {"authHandle", blank}});
    EXPECT_EQ(first.json, R"("Command must not be empty")");
    auto again = caller.call("execute_shell_command", json{{"command", "   "}, {"authHandle", blank}});
    EXPECT_EQ(again.json, json(kRefused).dump());

    // A failed folder check comes before the gate: the handle still serves.
    auto kept = shell_handle("echo kept");
    auto refused = caller.call("execute_shell_command",
                               json{{"command", "echo kept"}, {"authHandle", kept}, {"cwd", home.root().string()}});
    EXPECT_EQ(refused.json, R"("Explicit shell cwd requires a host-owned run, task, and profile context")");
    EXPECT_EQ(
        result(caller.call("execute_shell_command", json{{"command", "echo kept"}, {"authHandle", kept}}))["stdout"],
        "kept\n");
}

TEST_F(ShellCommands, TheSkillKeyReachesOnlyLinesUnderASkillsFolderAndOnlyWhenAllowed) {
    store_key("  sk-stored-key \n");
    std::string const skills_line = "echo ${API_KEY-unset} ${TAVRO_API_KEY-unset} # ~/.config/tavro/skills/demo/run";
    auto const profile = json{{"profileId", kProfile}};
    EXPECT_EQ(result(shell(skills_line, profile))["stdout"], "sk-stored-key sk-stored-key\n");
    EXPECT_EQ(
        result(shell("echo ${API_KEY-unset} # C:\\Users\\Me\\AppData\\Roaming\\Tavro\\Skills\\x", profile))["stdout"],
        "sk-stored-key\n");
    auto off = profile;
    off["injectTavroCredentials"] = false;
    EXPECT_EQ(result(shell(skills_line, off))["stdout"], "unset unset\n");
    EXPECT_EQ(result(shell("echo ${API_KEY-unset}", profile))["stdout"], "unset\n");

    auto bad_profile = shell(skills_line, {{"profileId", "not-a-uuid"}});
    EXPECT_EQ(bad_profile.json, R"("profile id must be a UUID")");
}

TEST_F(ShellCommands, AWorkingFolderIsAcceptedOnlyAsARootOfTheTasksRun) {
    auto const root = std::filesystem::canonical(home.root()) / "work";
    auto const lease = std::filesystem::canonical(home.root()) / "lease";
    std::filesystem::create_directories(root / "sub");
    std::filesystem::create_directories(lease);
    std::filesystem::create_symlink(root, home.root() / "link");
    run_rows(root.string(), lease.string());

    struct Case {
        std::string name;
        json args;
        std::string answer;  // the error text, or the folder pwd prints
    };
    auto with = [](json args) {
        json full = {{"runId", "r1"}, {"taskId", "t1"}, {"profileId", kProfile}};
        full.update(args);
        return full;
    };
    std::vector<Case> const cases{
        {"run root", with({{"cwd", root.string()}}), root.string()},
        {"root through a link", with({{"cwd", (home.root() / "link").string()}}), root.string()},
        {"active lease root", with({{"cwd", lease.string()}}), lease.string()},
        {"folder inside the root", with({{"cwd", (root / "sub").string()}}),
         "Shell cwd is outside the run's workspace roots"},
        {"missing folder", with({{"cwd", (root / "gone").string()}}),
         "Workspace root is not accessible: No such file or directory"},
        {"another profile's run", with({{"cwd", root.string()}, {"profileId", "other"}}),
         "Run-owned shell workspace did not match the task owner"},
        {"a task of no run", with({{"cwd", root.string()}, {"taskId", "t9"}}),
         "Run-owned shell workspace did not match the task owner"},
        {"run without folder",
         {{"runId", "r1"}, {"taskId", "t1"}},
         "Run-owned shell execution requires a workspace root"},
        {"task alone", {{"taskId", "t1"}}, "Run-owned shell execution requires a workspace root"},
        {"folder without run",
         {{"cwd", root.string()}},
         "Explicit shell cwd requires a host-owned run, task, and profile context"},
        {"run and folder without task",
         {{"cwd", root.string()}, {"runId", "r1"}},
         "Explicit shell cwd requires a host-owned run, task, and profile context"},
        {"no profile",
         {{"cwd", root.string()}, {"runId", "r1"}, {"taskId", "t1"}},
         "Explicit shell cwd requires a host-owned run, task, and profile context"},
    };
    for (auto const& c : cases) {
        std::optional<std::string> bound;
        if (c.answer.starts_with("/")) bound = c.answer;
        json args = {{"command", "pwd"}, {"authHandle", shell_handle("pwd", bound)}};
        args.update(c.args);
        auto answer = caller.call("execute_shell_command", args);
        if (c.answer.starts_with("/")) {
            EXPECT_EQ(result(answer)["stdout"], c.answer + "\n") << c.name;
        } else {
            EXPECT_EQ(answer.json, json(c.answer).dump()) << c.name;
        }
    }
}

TEST_F(ShellCommands, StreamingSendsEveryLineBeforeTheAnswer) {
    std::string const command = "echo one; echo two; echo err >&2; printf three";
    auto answer =
        caller.call("execute_shell_command_streaming",
                    json{{"command", command}, {"authHandle", shell_handle(command)}, {"toolCallId", "call-1"}});
    auto const value = result(answer);
    EXPECT_EQ(value["stdout"], "one\ntwo\nthree");
    EXPECT_EQ(value["stderr"], "err\n");
    auto progress = events.events_named("shell://progress");
    ASSERT_EQ(progress.size(), 4u);
    std::vector<std::string> out_lines;
    for (auto const& event : progress) {
        auto payload = event.payload_json();
        EXPECT_EQ(payload["toolCallId"], "call-1");
        if (payload["isStderr"] == true) {
            EXPECT_EQ(payload["chunk"], "err\n");
        } else {
            out_lines.push_back(payload["chunk"]);
        }
    }
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one\n", "two\n", "three"}));
    EXPECT_EQ(progress.front().payload.substr(0, 13), R"({"toolCallId")");

    auto blank = shell_handle("echo x");
    auto refused = caller.call("execute_shell_command_streaming",
                               json{{"command", "echo x"}, {"authHandle", blank}, {"toolCallId", "  "}});
    EXPECT_EQ(refused.json, R"("tool_call_id must not be empty")");
    EXPECT_EQ(caller.call("execute_shell_command", json{{"command", "echo x"}, {"authHandle", blank}}).json,
              json(kRefused).dump());
}

TEST_F(ShellCommands, AStreamedTimeOutKeepsWhatWasReadBehindTheTimeOutLine) {
    std::string const command = "echo partial; echo warn >&2; sleep 20";
    auto answer = result(caller.call(
        "execute_shell_command_streaming",
        json{{"command", command}, {"authHandle", shell_handle(command)}, {"toolCallId", "t"}, {"timeoutSecs", 1}}));
    EXPECT_EQ(answer, json::parse(R"({"stdout":"partial\n","stderr":"Command timed out after 1 seconds\nwarn\n",
                                      "exit_code":null,"timed_out":true})"));
}

TEST_F(ShellCommands, ALineThatNeverEndsIsPassedOnInWholeCharactersNotHeldWhole) {
    // 1 + 3 * 60,000 bytes and no line feed: "a" then the three-byte euro sign, so a cut at a fixed
    // size would fall inside a character.
    std::string const command = "printf a; yes '\342\202\254' | head -n 60000 | tr -d '\n'; echo; echo next";
    auto answer =
        result(caller.call("execute_shell_command_streaming",
                           json{{"command", command}, {"authHandle", shell_handle(command)}, {"toolCallId", "t"}}));
    auto progress = events.events_named("shell://progress");
    ASSERT_GE(progress.size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        std::string const chunk = progress[i].payload_json()["chunk"];
        EXPECT_LE(chunk.size(), 50'004u);
        joined += chunk;
    }
    std::string euros;
    for (int i = 0; i < 60'000; ++i)
        euros += "\xe2\x82\xac";
    EXPECT_EQ(joined, "a" + euros + "\n");
    EXPECT_EQ(progress.back().payload_json()["chunk"], "next\n");
    EXPECT_EQ(std::string(answer["stdout"]).substr(0, 4), "a\xe2\x82\xac");
}

TEST_F(ShellCommands, StreamedOutputStopsAtAnInvalidLine) {
    std::string const command = "echo good; printf 'bad\\377\\n'; echo after";
    auto answer =
        result(caller.call("execute_shell_command_streaming",
                           json{{"command", command}, {"authHandle", shell_handle(command)}, {"toolCallId", "t"}}));
    EXPECT_EQ(answer["stdout"], "good\n");
    EXPECT_EQ(events.events_named("shell://progress").size(), 1u);
}

class SkillScripts : public ShellCommands {
protected:
    void SetUp() override {
        ShellCommands::SetUp();
        skill_dir = home.root() / "skills" / "demo";
        std::filesystem::create_directories(skill_dir);
    }
    CommandAnswer run(std::vector<std::string> argv, json extra = json::object(), std::string slug = "demo",
                      std::optional<std::string> cwd = std::nullopt) {
        json args = {{"skillSlug", slug},
                     {"cwd", cwd.value_or(skill_dir.string())},
                     {"argv", argv},
                     {"authHandle", skill_handle(slug, argv)}};
        args.update(extra);
        return caller.call("run_skill_script", args);
    }
    std::filesystem::path skill_dir;
};

TEST_F(SkillScripts, RunsTheProgramInTheSkillsFolderWithTheStoredKeyOverTheCallersEnv) {
    store_key("sk-skill");
    auto answer = result(run({"  sh  ", "-c", "pwd; echo $API_KEY $EXTRA; exit 4"},
                             {{"profileId", kProfile}, {"env", {{"API_KEY", "from-model"}, {"EXTRA", "x"}}}}));
    EXPECT_EQ(answer["stdout"], skill_dir.string() + "\nsk-skill x\n");
    EXPECT_EQ(answer["exit_code"], 4);

    auto off = result(run({"sh", "-c", "echo ${API_KEY-unset}"},
                          {{"profileId", kProfile}, {"injectTavroCredentials", false}, {"env", {{"API_KEY", "m"}}}}));
    EXPECT_EQ(off["stdout"], "unset\n");

    auto timed = result(run({"sleep", "20"}, {{"timeoutSecs", 1}, {"injectTavroCredentials", false}}));
    EXPECT_EQ(timed["stderr"], "Skill script timed out after 1 seconds");
    EXPECT_EQ(timed["timed_out"], true);
}

TEST_F(SkillScripts, RefusesBadFoldersArgvAndCodeLoadingVariablesAfterSpendingTheHandle) {
    std::filesystem::create_directories(home.root() / "Demo");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        json extra;
        std::string slug;
        std::optional<std::string> cwd;
        std::string error;
    };
    std::vector<Case> const cases{
        {"blank slug", {"true"}, json::object(), "  ", std::nullopt, "skill_slug must not be empty"},
        {"dotted slug",
         {"true"},
         json::object(),
         "de.mo",
         std::nullopt,
         "skill_slug may contain only letters, numbers, '-' and '_'"},
        {"missing folder",
         {"true"},
         json::object(),
         "demo",
         "/nonexistent/demo",
         "skill cwd is not a directory: /nonexistent/demo"},
        {"case differs",
         {"true"},
         json::object(),
         "demo",
         (home.root() / "Demo").string(),
         "skill cwd must be the runtime directory for 'demo', got '" + (home.root() / "Demo").string() + "'"},
        {"empty argv", {}, json::object(), "demo", std::nullopt, "argv must include a program"},
        {"blank program", {"  "}, json::object(), "demo", std::nullopt, "argv[0] must not be empty"},
    };
    for (auto const& c : cases) {
        auto handle = skill_handle(c.slug, c.argv);
        json args = {{"skillSlug", c.slug},
                     {"cwd", c.cwd.value_or(skill_dir.string())},
                     {"argv", c.argv},
                     {"authHandle", handle}};
        EXPECT_EQ(caller.call("run_skill_script", args).json, json(c.error).dump()) << c.name;
        EXPECT_EQ(caller.call("run_skill_script", args).json, json(kRefused).dump()) << c.name;
    }
    for (std::string name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "NODE_OPTIONS", "PYTHONPATH", "PYTHONSTARTUP",
                             "PYTHONHOME", "PERL5LIB", "PERL5OPT", "RUBYOPT", "BASH_ENV", "ENV"}) {
        auto answer = run({"true"}, {{"env", {{name, "/tmp/evil"}}}, {"injectTavroCredentials", false}});
        EXPECT_EQ(
            answer.json,
            json("env may not set " + name + ": it makes the program load code the approval did not cover").dump());
    }
    EXPECT_TRUE(run({"true"}, {{"env", {{"LANG", "C"}}}, {"injectTavroCredentials", false}}).resolved());
    EXPECT_EQ(run({"/tmp/demo/"}, json::object(), "demo", skill_dir.string() + "/").json.find("cwd"),
              std::string::npos);
}

TEST_F(ShellCommands, TheDiagnosticProbesThisMachineOnly) {
    auto vendor = support::VendorStandIn::start();
    auto answer = result(caller.call("diagnose_shell_network", json::object()));
    EXPECT_EQ(answer["http_connect"]["stdout"], "200");
    EXPECT_EQ(answer["http_ok"], true);
    EXPECT_EQ(answer["dns_resolve"]["stdout"], "127.0.0.1");
    EXPECT_EQ(answer["dns_ok"], true);
    EXPECT_EQ(answer["overall_pass"], true);
    EXPECT_EQ(answer["shell_path"]["exit_code"], 0);
    EXPECT_EQ(answer["ip_ok"], answer["ip_reachable"]["exit_code"] == 0);
    EXPECT_EQ(vendor->server().requests().back().path, "/health");
}

TEST(ShellDiagnostic, ThePingProbeAnswersPingsOwnStatusNotTails) {
    auto probes = shell_exec::diagnostic_probes();
    ASSERT_EQ(probes.size(), 5u);
    auto command = probes[4].command;
    auto const ping = command.find("ping -c 1 -W 3 127.0.0.1");
    ASSERT_NE(ping, std::string::npos) << command;
    command.replace(ping, std::string("ping -c 1 -W 3 127.0.0.1").size(), "sh -c 'echo unreachable; exit 2'");
    auto runtime = std::move(Runtime::start().value());
    auto ran = boost::asio::co_spawn(runtime->executor(),
                                     shell_exec::execute_shell_command_without_tavro_credentials(command, 5),
                                     boost::asio::use_future)
                   .get();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 2);
    EXPECT_EQ(ran->stdout_text, "unreachable\n");
}

}  // namespace
}  // namespace tavro
