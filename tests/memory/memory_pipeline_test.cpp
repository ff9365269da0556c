// Agent memory end to end: the hosted-database client against the vendor's
// query route backed by a real PostgreSQL, the interceptor on real inotify
// under a private home, the migration, the commands through the dispatcher and
// the updater's pre-install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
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
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "memory/claude_projects.hpp"
#include "memory/memory_index.hpp"
#include "memory/memory_migration.hpp"
#include "memory/note_interceptor.hpp"
#include "memory/tavro_db.hpp"
#include "memory_app_fixture.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"
#include "support/postgres_cluster.hpp"
#include "support/recording_emitter.hpp"
#include "support/tavro_db_query_route.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::memory::pipeline_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Reply;
using support::TavroDbQueryRoute;
using support::TestDatabase;
using support::VendorStandIn;

using testing_support::kKey;
using testing_support::kProfile;
// The unique pair of project_path and pref_key is what makes a second write of a key replace the
// first, while another project may use the same key. description and source_file may be NULL, the
// content may not. IF NOT EXISTS lets the statements run again without an error.
constexpr char const* kTables =
    "CREATE TABLE IF NOT EXISTS claude_agent_preferences (id SERIAL PRIMARY "
    "KEY, project_path TEXT NOT NULL, "
    "pref_key TEXT NOT NULL, pref_type TEXT NOT NULL, description TEXT, "
    "content TEXT NOT NULL, source_file TEXT, "
    "created_at TIMESTAMPTZ DEFAULT now(), updated_at TIMESTAMPTZ DEFAULT "
    "now(), UNIQUE(project_path, pref_key)); "
    "CREATE TABLE IF NOT EXISTS claude_agent_preference_audit (id SERIAL "
    "PRIMARY KEY, project_path TEXT NOT NULL, "
    "pref_key TEXT NOT NULL, action TEXT NOT NULL, source TEXT NOT NULL, "
    "created_at TIMESTAMPTZ DEFAULT now());";
// An upper limit for a wait, not a delay: the waits end as soon as their condition holds, so a
// long value costs time only when a test fails.
constexpr auto kDeadline = std::chrono::seconds(20);

std::string file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opening, writing and closing are separate steps for the kernel, so one call can raise several
// file events. Calling it again for the same path replaces the whole text.
void write_note(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// lstat reports on the name itself, so a link put in place of the file would not pass with the
// mode of its target.
unsigned mode_bits(fs::path const& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777U;
}

// Polls on the calling thread every 20 milliseconds until the predicate holds or kDeadline has
// passed. The last call after the loop counts a condition that came true during the final sleep.
// The predicate runs many times, so it must be able to bear repetition.
template <class Predicate>
bool eventually(Predicate predicate) {
    auto const until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

class MemoryPipeline : public testing_support::MemoryAppTest {
protected:
    void SetUp() override {
        // Stands before the base SetUp, so the requirement for a PostgreSQL server is met before
        // anything is registered or created.
        TAVRO_REQUIRE_POSTGRES();
        // The base must come before client(), which looks up the key that the base stores for the
        // profile.
        MemoryAppTest::SetUp();
        first = TestDatabase::create();
        route->add_database("prefs_one", url_of(*first));
        // The tables are made through the client itself, so the way from client to route to server
        // has worked once before a test begins. The request stays in the route's record, which is
        // why later tests compare the number of bodies with an earlier count and not with zero.
        auto created = run(client().run_sql(config, kTables, false));
        ASSERT_TRUE(created) << created.error().message;
    }
    static std::string url_of(TestDatabase const& db) {
        // The parameter is joined with "&", so the database's URL must already have a query part.
        // sslrootcert names the authority file against which libpq checks the server's
        // certificate.
        return db.url() + "&sslrootcert=" + support::postgres_cluster()->ca_file;
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Runs the coroutine on the runtime's threads and blocks the caller until it has finished;
        // an exception thrown inside comes out of get(). Meant for the test's own thread, because
        // a worker calling it would be held up while it waits.
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    TavroDbSqlClient client() { return test::must(build_sql_client(app, kProfile)); }
    // Leaves out the id and the times, which differ from run to run, and sorts by project and key
    // so that whole results can be compared. The condition is pasted in as it is and has to bring
    // its own WHERE.
    support::SqlRows rows(TestDatabase const& db, std::string const& where = "") const {
        return db.query(
            "SELECT project_path, pref_key, pref_type, description, "
            "content, source_file FROM "
            "claude_agent_preferences " +
            where + " ORDER BY project_path, pref_key");
    }
    // Counts over all databases behind the route, so an upload that went to the wrong one is
    // counted too. The CREATE statements from SetUp do not start with INSERT and are left out.
    std::size_t inserts() const {
        std::size_t count = 0;
        for (auto const& body : route->bodies())
            count += body.value("query", "").starts_with("INSERT") ? 1 : 0;
        return count;
    }

    // Every query answers 503 while `outage` is set.
    void refuse_queries_while(std::atomic<bool>& outage) {
        vendor->serve_tavro_db_queries([this, &outage](support::RecordedRequest const& request) {
            if (outage.load()) return Reply::json(503, "database not ready");
            return route->run(json::parse(request.body));
        });
    }
    // Adds up the two events that end an unsuccessful attempt for this note. A successful upload
    // raises another event and is not included, so the count serves to tell whether one more
    // attempt has failed.
    std::size_t outcomes_for(fs::path const& note) const {
        std::size_t count = 0;
        for (char const* name : {"claude-memory-intercept-failed", "claude-memory-intercept-quarantined"}) {
            for (auto const& event : events.events_named(name))
                count += event.payload_json()["path"] == note.string() ? 1 : 0;
        }
        return count;
    }
    // Touches the note after each outcome for it until it is quarantined (or `attempts` run out).
    void touch_until_quarantined(fs::path const& note, int attempts = 5) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // The count is read before the touch. Read afterwards, it could already include the
            // new outcome, and the wait below would look for one that does not come.
            auto const seen = outcomes_for(note);
            std::error_code error;
            // A new time makes the file a new version without changing its text. The error code
            // matters: when the note has been moved to quarantine the call fails, and that is the
            // signal to stop. It cannot create the file again.
            fs::last_write_time(note, fs::file_time_type::clock::now(), error);
            if (error) return;  // moved away
            if (!eventually([&] { return outcomes_for(note) > seen; })) return;
        }
    }

    // The database name is the one SetUp adds to the route; the commands' destination() sends the
    // same three values.
    TavroDbConfig config{"prj", "br", "prefs_one"};
    std::unique_ptr<TestDatabase> first;
};

// ---- The client and the statements against the real server ----

TEST_F(MemoryPipeline, QuotingRoundTripsWithEitherStringSetting) {
    // With standard_conforming_strings on, a backslash in an ordinary SQL string is plain text;
    // with it off, it escapes the next character. A payload with \' could then end the string
    // under one setting and not under the other, so the quoting has to hold for both. Other
    // entries try dollar quotes, semicolons and text that would drop the table if it broke out.
    std::vector<std::string> const payloads = {
        "don't",
        "back\\slash \\' and \\\\ two",
        "semi; colon",
        "dollar $$ quoted $tag$ body $tag$",
        "'); DROP TABLE claude_agent_preferences; --",
        "\\'); DROP TABLE claude_agent_preferences; --",
        "ünïcödé ✓ and a \"double\" quote",
    };
    for (char const* setting : {"on", "off"}) {
        SCOPED_TRACE(setting);
        route->set_session_setup(std::string("SET standard_conforming_strings = ") + setting);
        auto sql = client();
        for (std::size_t at = 0; at < payloads.size(); ++at) {
            // The setting is part of the key, so the second round adds rows and does not replace
            // those of the first.
            std::string const key = payloads[at] + "#" + setting;
            auto statement =
                test::must(build_upsert_preference_sql("-p", key, payloads[at], payloads[at], payloads[at], key));
            auto written = run(sql.run_sql(config, statement, false));
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(written->row_count, 1U);
            auto recalled = run(recall_preference_from_db(sql, config, "-p", key));
            ASSERT_TRUE(recalled) << recalled.error().message;
            ASSERT_TRUE(recalled->has_value());
            EXPECT_EQ((*recalled)->pref_key, key);
            EXPECT_EQ((*recalled)->content, payloads[at]);
            EXPECT_EQ((*recalled)->description, payloads[at]);
            EXPECT_TRUE((*recalled)->updated_at.has_value());
        }
    }
    // Seven payloads under two settings leave fourteen rows. The count also shows that the table
    // survived the payloads that name it in a DROP.
    EXPECT_EQ(first->count("SELECT count(*) FROM claude_agent_preferences"),
              2 * static_cast<std::int64_t>(payloads.size()));
}

TEST_F(MemoryPipeline, UpsertReplacesAndSelectOrdersNewestFirst) {
    auto sql = client();
    // The key b is written twice with a between. The second write replaces the content "1" by "3"
    // and renews the time, so two rows remain and b comes before a.
    for (auto const& [key, content] :
         std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}, {"b", "3"}}) {
        auto written = run(sql.run_sql(
            config, test::must(build_upsert_preference_sql("-p", key, "t", std::nullopt, content, key + ".md")),
            false));
        ASSERT_TRUE(written) << written.error().message;
    }
    auto selected = run(sql.run_sql(config, test::must(build_select_preferences_sql("-p")), true));
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_EQ(selected->columns, (std::vector<std::string>{"pref_key", "pref_type", "description", "content",
                                                           "source_file", "updated_at"}));
    ASSERT_EQ(selected->rows.size(), 2U);
    EXPECT_EQ(selected->rows[0][0], "b");  // written last
    EXPECT_EQ(selected->rows[0][3], "3");
    EXPECT_EQ(selected->rows[0][2], nullptr);  // NULL, not 'NULL'
    // A key without a row is a success holding an empty optional, which keeps "not found" apart
    // from a failed query.
    auto none = run(recall_preference_from_db(sql, config, "-p", "missing"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The request as sent: five members, the key in the Authorization header
    // only.
    auto const sent = vendor->requests("POST", VendorStandIn::kTavroDbQueryPath).back();
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
    // Comparing the whole object also proves that no further member was sent, so the key cannot
    // have slipped into the body.
    EXPECT_EQ(json::parse(sent.body), (json{{"project_id", "prj"},
                                            {"branch_id", "br"},
                                            {"database", "prefs_one"},
                                            {"query", test::must(build_recall_preference_sql("-p", "missing"))},
                                            {"read_only", true}}));
}

TEST_F(MemoryPipeline, ClientErrorTexts) {
    auto sql = client();
    std::string const path(VendorStandIn::kTavroDbQueryPath);
    // A scripted reply serves one request; after it the route answers again, as the later calls in
    // this test rely on. The body of 600 characters is cut to 500 and an ellipsis is added.
    vendor->script("POST", path, Reply::json(503, std::string(600, 'x')));
    auto cut = run(sql.run_sql(config, "SELECT 1", true));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "TavroDB query returned HTTP 503: " + std::string(500, 'x') + "…");
    // The status and the JSON are both in order, but the shape is not the one the client reads. It
    // has to report that and not take it for an empty result.
    vendor->script("POST", path, Reply::json(200, R"({"data": {"columns": [], "rows": []}})"));
    auto parse = run(sql.run_sql(config, "SELECT 1", true));
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().message.starts_with("TavroDB response parse error: ")) << parse.error().message;
    // From here the real server answers. A statement it cannot parse comes back as HTTP 400, and a
    // DELETE sent as read-only is refused by the database's own transaction.
    auto rejected = run(sql.run_sql(config, "SELEKT", true));
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().message.starts_with("TavroDB query returned HTTP 400: ")) << rejected.error().message;
    auto read_only = run(sql.run_sql(config, "DELETE FROM claude_agent_preferences", true));
    ASSERT_FALSE(read_only);
    EXPECT_NE(read_only.error().message.find("read-only transaction"), std::string::npos) << read_only.error().message;

    // Points the client at a loopback port where nothing listens, to get a connection error in
    // place of an HTTP status.
    set_service_origin_for_testing("http://127.0.0.1:" + std::to_string(support::closed_loopback_port()));
    auto refused = run(sql.run_sql(config, "SELECT 1", true));
    // Put back before the assertions, because a failed ASSERT leaves the test at once and the
    // origin would stay changed.
    set_service_origin_for_testing(vendor->origin());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("TavroDB query request failed: ")) << refused.error().message;

    // A well-formed id without a stored key and an id of the wrong form fail with different texts,
    // both while the client is being built and before any query.
    auto no_key = build_sql_client(app, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message,
              "TavroDB API key not available — log in to "
              "Tavro Desktop so the key is provisioned");
    auto bad_id = build_sql_client(app, "not-a-uuid");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().message, "profile id must be a UUID");
}

// ---- The interceptor on real inotify ----

TEST_F(MemoryPipeline, NoteBecomesARowAndItsFileGoes) {
    auto root = interceptor().start_watcher(app, kProfile, config);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, projects());
    // The path supplies most of the row: the folder under the projects root becomes project_path,
    // the file name without ".md" becomes pref_key, and the full file name becomes source_file.
    fs::path const note = projects() / "-home-ana-p" / "memory" / "feedback_testing.md";
    write_note(note,
               "---\nname: Foo\ntype: feedback\ndescription: Run the "
               "tests\n---\nBody text\n");
    auto event = events.wait_for("claude-memory-intercepted", 1, kDeadline);
    ASSERT_TRUE(event);
    // The file is already gone when the event arrives, so a listener may take the event as the end
    // of the upload.
    EXPECT_FALSE(fs::exists(note));
    fs::path const index = note.parent_path() / "MEMORY.md";
    // The name "Foo" from the note's header appears in the event only. The row below has the key
    // feedback_testing, so renaming a note in its header does not change its key. A null
    // render_error means the index was written as well.
    EXPECT_EQ(event->payload_json(), (json{{"path", note.string()},
                                           {"name", "Foo"},
                                           {"memory_type", "feedback"},
                                           {"rendered_memory_md", index.string()},
                                           {"render_error", nullptr}}));
    // The header has been taken off the content, and so has the newline at its end.
    EXPECT_EQ(rows(*first), (support::SqlRows{{"-home-ana-p", "feedback_testing", "feedback", "Run the tests",
                                               "Body text", "feedback_testing.md"}}));
    EXPECT_NE(file_text(index).find("- `feedback_testing` — Run the tests "
                                    "(original file: `feedback_testing.md`)"),
              std::string::npos);
    // Neither the index nor a whitespace-only note is taken.
    fs::path const blank = note.parent_path() / "blank.md";
    // The blank note is written first and a real one after it. Once the second upload is reported,
    // the watcher has had its chance at the blank one, so its presence then means it was passed
    // over.
    write_note(blank, " \n\t\n");
    write_note(note.parent_path() / "second.md", "plain body");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 2, kDeadline));
    EXPECT_TRUE(fs::exists(blank));
    EXPECT_TRUE(fs::exists(index));
    EXPECT_EQ(events.events_named("claude-memory-intercepted").size(), 2U);
    EXPECT_TRUE(events.events_named("claude-memory-intercept-failed").empty());
}

TEST_F(MemoryPipeline, IdentityErrorsNeverQuarantineAndOutagesDo) {
    // While `refusing` holds a status, every query gets it; the note is touched again after each
    // failure (a touch never brings back a note that was moved away).
    std::atomic<int> refusing{401};
    vendor->serve_tavro_db_queries([&](support::RecordedRequest const& request) {
        if (int const status = refusing.load(); status != 0) {
            return Reply::json(status, status == 401 ? R"({"error":"unauthorized"})" : "database not ready");
        }
        return route->run(json::parse(request.body));
    });
    auto outcomes = [&] {
        return events.events_named("claude-memory-intercept-failed").size() +
               events.events_named("claude-memory-intercept-quarantined").size();
    };
    // Repeats touch and wait until the total has reached the given count. It gives up when the
    // note is gone or when no outcome arrives in time, so the caller has to check the result
    // itself.
    auto fail_until = [&](fs::path const& note, std::size_t count) {
        while (outcomes() < count) {
            auto const seen = outcomes();
            std::error_code error;
            fs::last_write_time(note, fs::file_time_type::clock::now(), error);
            if (error) return;  // moved away
            if (!eventually([&] { return outcomes() > seen; })) return;
        }
    };
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    fs::path const note = projects() / "-home-ana-p" / "memory" / "kept.md";
    write_note(note, "kept text");
    // Ten refusals are far more than the three that quarantine a note in the second half. A 401
    // concerns the key and not the note, so none of them may count against the file.
    fail_until(note, 10);
    ASSERT_GE(outcomes(), 10U);
    EXPECT_TRUE(fs::exists(note));
    EXPECT_TRUE(events.events_named("claude-memory-intercept-quarantined").empty());
    EXPECT_EQ(interceptor().failures().count(note), 0U);
    auto const failed = events.events_named("claude-memory-intercept-failed").back().payload_json();
    // The note has no header, so the type falls back to claude_preference.
    EXPECT_EQ(failed["memory_type"], "claude_preference");
    EXPECT_EQ(failed["error"], R"(tavrodb INSERT failed: TavroDB query returned HTTP 401: {"error":"unauthorized"})");

    // The status is changed before the events are cleared, and the events before the next note is
    // written, so the counts below start from zero with the new answer in force.
    refusing = 503;
    events.clear();
    fs::path const flaky = note.parent_path() / "flaky.md";
    write_note(flaky, "flaky text");
    // Three outcomes are two failures and one quarantine. The third attempt raises the quarantine
    // event in place of another failure, which the count further down confirms.
    fail_until(flaky, 3);
    auto quarantined = events.wait_for("claude-memory-intercept-quarantined", 1, kDeadline);
    ASSERT_TRUE(quarantined);
    // The third counted failure quarantines: two failures before it.
    std::size_t flaky_failures = 0;
    // Filtered by path because kept.md still lies in the same folder and might report failures of
    // its own.
    for (auto const& event : events.events_named("claude-memory-intercept-failed"))
        flaky_failures += event.payload_json()["path"] == flaky.string() ? 1 : 0;
    EXPECT_EQ(flaky_failures, 2U);
    fs::path const folder = note.parent_path() / ".quarantine";
    std::string const error = "tavrodb INSERT failed: TavroDB query returned HTTP 503: database not ready";
    EXPECT_EQ(quarantined->payload_json(),
              (json{{"path", flaky.string()}, {"quarantine_path", (folder / "flaky.md").string()}, {"error", error}}));
    EXPECT_FALSE(fs::exists(flaky));
    EXPECT_EQ(file_text(folder / "flaky.md"), "flaky text");
    // The reason is stored beside the note under the same name with ".error" added, and holds the
    // same text as the event.
    EXPECT_EQ(file_text(folder / "flaky.md.error"), error);
    EXPECT_EQ(mode_bits(folder), 0700U);
    EXPECT_EQ(mode_bits(folder / "flaky.md"), 0600U);
    EXPECT_EQ(mode_bits(folder / "flaky.md.error"), 0600U);
    // The count is dropped with the move, so a new note under the same name starts from zero
    // again.
    EXPECT_EQ(interceptor().failures().count(flaky), 0U);
    EXPECT_TRUE(rows(*first).empty());
}

TEST_F(MemoryPipeline, StartingTwiceLeavesOneWatcherOnTheSecondDatabase) {
    auto second = TestDatabase::create();
    // The new database is empty, and the tables are made directly because the client of the
    // fixture is pointed at the first one.
    second->query(kTables);
    route->add_database("prefs_two", url_of(*second));
    TavroDbConfig const other{"prj", "br", "prefs_two"};
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    // There is no stop in between: the second start has to end the first watcher itself. Otherwise
    // two watchers would see the same note and the counts below would differ.
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, other));
    EXPECT_EQ(interceptor().running_config(), other);
    write_note(projects() / "-home-ana-p" / "memory" / "n.md", "body");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    EXPECT_TRUE(rows(*first).empty());
    EXPECT_EQ(rows(*second).size(), 1U);
    EXPECT_EQ(inserts(), 1U);  // one watcher: the note went up once
    // Stopped, notes stay.
    ASSERT_TRUE(interceptor().stop_watcher());
    EXPECT_FALSE(interceptor().is_watcher_running());
    fs::path const later = projects() / "-home-ana-p" / "memory" / "later.md";
    write_note(later, "stays");
    // That nothing happens cannot be waited for, so the test allows a fixed time in which a
    // watcher still alive would have taken the note.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(later));
}

TEST_F(MemoryPipeline, ARewriteDuringTheUploadIsUploadedNotLost) {
    fs::path const note = projects() / "-home-ana-p" / "memory" / "raced.md";
    std::string const path(VendorStandIn::kTavroDbQueryPath);
    // The agent rewrites the note while its first row is being written.
    vendor->script("POST", path, [&](support::RecordedRequest const& request) {
        write_note(note, "the newer and longer text");
        return route->run(json::parse(request.body));
    });
    // The scripted handler is in place before the watcher starts, so it is certain to meet the
    // first upload. The upload carries "old text" while the file already holds the newer one;
    // deleting the file after that upload would lose the newer text.
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    write_note(note, "old text");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    // The file may go only when the version on disk is the one that was uploaded. The newer text
    // is therefore sent as well and replaces the row of the same key, which leaves one row.
    ASSERT_TRUE(eventually([&] { return !fs::exists(note); }));
    EXPECT_EQ(rows(*first), (support::SqlRows{{"-home-ana-p", "raced", "claude_preference", std::nullopt,
                                               "the newer and longer text", "raced.md"}}));
}

TEST_F(MemoryPipeline, LinksAreNeverFollowed) {
    fs::path const elsewhere = home.root() / "elsewhere";
    write_note(elsewhere / "secret.md", "outside the projects root");
    fs::create_directories(projects() / "-home-ana-linked");
    // Two kinds of link are tried: here the whole memory folder leads outside the projects root,
    // and below a single note does.
    fs::create_directory_symlink(elsewhere, projects() / "-home-ana-linked" / "memory");
    fs::path const real = projects() / "-home-ana-p" / "memory";
    fs::create_directories(real);
    fs::create_symlink(elsewhere / "secret.md", real / "linked.md");
    // The migration passes over both.
    auto sql = client();
    auto report = run(migrate_existing_notes(sql, config, projects()));
    ASSERT_TRUE(report);
    // All counts are zero, so the links are not reported as failures either; they are simply not
    // notes.
    EXPECT_EQ(*report, (MigrationReport{}));
    // The watcher too: a project made while it runs, with a linked note and a linked memory folder
    // beside a real one.
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    fs::path const fresh = projects() / "-home-ana-q" / "memory";
    fs::create_directories(fresh);
    fs::create_symlink(elsewhere / "secret.md", fresh / "made_later.md");
    fs::create_directories(projects() / "-home-ana-r");
    fs::create_directory_symlink(elsewhere, projects() / "-home-ana-r" / "memory");
    // Changing the target would raise an event if the watcher had followed a link to it. The real
    // note written next is the marker that shows the watcher was at work.
    write_note(elsewhere / "secret.md", "outside, changed");
    write_note(fresh / "marker.md", "real note");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.events_named("claude-memory-intercepted").size(), 1U);
    EXPECT_TRUE(fs::is_symlink(real / "linked.md"));
    EXPECT_TRUE(fs::is_symlink(fresh / "made_later.md"));
    EXPECT_EQ(file_text(elsewhere / "secret.md"), "outside, changed");
    EXPECT_FALSE(fs::exists(elsewhere / "MEMORY.md"));
    // The one row is the marker's. The checks before it show that the links are still links, the
    // target keeps its text and no index was written through the linked folder.
    EXPECT_EQ(rows(*first).size(), 1U);
}

TEST_F(MemoryPipeline, NulInANoteIsRefusedBeforeAnyRequest) {
    fs::path const note = projects() / "-home-ana-p" / "memory" / "nul.md";
    // The explicit length is needed because the text holds a zero byte: 6 characters, the zero and
    // 5 more make 12. Built from the literal alone, the string would end at "before".
    write_note(note, std::string("before\0after", 12));
    auto const before = route->bodies().size();
    auto sql = client();
    // Calls the processing directly, without a watcher, so the error is at hand as a result.
    // PostgreSQL text cannot hold U+0000, so the refusal can come before a request, and the note
    // stays on disk.
    auto processed = run(process_memory_file(sql, config, note));
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().message,
              "tavrodb INSERT failed: a memory value holding U+0000 cannot be "
              "stored in TavroDB");
    EXPECT_EQ(route->bodies().size(), before);
    EXPECT_TRUE(fs::exists(note));
}

// One write is one failure, however many events it makes; three separate attempts quarantine.
TEST_F(MemoryPipeline, OneWriteDuringAnOutageIsOneFailure) {
    std::atomic<bool> outage{true};
    refuse_queries_while(outage);
    fs::path const note = projects() / "-home-ana-p" / "memory" / "once.md";
    fs::path const marker = projects() / "-home-ana-q" / "memory" / "marker.md";
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    // Both folders watched before the write, so every event of it is seen (a folder made after
    // the write would be walked once instead): a probe in each has had its outcome.
    for (fs::path const& probe : {note.parent_path() / "probe.md", marker.parent_path() / "probe.md"}) {
        // A probe's outcome proves that its folder is being watched. The second folder belongs to
        // another project, so its marker does not touch the count of the note under test.
        write_note(probe, "probe");
        ASSERT_TRUE(eventually([&] { return outcomes_for(probe) > 0; }));
    }
    write_note(note, "written once");
    // The marker's events come after every event of the note's write, and so does its handling.
    write_note(marker, "marker");
    ASSERT_TRUE(eventually([&] { return outcomes_for(marker) > 0; }));
    // One write has raised several events but only one counted failure. The two touches that
    // follow bring it to three, the number that quarantines.
    EXPECT_EQ(interceptor().failures().count(note), 1U);
    EXPECT_TRUE(fs::exists(note));
    EXPECT_TRUE(events.events_named("claude-memory-intercept-quarantined").empty());
    // Two more attempts, each a new version of the file.
    touch_until_quarantined(note, 2);
    auto quarantined = events.wait_for("claude-memory-intercept-quarantined", 1, kDeadline);
    ASSERT_TRUE(quarantined);
    EXPECT_EQ(quarantined->payload_json()["path"], note.string());
    EXPECT_EQ(file_text(note.parent_path() / ".quarantine" / "once.md"), "written once");
}

// A second quarantine of the same name keeps the first copy and its error.
TEST_F(MemoryPipeline, AnOlderQuarantinedCopyIsNeverReplaced) {
    // The outage is never lifted in this test, so each version of the note fails until it is moved
    // away.
    std::atomic<bool> outage{true};
    refuse_queries_while(outage);
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    fs::path const note = projects() / "-home-ana-p" / "memory" / "prefs.md";
    fs::path const folder = note.parent_path() / ".quarantine";
    std::string const error = "tavrodb INSERT failed: TavroDB query returned HTTP 503: database not ready";
    write_note(note, "the first body");
    touch_until_quarantined(note);
    ASSERT_TRUE(events.wait_for("claude-memory-intercept-quarantined", 1, kDeadline));
    // Only the error file of the name prefs.2.md exists, not the note. That is enough to take the
    // number: the second copy has to skip to prefs.3.md, or it would overwrite this text with its
    // own error.
    write_note(folder / "prefs.2.md.error", "an orphaned error of the user's");
    write_note(note, "the second body");
    // The first quarantine cleared the count, so the new body has to collect its failures afresh
    // before it is moved.
    touch_until_quarantined(note);
    auto second = events.wait_for("claude-memory-intercept-quarantined", 2, kDeadline);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload_json()["quarantine_path"], (folder / "prefs.3.md").string());
    EXPECT_EQ(file_text(folder / "prefs.md"), "the first body");
    EXPECT_EQ(file_text(folder / "prefs.md.error"), error);
    EXPECT_EQ(file_text(folder / "prefs.2.md.error"), "an orphaned error of the user's");
    EXPECT_FALSE(fs::exists(folder / "prefs.2.md"));
    EXPECT_EQ(file_text(folder / "prefs.3.md"), "the second body");
    EXPECT_EQ(file_text(folder / "prefs.3.md.error"), error);
    EXPECT_EQ(mode_bits(folder / "prefs.3.md"), 0600U);
    EXPECT_FALSE(fs::exists(note));
}

// The migration and the watcher on one note: the migration's upsert of the old text is held
// while the agent writes a newer one and the watcher takes it up. The newer text wins, one upload
// is counted and nothing fails.
TEST_F(MemoryPipeline, MigrationAndWatcherProcessANoteOneAtATime) {
    fs::path const note = projects() / "-home-ana-p" / "memory" / "shared.md";
    write_note(note, "v1");
    std::atomic<bool> waited{false};
    vendor->script("POST", std::string(VendorStandIn::kTavroDbQueryPath), [&](support::RecordedRequest const& request) {
        // The watcher walks below its root on its own thread: a write made before the walk reached
        // the note's folder is not reported, so the agent writes the text again until it is taken up.
        auto written = std::chrono::steady_clock::now();
        write_note(note, "v2, the newer text");
        // The first query is not answered until two claimants are counted on the note, the one
        // being served and the one waiting. If the deadline passes, waited stays false and the
        // test fails further down.
        waited = eventually([&] {
            if (note_claimants(note) >= 2) return true;
            if (std::chrono::steady_clock::now() - written > std::chrono::milliseconds(500)) {
                write_note(note, "v2, the newer text");
                written = std::chrono::steady_clock::now();
            }
            // While the loop runs, a rewrite is repeated only after 500 milliseconds without
            // success, which gives the watcher time to reach the folder between two tries.
            return false;
        });
        // Only now is the old upsert passed on, so the newer text has to be sent after it and
        // cannot be overwritten by it.
        return route->run(json::parse(request.body));
    });
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    auto sql = client();
    auto report = run(migrate_existing_notes(sql, config, projects()));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(waited.load());
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    // The event alone does not say that both parties have let go of the note; the test waits for
    // the last claim before it reads the final state.
    ASSERT_TRUE(eventually([&] { return note_claimants(note) == 0; }));
    EXPECT_EQ(rows(*first), (support::SqlRows{{"-home-ana-p", "shared", "claude_preference", std::nullopt,
                                               "v2, the newer text", "shared.md"}}));
    EXPECT_FALSE(fs::exists(note));
    // Either side may be the one that finishes the note, depending on timing. The sum must be one:
    // two would mean a double upload, zero a lost one.
    EXPECT_EQ(report->persisted + events.events_named("claude-memory-intercepted").size(), 1U);
    EXPECT_EQ(report->failures, 0U);
    EXPECT_TRUE(events.events_named("claude-memory-intercept-failed").empty());
}

// Profile P is active while Claude Code of profile Q runs in project X: Q's note stays for Q.
TEST_F(MemoryPipeline, AnotherProfilesNoteIsLeftForIt) {
    constexpr char const* kOther = "7a1b2c3d-4e5f-4061-8273-9a8b7c6d5e4f";
    // The second profile needs a key of its own entry, because starting the interceptor for a
    // profile without one fails. The text of the key is the one the route was given.
    test::must(
        credential_store::store_profile_credential(app, kOther, ProfileCredentialKind::SkillApiKey, Secret(kKey)));
    // A stand-in for Claude Code that only waits, in the user's tool folder the terminals search
    // first.
    fs::path const claude = home.home() / ".tavro" / "cli-tools" / "bin" / "claude";
    write_note(claude, "#!/bin/sh\nexec sleep 600\n");
    // The script has to be executable, or it could not be started as the terminal's program.
    fs::permissions(claude, fs::perms::owner_all);
    auto terminals = std::make_shared<terminals::TerminalState>(events);
    test::must(states.put(terminals));
    struct KillAll {
        terminals::TerminalState& state;
        ~KillAll() { state.kill_all(); }
    } const kill_all{*terminals};
    fs::path const project_x = home.root() / "x";
    fs::create_directories(project_x);
    auto agent = terminals->spawn_buffer(terminals::CreateTerminalBufferRequest{
        .profile_id = kOther, .cwd = project_x.string(), .cli_kind = terminals::TerminalCliKind::Claude});
    ASSERT_TRUE(agent) << agent.error().message;

    // The terminal's working folder and the folder of its notes are linked by this encoding. It
    // lets a note's path be matched to the profile whose agent runs there.
    fs::path const folder = projects() / encode_project_dir(project_x) / "memory";
    fs::path const note = folder / "q_note.md";
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    write_note(note, "Q's text");
    // A note in a project where no agent of the other profile runs. Its upload shows that the
    // watcher works and has passed over the first note by choice.
    fs::path const marker = projects() / "-home-ana-p" / "memory" / "marker.md";
    write_note(marker, "P's text");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    auto sql = client();
    // The predicate is asked with a note's path, and true leaves that note alone. It is the same
    // question for both profiles, only with another one taken as active.
    auto report = run(migrate_existing_notes(sql, config, projects(), [&](fs::path const& path) {
        return note_left_for_other_profile(app, kProfile, path);
    }));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->persisted, 0U);
    EXPECT_EQ(file_text(note), "Q's text");
    EXPECT_EQ(rows(*first, "WHERE pref_key = 'q_note'").size(), 0U);
    EXPECT_EQ(events.events_named("claude-memory-intercepted").size(), 1U);

    // After a switch to Q its start takes the note.
    ASSERT_TRUE(interceptor().start_watcher(app, kOther, config));
    auto taken = run(migrate_existing_notes(
        sql, config, projects(), [&](fs::path const& path) { return note_left_for_other_profile(app, kOther, path); }));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->persisted, 1U);
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(rows(*first, "WHERE pref_key = 'q_note'").size(), 1U);
}

// Only a project's own memory folder is taken, and never a note with a second name.
TEST_F(MemoryPipeline, DeeperMemoryFoldersAndHardLinksStayOnDisk) {
    ASSERT_TRUE(interceptor().start_watcher(app, kProfile, config));
    // The folder is also called memory, but lies one level too deep. Only a folder directly below
    // the project's counts.
    fs::path const deep = projects() / "-home-ana-p" / "nested" / "memory" / "deep.md";
    write_note(deep, "a deeper note");
    fs::path const outside = home.root() / "outside.md";
    write_note(outside, "the other name's text");
    fs::path const linked = projects() / "-home-ana-p" / "memory" / "linked.md";
    fs::create_directories(linked.parent_path());
    // A hard link is an ordinary file to lstat, so the test for symbolic links does not catch it;
    // the number of names has to be looked at. Removing this name after an upload would leave the
    // text reachable under the other one.
    fs::create_hard_link(outside, linked);
    fs::path const marker = projects() / "-home-ana-p" / "memory" / "marker.md";
    write_note(marker, "taken");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(file_text(deep), "a deeper note");
    EXPECT_EQ(file_text(linked), "the other name's text");
    // The single row is the marker's, written last in the same folder as the linked note.
    EXPECT_EQ(rows(*first).size(), 1U);
    // The migration too.
    auto sql = client();
    auto report = run(migrate_existing_notes(sql, config, projects()));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->persisted, 0U);
    EXPECT_TRUE(fs::exists(linked));
    EXPECT_TRUE(fs::exists(deep));
}

// Notes that cannot be read as text, or are too big, or have a name that is not UTF-8, give their
// texts and stay; nothing is sent.
TEST_F(MemoryPipeline, BadNotesStayWithTheirTexts) {
    fs::path const folder = projects() / "-home-ana-p" / "memory";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The first text has a lone E9, which is Latin-1 and not UTF-8. The second is 16 MiB against a
    // limit of 4 MiB, which is 4194304 bytes. In the third the text is fine but the name is not,
    // so no key can be made from it. The braces mark where the path is put into the message.
    std::vector<Case> const cases = {
        {"latin1.md", "caf\xe9", "failed to read {}: stream did not contain valid UTF-8"},
        {"huge.md", std::string(16U << 20, 'x'), "failed to read {}: the note is over 4194304 bytes"},
        {"bad\xffname.md", "fine text", "could not derive pref_key from {}"},
    };
    auto sql = client();
    // The count is taken here because SetUp has already sent a request of its own.
    auto const sent = route->bodies().size();
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.error);
        fs::path const note = folder / test_case.name;
        write_note(note, test_case.text);
        auto processed = run(process_memory_file(sql, config, note));
        ASSERT_FALSE(processed);
        std::string expected = test_case.error;
        // The name in the message is mended, so even the error about the byte FF in a file name is
        // itself valid UTF-8.
        expected.replace(expected.find("{}"), 2, unicode::to_valid_utf8(note.string()));
        EXPECT_EQ(processed.error().message, expected);
        // A refused note keeps its text and its place, so the user can repair it.
        EXPECT_EQ(file_text(note), test_case.text);
    }
    EXPECT_EQ(route->bodies().size(), sent);
    // The watcher's filter turns down the same name, so such a file does not even start an attempt
    // there.
    EXPECT_FALSE(should_intercept_path(folder / "bad\xffname.md"));
}

// Rows holding the markers, from the real server: the user's text on both sides stays byte for
// byte and the file keeps one block.
TEST_F(MemoryPipeline, RowsWithMarkersLeaveTheUsersTextAlone) {
    auto sql = client();
    std::string const end = "<!-- END AUTO-INDEX -->";
    // The same kinds of text as in the tests of the index, but stored and read back through the
    // server, with a marker in a description, in a key and in a file name.
    for (auto const& [key, description, source] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"x", "a " + end + " b", "x.md"}, {end, "d", end + ".md"}, {"cr", "one\rtwo", "cr.md"}}) {
        auto statement = test::must(build_upsert_preference_sql("-home-ana-p", key, "t", description, "body", source));
        ASSERT_TRUE(run(sql.run_sql(config, statement, false)));
    }
    fs::path const project = projects() / "-home-ana-p";
    std::string const above = "# Mine\r\n\nabove the block\n";
    std::string const below = "\nbelow the block\n";
    write_note(project / "memory" / "MEMORY.md", above + "<!-- BEGIN AUTO-INDEX -->\nold\n" + end + below);
    ASSERT_TRUE(run(render_memory_md_from_db(sql, config, project)));
    std::string const once = file_text(project / "memory" / "MEMORY.md");
    ASSERT_TRUE(run(render_memory_md_from_db(sql, config, project)));
    std::string const twice = file_text(project / "memory" / "MEMORY.md");
    EXPECT_EQ(once, twice);
    EXPECT_TRUE(twice.starts_with(above + "<!-- BEGIN AUTO-INDEX -->\n"));
    EXPECT_TRUE(twice.ends_with(end + below));
    // The first end marker in the file must stand directly before the user's text below. One that
    // came from a row would be found earlier and give a smaller position.
    EXPECT_EQ(twice.find(end), twice.size() - end.size() - below.size());
    // The search starts behind the user's text above, because that part holds a carriage return
    // which has to stay.
    EXPECT_EQ(twice.find('\r', above.size()), std::string::npos);
}

// ---- The migration ----

TEST_F(MemoryPipeline, MigrationOverTwoProjects) {
    // The first project mixes two notes, an index with the user's own text and a folder that lies
    // too deep. The second has an empty memory folder and a file outside it, so there is nothing
    // in it to move.
    write_note(projects() / "-home-ana-a" / "memory" / "one.md", "---\ntype: user_role\n---\nfirst");
    write_note(projects() / "-home-ana-a" / "memory" / "two.md", "second");
    write_note(projects() / "-home-ana-a" / "memory" / "MEMORY.md", "user text\n");
    write_note(projects() / "-home-ana-a" / "memory" / "deeper" / "memory" / "no.md", "too deep");
    fs::create_directories(projects() / "-home-ana-b" / "memory");
    write_note(projects() / "-home-ana-b" / "session.jsonl", "{}");
    auto sql = client();
    auto report = run(migrate_existing_notes(sql, config, projects()));
    ASSERT_TRUE(report) << report.error().message;
    // Two notes are stored but one index is rendered, because rendering is done once for each
    // project that had notes.
    EXPECT_EQ(*report, (MigrationReport{.persisted = 2, .failures = 0, .rendered = 1, .render_failures = 0}));
    // ordered_json keeps the members in the order they were added, so the dump checks the order
    // callers see. Plain json would sort them by name.
    nlohmann::ordered_json shown = *report;
    EXPECT_EQ(shown.dump(), R"({"persisted":2,"failures":0,"rendered":1,"render_failures":0})");
    EXPECT_EQ(rows(*first).size(), 2U);
    EXPECT_TRUE(file_text(projects() / "-home-ana-a" / "memory" / "MEMORY.md").starts_with("user text\n\n<!-- BEGIN"));
    EXPECT_FALSE(fs::exists(projects() / "-home-ana-b" / "memory" / "MEMORY.md"));
    EXPECT_TRUE(fs::exists(projects() / "-home-ana-a" / "memory" / "deeper" / "memory" / "no.md"));
    // A root that does not exist means there is nothing to migrate. It gives an empty report and
    // no error, as on a home where no project was ever opened.
    auto none = run(migrate_existing_notes(sql, config, home.root() / "no-such-root"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (MigrationReport{}));
}

// ---- The commands, through the dispatcher ----

class MemoryCommands : public MemoryPipeline {
protected:
    // The dispatcher shares the fixture's app, so a command and a direct call to interceptor() act
    // on the same objects.
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
    json destination(json extra = json::object()) const {
        json arguments{
            {"profileId", kProfile}, {"projectId", "prj"}, {"branchId", "br"}, {"databaseName", "prefs_one"}};
        arguments.update(extra);
        return arguments;
    }
};

TEST_F(MemoryCommands, MigrateRecallRenderAndRawSql) {
    std::string const cwd = (home.root() / "proj").string();
    fs::create_directories(cwd);
    std::string const encoded = encode_project_dir(cwd);
    write_note(projects() / encoded / "memory" / "user_role.md", "---\ndescription: who\n---\nA developer");
    auto migrated = caller.call("claude_memory_migrate_existing", destination());
    EXPECT_EQ(migrated.json, R"({"persisted":1,"failures":0,"rendered":1,"render_failures":0})");
    // The blanks and the tab around the key are trimmed before the lookup, so it still finds
    // user_role.
    auto recalled = caller.call("claude_memory_recall_preference",
                                destination({{"projectCwd", cwd}, {"prefKey", "  user_role \t"}}));
    ASSERT_TRUE(recalled.resolved()) << recalled.json;
    EXPECT_EQ(recalled.value()["content"], "A developer");
    EXPECT_EQ(recalled.value()["description"], "who");
    auto missing = caller.call("claude_memory_recall_preference", destination({{"projectCwd", cwd}, {"prefKey", "x"}}));
    // A key without a row resolves to null; it is not an error the page would have to handle.
    EXPECT_EQ(missing.json, "null");
    // Another project's key gives nothing, though the row is in the same table.
    std::string const other = (home.root() / "other").string();
    fs::create_directories(other);
    // The key exists, but under another project_path, and the lookup goes by both.
    auto elsewhere =
        caller.call("claude_memory_recall_preference", destination({{"projectCwd", other}, {"prefKey", "user_role"}}));
    EXPECT_EQ(elsewhere.json, "null");
    auto rendered = caller.call("claude_memory_render_memory_md", destination({{"projectCwd", cwd}}));
    EXPECT_EQ(rendered.value(), (projects() / encoded / "memory" / "MEMORY.md").string());
    // The path does not exist and has no rows, yet rendering succeeds and writes an index that
    // holds the introduction alone.
    auto empty_project = caller.call("claude_memory_render_memory_md", destination({{"projectCwd", "/no/such/never"}}));
    ASSERT_TRUE(empty_project.resolved()) << empty_project.json;
    EXPECT_NE(file_text(empty_project.value().get<std::string>()).find("_Bodies live in TavroDB"), std::string::npos);
    auto raw = caller.call("claude_memory_run_sql", json{{"profileId", kProfile},
                                                         {"projectId", "prj"},
                                                         {"branchId", nullptr},
                                                         {"databaseName", "prefs_one"},
                                                         {"query", "SELECT 1 AS one"},
                                                         {"readOnly", true}});
    // The number 1 comes back as the text "1", so callers have to convert values themselves.
    EXPECT_EQ(raw.json, R"({"columns":["one"],"row_count":1,"rows":[["1"]]})");
    // The null branchId was sent as an empty text and not as null or left out.
    EXPECT_EQ(route->bodies().back()["branch_id"], "");
}

// After the updater's stop and its release the interceptor takes the profile's notes again.
TEST_F(MemoryCommands, TheUpdatersReleaseRestartsTheInterceptor) {
    ASSERT_TRUE(caller.call("claude_memory_start", destination()).resolved());
    ASSERT_TRUE(caller.call("updater_pre_install", json::object()).resolved());
    EXPECT_FALSE(interceptor().is_watcher_running());
    // The release is given no profile or database, so the interceptor has to start again from what
    // it kept at the stop. The uploaded note then proves that the watcher works and is not merely
    // marked as running.
    ASSERT_TRUE(caller.call("updater_pre_install_release", json::object()).resolved());
    fs::path const note = projects() / "-home-ana-p" / "memory" / "after_update.md";
    write_note(note, "taken after the update");
    ASSERT_TRUE(events.wait_for("claude-memory-intercepted", 1, kDeadline));
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(rows(*first, "WHERE pref_key = 'after_update'").size(), 1U);
}

// The raw query as the page's readiness wait sends it: absent ids go as empty texts, a long error
// body is cut before a character that straddles byte 500, read-only is the server's read-only.
TEST_F(MemoryCommands, RawSqlThroughTheCommand) {
    // Starts from a complete set of arguments and replaces only those given, so each call below
    // shows exactly what it changes.
    auto raw = [&](json extra) {
        json arguments{{"profileId", kProfile},       {"projectId", "prj"},  {"branchId", "br"},
                       {"databaseName", "prefs_one"}, {"query", "SELECT 1"}, {"readOnly", true}};
        arguments.update(extra);
        return caller.call("claude_memory_run_sql", arguments);
    };
    // No database was added to the route under an empty name, so the call fails. The request was
    // still sent, and it is the request that matters here.
    auto unnamed = raw({{"branchId", nullptr}, {"databaseName", nullptr}});
    EXPECT_FALSE(unnamed.resolved()) << unnamed.json;
    EXPECT_EQ(
        route->bodies().back(),
        (json{{"project_id", "prj"}, {"branch_id", ""}, {"database", ""}, {"query", "SELECT 1"}, {"read_only", true}}));

    // "é" is two bytes at 500 and 501: it is left out whole.
    std::string const body = std::string(499, 'x') + "\xC3\xA9" + std::string(100, 'y');
    vendor->script("POST", std::string(VendorStandIn::kTavroDbQueryPath), Reply::json(503, body));
    EXPECT_EQ(raw(json::object()).value(), "TavroDB query returned HTTP 503: " + std::string(499, 'x') + "…");

    // Creating a table would succeed for this user, as the writable call below shows, so the
    // refusal comes from readOnly alone.
    auto writes = raw({{"query", "CREATE TABLE read_only_probe (id int)"}});
    ASSERT_FALSE(writes.resolved());
    EXPECT_NE(writes.value().get<std::string>().find("read-only transaction"), std::string::npos) << writes.json;
    EXPECT_TRUE(raw({{"query", "CREATE TABLE writable_probe (id int)"}, {"readOnly", false}}).resolved());

    // Taken just before the call, so an unchanged count proves that a missing key is noticed
    // before anything is sent.
    auto const sent = route->bodies().size();
    auto no_key = raw({{"profileId", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}});
    EXPECT_EQ(no_key.value(), "TavroDB API key not available — log in to Tavro Desktop so the key is provisioned");
    EXPECT_EQ(route->bodies().size(), sent);
}

}  // namespace
}  // namespace tavro::memory::pipeline_test
