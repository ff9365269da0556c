// The identity audit log: what an append writes, what read_recent answers from a real file, and
// the stale-publisher command's use of the active profile.
#include "credentials/identity_audit.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/store_file.hpp"
#include "support/temp_app_data.hpp"

namespace {

using namespace tavro;
using identity_audit::IdentityAuditEntry;
using testing::ElementsAre;
using testing::IsEmpty;

// The fixture runs against a real folder and a real file, so a test can plant log text by hand,
// let the code append to it, and compare either the raw bytes or the parsed entries.
class IdentityAuditTest : public testing::Test {
protected:
    std::filesystem::path log_path() const { return paths.data_dir() / "identity-audit.jsonl"; }
    // Reads in binary so that the bytes compare exactly. A log that does not exist gives an empty
    // string, not a failure.
    std::string log_text() const {
        std::ifstream in(log_path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the whole log. The folder is created first because a test may call this before any
    // append, and the temporary stream closes at the end of its statement, so the text is on disk
    // before the next read.
    void write_log(std::string const& text) {
        std::filesystem::create_directories(paths.data_dir());
        std::ofstream(log_path(), std::ios::binary) << text;
    }
    // Builds a record without going through append, so the reading tests do not depend on the
    // writer. The profile goes in unescaped and must hold no quotes or backslashes. line("A", 1)
    // gives profileId A, event e1, an empty detail and the closing newline.
    static std::string line(std::string_view profile, int n) {
        return R"({"ts":"2026-01-01T00:00:00Z","profileId":")" + std::string(profile) + R"(","event":"e)" +
               std::to_string(n) + R"(","detail":""})" + "\n";
    }
    // Shortens each entry to profile/event, such as A/e1, and keeps the order read_recent answered
    // in, so the tests can check selection and order with one comparison.
    std::vector<std::string> events(std::optional<std::string_view> filter) {
        auto entries = identity_audit::read_recent(app, filter);
        EXPECT_TRUE(entries) << entries.error().message;
        std::vector<std::string> names;
        for (auto const& entry : *entries)
            names.push_back(entry.profile_id + "/" + entry.event);
        return names;
    }

    // The order of these members matters: paths comes from home, stores from paths, and app is
    // handed the addresses of both. Destruction runs the other way, so app goes before what it
    // points to.
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    AppHandle app{AppHandle::Services{.paths = &paths, .stores = &stores}};
};

TEST_F(IdentityAuditTest, ReadsNothingBeforeTheFirstAppend) {
    auto entries = identity_audit::read_recent(app);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_THAT(*entries, IsEmpty());
}

TEST_F(IdentityAuditTest, AppendsOneCompactLineWithTheMembersInOrderInAPrivateFile) {
    ManualClock clock(1'767'225'600'250);  // 2026-01-01T00:00:00.25Z
    ASSERT_TRUE(identity_audit::append(app, "p-1", "profile_switched", "say \"hi\"\nnext", clock));
    // The comparison is on the exact text: 250 ms appears as .25 with no trailing zero, and the
    // quotes and the newline in the detail are escaped, which keeps the record on one physical
    // line.
    EXPECT_EQ(log_text(), R"({"ts":"2026-01-01T00:00:00.25Z","profileId":"p-1","event":"profile_switched",)"
                          R"("detail":"say \"hi\"\nnext"})"
                          "\n");
    struct stat file{};
    struct stat folder{};
    ASSERT_EQ(::stat(log_path().c_str(), &file), 0);
    ASSERT_EQ(::stat(paths.data_dir().c_str(), &folder), 0);
    // The mask drops the file type bits. Only the owner may read or write the log, and only the
    // owner may enter its folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    auto entries = identity_audit::read_recent(app);
    ASSERT_TRUE(entries);
    // Reading undoes the escaping, so the detail comes back with its real quotes and newline.
    EXPECT_THAT(*entries, ElementsAre(IdentityAuditEntry{"2026-01-01T00:00:00.25Z", "p-1", "profile_switched",
                                                         "say \"hi\"\nnext"}));
}

TEST_F(IdentityAuditTest, StampsTheCurrentUtcTime) {
    ASSERT_TRUE(identity_audit::append(app, "p", "e", ""));
    auto entries = identity_audit::read_recent(app);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // No clock is passed here, so the value is not known in advance and only its shape is checked.
    // The fraction is optional in the pattern.
    EXPECT_TRUE(std::regex_match((*entries)[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
        << (*entries)[0].ts;
}

TEST_F(IdentityAuditTest, DoesNotGlueARecordOntoALineACrashLeftUnfinished) {
    // The second record stops inside a member name and has no newline. An append that simply wrote
    // at the end would join the new record to this stump and lose both; starting on a fresh line
    // costs only the stump, which the reader skips.
    write_log(line("A", 1) + R"({"ts":"2026-01-01T00:00:00Z","profileId":"A","ev)");
    ASSERT_TRUE(identity_audit::append(app, "A", "after_crash", ""));
    EXPECT_THAT(events(std::nullopt), ElementsAre("A/e1", "A/after_crash"));
}

// 250 records of A, then 10 of B, then a last line cut short by a crash.
class RecentWindowTest : public IdentityAuditTest {
protected:
    void SetUp() override {
        std::string text;
        for (int i = 0; i < 250; ++i)
            text += line("A", i);
        for (int i = 0; i < 10; ++i)
            text += line("B", i);
        // None of these lines may fail the read or use up a place in the window, which is why the
        // tests below still expect 200 full records.
        text += "\n\r\n{\"ts\":\"x\"}\nnot json\n";  // blank, CR only, a record missing members, junk
        text += R"({"ts":"2026-01-01T00:00:00Z","profileId":"B","event":"cut)";
        write_log(text);
    }
    // The range is half open: expected("A", 60, 250) runs from A/e60 to A/e249, 190 names.
    static std::vector<std::string> expected(std::string_view profile, int from, int to) {
        std::vector<std::string> names;
        for (int i = from; i < to; ++i)
            names.push_back(std::string(profile) + "/e" + std::to_string(i));
        return names;
    }
};

TEST_F(RecentWindowTest, AnswersTheNewestTwoHundredOldestFirst) {
    // There are 260 readable records and the window holds 200, so the oldest 60 of A fall out: 190
    // of A and 10 of B remain.
    auto all = expected("A", 60, 250);
    for (auto const& name : expected("B", 0, 10))
        all.push_back(name);
    EXPECT_EQ(events(std::nullopt), all);
}

TEST_F(RecentWindowTest, FiltersByTheExactProfileId) {
    // The filter comes before the limit. A has 250 records, so its newest 200 are e50 to e249;
    // cutting to 200 first would leave only 190 of them.
    EXPECT_EQ(events("A"), expected("A", 50, 250));
    EXPECT_EQ(events("B"), expected("B", 0, 10));
    EXPECT_THAT(events("a"), IsEmpty());
}

TEST_F(IdentityAuditTest, FailsToReadALogThatIsNotUtf8) {
    // Neither byte can occur in UTF-8. Unlike a junk line, which is skipped, this fails the whole
    // read, even though the first record is good.
    write_log(line("A", 1) + "\xff\xfe\n");
    auto entries = identity_audit::read_recent(app);
    ASSERT_FALSE(entries);
    EXPECT_THAT(entries.error().message, testing::StartsWith("could not read identity audit log: "));
}

TEST_F(IdentityAuditTest, AuditsAStaleSelectionForTheActiveProfileOnly) {
    auto none = identity_audit::audit_stale_publisher_selection(app);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No active account profile");
    // The refusal comes before any write, so not even an empty log is created.
    EXPECT_FALSE(std::filesystem::exists(log_path()));

    // app points to this same stores object, so the command sees the value set here.
    auto settings = stores.open("settings.json").value();
    settings->set("activeProfileId", "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c");
    ASSERT_TRUE(identity_audit::audit_stale_publisher_selection(app));
    auto entries = identity_audit::read_recent(app);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].profile_id, "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c");
    EXPECT_EQ((*entries)[0].event, "publisher_selection_blocked");
    EXPECT_EQ((*entries)[0].detail, "stale saved connection");
}

TEST_F(IdentityAuditTest, AnswersTheSettingsStoresErrorWhenTheActiveProfileCannotBeRead) {
    std::filesystem::create_directories(paths.data_dir());
    // A damaged settings file must not pass for one with no active profile; the error has to name
    // the file instead.
    std::ofstream(paths.data_dir() / "settings.json") << "{not json";
    auto result = identity_audit::audit_stale_publisher_selection(app);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, testing::HasSubstr("settings.json"));
}

}  // namespace
