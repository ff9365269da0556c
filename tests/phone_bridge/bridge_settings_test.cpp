// The bridge's settings in a real "settings.json": reading rules, the owner claim, the legacy
// folder list's move to the owner, effective roots and consent clearing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "phone_bridge/bridge_settings.hpp"
#include "support/app_services.hpp"

namespace tavro::phone_bridge {
namespace {

using nlohmann::json;
using test::must;

constexpr char const* kOwner = "11111111-1111-4111-8111-111111111111";
constexpr char const* kOther = "22222222-2222-4222-8222-222222222222";

class BridgeSettings : public testing::Test, public test::AppServices {
protected:
    BridgeSettings() : test::AppServices(test::kSmallRuntime) {}
    std::shared_ptr<StoreFile> settings() { return must(stores.open("settings.json")); }
    void put(std::string key, json value) {
        settings()->set(std::move(key), std::move(value));
        must(settings()->save());
    }
    bool has(std::string_view key) { return settings()->contains(key); }
};

TEST_F(BridgeSettings, AFreshStoreReadsAsOffWithoutOwnerOrListAndSharing) {
    EXPECT_FALSE(is_enabled(app));
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
    EXPECT_TRUE(saved_advertised_roots(app).empty());
    EXPECT_TRUE(stored_chats_shared(app, kOwner));
}

TEST_F(BridgeSettings, ValuesOfTheWrongTypeReadAsTheDefault) {
    put("dadod_bridge_enabled", "true");
    EXPECT_FALSE(is_enabled(app));
    put("dadod_bridge_enabled", true);
    EXPECT_TRUE(is_enabled(app));
    put("dadod_bridge_owner_profile_id", 7);
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
    put("dadod_bridge_owner_profile_id", "");
    EXPECT_EQ(stored_owner_profile_id(app), std::optional<std::string>(""));
    put(chats_shared_key(kOwner), "false");
    EXPECT_TRUE(stored_chats_shared(app, kOwner));
    put(chats_shared_key(kOwner), false);
    EXPECT_FALSE(stored_chats_shared(app, kOwner));
    put(roots_key(kOwner), json::array({"/a", 3, "/b"}));
    EXPECT_EQ(stored_roots_list(app, roots_key(kOwner)), (std::vector<std::string>{"/a", "/b"}));
    put(roots_key(kOwner), "/a");
    EXPECT_EQ(stored_roots_list(app, roots_key(kOwner)), std::nullopt);
}

// Consent that cannot be read is not consent: a settings file that does not open shares nothing.
TEST_F(BridgeSettings, AnUnreadableSettingsFileSharesNoChats) {
    std::filesystem::create_directories(paths.data_dir());
    std::ofstream(paths.data_dir() / "settings.json") << "{ not json";
    ASSERT_FALSE(stores.open("settings.json"));
    EXPECT_FALSE(stored_chats_shared(app, kOwner));
}

TEST_F(BridgeSettings, TheRelayAddressIsHttpsWithAHostAndNoUserInfo) {
    struct Case {
        std::string given;
        std::string result;  // the stored form, or the refusal
    };
    std::vector<Case> const cases{
        {"  https://relay.example/api/  ", "https://relay.example/api"},
        {"HTTPS://Relay.Example:8443/Api", "https://Relay.Example:8443/Api"},
        {"", ""},
        {"   ", ""},
        {"http://relay.example/api", std::string(kRelayNotHttps)},
        {"ftp://relay.example", std::string(kRelayNotHttps)},
        {"relay.example/api", std::string(kRelayNotHttps)},
        {"https://user:secret@relay.example/api", std::string(kRelayHasUserInfo)},
        {"https://user@relay.example", std::string(kRelayHasUserInfo)},
        {"https:///api", std::string(kRelayInvalid)},
        {"https://:443/api", std::string(kRelayInvalid)},
        {"https://relay.example/a b", std::string(kRelayInvalid)},
        {"https://relay.example/?x=1", std::string(kRelayInvalid)},
        {"https://relay.example/#top", std::string(kRelayInvalid)},
        {"https://r\u00e9lay.example", std::string(kRelayInvalid)},
        {"https://relay.example/" + std::string(3000, 'a'), std::string(kRelayInvalid)},
        // The loopback stand-ins of a test build.
        {"http://127.0.0.1:4000/api", "http://127.0.0.1:4000/api"},
    };
    for (auto const& c : cases) {
        auto normal = normalize_relay_url(c.given);
        EXPECT_EQ(normal ? *normal : normal.error().message, c.result) << c.given;
    }
    EXPECT_EQ(relay_address(app), "") << "no built-in address";
    must(set_relay_url(app, "https://relay.example/api"));
    EXPECT_EQ(stored_relay_url(app), std::optional<std::string>("https://relay.example/api"));
    EXPECT_EQ(relay_address(app), "https://relay.example/api");
    put(std::string(kRelayUrlKey), "http://tampered.example");
    EXPECT_EQ(stored_relay_url(app), std::nullopt) << "a stored value that would be refused counts as none";
    must(set_relay_url(app, ""));
    EXPECT_FALSE(has(kRelayUrlKey));
}

TEST_F(BridgeSettings, TheOwnerIsClaimedFromTheActiveProfileOnlyWhenNoneIsStored) {
    EXPECT_EQ(owner_profile_id(app).error().message, "No active profile for remote access");
    EXPECT_FALSE(has("dadod_bridge_owner_profile_id"));
    put("activeProfileId", kOwner);
    EXPECT_EQ(must(owner_profile_id(app)), kOwner);
    EXPECT_EQ(settings()->get("dadod_bridge_owner_profile_id"), json(kOwner));
    put("activeProfileId", kOther);
    EXPECT_EQ(must(owner_profile_id(app)), kOwner) << "a stored owner stays the owner";
    must(clear_owner_profile_id(app));
    EXPECT_EQ(stored_owner_profile_id(app), std::nullopt);
}

TEST_F(BridgeSettings, TheLegacyListMovesToTheOwnerUnlessTheOwnerHasItsOwn) {
    put("dadod_bridge_owner_profile_id", kOwner);
    put("dadod_bridge_advertised_roots", json::array({"/legacy"}));
    EXPECT_EQ(saved_advertised_roots(app), (std::vector<std::string>{"/legacy"}));
    EXPECT_FALSE(has("dadod_bridge_advertised_roots"));
    EXPECT_EQ(settings()->get(roots_key(kOwner)), json::array({"/legacy"}));

    put(roots_key(kOwner), json::array({"/own"}));
    put("dadod_bridge_advertised_roots", json::array({"/legacy"}));
    EXPECT_EQ(saved_advertised_roots(app), (std::vector<std::string>{"/own"}));
    EXPECT_FALSE(has("dadod_bridge_advertised_roots"));
}

TEST_F(BridgeSettings, EffectiveRootsKeepTheSavedOrderAndCompareBytes) {
    put("dadod_bridge_owner_profile_id", kOwner);
    put(roots_key(kOwner), json::array({"/p/a", "/p/b/"}));
    EXPECT_EQ(effective_advertised_roots(app, {"/p/b", "/p/a"}), (std::vector<std::string>{"/p/a"}));
    EXPECT_TRUE(effective_advertised_roots(app, {}).empty());
}

TEST_F(BridgeSettings, ClearingConsentTouchesOnlyTheOwnerAndTheLegacyKey) {
    put(roots_key(kOther), json::array({"/o"}));
    put("dadod_bridge_advertised_roots", json::array({"/legacy"}));
    must(clear_shared_consent(app));
    EXPECT_FALSE(has("dadod_bridge_advertised_roots"));
    EXPECT_TRUE(has(roots_key(kOther)));

    put("dadod_bridge_owner_profile_id", kOwner);
    put(roots_key(kOwner), json::array({"/a"}));
    must(set_chats_shared(app, kOwner, false));
    must(set_chats_shared(app, kOther, false));
    must(clear_shared_consent(app));
    EXPECT_FALSE(has(roots_key(kOwner)));
    EXPECT_FALSE(has(chats_shared_key(kOwner)));
    EXPECT_TRUE(has(chats_shared_key(kOther)));
    EXPECT_TRUE(has("dadod_bridge_owner_profile_id"));
}

TEST_F(BridgeSettings, NormalisingTrimsAndDropsBlankAndRepeatedEntries) {
    EXPECT_EQ(normalize_roots({"  /a ", "/a", "", "\u00a0", "/b"}), (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace tavro::phone_bridge
