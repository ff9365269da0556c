#include "terminals/phone_bridge_hooks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "memory/claude_projects.hpp"
#include "terminals/agent_descriptors.hpp"
#include "terminals/fake_agents.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

// Python's hash of bytes is SipHash-1-3 with a zero key once its seed is 0.
std::string python_siphash13_hex(std::string_view bytes) {
    std::string hex;
    for (char const c : bytes) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    std::string const command =
        "PYTHONHASHSEED=0 python3 -c 'import sys; print(format(hash(bytes.fromhex(sys.argv[1])) & (2**64 - 1), "
        "\"x\"))' '" +
        hex + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no python3>";
    std::array<char, 64> buffer{};
    std::string out;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        out += buffer.data();
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The screen lines the grid gives for `lines` written one per row.
std::vector<std::string> screen_of(std::vector<std::string> const& lines) {
    TerminalGrid grid(24, 80);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        grid.feed(lines[i]);
        if (i + 1 < lines.size()) grid.feed("\r\n");
    }
    return rendered_grid_lines(grid.snapshot());
}

using Options = std::vector<TerminalApprovalOption>;

TEST(RemotePrompt, SanitizingTable) {
    struct SanitizeCase {
        char const* label;
        std::string in;
        std::string out;
    };
    SanitizeCase const cases[] = {
        {"plain", "fix the build", "fix the build"},
        {"paste end mark removed", "a\x1b[201~b", "ab"},
        {"CR LF keeps the LF", "one\r\ntwo", "one\ntwo"},
        {"tab kept, other C0 and DEL go", "a\tb\x01\x07\x1b[31mc\x7f", "a\tb[31mc"},
        {"C1 controls go", "x\xc2\x85y\xc2\x9bz", "xyz"},
        {"other characters stay", "caf\xc3\xa9 \xe2\x9d\xaf \xc2\xa0", "caf\xc3\xa9 \xe2\x9d\xaf \xc2\xa0"},
        {"NUL", std::string("a\0b", 3), "ab"},
        {"not trimmed", "  hi  \n", "  hi  \n"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(sanitize_remote_prompt(row.in), row.out);
    }
}

TEST(ApprovalLines, QuestionsTable) {
    struct QuestionCase {
        char const* line;
        bool question;
    };
    QuestionCase const cases[] = {
        {"Do you want to proceed?", true},
        {"Do you want to make this edit to main.rs", true},
        {"WOULD YOU LIKE to run it", true},
        {"Allow Codex to run cargo test", true},
        {"Allow edits", true},
        {"Allowed", false},
        {"Ok?", true},
        {"allow", false},
        {"", false},
        {"Select an option", false},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(is_approval_question(row.line), row.question);
    }
}

TEST(ApprovalLines, OptionsTable) {
    using Parsed = std::optional<std::pair<std::uint32_t, std::string>>;
    struct OptionCase {
        char const* line;
        Parsed parsed;
    };
    OptionCase const cases[] = {
        {"\xe2\x9d\xaf 1. Yes", Parsed({1, "Yes"})},
        {"  2) No, and tell Claude what to do differently", Parsed({2, "No, and tell Claude what to do differently"})},
        {"\xe2\x80\xba 3. Maybe  ", Parsed({3, "Maybe"})},
        {"\t* > 12. Twelve", Parsed({12, "Twelve"})},
        {"4294967295. Last", Parsed({4294967295u, "Last"})},
        {"4294967296. Too big", std::nullopt},
        {"0. Zero", std::nullopt},
        {"1.", std::nullopt},
        {"1.   ", std::nullopt},
        {"12", std::nullopt},
        {"1: colon", std::nullopt},
        {"- 1. dash first", std::nullopt},
        {"Yes", std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(parse_approval_option(row.line), row.parsed);
    }
}

TEST(ApprovalDetection, SampleScreens) {
    struct ScreenCase {
        char const* label;
        std::vector<std::string> lines;
        std::optional<std::string> question;
        Options options;
    };
    std::string const mark = "\xe2\x9d\xaf ";
    ScreenCase const cases[] = {
        {"Claude Code's menu",
         {"Bash command", "", "  cargo test", "", "Do you want to proceed?", mark + "1. Yes",
          "  2. Yes, and don't ask again", "  3. No"},
         "Do you want to proceed?",
         {{"1", "Yes"}, {"2", "Yes, and don't ask again"}, {"3", "No"}}},
        {"a continuation joins its option; one below the last is not in the block",
         {"Do you want to make this edit?", mark + "1. Yes", "  2. Yes, allow all edits", "     for this session",
          "  3. No", "     not part of it"},
         "Do you want to make this edit?",
         {{"1", "Yes"}, {"2", "Yes, allow all edits for this session"}, {"3", "No"}}},
        {"options out of sequence", {"Do you want to proceed?", "1. Yes", "3. No"}, std::nullopt, {}},
        {"a single option", {"Do you want to proceed?", "1. Continue"}, std::nullopt, {}},
        {"a line between the options that is not indented",
         {"Proceed?", "1. Yes", "Esc to cancel", "2. No"},
         std::nullopt,
         {}},
        {"a line below the last option is not in the block",
         {"Proceed?", "1. Yes", "2. No", "Esc to cancel"},
         "Proceed?",
         {{"1", "Yes"}, {"2", "No"}}},
        {"the question six lines up is found",
         {"Allow this?", "a", "b", "c", "d", "e", "1. Yes", "2. No"},
         "Allow this?",
         {{"1", "Yes"}, {"2", "No"}}},
        {"the question seven lines up is not",
         {"Allow this?", "a", "b", "c", "d", "e", "f", "1. Yes", "2. No"},
         std::nullopt,
         {}},
        {"blank lines are not counted",
         {"Allow this?", "", "a", "", "b", "c", "d", "e", "", "1. Yes", "2. No"},
         "Allow this?",
         {{"1", "Yes"}, {"2", "No"}}},
        {"a menu without a question above a lower one that is not a menu",
         {"Would you like to continue?", "1. Yes", "2. No", "", "1. Continue"},
         "Would you like to continue?",
         {{"1", "Yes"}, {"2", "No"}}},
        {"a folder trust prompt", {"Do you trust this folder?", "1. Yes, proceed", "2. No, exit"}, std::nullopt, {}},
        {"trust without a folder word is asked",
         {"Do you trust this command?", "1. Yes", "2. No"},
         "Do you trust this command?",
         {{"1", "Yes"}, {"2", "No"}}},
        {"nothing", {"$ ls", "a b c"}, std::nullopt, {}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        auto found = detect_terminal_approval(screen_of(row.lines));
        ASSERT_EQ(found.has_value(), row.question.has_value());
        if (!found) continue;
        EXPECT_EQ(found->question, *row.question);
        EXPECT_EQ(found->options, row.options);
        EXPECT_EQ(found->request_id, terminal_approval_request_id(*row.question, row.options));
    }
}

TEST(ApprovalDetection, TheRequestIdIsSipHashOfTheQuestionAndOptions) {
    Options const options = {{"1", "Yes"}, {"2", "No"}};
    std::string const bytes =
        "Proceed?\xff"
        "1\xff"
        "Yes\xff"
        "2\xff"
        "No\xff";
    EXPECT_EQ(terminal_approval_request_id("Proceed?", options), "terminal-approval-" + python_siphash13_hex(bytes));
    // Lengths across the 8-byte blocks, and a label that changes the id.
    for (std::string const& question :
         {std::string(), std::string("Do you want?"), std::string(23, 'q'), std::string(64, 'q')}) {
        SCOPED_TRACE(question.size());
        EXPECT_EQ(terminal_approval_request_id(question, {}),
                  "terminal-approval-" + python_siphash13_hex(question + "\xff"));
    }
    EXPECT_NE(terminal_approval_request_id("Proceed?", {{"1", "Yes"}, {"2", "No!"}}),
              terminal_approval_request_id("Proceed?", options));

    auto const json =
        write_json(terminal_approval_json({.request_id = "terminal-approval-1", .question = "Q?", .options = options}));
    EXPECT_EQ(json, R"({"requestId":"terminal-approval-1","question":"Q?","options":[{"optionId":"1","label":"Yes"},)"
                    R"({"optionId":"2","label":"No"}]})");
}

// A stand-in agent on a real terminal: in raw mode it reports in hexadecimal what it reads up to
// a carriage return, or draws an approval menu and reports the answer it gets.
class PhoneHooksTest : public test_support::FakeAgentsTest {
protected:
    void SetUp() override {
        FakeAgentsTest::SetUp();
        std::ofstream(bin / "agent.py") << R"(import os, sys, tty
tty.setraw(0)
if os.environ.get("FAKE_EXIT"):
    sys.exit(0)
if os.environ.get("FAKE_PASTE"):
    os.write(1, b"\x1b[?2004h")
if os.environ.get("FAKE_MENU"):
    os.write(1, b"Do you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. Yes, always\r\n  3. No\r\n")
    os.write(1, b"answer:" + os.read(0, 16) + b"\r\n")
else:
    os.write(1, b"agent-ready\r\n")
    data = b""
    while not data.endswith(b"\r"):
        data += os.read(0, 1024)
    os.write(1, b"got:" + data.hex().encode() + b"\r\n")
os.read(0, 1)
)";
        install_agent("claude", "exec python3 \"$(dirname \"$0\")/agent.py\"\n");
        install_agent("codex", "exec python3 \"$(dirname \"$0\")/agent.py\"\n");
    }

    TerminalBufferInfo spawn_agent(TerminalCliKind kind, std::optional<std::string> cwd,
                                   std::optional<char const*> variable = std::nullopt) {
        if (variable) setenv(*variable, "1", 1);
        auto info = state->spawn_buffer({.profile_id = "p1", .cwd = std::move(cwd), .cli_kind = kind});
        if (variable) unsetenv(*variable);
        EXPECT_TRUE(info) << info.error().message;
        return info ? *info : TerminalBufferInfo{};
    }
};

std::string hex_of(std::string_view bytes) {
    std::string hex;
    for (char const c : bytes) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return hex;
}

TEST_F(PhoneHooksTest, APromptReachesTheAgentWithOrWithoutPasteMarks) {
    auto plain = spawn_agent(TerminalCliKind::Claude, data.root().string());
    auto pasting = spawn_agent(TerminalCliKind::Codex, data.root().string(), "FAKE_PASTE");
    ASSERT_TRUE(wait_for_screen(plain.id, "agent-ready"));
    ASSERT_TRUE(wait_for_screen(pasting.id, "agent-ready"));

    auto sent = dadod_terminal_submit_prompt(*state, plain.id, "hel\x1b[201~lo\r\nthere\x07");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, "hello\nthere");
    EXPECT_TRUE(wait_for_screen(plain.id, "got:" + hex_of("hello\nthere\r")));
    // Typed input counts for making the Claude Code session resumable.
    EXPECT_TRUE(state->find_any(plain.id)->session_resumable);
    EXPECT_TRUE(state->list_agent_descriptors("p1").at(0).session_resumable);

    ASSERT_TRUE(dadod_terminal_submit_prompt(*state, pasting.id, "hello"));
    EXPECT_TRUE(wait_for_screen(pasting.id, "got:" + hex_of("\x1b[200~hello\x1b[201~\r")));
}

TEST_F(PhoneHooksTest, SubmissionErrors) {
    auto shell = state->spawn_buffer({.profile_id = "p1", .command = "cat"});
    ASSERT_TRUE(shell);
    auto exited = spawn_agent(TerminalCliKind::Claude, std::nullopt, "FAKE_EXIT");
    ASSERT_TRUE(events.wait_for(std::string(kExitEvent)));
    struct ErrorCase {
        std::string buffer_id;
        std::string prompt;
        std::string message;
    };
    ErrorCase const cases[] = {
        {"no-such-buffer", " \x01\r\n\x1b[201~\t", "prompt is empty after sanitization"},
        {"no-such-buffer", "hi", "terminal session not found"},
        {shell->id, "hi", "terminal session is not a CLI agent"},
        {exited.id, "hi", "terminal session is not running"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto sent = dadod_terminal_submit_prompt(*state, row.buffer_id, row.prompt);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, row.message);
    }
}

TEST_F(PhoneHooksTest, AnApprovalOnTheScreenIsAnsweredWithItsNumberOnly) {
    auto agent = spawn_agent(TerminalCliKind::Claude, data.root().string(), "FAKE_MENU");
    ASSERT_TRUE(wait_for_screen(agent.id, "3. No"));
    auto pending = dadod_terminal_pending_approval(*state, agent.id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->question, "Do you want to proceed?");
    ASSERT_EQ(pending->options.size(), 3u);
    EXPECT_EQ(pending->options[1], (TerminalApprovalOption{"2", "Yes, always"}));
    EXPECT_EQ(dadod_terminal_pending_approval(*state, "no-such-buffer"), std::nullopt);

    auto stale = dadod_terminal_respond_to_approval(*state, agent.id, "terminal-approval-0", "2");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "the approval prompt changed before the answer arrived");
    auto unknown = dadod_terminal_respond_to_approval(*state, agent.id, pending->request_id, "4");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "approval option was not offered");
    auto none = dadod_terminal_respond_to_approval(*state, "no-such-buffer", pending->request_id, "2");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no approval is pending on this terminal");

    ASSERT_TRUE(dadod_terminal_respond_to_approval(*state, agent.id, pending->request_id, "2"));
    EXPECT_TRUE(wait_for_screen(agent.id, "answer:2\n"));
    EXPECT_FALSE(state->find_any(agent.id)->session_resumable);  // an answer is not a prompt
}

TEST_F(PhoneHooksTest, OnlyRunningAgentsWithAFolderAreOffered) {
    auto offered = spawn_agent(TerminalCliKind::Codex, data.root().string());
    spawn_agent(TerminalCliKind::Claude, std::nullopt);
    ASSERT_TRUE(state->spawn_buffer({.profile_id = "p1", .cwd = data.root().string(), .command = "cat"}));
    spawn_agent(TerminalCliKind::Claude, data.root().string(), "FAKE_EXIT");
    ASSERT_TRUE(events.wait_for(std::string(kExitEvent)));

    auto sessions = dadod_terminal_sessions(*state);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(write_json(dadod_terminal_session_json(sessions[0])),
              R"({"sessionId":")" + offered.id + R"(","agentType":"codex","cwd":")" + data.root().string() +
                  R"(","title":"codex","agentSessionId":null,"launchMode":"normal","createdAt":)" +
                  std::to_string(offered.created_at) + "}");
}

TEST_F(PhoneHooksTest, TranscriptPathsExistOrAreNone) {
    std::string const id = "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c";
    fs::path const project = data.root() / "proj";
    fs::create_directories(project);
    auto claude = state->spawn_buffer(
        {.profile_id = "p1", .cwd = project.string(), .cli_kind = TerminalCliKind::Claude, .session_id = id});
    ASSERT_TRUE(claude) << claude.error().message;
    EXPECT_EQ(dadod_terminal_transcript_path(*state, claude->id), std::nullopt);  // not written yet
    fs::path const transcript = memory::session_jsonl_path(data.home() / ".claude" / "projects", project, id);
    fs::create_directories(transcript.parent_path());
    std::ofstream(transcript) << "{}\n";
    EXPECT_EQ(dadod_terminal_transcript_path(*state, claude->id), transcript);

    auto codex = state->spawn_buffer(
        {.profile_id = "p1", .cwd = project.string(), .cli_kind = TerminalCliKind::Codex, .session_id = id});
    ASSERT_TRUE(codex) << codex.error().message;
    EXPECT_EQ(dadod_terminal_transcript_path(*state, codex->id), std::nullopt);
    fs::path const rollout =
        data.home() / ".codex" / "sessions" / "2025" / "03" / "09" / ("rollout-2025-03-09T14-05-59-" + id + ".jsonl");
    fs::create_directories(rollout.parent_path());
    std::ofstream(rollout) << "{}\n";
    EXPECT_EQ(dadod_terminal_transcript_path(*state, codex->id), rollout);

    auto shell = state->spawn_buffer({.profile_id = "p1", .cwd = project.string(), .command = "cat"});
    ASSERT_TRUE(shell);
    EXPECT_EQ(dadod_terminal_transcript_path(*state, shell->id), std::nullopt);
}

}  // namespace
}  // namespace tavro::terminals
