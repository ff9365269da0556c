// The six page-facing profile commands, called as the page calls them: through the system's
// command table and dispatcher, against a real "chat.db", real store files and the credential
// store over an in-memory keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/secret.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "profiles/active_sessions.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profiles.hpp"
#include "support/profiles_test_support.hpp"

namespace tavro::profiles::test {
namespace {

using database::Db;
using nlohmann::json;
using testing::HasSubstr;

// Without a state the key is left out altogether, not sent as null. The email and names are fixed,
// so only user and org tell two accounts apart.
json input_of(std::string user, std::string org, std::optional<std::string> state = std::nullopt) {
    json input{
        {"accountUserId", user}, {"email", "a@example.com"}, {"displayName", "A"}, {"orgId", org}, {"orgName", "Org"}};
    if (state) input["state"] = *state;
    return input;
}

class ProfileCommands : public testing::Test {
protected:
    // A rejection is recorded as a failure together with its text, but the test goes on with
    // whatever value came back.
    json ok(std::string name, json arguments = json::object()) {
        auto answer = caller.call(name, arguments);
        EXPECT_TRUE(answer.resolved()) << name << ": " << answer.json;
        return answer.value();
    }
    // The counterpart of ok(): gives the error as bare text when it is a JSON string, else the raw
    // JSON, so tests can compare messages without quotes.
    std::string rejected(std::string name, json arguments = json::object()) {
        auto answer = caller.call(name, arguments);
        EXPECT_FALSE(answer.resolved()) << name << ": " << answer.json;
        return answer.value().is_string() ? answer.value().get<std::string>() : answer.json;
    }
    // Goes through the real command, so it has all its effects: an audit entry, and on an empty
    // registry the taking over of ownerless rows. The default state is "ready", while input_of()
    // sends none.
    std::string create(std::string user, std::string org, std::string state = "ready") {
        return ok("profiles_create", {{"input", input_of(user, org, state)}})["id"].get<std::string>();
    }
    // Joins each entry as "event: detail", the form the expectations are written in.
    std::vector<std::string> audit_events(std::string const& profile_id) {
        std::vector<std::string> events;
        for (auto const& entry : must(identity_audit::read_recent(app.app(), profile_id)))
            events.push_back(entry.event + ": " + entry.detail);
        return events;
    }
    // A NULL profile_id comes back as nullopt, which is how the tests recognise an ownerless
    // conversation.
    std::optional<std::string> conversation_owner(std::string const& id) {
        return app.db([&](Db& db) {
            return db.query_one<std::optional<std::string>>("SELECT profile_id FROM conversations WHERE id = ?1", id);
        });
    }
    // Leaving profile_id out of the insert is what makes the row ownerless.
    void add_ownerless_conversation(std::string const& id) {
        app.db([&](Db& db) {
            return db.execute("INSERT INTO conversations (id, title, created_at) VALUES (?1, 't', 1)", id);
        });
    }
    // Asks for the list anew on each call, so computed fields reflect the present state. A missing
    // id fails the test and gives JSON null, whose fields then compare unequal instead of ending
    // the run.
    json listed(std::string const& id) {
        for (auto const& profile : ok("profiles_list")) {
            if (profile["id"] == id) return profile;
        }
        ADD_FAILURE() << id << " is not listed";
        return json();
    }

    // Members are built in the order of declaration: the dispatcher takes the app and the caller
    // takes the dispatcher, so these three lines cannot be reordered.
    ProfilesApp app;
    CommandDispatcher dispatcher{command_table(), app.app()};
    HeadlessCaller caller{dispatcher};
};

// ---- profiles_create and the records from before profiles ----

struct FirstCreateCase {
    std::string label;
    std::optional<std::string> existing_state;  // a profile already registered, or none
    bool takes_ownerless;
};
void PrintTo(FirstCreateCase const& c, std::ostream* out) { *out << c.label; }
class FirstProfileCreate : public ProfileCommands, public testing::WithParamInterface<FirstCreateCase> {};

// What counts is whether any profile is registered, not its state: even one that is being removed
// or still provisioned keeps the next profile from taking the old rows.
TEST_P(FirstProfileCreate, TakesTheOwnerlessRecordsOnlyOnAnEmptyRegistry) {
    // Must come before the ownerless row is added. The other way round, this create would itself
    // meet an empty registry and take "legacy".
    if (GetParam().existing_state) create("user-0", "org-0", *GetParam().existing_state);
    add_ownerless_conversation("legacy");
    // "X" is the id of no registered profile. The row must keep it all the same: only rows without
    // an owner are taken, not rows whose owner is unknown.
    app.db([](Db& db) {
        return db.execute(
            "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('theirs', 'X', 't', 1)");
    });

    auto const id = create("user-1", "org-1");
    EXPECT_EQ(conversation_owner("legacy"), GetParam().takes_ownerless ? std::optional(id) : std::nullopt);
    EXPECT_EQ(conversation_owner("theirs"), "X");
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstProfileCreate,
                         testing::Values(FirstCreateCase{"empty_registry", std::nullopt, true},
                                         FirstCreateCase{"after_a_ready_profile", "ready", false},
                                         FirstCreateCase{"after_a_removing_profile", "removing", false},
                                         FirstCreateCase{"after_a_provisioning_profile", "provisioning", false}),
                         [](auto const& info) { return info.param.label; });

TEST_F(ProfileCommands, CreateAnswersTheProfileAndAuditsProvisioningWhateverItsState) {
    auto const created = ok("profiles_create", {{"input", input_of("user-1", "org-1", "ready")}});
    EXPECT_EQ(created["state"], "ready");
    // Pins the size of the answer to the page: a field added or dropped must be changed here too.
    EXPECT_EQ(created.size(), 15u);
    EXPECT_EQ(created["createdAt"], created["lastActiveAt"]);
    EXPECT_GT(created["createdAt"].get<std::int64_t>(), 1'600'000'000) << "Unix seconds";
    EXPECT_LT(created["createdAt"].get<std::int64_t>(), 100'000'000'000) << "not milliseconds";
    // The profile is "ready" from the start, yet the audit entry is the same as for one that is
    // provisioning.
    EXPECT_THAT(audit_events(created["id"]), testing::ElementsAre("profile_created: provisioning started"));

    // The same user and org are refused even though this input names no state. The message also
    // shows that a missing state is no malformed input.
    EXPECT_EQ(rejected("profiles_create", {{"input", input_of("user-1", "org-1")}}),
              "That account and workspace already exist on this device");
}

TEST_F(ProfileCommands, AFailedAssignmentFailsTheCreateButKeepsTheProfile) {
    // The meeting is needed for the trigger to act: SQLite fires it for each updated row, so with
    // no ownerless meeting the assignment would update nothing there and succeed.
    app.sql(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are locked'); END;"
        "INSERT INTO meetings (id, title, started_at, status, created_at, updated_at) "
        "VALUES ('m', 't', 1, 'done', 1, 1)");
    add_ownerless_conversation("legacy");
    EXPECT_EQ(rejected("profiles_create", {{"input", input_of("user-1", "org-1")}}), "meetings are locked");
    // The profile row is already stored when the assignment fails, so a rejected create does not
    // mean that nothing was created.
    EXPECT_EQ(ok("profiles_list").size(), 1u);
    EXPECT_EQ(conversation_owner("legacy"), std::nullopt) << "all tables or none";
}

TEST_F(ProfileCommands, RefusesAMalformedInputBeforeDoingAnything) {
    auto input = input_of("user-1", "org-1");
    input.erase("orgName");
    // A field missing inside the input and a missing input argument are refused with different
    // messages; neither leaves a profile behind.
    EXPECT_THAT(rejected("profiles_create", {{"input", input}}), HasSubstr("missing field `orgName`"));
    EXPECT_THAT(rejected("profiles_create", json::object()), HasSubstr("missing required key input"));
    EXPECT_TRUE(ok("profiles_list").empty());
}

// ---- Active profile ----

TEST_F(ProfileCommands, SwitchesAndReadsTheActiveProfile) {
    EXPECT_TRUE(ok("profiles_get_active").is_null());
    auto const id = create("user-1", "org-1");
    auto const activated = ok("profiles_set_active", {{"profileId", id}});
    EXPECT_EQ(activated["id"], id);
    // The activation answers the row as it stands after the switch, so reading the active profile
    // next gives the same JSON, the new activity time included.
    EXPECT_EQ(ok("profiles_get_active"), activated);
    // Contains rather than ElementsAre, because the entry written by the create is in the same
    // log.
    EXPECT_THAT(audit_events(id), testing::Contains("profile_switched: foreground selected"));
    EXPECT_EQ(app.events().events_named(kProfileActivatedEvent).size(), 1u);

    // Removes the row but not the id in the settings, which now points at nothing. Reading it
    // answers null, not an error.
    app.sql("DELETE FROM profiles");
    EXPECT_TRUE(ok("profiles_get_active").is_null()) << "a dangling id is no active profile";
}

// The pin and the activation come before the removal on purpose: once the state is "removing",
// activation is refused.
TEST_F(ProfileCommands, BeginRemovalKeepsTheActiveIdAndThePinAndBlocksActivation) {
    auto const id = create("user-1", "org-1");
    ok("profiles_update", {{"input", {{"id", id}, {"pinned", true}}}});
    ok("profiles_set_active", {{"profileId", id}});

    auto const removing = ok("profiles_begin_removal", {{"profileId", id}});
    EXPECT_EQ(removing["state"], "removing");
    EXPECT_EQ(removing["pinned"], true);
    // Beginning a removal does not deselect the profile. What is refused is a new activation, even
    // of the profile that is still the stored one.
    EXPECT_EQ(app.stored_active_id(), id);
    EXPECT_EQ(rejected("profiles_set_active", {{"profileId", id}}),
              "Profile cannot become active while it is removing");
    EXPECT_EQ(rejected("profiles_begin_removal", {{"profileId", "nobody"}}), "Profile not found");
}

TEST_F(ProfileCommands, UpdateKeepsWhatIsNullOrAbsent) {
    // Starts as "provisioning" so that the update to "ready" is a visible change, and a later fall
    // back to the old state would be noticed.
    auto const id = create("user-1", "org-1", "provisioning");
    ok("profiles_update", {{"input", {{"id", id}, {"pinned", true}, {"state", "ready"}}}});
    // Null means "leave as it is", not "reset": pinned stays true and does not become false.
    auto const kept = ok("profiles_update", {{"input", {{"id", id}, {"pinned", nullptr}, {"state", nullptr}}}});
    EXPECT_EQ(kept["pinned"], true);
    EXPECT_EQ(kept["state"], "ready");
    EXPECT_THAT(rejected("profiles_update", {{"input", {{"id", id}, {"state", "gone"}}}}),
                HasSubstr("unknown variant `gone`"));
}

// ---- profiles_list: the computed fields ----

struct RevocationCase {
    std::string label;
    std::string state;
    bool queued;                       // the revocation queue holds an entry of the profile
    std::vector<std::string> journal;  // removal steps recorded
    bool expected;
};
void PrintTo(RevocationCase const& c, std::ostream* out) { *out << c.label; }
class PendingRevocationField : public ProfileCommands, public testing::WithParamInterface<RevocationCase> {};

// A revocation is pending only while the profile is "removing", and then for either of two
// reasons: the queue has an entry of the profile, or its journal has "removal_agents_stopped"
// without "removal_purged".
TEST_P(PendingRevocationField, FollowsTheQueueAndTheRemovalJournal) {
    auto const& c = GetParam();
    auto const id = create("user-1", "org-1", c.state);
    // The bystander is "removing" too. In any other state its field would be false for that reason
    // alone and would prove nothing about whose entries are counted.
    auto const bystander = create("user-2", "org-1", "removing");
    if (c.queued) {
        // The queue is a settings value of the form {"pending": [entry, ...]}, and "profile_id" in
        // the entry is what ties it to a profile.
        app.set_setting(
            "pending_profile_revocations",
            {{"pending", json::array({{{"profile_id", id}, {"target", "account_sessions"}, {"created_at", 5}}})}});
    }
    for (auto const& step : c.journal)
        app.db([&](Db& db) { return journal_step(db, id, step, 7); });

    EXPECT_EQ(listed(id)["pendingRevocation"], c.expected);
    EXPECT_EQ(listed(bystander)["pendingRevocation"], false) << "another profile's entries do not count";
}

// The queue outweighs a finished journal: with both steps recorded the answer is false, but a
// queued entry makes it true again. A purge step without a stop step owes nothing. Labels become
// part of the test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingRevocationField,
    testing::Values(
        RevocationCase{"ready_even_when_queued", "ready", true, {"removal_agents_stopped"}, false},
        RevocationCase{"needs_reauth_with_stopped_agents", "needs_reauth", false, {"removal_agents_stopped"}, false},
        RevocationCase{"removing_nothing_owed", "removing", false, {}, false},
        RevocationCase{"removing_queued", "removing", true, {}, true},
        RevocationCase{"removing_agents_stopped", "removing", false, {"removal_agents_stopped"}, true},
        RevocationCase{"removing_purged", "removing", false, {"removal_agents_stopped", "removal_purged"}, false},
        RevocationCase{
            "removing_purged_but_queued", "removing", true, {"removal_agents_stopped", "removal_purged"}, true},
        RevocationCase{"removing_purged_without_stop", "removing", false, {"removal_purged"}, false}),
    [](auto const& info) { return info.param.label; });

TEST_F(ProfileCommands, ListsInRegistryOrderWithThePreciseSessionOfEachProfile) {
    auto const with_session = create("user-1", "org-1");
    auto const with_token_only = create("user-2", "org-1");
    // The second profile is pinned so that the order differs from that of creation; the indexes
    // below depend on it.
    ok("profiles_update", {{"input", {{"id", with_token_only}, {"pinned", true}}}});
    must(credential_store::store_profile_credential(app.app(), with_session, ProfileCredentialKind::UserSessionId,
                                                    Secret("session-1")));
    // An access token alone does not make a precise session; only the stored user session id does.
    must(credential_store::store_profile_credential(app.app(), with_token_only, ProfileCredentialKind::AccessToken,
                                                    Secret("token-2")));

    auto const profiles = ok("profiles_list");
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0]["id"], with_token_only) << "pinned first";
    EXPECT_EQ(profiles[0]["hasPreciseSession"], false);
    EXPECT_EQ(profiles[1]["hasPreciseSession"], true);
    // No session source is registered in this test, and the count is then 0 rather than an error.
    EXPECT_EQ(profiles[1]["activeSessions"], 0);
}

TEST_F(ProfileCommands, ActiveSessionsComeFromTheRegisteredSource) {
    auto const busy = create("user-1", "org-1");
    auto const idle = create("user-2", "org-1");
    // The source is found through the app's shared states and answers counts by profile id. An id
    // that is not in the registry adds no row to the list, and a listed profile missing from the
    // counts gets 0.
    must(app.app().states().put(std::make_shared<ActiveSessionSource>(
        [busy] { return ActiveSessionSource::Counts{{busy, 3}, {"another-process-profile", 1}}; })));
    EXPECT_EQ(listed(busy)["activeSessions"], 3);
    EXPECT_EQ(listed(idle)["activeSessions"], 0);
}

TEST_F(ProfileCommands, ListFailsAsAWholeWhenAProfileIdIsNotAUuid) {
    create("user-1", "org-1");
    // Written with SQL because create() cannot choose an id. The other row is valid, yet the list
    // is refused whole instead of leaving out the bad one.
    app.sql(
        "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
        "last_active_at) VALUES ('not-a-uuid', 'u', 'e', 'd', 'o', 'n', 'ready', 1, 1)");
    EXPECT_EQ(rejected("profiles_list"), "profile id must be a UUID");
}

TEST_F(ProfileCommands, ListFailsAsAWholeWhenTheQueueCannotBeReadForARemovingProfile) {
    auto const id = create("user-1", "org-1", "ready");
    // A number where the array of entries belongs makes the queue unreadable. The list still
    // succeeds while the only profile is "ready" and fails as soon as that profile is "removing".
    app.set_setting("pending_profile_revocations", json{{"pending", 3}});
    EXPECT_EQ(ok("profiles_list").size(), 1u) << "the queue is asked only about removing profiles";
    ok("profiles_begin_removal", {{"profileId", id}});
    EXPECT_THAT(rejected("profiles_list"), HasSubstr("Pending revocation ledger was invalid: "));
}

}  // namespace
}  // namespace tavro::profiles::test
