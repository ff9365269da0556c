/*
 * Pins down how remembered agent terminals are written, read back, merged and dropped, and when
 * typed input makes a session resumable. The store tests start with values in memory and then go
 * through a file under a temporary folder, where read, upsert and write must follow one another
 * for a change to last. The resume tests feed input strings to a single function and watch a flag
 * it shares with its caller. The last fixture drives a live TerminalState that spawns processes,
 * and reads its listing and file to see that both follow.
 */
#include "terminals/agent_descriptors.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::terminals {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that tests can compare exact bytes. A file that can't be opened gives an
// empty string, not an error.
std::string read_text(fs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The parent folder has to exist first, since an output stream doesn't create it. The temporary
// stream closes at the end of its statement, so the text is on disk before the next call reads it,
// and earlier content is replaced.
void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Fills every optional field, so a test clears just what it wants absent. Two calls with the same
// arguments give equal values, which lets a test call it again to build the expected record.
TerminalAgentDescriptor claude_descriptor(std::string id, std::string profile) {
    return {.id = std::move(id),
            .profile_id = std::move(profile),
            .title = "Claude Code CLI",
            .cli_kind = TerminalCliKind::Claude,
            .launch_mode = TerminalLaunchMode::Yolo,
            .cwd = "/work/repo",
            .session_id = "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c",
            .session_resumable = true,
            .auto_restore = true,
            .created_at = 100,
            .updated_at = 200};
}

// The profile is p1, the one the test lists, so an empty listing comes from the unknown cliKind
// and not from a profile mismatch. The text is compared character by character later, so its
// spacing and key order matter.
constexpr char kForeignRecord[] =
    R"({"id":"g1","profileId":"p1","title":"Gemini","cliKind":"gemini","launchMode":"normal","createdAt":1,"updatedAt":2})";

TEST(AgentDescriptorStore, WritesTheGoldenForm) {
    TerminalAgentStore store;
    // An empty store still writes its array, on one line and with no newline at the end.
    EXPECT_EQ(descriptor_store_text(store), "{\n  \"agents\": []\n}");
    auto codex = claude_descriptor("b2", "p1");
    codex.cli_kind = TerminalCliKind::Codex;
    codex.launch_mode = TerminalLaunchMode::Normal;
    // Cleared optionals must appear as null in the text below, not as missing keys.
    codex.cwd.reset();
    codex.session_id.reset();
    codex.session_resumable = false;
    upsert_descriptor_in(store, claude_descriptor("b1", "p1"));
    upsert_descriptor_in(store, codex);
    EXPECT_EQ(descriptor_store_text(store), R"({
  "agents": [
    {
      "id": "b1",
      "profileId": "p1",
      "title": "Claude Code CLI",
      "cliKind": "claude",
      "launchMode": "yolo",
      "cwd": "/work/repo",
      "sessionId": "7f1b3c9a-0d2e-4f6a-8b1c-2d3e4f5a6b7c",
      "sessionResumable": true,
      "autoRestore": true,
      "createdAt": 100,
      "updatedAt": 200
    },
    {
      "id": "b2",
      "profileId": "p1",
      "title": "Claude Code CLI",
      "cliKind": "codex",
      "launchMode": "normal",
      "cwd": null,
      "sessionId": null,
      "sessionResumable": false,
      "autoRestore": true,
      "createdAt": 100,
      "updatedAt": 200
    }
  ]
})");
    EXPECT_EQ(parse_descriptor_store(descriptor_store_text(store)).agents.size(), 2u);
    // The nulls read back as empty optionals, so the parsed record equals the one that was stored.
    EXPECT_EQ(parse_descriptor_store(descriptor_store_text(store)).agents[1].descriptor, codex);
}

TEST(AgentDescriptorStore, ReadsAbsentKeysWithTheirDefaults) {
    // The two missing flags default differently: sessionResumable to false, autoRestore to true.
    // The unknown key "extra" doesn't make the record unreadable.
    auto store = parse_descriptor_store(
        R"({"agents":[{"id":"b1","title":"t","cliKind":"claude","launchMode":"normal","createdAt":5,"updatedAt":6,"extra":1}]})");
    ASSERT_EQ(store.agents.size(), 1u);
    ASSERT_TRUE(store.agents[0].descriptor);
    EXPECT_EQ(store.agents[0].descriptor->profile_id, "");
    EXPECT_FALSE(store.agents[0].descriptor->session_resumable);
    EXPECT_TRUE(store.agents[0].descriptor->auto_restore);
    EXPECT_EQ(store.agents[0].descriptor->cwd, std::nullopt);
}

TEST(AgentDescriptorStore, InvalidFilesReadAsEmpty) {
    // The inputs cover no text, text that isn't JSON, a root that isn't an object, agents that
    // isn't an array, text after the closing brace, and a repeated agents key.
    for (char const* text :
         {"", "not json", "[]", R"({"agents":{}})", R"({"agents":[]} x)", R"({"agents":[],"agents":[]})"}) {
        EXPECT_TRUE(parse_descriptor_store(text).agents.empty()) << text;
    }
    EXPECT_TRUE(parse_descriptor_store(R"({})").agents.empty());
}

// One record this version cannot read (a newer agent, a key given twice) is skipped but kept:
// it must not cost the other remembered terminals at the next write.
TEST(AgentDescriptorStore, AnUnreadableRecordSurvivesAnUpsertAsItWas) {
    test::TempAppData data;
    fs::path const dir = data.root() / "data";
    std::string const twice =
        R"({"id":"d1","id":"d2","title":"t","cliKind":"claude","launchMode":"normal","createdAt":1,"updatedAt":2})";
    write_text(descriptors_path(dir), std::string(R"({"agents":[)") + kForeignRecord + "," + twice + "]}");
    // Neither record can be read, so the listing is empty although the store still holds both.
    EXPECT_TRUE(list_agent_descriptors(dir, "p1").empty());

    auto store = read_descriptor_store(dir);
    upsert_descriptor_in(store, claude_descriptor("b1", "p1"));
    ASSERT_TRUE(write_descriptor_store(dir, store));

    auto const reread = read_descriptor_store(dir);
    // Two kept records plus the new one, which is appended behind them.
    ASSERT_EQ(reread.agents.size(), 3u);
    EXPECT_EQ(reread.agents[0].unreadable_json, kForeignRecord);
    EXPECT_FALSE(reread.agents[1].descriptor);
    EXPECT_EQ(reread.agents[2].descriptor, claude_descriptor("b1", "p1"));
    ASSERT_EQ(list_agent_descriptors(dir, "p1").size(), 1u);
}

TEST(AgentDescriptorStore, AnUpsertKeepsTheStoredProfileCreationAndAutoRestoreInPlace) {
    TerminalAgentStore store;
    auto first = claude_descriptor("b1", "p1");
    first.auto_restore = false;
    upsert_descriptor_in(store, first);
    upsert_descriptor_in(store, claude_descriptor("b2", "p1"));
    // Same id but another profile, creation time and autoRestore value. The stored p1, 100 and
    // false must win, while the title and update time come from the replacement.
    auto replacement = claude_descriptor("b1", "p2");
    replacement.title = "renamed";
    replacement.created_at = 999;
    replacement.updated_at = 1000;
    upsert_descriptor_in(store, replacement);
    // The record is replaced at its old index, so b1 stays ahead of b2 and no third entry appears.
    ASSERT_EQ(store.agents.size(), 2u);
    auto const& kept = *store.agents[0].descriptor;
    EXPECT_EQ(kept.title, "renamed");
    EXPECT_EQ(kept.updated_at, 1000);
    EXPECT_EQ(kept.profile_id, "p1");
    EXPECT_EQ(kept.created_at, 100);
    EXPECT_FALSE(kept.auto_restore);
}

TEST(AgentDescriptorStore, LegacyAssignmentGivesProfileLessDescriptorsToTheProfileOnce) {
    test::TempAppData data;
    fs::path const dir = data.root() / "data";
    // Written on one line, unlike the indented form the store produces, so any write by the store
    // changes the bytes.
    std::string const compact =
        R"({"agents":[{"id":"b1","title":"t","cliKind":"codex","launchMode":"normal","cwd":"/a","createdAt":1,"updatedAt":2}]})";
    write_text(descriptors_path(dir), compact);
    ASSERT_TRUE(assign_legacy_agent_descriptors(dir, "p9"));
    ASSERT_EQ(list_agent_descriptors(dir, "p9").size(), 1u);
    std::string const assigned = read_text(descriptors_path(dir));
    EXPECT_NE(assigned, compact);
    // Nothing left to assign: no write at all (a rewrite would change the bytes' form).
    write_text(
        descriptors_path(dir),
        R"({"agents":[{"id":"b1","profileId":"p9","title":"t","cliKind":"codex","launchMode":"normal","createdAt":1,"updatedAt":2}]})");
    std::string const before = read_text(descriptors_path(dir));
    // True reports success even when nothing was assigned, and a record already owned by p9 isn't
    // moved to p7.
    ASSERT_TRUE(assign_legacy_agent_descriptors(dir, "p7"));
    EXPECT_EQ(read_text(descriptors_path(dir)), before);
}

// Folders are gathered across profiles: a and d share /work/repo under p1 and p3 and count once,
// at the place of a, while c has no folder and adds nothing.
TEST(AgentDescriptorStore, ProjectRootsAreTheDistinctFoldersInFileOrder) {
    TerminalAgentStore store;
    auto a = claude_descriptor("a", "p1");
    auto b = claude_descriptor("b", "p2");
    b.cwd = "/other";
    auto c = claude_descriptor("c", "p1");
    c.cwd.reset();
    auto d = claude_descriptor("d", "p3");
    for (auto const& descriptor : {a, b, c, d})
        upsert_descriptor_in(store, descriptor);
    EXPECT_EQ(dadod_terminal_project_roots(store), (std::vector<std::string>{"/work/repo", "/other"}));
}

// The expected result is true just for the call that turns the session resumable, not for later
// calls on a session that already is.
struct ResumeStep {
    char const* input;
    bool made_resumable;
};

struct ResumeCase {
    char const* name;
    TerminalCliKind kind;
    std::vector<ResumeStep> steps;
};

class ResumeRuleTest : public testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeRuleTest, ASessionBecomesResumableAfterALineOfRealInput) {
    TerminalBufferInfo info{.id = "b1", .cli_kind = GetParam().kind, .session_id = "s-1"};
    // Lives across the steps, so text and the Return that ends its line may arrive in separate
    // calls.
    bool pending = false;
    for (auto const& step : GetParam().steps) {
        bool const resumable_before = info.session_resumable;
        EXPECT_EQ(record_terminal_input_for_resume(info, pending, step.input), step.made_resumable) << step.input;
        // The flag must keep its value here, which for "more\r" in the first case means staying
        // true.
        if (!step.made_resumable) {
            EXPECT_EQ(info.session_resumable, resumable_before);
        }
    }
}

// In the first case "hello" alone gives false, the Return then gives true, and "more\r" gives
// false because nothing changes any more. A control character before a newline doesn't count as
// input, but a cursor key sequence does.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ResumeRuleTest,
    testing::Values(
        ResumeCase{"TextThenLoneReturn", TerminalCliKind::Claude, {{"hello", false}, {"\r", true}, {"more\r", false}}},
        ResumeCase{"LoneReturnsNever", TerminalCliKind::Claude, {{"\r", false}, {"\x03\n", false}}},
        ResumeCase{"CursorKeyCounts", TerminalCliKind::Claude, {{"\x1b[A", false}, {"\r", true}}},
        ResumeCase{"CodexNever", TerminalCliKind::Codex, {{"hello\r", false}}}),
    [](testing::TestParamInfo<ResumeCase> const& info) { return std::string(info.param.name); });

// The kind and the full line would qualify; the absent session id alone prevents the change.
TEST(ResumeRule, NeedsASessionId) {
    TerminalBufferInfo info{.id = "b1", .cli_kind = TerminalCliKind::Claude};
    bool pending = false;
    EXPECT_FALSE(record_terminal_input_for_resume(info, pending, "hello\r"));
}

// The buffers remember their agents: creation records one, typed input makes a Claude Code
// session resumable, forgetting needs the right profile, and removing the profile drops its own.
class AgentTerminalsTest : public testing::Test {
protected:
    // Declared first because dir is built from it, and so destroyed last, after the state that
    // works in this folder.
    test::TempAppData data;
    fs::path dir = data.root() / "data";
    // Captured while the fixture is constructed, before SetUp changes PATH.
    std::optional<std::string> saved_path = getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
    test::RecordingEmitter events;
    std::optional<TerminalState> state;

    void SetUp() override {
        // A "claude" that waits for its input to end, first on the terminal PATH.
        fs::path const bin = data.root() / "bin";
        fs::create_directories(bin);
        // With exec, cat replaces the shell, so no extra process is left between the terminal and
        // the reader.
        std::ofstream(bin / "claude") << "#!/bin/sh\nexec cat >/dev/null\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + saved_path.value_or("/usr/bin:/bin")).c_str(), 1);
        state.emplace(events, dir);
    }

    void TearDown() override {
        state->kill_all();
        state.reset();
        if (saved_path) setenv("PATH", saved_path->c_str(), 1);
    }
};

TEST_F(AgentTerminalsTest, CreationInputForgetAndProfileRemovalKeepTheFileInStep) {
    auto claude = state->spawn_buffer({.profile_id = "p1", .cli_kind = TerminalCliKind::Claude});
    ASSERT_TRUE(claude) << claude.error().message;
    // A plain command buffer is not an agent, so the listing below holds one record, not two.
    auto shell = state->spawn_buffer({.profile_id = "p1", .command = "cat"});
    ASSERT_TRUE(shell) << shell.error().message;
    auto other = state->spawn_buffer({.profile_id = "p2", .cli_kind = TerminalCliKind::Codex});
    ASSERT_TRUE(other) << other.error().message;

    auto listed = state->list_agent_descriptors("p1");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], *descriptor_from_info(*claude));
    EXPECT_FALSE(listed[0].session_resumable);

    // Without a Return the line is unfinished, so the record stays as it was until the next write
    // completes it.
    ASSERT_TRUE(state->write("p1", claude->id, "fix the build"));
    EXPECT_FALSE(state->list_agent_descriptors("p1")[0].session_resumable);
    ASSERT_TRUE(state->write("p1", claude->id, "\r"));
    EXPECT_TRUE(state->list_agent_descriptors("p1")[0].session_resumable);

    // The id is right but the profile is not, so the record must stay.
    state->forget_agent("p2", claude->id);
    EXPECT_EQ(state->list_agent_descriptors("p1").size(), 1u);
    ASSERT_TRUE(state->remove_profile_agents("p1"));
    EXPECT_TRUE(state->list_agent_descriptors("p1").empty());
    EXPECT_EQ(state->list_agent_descriptors("p2").size(), 1u);
    state->forget_agent("p2", other->id);
    // Dropping the last record leaves an empty store on disk, not a missing file.
    EXPECT_EQ(read_text(descriptors_path(dir)), "{\n  \"agents\": []\n}");
}

TEST_F(AgentTerminalsTest, ForgettingWithoutAFileWritesAnEmptyStore) {
    state->forget_agent("p1", "nothing");
    // A missing file would read as an empty string, so this match also proves that one was
    // written.
    EXPECT_EQ(read_text(descriptors_path(dir)), "{\n  \"agents\": []\n}");
}

}  // namespace
}  // namespace tavro::terminals
