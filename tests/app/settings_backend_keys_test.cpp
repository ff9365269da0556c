// What the backend keeps in store files for itself is not the page's to read or overwrite through
// get_setting / set_setting; the page's own settings beside it still are.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using nlohmann::json;
using test::CommandHarness;

// The active profile in both tests; the last one also looks for it in the credential index.
constexpr std::string_view kP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";

struct BackendSetting {
    std::string label;
    std::string store;
    std::string key;
    std::string refusal;
    friend void PrintTo(BackendSetting const& c, std::ostream* out) { *out << c.label; }
};

class BackendSettings : public testing::TestWithParam<BackendSetting> {
protected:
    // Sends no profileId, so whatever profile applies comes from the seeded settings.json.
    json get(std::string const& store, std::string const& key) {
        return harness.answer("get_setting", {{"store", store}, {"key", key}});
    }
    json set(std::string const& store, std::string const& key, std::string const& value) {
        return harness.answer("set_setting", {{"store", store}, {"key", key}, {"value", value}});
    }

    // Serves as both seed and expected content, so one comparison shows that nothing was added,
    // changed or dropped. The doubled braces around "entries" make an object with one member;
    // "theme" is an ordinary key beside the two reserved ones.
    json const settings = {
        {"activeProfileId", kP}, {"pending_profile_revocations", {{"entries", json::array()}}}, {"theme", "dark"}};
    json const index = {{"profile_fixed_credentials", json::array()}};
    CommandHarness harness;
};

TEST_P(BackendSettings, AreRefusedToThePageAndLeftAsTheyWere) {
    auto const& c = GetParam();
    harness.env.seed_file("settings.json", settings);
    harness.env.seed_file("credential-metadata.json", index);

    // The write goes first, so a refused write that still reached the disk would show in the file
    // comparison below. Both directions must give the same refusal text.
    EXPECT_EQ(set(c.store, c.key, "page value"), "error: " + c.refusal);
    EXPECT_EQ(get(c.store, c.key), "error: " + c.refusal);

    EXPECT_EQ(harness.env.file("settings.json"), settings);
    EXPECT_EQ(harness.env.file("credential-metadata.json"), index);
}

// The two files are guarded differently. In settings.json the refusal depends on the key and names
// it, while credential-metadata.json is refused as a whole: even "theme", which may be written to
// settings.json, is turned down there, and the text names no key.
INSTANTIATE_TEST_SUITE_P(
    Keys, BackendSettings,
    testing::Values(
        BackendSetting{"active_profile", "settings.json", "activeProfileId",
                       "\"activeProfileId\" of settings.json is kept by the backend and cannot be read or written as "
                       "a setting"},
        BackendSetting{"revocation_ledger", "settings.json", "pending_profile_revocations",
                       "\"pending_profile_revocations\" of settings.json is kept by the backend and cannot be read or "
                       "written as a setting"},
        BackendSetting{"credential_index", "credential-metadata.json", "profile_fixed_credentials",
                       "credential-metadata.json is kept by the backend and cannot be read or written as a setting"},
        BackendSetting{"any_key_of_the_credential_index", "credential-metadata.json", "theme",
                       "credential-metadata.json is kept by the backend and cannot be read or written as a setting"}),
    [](auto const& info) { return info.param.label; });

TEST(BackendSettingsBeside, ThePagesOwnSettingsAreStillWrittenAndTheBackendStillKeepsItsIndex) {
    CommandHarness harness;
    harness.env.seed_file("settings.json", {{"activeProfileId", kP}});

    // A successful write answers JSON null, which compares equal to nullptr; a refusal would be a
    // string that starts with "error: ".
    EXPECT_EQ(harness.answer("set_setting", {{"store", "settings.json"}, {"key", "theme"}, {"value", "light"}}),
              nullptr);
    // Only the exact names are the backend's: another file or another key is an ordinary setting.
    EXPECT_EQ(harness.answer("set_setting", {{"store", "Settings.json"}, {"key", "activeProfileId"}, {"value", "x"}}),
              nullptr);
    EXPECT_EQ(harness.answer("set_setting", {{"store", "settings.json"}, {"key", "activeprofileid"}, {"value", "y"}}),
              nullptr);
    // Comparing the whole object proves that the two writes were merged into the file and that the
    // reserved "activeProfileId" kept its seeded value next to its lower-case namesake.
    EXPECT_EQ(harness.env.file("settings.json"),
              (json{{"activeProfileId", kP}, {"theme", "light"}, {"activeprofileid", "y"}}));
    // The capital S makes this a separate file, so the value "x" written under the reserved key
    // name never touched the real active profile.
    EXPECT_EQ(harness.env.file("Settings.json"), (json{{"activeProfileId", "x"}}));

    // A protected key still reaches the keyring, and the credential store indexes it in its file.
    EXPECT_EQ(harness.answer("set_setting", {{"store", "auth.json"}, {"key", "tavro_api_key"}, {"value", "key-1"}}),
              nullptr);
    EXPECT_TRUE(harness.env.file_exists("credential-metadata.json"));
    // The write named no profile, so the entry belongs to the active one. Searching the dumped
    // text for the id keeps the test independent of how the index is laid out.
    EXPECT_NE(harness.env.file("credential-metadata.json").dump().find(kP), std::string::npos);
}

}  // namespace
