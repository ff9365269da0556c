// The ".env" scan: the line parser, the proposals of one file, and the scan of a skills folder.
#include "skills/skill_env_scan.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/credential_store_fixture.hpp"

namespace tavro::skill_env_scan_test {
namespace {

using namespace tavro::secret_broker;
using nlohmann::json;
namespace fs = std::filesystem;

std::string const kReference =
    "tavro-secrets://6f1c7e1a-2b3c-4c1e-9d0a-0b6f2b8e2f43/2f430b6f-2b8e-4c1e-ad0a-6f1c7e1a2b3c/password";

// service id -> variable names, for one file's text.
std::map<std::string, std::vector<std::string>> proposed(std::string_view text) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto const& proposal : build_env_migration_proposals_for_file("bot", "/s/bot/.env", text))
        out[proposal.service_id] = proposal.variable_names;
    return out;
}

using Found = std::map<std::string, std::vector<std::string>>;

TEST(SkillEnvScan, ProposesTheVariablesOfKnownServices) {
    struct Case {
        std::string text;
        Found found;
    };
    std::vector<Case> const cases{
        {"export POLY_API_KEY = 'abc'\n", {{"polymarket", {"POLY_API_KEY"}}}},
        {"poly_secret=x\r\n", {{"polymarket", {"POLY_SECRET"}}}},
        {"1POLY_KEY=x\nPOLY-KEY=x\nMY_API_KEY=x\n", {}},
        {"KRAKEN_API_KEY=\nKRAKEN_API_SECRET='\"\"'\n", {}},
        {"KRAKEN_API_KEY=" + kReference + "\nKRAKEN_API_SECRET=\"" + kReference + "\"\n", {}},
        {"TAVRO_API_KEY=a\nAPI_KEY=b\nAPI_KEY=c\n", {{"tavro-api", {"API_KEY", "TAVRO_API_KEY"}}}},
        {"WISE_API_TOKEN=a\nPAYPAL_CLIENT_ID=b\n", {{"payments", {"PAYPAL_CLIENT_ID", "WISE_API_TOKEN"}}}},
        {"# POLY_API_KEY=a\n  \nKRAKEN_EXTRA=v # note\nnot a line\n", {{"kraken", {"KRAKEN_EXTRA"}}}},
        {"exportPOLY_API_KEY=a\n", {}},
        {"APCA_API_BASE_URL=https://x?a=b\nHYPERLIQUID_X=1",
         {{"alpaca", {"APCA_API_BASE_URL"}}, {"hyperliquid", {"HYPERLIQUID_X"}}}},
    };
    for (auto const& [text, found] : cases)
        EXPECT_EQ(proposed(text), found) << text;
    auto const parsed = parse_env_variable_assignments("KRAKEN_EXTRA=v # note\nA= \"\" \n");
    ASSERT_EQ(parsed.size(), 2U);
    EXPECT_EQ(parsed[0].second, "v # note");
    EXPECT_EQ(parsed[1], (std::pair<std::string, std::string>{"A", ""}));
}

TEST(SkillEnvScan, OrdersProposalsByServiceAndNamesTheirFiles) {
    auto const proposals =
        build_env_migration_proposals_for_file("bot", "/s/bot/.env", "POLY_API_KEY=1\nKRAKEN_API_KEY=2\n");
    ASSERT_EQ(proposals.size(), 2U);
    auto const first = proposal_reply(proposals[0]);
    EXPECT_EQ(first["id"], "kraken::bot");
    EXPECT_EQ(first["serviceName"], "Kraken");
    EXPECT_EQ(first["sourcePath"], "/s/bot/.env");
    EXPECT_EQ(first["migratedPath"], "/s/bot/.env.migrated");
    EXPECT_EQ(first["variableNames"], json({"KRAKEN_API_KEY"}));
    EXPECT_EQ(first["requiresConfirmation"], true);
    EXPECT_EQ(first["postImportAction"], "rename_env_to_env_migrated");
    std::vector<std::string> keys;
    for (auto const& [key, value] : first.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "serviceId", "serviceName", "skillId", "sourcePath", "migratedPath",
                                              "variableNames", "requiresConfirmation", "postImportAction"}));
    EXPECT_EQ(proposal_reply(proposals[1])["id"], "polymarket::bot");
    EXPECT_EQ(first.dump().find("2"), std::string::npos);
}

class SkillEnvScanFolder : public testing::Test {
protected:
    void write(fs::path const& path, std::string const& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    json scan(std::optional<std::string> root) {
        json arguments = json::object();
        if (root) arguments["skillsRoot"] = *root;
        return harness.answer("scan_skill_env_migrations", arguments);
    }
    tavro::test::CommandHarness harness;
    fs::path const root = harness.env.paths().data_dir() / "skills";
};

TEST_F(SkillEnvScanFolder, ReadsOnlyEachSkillFoldersOwnEnvFile) {
    EXPECT_EQ(scan(root.string()), json::array());
    write(root / ".env", "KRAKEN_API_KEY=root\n");
    write(root / "bot" / ".env", "KRAKEN_API_KEY=k\nPOLY_API_KEY=p\n");
    write(root / "old" / ".env.migrated", "KRAKEN_API_KEY=k\n");
    write(root / "deep" / "inner" / ".env", "KRAKEN_API_KEY=k\n");
    auto const found = scan(root.string());
    ASSERT_EQ(found.size(), 2U) << found;
    EXPECT_EQ(found[0]["id"], "kraken::bot");
    EXPECT_EQ(found[0]["sourcePath"], (root / "bot" / ".env").string());
    EXPECT_EQ(found[1]["id"], "polymarket::bot");
    // Nothing was changed on disk.
    EXPECT_TRUE(fs::exists(root / "bot" / ".env"));
    EXPECT_FALSE(fs::exists(root / "bot" / ".env.migrated"));
}

TEST_F(SkillEnvScanFolder, FailsTheWholeScanOnAFileThatIsNotText) {
    write(root / "a" / ".env", "KRAKEN_API_KEY=k\n");
    write(root / "b" / ".env", "KRAKEN_API_KEY=\xff\xfe\n");
    EXPECT_EQ(scan(root.string()), "error: stream did not contain valid UTF-8");
}

TEST_F(SkillEnvScanFolder, ReadsAFileAtTheCapAndRefusesOneByteMore) {
    std::string const line = "KRAKEN_API_KEY=k\n";
    std::string at_cap = line + std::string(kMaxSkillEnvBytes - line.size() - 1, '#') + "\n";
    ASSERT_EQ(at_cap.size(), kMaxSkillEnvBytes);
    write(root / "bot" / ".env", at_cap);
    auto const found = scan(root.string());
    ASSERT_EQ(found.size(), 1U) << found;
    EXPECT_EQ(found[0]["id"], "kraken::bot");

    write(root / "bot" / ".env", at_cap + "#");
    EXPECT_EQ(scan(root.string()), "error: " + (root / "bot" / ".env").string() + " is larger than 262144 bytes");
}

TEST_F(SkillEnvScanFolder, ScansTheDefaultFolderWithoutAnArgument) {
    auto const config = fs::path(std::getenv("HOME")) / ".config" / "tavro" / "skills";
    write(config / "trader" / ".env", "APCA_API_KEY_ID=x\n");
    auto const found = scan(std::nullopt);
    ASSERT_EQ(found.size(), 1U) << found;
    EXPECT_EQ(found[0]["id"], "alpaca::trader");
}

}  // namespace
}  // namespace tavro::skill_env_scan_test
