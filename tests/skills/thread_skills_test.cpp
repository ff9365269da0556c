// A conversation's own skill selection in a real "chat.db", through the headless call path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_paths.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wraps the three selection commands for one default project and thread "t1", so a test spells out
// only what differs.
class ThreadSkills : public testing::Test, public test::AppServices {
protected:
    // The body runs after the members are set, so project already holds its path when the folder
    // is made.
    ThreadSkills() : test::AppServices(test::kSmallRuntime) { fs::create_directories(project); }
    // An empty root stands for the fixture's project. A test that needs a truly empty root must
    // therefore go through caller itself.
    CommandAnswer get(std::string const& thread = "t1", std::string const& root = "") {
        return caller.call("get_thread_skills",
                           {{"projectRoot", root.empty() ? project.string() : root}, {"threadId", thread}});
    }
    CommandAnswer set(json refs, std::string const& thread = "t1", std::string const& root = "") {
        return caller.call(
            "set_thread_skills",
            {{"projectRoot", root.empty() ? project.string() : root}, {"threadId", thread}, {"skillRefs", refs}});
    }
    CommandAnswer clear(std::string const& thread = "t1") {
        return caller.call("clear_thread_skills", {{"projectRoot", project.string()}, {"threadId", thread}});
    }
    // A connection of the test's own, beside the commands' ones.
    database::Db raw() { return test::must(database::Db::open(test::must(database::get_db_path(paths.data_dir())))); }

    // Only the temporary root is resolved, as canonical needs an existing path and the project
    // folder is made later, in the constructor body.
    fs::path project = fs::canonical(home.root()) / "project";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(ThreadSkills, NullFollowsTheProjectAndAnEmptySetUsesNoSkills) {
    EXPECT_EQ(get().value(), nullptr);
    // References are trimmed, blank ones dropped, repeats merged and the rest sorted, so these
    // four entries are stored as tavro:a and tavro:b. The thread ID is trimmed too, as the next
    // read shows.
    ASSERT_TRUE(set(json{"tavro:b", " tavro:a ", "tavro:a", "  "}).resolved());
    EXPECT_EQ(get("  t1 \t").value(), (json{"tavro:a", "tavro:b"}));
    // A second call replaces the selection and does not add to it. The braces build an array of
    // one element, not a plain string.
    ASSERT_TRUE(set(json{"claude:c"}).resolved());
    EXPECT_EQ(get().value(), (json{"claude:c"}));
    // An explicit empty selection reads back as [], distinct from the null of a thread without one
    // of its own.
    ASSERT_TRUE(set(json::array()).resolved());
    EXPECT_EQ(get().value(), json::array());
    ASSERT_TRUE(clear().resolved());
    EXPECT_EQ(get().value(), nullptr);
    // Clearing a thread that has no selection is no error.
    EXPECT_TRUE(clear("never-set").resolved());
}

TEST_F(ThreadSkills, EachRootKeepsItsOwnSelectionUnderItsNormalizedForm) {
    ASSERT_TRUE(set(json{"project:x"}).resolved());
    auto const other = fs::canonical(home.root()) / "other";
    fs::create_directories(other);
    // The same thread ID under another root is a separate entry, so the first project's selection
    // must survive this.
    ASSERT_TRUE(set(json{"project:y"}, "t1", other.string()).resolved());
    EXPECT_EQ(get().value(), (json{"project:x"}));
    fs::create_directories(project / "sub");
    // With its spaces trimmed and "sub/.." folded away, this is the project's own path, so it
    // finds the same selection.
    EXPECT_EQ(get("t1", "  " + (project / "sub" / "..").string() + " ").value(), (json{"project:x"}));
    // Links are resolved as well, so the alias shares the project's selection.
    fs::create_directory_symlink(project, fs::canonical(home.root()) / "alias");
    EXPECT_EQ(get("t1", (fs::canonical(home.root()) / "alias").string()).value(), (json{"project:x"}));
    EXPECT_EQ(get("t1", other.string()).value(), (json{"project:y"}));
    // A root that does not exist is kept in its absolute form.
    auto const missing = (fs::canonical(home.root()) / "not-there").string();
    ASSERT_TRUE(set(json{"project:z"}, "t1", missing).resolved());
    // The stored text is read directly: a get call could find the row by converting both roots
    // alike and would not show which form was kept.
    auto db = raw();
    EXPECT_EQ(test::must(db.query_one<std::int64_t>(
                  "SELECT count(*) FROM thread_skill_override_state WHERE project_root = ?1", missing)),
              1);
}

TEST_F(ThreadSkills, BadKeysFailBeforeTheDatabase) {
    // Root and thread are both blank here, and the root is the one reported.
    EXPECT_EQ(caller.call("get_thread_skills", {{"projectRoot", "   "}, {"threadId", " "}}).value(),
              "Invalid project root");
    EXPECT_EQ(get(" \n").value(), "Thread ID cannot be empty");
    EXPECT_EQ(set(json{"a"}, "").value(), "Thread ID cannot be empty");
    // Called directly because the clear helper offers no way to pass another root.
    EXPECT_EQ(caller.call("clear_thread_skills", {{"projectRoot", ""}, {"threadId", "t"}}).value(),
              "Invalid project root");
}

TEST_F(ThreadSkills, AFailedReplacementOrClearLeavesTheSelectionAsItWas) {
    // This first write comes before the triggers, which can only be created on tables that exist.
    // It also gives the state table a row for the clear trigger to fire on.
    ASSERT_TRUE(set(json{"tavro:a", "tavro:b"}).resolved());
    {
        auto db = raw();
        // Triggers are stored in the database file, so they act on the commands' connections as
        // well. RAISE(ABORT) undoes only the statement that failed; restoring the earlier steps
        // depends on the command rolling back its own transaction.
        test::must(db.execute_batch(
            "CREATE TRIGGER refuse_bad BEFORE INSERT ON thread_skills WHEN NEW.skill_ref = 'tavro:bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
            "CREATE TRIGGER refuse_clear BEFORE DELETE ON thread_skill_override_state "
            "BEGIN SELECT RAISE(ABORT, 'clear refused by test'); END;"));
    }
    // One acceptable reference and one refused: the whole replacement must fail together.
    auto failed = set(json{"tavro:c", "tavro:bad"});
    ASSERT_FALSE(failed.resolved());
    EXPECT_TRUE(failed.value().get<std::string>().starts_with("Failed to insert thread skill ref: ")) << failed.json;
    // Neither a stored tavro:c nor a lost old entry is allowed after the failure.
    EXPECT_EQ(get().value(), (json{"tavro:a", "tavro:b"}));

    // The second delete fails: the first is undone with it, so the thread keeps its selection
    // rather than ending on an explicit empty one.
    auto cleared = clear();
    ASSERT_FALSE(cleared.resolved());
    EXPECT_TRUE(cleared.value().get<std::string>().starts_with("Failed to clear thread override state: "))
        << cleared.json;
    EXPECT_EQ(get().value(), (json{"tavro:a", "tavro:b"}));
}

}  // namespace
}  // namespace tavro
