// Kill -9 at every fault point of a conversation deletion and of a full erasure, then start again
// (in the test's own process: nothing kills that start), working off the pending clean-ups and
// running the command once more: each conversation is wholly there or wholly gone with its
// tombstones, the other profile is untouched, the memory source stays queued, and the index
// entries and transcripts are gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "erasure/conversation_deletion.hpp"
#include "erasure/erasure_test_support.hpp"
#include "erasure/full_erasure.hpp"
#include "erasure/pending_cleanups.hpp"
#include "gate/tool_authorization.hpp"
#include "memory/claude_projects.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"

namespace tavro::erasure::test {
namespace {

constexpr char kChildService[] = "TAVRO_ERASURE_CHILD_SERVICE";
constexpr char kChildMode[] = "TAVRO_ERASURE_CHILD_MODE";
constexpr char kChildTest[] = "ErasureCrashChild.RunsOnce";
constexpr char kCrashSession[] = "11111111-2222-4333-8444-555555555555";

// The deleted conversation with its dependents and linked meeting, agent-bound.
std::string conversation_sql(std::string const& profile_id, std::filesystem::path const& cwd) {
    return fmt::format(
        "INSERT INTO conversations (id, profile_id, title, created_at, draft, agent_type, agent_session_id, agent_cwd) "
        "VALUES ('ANA-c', '{0}', 't', 1, 'draft', 'claude-code', '{1}', '{2}');"
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('ANA-m', 'ANA-c', 'user', 'm', "
        "1);"
        "INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES "
        "('ANA-e', 'ANA-c', 'ANA-m', 'x', 1);"
        "INSERT INTO input_history (conversation_id, timestamp, content) VALUES ('ANA-c', 1, 'input');"
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, "
        "agent_conversation_id) "
        "VALUES ('ANA-lm', '{0}', 't', 1, 'done', 1, 1, 'ANA-c');",
        profile_id, kCrashSession, cwd.string());
}

std::string profile_of(RemovalApp& app, std::string const& account) {
    return app.db([&](database::Db& db) {
        return db.query_one<std::string>("SELECT id FROM profiles WHERE account_user_id = ?1", account);
    });
}

// The deletion or the erasure, or a start (the work-off) followed by the same command.
void run_once(std::string const& service, std::string_view mode) {
    RemovalApp app(service);
    auto const ana = profile_of(app, "user-ana");
    if (mode.starts_with("resume")) app.run(work_off_pending_cleanups(app.app()));
    if (mode.ends_with("delete")) {
        bool const there = app.count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'") == 1;
        auto const deleted = app.run(delete_conversation_command(app.app(), ana, "ANA-c"));
        if (there) ASSERT_TRUE(deleted) << deleted.error().message;
    } else if (mode.ends_with("erase")) {
        auto gate = must(app.app().states().get<gate::ToolAuthorizationState>());
        auto const reports = app.run(
            erase_all_conversation_data(app.app(), ana, *gate, FullErasureOptions{.api_base = vendor_api_origin()}));
        ASSERT_EQ(reports.size(), 10U);
    }
    for (int i = 0; i < 3000 && (memory_erases_in_flight() > 0 || meetings::note_deletes_in_flight() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The child: one such run.
TAVRO_CHILD_ACTION(ErasureCrashChild, RunsOnce) {
    char const* service = std::getenv(kChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of ErasureCrash";
    run_once(service, std::getenv(kChildMode));
}

class ErasureCrash : public ErasureTest {
protected:
    void SetUp() override {
        ErasureTest::SetUp();
        if (IsSkipped()) return;
        app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
        app->sql(profiles::test::records_sql("BOB-", bo.id, "bob-canary"));
        app->sql(std::string("UPDATE conversations SET agent_type = 'claude-code', agent_session_id = '") +
                 kCrashSession + "', agent_cwd = '" + (home.root() / "work").string() + "' WHERE id = 'ANA-c'");
        index_conversation("ANA-c", ana.id, "ana words");
        index_conversation("BOB-c", bo.id, "bob words", "BOB-m");
        index_meeting("ANA-lm", "linked words");
        transcript =
            memory::session_jsonl_path(home.home() / ".claude" / "projects", home.root() / "work", kCrashSession);
        std::filesystem::create_directories(transcript.parent_path());
        // Every memory request fails: the sources must stay queued whatever the kill.
        vendor->set_memory_upstream_status(503);
        // What a new launch's schema preparation does to the rows (the resuming starts have it).
        app->prepare_as_a_new_launch();
        others = profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-", ana.id});
    }
    ::tavro::test::ChildVariables child(std::string_view mode) const {
        return {{kChildService, app->service()},
                {kChildMode, std::string(mode)},
                {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    }
    void reset_transcript() { std::ofstream(transcript) << "transcript"; }
    // The next start after a kill, in this process: nothing kills it.
    bool start_again(std::string_view mode) const {
        return ::tavro::test::start_again_here(app->file("chat.db"), [&] { run_once(app->service(), mode); });
    }

    void expect_settled(std::string const& point) {
        app->restart();
        auto const gone = app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'") == 0;
        EXPECT_TRUE(gone) << point << ": the command run again finishes";
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'ANA-c'"), 0) << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'conversations' AND row_id = "
                             "'ANA-c' AND op = 'tombstone'"),
                  1)
            << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_memory_source_erase WHERE source_uri = "
                             "'tavro://desktop/conversations/ANA-c'"),
                  1)
            << point << ": the memory source stays queued";
        EXPECT_EQ(indexed_chunks("ANA-c"), 0) << point;
        EXPECT_EQ(indexed_meeting_chunks("ANA-lm"), 0) << point;
        EXPECT_EQ(indexed_chunks("BOB-c"), 1) << point;
        EXPECT_FALSE(std::filesystem::exists(transcript)) << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind <> 'note'"), 0) << point;
        auto const after = profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-", ana.id});
        EXPECT_EQ(after, others) << point << ": the other profile's rows changed";
    }

    std::filesystem::path transcript;
    std::vector<std::string> others;
};

TEST_F(ErasureCrash, AKillAtEveryPointOfADeletionResumesAtTheNextStart) {
    reset_transcript();
    // The points of a whole run, traced on a copy of the data: a traced run must not delete.
    auto const points = ::tavro::test::trace_fault_points(kChildTest, child("delete"));
    ASSERT_THAT(points, ::testing::Contains("erasure.after_commit"));
    // The traced run deleted for real: this one starts from what it left, so reseed.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 0);
    for (auto const& point : points) {
        app->sql("DELETE FROM sync_outbox WHERE row_id LIKE 'ANA-%' OR profile_id = '" + ana.id +
                 "'; DELETE FROM pending_memory_source_erase WHERE source_uri LIKE 'tavro://%'");
        app->sql(conversation_sql(ana.id, home.root() / "work"));
        index_conversation("ANA-c", ana.id, "ana words");
        index_meeting("ANA-lm", "linked words");
        reset_transcript();
        auto const killed = ::tavro::test::run_child(kChildTest, [&] {
            auto variables = child("delete");
            variables.emplace_back("TAVRO_TEST_FAULTS", point);
            return variables;
        }());
        EXPECT_TRUE(killed.killed()) << point;
        EXPECT_TRUE(start_again("resume_delete")) << point;
        expect_settled(point);
    }
}

TEST_F(ErasureCrash, AKillInsideAFullErasureLeavesNothingBehindAfterTheNextStart) {
    reset_transcript();
    auto const killed = ::tavro::test::run_child(kChildTest, [&] {
        auto variables = child("erase");
        variables.emplace_back("TAVRO_TEST_FAULTS", "erasure.after_commit");
        return variables;
    }());
    EXPECT_TRUE(killed.killed());
    EXPECT_TRUE(start_again("resume_erase"));
    expect_settled("erasure.after_commit");
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE profile_id = '" + ana.id + "'"), 0);
}

TEST_F(ErasureCrash, AConnectionDroppedMidRequestLeavesTheSourceQueued) {
    vendor->set_memory_upstream_status(std::nullopt);
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath),
                   support::VendorStandIn::truncated(200, R"({"data":{"sources_)"));
    ASSERT_TRUE(app->run(delete_conversation_command(app->app(), ana.id, "ANA-c")));
    await_background();
    EXPECT_EQ(app->count("SELECT attempts FROM pending_memory_source_erase WHERE source_uri = "
                         "'tavro://desktop/conversations/ANA-c'"),
              1);
}

}  // namespace
}  // namespace tavro::erasure::test
