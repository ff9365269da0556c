// The memory commands through the dispatcher where no database answers: start, status, stop and
// the updater's pre-install, the argument checks in their order, the direct commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "memory/claude_projects.hpp"
#include "memory/memory_migration.hpp"
#include "memory/note_interceptor.hpp"
#include "memory/tavro_db.hpp"
#include "memory_app_fixture.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/tavro_db_query_route.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::memory::commands_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Reply;
using support::TavroDbQueryRoute;
using support::VendorStandIn;

using testing_support::kKey;
using testing_support::kProfile;

void write_note(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// No test here adds a database to the route, so the results checked are those a command reaches
// without a working query: argument checks, the interceptor's state and lookups on disk.
class MemoryCommandsNoDatabase : public testing_support::MemoryAppTest {
protected:
    // json::update replaces top-level members and adds new ones. Passing {"databaseName", ""}
    // blanks that one and keeps the other three, and passing projectCwd adds a fifth.
    json destination(json extra = json::object()) const {
        json arguments{
            {"profileId", kProfile}, {"projectId", "prj"}, {"branchId", "br"}, {"databaseName", "prefs_one"}};
        arguments.update(extra);
        return arguments;
    }

    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(MemoryCommandsNoDatabase, StartStatusStopAndPreInstall) {
    // Comparing the raw text also fixes the member order, running before watching_root.
    // Comparisons through value() work on parsed JSON, where order does not count.
    auto status = caller.call("claude_memory_status", json::object());
    EXPECT_EQ(status.json, R"({"running":false,"watching_root":null})");
    // The key is present but empty, which is refused with the command's own text. Leaving the key
    // out altogether gives a different error, raised while the arguments are read;
    // DirectCommandsAndMistypedArguments covers that.
    auto refused = caller.call("claude_memory_start", destination({{"databaseName", ""}}));
    EXPECT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(),
              "claude_memory_start requires non-empty projectId, branchId, and "
              "databaseName (the frontend's "
              "ensureClaudeMemoryProvisioned helper should have populated these)");
    // Starting resolves although no database stands behind the route, so a start does not depend
    // on a query that succeeds.
    auto started = caller.call("claude_memory_start", destination());
    ASSERT_TRUE(started.resolved()) << started.json;
    EXPECT_EQ(started.value(), (json{{"running", true}, {"watching_root", projects().string()}}));
    // A profile without a key fails and leaves the running interceptor alone.
    auto no_key =
        caller.call("claude_memory_start", destination({{"profileId", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}}));
    EXPECT_EQ(no_key.value(),
              "TavroDB API key not available — log in to Tavro "
              "Desktop so the key is provisioned");
    EXPECT_EQ(caller.call("claude_memory_status", json::object()).value()["running"], true);
    // The updater's pre-install stops it.
    auto pre_install = caller.call("updater_pre_install", json::object());
    ASSERT_TRUE(pre_install.resolved()) << pre_install.json;
    // The flag reports that the watcher was stopped, and the next line checks the interceptor
    // itself rather than trusting the answer.
    EXPECT_EQ(pre_install.value()["claudeMemoryDrained"], true);
    EXPECT_FALSE(interceptor().is_watcher_running());
    // Its release starts it again on the same database.
    ASSERT_TRUE(caller.call("updater_pre_install_release", json::object()).resolved());
    EXPECT_TRUE(interceptor().is_watcher_running());
    EXPECT_EQ(interceptor().running_config(), (TavroDbConfig{"prj", "br", "prefs_one"}));
    // A stop between the two is the user's: the release starts nothing.
    ASSERT_TRUE(caller.call("updater_pre_install", json::object()).resolved());
    ASSERT_TRUE(caller.call("claude_memory_stop", json::object()).resolved());
    ASSERT_TRUE(caller.call("updater_pre_install_release", json::object()).resolved());
    EXPECT_FALSE(interceptor().is_watcher_running());
    // This is a second stop in a row. With nothing running it still answers the ordinary status
    // object, so callers may stop without asking first.
    auto stopped = caller.call("claude_memory_stop", json::object());
    EXPECT_EQ(stopped.json, R"({"running":false,"watching_root":null})");
}

// Most rows break several arguments at once, and the error that comes back tells which check runs
// first. For the raw query the order is projectId, query, profile id: the first row fails all
// three, the second repairs projectId, and the third also repairs the query. For a recall it is
// prefKey, projectCwd, then the database ids.
TEST_F(MemoryCommandsNoDatabase, ErrorTextsInTheirOrder) {
    struct Call {
        char const* command;
        json arguments;
        std::string error;
    };
    // The text names claude_memory_start for whichever command is called, so recall, migrate and
    // render rows all expect the same words.
    std::string const config_text =
        "claude_memory_start requires non-empty projectId, branchId, and "
        "databaseName (the frontend's "
        "ensureClaudeMemoryProvisioned helper should have populated these)";
    // A blank counts differently by argument. The query " " passes its check and the profile id is
    // blamed next, while " " as prefKey or projectCwd is refused as empty.
    std::vector<Call> const calls = {
        {"claude_memory_run_sql",
         json{{"profileId", "bad"},
              {"projectId", ""},
              {"branchId", nullptr},
              {"databaseName", nullptr},
              {"query", ""},
              {"readOnly", true}},
         "claude_memory_run_sql requires a non-empty projectId"},
        {"claude_memory_run_sql",
         json{{"profileId", "bad"},
              {"projectId", "p"},
              {"branchId", nullptr},
              {"databaseName", nullptr},
              {"query", ""},
              {"readOnly", true}},
         "claude_memory_run_sql requires a non-empty query"},
        {"claude_memory_run_sql",
         json{{"profileId", "bad"},
              {"projectId", "p"},
              {"branchId", nullptr},
              {"databaseName", nullptr},
              {"query", " "},
              {"readOnly", true}},
         "profile id must be a UUID"},
        {"claude_memory_recall_preference", destination({{"profileId", "bad"}, {"projectCwd", ""}, {"prefKey", " "}}),
         "claude_memory_recall_preference requires non-empty prefKey"},
        {"claude_memory_recall_preference", destination({{"profileId", "bad"}, {"projectCwd", " "}, {"prefKey", "k"}}),
         "claude_memory_recall_preference requires non-empty projectCwd"},
        {"claude_memory_recall_preference",
         destination({{"profileId", "bad"}, {"projectCwd", "/p"}, {"prefKey", "k"}, {"databaseName", ""}}),
         config_text},
        {"claude_memory_migrate_existing", destination({{"branchId", ""}}), config_text},
        {"claude_memory_render_memory_md", destination({{"projectCwd", "/p"}, {"projectId", ""}}), config_text},
    };
    for (auto const& call : calls) {
        // The inner parentheses build a std::string first. Without them two character pointers
        // would be added, which does not compile.
        SCOPED_TRACE(call.command + (" " + call.arguments.dump()));
        auto answer = caller.call(call.command, call.arguments);
        EXPECT_FALSE(answer.resolved());
        EXPECT_EQ(answer.value(), call.error);
    }
    EXPECT_TRUE(route->bodies().empty());  // nothing reached the server
}

TEST_F(MemoryCommandsNoDatabase, DirectCommandsAndMistypedArguments) {
    std::string const cwd = (home.root() / "proj").string();
    fs::create_directories(cwd);
    write_note(projects() / encode_project_dir(cwd) / "abc.jsonl", "{}\n");
    // This file lies one level above the project's own folder, exactly where the id "../escaped"
    // would lead if it were joined to the path as it stands. A false for that id therefore means
    // the id was refused, not that no such file exists.
    write_note(projects() / "escaped.jsonl", "{}\n");
    EXPECT_EQ(caller.call("claude_session_exists", json{{"projectCwd", cwd}, {"sessionId", "abc"}}).json, "true");
    // The ids that hold a separator, are a dot name or are empty answer false instead of an error,
    // just like a session that does not exist.
    for (char const* id : {"../escaped", "..", ".", "a/b", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(caller.call("claude_session_exists", json{{"projectCwd", cwd}, {"sessionId", id}}).json, "false");
    }
    EXPECT_EQ(caller.call("claude_session_exists", json{{"projectCwd", "/never/used"}, {"sessionId", "abc"}}).json,
              "false");
    // The folder is a plain one made above, so its identity has the source "generated_uuid". The
    // check on the raw text also fixes identifier as the first member.
    auto identity = caller.call("claude_memory_get_project_identity", json{{"projectCwd", cwd}});
    ASSERT_TRUE(identity.resolved()) << identity.json;
    EXPECT_EQ(identity.value()["source"], "generated_uuid");
    EXPECT_TRUE(identity.json.starts_with(R"({"identifier":")"));

    struct Mistyped {
        char const* command;
        json arguments;
        std::string error;  // the text, or its beginning when it ends in "…"
    };
    // These calls fail while the arguments are read, before the commands' own checks. The last row
    // leaves out branchId and databaseName as well, yet the error is about readOnly. The rows
    // ending in "…" compare only the beginning, since the rest of the text is not fixed here.
    Mistyped const mistyped[] = {
        {"claude_session_exists", json{{"projectCwd", 5}, {"sessionId", "abc"}},
         "invalid args `projectCwd` for command `claude_session_exists`: invalid "
         "type: integer `5`…"},
        {"claude_session_exists", json{{"projectCwd", cwd}},
         "invalid args `sessionId` for command `claude_session_exists`: command "
         "claude_session_exists missing required "
         "key sessionId"},
        {"claude_memory_start", json{{"profileId", kProfile}, {"projectId", "p"}, {"branchId", "b"}},
         "invalid args `databaseName` for command `claude_memory_start`: command "
         "claude_memory_start missing required "
         "key databaseName"},
        {"claude_memory_run_sql",
         json{{"profileId", kProfile}, {"projectId", "p"}, {"query", "SELECT 1"}, {"readOnly", "yes"}},
         "invalid args `readOnly` for command `claude_memory_run_sql`: invalid "
         "type: string \"yes\"…"},
    };
    for (auto const& row : mistyped) {
        SCOPED_TRACE(row.command);
        auto answer = caller.call(row.command, row.arguments);
        EXPECT_FALSE(answer.resolved());
        // get throws when the answer is not a string, so a structured error would fail the test
        // here.
        auto const text = answer.value().get<std::string>();
        if (row.error.ends_with("…")) {
            // The ellipsis is one character but three bytes in UTF-8, so three bytes are cut from
            // the expected text before it is used as a prefix.
            EXPECT_TRUE(text.starts_with(row.error.substr(0, row.error.size() - 3))) << text;
        } else {
            EXPECT_EQ(text, row.error);
        }
    }
}

}  // namespace
}  // namespace tavro::memory::commands_test
