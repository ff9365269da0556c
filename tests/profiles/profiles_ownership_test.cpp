/*
 * Tests the choice of the active profile, the event that announces it, and the owners of stored
 * records. The active id lives in the settings and the activity time in the profiles table, so the
 * switching tests check both, and the events sent, after success, refusal or a broken write. A
 * switch saves the settings, then updates the database, then emits. app.restart() drops what was
 * only in memory, so later reads show what was saved. Times are passed in as plain numbers, which
 * makes orderings exact. The last tests look up owners and hand ownerless rows to a profile, all
 * or none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profiles.hpp"
#include "support/database_fixtures.hpp"
#include "support/profiles_test_support.hpp"

namespace tavro::profiles::test {
namespace {

using database::Db;
using testing::HasSubstr;

// Starts each test with one profile already active, so that a failed switch has an old state that
// must survive.
class ActiveProfile : public testing::Test {
protected:
    // Created at 100 and activated at 1'000: later expectations compare with these numbers. The
    // events are cleared last, so tests count only what they cause themselves.
    void SetUp() override {
        first = app.create(account("user-1", "org-1"), 100);
        must(set_active_profile(app.app(), app.pool(), first.id, 1'000));
        app.events().clear();
    }
    // Keeps the order of list_profiles. No profile is pinned in these tests, so the front is the
    // one with the latest activity.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (auto const& profile : app.db(list_profiles))
            ids.push_back(profile.id);
        return ids;
    }
    // The payload is the bare id as a JSON string; get<std::string>() throws on any other type, so
    // a changed payload fails the test.
    std::vector<std::string> activations() {
        std::vector<std::string> payloads;
        for (auto const& event : app.events().events_named(kProfileActivatedEvent))
            payloads.push_back(event.payload_json().get<std::string>());
        return payloads;
    }

    ProfilesApp app;
    Profile first;
};

// ---- Reading the stored id ----

struct StoredIdCase {
    std::string label;
    std::optional<nlohmann::json> stored;
    std::optional<std::string> expected;
};
void PrintTo(StoredIdCase const& c, std::ostream* out) { *out << c.label; }
class StoredActiveId : public testing::TestWithParam<StoredIdCase> {};

// A value of the wrong type reads as "no active profile", not as an error: must() accepts each of
// these answers.
TEST_P(StoredActiveId, CountsOnlyAJsonString) {
    ProfilesApp app;
    // nullopt leaves the setting unwritten, unlike the "null" case, which stores a JSON null; both
    // must read as no id.
    if (GetParam().stored) app.set_setting(std::string(kActiveProfileKey), *GetParam().stored);
    app.restart();  // read from the file, as at start-up
    EXPECT_EQ(must(active_profile_id(app.app())), GetParam().expected);
}

// The object case holds an "id" that looks usable, but the reader does not search inside it.
INSTANTIATE_TEST_SUITE_P(Cases, StoredActiveId,
                         testing::Values(StoredIdCase{"missing", std::nullopt, std::nullopt},
                                         StoredIdCase{"string", nlohmann::json("p-1"), "p-1"},
                                         StoredIdCase{"number", nlohmann::json(42), std::nullopt},
                                         StoredIdCase{"null", nlohmann::json(nullptr), std::nullopt},
                                         StoredIdCase{"object", nlohmann::json{{"id", "p-1"}}, std::nullopt}),
                         [](auto const& info) { return info.param.label; });

TEST_F(ActiveProfile, AStoredIdWhoseRowIsGoneGivesNoProfile) {
    EXPECT_EQ(must(active_profile(app.app(), app.pool()))->id, first.id);
    app.sql("DELETE FROM profiles");
    EXPECT_EQ(must(active_profile(app.app(), app.pool())), std::nullopt);
    // Reading does not repair: the dangling id stays in the settings after the lookup found no
    // row.
    EXPECT_EQ(app.stored_active_id(), first.id);
}

// ---- Switching ----

struct RefusalCase {
    std::string label;
    std::optional<ProfileState> state;  // nullopt: no such profile
    std::string error;
};
void PrintTo(RefusalCase const& c, std::ostream* out) { *out << c.label; }
// Built on ActiveProfile, so each refusal happens while another profile is active and must stay
// so.
class ActivationRefusal : public ActiveProfile, public testing::WithParamInterface<RefusalCase> {};

// Three places are checked after a refusal: the stored id, the activity time of the refused
// profile and the events. The check must therefore come before the first write.
TEST_P(ActivationRefusal, ChangesNothingAndSendsNothing) {
    std::string id = "no-such-profile";
    std::int64_t last_active = 0;
    if (GetParam().state) {
        auto const other = app.create(account("user-2", "org-1", GetParam().state), 200);
        id = other.id;
        last_active = other.last_active_at;
    }
    auto activated = set_active_profile(app.app(), app.pool(), id, 5'000);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().message, GetParam().error);
    EXPECT_EQ(app.stored_active_id(), first.id);
    // For the unknown id there is no row whose time could be compared.
    if (GetParam().state) {
        EXPECT_EQ(app.get(id)->last_active_at, last_active);
    }
    EXPECT_TRUE(app.events().events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationRefusal,
                         testing::Values(RefusalCase{"unknown", std::nullopt, "Profile not found"},
                                         RefusalCase{"provisioning", ProfileState::Provisioning,
                                                     "Profile cannot become active while it is provisioning"},
                                         RefusalCase{"removing", ProfileState::Removing,
                                                     "Profile cannot become active while it is removing"}),
                         [](auto const& info) { return info.param.label; });

TEST_F(ActiveProfile, ANeedsReauthProfileBecomesActiveAndKeepsItsState) {
    auto const other = app.create(account("user-2", "org-1", ProfileState::NeedsReauth), 200);
    auto const activated = must(set_active_profile(app.app(), app.pool(), other.id, 5'000));

    EXPECT_EQ(activated.state, ProfileState::NeedsReauth);
    EXPECT_EQ(activated.last_active_at, 5'000);
    // The returned profile is the row after the update, not the one read before it.
    EXPECT_EQ(app.get(other.id), activated);
    EXPECT_EQ(app.stored_active_id(), other.id);
    EXPECT_EQ(activations(), std::vector<std::string>{other.id});
    // 5'000 is later than the 1'000 of the first profile, so the switch also moves the new one to
    // the front of the list.
    EXPECT_EQ(listed_ids().front(), other.id);
    app.restart();
    EXPECT_EQ(app.stored_active_id(), other.id) << "the file names it, not only memory";
}

// Choosing the active profile again is not skipped as "nothing to do": the time moves from 2'000
// to 3'000 and listeners hear the same id a second time.
TEST_F(ActiveProfile, ActivatingTheActiveProfileAgainMovesItsTimeAndNotifiesAgain) {
    must(set_active_profile(app.app(), app.pool(), first.id, 2'000));
    auto const again = must(set_active_profile(app.app(), app.pool(), first.id, 3'000));
    EXPECT_EQ(again.last_active_at, 3'000);
    EXPECT_EQ(activations(), (std::vector<std::string>{first.id, first.id}));
}

TEST_F(ActiveProfile, AFailedSettingsSaveLeavesTheOldActiveProfileEverywhere) {
    auto const other = app.create(account("user-2", "org-1"), 200);
    // One failing write is enough, because the settings are saved before the database is touched;
    // the save below then works again.
    app.writer().failing_writes = 1;

    auto activated = set_active_profile(app.app(), app.pool(), other.id, 5'000);
    ASSERT_FALSE(activated);
    EXPECT_THAT(activated.error().message, HasSubstr("No space left on device"));
    EXPECT_EQ(app.stored_active_id(), first.id) << "memory must not name a profile the file does not";
    EXPECT_EQ(app.get(other.id)->last_active_at, 200) << "the database is not touched";
    EXPECT_TRUE(app.events().events().empty());

    // A later save of another setting must not finish the failed activation.
    app.set_setting("theme", "dark");
    // Reads the file that the later save wrote. If the failed id had stayed in memory, that save
    // would have written it along with the theme.
    app.restart();
    EXPECT_EQ(app.stored_active_id(), first.id);
}

// The activation writes the settings, then the database. A process that dies between the two
// leaves the new profile active with the activity time of before, so the list still shows the
// profile it replaced as the most recent. The next start repairs exactly that, and only that.
TEST_F(ActiveProfile, ACrashBetweenSettingsAndDatabaseIsFinishedAtTheNextStart) {
    auto const other = app.create(account("user-2", "org-1"), 200);
    // The database write of the activation never happens: the process is gone by then.
    app.sql(
        "CREATE TEMP TRIGGER die_before_activity BEFORE UPDATE OF last_active_at ON profiles "
        "BEGIN SELECT RAISE(ABORT, 'the process is gone'); END");
    // The settings are already saved when the trigger aborts the update, so the call fails
    // although the stored id has changed. The event comes last and is not sent.
    auto activated = set_active_profile(app.app(), app.pool(), other.id, 5'000);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().message, "the process is gone");
    EXPECT_TRUE(app.events().events().empty());

    app.restart();  // a new connection: the temporary trigger died with the old one
    EXPECT_EQ(app.stored_active_id(), other.id);
    EXPECT_EQ(must(active_profile(app.app(), app.pool()))->id, other.id) << "the switch itself stands";
    // The stored profile still has its creation time of 200, behind the 1'000 of the one it
    // replaced.
    EXPECT_EQ(listed_ids().front(), first.id) << "but its activity time is stale";

    // The 5'000 of the interrupted call was never saved, so the repair uses the time it is given.
    // True means that something was repaired.
    EXPECT_TRUE(must(reconcile_active_profile(app.app(), app.pool(), 9'000)));
    EXPECT_EQ(app.get(other.id)->last_active_at, 9'000);
    EXPECT_EQ(listed_ids().front(), other.id);
    // The replaced profile keeps its time; the repair moves only the active one.
    EXPECT_EQ(app.get(first.id)->last_active_at, 1'000);
    EXPECT_TRUE(app.events().events().empty()) << "the repair is silent";

    // The active profile is now the newest, so a second run finds nothing stale and must not move
    // the time to 9'500.
    EXPECT_FALSE(must(reconcile_active_profile(app.app(), app.pool(), 9'500))) << "nothing left to repair";
    EXPECT_EQ(app.get(other.id)->last_active_at, 9'000);
}

// The cases share one app and build on each other: the two profiles added by the second remain for
// the rest, and the active id is replaced and then cleared. A new case has to allow for what came
// before it.
TEST_F(ActiveProfile, ReconciliationLeavesAConsistentRegistryAlone) {
    struct Case {
        std::string label;
        std::function<void()> arrange;
    } const cases[] = {
        {"active_is_newest", [] {}},
        {"newer_profiles_cannot_be_active",
         [&] {
             // Both are newer than the active profile, 8'000 against 1'000, but neither state can
             // be activated. No interrupted switch can have left them behind, so they do not count
             // as a sign of one.
             app.create(account("user-3", "org-1", ProfileState::Provisioning), 8'000);
             app.create(account("user-4", "org-1", ProfileState::Removing), 8'000);
         }},
        {"active_row_gone", [&] { app.set_setting(std::string(kActiveProfileKey), "gone"); }},
        {"no_active_id", [&] { must(clear_active_profile(app.app())); }},
    };
    for (auto const& c : cases) {
        c.arrange();
        EXPECT_FALSE(must(reconcile_active_profile(app.app(), app.pool(), 9'000))) << c.label;
        // False alone is not enough: the row must be unchanged too, or a write could go
        // unreported.
        EXPECT_EQ(app.get(first.id)->last_active_at, 1'000) << c.label;
    }
}

TEST_F(ActiveProfile, AnUndeliveredActivationEventIsOnlyLogged) {
    database::test::LogCapture logs;
    auto const other = app.create(account("user-2", "org-1"), 200);
    std::vector<std::optional<std::string>> heard;
    // The subscription has to be held in a variable, since listening ends when it is destroyed.
    auto subscription = listen_for_profile_activation(app.events(), [&](auto id) { heard.push_back(id); });
    // Fails delivery to the window only. By then the settings and the database hold the new
    // profile, so the activation still answers success.
    app.events().fail_window_delivery(Error{"window gone", ErrorKind::Unavailable, std::nullopt});

    auto const activated = must(set_active_profile(app.app(), app.pool(), other.id, 5'000));
    EXPECT_EQ(activated.id, other.id);
    EXPECT_EQ(app.stored_active_id(), other.id);
    EXPECT_EQ(heard, std::vector<std::optional<std::string>>{other.id}) << "backend listeners still hear it";
    // Waits for the line instead of looking once, so the test does not depend on the log being
    // written before the call returns.
    EXPECT_TRUE(logs.wait_for("[Profiles] Failed to notify listeners of activation: window gone"));
}

TEST_F(ActiveProfile, TheBackendListenerHearsOnlyAStringAsAnId) {
    std::vector<std::optional<std::string>> heard;
    {
        // Lives in the inner block so that listening ends there. Of the four events, "p-1" arrives
        // as an id and 7 as nullopt; "p-2" has another event name and "p-3" comes after the end,
        // so two are heard.
        auto subscription = listen_for_profile_activation(app.events(), [&](auto id) { heard.push_back(id); });
        (void)app.events().emit(kProfileActivatedEvent, nlohmann::json("p-1"));
        (void)app.events().emit(kProfileActivatedEvent, nlohmann::json(7));
        (void)app.events().emit("profiles:changed", nlohmann::json("p-2"));
    }
    (void)app.events().emit(kProfileActivatedEvent, nlohmann::json("p-3"));
    EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{"p-1", std::nullopt}));
}

TEST_F(ActiveProfile, ClearingRemovesTheIdFromTheFileAndSendsNothing) {
    must(clear_active_profile(app.app()));
    // Clearing when no id is stored succeeds too, so callers need not look first.
    must(clear_active_profile(app.app()));
    // The restart shows that the id is gone from the file and not just from memory.
    app.restart();
    EXPECT_EQ(app.stored_active_id(), std::nullopt);
    EXPECT_TRUE(app.events().events().empty());
}

// ---- Owners of records ----

struct OwnerCase {
    std::string label;
    std::string record_id;
    std::string expected;  // the owner, or the error text
    bool found;
};
void PrintTo(OwnerCase const& c, std::ostream* out) { *out << c.label; }
class RecordOwner : public testing::TestWithParam<OwnerCase> {
protected:
    // One owned and one ownerless row of each kind. No profile "p-1" or "p-2" is registered here:
    // the lookup answers what the column holds and does not check that the profile exists.
    void SetUp() override {
        app.sql(
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES "
            "('c-owned', 'p-1', 't', 1), ('c-free', NULL, 't', 1);"
            "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
            "('m-owned', 'p-2', 't', 1, 'done', 1, 1), ('m-free', NULL, 't', 1, 'done', 1, 1);");
    }
    ProfilesApp app;
};

TEST_P(RecordOwner, AnswersTheOwnerOrSaysThereIsNone) {
    auto const& c = GetParam();
    // The label chooses the lookup: a new case for a meeting must have a label starting with
    // "meeting", or its id is looked for among the conversations.
    bool const meeting = c.label.starts_with("meeting");
    auto owner =
        meeting ? profile_id_for_meeting(app.app(), c.record_id) : profile_id_for_conversation(app.app(), c.record_id);
    if (c.found) {
        ASSERT_TRUE(owner) << owner.error().message;
        EXPECT_EQ(*owner, c.expected);
    } else {
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().message, c.expected);
    }
}

// A record without an owner and a record that does not exist give the same text, so callers cannot
// tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordOwner,
    testing::Values(OwnerCase{"conversation_owned", "c-owned", "p-1", true},
                    OwnerCase{"conversation_null_owner", "c-free", "Conversation has no owning profile", false},
                    OwnerCase{"conversation_missing", "c-none", "Conversation has no owning profile", false},
                    OwnerCase{"meeting_owned", "m-owned", "p-2", true},
                    OwnerCase{"meeting_null_owner", "m-free", "Meeting has no owning profile", false},
                    OwnerCase{"meeting_missing", "x-none", "Meeting has no owning profile", false}),
    [](auto const& info) { return info.param.label; });

// ---- Ownerless rows ----

class OwnerlessRows : public testing::Test {
protected:
    // Both owners() and expected() walk this list in order. A table added here also needs its two
    // rows in SetUp and, if its key column is not "id", a branch in owners().
    static constexpr char const* kTables[] = {"conversations",
                                              "meetings",
                                              "runs",
                                              "runtime_sessions",
                                              "archived_employees",
                                              "sync_outbox",
                                              "pending_memory_source_erase"};

    void SetUp() override {
        // In every table: one row without an owner and one owned by profile A.
        app.sql(
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('free', NULL, 't', 1), "
            "('owned', 'A', 't', 1);"
            "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
            "('free', NULL, 't', 1, 'done', 1, 1), ('owned', 'A', 't', 1, 'done', 1, 1);"
            "INSERT INTO runs (id, profile_id, objective, created_at, updated_at) VALUES "
            "('free', NULL, 'o', 1, 1), ('owned', 'A', 'o', 1, 1);"
            "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at) VALUES "
            "('free', NULL, 't', 1, 1), ('owned', 'A', 't', 1, 1);"
            "INSERT INTO archived_employees (id, profile_id, slug, name, mode, avatar_seed, archived_at) VALUES "
            "('free', NULL, 's', 'n', 'm', 'a', 1), ('owned', 'A', 's', 'n', 'm', 'a', 1);"
            "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
            "('conversations', 'free', NULL, 'upsert', 1), ('conversations', 'owned', 'A', 'upsert', 1);"
            "INSERT INTO pending_memory_source_erase (source_uri, profile_id, enqueued_at) VALUES "
            "('free', NULL, 1), ('owned', 'A', 1);");
    }
    // "table: owner of the free row / owner of the owned row" for every table.
    std::vector<std::string> owners() {
        std::vector<std::string> out;
        for (std::string table : kTables) {
            // Two of the tables are ordered by a column other than "id"; it has to be the one that
            // holds 'free' and 'owned'.
            std::string const key = table == "sync_outbox"                   ? "row_id"
                                    : table == "pending_memory_source_erase" ? "source_uri"
                                                                             : "id";
            // COALESCE turns a NULL owner into "-", so the row can be read as plain text. 'free'
            // sorts before 'owned', which makes row 0 the ownerless one: before any assignment
            // "runs" gives "runs: -/A".
            auto const sql = "SELECT COALESCE(profile_id, '-') FROM " + table + " ORDER BY " + key;
            auto const rows = app.db([&](Db& db) { return db.query_all<std::string>(sql); });
            // at() throws when a row is missing, so a table without its two rows fails the test
            // instead of reading past the end.
            out.push_back(table + ": " + rows.at(0) + "/" + rows.at(1));
        }
        return out;
    }
    // Only the first half varies: the owned row must show "A" in every outcome, after a success as
    // after a failure.
    std::vector<std::string> expected(std::string const& free_owner) {
        std::vector<std::string> out;
        for (std::string table : kTables)
            out.push_back(table + ": " + free_owner + "/A");
        return out;
    }

    ProfilesApp app;
};

TEST_F(OwnerlessRows, GoToTheProfileWhileOwnedRowsStay) {
    // "B" is not a registered profile; the assignment writes the id it is given without looking it
    // up.
    must(assign_unowned_rows(app.pool(), "B"));
    EXPECT_EQ(owners(), expected("B"));
    // Nothing is ownerless any more: a repeat for someone else changes nothing.
    must(assign_unowned_rows(app.pool(), "C"));
    EXPECT_EQ(owners(), expected("B"));
}

TEST_F(OwnerlessRows, AFailureInTheLastTableAssignsNothing) {
    // A TEMP trigger exists only on the connection that created it, so the test depends on the
    // assignment running on that same connection. It aborts the update of this one table; updates
    // already made to the others have to be rolled back.
    app.sql(
        "CREATE TEMP TRIGGER refuse_assignment BEFORE UPDATE ON pending_memory_source_erase "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    auto assigned = assign_unowned_rows(app.pool(), "B");
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().message, "injected failure");
    // "-" in all seven tables shows that the whole assignment is one transaction. With one per
    // table, those handled before the failure would show "B".
    EXPECT_EQ(owners(), expected("-"));
}

}  // namespace
}  // namespace tavro::profiles::test
