// The four child-process commands through the headless call path: real /bin/sh children, the gate's
// real store for the dispatch handles, run rows in a real chat.db and a fake keyring behind the real
// credential store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/spawn_env.hpp"
#include "shell_exec/one_shot.hpp"
#include "shell_exec/shell_commands.hpp"
#include "shell_exec/shell_exec_fixture.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro {
namespace {

using nlohmann::json;
using shell_exec_test::kProfile;
using shell_exec_test::kRefused;
using shell_exec_test::write_text;

class ShellCommands : public shell_exec_test::ShellExecFixture {};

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
    EXPECT_EQ(caller
                  .call("execute_shell_command",
                        json{{"command", "echo b"}, {"authHandle", handle}, {"conversationId", "c1"}})
                  .json,
              json(kRefused).dump());
    EXPECT_EQ(caller.call("execute_shell_command", json{{"command", "echo a"}}).json, json(kRefused).dump());
    EXPECT_EQ(
        result(caller.call("execute_shell_command",
                           json{{"command", "echo a"}, {"authHandle", handle}, {"conversationId", "c1"}}))["stdout"],
        "a\n");

    auto blank = shell_handle("   ");
    auto first =
        caller.call("execute_shell_command", json{{"command", "   "}, {"authHandle", blank}, {"conversationId", "c1"}});
    EXPECT_EQ(first.json, R"("Command must not be empty")");
    auto again =
        caller.call("execute_shell_command", json{{"command", "   "}, {"authHandle", blank}, {"conversationId", "c1"}});
    EXPECT_EQ(again.json, json(kRefused).dump());

    // A failed folder check comes before the gate: the handle still serves.
    auto kept = shell_handle("echo kept");
    auto refused = caller.call(
        "execute_shell_command",
        json{{"command", "echo kept"}, {"authHandle", kept}, {"conversationId", "c1"}, {"cwd", home.root().string()}});
    EXPECT_EQ(refused.json, R"("Explicit shell cwd requires a host-owned run, task, and profile context")");
    EXPECT_EQ(
        result(caller.call("execute_shell_command",
                           json{{"command", "echo kept"}, {"authHandle", kept}, {"conversationId", "c1"}}))["stdout"],
        "kept\n");
}

// Prints which of the two key variables the script was started with, never their values.
constexpr char const* kKeyProbe = "#!/bin/sh\necho \"key:${TAVRO_API_KEY:+tavro}${API_KEY:+api}\"\n";

void make_script(std::filesystem::path const& path, std::string const& text = kKeyProbe) {
    write_text(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST_F(ShellCommands, ALineGetsTheSkillKeyOnlyWhenItRunsAFileOfAKnownSkillsFolder) {
    store_key("  sk-stored-key \n");
    auto const user = make_skill(user_skills(), "demo");
    auto const claude = make_skill(claude_skills(), "tool");
    auto const authored = make_skill(authoring_skills(), "mine");
    auto const copy = home.root() / "tmp" / "demo";
    for (auto const& folder : {user, claude, authored, copy})
        make_script(folder / "run.sh");
    std::filesystem::create_symlink(copy / "run.sh", user / "escape.sh");
    auto const work = std::filesystem::canonical(home.root()) / "work";
    std::filesystem::create_directories(work);
    std::filesystem::create_symlink(user / "run.sh", work / "tool.sh");
    run_rows(work.string());

    std::string const with_key = "key:tavroapi\n";
    std::string const without_key = "key:\n";
    struct Case {
        std::string name;
        std::string line;
        std::string stdout_text;
        json extra = json::object();
    };
    auto const in_run = json{{"cwd", work.string()}, {"runId", "r1"}, {"taskId", "t1"}};
    std::vector<Case> const cases{
        {"a user skill's script", (user / "run.sh").string(), with_key},
        {"from the home folder", "~/.config/tavro/skills/demo/run.sh", with_key},
        {"a coding agent's skill", (claude / "run.sh").string(), with_key},
        {"an authored skill", (authored / "run.sh").string(), with_key},
        {"an interpreter's script after harmless options", "sh -eu " + (user / "run.sh").string(), with_key},
        {"a script relative to the run's folder", "sh tool.sh", with_key, in_run},
        {"a path relative to the run's folder", "./tool.sh", with_key, in_run},
        {"a copy outside the skills folders", (copy / "run.sh").string(), without_key},
        {"a link out of the skills folder", (user / "escape.sh").string(), without_key},
        {"an option that runs other code", "sh -c " + (user / "run.sh").string(), without_key},
        {"a skill's script with a line chained on", (user / "run.sh").string() + " ; printenv API_KEY", without_key},
        {"a skill's script given a variable", (user / "run.sh").string() + " $HOME", without_key},
        {"a variable set in front", "X=1 " + (user / "run.sh").string(), without_key},
        // printenv prints the (redacted) value only when the variable is set.
        {"a skills path named before a chain", "echo ~/.config/tavro/skills/; printenv TAVRO_API_KEY",
         (home.home() / ".config/tavro/skills/").string() + "\n"},
        {"the key asked for by name", "echo \"${TAVRO_API_KEY-unset}\" https://h/.config/tavro/skills/",
         "unset https://h/.config/tavro/skills/\n"},
        {"a Windows-style skills path", "printenv API_KEY # C:\\Users\\Me\\AppData\\Roaming\\Tavro\\Skills\\x", ""},
        {"the caller said no", (user / "run.sh").string(), without_key, json{{"injectTavroCredentials", false}}},
    };
    for (auto const& c : cases) {
        json extra = {{"profileId", kProfile}};
        extra.update(c.extra);
        std::optional<std::string> bound;
        if (extra.contains("cwd")) bound = extra["cwd"].get<std::string>();
        json args = {{"command", c.line}, {"authHandle", shell_handle(c.line, bound)}, {"conversationId", "c1"}};
        args.update(extra);
        EXPECT_EQ(result(caller.call("execute_shell_command", args))["stdout"], c.stdout_text) << c.name;
    }

    // The open project's own "skills" folder counts only when the page names the project.
    auto const project = std::filesystem::canonical(home.root()) / "project";
    auto const own = make_skill(project / "skills", "proj");
    make_script(own / "run.sh");
    std::filesystem::create_symlink(copy / "run.sh", own / "escape.sh");
    write_text(home.root() / "not-a-folder", "x");
    std::vector<Case> const project_cases{
        {"the project's skill with the page's root", (own / "run.sh").string(), with_key,
         json{{"projectRoot", project.string()}}},
        {"the project's skill with no root", (own / "run.sh").string(), without_key},
        {"the project's skill, the caller said no", (own / "run.sh").string(), without_key,
         json{{"projectRoot", project.string()}, {"injectTavroCredentials", false}}},
        {"a link out of the project's skills folder", (own / "escape.sh").string(), without_key,
         json{{"projectRoot", project.string()}}},
        {"a root that is not a folder", (own / "run.sh").string(), without_key,
         json{{"projectRoot", (home.root() / "not-a-folder").string()}}},
        {"another folder named as the root", (own / "run.sh").string(), without_key,
         json{{"projectRoot", (project / "skills").string()}}},
    };
    for (auto const& c : project_cases) {
        for (auto const* command : {"execute_shell_command", "execute_shell_command_streaming"}) {
            json args = {{"command", c.line},
                         {"authHandle", shell_handle(c.line)},
                         {"conversationId", "c1"},
                         {"profileId", kProfile},
                         {"toolCallId", "t1"}};
            args.update(c.extra);
            EXPECT_EQ(result(caller.call(command, args))["stdout"], c.stdout_text) << c.name << " via " << command;
        }
    }

    auto bad_profile = shell((user / "run.sh").string(), {{"profileId", "not-a-uuid"}});
    EXPECT_EQ(bad_profile.json, R"("profile id must be a UUID")");
}

TEST_F(ShellCommands, NoAnswerOrProgressLineCarriesTheKey) {
    std::string const key = "sk-stored-key-0123456789";
    store_key(key);
    auto const user = make_skill(user_skills(), "demo");
    make_script(user / "print.sh", "#!/bin/sh\necho \"$TAVRO_API_KEY\"\necho \"=$API_KEY=\" >&2\n");
    auto const line = (user / "print.sh").string();
    auto const profile = json{{"profileId", kProfile}};
    auto answer = result(shell(line, profile));
    EXPECT_EQ(answer["stdout"], "[REDACTED]\n");
    EXPECT_EQ(answer["stderr"], "=[REDACTED]=\n");

    auto streamed = result(caller.call("execute_shell_command_streaming", json{{"command", line},
                                                                               {"authHandle", shell_handle(line)},
                                                                               {"conversationId", "c1"},
                                                                               {"toolCallId", "call-1"},
                                                                               {"profileId", kProfile}}));
    EXPECT_EQ(streamed["stdout"], "[REDACTED]\n");
    auto const progress = events.events_named("shell://progress");
    ASSERT_EQ(progress.size(), 2u);
    for (auto const& event : progress)
        EXPECT_EQ(event.payload.find(key), std::string::npos) << event.payload;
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
        json args = {{"command", "pwd"}, {"authHandle", shell_handle("pwd", bound)}, {"conversationId", "c1"}};
        args.update(c.args);
        auto answer = caller.call("execute_shell_command", args);
        if (c.answer.starts_with("/")) {
            EXPECT_EQ(result(answer)["stdout"], c.answer + "\n") << c.name;
        } else {
            EXPECT_EQ(answer.json, json(c.answer).dump()) << c.name;
        }
    }
}

TEST_F(ShellCommands, AChatsCommandRunsInTheFolderItWasApprovedForOrTheHomeFolder) {
    auto const project = std::filesystem::canonical(home.root()) / "chat-project";
    std::filesystem::create_directories(project);
    std::filesystem::create_symlink(project, home.root() / "chat-link");
    write_text(home.root() / "a-file", "x");
    auto const home_folder = std::filesystem::canonical(home.home()).string();
    run_rows(project.string());

    struct Case {
        std::string name;
        json args;
        std::optional<std::string> approved_for;  // the folder the approval bound
        std::string answer;                       // the folder pwd prints, or the error text
    };
    std::vector<Case> const cases{
        {"the chat's project", {{"chatFolder", project.string()}}, project.string(), project.string()},
        {"through a link", {{"chatFolder", (home.root() / "chat-link").string()}}, project.string(), project.string()},
        {"no folder named", json::object(), std::nullopt, home_folder},
        {"approved for no folder", {{"chatFolder", project.string()}}, std::nullopt, std::string(kRefused)},
        {"approved for another folder", json::object(), project.string(), std::string(kRefused)},
        {"a file",
         {{"chatFolder", (home.root() / "a-file").string()}},
         std::nullopt,
         "The chat's folder is not a folder on this computer: " + (home.root() / "a-file").string()},
        {"a relative path",
         {{"chatFolder", "chat-project"}},
         std::nullopt,
         "The chat's folder is not a folder on this computer: chat-project"},
        {"beside a run's folder",
         {{"chatFolder", project.string()},
          {"cwd", project.string()},
          {"runId", "r1"},
          {"taskId", "t1"},
          {"profileId", kProfile}},
         project.string(),
         "A chat folder is not taken for a run's shell command"},
    };
    for (auto const& c : cases) {
        json args = {{"command", "pwd"}, {"authHandle", shell_handle("pwd", c.approved_for)}, {"conversationId", "c1"}};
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
    auto answer = caller.call("execute_shell_command_streaming", json{{"command", command},
                                                                      {"authHandle", shell_handle(command)},
                                                                      {"conversationId", "c1"},
                                                                      {"toolCallId", "call-1"}});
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
    auto refused =
        caller.call("execute_shell_command_streaming",
                    json{{"command", "echo x"}, {"authHandle", blank}, {"conversationId", "c1"}, {"toolCallId", "  "}});
    EXPECT_EQ(refused.json, R"("tool_call_id must not be empty")");
    EXPECT_EQ(
        caller
            .call("execute_shell_command", json{{"command", "echo x"}, {"authHandle", blank}, {"conversationId", "c1"}})
            .json,
        json(kRefused).dump());
}

TEST_F(ShellCommands, AStreamedTimeOutKeepsWhatWasReadBehindTheTimeOutLine) {
    std::string const command = "echo partial; echo warn >&2; sleep 20";
    auto answer = result(caller.call("execute_shell_command_streaming", json{{"command", command},
                                                                             {"authHandle", shell_handle(command)},
                                                                             {"conversationId", "c1"},
                                                                             {"toolCallId", "t"},
                                                                             {"timeoutSecs", 1}}));
    EXPECT_EQ(answer, json::parse(R"({"stdout":"partial\n","stderr":"Command timed out after 1 seconds\nwarn\n",
                                      "exit_code":null,"timed_out":true})"));
}

TEST_F(ShellCommands, ALineThatNeverEndsIsPassedOnInWholeCharactersNotHeldWhole) {
    // 1 + 3 * 60,000 bytes and no line feed: "a" then the three-byte euro sign, so a cut at a fixed
    // size would fall inside a character.
    std::string const command = "printf a; yes '\342\202\254' | head -n 60000 | tr -d '\n'; echo; echo next";
    auto answer = result(caller.call("execute_shell_command_streaming", json{{"command", command},
                                                                             {"authHandle", shell_handle(command)},
                                                                             {"conversationId", "c1"},
                                                                             {"toolCallId", "t"}}));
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
    auto answer = result(caller.call("execute_shell_command_streaming", json{{"command", command},
                                                                             {"authHandle", shell_handle(command)},
                                                                             {"conversationId", "c1"},
                                                                             {"toolCallId", "t"}}));
    EXPECT_EQ(answer["stdout"], "good\n");
    EXPECT_EQ(events.events_named("shell://progress").size(), 1u);
}

class SkillScripts : public ShellCommands {
protected:
    void SetUp() override {
        ShellCommands::SetUp();
        skill_dir = make_skill(user_skills(), "demo");
    }
    // With a handle bound to this very slug, argv, folder and env.
    CommandAnswer run(std::vector<std::string> argv, json extra = json::object(), std::string slug = "demo",
                      std::optional<std::string> cwd = std::nullopt) {
        auto const folder = cwd.value_or(skill_dir.string());
        std::map<std::string, std::string> env;
        if (extra.contains("env")) env = extra["env"].get<std::map<std::string, std::string>>();
        json args = {{"skillSlug", slug},
                     {"cwd", folder},
                     {"argv", argv},
                     {"authHandle", skill_handle(slug, argv, folder, env)},
                     {"conversationId", "c1"}};
        args.update(extra);
        return caller.call("run_skill_script", args);
    }
    std::filesystem::path skill_dir;
};

TEST_F(SkillScripts, RunsTheProgramInTheSkillsFolderWithTheStoredKeyOverTheCallersEnv) {
    store_key("sk-skill");
    write_text(skill_dir / "show.sh", "pwd; echo $API_KEY $EXTRA; exit 4\n");
    // The model's API_KEY is replaced by the stored key, which the answer shows only as redacted.
    auto answer = result(
        run({"  sh  ", "show.sh"}, {{"profileId", kProfile}, {"env", {{"API_KEY", "from-model"}, {"EXTRA", "x"}}}}));
    EXPECT_EQ(answer["stdout"], skill_dir.string() + "\n[REDACTED] x\n");
    EXPECT_EQ(answer["exit_code"], 4);
    // Code of the call's own, not of the skill's folder: no key, and not the model's either.
    auto inline_code =
        result(run({"sh", "-c", "echo ${API_KEY-unset}"}, {{"profileId", kProfile}, {"env", {{"API_KEY", "m"}}}}));
    EXPECT_EQ(inline_code["stdout"], "unset\n");

    auto off = result(run({"sh", "-c", "echo ${API_KEY-unset}"},
                          {{"profileId", kProfile}, {"injectTavroCredentials", false}, {"env", {{"API_KEY", "m"}}}}));
    EXPECT_EQ(off["stdout"], "unset\n");

    auto timed = result(run({"sleep", "20"}, {{"timeoutSecs", 1}, {"injectTavroCredentials", false}}));
    EXPECT_EQ(timed["stderr"], "Skill script timed out after 1 seconds");
    EXPECT_EQ(timed["timed_out"], true);
}

TEST_F(SkillScripts, AKeyCutByTheOutputCapIsRedactedToo) {
    std::string const key = "sk-stored-key-0123456789";
    store_key(key);
    // 49,990 bytes, then the key: the cap at 50,000 keeps its first ten bytes.
    write_text(skill_dir / "long.sh", "head -c 49990 /dev/zero | tr '\\0' a; echo \"$API_KEY\"\n");
    auto answer = result(run({"sh", "long.sh"}, {{"profileId", kProfile}}));
    EXPECT_EQ(answer["stdout"], std::string(49990, 'a') + "[REDACTED]\n\n[Truncated: output was 50015 bytes]");
}

TEST_F(SkillScripts, RunsOnlyInTheFolderTheSlugFindsInAKnownSkillsFolder) {
    auto const copy = home.root() / "tmp" / "demo";  // the model's copy of the skill
    write_text(copy / "SKILL.md", "# demo\n");
    auto const claude = make_skill(claude_skills(), "tool");
    auto const authored = make_skill(authoring_skills(), "mine");
    auto const nested = make_skill(user_skills(), "tool", "group");
    make_skill(user_skills(), "Demo2");
    auto const other = make_skill(user_skills(), "other");
    auto const project = home.root() / "project";
    auto const own = make_skill(project / "skills", "proj");
    std::filesystem::create_symlink(skill_dir, home.root() / "alias");

    auto not_runtime = [](std::string const& slug, std::string const& cwd) {
        return "skill cwd must be the runtime directory for '" + slug + "', got '" + cwd + "'";
    };
    struct Case {
        std::string name;
        std::string slug;
        std::string cwd;
        json extra;
        std::string answer;  // the folder pwd prints, or the error text
    };
    std::vector<Case> const cases{
        {"the user skill's folder", "demo", skill_dir.string(), json::object(), skill_dir.string()},
        {"with a trailing separator", "demo", skill_dir.string() + "/", json::object(), skill_dir.string()},
        {"through a link, run in the real folder", "demo", (home.root() / "alias").string(), json::object(),
         skill_dir.string()},
        {"a trimmed slug", "  demo ", skill_dir.string(), json::object(), skill_dir.string()},
        {"a coding agent's skill", "tool", claude.string(), json::object(), claude.string()},
        {"an authored skill", "mine", authored.string(), json::object(), authored.string()},
        {"a skill in a group folder", "group-tool", nested.string(), json::object(), nested.string()},
        {"the open project's skill", "proj", own.string(), json{{"projectRoot", project.string()}}, own.string()},
        {"a project skill without the project", "proj", own.string(), json::object(),
         not_runtime("proj", own.string())},
        {"a project skill under another project", "proj", own.string(),
         json{{"projectRoot", (home.root() / "tmp").string()}}, not_runtime("proj", own.string())},
        {"a copy at /tmp/<slug>", "demo", copy.string(), json::object(), not_runtime("demo", copy.string())},
        {"another skill's folder", "demo", other.string(), json::object(), not_runtime("demo", other.string())},
        {"the skills folder itself", "demo", user_skills().string(), json::object(),
         not_runtime("demo", user_skills().string())},
        {"a case that differs", "demo2", (user_skills() / "Demo2").string(), json::object(),
         not_runtime("demo2", (user_skills() / "Demo2").string())},
        {"a folder that is not there", "demo", "/nonexistent/demo", json::object(),
         "skill cwd is not a directory: /nonexistent/demo"},
        {"a blank slug", "  ", skill_dir.string(), json::object(), "skill_slug must not be empty"},
        {"a dotted slug", "de.mo", skill_dir.string(), json::object(),
         "skill_slug may contain only letters, numbers, '-' and '_'"},
    };
    for (auto const& c : cases) {
        json extra = {{"injectTavroCredentials", false}};
        extra.update(c.extra);
        auto const handle = skill_handle(c.slug, {"pwd"}, c.cwd);
        json args = {
            {"skillSlug", c.slug}, {"cwd", c.cwd}, {"argv", {"pwd"}}, {"authHandle", handle}, {"conversationId", "c1"}};
        args.update(extra);
        auto answer = caller.call("run_skill_script", args);
        if (c.answer.starts_with("/")) {
            EXPECT_EQ(result(answer)["stdout"], c.answer + "\n") << c.name;
            continue;
        }
        EXPECT_EQ(answer.json, json(c.answer).dump()) << c.name;
        // Refused after the handle was spent: the same call needs a new approval.
        EXPECT_EQ(caller.call("run_skill_script", args).json, json(kRefused).dump()) << c.name;
    }
}

TEST_F(SkillScripts, RefusesEnvNamesThatChooseTheProgramOrWhatItLoadsInAnyCase) {
    struct Case {
        std::string name;
        bool refused;
    };
    std::vector<Case> const cases{
        {"PATH", true},
        {"path", true},
        {"HOME", true},
        {"Xdg_Config_Home", true},
        {"LD_PRELOAD", true},
        {"ld_library_path", true},
        {"GIT_SSH_COMMAND", true},
        {"git_dir", true},
        {"NPM_CONFIG_PREFIX", true},
        {"npm_config_registry", true},
        {"NODE_OPTIONS", true},
        {"NODE_PATH", true},
        {"PYTHONPATH", true},
        {"PYTHONSTARTUP", true},
        {"PYTHONHOME", true},
        {"PYTHONUSERBASE", true},
        {"PERL5LIB", true},
        {"PERLLIB", true},
        {"PERL5OPT", true},
        {"RUBYLIB", true},
        {"RUBYOPT", true},
        {"GCONV_PATH", true},
        {"JAVA_TOOL_OPTIONS", true},
        {"JDK_JAVA_OPTIONS", true},
        {"_JAVA_OPTIONS", true},
        {"CLASSPATH", true},
        {"BASH_ENV", true},
        {"ENV", true},
        {"TAVRO_PLAYWRIGHT_MCP_COMMAND", true},
        // Names that make a program start other code of their own accord.
        {"ZDOTDIR", true},
        {"zdotdir", true},
        {"LUA_INIT", true},
        {"lua_path", true},
        {"PYTHONWARNINGS", true},
        {"pythonbreakpoint", true},
        {"RUSTC_WRAPPER", true},
        {"rustc", true},
        {"RustcFlags", true},
        {"DOTNET_STARTUP_HOOKS", true},
        {"dotnet_root", true},
        {"CARGO_HOME", true},
        {"cargo_build_rustc_wrapper", true},
        {"PAGER", true},
        {"Editor", true},
        {"VISUAL", true},
        {"browser", true},
        {"SHELL", true},
        {"SSH_ASKPASS", true},
        {"sudo_askpass", true},
        {"GIT_ASKPASS", true},
        {"MY_ASKPASS", true},
        {"PERL5DB", true},
        {"RUBYGEMS_GEMDEPS", true},
        {"gem_home", true},
        {"GEM_PATH", true},
        {"PHPRC", true},
        {"openssl_conf", true},
        {"VSCODE_PID", true},
        {"claudecode", true},  // removed by sanitize_spawn_env
        {"ELECTRON_RUN_AS_NODE", true},
        // Code an interpreter reads from its environment.
        {"BASH_FUNC_ls%%", true},
        {"Bash_Func_x", true},
        {"SHELLOPTS", true},
        {"bashopts", true},
        {"PS4", true},
        {"PROMPT_COMMAND", true},
        {"fpath", true},
        {"PYTHONPYCACHEPREFIX", true},
        {"NODE_REPL_EXTERNAL_MODULE", true},
        {"bundle_gemfile", true},
        {"PHP_INI_SCAN_DIR", true},
        {"BASH_FUNC", false},
        {"PS5", false},
        {"PS", false},
        {"PROMPT", false},
        {"NODE_ENV", false},
        {"PYTHONUNBUFFERED", false},
        {"LANG", false},
        {"PATHS", false},
        {"MY_LD_FLAG", false},
        {"GIT", false},
        {"ENVIRONMENT", false},
        {"TAVRO_API_KEY", false},
        // A skill's own secrets keep their names.
        {"OPENAI_API_KEY", false},
        {"RUST_LOG", false},
        {"ASKPASS", false},
        {"ASKPASS_MODE", false},
        {"MY_EDITOR_THEME", false},
        {"SHELLCHECK_OPTS", false},
        {"LUA", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell_exec::is_refused_skill_env_name(c.name), c.refused) << c.name;
    for (auto const name : kHostLeftoverVariables)
        EXPECT_TRUE(shell_exec::is_refused_skill_env_name(name)) << name;

    // Through the command: the handle is spent first, then the refusal, with the name as sent.
    auto const marker = skill_dir / "ran";
    for (std::string const name : {"PATH", "git_exec_path", "VSCODE_PID", "zdotdir", "Sudo_Askpass", "lang"}) {
        json const extra = {{"env", {{name, "/tmp/evil"}}}, {"injectTavroCredentials", false}};
        auto answer = run({"touch", marker.string()}, extra);
        if (name == "lang") {
            EXPECT_TRUE(answer.resolved()) << answer.json;
            EXPECT_TRUE(std::filesystem::exists(marker));
            continue;
        }
        EXPECT_EQ(
            answer.json,
            json("env may not set " + name + ": it makes the program load code the approval did not cover").dump());
        EXPECT_FALSE(std::filesystem::exists(marker)) << name;
    }
}

TEST_F(SkillScripts, RefusesAnEmptyArgvAfterSpendingTheHandle) {
    for (auto const& [argv, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "argv must include a program"}, {{"  "}, "argv[0] must not be empty"}}) {
        auto const handle = skill_handle("demo", argv, skill_dir.string());
        json args = {{"skillSlug", "demo"},
                     {"cwd", skill_dir.string()},
                     {"argv", argv},
                     {"authHandle", handle},
                     {"conversationId", "c1"}};
        EXPECT_EQ(caller.call("run_skill_script", args).json, json(error).dump());
        EXPECT_EQ(caller.call("run_skill_script", args).json, json(kRefused).dump());
    }
}

TEST_F(SkillScripts, AHandleBindsTheFolderAndTheEnvironmentOfTheRun) {
    std::vector<std::string> const argv{"sh", "-c", "echo ${A-unset}"};
    auto const folder = skill_dir.string();
    auto const copy = home.root() / "tmp" / "demo";
    std::filesystem::create_directories(copy);
    auto call = [&](std::string const& handle, std::string const& cwd, json env) {
        json args = {{"skillSlug", "demo"},
                     {"cwd", cwd},
                     {"argv", argv},
                     {"authHandle", handle},
                     {"conversationId", "c1"},
                     {"env", env},
                     {"injectTavroCredentials", false}};
        return caller.call("run_skill_script", args);
    };
    EXPECT_EQ(call(skill_handle("demo", argv, folder, {{"A", "1"}}), folder, {{"A", "2"}}).json, json(kRefused).dump());
    EXPECT_EQ(call(skill_handle("demo", argv, folder), folder, {{"A", "1"}}).json, json(kRefused).dump());
    EXPECT_EQ(call(skill_handle("demo", argv, copy.string()), folder, json::object()).json, json(kRefused).dump());
    EXPECT_EQ(result(call(skill_handle("demo", argv, folder, {{"A", "1"}}), folder, {{"A", "1"}}))["stdout"], "1\n");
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
