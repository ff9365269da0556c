// The profile's wallet record: the key into the credential store, the address under the profile's
// own key of "crypto-wallet.json", and the device's plain-text wallet moved in that order.
#include "profiles/profile_wallet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.hpp"
#include "support/profiles_test_support.hpp"

namespace tavro::profiles::test {
namespace {

// Lower-case spelling of the UUID; the key test pairs it with the upper-case spelling to show that
// case is kept.
constexpr char kId[] = "6f1c7e1a-2b3c-4c1e-9d0a-0b6f2b8e2f43";

// GoogleTest builds a new fixture for every test, so no wallet or stored key passes from one test
// to the next. The helpers open the store on each call instead of keeping it, so they still work
// after app.restart().
class ProfileWallet : public testing::Test {
protected:
    nlohmann::json wallet_file() { return must(app.stores().open(kWalletStore))->snapshot(); }
    // Sets the given keys one by one and saves, so keys already in the file stay there. A case
    // that needs an exact starting file must empty it first.
    void seed(nlohmann::json const& content) {
        auto wallet = must(app.stores().open(kWalletStore));
        for (auto const& [key, value] : content.items())
            wallet->set(key, value);
        must(wallet->save());
    }
    // Turns a missing credential into nullopt and a present one into plain text, so that tests can
    // compare either with a single EXPECT_EQ.
    std::optional<std::string> stored_key(std::string const& id = kId) {
        auto const key = must(credential_store::get_profile_provider_api_key(app.app(), id, kWalletProvider));
        if (!key) return std::nullopt;
        return std::string(key->expose());
    }

    ProfilesApp app;
};

TEST_F(ProfileWallet, TheAddressKeyKeepsTheIdsTextAndRefusesWhatIsNoUuid) {
    EXPECT_EQ(must(profile_address_key(kId)), std::string(kId) + ":wallet_address");
    // The id is checked but not normalised: two spellings of one UUID give two different address
    // keys.
    EXPECT_EQ(must(profile_address_key("6F1C7E1A-2B3C-4C1E-9D0A-0B6F2B8E2F43")),
              "6F1C7E1A-2B3C-4C1E-9D0A-0B6F2B8E2F43:wallet_address");
    auto const bad = profile_address_key("not-a-uuid");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "profile id must be a UUID");
}

// What decides is whether "private_key" is a JSON string. If it is, the key goes to the credential
// store and the address, whatever its JSON type, to the profile's key; if not, the call succeeds
// and changes nothing.
TEST_F(ProfileWallet, MigrationMovesWhatIsThereAndLeavesAnythingElse) {
    struct Case {
        char const* name;
        nlohmann::json before;
        nlohmann::json after;
        // What the credential store must hold afterwards; nullopt means no key at all.
        std::optional<std::string> key;
    };
    std::string const address_key = std::string(kId) + ":wallet_address";
    // "numeric key" shows the rule: 7 is no string, so the file keeps both entries and no key is
    // stored. "address alone" keeps its old name too, since an address moves only together with a
    // key.
    Case const cases[] = {
        {"key and address", {{"private_key", "0xk"}, {"wallet_address", "0xa"}}, {{address_key, "0xa"}}, "0xk"},
        {"key alone", {{"private_key", "0xk"}}, nlohmann::json::object(), "0xk"},
        {"address alone", {{"wallet_address", "0xa"}}, {{"wallet_address", "0xa"}}, std::nullopt},
        {"numeric key",
         {{"private_key", 7}, {"wallet_address", "0xa"}},
         {{"private_key", 7}, {"wallet_address", "0xa"}},
         std::nullopt},
        {"object key", {{"private_key", {{"k", 1}}}}, {{"private_key", {{"k", 1}}}}, std::nullopt},
        {"address not a text",
         {{"private_key", "0xk"}, {"wallet_address", {{"chain", 1}}}},
         {{address_key, {{"chain", 1}}}},
         "0xk"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // seed() only adds, so the file is emptied between cases, or the address moved by the
        // first would show up in the second.
        must(must(app.stores().open(kWalletStore))->update([](nlohmann::json& object) -> Result<void> {
            object = nlohmann::json::object();
            return {};
        }));
        // The credential store outlives a case as well: without this, "address alone" would still
        // find the "0xk" of "key alone".
        must(credential_store::clear_profile_provider_api_key(app.app(), kId, kWalletProvider));
        seed(c.before);
        must(migrate_legacy_profile_wallet(app.app(), kId));
        EXPECT_EQ(wallet_file(), c.after);
        EXPECT_EQ(stored_key(), c.key);
        // Twice is once.
        must(migrate_legacy_profile_wallet(app.app(), kId));
        EXPECT_EQ(wallet_file(), c.after);
    }
}

TEST_F(ProfileWallet, AnEmptyKeyGoesToTheCredentialStoreLikeAnyOther) {
    // An empty string is still a string, so it is not skipped with success as the number 7 is; the
    // store's refusal becomes the migration's error.
    seed({{"private_key", ""}, {"wallet_address", "0xa"}});
    auto const moved = migrate_legacy_profile_wallet(app.app(), kId);
    // The store refuses a blank secret; the file keeps the wallet.
    ASSERT_FALSE(moved);
    EXPECT_EQ(wallet_file(), (nlohmann::json{{"private_key", ""}, {"wallet_address", "0xa"}}));
}

TEST_F(ProfileWallet, AKeyringThatRefusesTheKeyLeavesTheFileAsItWas) {
    seed({{"private_key", "0xk"}, {"wallet_address", "0xa"}});
    // Only Set fails; nullopt lets the other keyring operations through.
    app.keyring().fault = [](tavro::test::KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == tavro::test::KeyringOp::Set) return "keyring refused";
        return std::nullopt;
    };
    ASSERT_FALSE(migrate_legacy_profile_wallet(app.app(), kId));
    EXPECT_EQ(wallet_file(), (nlohmann::json{{"private_key", "0xk"}, {"wallet_address", "0xa"}}));
    // With the fault gone the same call succeeds, so a failed attempt leaves nothing behind that
    // blocks a retry.
    app.keyring().fault = nullptr;
    must(migrate_legacy_profile_wallet(app.app(), kId));
    EXPECT_EQ(stored_key(), "0xk");
}

TEST_F(ProfileWallet, APlainTextKeyLeavesTheFileOnlyOnceItsNewPlacesHoldIt) {
    std::string const address_key = std::string(kId) + ":wallet_address";
    struct Case {
        char const* fault;
        nlohmann::json file;
    };
    // Cut off after each step: the key is always readable, from the file or the keyring.
    Case const cases[] = {
        {"wallet.key_stored=fail", {{"private_key", "0xk"}, {"wallet_address", "0xa"}}},
        {"wallet.address_saved=fail", {{"private_key", "0xk"}, {"wallet_address", "0xa"}, {address_key, "0xa"}}},
    };
    // The order of the cases matters. Each ends with the address under the profile's key, and
    // seed() leaves it there, so the first case, which expects a file without that key, cannot run
    // after the second.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault);
        seed({{"private_key", "0xk"}, {"wallet_address", "0xa"}});
        ::setenv("TAVRO_TEST_FAULTS", c.fault, 1);
        auto const cut = migrate_legacy_profile_wallet(app.app(), kId);
        ::unsetenv("TAVRO_TEST_FAULTS");
        // Asserted only after the variable is unset: a failing ASSERT leaves the test body and
        // would carry the fault into later tests of this process.
        ASSERT_FALSE(cut);
        app.restart();
        EXPECT_EQ(wallet_file(), c.file);
        EXPECT_EQ(stored_key(), "0xk");
        // The next run finishes the move.
        must(migrate_legacy_profile_wallet(app.app(), kId));
        app.restart();
        EXPECT_EQ(wallet_file(), (nlohmann::json{{address_key, "0xa"}}));
    }
}

TEST_F(ProfileWallet, DeletingRemovesBothPartsAndSucceedsWithoutAWallet) {
    seed({{"private_key", "0xk"}, {"wallet_address", "0xa"}, {"other", 1}});
    // Migrating first puts the two parts in their final places, so the deletion has a credential
    // and an address to remove.
    must(migrate_legacy_profile_wallet(app.app(), kId));
    must(delete_profile_wallet(app.app(), kId));
    // Only the profile's own entry goes; unrelated keys of the shared file stay.
    EXPECT_EQ(wallet_file(), (nlohmann::json{{"other", 1}}));
    EXPECT_EQ(stored_key(), std::nullopt);
    must(delete_profile_wallet(app.app(), kId));

    auto const not_uuid = delete_profile_wallet(app.app(), "nope");
    ASSERT_FALSE(not_uuid);
    EXPECT_EQ(not_uuid.error().message, "profile id must be a UUID");
    auto const not_uuid_migration = migrate_legacy_profile_wallet(app.app(), "nope");
    ASSERT_FALSE(not_uuid_migration);
    EXPECT_EQ(not_uuid_migration.error().message, "profile id must be a UUID");
}

}  // namespace
}  // namespace tavro::profiles::test
