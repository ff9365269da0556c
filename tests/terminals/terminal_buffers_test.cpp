#include "terminals/terminal_buffers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "support/recording_emitter.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

constexpr char kProfile[] = "profile-a";

CreateTerminalBufferRequest buffer_running(std::string command) {
    return CreateTerminalBufferRequest{.profile_id = kProfile, .command = std::move(command)};
}

std::string screen_text(TerminalState& state, std::string const& buffer_id) {
    auto snapshot = state.snapshot(kProfile, buffer_id);
    if (!snapshot) return "<" + snapshot.error().message + ">";
    std::string text;
    for (auto const& line : rendered_grid_lines(snapshot->second)) {
        text += line + "\n";
    }
    return text;
}

// Waits for diffs until the screen shows `needle` (each wait is bounded by the emitter).
bool wait_for_screen(test::RecordingEmitter& events, TerminalState& state, std::string const& buffer_id,
                     std::string const& needle) {
    for (std::size_t count = 1; count < 1000; ++count) {
        if (screen_text(state, buffer_id).find(needle) != std::string::npos) return true;
        if (!events.wait_for(std::string(kGridDiffEvent), count)) return false;
    }
    return false;
}

// The pid a test program printed as "job:<pid>:".
std::optional<int> job_pid(std::string const& screen) {
    auto const at = screen.find("job:");
    if (at == std::string::npos) return std::nullopt;
    auto const end = screen.find(':', at + 4);
    if (end == std::string::npos) return std::nullopt;
    try {
        return std::stoi(screen.substr(at + 4, end - at - 4));
    } catch (...) {
        return std::nullopt;
    }
}

// Whether `pid` still runs: in /proc and neither a zombie nor dead.
bool process_runs(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char const state = text[close + 2];
    return state != 'Z' && state != 'X';
}

class TerminalBuffersTest : public testing::Test {
protected:
    // The state goes first: its threads are silenced before the emitter goes.
    test::RecordingEmitter events;
    TerminalState state{events};

    ~TerminalBuffersTest() override { state.kill_all(); }

    std::size_t count_named(std::string_view name) { return events.events_named(name).size(); }
};

TEST_F(TerminalBuffersTest, AProgramRunsOnARealTerminalAndItsLastOutputPrecedesOneExit) {
    auto info = state.spawn_buffer(buffer_running("sh -c 'tty; stty size; echo bye'"));
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(events.wait_for(std::string(kExitEvent)));
    std::string const screen = screen_text(state, info->id);
    EXPECT_NE(screen.find("/dev/pts/"), std::string::npos) << screen;
    EXPECT_NE(screen.find("24 80"), std::string::npos) << screen;

    auto const all = events.events();
    std::size_t last_diff = all.size();
    std::size_t exit_at = all.size();
    std::size_t exits = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == kGridDiffEvent) last_diff = i;
        if (all[i].name == kExitEvent) {
            exit_at = i;
            ++exits;
            EXPECT_EQ(all[i].payload, R"({"bufferId":")" + info->id + R"("})");
        }
    }
    EXPECT_EQ(exits, 1u);
    ASSERT_LT(last_diff, all.size());
    EXPECT_LT(last_diff, exit_at);
    auto listed = state.list(kProfile);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, TerminalStatus::Exited);

    // An exited buffer is removed without a second exit event.
    ASSERT_TRUE(state.kill(kProfile, info->id));
    EXPECT_EQ(count_named(kExitEvent), 1u);
    EXPECT_TRUE(state.list(kProfile)->empty());
}

TEST_F(TerminalBuffersTest, ResizeReachesTheProgramAndSendsEveryRowAtOnce) {
    auto info = state.spawn_buffer(buffer_running("sh -c 'read x; stty size; read y'"));
    ASSERT_TRUE(info) << info.error().message;
    events.clear();
    auto resized = state.resize(kProfile, info->id, 1, 0);
    ASSERT_TRUE(resized) << resized.error().message;
    EXPECT_EQ(resized->cols, 2);
    EXPECT_EQ(resized->rows, 1);
    resized = state.resize(kProfile, info->id, 100, 30);
    ASSERT_TRUE(resized);
    auto const diffs = events.events_named(kGridDiffEvent);
    ASSERT_FALSE(diffs.empty());
    EXPECT_EQ(diffs.back().payload_json()["rows"].size(), 30u);
    EXPECT_EQ(diffs.back().payload_json()["colsTotal"], 100);
    ASSERT_TRUE(state.write(kProfile, info->id, "\r"));
    EXPECT_TRUE(wait_for_screen(events, state, info->id, "30 100")) << screen_text(state, info->id);
}

TEST_F(TerminalBuffersTest, ARawModeProgramReadsTheTerminalNameReply) {
    auto info = state.spawn_buffer(
        buffer_running("sh -c \"stty raw -echo; printf '\\033[>q'; head -c 19 | od -An -tx1 | tr -d ' \\n'; "
                       "echo; read x\""));
    ASSERT_TRUE(info) << info.error().message;
    std::string const reply =
        "1b503e7c"
        "746176726f2d6465736b746f70"
        "1b5c";
    EXPECT_TRUE(wait_for_screen(events, state, info->id, reply)) << screen_text(state, info->id);
}

TEST_F(TerminalBuffersTest, KillEndsAProgramWithABackgroundJobAndReportsOneExit) {
    auto info = state.spawn_buffer(buffer_running("sh -c \"trap '' HUP; sleep 1000 & echo job:\\$!:; wait\""));
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(wait_for_screen(events, state, info->id, ":\n"));
    auto const job = job_pid(screen_text(state, info->id));
    ASSERT_TRUE(job && process_runs(*job)) << screen_text(state, info->id);
    ASSERT_TRUE(state.kill(kProfile, info->id));
    EXPECT_FALSE(process_runs(*job));
    EXPECT_EQ(count_named(kExitEvent), 1u);
    EXPECT_TRUE(state.list(kProfile)->empty());
    // An id no longer there: nothing happens.
    EXPECT_TRUE(state.kill(kProfile, info->id));
    EXPECT_EQ(count_named(kExitEvent), 1u);
}

// A job the shell put in a group of its own, with no hold on the terminal, left behind when the
// shell exited: the buffer has ended, the job has not.
TEST_F(TerminalBuffersTest, ClosingTheBufferOrQuittingEndsAJobTheExitedShellLeft) {
    for (bool const quitting : {false, true}) {
        auto info = state.spawn_buffer(
            buffer_running("sh -c \"set -m; sleep 1000 </dev/null >/dev/null 2>&1 & echo job:\\$!:; exit 0\""));
        ASSERT_TRUE(info) << info.error().message;
        ASSERT_TRUE(events.wait_for(std::string(kExitEvent), quitting ? 2 : 1));
        auto const job = job_pid(screen_text(state, info->id));
        ASSERT_TRUE(job) << screen_text(state, info->id);
        ASSERT_TRUE(process_runs(*job)) << "the job outlives its shell";
        if (quitting) {
            state.kill_all();
        } else {
            ASSERT_TRUE(state.kill(kProfile, info->id));
        }
        EXPECT_FALSE(process_runs(*job)) << (quitting ? "kill_all" : "kill");
    }
}

TEST_F(TerminalBuffersTest, RestartKeepsTheIdAndSizeWithANewInstanceAndSilencesTheOld) {
    CreateTerminalBufferRequest request = buffer_running("sh -c 'echo first; read x'");
    request.id = "buf-restart";
    request.cols = 90;
    request.rows = 20;
    request.title = "mine";
    auto first = state.spawn_buffer(request);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(wait_for_screen(events, state, "buf-restart", "first"));

    auto stale = state.restart(kProfile, "buf-restart", {.expected_instance_id = "not-the-instance"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "Terminal buffer changed before restart: buf-restart");
    EXPECT_TRUE(state.is_current_instance("buf-restart", first->instance_id));

    auto second = state.restart(kProfile, "buf-restart",
                                {.command = "sh -c 'echo second; read x'", .expected_instance_id = first->instance_id});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->id, "buf-restart");
    EXPECT_NE(second->instance_id, first->instance_id);
    EXPECT_EQ(second->cols, 90);
    EXPECT_EQ(second->rows, 20);
    EXPECT_EQ(second->title, "mine");
    EXPECT_FALSE(state.is_current_instance("buf-restart", first->instance_id));
    ASSERT_TRUE(wait_for_screen(events, state, "buf-restart", "second"));
    EXPECT_EQ(screen_text(state, "buf-restart").find("first"), std::string::npos);
    EXPECT_EQ(count_named(kExitEvent), 0u);
}

TEST_F(TerminalBuffersTest, AnotherProfilesBufferIsRefusedEverywhere) {
    auto info = state.spawn_buffer(buffer_running("sh -c 'read x'"));
    ASSERT_TRUE(info) << info.error().message;
    std::string const refused = "Terminal buffer belongs to another profile";
    std::string const& id = info->id;
    EXPECT_EQ(state.write("profile-b", id, "x").error().message, refused);
    EXPECT_EQ(state.resize("profile-b", id, 10, 10).error().message, refused);
    EXPECT_EQ(state.signal("profile-b", id, TerminalSignal::Interrupt).error().message, refused);
    EXPECT_EQ(state.kill("profile-b", id).error().message, refused);
    EXPECT_EQ(state.snapshot("profile-b", id).error().message, refused);
    EXPECT_EQ(state.scrollback("profile-b", id, 0, 10).error().message, refused);
    EXPECT_EQ(state.restart("profile-b", id, {}).error().message, refused);
    EXPECT_TRUE(state.list("profile-b")->empty());
    EXPECT_TRUE(state.is_current_instance(id, info->instance_id));
    EXPECT_EQ(state.write(kProfile, "missing", "x").error().message, "Terminal buffer not found: missing");

    // Removing the other profile leaves this one's buffer; removing this one takes it.
    ASSERT_TRUE(state.remove_profile_agents("profile-b"));
    EXPECT_EQ(state.list(kProfile)->size(), 1u);
    ASSERT_TRUE(state.remove_profile_agents(kProfile));
    EXPECT_TRUE(state.list(kProfile)->empty());
    EXPECT_EQ(count_named(kExitEvent), 0u);
}

TEST_F(TerminalBuffersTest, ScrollbackWindowsAreCutAtTheEnd) {
    auto info = state.spawn_buffer(CreateTerminalBufferRequest{
        .profile_id = kProfile, .command = "sh -c 'seq 1 40; printf done; read x'", .rows = 10});
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(wait_for_screen(events, state, info->id, "done"));
    auto window = state.scrollback(kProfile, info->id, 30, 100);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->scrollback_len, 31u);
    EXPECT_EQ(window->rows.size(), 1u);
    EXPECT_EQ(window->rows[0][0].ch, U'3');
    EXPECT_EQ(window->rows[0][1].ch, U'1');
    auto none = state.scrollback(kProfile, info->id, 4'294'967'295u, 4'294'967'295u);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rows.empty());
    EXPECT_EQ(write_json(scrollback_window_json(*none)),
              R"({"start":4294967295,"scrollbackBase":0,"rows":[],"scrollbackLen":31})");
}

TEST_F(TerminalBuffersTest, APlainShellHasTheDefaultRecord) {
    auto info = state.spawn_buffer({.profile_id = "  profile-a  "});
    ASSERT_TRUE(info) << info.error().message;
    auto json = terminal_buffer_info_json(*info);
    EXPECT_EQ(json["profileId"], kProfile);
    EXPECT_EQ(json["title"], "Terminal");
    EXPECT_EQ(json["cols"], 80);
    EXPECT_EQ(json["rows"], 24);
    EXPECT_TRUE(json["cwd"].is_null());
    EXPECT_TRUE(json["command"].is_null());
    EXPECT_TRUE(json["cliKind"].is_null());
    EXPECT_TRUE(json["sessionId"].is_null());
    EXPECT_EQ(json["launchMode"], "normal");
    EXPECT_EQ(json["inferCliKind"], true);
    EXPECT_EQ(json["sessionResumable"], false);
    EXPECT_EQ(json["status"], "running");
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "profileId", "instanceId", "title", "cwd", "command", "cliKind",
                                              "inferCliKind", "launchMode", "sessionId", "sessionResumable", "cols",
                                              "rows", "status", "createdAt", "updatedAt"}));
}

struct CommandLineCase {
    char const* label;
    CreateTerminalBufferRequest request;
    std::optional<std::string> command;
    std::optional<TerminalCliKind> kind;
};

TEST_F(TerminalBuffersTest, AgentCommandLinesTable) {
    std::string const given = "7F1B3C9A0D2E4F6A8B1C2D3E4F5A6B7C";
    std::string const canonical = "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c";
    using Kind = TerminalCliKind;
    CommandLineCase const cases[] = {
        {"claude with a session",
         {.cli_kind = Kind::Claude, .session_id = given},
         "claude --session-id " + canonical,
         Kind::Claude},
        {"claude resume",
         {.cli_kind = Kind::Claude, .resume = true, .session_id = given},
         "claude --resume " + canonical,
         Kind::Claude},
        {"claude continue", {.cli_kind = Kind::Claude, .resume = true}, "claude --continue", Kind::Claude},
        {"claude yolo",
         {.cli_kind = Kind::Claude, .launch_mode = TerminalLaunchMode::Yolo, .session_id = given},
         "claude --session-id " + canonical + " --dangerously-skip-permissions",
         Kind::Claude},
        {"codex", {.cli_kind = Kind::Codex, .session_id = given}, "codex", Kind::Codex},
        {"codex resume",
         {.cli_kind = Kind::Codex, .resume = true, .session_id = given},
         "codex resume " + canonical,
         Kind::Codex},
        {"codex resume last yolo",
         {.cli_kind = Kind::Codex, .launch_mode = TerminalLaunchMode::Yolo, .resume = true},
         "codex resume --last --dangerously-bypass-approvals-and-sandbox",
         Kind::Codex},
        {"inferred from the first word", {.command = "codex --model x"}, "codex", Kind::Codex},
        {"a path is not inferred", {.command = "/usr/bin/codex"}, "/usr/bin/codex", std::nullopt},
        {"inference off", {.command = "codex --model x", .infer_cli_kind = false}, "codex --model x", std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        CreateTerminalBufferRequest request = row.request;
        request.profile_id = kProfile;
        auto info = state.spawn_buffer(request);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->command, row.command);
        EXPECT_EQ(info->cli_kind, row.kind);
        EXPECT_EQ(info->session_id, row.request.session_id);
        if (row.request.resume) {
            EXPECT_TRUE(info->session_resumable);
        }
        ASSERT_TRUE(state.kill(kProfile, info->id));
    }

    auto fresh = state.spawn_buffer({.profile_id = kProfile, .command = "claude --model opus"});
    ASSERT_TRUE(fresh) << fresh.error().message;
    ASSERT_TRUE(fresh->session_id);
    EXPECT_EQ(fresh->command, "claude --session-id " + *fresh->session_id);
    EXPECT_EQ(fresh->title, "claude");
}

TEST_F(TerminalBuffersTest, CreationErrorsTable) {
    char scratch_pattern[] = "/tmp/tavro-terminal-XXXXXX";
    fs::path const scratch = ::mkdtemp(scratch_pattern);
    fs::path const file = scratch / "file";
    {
        std::ofstream(file) << "x";
    }
    ASSERT_TRUE(state.spawn_buffer({.id = "taken", .profile_id = kProfile}));

    struct ErrorCase {
        char const* label;
        CreateTerminalBufferRequest request;
        std::string message;
    };
    ErrorCase const cases[] = {
        {"no profile", {.profile_id = "   "}, "Terminal creation requires a profile"},
        {"taken id", {.id = "taken", .profile_id = kProfile}, "Terminal buffer already exists: taken"},
        {"missing folder",
         {.profile_id = kProfile, .cwd = " /no/such/folder "},
         "Terminal cwd does not exist: /no/such/folder"},
        {"folder is a file",
         {.profile_id = kProfile, .cwd = file.string()},
         "Terminal cwd is not a directory: " + file.string()},
        {"bad session id even for codex",
         {.profile_id = kProfile, .cli_kind = TerminalCliKind::Codex, .session_id = "not-a-uuid"},
         "invalid terminal session id: not-a-uuid"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        auto info = state.spawn_buffer(row.request);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message, row.message);
    }

    // A shell that cannot be started.
    // Restored as it was: an unset SHELL must stay unset, or every later test's shell is "".
    char const* const before = ::getenv("SHELL");
    std::optional<std::string> const saved_shell = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("SHELL", "", 1);
    auto no_shell = state.spawn_buffer({.profile_id = kProfile});
    if (saved_shell)
        ::setenv("SHELL", saved_shell->c_str(), 1);
    else
        ::unsetenv("SHELL");
    ASSERT_FALSE(no_shell);
    EXPECT_EQ(no_shell.error().message, "Failed to spawn terminal process: : No such file or directory");
    EXPECT_EQ(state.list(kProfile)->size(), 1u);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

// A program in raw mode that reads none of its input until the test opens the gate (a FIFO in its
// folder), then copies `count` bytes of it to "out" and says "copied".
class GatedInputTest : public TerminalBuffersTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavro-terminal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
        ASSERT_EQ(::mkfifo((scratch / "gate").c_str(), 0600), 0);
    }
    ~GatedInputTest() override {
        state.kill_all();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    // `then` runs once the gate opened, before the copy.
    std::string start(std::size_t count, std::string const& then = "") {
        auto request = buffer_running("sh -c 'stty raw -echo; echo ready; read _ < gate; " + then + "head -c " +
                                      std::to_string(count) + " > out; echo copied; sleep 600'");
        request.cwd = scratch.string();
        auto info = state.spawn_buffer(request);
        if (!info) ADD_FAILURE() << info.error().message;
        if (!info) return {};
        if (!wait_for_screen(events, state, info->id, "ready")) ADD_FAILURE() << screen_text(state, info->id);
        return info->id;
    }
    // The write, on a thread of its own: one that waits for the program fails the test instead of hanging it.
    Result<void> write(std::string const& id, std::string data) {
        auto writing =
            std::async(std::launch::async, [&, id, data = std::move(data)] { return state.write(kProfile, id, data); });
        if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the write waited for the program";
            std::abort();
        }
        return writing.get();
    }
    void open_gate() { std::ofstream(scratch / "gate") << "\n"; }
    std::string copied() {
        std::ifstream in(scratch / "out", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path scratch;
};

std::string numbered_chunk(std::size_t index, std::size_t size) {
    std::string chunk = std::to_string(index) + ":";
    chunk.resize(size, static_cast<char>('a' + index % 26));
    return chunk;
}

TEST_F(GatedInputTest, InputTheProgramDoesNotReadYetIsQueuedAndArrivesInOrder) {
    std::string sent;
    for (std::size_t i = 0; i < 64; ++i)
        sent += numbered_chunk(i, 4096);
    auto const id = start(sent.size());
    for (std::size_t i = 0; i < 64; ++i)
        ASSERT_TRUE(write(id, numbered_chunk(i, 4096))) << i;
    open_gate();
    ASSERT_TRUE(wait_for_screen(events, state, id, "copied")) << screen_text(state, id);
    EXPECT_EQ(copied(), sent);
}

TEST_F(GatedInputTest, OutputIsStillReadWhileTheProgramsInputIsBackedUp) {
    // The cursor-position query wants a reply, which has to wait behind the unread input.
    auto const id = start(1, "printf \"\\033[6n\"; seq 1 5000; echo counted; ");
    ASSERT_TRUE(write(id, std::string(256 * 1024, 'x')));
    open_gate();
    EXPECT_TRUE(wait_for_screen(events, state, id, "counted")) << screen_text(state, id);
}

TEST_F(GatedInputTest, AFullQueueRefusesInputWholeAndLosesNothing) {
    std::string sent;
    for (std::size_t i = 0; sent.size() < (std::size_t{4} << 20); ++i)
        sent += numbered_chunk(i, 4096);
    sent.resize(std::size_t{4} << 20);
    auto const id = start(sent.size());
    ASSERT_TRUE(write(id, sent));
    auto const refused = write(id, "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Terminal input is backed up: the program has not read 4194304 bytes yet, and 1 more would pass the "
              "limit of 4194304 bytes");
    open_gate();
    ASSERT_TRUE(wait_for_screen(events, state, id, "copied")) << screen_text(state, id);
    EXPECT_EQ(copied(), sent);
}

TEST(TerminalSessionIds, CanonicalForm) {
    EXPECT_EQ(canonical_session_uuid("7F1B3C9A0D2E4F6A8B1C2D3E4F5A6B7C").value(),
              "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c");
    auto bad = canonical_session_uuid("not-a-uuid");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid terminal session id: not-a-uuid");
}

}  // namespace
}  // namespace tavro::terminals
