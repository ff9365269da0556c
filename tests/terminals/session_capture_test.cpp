#include "terminals/session_capture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "terminals/agent_descriptors.hpp"
#include "terminals/fake_agents.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c";
constexpr char kRolloutName[] = "rollout-2025-03-09T14-05-59-7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c.jsonl";

TEST(CodexRolloutPaths, SessionIdOfAnOpenFilesPath) {
    struct PathCase {
        char const* label;
        std::string path;
        std::optional<std::string> id;
    };
    std::string const name = kRolloutName;
    PathCase const cases[] = {
        {"dated layout", "/home/ana/.codex/sessions/2025/03/09/" + name, kId},
        {"day folder differs", "/home/ana/.codex/sessions/2025/03/10/" + name, std::nullopt},
        {"month folder differs", "/home/ana/.codex/sessions/2025/04/09/" + name, std::nullopt},
        {"backslashes", "C:\\Users\\ana\\.codex\\sessions\\2025\\03\\09\\" + name, kId},
        {"doubled slashes", "/home/ana/.codex//sessions/2025//03/09/" + name, kId},
        {"extra folder", "/home/ana/.codex/sessions/2025/03/09/x/" + name, std::nullopt},
        {"only the first sessions part counts", "/sessions/x/.codex/sessions/2025/03/09/" + name, std::nullopt},
        {"upper-case id is normalised",
         "/h/sessions/2025/03/09/rollout-2025-03-09T14-05-59-7F1B3C9A-0D2E-4F6A-8B1C-2D3E4F5A6B7C.jsonl", kId},
        {"no timestamp", std::string("/h/sessions/2025/03/09/rollout-session-") + kId + ".jsonl", std::nullopt},
        {"timestamp with a letter", std::string("/h/sessions/2025/03/09/rollout-2025-03-09T14-05-5x-") + kId + ".jsonl",
         std::nullopt},
        {"another suffix", std::string("/h/sessions/2025/03/09/rollout-2025-03-09T14-05-59-") + kId + ".json",
         std::nullopt},
        {"not a rollout", std::string("/h/sessions/2025/03/09/history-2025-03-09T14-05-59-") + kId + ".jsonl",
         std::nullopt},
        {"a socket", "socket:[12345]", std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(codex_session_id_from_rollout_path(row.path), row.id);
    }
}

TEST(CodexRolloutPaths, StemSessionIdIsTheRightMostUuidSuffix) {
    auto found = rollout_stem_session_uuid(std::string("2025-03-09T14-05-59-") + kId);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 19u);
    EXPECT_EQ(found->second, kId);
    EXPECT_EQ(rollout_stem_session_uuid(kId), std::nullopt);  // no hyphen in front of it
    EXPECT_EQ(rollout_stem_session_uuid("2025-03-09T14-05-59"), std::nullopt);
}

TEST(CodexRolloutPaths, TranscriptsOfASessionAreFoundAtAnyDepth) {
    tavro::test::TempAppData data;
    fs::path const root = data.root() / "sessions";
    fs::create_directories(root / "2025" / "03" / "09");
    fs::create_directories(root / "deeper" / "still");
    auto touch = [](fs::path const& path) { std::ofstream(path) << "{}\n"; };
    touch(root / "2025" / "03" / "09" / kRolloutName);
    touch(root / "deeper" / "still" / (std::string("rollout-session-") + kId + ".jsonl"));
    touch(root / (std::string("rollout-") + kId + ".jsonl"));  // no hyphen in front of the id
    touch(root / "2025" / "rollout-2025-03-09T14-05-59-11111111-2222-4333-8444-555555555555.jsonl");
    fs::create_symlink(root / "2025" / "03" / "09" / kRolloutName,
                       root / (std::string("rollout-link-") + kId + ".jsonl"));
    fs::create_directories(data.root() / "elsewhere");
    touch(data.root() / "elsewhere" / kRolloutName);
    fs::create_directory_symlink(data.root() / "elsewhere", root / "linked-folder");

    auto sorted = [](std::vector<fs::path> paths) {
        std::ranges::sort(paths);
        return paths;
    };
    std::vector<fs::path> const expected =
        sorted({root / "2025" / "03" / "09" / kRolloutName,
                root / "deeper" / "still" / (std::string("rollout-session-") + kId + ".jsonl")});
    EXPECT_EQ(sorted(codex_transcripts_for_session(root, kId)), expected);
    EXPECT_EQ(sorted(codex_transcripts_for_session(root, "7F1B3C9A0D2E4F6A8B1C2D3E4F5A6B7C")), expected);
    EXPECT_TRUE(codex_transcripts_for_session(root, "not-a-uuid").empty());
    EXPECT_TRUE(codex_transcripts_for_session(data.root() / "missing", kId).empty());
    EXPECT_EQ(codex_sessions_root(), data.home() / ".codex" / "sessions");
}

TEST(CodexRolloutPaths, DiscoveryReadsTheOpenFilesOfAProcess) {
    tavro::test::TempAppData data;
    fs::path const proc = data.root() / "proc";
    fs::create_directories(proc / "41" / "fd");
    fs::create_symlink("/dev/null", proc / "41" / "fd" / "0");
    fs::create_symlink("socket:[99]", proc / "41" / "fd" / "1");
    fs::create_symlink("/home/ana/.codex/sessions/2025/03/09/" + std::string(kRolloutName), proc / "41" / "fd" / "7");
    EXPECT_EQ(discover_codex_session_id(41, proc), kId);
    EXPECT_EQ(discover_codex_session_id(42, proc), std::nullopt);
    EXPECT_EQ(discover_codex_session_id(::getpid()), std::nullopt);
}

class SessionCaptureTest : public test_support::FakeAgentsTest {
protected:
    void SetUp() override {
        FakeAgentsTest::SetUp();
        // A "codex" that opens its rollout file and waits, as the real one does.
        install_agent("codex",
                      "[ -n \"$FAKE_CODEX_EXIT\" ] && exit 0\n"
                      "dir=\"$HOME/.codex/sessions/2025/03/09\"\n"
                      "mkdir -p \"$dir\"\n"
                      "exec 3>>\"$dir/" +
                          std::string(kRolloutName) +
                          "\"\n"
                          "echo codex-ready\n"
                          "exec sleep 100\n");
        install_agent("claude", "echo claude-ready\nexec sleep 100\n");
    }

    std::string descriptors_text() {
        std::ifstream in(descriptors_path(data_dir));
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(SessionCaptureTest, ACodexSessionIdIsFoundFromItsOpenRolloutFileAndKept) {
    auto codex = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Codex});
    ASSERT_TRUE(codex) << codex.error().message;
    ASSERT_FALSE(codex->session_id);
    ASSERT_TRUE(wait_for_screen(codex->id, "codex-ready"));

    EXPECT_EQ(state->capture_session_id("p2", codex->id), std::nullopt);
    EXPECT_EQ(state->capture_session_id("p1", "no-such-buffer"), std::nullopt);
    EXPECT_EQ(state->capture_session_id("p1", codex->id), kId);

    auto info = state->find_any(codex->id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, kId);
    EXPECT_TRUE(info->session_resumable);
    auto descriptors = state->list_agent_descriptors("p1");
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].session_id, kId);
    EXPECT_TRUE(descriptors[0].session_resumable);

    // Later captures confirm it.
    EXPECT_EQ(state->capture_session_id("p1", codex->id), kId);
}

TEST_F(SessionCaptureTest, ARestartDuringTheScanAnswersNone) {
    auto codex = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Codex});
    ASSERT_TRUE(codex) << codex.error().message;
    bool restarted = false;
    auto const restart_then_find = [&](int) -> std::optional<std::string> {
        restarted = static_cast<bool>(state->restart("p1", codex->id, {}));
        return kId;
    };
    EXPECT_EQ(state->capture_session_id("p1", codex->id, restart_then_find), std::nullopt);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(state->find_any(codex->id)->session_id, std::nullopt);

    // An exited process has no id to scan.
    setenv("FAKE_CODEX_EXIT", "1", 1);
    auto gone = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Codex});
    unsetenv("FAKE_CODEX_EXIT");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(events.wait_for(std::string(kExitEvent)));
    bool scanned = false;
    EXPECT_EQ(state->capture_session_id("p1", gone->id,
                                        [&](int) -> std::optional<std::string> {
                                            scanned = true;
                                            return kId;
                                        }),
              std::nullopt);
    EXPECT_FALSE(scanned);
}

TEST_F(SessionCaptureTest, AClaudeBufferAnswersItsLaunchIdAndWritesNothing) {
    auto claude = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Claude});
    ASSERT_TRUE(claude) << claude.error().message;
    std::string const before = descriptors_text();
    EXPECT_EQ(state->capture_session_id("p1", claude->id), claude->session_id);
    EXPECT_EQ(descriptors_text(), before);

    auto shell = state->spawn_buffer({.profile_id = "p1", .command = "cat"});
    ASSERT_TRUE(shell);
    EXPECT_EQ(state->capture_session_id("p1", shell->id), std::nullopt);
}

TEST_F(SessionCaptureTest, ACodexBufferWithAnIdIsMadeResumableOnceAndItsDescriptorRewrittenEachTime) {
    auto codex = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Codex, .session_id = kId});
    ASSERT_TRUE(codex) << codex.error().message;
    ASSERT_FALSE(codex->session_resumable);
    // Past the creation's millisecond, so that a change of updatedAt shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(state->capture_session_id("p1", codex->id), kId);
    auto const first = *state->find_any(codex->id);
    EXPECT_TRUE(first.session_resumable);
    EXPECT_GT(first.updated_at, codex->updated_at);
    EXPECT_TRUE(state->list_agent_descriptors("p1").at(0).session_resumable);

    fs::remove(descriptors_path(data_dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state->capture_session_id("p1", codex->id), kId);
    EXPECT_EQ(state->find_any(codex->id)->updated_at, first.updated_at);
    auto descriptors = state->list_agent_descriptors("p1");
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].session_id, kId);
    EXPECT_TRUE(descriptors[0].session_resumable);
}

}  // namespace
}  // namespace tavro::terminals
