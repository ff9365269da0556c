// The archived-employee commands as the page calls them: through the dispatcher, on a real
// "chat.db", with and without the shared connection.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "database/connection.hpp"
#include "support/app_services.hpp"
#include "support/database_fixtures.hpp"

namespace tavro {
namespace {

using nlohmann::json;

// Arguments use camelCase keys, while listed rows come back in snake_case, so the two shapes
// cannot be compared directly. Slug and avatar seed derive from the name: "Cy" gives "Cy-slug" and
// "Cy".
json archive_args(std::string const& profile, std::string const& id, std::string const& name, std::int64_t at) {
    return json{{"profileId", profile}, {"id", id},           {"slug", name + "-slug"}, {"name", name},
                {"mode", "always_on"},  {"avatarSeed", name}, {"archivedAt", at}};
}

// The services base is constructed before the members, so `app` exists when the dispatcher binds
// to it. The caller needs the dispatcher in turn, which fixes the order of those two members.
class ArchivedEmployeeCommands : public testing::Test, protected test::AppServices {
protected:
    // Called by the tests rather than from SetUp, because one test runs commands before a
    // connection is registered. A failing ASSERT here leaves only this helper, not the test that
    // called it.
    void open_database() { ASSERT_TRUE(states.put(database::test::open_chat_db(paths.data_dir()))); }

    // For calls that must succeed, which answer null. Tests that expect a refusal go through
    // `caller.call` themselves. It returns void because ASSERT macros need that.
    void archive(std::string const& profile, std::string const& id, std::string const& name, std::int64_t at) {
        auto done = caller.call("archive_employee", archive_args(profile, id, name, at));
        ASSERT_TRUE(done.resolved()) << done.json;
        EXPECT_EQ(done.value(), json(nullptr));
    }

    // Returns a value, so it can only use EXPECT: after a failed call the test goes on with
    // whatever the answer's text parses to.
    json list(std::string const& profile) {
        auto listed = caller.call("list_archived_employees", json{{"profileId", profile}});
        EXPECT_TRUE(listed.resolved()) << listed.json;
        return json::parse(listed.json);
    }

    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(ArchivedEmployeeCommands, ListsTheProfilesRowsNewestFirstWithSnakeCaseMembers) {
    open_database();
    // Times go in as 1000, 3000, 2000, so the expected e3, e2, e1 matches neither the insertion
    // order nor its reverse. The latest row, at 4000, belongs to another profile and must not show
    // up.
    archive("profile-a", "e1", "Ada", 1000);
    archive("profile-a", "e3", "Cy", 3000);
    archive("profile-a", "e2", "Bo", 2000);
    archive("profile-b", "e4", "Di", 4000);

    auto rows = list("profile-a");
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    // Comparing the whole object also fails on an extra member, such as the profile's id.
    EXPECT_EQ(rows[0], (json{{"id", "e3"},
                             {"slug", "Cy-slug"},
                             {"name", "Cy"},
                             {"mode", "always_on"},
                             {"avatar_seed", "Cy"},
                             {"archived_at", 3000}}));
    EXPECT_EQ(rows[1]["id"], "e2");
    EXPECT_EQ(rows[2]["id"], "e1");
    EXPECT_EQ(list("profile-c"), json::array());
}

TEST_F(ArchivedEmployeeCommands, ArchivingAgainUpdatesTheRowForItsOwnProfileOnly) {
    open_database();
    archive("profile-a", "e1", "Ada", 1000);
    auto const first = list("profile-a");

    // The same id under a second profile is refused, not moved or duplicated; the two lists below
    // confirm that neither profile changed.
    auto other = caller.call("archive_employee", archive_args("profile-b", "e1", "Ada Renamed", 5000));
    ASSERT_FALSE(other.resolved()) << other.json;
    EXPECT_NE(other.value().get<std::string>().find("another profile"), std::string::npos) << other.json;
    EXPECT_EQ(list("profile-a"), first);
    EXPECT_EQ(list("profile-b"), json::array());

    // For the owning profile the same id is an update: still one row, with the new name and time.
    archive("profile-a", "e1", "Ada Renamed", 6000);
    auto rows = list("profile-a");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "Ada Renamed");
    EXPECT_EQ(rows[0]["archived_at"], 6000);
}

TEST_F(ArchivedEmployeeCommands, DeleteOnlyTouchesTheNamedProfilesRow) {
    open_database();
    archive("profile-a", "e1", "Ada", 1000);

    // Deleting another profile's row resolves with null, just as a real delete does, so only the
    // list shows that e1 is still there.
    auto other = caller.call("delete_archived_employee", json{{"profileId", "profile-b"}, {"id", "e1"}});
    ASSERT_TRUE(other.resolved()) << other.json;
    EXPECT_EQ(other.value(), json(nullptr));
    EXPECT_EQ(list("profile-a").size(), 1u);

    auto absent = caller.call("delete_archived_employee", json{{"profileId", "profile-a"}, {"id", "nobody"}});
    EXPECT_TRUE(absent.resolved()) << absent.json;

    auto own = caller.call("delete_archived_employee", json{{"profileId", "profile-a"}, {"id", "e1"}});
    ASSERT_TRUE(own.resolved()) << own.json;
    EXPECT_EQ(list("profile-a"), json::array());
}

TEST_F(ArchivedEmployeeCommands, WorkBeforeTheSharedConnectionExists) {
    // No pool registered: each command opens a connection of its own on the same file.
    archive("profile-a", "e1", "Ada", 1000);
    EXPECT_EQ(list("profile-a").size(), 1u);
    // The row was written through a separate connection, so finding it through the shared one
    // shows that both use the same file on disk.
    open_database();
    EXPECT_EQ(list("profile-a")[0]["id"], "e1");
}

TEST_F(ArchivedEmployeeCommands, AStoredValueThatDoesNotConvertFailsTheWholeList) {
    open_database();
    archive("profile-a", "e1", "Ada", 1000);
    auto pool = states.get<database::DbPool>();
    ASSERT_TRUE(pool);
    // Plain SQL is needed to plant this row, since the command itself accepts only an i64 for
    // `archivedAt`. The insert succeeds; the fault shows only when the row is read.
    ASSERT_TRUE((*pool)->with_connection([](database::Db& db) -> Result<void> {
        return db.execute_batch(
            "INSERT INTO archived_employees (id, profile_id, slug, name, mode, avatar_seed, archived_at) "
            "VALUES ('e2', 'profile-a', 's', 'n', 'cron', 'seed', 'not a time')");
    }));
    // e1 is still valid, yet no partial list comes back: one unreadable row rejects the call.
    auto listed = caller.call("list_archived_employees", json{{"profileId", "profile-a"}});
    ASSERT_FALSE(listed.resolved()) << listed.json;
    EXPECT_NE(listed.value().get<std::string>().find("Invalid column type"), std::string::npos) << listed.json;
}

TEST_F(ArchivedEmployeeCommands, MistypedArgumentsGetTheDispatchersTexts) {
    open_database();
    auto args = archive_args("profile-a", "e1", "Ada", 1000);
    args["archivedAt"] = "yesterday";
    auto refused = caller.call("archive_employee", args);
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(),
              "invalid args `archivedAt` for command `archive_employee`: invalid type: string "
              "\"yesterday\", expected i64");

    auto missing = caller.call("delete_archived_employee", json{{"profileId", "profile-a"}});
    ASSERT_FALSE(missing.resolved());
    EXPECT_EQ(missing.value(),
              "invalid args `id` for command `delete_archived_employee`: command "
              "delete_archived_employee missing required key id");
    // Neither refused call left a row behind.
    EXPECT_EQ(list("profile-a"), json::array());
}

}  // namespace
}  // namespace tavro
