// The profile purge on a real "chat.db": the stages in order, a failing stage and a second purge,
// the sync-scope prefix, linked meetings of other owners, the outbox, the registry's last steps.
#include "profiles/profile_purge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiles/removal_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Two profiles get the same kinds of records under different id prefixes. The tests purge Bo's,
// and Ana's show whether anything outside the profile was touched.
class ProfilePurge : public testing::Test {
protected:
    void SetUp() override {
        // Stands before anything else, so the app and its profiles are created only once the
        // keyring requirement is met.
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        app.emplace(test_service());
        ana = app->add("user-ana", "org-a");
        bo = app->add("user-bo", "org-b");
        app->sql(records_sql("ANA-", ana.id, "ana-canary"));
        app->sql(records_sql("BOB-", bo.id, "bob-canary"));
        // Chat-platform settings are the removal's messaging step's to delete, not the data purge's.
        app->sql(fmt::format("DELETE FROM messaging_config WHERE profile_id = '{}';", bo.id));
    }
    // Returns the result unopened, so tests of a failing stage can read the error; the others
    // unwrap it with `must`.
    Result<PurgedRecords> purge(std::string const& id) { return purge_profile_data(app->pool(), id); }
    // Keeps a dumped row if it mentions either Bo's record prefix or his profile id. This also
    // finds leftovers in rows that belong to someone else but still refer to him.
    std::vector<std::string> bo_rows() {
        auto rows = dump_rows(*app);
        std::erase_if(rows, [&](auto const& row) {
            return row.find("BOB-") == std::string::npos && row.find(bo.id) == std::string::npos;
        });
        return rows;
    }

    ::tavro::test::TempAppData home;
    // Optional because it is built in `SetUp`, after the keyring check. Declared after `home`, so
    // it is destroyed first, while `home` still exists.
    std::optional<RemovalApp> app;
    Profile ana;
    Profile bo;
};

TEST_F(ProfilePurge, EveryRowOfTheProfileGoesAndNoOtherOne) {
    // Taken before the purge and without Bo's rows. Comparing it later with the full dump proves
    // two things at once: his rows are gone, and no other row was changed, lost or added.
    auto const others_before = rows_without(dump_rows(*app), {"BOB-", bo.id});
    auto const purged = must(purge(bo.id));
    EXPECT_THAT(purged.conversation_ids, ElementsAre("BOB-c"));
    // The linked meeting first, then the profile's own.
    EXPECT_THAT(purged.meeting_ids, ElementsAre("BOB-lm", "BOB-mt"));
    EXPECT_TRUE(bo_rows().empty()) << ::testing::PrintToString(bo_rows());
    EXPECT_EQ(dump_rows(*app), others_before);
    // The meetings' tombstones went with the profile's other queued entries.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE row_id LIKE 'BOB-%' OR profile_id IS NULL"), 0);
    // Again: nothing left, nothing to report.
    EXPECT_EQ(purge(bo.id), Result<PurgedRecords>(PurgedRecords{}));
}

TEST_F(ProfilePurge, TheProfilesQueuedNoteDeletesGoItsIndexCleanUpsStay) {
    auto const row = [&](std::string const& kind, std::string const& subject, std::string const& profile) {
        app->sql(
            fmt::format("INSERT INTO pending_erasure_cleanup (kind, subject_id, profile_id, created_at) "
                        "VALUES ('{}', '{}', '{}', 1);",
                        kind, subject, profile));
    };
    row("note", "bo-note", bo.id);
    // This entry names Bo's profile too, but its clean-up is still owed after his rows are gone.
    // Deleting the queue by profile id alone would lose it.
    row("conversation_index", "bo-conversation", bo.id);
    row("note", "ana-note", ana.id);
    must(purge(bo.id));
    auto const left = [&](std::string const& subject) {
        return app->count(fmt::format("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE subject_id = '{}'", subject));
    };
    EXPECT_EQ(left("bo-note"), 0);
    EXPECT_EQ(left("bo-conversation"), 1);
    EXPECT_EQ(left("ana-note"), 1);
}

TEST_F(ProfilePurge, AFailingStageLeavesTheLaterOnesAndASecondPurgeFinishes) {
    // SQLite fires this trigger for each row about to be deleted, so the stage fails only because
    // Bo has a run. The text given to RAISE becomes the end of the reported error, after the
    // stage's name.
    app->sql("CREATE TRIGGER refuse_runs BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    auto const failed = purge(bo.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "purge stage runs: injected");
    // Four counts added together, zero only if each of them is zero. The work of the earlier
    // stages is therefore kept when a later one fails, and not rolled back with it.
    auto const left = app->count(
        "SELECT (SELECT COUNT(*) FROM conversations WHERE id = 'BOB-c') + (SELECT COUNT(*) FROM messages WHERE id = "
        "'BOB-m') + (SELECT COUNT(*) FROM meetings WHERE id LIKE 'BOB-%') + (SELECT COUNT(*) FROM runtime_sessions "
        "WHERE id LIKE 'BOB-%')");
    EXPECT_EQ(left, 0);
    // One row each must remain: the failing stage deleted nothing, and the stages for the other
    // two tables were never reached.
    for (auto const* table : {"runs", "archived_employees", "pending_memory_source_erase"}) {
        EXPECT_EQ(app->count(fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = '{}'", table, bo.id)), 1) << table;
    }
    // The outbox stage did not run either: the earlier stages' tombstones wait there with the rest.
    EXPECT_GE(app->count(fmt::format("SELECT COUNT(*) FROM sync_outbox WHERE profile_id = '{}'", bo.id)), 1);
    // Both sync scopes are still there, because their stage comes after the failing one as well.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE sync_scope LIKE 'v2|%'"), 2);

    app->sql("DROP TRIGGER refuse_runs;");
    // The second purge takes up what the first left behind. Its conversation list is empty because
    // those rows went the first time: a purge reports what it removed itself, not what an earlier,
    // failed one did.
    auto const finished = must(purge(bo.id));
    EXPECT_TRUE(finished.conversation_ids.empty());
    EXPECT_TRUE(bo_rows().empty()) << ::testing::PrintToString(bo_rows());
}

TEST_F(ProfilePurge, ACollectingQueryThatCannotBeReadIsReportedUnderItsStage) {
    // A conversation whose id is null cannot be read as one.
    app->sql(fmt::format("INSERT INTO conversations (id, profile_id, title, created_at) VALUES (NULL, '{}', 't', 1);",
                         bo.id));
    // The "(collect)" in the message tells a failure to read the ids from a failure to delete the
    // rows of the same stage.
    auto const failed = purge(bo.id);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, ::testing::StartsWith("purge stage conversations (collect): "));
}

TEST_F(ProfilePurge, TheScopePrefixCarriesTheLengthAndIsComparedAsText) {
    // The number is the id's length, three characters here. It fixes where the id ends, so no id
    // can pass for the beginning of a longer one.
    EXPECT_EQ(profile_scope_prefix("abc"), "v2|3:abc|");
    // "_" would match any character under LIKE, and "a_c" is a prefix of "a_cd" without the length.
    app->sql(
        "INSERT INTO history_sync_state (table_name, sync_scope, updated_at) VALUES "
        "('messages', 'v2|3:a_c|x', 1), ('messages', 'v2|3:abc|x', 1), ('messages', 'v2|4:a_cd|x', 1), "
        "('meetings', 'v2|3:a_c|', 1);");
    // No profile with this id was ever created; the purge works from the id alone. Its prefix is
    // "v2|3:a_c|", which fits the first and the fourth row. Under LIKE the second row, for "abc",
    // would match as well.
    must(purge("a_c"));
    // The filter picks out the rows inserted above and leaves aside the scopes that the fixture's
    // own records brought along.
    auto const scopes = app->db([](database::Db& db) {
        return db.query_all<std::string>(
            "SELECT sync_scope FROM history_sync_state WHERE sync_scope LIKE '%|x' OR "
            "sync_scope = 'v2|3:a_c|'");
    });
    EXPECT_THAT(scopes, UnorderedElementsAre("v2|3:abc|x", "v2|4:a_cd|x"));
}

TEST_F(ProfilePurge, AMeetingLinkedToTheProfilesConversationGoesWhoeverOwnsIt) {
    // Ana owns this meeting, but its `agent_conversation_id` points to Bo's conversation. The link
    // alone must bring it into his purge.
    app->sql(fmt::format(
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, "
        "agent_conversation_id, tavro_notes_id) VALUES ('foreign', '{}', 't', 1, 'done', 1, 1, 'BOB-c', 'note-1');",
        ana.id));
    auto const purged = must(purge(bo.id));
    // Linked meetings come first, whoever owns them, and the profile's own follow, which puts
    // "foreign" before "BOB-mt".
    EXPECT_THAT(purged.meeting_ids, ElementsAre("BOB-lm", "foreign", "BOB-mt"));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE id = 'foreign'"), 0);
    // Queued under its own owner, whose copy loses the meeting as well.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE row_id = 'foreign'"), 1);
}

TEST_F(ProfilePurge, AProfileWithoutConversationsStillLosesItsMeetings) {
    app->sql("DELETE FROM meetings WHERE id = 'BOB-lm';");
    // With no conversation left, no link can lead to a meeting. "BOB-mt" must be found by its
    // owner, so an empty conversation list may not end the stage early.
    app->sql("DELETE FROM conversations WHERE id = 'BOB-c';");
    auto const purged = must(purge(bo.id));
    EXPECT_TRUE(purged.conversation_ids.empty());
    EXPECT_THAT(purged.meeting_ids, ElementsAre("BOB-mt"));
}

TEST_F(ProfilePurge, UnregisteredOwnersAreThoseOfConversationsAndMeetingsOnly) {
    app->sql(
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
        "('gone-m', 'gone-1', 't', 1, 'done', 1, 1);"
        "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('gone-c', 'gone-2', 't', 1);"
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
        "('gone-m2', 'gone-2', 't', 1, 'done', 1, 1);"
        "INSERT INTO runs (id, profile_id, objective, created_at, updated_at) VALUES ('gone-r', 'gone-3', 'o', 1, 1);");
    // "gone-2" owns both a conversation and a meeting but is listed once. "gone-3" owns only a run
    // and is not listed, and the fixture's two profiles are registered, so they do not appear.
    auto const owners = app->db(unregistered_owner_ids);
    EXPECT_THAT(owners, UnorderedElementsAre("gone-1", "gone-2"));
}

TEST_F(ProfilePurge, TheAccountWideFlagMarksSiblingsThatAreNotBeingRemoved) {
    struct Sibling {
        std::string user;
        ProfileState state;
        // The state expected when the flag is set; without it each sibling must keep the state it
        // started with.
        ProfileState after_account_wide;
    };
    // Only siblings of the removed user are marked. The one already being removed keeps its state,
    // since marking it would hide that its own removal is under way. "user-cy" is another account
    // and stays ready.
    Sibling const siblings[] = {
        {"user-bo", ProfileState::Ready, ProfileState::NeedsReauth},
        {"user-bo", ProfileState::Provisioning, ProfileState::NeedsReauth},
        {"user-bo", ProfileState::Removing, ProfileState::Removing},
        {"user-cy", ProfileState::Ready, ProfileState::Ready},
    };
    for (bool const account_wide : {false, true}) {
        SCOPED_TRACE(account_wide);
        // The flag is part of the organisation's name, here and for the siblings, so the second
        // pass does not meet the accounts created in the first.
        auto const removed = app->add("user-bo", "org-x" + std::to_string(account_wide));
        std::vector<Profile> made;
        int n = 0;
        for (auto const& sibling : siblings)
            made.push_back(app->add(sibling.user, fmt::format("org-{}-{}", account_wide, n++), sibling.state));
        // Puts an entry in the journal, so that the empty journal checked below shows it was
        // cleared and not merely never written.
        app->db([&](database::Db& db) { return journal_step(db, removed.id, "removal_purged", 1); });
        app->db([&](database::Db& db) { return finalize_profile_registry_removal(db, removed, account_wide); });
        EXPECT_FALSE(app->get(removed.id));
        EXPECT_TRUE(app->journal(removed.id).empty());
        for (std::size_t i = 0; i < made.size(); ++i)
            EXPECT_EQ(app->get(made[i].id)->state, account_wide ? siblings[i].after_account_wide : siblings[i].state);
        // Already gone: no error.
        app->db([&](database::Db& db) { return finalize_profile_registry_removal(db, removed, account_wide); });
    }
}

TEST_F(ProfilePurge, TheReplacementIsTheFirstReadyProfileElseTheFirstNeedingReauth) {
    struct Case {
        // In the order they are added, which is not always the order of choice: pinning can move a
        // later one ahead.
        std::vector<std::pair<ProfileState, bool>> profiles;  // state, pinned
        std::optional<std::size_t> chosen;
    };
    // In the first case a ready profile wins over a pinned one that needs a new sign-in, so state
    // counts before pinning. In the second both have the same state and the pinned one wins,
    // though it was added later. Provisioning and removing profiles are never chosen here, even
    // when nothing else is left.
    Case const cases[] = {
        {{{ProfileState::NeedsReauth, true}, {ProfileState::Ready, false}}, 1},
        {{{ProfileState::NeedsReauth, false}, {ProfileState::NeedsReauth, true}}, 1},
        {{{ProfileState::Provisioning, true}, {ProfileState::Removing, false}}, std::nullopt},
        {{{ProfileState::Removing, false}, {ProfileState::Ready, false}}, 1},
    };
    for (auto const& c : cases) {
        // Clears the fixture's two profiles and those of the previous case, which would otherwise
        // be candidates too.
        app->sql("DELETE FROM profiles;");
        // Makes a profile active whose row is deleted further down, so the selection starts from
        // an active id that no longer exists.
        app->set_active(app->add("user-old", "org-old").id);
        std::vector<std::string> ids;
        int n = 0;
        for (auto const& [state, pinned] : c.profiles) {
            auto const made = app->add("user-" + std::to_string(n), "org-" + std::to_string(n), state);
            ++n;
            // Pinning is a separate update after creation. The state is passed as `nullopt`, and
            // the case relies on it staying as `add` set it.
            app->db([&](database::Db& db) {
                return update_profile(db, UpdateProfileInput{.id = made.id, .pinned = pinned, .state = std::nullopt});
            });
            ids.push_back(made.id);
        }
        app->sql("DELETE FROM profiles WHERE account_user_id = 'user-old';");
        must(select_replacement_profile(app->app(), app->pool()));
        // Where there is no candidate, the active id must be empty: the deleted profile's id may
        // not stay behind.
        EXPECT_EQ(app->active_id(), c.chosen ? std::optional<std::string>(ids[*c.chosen]) : std::nullopt);
    }
}

TEST_F(ProfilePurge, StoreEntriesOfOtherProfilesStay) {
    nlohmann::json settings = nlohmann::json::object();
    for (auto const& id : {ana.id, bo.id}) {
        settings["toolsets:" + id] = "t";
        settings["dadod_bridge_advertised_roots:" + id] = "r";
        settings["dadod_bridge_chats_shared:" + id] = true;
    }
    app->seed_store(kSettingsStore, settings);
    app->seed_store("provider-settings.json", {{"provider-settings:" + ana.id, 1}, {"provider-settings:" + bo.id, 2}});
    // These entries live in JSON stores outside the database, under keys that end in the profile's
    // id, and have a clean-up of their own.
    must(app->run(purge_profile_flat_store_entries(app->app(), bo.id)));
    // A second time: the keys are gone, which is no error.
    must(app->run(purge_profile_flat_store_entries(app->app(), bo.id)));
    auto const left = app->store_json(kSettingsStore);
    // A key must survive exactly when it does not contain Bo's id. This checks his three keys and
    // Ana's three in one loop.
    for (auto const& [key, value] : settings.items())
        EXPECT_EQ(left.contains(key), key.find(bo.id) == std::string::npos) << key;
    EXPECT_EQ(app->store_json("provider-settings.json"), nlohmann::json({{"provider-settings:" + ana.id, 1}}));
}

}  // namespace
}  // namespace tavro::profiles::test
