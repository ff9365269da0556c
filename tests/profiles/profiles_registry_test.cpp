/*
 * Exercises the profile registry functions against the database behind a ProfilesApp that
 * GoogleTest builds anew for every test, checking the returned value and often what a later read
 * finds. app.db hands back the bare value and serves calls that should succeed;
 * app.pool().with_connection hands back the Result, so tests expecting a refusal can read its
 * error. Rules with several cases run as parameter tables, whose labels become the test names. The
 * remaining tests follow longer sequences: an account's shared fields, the step journal, a stored
 * state that cannot be read, and the JSON form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "profiles/profiles.hpp"
#include "support/profiles_test_support.hpp"

namespace tavro::profiles::test {
namespace {

using database::Db;

class ProfileRegistry : public testing::Test {
protected:
    // Keeps the order list_profiles returned, so the order tests can compare by position.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (auto const& profile : app.db(list_profiles))
            ids.push_back(profile.id);
        return ids;
    }
    // Returns the Result unopened so a refusal can be inspected. The fixed time 1'000 is what the
    // defaults test expects in created_at and last_active_at.
    Result<Profile> try_create(CreateProfileInput const& input) {
        return app.pool().with_connection([&](Db& db) { return create_profile(db, input, 1'000); });
    }

    ProfilesApp app;
};

// ---- List order ----

struct OrderRow {
    std::string name;
    bool pinned;
    std::int64_t created_at;
    // Written by SQL after creation, so a row can have an activity time unrelated to its creation
    // time.
    std::int64_t last_active_at;
};
// Rows are created in the order given; expected holds the same names in the order the listing must
// return them.
struct OrderCase {
    std::string label;
    std::vector<OrderRow> rows;
    std::vector<std::string> expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(OrderCase const& c, std::ostream* out) { *out << c.label; }
class ProfileListOrder : public ProfileRegistry, public testing::WithParamInterface<OrderCase> {};

TEST_P(ProfileListOrder, PutsPinnedFirstThenRecentThenOldest) {
    std::map<std::string, std::string> names_by_id;
    int org = 0;
    for (auto const& row : GetParam().rows) {
        // Every row gets its own organization (org-1, org-2, ...) because a second profile for the
        // same account and workspace is refused.
        auto profile = app.create(account("user", "org-" + std::to_string(++org)), row.created_at);
        app.db([&](Db& db) {
            return db.execute("UPDATE profiles SET pinned = ?2, last_active_at = ?3 WHERE id = ?1", profile.id,
                              std::int64_t{row.pinned ? 1 : 0}, row.last_active_at);
        });
        // Ids are generated at creation, so the expected order is written in names and the listed
        // ids are translated back.
        names_by_id[profile.id] = row.name;
    }
    std::vector<std::string> names;
    // at() throws on an id this test did not create, so a stray row fails the test instead of
    // passing as a blank name.
    for (auto const& id : listed_ids())
        names.push_back(names_by_id.at(id));
    EXPECT_EQ(names, GetParam().expected);
}

// In the first case the pinned row has activity 100 against 9'000 and still leads, so activity
// only counts among rows with the same pinned value. In the third both rows tie at 700 and
// creation 400 comes before 500: activity sorts descending, creation ascending. The expected order
// differs from the creation order in all four cases, so a listing in plain insertion order fails
// each of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileListOrder,
    testing::Values(OrderCase{"pinned_never_active_before_unpinned_just_active",
                              {{"recent", false, 100, 9'000}, {"pinned", true, 100, 100}},
                              {"pinned", "recent"}},
                    OrderCase{"most_recent_activity_first",
                              {{"old", false, 100, 200}, {"new", false, 100, 300}, {"middle", false, 100, 250}},
                              {"new", "middle", "old"}},
                    OrderCase{"equal_activity_oldest_creation_first",
                              {{"younger", false, 500, 700}, {"older", false, 400, 700}},
                              {"older", "younger"}},
                    OrderCase{"pinned_among_themselves_by_activity",
                              {{"pin_old", true, 1, 10}, {"free", false, 1, 99}, {"pin_new", true, 1, 20}},
                              {"pin_new", "pin_old", "free"}}),
    [](auto const& info) { return info.param.label; });

// ---- Create ----

struct CreateCase {
    std::string label;
    CreateProfileInput input;
    // Compared as the whole message, so rewording an error in the registry means changing it here
    // too.
    std::string error;
};
void PrintTo(CreateCase const& c, std::ostream* out) { *out << c.label; }
class ProfileCreateValidation : public ProfileRegistry, public testing::WithParamInterface<CreateCase> {};

// Starts from an input that is valid as it stands and applies one change, so a refusal can only
// come from the fields the change touched. The state is left unset.
CreateProfileInput with(std::function<void(CreateProfileInput&)> change) {
    auto input = account("user-1", "org-1", std::nullopt);
    change(input);
    return input;
}

TEST_P(ProfileCreateValidation, RefusesTheFirstBlankFieldAndWritesNothing) {
    auto created = try_create(GetParam().input);
    // Must stop the test here, since the next line reads the error of a Result that has to be a
    // failure.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, GetParam().error);
    EXPECT_TRUE(listed_ids().empty());
}

// Blank means more than zero length: spaces, a tab, and the Unicode spaces U+3000 and U+00A0 are
// refused too, so a check limited to ASCII whitespace would let the display name case through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileCreateValidation,
    testing::Values(
        CreateCase{"account_user_id", with([](auto& i) { i.account_user_id = ""; }),
                   "account user id must not be empty"},
        CreateCase{"email_of_spaces", with([](auto& i) { i.email = "   "; }), "email must not be empty"},
        CreateCase{"display_name_unicode_space", with([](auto& i) { i.display_name = "\u3000\u00a0"; }),
                   "display name must not be empty"},
        CreateCase{"org_id_tab", with([](auto& i) { i.org_id = "\t"; }), "organization id must not be empty"},
        CreateCase{"org_name", with([](auto& i) { i.org_name = ""; }), "organization name must not be empty"},
        CreateCase{"first_in_order_wins", with([](auto& i) {
                       // The organization name is blanked first, yet the error names the email:
                       // the order of the checks decides, not the order of the changes.
                       i.org_name = "";
                       i.email = " ";
                   }),
                   "email must not be empty"}),
    [](auto const& info) { return info.param.label; });

// The blank check looks past surrounding whitespace, but the text is stored as given: two leading
// spaces and one trailing space survive the round trip.
TEST_F(ProfileRegistry, CreatesWithDefaultsAndStoresTextsUntrimmed) {
    auto input = account("user-1", "org-1", std::nullopt);
    input.display_name = "  Spaced Name ";
    auto const created = must(try_create(input));

    EXPECT_TRUE(is_hyphenated_uuid(created.id));
    EXPECT_EQ(parse_uuid(created.id)->version(), 4);
    // Canonicalizing the id changes nothing, so ids can be compared and looked up as plain text.
    EXPECT_EQ(created.id, must(canonical_uuid(created.id)));
    // The input carried no state, and Provisioning is what creation fills in. The account helper
    // gives Ready when its state argument is left out, hence the explicit nullopt above.
    EXPECT_EQ(created.state, ProfileState::Provisioning);
    EXPECT_FALSE(created.pinned);
    EXPECT_EQ(created.avatar_updated_at, 0);
    EXPECT_EQ(created.created_at, 1'000);
    EXPECT_EQ(created.last_active_at, 1'000);
    // What was answered is what is stored.
    EXPECT_EQ(app.get(created.id), created);
    EXPECT_EQ(app.get(created.id)->display_name, "  Spaced Name ");
}

// Uniqueness is on the pair of account and organization. user-1 with org-2 and user-2 with org-1
// each share one half with the first profile and are accepted.
TEST_F(ProfileRegistry, AcceptsASecondWorkspaceOfAnAccountButNotTheSameOneTwice) {
    must(try_create(account("user-1", "org-1")));
    must(try_create(account("user-1", "org-2")));
    must(try_create(account("user-2", "org-1")));

    // A different state does not make the pair new, so a profile in another state still blocks a
    // second one.
    auto again = try_create(account("user-1", "org-1", ProfileState::Removing));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "That account and workspace already exist on this device");
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
    // The refused attempt left no fourth row.
    EXPECT_EQ(listed_ids().size(), 3u);
}

// ---- Update ----

struct UpdateCase {
    std::string label;
    // No value means "leave the stored one"; false is a value and gets written.
    std::optional<bool> pinned;
    std::optional<ProfileState> state;
    bool expected_pinned;
    ProfileState expected_state;
};
void PrintTo(UpdateCase const& c, std::ostream* out) { *out << c.label; }
class ProfileUpdate : public ProfileRegistry, public testing::WithParamInterface<UpdateCase> {};

TEST_P(ProfileUpdate, WritesWhatIsGivenAndKeepsTheRest) {
    auto const created = app.create(account("user", "org", ProfileState::Ready));
    // Creation leaves pinned false, so it is raised first; otherwise a kept value could not be
    // told from a default. No WHERE is needed with a single profile.
    app.sql("UPDATE profiles SET pinned = 1");
    auto const& c = GetParam();
    auto const updated = app.db([&](Db& db) {
        return update_profile(db, UpdateProfileInput{.id = created.id, .pinned = c.pinned, .state = c.state});
    });
    EXPECT_EQ(updated.pinned, c.expected_pinned);
    EXPECT_EQ(updated.state, c.expected_state);
    // The answer must equal a fresh read, so update_profile cannot answer with values it did not
    // store.
    EXPECT_EQ(app.get(created.id), updated);
}

// pinned_only passes false over a stored 1 and must end at false, which catches code that treats
// false as not given. The last case goes from Ready back to Provisioning: the update accepts any
// state over any other and leaves the rules on transitions to its callers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileUpdate,
    testing::Values(UpdateCase{"nothing_given", std::nullopt, std::nullopt, true, ProfileState::Ready},
                    UpdateCase{"pinned_only", false, std::nullopt, false, ProfileState::Ready},
                    UpdateCase{"state_only", std::nullopt, ProfileState::NeedsReauth, true, ProfileState::NeedsReauth},
                    UpdateCase{"any_state_over_any", false, ProfileState::Provisioning, false,
                               ProfileState::Provisioning}),
    [](auto const& info) { return info.param.label; });

// An update that matches no row is an error, not a silent success. The id is not a UUID either,
// yet the answer is the plain not-found one.
TEST_F(ProfileRegistry, UpdateOfAnUnknownProfileFailsWithNotFound) {
    auto updated = app.pool().with_connection([](Db& db) {
        return update_profile(db, UpdateProfileInput{.id = "nobody", .pinned = true, .state = std::nullopt});
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "Profile not found");
}

// ---- Account-wide fields ----

TEST_F(ProfileRegistry, SyncsNameAndAvatarAcrossEveryWorkspaceOfTheAccount) {
    // The stranger shares org-1 with the first profile but not the account, so a sync that matched
    // on the organization would change it and be caught.
    auto const first = app.create(account("user-1", "org-1"));
    auto const second = app.create(account("user-1", "org-2"));
    auto const stranger = app.create(account("user-2", "org-1"));

    // The id only serves to find the account: the profile named is returned updated, and its
    // sibling in org-2 changes with it.
    auto const synced = app.db([&](Db& db) {
        return sync_account_profile(db, first.id, "New Name",
                                    AvatarChange{.url = "https://cdn/a.png", .updated_at = 77});
    });
    EXPECT_EQ(synced.display_name, "New Name");
    EXPECT_EQ(app.get(second.id)->avatar_url, "https://cdn/a.png");
    EXPECT_EQ(app.get(second.id)->avatar_updated_at, 77);
    EXPECT_EQ(app.get(stranger.id)->display_name, "Someone");

    // No avatar given: name changes, the avatar and its time stay.
    app.db([&](Db& db) { return sync_account_profile(db, second.id, "Third Name", std::nullopt); });
    // This time the call named the second profile and the first is read, so the sync works from
    // whichever workspace it starts.
    EXPECT_EQ(app.get(first.id)->display_name, "Third Name");
    EXPECT_EQ(app.get(first.id)->avatar_url, "https://cdn/a.png");
    EXPECT_EQ(app.get(first.id)->avatar_updated_at, 77);

    // An avatar given as none removes it.
    app.db([&](Db& db) {
        // Two levels of absence are in play: no AvatarChange keeps the avatar, while an
        // AvatarChange without a url clears it and still records its time, 90. The missing name
        // keeps "Third Name".
        return sync_account_profile(db, second.id, std::nullopt, AvatarChange{.url = std::nullopt, .updated_at = 90});
    });
    EXPECT_EQ(app.get(first.id)->avatar_url, std::nullopt);
    EXPECT_EQ(app.get(first.id)->avatar_updated_at, 90);

    // A name that is given but blank is refused with the wording creation uses; only an absent one
    // means "keep".
    auto blank =
        app.pool().with_connection([&](Db& db) { return sync_account_profile(db, first.id, " ", std::nullopt); });
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "display name must not be empty");
}

// ---- Journal ----

TEST_F(ProfileRegistry, JournalKeepsTheFirstRecordOfAStep) {
    auto const profile = app.create(account("user", "org"));
    // Recording the step again at 200 succeeds but leaves the time at 100, so a resumed sequence
    // can journal a step it has already passed.
    app.db([&](Db& db) { return journal_step(db, profile.id, "removal_agents_stopped", 100); });
    app.db([&](Db& db) { return journal_step(db, profile.id, "removal_agents_stopped", 200); });

    auto const rows = app.db([&](Db& db) {
        return db.query_all<std::tuple<std::string, std::int64_t>>(
            "SELECT step, created_at FROM profile_journal WHERE profile_id = ?1", profile.id);
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<1>(rows[0]), 100);
    EXPECT_TRUE(app.db([&](Db& db) { return journal_has_step(db, profile.id, "removal_agents_stopped"); }));
    EXPECT_FALSE(app.db([&](Db& db) { return journal_has_step(db, profile.id, "removal_purged"); }));

    // The rows go with the profile.
    app.sql("DELETE FROM profiles");
    EXPECT_EQ(app.db([](Db& db) { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM profile_journal"); }), 0);
}

// Both cases use the same unknown profile. With a blank step the step error wins, so that check
// runs before the lookup.
TEST_F(ProfileRegistry, JournalRefusesABlankStepBeforeLookingForTheProfile) {
    struct Case {
        std::string profile_id;
        std::string step;
        std::string error;
    } const cases[] = {
        {"nobody", "  ", "journal step must not be empty"},
        {"nobody", "removal_purged", "Profile not found"},
    };
    for (auto const& c : cases) {
        auto recorded = app.pool().with_connection([&](Db& db) { return journal_step(db, c.profile_id, c.step, 1); });
        ASSERT_FALSE(recorded) << c.step;
        EXPECT_EQ(recorded.error().message, c.error);
    }
    EXPECT_EQ(app.db([](Db& db) { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM profile_journal"); }), 0);
}

// ---- Stored state outside the four ----

TEST_F(ProfileRegistry, AStoredStateOutsideTheFourFailsTheRowRead) {
    auto const profile = app.create(account("user", "org"));
    // Only a file written by something else can hold such a state: the CHECK refuses it here.
    app.sql("PRAGMA ignore_check_constraints = ON");
    // SQLite keeps ignore_check_constraints per connection, so this UPDATE has to run on the
    // connection that switched it on. It is switched off again so later writes are checked.
    app.sql("UPDATE profiles SET state = 'archived'");
    app.sql("PRAGMA ignore_check_constraints = OFF");

    // Index 9 counts from zero: in the field order of the JSON test below, id is 0, pinned is 8
    // and state is 9. Moving a column ahead of state would change this text.
    std::string const expected = "Conversion error from type Text at index: 9, invalid profile state: archived";
    auto one = app.pool().with_connection([&](Db& db) { return get_profile(db, profile.id); });
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, expected);
    // One unreadable row fails the whole listing; it is not skipped.
    auto all = app.pool().with_connection(list_profiles);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, expected);
    // journal_step reads the profile before recording, so it fails with the same conversion error.
    auto journal = app.pool().with_connection([&](Db& db) { return journal_step(db, profile.id, "step", 1); });
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().message, expected);
}

// Matching is exact and case-sensitive: "Ready" is refused although "ready" is the written form.
// The message repeats the refused text.
TEST(ProfileState, ParsesOnlyItsFourTexts) {
    EXPECT_EQ(parse_profile_state("needs_reauth"), ProfileState::NeedsReauth);
    EXPECT_EQ(parse_profile_state("Ready").error().message, "invalid profile state: Ready");
    EXPECT_EQ(parse_profile_state("").error().message, "invalid profile state: ");
}

// ---- JSON ----

TEST_F(ProfileRegistry, WritesTheFifteenKeysInTheirOrder) {
    auto profile = app.create(account("user", "org"));
    // The order is part of the contract. nlohmann's default object type sorts its keys, which
    // would put accountUserId before id, so to_json has to return a type that keeps insertion
    // order.
    auto const json = to_json(profile);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("id", "accountUserId", "email", "displayName", "orgId", "orgName",
                                           "avatarUrl", "avatarUpdatedAt", "pinned", "state", "createdAt",
                                           "lastActiveAt", "activeSessions", "hasPreciseSession", "pendingRevocation"));
    // A missing avatar is written as null and the key stays, so a reader finds the same fifteen
    // keys with or without one.
    EXPECT_TRUE(json["avatarUrl"].is_null());
    EXPECT_EQ(json["state"], "ready");
    EXPECT_EQ(json["pinned"], false);
    EXPECT_EQ(json["activeSessions"], 0);
}

struct InputCase {
    std::string label;
    std::string text;
    std::string error;  // empty: reads
};
void PrintTo(InputCase const& c, std::ostream* out) { *out << c.label; }
class CreateInputReading : public testing::TestWithParam<InputCase> {};

// Refusals are matched by substring, so the message may carry more text around the part named in
// the case.
TEST_P(CreateInputReading, ReadsAsThePageSendsIt) {
    auto read = read_text<CreateProfileInput>(GetParam().text);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(read) << read.error().message;
        return;
    }
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, testing::HasSubstr(GetParam().error));
}

// Has no braces, so a case can append further members before closing the object.
constexpr char kFullInput[] = R"("accountUserId":"u","email":"e","displayName":"d","orgId":"o","orgName":"n")";

// A null optional reads like an absent one and unknown keys are passed over, but a repeated key is
// an error: a second email "f" is refused instead of replacing "e", where nlohmann's parser by
// default keeps the last value. An unknown state and a number in place of a text are refused as
// well.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateInputReading,
    testing::Values(
        InputCase{"all_required", std::string("{") + kFullInput + "}", ""},
        InputCase{"null_optionals", std::string("{") + kFullInput + R"(,"avatarUrl":null,"state":null})", ""},
        InputCase{"unknown_keys_ignored", std::string("{") + kFullInput + R"(,"extra":1})", ""},
        InputCase{"missing_org_name", R"({"accountUserId":"u","email":"e","displayName":"d","orgId":"o"})",
                  "missing field `orgName`"},
        InputCase{"repeated_key", std::string("{") + kFullInput + R"(,"email":"f"})", "duplicate field `email`"},
        InputCase{"state_outside_the_four", std::string("{") + kFullInput + R"(,"state":"archived"})",
                  "unknown variant `archived`"},
        InputCase{"wrong_type", std::string("{") + kFullInput + R"(,"avatarUrl":5})", "invalid type: integer `5`"}),
    [](auto const& info) { return info.param.label; });

}  // namespace
}  // namespace tavro::profiles::test
