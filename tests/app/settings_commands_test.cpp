// get_setting / set_setting and the small application commands, called the way the page calls
// them (through the dispatcher), against real store files and an in-memory keyring.
#include "app/settings_commands.hpp"

#include <sys/stat.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "credentials/identity_audit.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using nlohmann::json;
using test::CommandHarness;
using testing::IsEmpty;

constexpr std::string_view kSettingsP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
// A second profile, never the active one here, for telling a named profile from the active one.
constexpr std::string_view kQ = "7d1e0c4a-9b2f-4e5d-8c3a-1f2e3d4c5b6a";

class SettingsCommandsTest : public testing::Test {
protected:
    // Without a profile the request still carries "profileId", as JSON null rather than as an
    // absent member.
    json get(std::string store, std::string key, json profile = nullptr) {
        return harness.answer("get_setting", {{"store", store}, {"key", key}, {"profileId", profile}});
    }
    json set(std::string store, std::string key, std::string value, json profile = nullptr) {
        return harness.answer("set_setting",
                              {{"store", store}, {"key", key}, {"value", value}, {"profileId", profile}});
    }
    // The active profile is nothing more than this one member of settings.json, so a test that
    // skips this call runs without a profile.
    void activate(std::string_view profile) { harness.env.seed_file("settings.json", {{"activeProfileId", profile}}); }
    std::vector<identity_audit::IdentityAuditEntry> audit() {
        return identity_audit::read_recent(harness.env.handle()).value();
    }

    CommandHarness harness;
};

TEST_F(SettingsCommandsTest, AnswersOnlyTextValuesOfAnOrdinarySetting) {
    // One value of each JSON kind; the braces around 1 build an array with one element.
    harness.env.seed_file("appearance.json", {{"text", "dark"},
                                              {"number", 5},
                                              {"flag", true},
                                              {"none", nullptr},
                                              {"list", {1}},
                                              {"object", json::object()}});
    EXPECT_EQ(get("appearance.json", "text"), "dark");
    // A value of another type is answered like a missing key, with null and not an error, so the
    // page cannot tell the two apart.
    for (auto key : {"number", "flag", "none", "list", "object", "missing"}) {
        EXPECT_EQ(get("appearance.json", key), nullptr) << key;
    }
}

TEST_F(SettingsCommandsTest, WritesAnOrdinarySettingUntrimmedIntoAPrivateFileAtOnce) {
    // The value looks like JSON but is plain text to the command: it is stored as a string with
    // its outer spaces, neither parsed nor trimmed.
    EXPECT_EQ(set("privacy.json", "conversations", " {\"a\":1} "), nullptr);
    // Read straight after the answer, so the write must have reached the disk before the command
    // resolved.
    EXPECT_EQ(harness.env.file("privacy.json"), (json{{"conversations", " {\"a\":1} "}}));
    EXPECT_EQ(get("privacy.json", "conversations"), " {\"a\":1} ");
    struct stat info{};
    ASSERT_EQ(::stat(harness.env.file_path("privacy.json").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// SettingsCommandsTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StoreNameTest : public SettingsCommandsTest, public testing::WithParamInterface<std::string_view> {};

TEST_P(StoreNameTest, RefusesANameThatIsNotAPlainFileName) {
    std::string const refusal =
        "error: store must be a plain file name of letters, digits, '.', '_' and '-' in the application data folder";
    EXPECT_EQ(set(std::string(GetParam()), "k", "v"), refusal);
    EXPECT_EQ(get(std::string(GetParam()), "k"), refusal);
    // This is where "../x.json" would land if it were joined to the data folder unchecked: one
    // level up, beside the folder.
    EXPECT_FALSE(std::filesystem::exists(harness.env.paths().data_dir().parent_path() / "x.json"));
}

// Allowed characters alone are not enough: "a..json" and ".hidden.json" use nothing else and are
// still refused, for the double dot and the leading dot. "x.json\n" makes sure that a trailing
// newline is not overlooked.
INSTANTIATE_TEST_SUITE_P(Names, StoreNameTest,
                         testing::Values("../x.json", "sub/x.json", ".hidden.json", "a..json", "", "x y.json",
                                         "/etc/passwd", "..", "x.json\n"));

TEST_F(SettingsCommandsTest, AcceptsPlainNamesWithDotsDashesAndUnderscores) {
    for (auto name : {"provider-settings.json", "agent_accounts.v2.json"}) {
        EXPECT_EQ(set(name, "k", "v"), nullptr) << name;
        EXPECT_EQ(get(name, "k"), "v") << name;
    }
}

TEST_F(SettingsCommandsTest, AnswersAProtectedKeyFromTheKeyringAndMovesAPlaintextValueThere) {
    harness.env.seed_file("auth.json", {{"tavro_api_key", "plain-key"}, {"theme", "dark"}});
    // This read is also the migration: it answers the plaintext value, puts it into the keyring
    // and takes it out of the file. The two checks below therefore depend on it having run.
    EXPECT_EQ(get("auth.json", "tavro_api_key"), "plain-key");
    EXPECT_EQ(harness.env.keyring().value("tavro.api-key.v1"), "plain-key");
    // Only the protected key leaves the file; its ordinary neighbour stays.
    EXPECT_EQ(harness.env.file("auth.json"), (json{{"theme", "dark"}}));
}

// Protection depends on the exact pair of file name and key. A change of case in either one gives
// an ordinary setting, kept as plain text in the file, and the empty keyring at the end confirms
// it.
TEST_F(SettingsCommandsTest, TreatsNamesThatDifferOnlyInCaseAsOrdinarySettings) {
    EXPECT_EQ(set("Auth.json", "tavro_api_key", "k1"), nullptr);
    EXPECT_EQ(set("auth.json", "TAVRO_API_KEY", "k2"), nullptr);
    EXPECT_EQ(harness.env.file("Auth.json"), (json{{"tavro_api_key", "k1"}}));
    EXPECT_EQ(harness.env.file("auth.json"), (json{{"TAVRO_API_KEY", "k2"}}));
    EXPECT_EQ(harness.env.keyring().size(), 0u);
}

TEST_F(SettingsCommandsTest, KeepsAProtectedKeyOfTheActiveProfileInTheKeyringAndAuditsEachChange) {
    activate(kSettingsP);
    // A profile's account name is a fixed prefix for the slot followed by the profile id.
    auto const account = "tavro.mcp-oauth.refresh-token." + std::string(kSettingsP);
    EXPECT_EQ(set("mcp-oauth.json", "mcp_refresh_token", " r1 "), nullptr);
    EXPECT_EQ(harness.env.keyring().value(account), " r1 ");
    EXPECT_EQ(get("mcp-oauth.json", "mcp_refresh_token"), " r1 ");
    // A value of nothing but spaces deletes the credential, whereas " r1 " above was kept with its
    // spaces: blankness is tested, but what is stored is not trimmed.
    EXPECT_EQ(set("mcp-oauth.json", "mcp_refresh_token", "   "), nullptr);
    EXPECT_EQ(harness.env.keyring().value(account), std::nullopt);
    EXPECT_EQ(get("mcp-oauth.json", "mcp_refresh_token"), nullptr);
    // The store file named in the request is never created, because for a protected key it only
    // helps to pick the keyring account.
    EXPECT_FALSE(harness.env.file_exists("mcp-oauth.json"));

    auto const entries = audit();
    // Two changes give two entries, oldest first; the reads in between add none. The detail is a
    // general phrase that reveals neither the key nor its value.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].profile_id, kSettingsP);
    EXPECT_EQ(entries[0].event, "profile_credential_stored");
    EXPECT_EQ(entries[0].detail, "protected slot");
    EXPECT_EQ(entries[1].event, "profile_credential_deleted");
    EXPECT_EQ(entries[1].detail, "protected slot");
}

TEST_F(SettingsCommandsTest, PrefersTheNamedProfileOverTheActiveOne) {
    activate(kSettingsP);
    EXPECT_EQ(set("auth.json", "tavro_skill_api_key", "skill", std::string(kQ)), nullptr);
    EXPECT_EQ(harness.env.keyring().value("tavro.skill-api-key." + std::string(kQ)), "skill");
    EXPECT_EQ(get("auth.json", "tavro_skill_api_key", std::string(kQ)), "skill");
    // With no profile named, the lookup falls back to the active one, which has no such
    // credential. The value stored for the other profile does not leak into the answer.
    EXPECT_EQ(get("auth.json", "tavro_skill_api_key"), nullptr);
}

TEST_F(SettingsCommandsTest, RefusesAProfileIdThatIsNotAUuidAndWritesNothing) {
    EXPECT_EQ(set("auth.json", "tavro_api_key", "k", "abc"), "error: profile id must be a UUID");
    EXPECT_EQ(get("auth.json", "tavro_api_key", "abc"), "error: profile id must be a UUID");
    // The id is checked before the keyring is touched, so not even a lookup is recorded.
    EXPECT_THAT(harness.env.keyring().calls(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(harness.env.file_path("identity-audit.jsonl")));
}

TEST_F(SettingsCommandsTest, UsesTheProfileLessAccountWithoutAnyProfileAndWritesNoAudit) {
    EXPECT_EQ(set("auth.json", "tavro_skill_api_key", "skill"), nullptr);
    // With neither a named nor an active profile, the account ends in "v1" where a profile id
    // would otherwise stand.
    EXPECT_EQ(harness.env.keyring().value("tavro.skill-api-key.v1"), "skill");
    EXPECT_EQ(get("auth.json", "tavro_skill_api_key"), "skill");
    EXPECT_EQ(set("auth.json", "tavro_skill_api_key", ""), nullptr);
    EXPECT_EQ(harness.env.keyring().value("tavro.skill-api-key.v1"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(harness.env.file_path("identity-audit.jsonl")));
}

TEST_F(SettingsCommandsTest, FailsAProtectedKeyWhenTheActiveProfileCannotBeRead) {
    std::filesystem::create_directories(harness.env.paths().data_dir());
    // Written by hand because the text must not be valid JSON.
    std::ofstream(harness.env.file_path("settings.json")) << "{broken";
    harness.env.restart();
    // Naming a valid profile does not help: the unreadable settings.json fails the request all the
    // same, instead of being taken for "no active profile".
    auto const answer = get("auth.json", "tavro_api_key", std::string(kSettingsP));
    ASSERT_TRUE(answer.is_string());
    EXPECT_THAT(answer.get<std::string>(), testing::StartsWith("error: Store file settings.json is corrupt"));
    EXPECT_EQ(set("theme.json", "mode", "dark"), nullptr);  // ordinary keys do not need it
}

TEST_F(SettingsCommandsTest, AnswersTheBuildFactsInTheirFixedOrder) {
    // Uses call rather than answer because the order of the members has to be read from the raw
    // JSON text.
    auto const answered = harness.call("get_build_info");
    ASSERT_TRUE(answered.resolved());
    // The default json type sorts its keys, which would hide the real order; ordered_json keeps
    // them as they were written.
    auto const info = nlohmann::ordered_json::parse(answered.json);
    std::vector<std::string> keys;
    for (auto const& [key, value] : info.items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_THAT(keys, testing::ElementsAre("app_version", "release_tag", "commit", "build_date", "build_type",
                                           "shell_version", "webview", "toolchain_version", "os"));
    // The trailing space is part of the expected value, and the architecture is fixed, so this
    // test passes only on x86_64 Linux.
    EXPECT_EQ(info["os"], "linux x86_64 ");
    EXPECT_EQ(info["webview"], "WebKitGTK (Linux)");
    EXPECT_EQ(info["release_tag"], "v" + info["app_version"].get<std::string>());
    // regex_match must cover the whole string, so a shortened hash or one with a suffix fails.
    EXPECT_TRUE(std::regex_match(info["commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
    EXPECT_TRUE(
        std::regex_match(info["build_date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // Needs at least two numeric parts: "2.44" matches, "2" does not.
    EXPECT_TRUE(std::regex_match(info["shell_version"].get<std::string>(), std::regex(R"(\d+(\.\d+)+)")));
}

TEST_F(SettingsCommandsTest, GreetsByName) {
    auto const greeting = harness.answer("greet", {{"name", "Ada"}});
    ASSERT_TRUE(greeting.is_string());
    EXPECT_THAT(greeting.get<std::string>(), testing::StartsWith("Hello, Ada! "));
}

TEST(AutomaticReports, LogsOnlyWhenTheSwitchChanges) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink holds references to the two locals, so it has to be detached before this test
    // returns. The lock is there because records may arrive on another thread.
    log::attach_page([&](log::PageRecord const& record) {
        std::lock_guard lock(mutex);
        if (record.message.starts_with("[support-report]")) lines.push_back(record.message);
    });
    set_automatic_error_reports_enabled(true);
    set_automatic_error_reports_enabled(true);
    EXPECT_EQ(automatic_reports(), AutomaticReports::On);
    set_automatic_error_reports_enabled(false);
    EXPECT_EQ(automatic_reports(), AutomaticReports::Off);
    // Flushed while the sink is still attached, so that the lines just logged can be counted.
    log::flush();
    log::attach_page({});
    std::lock_guard lock(mutex);
    // The switch may have been on already when this test began (it is process wide).
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[support-report] automatic error reports off");
    // Starting from off, the calls on, on, off log "on" and "off", two lines; starting from on,
    // only the final "off". A third line would mean that a call without a change was logged.
    EXPECT_LE(lines.size(), 2u);
    if (lines.size() == 2) {
        EXPECT_EQ(lines[0], "[support-report] automatic error reports on");
    }
}

}  // namespace
