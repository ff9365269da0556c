// Deleting one conversation, clearing its history and deleting a profile's or an employee's
// conversations, on a real "chat.db" and real index files, with the vendor stand-in.
#include "erasure/conversation_deletion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "erasure/erasure_test_support.hpp"
#include "erasure/memory_source_erase.hpp"
#include "support/scoped_variable.hpp"

namespace tavro::erasure::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixture that seeds both profiles with the same kinds of rows under different id prefixes, "ANA-"
// and "BOB-". A test deletes from ana's set and uses bo's as the control: whatever changes among
// the "BOB-" rows was reached by mistake. The tests rely on seeded ids such as 'ANA-c'
// (conversation), 'ANA-lm' (meeting linked to it) and 'ANA-mt' (meeting without a link).
class ConversationDeletion : public ErasureTest {
protected:
    void SetUp() override {
        ErasureTest::SetUp();
        // A skip in the base SetUp returns only from the base function. Without this check the
        // seeding below could use `app` before it was emplaced.
        if (IsSkipped()) return;
        app->sql(profiles::test::records_sql("ANA-", ana.id, "ana-canary"));
        app->sql(profiles::test::records_sql("BOB-", bo.id, "bob-canary"));
    }
    // Waits for the command's answer, not for the memory erase it starts in the background. A test
    // that looks at the vendor or at the queued sources afterwards calls await_background() first.
    Result<void> remove(std::string const& profile, std::string const& id) {
        return app->run(delete_conversation_command(app->app(), profile, id));
    }
};

// A conversation owned by someone else and one that does not exist are both refused. The whole row
// dump is compared, outbox and queue included, so a tombstone written ahead of the ownership check
// would show up here.
TEST_F(ConversationDeletion, AnotherProfilesIdChangesNothing) {
    auto const before = profiles::test::dump_rows(*app);
    auto const refused = remove(bo.id, "ANA-c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Query returned no rows");
    EXPECT_EQ(profiles::test::dump_rows(*app), before);
    EXPECT_FALSE(remove(ana.id, "no-such-conversation"));
    EXPECT_EQ(profiles::test::dump_rows(*app), before);
}

TEST_F(ConversationDeletion, TombstonesComeFirstInOrderAndAnEmptyConversationQueuesTwo) {
    // The outbox is emptied first because the ElementsAre checks below compare its whole content.
    // 'empty' has no messages, events or draft; 'full' has three messages and two events, with no
    // event for m3.
    app->sql(
        "DELETE FROM sync_outbox;"
        "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('empty', '" +
        ana.id +
        "', 't', 1);"
        "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('full', '" +
        ana.id +
        "', 't', 1);"
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m1', 'full', 'user', 'a', "
        "1), ('m2', 'full', 'user', 'b', 2), ('m3', 'full', 'user', 'c', 3);"
        "INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES "
        "('e1', 'full', 'm1', 'x', 1), ('e2', 'full', 'm2', 'x', 1);");
    ASSERT_TRUE(remove(ana.id, "empty"));
    // The draft tombstone is queued even though no draft was ever set, so the smallest deletion
    // gives two entries.
    EXPECT_THAT(outbox(), ElementsAre("thread_drafts:empty:tombstone", "conversations:empty:tombstone"));
    app->sql("DELETE FROM sync_outbox");
    ASSERT_TRUE(remove(ana.id, "full"));
    // Dependents come before what they belong to: 2 events, 3 messages, the draft, and the
    // conversation last, 7 entries in all. outbox() sorts by the queue's id, so this checks the
    // order of queuing and not just the set.
    EXPECT_THAT(outbox(), ElementsAre("message_events:e1:tombstone", "message_events:e2:tombstone",
                                      "messages:m1:tombstone", "messages:m2:tombstone", "messages:m3:tombstone",
                                      "thread_drafts:full:tombstone", "conversations:full:tombstone"));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'full'"), 0);
}

TEST_F(ConversationDeletion, EveryDependentRowGoesAndOtherProfilesStay) {
    // Rows that mention "ANA-" are left out, so the snapshot holds what the deletion must not
    // touch. The index helpers that follow write to separate index files, so they do not disturb
    // it.
    auto const before = profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-"});
    index_conversation("ANA-c", ana.id, "ana-canary indexed");
    index_meeting("ANA-lm", "linked meeting words");
    ASSERT_TRUE(remove(ana.id, "ANA-c"));
    struct Dependent {
        char const* table;
        char const* column;
    };
    // The tables name the same key differently, conversation_id or thread_id, so each is paired
    // with its column. Every one is compared with the same value, 'ANA-c'.
    Dependent const dependents[] = {{"messages", "conversation_id"},
                                    {"message_events", "conversation_id"},
                                    {"input_history", "conversation_id"},
                                    {"thread_skills", "thread_id"},
                                    {"thread_skill_override_state", "thread_id"},
                                    {"dadod_provider_session_lifecycle", "conversation_id"},
                                    {"runtime_sessions", "thread_id"}};
    for (auto const& d : dependents)
        EXPECT_EQ(app->count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = 'ANA-c'", d.table, d.column)), 0)
            << d.table;
    // Looks the session up by its own id as well. A row that was only detached, with thread_id set
    // to null, would pass the loop above but not this check.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM runtime_sessions WHERE id = 'ANA-rs1'"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'ANA-lm'"), 0) << "the linked meeting goes";
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'ANA-mt'"), 1) << "an unlinked one stays";
    EXPECT_EQ(indexed_chunks("ANA-c"), 0);
    EXPECT_EQ(indexed_meeting_chunks("ANA-lm"), 0);
    // A clean-up that fails stays in this table, so zero means that the index clean-ups ran and
    // were also struck off.
    EXPECT_EQ(pending_cleanups(), 0);
    // Other profiles' rows are as they were, outbox and queue included.
    auto after = profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-"});
    EXPECT_EQ(after, before);
    await_background();
    // The erase request is sent in the background, hence the wait before it. ASSERT stops the test
    // here if there is no request, since the next line reads element 0.
    ASSERT_EQ(vendor->memory_erases().size(), 1U);
    EXPECT_EQ(vendor->memory_erases()[0].source_uri, "tavro://desktop/conversations/ANA-c");
    EXPECT_THAT(queued_sources(), IsEmpty()) << "an erased source leaves the queue";
}

TEST_F(ConversationDeletion, TheLogOfChatDbIsEmptyAfterwards) {
    ASSERT_TRUE(remove(ana.id, "ANA-c"));
    await_background();
    // This form of file_size throws when the file is missing, so the log has to exist with a
    // length of zero. The check comes after the background erase has ended, so taking the source
    // off the queue must not leave anything in the log either.
    EXPECT_EQ(std::filesystem::file_size(data_dir() / "chat.db-wal"), 0U);
}

TEST_F(ConversationDeletion, AFailingTransactionLeavesRowsOutboxAndQueueWhileLinkedMeetingsStayDeleted) {
    // The trigger aborts the statement that removes the conversation row, which makes the
    // deletion's transaction fail from inside. Linked meetings are deleted and committed before
    // that transaction, so its rollback does not bring them back.
    app->sql("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto const outbox_before = outbox();
    auto const queue_before = queued_sources();
    auto const failed = remove(ana.id, "ANA-c");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, HasSubstr("injected"));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 1);
    // The message has to survive along with its conversation: a failure must not leave a thread
    // stripped of its history.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'ANA-c'"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'ANA-lm'"), 0);
    // Only the linked meeting's own tombstone is new.
    auto outbox_after = outbox();
    std::erase(outbox_after, "meetings:ANA-lm:tombstone");
    EXPECT_EQ(outbox_after, outbox_before);
    EXPECT_EQ(queued_sources(), queue_before);
}

TEST_F(ConversationDeletion, CleanUpFailuresOnlyWarn) {
    ::tavro::test::LogCapture logs;
    // An index folder that is a file: neither index can be opened.
    std::filesystem::create_directories(data_dir());
    // The temporary stream is closed at the end of the statement, so the file is in place before
    // the deletion runs. With a plain file where the folder belongs, opening either index fails,
    // yet the command still has to answer with success.
    std::ofstream(data_dir() / "indexes") << "not a folder";
    ASSERT_TRUE(remove(ana.id, "ANA-c"));
    EXPECT_THAT(logs.lines_containing("[ConversationIndex] Failed to delete index for conversation ANA-c"),
                ::testing::SizeIs(1));
    EXPECT_THAT(logs.lines_containing("[Delete] Failed to open transcript index for meeting-vector cleanup"),
                ::testing::SizeIs(1));
    // Both stay queued for the next start; nothing else does.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind = 'conversation_index' AND "
                         "subject_id = 'ANA-c'"),
              1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind = 'meeting_index' AND "
                         "subject_id = 'ANA-lm'"),
              1);
    // The two counts above prove that the expected entries exist; this total proves that there is
    // no duplicate and no entry for another subject. Other kinds of clean-up are left out of the
    // count.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind IN ('conversation_index', "
                         "'meeting_index')"),
              2);
}

TEST_F(ConversationDeletion, AHeldHistorySyncLockIsWaitedFor) {
    // The test takes the lock itself, so the command started next has to queue behind it.
    auto held = app->history_sync_lock().try_lock();
    ASSERT_TRUE(held);
    auto pending = app->spawn(delete_conversation_command(app->app(), ana.id, "ANA-c"));
    // A timeout means the command has not finished after 300 ms. A slow machine cannot break this
    // check, since slowness gives a timeout too; only a command that ignores the lock would be
    // done by now.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 1);
    // The lock must be released before get(), which would otherwise wait forever for a command
    // that is waiting for the lock.
    held->unlock();
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 0);
}

// The compaction runs after the rows are committed. Its failure therefore becomes the answer but
// undoes nothing: the caller gets an error although the conversation is gone, and the index
// clean-ups still have to run.
TEST_F(ConversationDeletion, ACompactionFailureStillRunsTheCleanUpsAndIsTheAnswer) {
    index_conversation("ANA-c", ana.id, "words");
    ::tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "erasure.compaction=fail");
    auto const answered = remove(ana.id, "ANA-c");
    ASSERT_FALSE(answered);
    EXPECT_THAT(answered.error().message, HasSubstr("erasure.compaction"));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 0);
    EXPECT_EQ(indexed_chunks("ANA-c"), 0) << "the clean-ups ran";
    EXPECT_EQ(pending_cleanups(), 0);
}

// ---- clearing one conversation's history ----

class HistoryClearing : public ConversationDeletion {
protected:
    // Counterpart of remove() for the command that empties a conversation but keeps its row. It
    // too returns before the background memory erase has ended.
    Result<void> clear(std::string const& profile, std::string const& id) {
        return app->run(clear_conversation_history_command(app->app(), profile, id));
    }
};

TEST_F(HistoryClearing, TheHistoryGoesAndTheThreadWithItsSettingsStays) {
    // eval_signals rows refer to a message and not to a conversation, so they have to be found
    // through the messages being cleared. The 'BOB-m' row is the control. The outbox is emptied
    // last so that the exact list further down holds only what the clearing queued.
    app->sql(
        "INSERT INTO eval_signals (message_id, task_type, satisfaction, created_at) VALUES ('ANA-m', 'x', 1, 1), "
        "('BOB-m', 'x', 1, 1);"
        "DELETE FROM sync_outbox;");
    index_conversation("ANA-c", ana.id, "words");
    ASSERT_TRUE(clear(ana.id, "ANA-c"));
    struct Case {
        char const* sql;
        std::int64_t expected;
    };
    // Expected 0 marks history and expected 1 marks what must stay. The draft is matched by its
    // text, because a kept row with a blanked draft would be a loss too. Runtime sessions, skills
    // and the linked meeting stay here, whereas deleting the conversation removes them.
    Case const cases[] = {
        {"SELECT COUNT(*) FROM messages WHERE conversation_id = 'ANA-c'", 0},
        {"SELECT COUNT(*) FROM message_events WHERE conversation_id = 'ANA-c'", 0},
        {"SELECT COUNT(*) FROM input_history WHERE conversation_id = 'ANA-c'", 0},
        {"SELECT COUNT(*) FROM eval_signals WHERE message_id = 'ANA-m'", 0},
        {"SELECT COUNT(*) FROM eval_signals WHERE message_id = 'BOB-m'", 1},
        {"SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c' AND draft = 'ana-canary draft'", 1},
        {"SELECT COUNT(*) FROM thread_skills WHERE thread_id = 'ANA-c'", 1},
        {"SELECT COUNT(*) FROM thread_skill_override_state WHERE thread_id = 'ANA-c'", 1},
        {"SELECT COUNT(*) FROM runtime_sessions WHERE thread_id = 'ANA-c'", 1},
        {"SELECT COUNT(*) FROM dadod_provider_session_lifecycle WHERE conversation_id = 'ANA-c'", 1},
        {"SELECT COUNT(*) FROM meetings WHERE id = 'ANA-lm'", 1},
        {"SELECT COUNT(*) FROM messages WHERE conversation_id = 'BOB-c'", 1},
    };
    for (auto const& c : cases)
        EXPECT_EQ(app->count(c.sql), c.expected) << c.sql;
    // There is no thread_drafts or conversations tombstone, since both live on; only the event and
    // the message are reported as deleted.
    EXPECT_THAT(outbox(), ElementsAre("message_events:ANA-e:tombstone", "messages:ANA-m:tombstone"));
    EXPECT_EQ(indexed_chunks("ANA-c"), 0);
    await_background();
    ASSERT_EQ(vendor->memory_erases().size(), 1U);
    // The memory source stands for the whole conversation, so clearing erases it under the same
    // address as a deletion does.
    EXPECT_EQ(vendor->memory_erases()[0].source_uri, "tavro://desktop/conversations/ANA-c");
}

TEST_F(HistoryClearing, AFailedEraseStaysQueuedWithItsBackoff) {
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath),
                   support::Reply::json(503, R"({"error":"down"})"));
    // The refusal by the memory service comes after the answer, in the background, so the clearing
    // itself still succeeds.
    ASSERT_TRUE(clear(ana.id, "ANA-c"));
    await_background();
    EXPECT_THAT(queued_sources(), ElementsAre("tavro://desktop/conversations/ANA-c|" + ana.id));
    // count() returns the integer the query selects, so here it reads the column itself. One
    // attempt means that the failure was recorded and not retried at once.
    EXPECT_EQ(app->count("SELECT attempts FROM pending_memory_source_erase WHERE source_uri LIKE 'tavro://%'"), 1);
    EXPECT_GT(app->count("SELECT next_attempt_at FROM pending_memory_source_erase WHERE source_uri LIKE 'tavro://%'"),
              0);
}

TEST_F(HistoryClearing, AnInjectedVacuumFailureStillRunsTheCleanUpsAndASecondCallSucceeds) {
    index_conversation("ANA-c", ana.id, "words");
    {
        ::tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "erasure.compaction=fail");
        // The variable is set only within this block, so the second call below runs without the
        // fault.
        EXPECT_FALSE(clear(ana.id, "ANA-c"));
    }
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'ANA-c'"), 0);
    EXPECT_EQ(indexed_chunks("ANA-c"), 0);
    // Clearing again succeeds because the conversation row is still there to be found. A second
    // deletion would be refused, as its row is gone.
    EXPECT_TRUE(clear(ana.id, "ANA-c"));
}

TEST_F(HistoryClearing, AnotherProfilesConversationStaysAndAnEmptyOneClears) {
    auto const refused = clear(bo.id, "ANA-c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Query returned no rows");
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'ANA-c'"), 1);
    app->sql("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('bare', '" + ana.id + "', 't', 1)");
    // Nothing to clear is not the same as no conversation: 'bare' exists without messages, so it
    // clears without an error.
    EXPECT_TRUE(clear(ana.id, "bare"));
}

// ---- all of a profile's, or one employee's ----

TEST_F(ConversationDeletion, ClearAllHistoryTakesEveryConversationOfTheProfileOnly) {
    // An archived conversation of kind 'agent' is added because a query limited to ordinary or
    // active threads would miss it.
    app->sql("INSERT INTO conversations (id, profile_id, title, created_at, kind, is_archived) VALUES ('ANA-agent', '" +
             ana.id + "', 't', 1, 'agent', 1)");
    auto const bob_before = profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-"});
    ASSERT_TRUE(app->run(clear_all_history_command(app->app(), ana.id)));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE profile_id = '" + ana.id + "'"), 0);
    EXPECT_EQ(profiles::test::rows_without(profiles::test::dump_rows(*app), {"ANA-"}), bob_before);
    // A profile with nothing left still compacts and answers null.
    EXPECT_TRUE(app->run(clear_all_history_command(app->app(), ana.id)));
    // Unlike the deletion of a single conversation, this command does not treat finding no rows as
    // an error, even for a profile id that is not known.
    EXPECT_TRUE(app->run(clear_all_history_command(app->app(), "not-registered")));
}

TEST_F(ConversationDeletion, AnEmployeesConversationsGoWithinTheProfileOnly) {
    // Both profiles use the same employee id, so the employee alone does not decide what goes: two
    // of these three rows belong to ana and one to bo.
    app->sql(
        "INSERT INTO conversations (id, profile_id, title, created_at, employee_id) VALUES "
        "('ANA-e1', '" +
        ana.id + "', 't', 1, 'emp'), ('ANA-e2', '" + ana.id +
        "', 't', 1, 'emp'), "
        "('BOB-e1', '" +
        bo.id + "', 't', 1, 'emp')");
    // The answer is the number of conversations deleted: 2 now, then 0 on the repeat below, which
    // is not an error. The one 'emp' row left in between is BOB-e1.
    EXPECT_EQ(app->run(delete_conversations_by_employee_command(app->app(), ana.id, "emp")), 2);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE employee_id = 'emp'"), 1);
    EXPECT_EQ(app->run(delete_conversations_by_employee_command(app->app(), ana.id, "emp")), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ANA-c'"), 1);
}

}  // namespace
}  // namespace tavro::erasure::test
