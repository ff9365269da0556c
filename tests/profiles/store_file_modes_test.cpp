// The store files a fresh install gets from its first profile switch and its first hosted-MCP
// sign-in: "settings.json" comes to hold the revocation ledger's session and key ids,
// "mcp-oauth.json" the client ids and expiries, so neither may be readable by other users.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/mcp_oauth.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/secret.hpp"
#include "support/profile_endpoints_stand_in.hpp"

namespace tavro::profiles {
namespace {

using nlohmann::json;
using support::ProfileVendorHarness;

class FirstUseStoreModes : public testing::Test {
protected:
    // The usual umask: a file created with the default mode would be 0644.
    void SetUp() override { m_umask = ::umask(022); }
    void TearDown() override { ::umask(m_umask); }

    unsigned mode_of(std::string const& name) {
        struct stat info{};
        std::filesystem::path const path = h.app().app().paths().data_dir() / name;
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 0777;
    }
    json answer(HeadlessCaller& caller, std::string name, json arguments) {
        auto const answered = caller.call(std::move(name), arguments);
        EXPECT_TRUE(answered.resolved()) << answered.json;
        return answered.value();
    }

    ProfileVendorHarness h;

private:
    mode_t m_umask = 0;
};

TEST_F(FirstUseStoreModes, TheFirstProfileSwitchWritesSettingsForTheOwnerOnly) {
    CommandDispatcher dispatcher{command_table(), h.app().app()};
    HeadlessCaller caller{dispatcher};
    auto const created = answer(caller, "profiles_create",
                                {{"input",
                                  {{"accountUserId", "user-1"},
                                   {"email", "ada@example.com"},
                                   {"displayName", "Ada"},
                                   {"orgId", "org-1"},
                                   {"orgName", "Personal"}}}});
    std::string const id = created["id"].get<std::string>();
    answer(caller, "profiles_update", {{"input", {{"id", id}, {"state", "ready"}}}});

    answer(caller, "profiles_set_active", {{"profileId", id}});

    EXPECT_EQ(h.app().stored_active_id(), id);
    EXPECT_EQ(mode_of("settings.json"), 0600u);
}

TEST_F(FirstUseStoreModes, TheFirstHostedMcpSignInAndItsRefreshKeepTheStoreForTheOwnerOnly) {
    auto const profile = h.app().create(test::account("user-1", "org-1"));
    h.vendor().set_mcp_sign_in({.client_id = "client-1", .refresh_token = "mcp-refresh-0", .expires_in = 3600});
    {
        // The page's half of the sign-in: its client id, both tokens and the expiry.
        CommandDispatcher dispatcher{command_table(), h.app().app()};
        HeadlessCaller caller{dispatcher};
        for (auto const& [key, value] : {std::pair{mcp_oauth::client_id_key(profile.id), std::string("client-1")},
                                         std::pair{std::string("mcp_access_token"), std::string("mcp-access-0")},
                                         std::pair{std::string("mcp_refresh_token"), std::string("mcp-refresh-0")},
                                         std::pair{mcp_oauth::expiry_key(profile.id), std::string("1")}}) {
            answer(caller, "set_setting",
                   {{"store", "mcp-oauth.json"}, {"key", key}, {"value", value}, {"profileId", profile.id}});
        }
    }
    EXPECT_EQ(mode_of("mcp-oauth.json"), 0600u);

    // The next launch: the backend's refresh is the first to open the file and writes the expiry.
    h.app().restart();
    auto refreshed = h.run(mcp_oauth::refresh(h.app().app(), h.client(), profile.id));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->expose(), h.vendor().last_mcp_access_token());
    EXPECT_NE(mcp_oauth::read_json_string(h.app().app(), mcp_oauth::expiry_key(profile.id)), "1");
    EXPECT_EQ(mode_of("mcp-oauth.json"), 0600u);
}

}  // namespace
}  // namespace tavro::profiles
