// Full erasure of a profile's conversation data: ten reports in order whatever fails, against the
// vendor stand-in; and the canary scan of every file the data could stay in.
#include "erasure/full_erasure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "credentials/credential_store.hpp"
#include "database/checkpoint.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/erasure_test_support.hpp"
#include "gate/tool_authorization.hpp"
#include "memory/claude_projects.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profiles.hpp"

namespace tavro::erasure::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kNote[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
// Session id of the agent-bound conversation. It goes both into the conversation row and into the
// transcript's path; the two must agree, or the erasure would look for a different file.
constexpr char kSession[] = "11111111-2222-4333-8444-555555555555";

// Unlike the deletion fixture, this one seeds nothing, so ana and bo start without conversations
// and each test adds the rows it needs. The reports come in a fixed order, and the tests address
// them by index.
class FullErasure : public ErasureTest {
protected:
    std::vector<EraseTargetReport> erase(std::string const& profile) {
        auto gate = must(app->app().states().get<gate::ToolAuthorizationState>());
        return app->run(
            erase_all_conversation_data(app->app(), profile, *gate, FullErasureOptions{.api_base = vendor->origin()}));
    }
    // Reduces the reports to their names, so that the order can be checked apart from status and
    // wording.
    static std::vector<std::string> targets(std::vector<EraseTargetReport> const& reports) {
        std::vector<std::string> names;
        for (auto const& report : reports)
            names.push_back(report.target);
        return names;
    }
};

TEST_F(FullErasure, AnEmptyProfileGetsTenReportsInOrder) {
    auto const reports = erase(ana.id);
    EXPECT_THAT(targets(reports),
                ElementsAre("local_chat_db", "meeting_recordings", "transcript_search_index", "conversation_index",
                            "cli_transcripts", "tool_authorization_db", "remote_history_schema", "cloud_memories",
                            "cloud_meeting_notes", "claude_agent_preferences"));
    // With nothing to erase, eight targets answer "ok", the counting ones with zeros, and two
    // answer "delegated" because this command does not carry them out itself. The wording is
    // compared in full, so a changed message has to be changed here as well.
    std::vector<EraseTargetReport> const expected = {
        EraseTargetReport::make("local_chat_db", "ok", "0 conversation(s) removed; VACUUM + WAL truncate"),
        EraseTargetReport::make("meeting_recordings", "ok",
                                "0 recorded meeting(s) and their transcript segments removed"),
        EraseTargetReport::make("transcript_search_index", "ok", std::nullopt),
        EraseTargetReport::make("conversation_index", "ok", std::nullopt),
        EraseTargetReport::make("cli_transcripts", "ok", "0 agent session transcript(s) targeted"),
        EraseTargetReport::make("tool_authorization_db", "ok", "0 authorization record(s) removed"),
        EraseTargetReport::make(
            "remote_history_schema", "delegated",
            "Use \"Wipe Remote Copy\" — needs the TavroDB project/branch and a typed database-name confirmation."),
        EraseTargetReport::make("cloud_memories", "ok",
                                "0 retained source(s) and 0 derived memory(ies) erased across 0 conversation(s)"),
        EraseTargetReport::make("cloud_meeting_notes", "ok", "0 cloud meeting note(s) erased"),
        EraseTargetReport::make("claude_agent_preferences", "delegated",
                                "Remote TavroDB memory preferences are cleared through the Claude memory tools."),
    };
    EXPECT_EQ(reports, expected);
    // ordered_json keeps members in the order they were inserted, so the dumped text pins the
    // order target, status, detail as well as the values.
    nlohmann::ordered_json first = reports.front();
    EXPECT_EQ(
        first.dump(),
        R"({"target":"local_chat_db","status":"ok","detail":"0 conversation(s) removed; VACUUM + WAL truncate"})");
    EXPECT_TRUE(vendor->memory_erases().empty());
}

// The numbers in the name count from one, while the indexes below count from zero: one, two, eight
// and nine are reports[0], [1], [7] and [8].
TEST_F(FullErasure, AFailingLocalStepFailsOneTwoEightAndNineAndSendsNothing) {
    app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
    // The note is put on the meeting that has no link to a conversation, so that the run has a
    // cloud note it could try to delete.
    app->sql("UPDATE meetings SET tavro_notes_id = '" + std::string(kNote) + "' WHERE id = 'ANA-mt'");
    // The abort hits the conversation rows, which are deleted after the meetings. The local step
    // thus fails halfway, with the recordings already gone.
    app->sql("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto const reports = erase(ana.id);
    ASSERT_EQ(reports.size(), 10U);
    EXPECT_EQ(reports[0].status, "failed");
    EXPECT_THAT(reports[0].detail.value_or(""), HasSubstr("injected"));
    // The recordings target cannot claim success or give a count, because the failure came after
    // some meetings may have been removed.
    EXPECT_EQ(reports[1], EraseTargetReport::make("meeting_recordings", "failed",
                                                  "chat.db erase failed; some meeting recordings may have been "
                                                  "removed before the failure"));
    // The search indexes, the transcripts and the authorization records do not depend on the
    // chat.db step, so its failure must not keep them from being erased.
    for (std::size_t i : {2, 3, 4, 5})
        EXPECT_EQ(reports[i].status, "ok") << reports[i].target;
    EXPECT_EQ(reports[7], EraseTargetReport::make("cloud_memories", "failed",
                                                  "chat.db erase failed; retained cloud memory sources were not "
                                                  "attempted"));
    EXPECT_EQ(reports[8], EraseTargetReport::make("cloud_meeting_notes", "failed",
                                                  "chat.db erase failed; cloud meeting notes were not attempted"));
    EXPECT_TRUE(vendor->memory_erases().empty());
    EXPECT_TRUE(vendor->deleted_notes().empty());
    // The meetings went before the failure; their note stays queued for the next start.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind = 'note'"), 1);
}

TEST_F(FullErasure, EveryCloudRequestFailingIsCountedAndStaysQueued) {
    app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
    // A second conversation makes the count say something: the report must read 2 of 2, where a
    // run that gave up after its first failure would have sent just one request.
    app->sql("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('ANA-c2', '" + ana.id +
             "', 't', 1)");
    // One scripted refusal for each of the two conversations. A 503 is an answer, so the pass goes
    // on to the next source; a service that does not answer at all is treated differently in the
    // next test.
    for (int i = 0; i < 2; ++i)
        vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath),
                       support::Reply::json(503, "{}"));
    auto const reports = erase(ana.id);
    // The local erase stands on its own: cloud failures do not turn its report into a failure.
    EXPECT_EQ(reports[0].status, "ok");
    EXPECT_EQ(reports[7],
              EraseTargetReport::make("cloud_memories", "failed",
                                      "2 of 2 conversation(s) could not be erased from cloud memory (service "
                                      "unreachable or unauthenticated) — retained sources may remain; 0 source(s) "
                                      "and 0 derived memory(ies) erased before the failure(s)"));
    // Both sources were tried once and stay queued with that attempt counted, so a later pass can
    // try them again.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_memory_source_erase WHERE source_uri LIKE 'tavro://%' AND "
                         "attempts = 1"),
              2);
}

TEST_F(FullErasure, AHangingMemoryServiceEndsTheTargetAtItsFirstRequestAndTheRestStayQueued) {
    // A request may take 1 s and the whole pass 60 s. Forty requests that each ran into their
    // limit would need about 40 s, which still fits in the pass. If just one request is sent, it
    // is the first timeout that ended the target and not the pass limit.
    set_memory_erase_limits_for_testing(MemoryEraseLimits{.connect_ms = 1'000, .total_ms = 1'000, .pass_ms = 60'000});
    // The limits outlast the test unless they are reset. The destructor puts them back on every
    // way out, including an early return from a failed assertion.
    struct Undo {
        ~Undo() { set_memory_erase_limits_for_testing(std::nullopt); }
    } undo;
    // Creates ANA-h0 to ANA-h39. No other conversations are seeded for ana, so the totals below
    // are exactly 40.
    for (int i = 0; i < 40; ++i)
        app->sql(
            fmt::format("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('ANA-h{}', '{}', "
                        "'t', 1)",
                        i, ana.id));
    // The reply is held back, so the request can end only through its time limit.
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath), support::Reply::hold());
    auto const reports = erase(ana.id);
    EXPECT_EQ(reports[0].status, "ok");
    // All 40 count as not erased although one request was sent: the 39 that were never tried are
    // reported as remaining too.
    EXPECT_EQ(reports[7],
              EraseTargetReport::make("cloud_memories", "failed",
                                      "40 of 40 conversation(s) could not be erased from cloud memory (service "
                                      "unreachable or unauthenticated) — retained sources may remain; 0 source(s) "
                                      "and 0 derived memory(ies) erased before the failure(s)"));
    EXPECT_EQ(vendor->requests("DELETE", support::VendorStandIn::kMemoryErasePath).size(), 1U);
    // Every source stays queued: the one sent with its failure counted, the others as they were.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_memory_source_erase WHERE source_uri LIKE "
                         "'tavro://desktop/conversations/ANA-h%'"),
              40);
    // The sources that were not sent keep attempts = 0, so the outage is not held against them.
    // Together with the count above, 40 - 39 = 1 source carries the failed attempt.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_memory_source_erase WHERE source_uri LIKE "
                         "'tavro://desktop/conversations/ANA-h%' AND attempts = 0"),
              39);
}

TEST_F(FullErasure, SignedOutNotesSendNothingAndSayWhy) {
    app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
    app->sql("UPDATE meetings SET tavro_notes_id = '" + std::string(kNote) + "' WHERE id = 'ANA-mt'");
    // Without stored credentials no note request can be authorized. The report has to say so and
    // give the number of notes that may remain, here the one set on 'ANA-mt'.
    must(credential_store::delete_profile_credentials(app->app(), ana.id));
    auto const reports = erase(ana.id);
    EXPECT_EQ(reports[8], EraseTargetReport::make("cloud_meeting_notes", "failed",
                                                  "signed out of the notes service — 1 of 1 cloud meeting note(s) "
                                                  "may remain"));
    EXPECT_TRUE(vendor->deleted_notes().empty());
}

// A meeting goes because it belongs to the erased profile, not because it is linked to one of that
// profile's conversations.
TEST_F(FullErasure, PublishedNotesAreDeletedAndAForeignLinkedMeetingStays) {
    app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
    app->sql(profiles::test::records_sql("BOB-", bo.id, "bob-canary"));
    // The second statement links bo's meeting to ana's conversation. Erasing ana then has to cut
    // that link without taking the meeting along.
    app->sql("UPDATE meetings SET tavro_notes_id = '" + std::string(kNote) +
             "' WHERE id = 'ANA-mt';"
             "UPDATE meetings SET agent_conversation_id = 'ANA-c' WHERE id = 'BOB-mt'");
    vendor->add_published_note(kNote);
    vendor->queue_note_delete_statuses({200});
    auto const reports = erase(ana.id);
    EXPECT_EQ(reports[0].status, "ok") << reports[0].detail.value_or("");
    EXPECT_EQ(reports[8], EraseTargetReport::make("cloud_meeting_notes", "ok", "1 cloud meeting note(s) erased"));
    // The row must still exist with its link set to null. A link left in place would point to a
    // conversation that is gone.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'BOB-mt' AND agent_conversation_id IS NULL"), 1);
    EXPECT_THAT(vendor->deleted_notes(), ElementsAre(kNote));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'BOB-mt'"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM archived_employees WHERE id = 'ANA-ae'"), 0);
    // The whole table has to be empty, the note entry included: once the cloud delete has
    // succeeded, nothing is left for the next start.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup"), 0);
}

TEST_F(FullErasure, ThePreProfileBackupGoesWithTheProfileTheMigrationCreated) {
    // The temporary stream is closed at the end of the statement, so the backup file is complete
    // before the first erasure looks for it.
    std::ofstream(app->file(profiles::kBackupFileName)) << "history from before profiles";
    erase(bo.id);
    EXPECT_TRUE(std::filesystem::exists(app->file(profiles::kBackupFileName))) << "another profile's erasure keeps it";
    // Journals that the migration created ana's profile. That record ties the backup to her: bo
    // has no such entry, so his erasure above left the file alone.
    app->db([&](database::Db& db) { return profiles::journal_step(db, ana.id, profiles::kStepProfileCreated, 1); });
    auto const reports = erase(ana.id);
    EXPECT_EQ(reports[0].status, "ok");
    EXPECT_FALSE(std::filesystem::exists(app->file(profiles::kBackupFileName)));
}

// ---- the canary scan ----

class CanaryScan : public ErasureTest {
protected:
    // Plants the same marker in each kind of file that conversation data reaches: chat.db rows,
    // both search indexes and the agent's transcript. The scans afterwards look for its raw bytes,
    // so they also notice content that was deleted but not overwritten.
    void SetUp() override {
        ErasureTest::SetUp();
        if (IsSkipped()) return;
        app->sql(profiles::test::records_sql("ANA-", ana.id, kCanary));
        // The payload is stored as a blob, which covers binary content as well as text.
        // total_bytes matches the marker, "zq-canary-7351" being 14 characters long. The expiry
        // lies far ahead, so the row cannot vanish merely by running out.
        app->sql(
            "INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, digest, "
            "total_bytes, original_format, expires_at, payload) VALUES ('ANA-tr', 'ANA-c', '" +
            ana.id + "', 'call', x'00', 14, 'text', 99999999999999, CAST('" + std::string(kCanary) + "' AS BLOB))");
        // The transcript is located through the session id and the working folder in this row.
        // Both have to match the path built below, or the erasure would miss the file planted
        // there.
        app->sql(std::string("UPDATE conversations SET agent_type = 'claude-code', agent_session_id = '") + kSession +
                 "', agent_cwd = '" + (home.root() / "work").string() + "' WHERE id = 'ANA-c'");
        // The helper puts the text into the chunk table and into the full-text table, so the
        // clean-up has two copies to remove.
        index_conversation("ANA-c", ana.id, std::string(kCanary) + " indexed words");
        index_meeting("ANA-mt", std::string(kCanary) + " spoken words");
        index_meeting("ANA-lm", std::string(kCanary) + " linked words");
        transcript = memory::session_jsonl_path(home.home() / ".claude" / "projects", home.root() / "work", kSession);
        std::filesystem::create_directories(transcript.parent_path());
        std::ofstream(transcript) << kCanary;
    }
    // The files that may hold the canary.
    std::vector<std::filesystem::path> files() const {
        // Each database is listed with its write-ahead log, since a row can still sit in the log
        // when it is already gone from the main file, or the other way round.
        auto const dir = data_dir();
        return {dir / "chat.db",
                dir / "chat.db-wal",
                dir / "indexes" / "conversations.db",
                dir / "indexes" / "conversations.db-wal",
                dir / "indexes" / "transcripts.db",
                dir / "indexes" / "transcripts.db-wal",
                transcript};
    }
    // Returns bare file names so that a failed check says where the marker was found. A file that
    // does not exist counts as not holding it.
    std::vector<std::string> holding() const {
        std::vector<std::string> found;
        for (auto const& file : files())
            if (file_contains(file, kCanary)) found.push_back(file.filename().string());
        return found;
    }
    static constexpr char kCanary[] = "zq-canary-7351";
    std::filesystem::path transcript;
};

// The assertions at the start matter as much as those at the end: a scan that finds nothing proves
// something only if the same scan found the marker before.
TEST_F(CanaryScan, TheCanaryIsEverywhereBeforeAndNowhereAfterEachDeletion) {
    // Either file will do, because recent writes may still be in the log and not yet copied into
    // chat.db.
    ASSERT_TRUE(file_contains(data_dir() / "chat.db", kCanary) || file_contains(data_dir() / "chat.db-wal", kCanary));
    ASSERT_THAT(holding(), ::testing::Contains("conversations.db"));
    ASSERT_THAT(holding(), ::testing::Contains("transcripts.db"));
    ASSERT_TRUE(app->run(delete_conversation_command(app->app(), ana.id, "ANA-c")));
    await_background();
    // The unlinked meeting and its segment still carry it: only the conversation went.
    EXPECT_FALSE(file_contains(transcript, kCanary));
    // Searches the index file's bytes instead of querying it: a deleted row no longer shows up in
    // a query, but its text can remain in unused pages.
    EXPECT_FALSE(file_contains(data_dir() / "indexes" / "conversations.db", kCanary));
    auto gate = must(app->app().states().get<gate::ToolAuthorizationState>());
    auto const reports = app->run(
        erase_all_conversation_data(app->app(), ana.id, *gate, FullErasureOptions{.api_base = vendor->origin()}));
    await_background();
    // Scans after the background work has ended, so that its late writes to chat.db are covered as
    // well.
    EXPECT_THAT(holding(), ::testing::IsEmpty());
}

TEST_F(CanaryScan, ClearAllHistoryLeavesNoByteOfTheConversations) {
    // Plain SQL removes the unlinked meeting's row but not its entry in the transcript index. That
    // leaves transcripts.db as the one file in which the marker is expected to survive.
    app->sql("DELETE FROM meetings WHERE id = 'ANA-mt'");
    ASSERT_TRUE(app->run(clear_all_history_command(app->app(), ana.id)));
    await_background();
    // ElementsAre allows exactly this one file. The bytes of the meeting row deleted by hand must
    // be gone from chat.db too, which takes the command's compaction and not just the deletion of
    // rows.
    EXPECT_THAT(holding(), ::testing::ElementsAre("transcripts.db")) << "only the unlinked meeting's index entry";
}

TEST_F(CanaryScan, AReaderHoldingASnapshotKeepsTheLogUntilItLetsGo) {
    // Each of the compaction's checkpoints waits the busy timeout out on the reader: the app's 5 s
    // would make the five of them most of a minute.
    app->use_busy_timeout(std::chrono::milliseconds(200));
    // A connection of its own is needed: the snapshot has to belong to a reader that the command
    // does not control.
    auto reader = must(database::Db::open(data_dir() / "chat.db"));
    must(reader.execute_batch("BEGIN"));
    // BEGIN alone takes no snapshot in SQLite; the first read does. Without this query the reader
    // would not hold back the log.
    must(reader.query_one<std::int64_t>("SELECT COUNT(*) FROM messages"));
    ::tavro::test::LogCapture logs;
    // A log that cannot be emptied because of a reader is no failure of the command: the deletion
    // answers with success and leaves one warning, whatever the number of checkpoints tried.
    ASSERT_TRUE(app->run(delete_conversation_command(app->app(), ana.id, "ANA-c")));
    EXPECT_THAT(logs.lines_containing("A reader kept part of the chat.db log"), ::testing::SizeIs(1));
    // Ending the transaction lets go of the snapshot, and only then can the checkpoint below
    // truncate the log.
    must(reader.execute_batch("COMMIT"));
    await_background();
    app->db([](database::Db& db) { return database::checkpoint_wal(db, database::CheckpointMode::Truncate); });
    EXPECT_FALSE(file_contains(data_dir() / "chat.db-wal", "ana-canary message"));
}

// ---- bad input through the dispatcher ----

TEST_F(ErasureTest, AMissingOrMistypedArgumentDeletesNothing) {
    // Ana's rows have to exist, otherwise the unchanged dump at the end would prove nothing.
    app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
    auto const before = profiles::test::dump_rows(*app);
    // Uses the real command table, so the calls pass through the same argument checks as any other
    // caller's.
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    struct Case {
        char const* command;
        nlohmann::json arguments;
    };
    // The cases cover a missing member, a number where a text is expected, a null, and an empty
    // object. The right value under a name the command does not take counts as missing too, as the
    // clearing case with "id" shows.
    Case const cases[] = {
        {"delete_conversation", {{"profileId", ana.id}}},
        {"delete_conversation", {{"profileId", ana.id}, {"id", 5}}},
        {"clear_conversation_history", {{"profileId", ana.id}, {"id", "ANA-c"}}},
        {"clear_all_history", nlohmann::json::object()},
        {"delete_conversations_by_employee", {{"profileId", ana.id}, {"employeeId", nullptr}}},
        {"erase_all_conversation_data", {{"profileId", 1}}},
    };
    for (auto const& c : cases) {
        auto const answer = caller.call(c.command, c.arguments);
        EXPECT_FALSE(answer.resolved()) << c.command << " " << c.arguments.dump();
    }
    // A member twice: the reader's error.
    auto const twice =
        caller.call("delete_conversation", CommandPayload::from_text(R"({"profileId":"x","id":"ANA-c","id":"ANA-c"})"));
    // The payload is built from text because a JSON object in memory cannot hold the same member
    // twice. Although both ids are equal, the call is refused and no value is picked.
    EXPECT_FALSE(twice.resolved());
    // One comparison after all the refused calls is enough, since a change made by any of them
    // would still show in the dump.
    EXPECT_EQ(profiles::test::dump_rows(*app), before);
    // And the rows answer from real handlers.
    auto const done = caller.call("delete_conversation", {{"profileId", ana.id}, {"id", "ANA-c"}});
    // The same command with valid arguments resolves, so the refusals above came from the
    // arguments and not from a command that is unknown or cannot run.
    EXPECT_TRUE(done.resolved()) << done.json;
    dispatcher.stop();
}

}  // namespace
}  // namespace tavro::erasure::test
