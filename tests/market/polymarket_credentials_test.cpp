// The credential and signing commands through the command table, over the private keyring when
// scripts/with-secret-service provides one (the in-memory keyring otherwise), and the move of the
// pre-profile set out of "polymarket.json".
#include "market/polymarket_credentials.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_service_backend.hpp"
#include "support/credential_store_fixture.hpp"
#include "support/must.hpp"

namespace tavro::polymarket {
namespace {

using test::CommandHarness;
using test::must;

// Has the form of a UUID because the credential store refuses any other profile id, as the
// "not-a-uuid" case shows.
constexpr std::string_view kProfile = "3f1c2b7a-9d4e-4a6b-8c2d-1e5f7a9b0c3d";
// URL-safe Base64 of "polymarket-test-secret-0123456789".
constexpr std::string_view kSecret = "cG1exU2mrgnecR09FPL7EJQhO2YczR7rJPJaXZR3Kba8";

class PolymarketCommands : public testing::Test {
protected:
    // With the real keyring, each test gets a service name ending in a new UUID, so entries left
    // by another test or run cannot turn up here.
    void SetUp() override {
        if (std::getenv("TAVRO_REQUIRE_SECRET_SERVICE") != nullptr) {
            harness.env.use_backend(std::make_shared<KeyringBackend>(),
                                    "ai.tavro.desktop.test-" + new_uuid_v4_string());
        }
    }

    // The answer's JSON text exactly as the page receives it.
    std::string text(std::string name, nlohmann::json const& arguments) {
        // A refused store or signing still counts as resolved, because the failure travels inside
        // the envelope as "success": false. Arguments the command layer cannot read do reject the
        // call, so tests for those use harness.call directly.
        auto const answer = harness.call(std::move(name), arguments);
        EXPECT_TRUE(answer.resolved()) << answer.json;
        return answer.json;
    }
    nlohmann::json store(nlohmann::json request) {
        return nlohmann::json::parse(
            text("store_polymarket_credentials", {{"profileId", kProfile}, {"request", std::move(request)}}));
    }
    nlohmann::json address() {
        return nlohmann::json::parse(text("get_polymarket_address", {{"profileId", kProfile}}));
    }
    // Reads the keyring entry without going through the commands, so a test sees what was really
    // stored. No entry gives nullopt.
    std::optional<std::string> stored_text() {
        return test::exposed(
            credential_store::get_profile_provider_api_key(harness.env.handle(), kProfile, kProviderKey));
    }
    // Writes the entry directly, which allows broken records that the store command would not
    // accept.
    void put_stored_text(std::string_view value) {
        must(credential_store::store_profile_provider_api_key(harness.env.handle(), kProfile, kProviderKey,
                                                              Secret(value)));
    }

    CommandHarness harness;
};

// Each inner pair begins with a string, so nlohmann::json builds an object from the braces and not
// an array of arrays.
nlohmann::json set(std::string key, std::string secret, std::string passphrase, std::string wallet) {
    return {{"apiKey", key}, {"apiSecret", secret}, {"passphrase", passphrase}, {"walletAddress", wallet}};
}

TEST_F(PolymarketCommands, ChecksTheSecretsTogetherFirstAndTouchNothingOnAFailedCheck) {
    struct Case {
        std::string_view label;
        nlohmann::json request;
        std::string_view answer;
    };
    // The first case has both a blank key and an empty wallet and gets the message about the
    // secrets, so those are checked before the wallet. Text made only of spaces, tabs or newlines
    // counts as blank.
    Case const cases[] = {
        {"blank key, empty wallet", set(" ", "s", "p", ""),
         R"({"success":false,"error":"API key, secret, and passphrase are all required"})"},
        {"empty secret", set("k", "", "p", "0xabc"),
         R"({"success":false,"error":"API key, secret, and passphrase are all required"})"},
        {"tab passphrase", set("k", "s", "\t\n", "0xabc"),
         R"({"success":false,"error":"API key, secret, and passphrase are all required"})"},
        {"blank wallet", set("k", "s", "p", "  "), R"({"success":false,"error":"Wallet address is required"})"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(text("store_polymarket_credentials", {{"profileId", kProfile}, {"request", c.request}}), c.answer)
            << c.label;
    }
    // No refused request may have left an entry behind, and reading the address of a profile
    // without one is a success with null.
    EXPECT_EQ(stored_text(), std::nullopt);
    EXPECT_EQ(text("get_polymarket_address", {{"profileId", kProfile}}), R"({"success":true,"data":null})");
}

TEST_F(PolymarketCommands, StoresTheCompactRecordUntrimmedAndReadsTheAddressBack) {
    // Blanks matter only for the check on missing values; what is stored and answered keeps its
    // outer spaces and its tab.
    EXPECT_EQ(store(set(" key ", std::string(kSecret), "pass phrase ", " 0xWallet\t")),
              (nlohmann::json{{"success", true}, {"data", " 0xWallet\t"}}));
    // Compared as text, so the order of the members and the missing spaces between them count as
    // well. The \t inside the raw string is the two-character JSON escape, not a tab.
    EXPECT_EQ(
        stored_text(),
        std::optional<std::string>(
            R"({"apiKey":" key ","apiSecret":"cG9seW1hcmtldC10ZXN0LXNlY3JldC0wMTIzNDU2Nzg5","passphrase":"pass phrase ","walletAddress":" 0xWallet\t"})"));
    EXPECT_EQ(address(), (nlohmann::json{{"success", true}, {"data", " 0xWallet\t"}}));

    // The array form is the same record; a later store replaces the entry.
    EXPECT_EQ(store(nlohmann::json::array({"k2", kSecret, "p2", "0xSecond"}))["data"], "0xSecond");
    EXPECT_EQ(address()["data"], "0xSecond");
}

// An entry that is already gone counts as cleared, so the second call gets the same answer as the
// first.
TEST_F(PolymarketCommands, ClearingTwiceSucceedsBothTimes) {
    store(set("k", std::string(kSecret), "p", "0xabc"));
    EXPECT_EQ(text("clear_polymarket_credentials", {{"profileId", kProfile}}), R"({"success":true,"data":null})");
    EXPECT_EQ(text("clear_polymarket_credentials", {{"profileId", kProfile}}), R"({"success":true,"data":null})");
    EXPECT_EQ(stored_text(), std::nullopt);
    EXPECT_EQ(address(), (nlohmann::json{{"success", true}, {"data", nullptr}}));
}

// The arguments have the right shape, so the call resolves, and the credential store's error text
// becomes the envelope's error.
TEST_F(PolymarketCommands, AProfileIdThatIsNoUuidGetsTheStoresTextInTheEnvelope) {
    auto const answer = nlohmann::json::parse(
        text("store_polymarket_credentials", {{"profileId", "not-a-uuid"}, {"request", set("k", "s", "p", "0xabc")}}));
    EXPECT_EQ(answer, (nlohmann::json{{"success", false}, {"error", "profile id must be a UUID"}}));
}

TEST_F(PolymarketCommands, SignsWithTheStoredSetAndSaysWhenThereIsNone) {
    nlohmann::json const request{{"method", "GET"}, {"path", "/orders"}};
    EXPECT_EQ(text("sign_polymarket_request", {{"profileId", kProfile}, {"request", request}}),
              R"({"success":false,"error":"Credentials not configured"})");

    store(set("key-1", std::string(kSecret), "pass-1", "0xabc"));
    // ordered_json keeps the members as they stand in the answer. The plain json type sorts them
    // by name, and the order check below would then prove nothing.
    auto const answer =
        nlohmann::ordered_json::parse(text("sign_polymarket_request", {{"profileId", kProfile}, {"request", request}}));
    ASSERT_TRUE(answer["success"].get<bool>()) << answer.dump();
    auto const& data = answer["data"];
    std::vector<std::string> keys;
    for (auto const& [key, value] : data.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"polyAddress", "polySignature", "polyTimestamp", "polyApiKey",
                                              "polyPassphrase"}));
    EXPECT_EQ(data["polyAddress"], "0xabc");
    EXPECT_EQ(data["polyApiKey"], "key-1");
    EXPECT_EQ(data["polyPassphrase"], "pass-1");
    // The signature and the time change from run to run, so only their lengths are fixed. 32 bytes
    // take eleven Base64 groups of four, 44 characters; ten digits fit a Unix time in seconds,
    // where milliseconds would need thirteen.
    EXPECT_EQ(data["polySignature"].get<std::string>().size(), 44u);
    EXPECT_EQ(data["polyTimestamp"].get<std::string>().size(), 10u);

    // A secret in the standard alphabet stores fine and fails only the signing.
    store(set("key-1", "Zm9v+g==", "pass-1", "0xabc"));
    // Storing does not decode the secret, so the fault shows only when signing. In "Zm9v+g==" the
    // plus sign, character code 43, stands at offset 4; the URL-safe alphabet has a minus in its
    // place.
    EXPECT_EQ(
        text("sign_polymarket_request", {{"profileId", kProfile}, {"request", request}}),
        R"({"success":false,"error":"Signing failed: Failed to decode API secret: Invalid symbol 43, offset 4."})");
}

// The record holds secrets and its reading errors reach the page: they name the member only.
TEST_F(PolymarketCommands, ReadingErrorsNameTheMemberAndNeverAValue) {
    // The message may name the member and the JSON type it found, but not the number 987654.
    put_stored_text(R"({"apiKey":987654,"apiSecret":"s3cr3t-value","passphrase":"p","walletAddress":"w"})");
    EXPECT_EQ(address(), (nlohmann::json{{"success", false},
                                         {"error",
                                          "Stored Polymarket credentials are invalid: invalid type for "
                                          "`apiKey`: integer, expected a string"}}));
    put_stored_text(R"({"apiKey":"k","apiSecret":"s3cr3t-value","passphrase":"p"})");
    EXPECT_EQ(address()["error"], "Stored Polymarket credentials are invalid: missing field `walletAddress`");
    // Not JSON at all. A parser's message may quote the text it failed on, so the answer is
    // searched for a fragment of the value as well as for the prefix.
    put_stored_text("s3cr3t-value");
    auto const garbled = address()["error"].get<std::string>();
    EXPECT_TRUE(garbled.starts_with("Stored Polymarket credentials are invalid: ")) << garbled;
    EXPECT_EQ(garbled.find("s3cr3t"), std::string::npos) << garbled;

    // The argument is refused by the command layer with the same value-free text.
    auto const refused = harness.call(
        "store_polymarket_credentials",
        {{"profileId", kProfile},
         {"request", {{"apiKey", "k"}, {"apiSecret", 424242}, {"passphrase", "p"}, {"walletAddress", "w"}}}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_NE(refused.json.find("invalid type for `apiSecret`: integer, expected a string"), std::string::npos)
        << refused.json;
    EXPECT_EQ(refused.json.find("424242"), std::string::npos) << refused.json;
    // The body may be left out, as the signing test above does, but an explicit null does not
    // count as left out.
    auto const null_body =
        harness.call("sign_polymarket_request",
                     {{"profileId", kProfile}, {"request", {{"method", "GET"}, {"path", "/p"}, {"body", nullptr}}}});
    ASSERT_FALSE(null_body.resolved());
    EXPECT_NE(null_body.json.find("invalid type for `body`: null, expected a string"), std::string::npos)
        << null_body.json;

    // Read from raw text because a nlohmann::json object cannot hold the same key twice; built as
    // an argument, the second apiKey would be lost before it got here.
    auto const duplicate = read_text<StorePolymarketCredentialsRequest>(
        R"({"apiKey":"a","apiKey":"b","apiSecret":"s","passphrase":"p","walletAddress":"w"})");
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().message.starts_with("duplicate field `apiKey`")) << duplicate.error().message;
}

// ---- The move of the pre-profile set ----

class LegacyMove : public testing::Test {
protected:
    void seed(nlohmann::json const& content) { env.seed_file(kLegacyStore, content); }
    // Calls the migration directly, without the command table, and always for the same profile.
    Result<void> migrate() { return migrate_legacy_profile_credentials(env.handle(), kProfile); }
    std::optional<std::string> stored() {
        return test::exposed(credential_store::get_profile_provider_api_key(env.handle(), kProfile, kProviderKey));
    }

    test::CredentialApp env;
};

TEST_F(LegacyMove, APartialSetFailsAndKeepsTheFile) {
    struct Case {
        nlohmann::json content;
        std::string_view error;
    };
    // Each case gets one step further: the secret is looked for first, then the passphrase, then
    // the wallet address. A wallet address that is a number counts as missing.
    Case const cases[] = {
        {{{"api_key", "k"}}, "Legacy Polymarket API secret is missing"},
        {{{"api_key", "k"}, {"api_secret", "s"}}, "Legacy Polymarket passphrase is missing"},
        {{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}, {"wallet_address", 7}},
         "Legacy Polymarket wallet address is missing"},
    };
    for (auto const& c : cases) {
        seed(c.content);
        auto const moved = migrate();
        ASSERT_FALSE(moved) << c.error;
        EXPECT_EQ(moved.error().message, c.error);
        // Both sides are checked: the file is unchanged and the keyring has no entry, so a partial
        // set is not moved in part.
        EXPECT_EQ(env.file(kLegacyStore), c.content);
        EXPECT_EQ(stored(), std::nullopt);
    }
}

// A string under "api_key" is what marks a set to move. Without one the migration succeeds and
// does nothing, even where an "api_secret" is present, unlike the partial sets above, which fail.
TEST_F(LegacyMove, WithoutAnApiKeyStringNothingChanges) {
    for (auto const& content :
         {nlohmann::json{{"theme", "dark"}}, nlohmann::json{{"api_key", 12}, {"api_secret", "s"}}}) {
        seed(content);
        must(migrate());
        EXPECT_EQ(env.file(kLegacyStore), content);
        EXPECT_EQ(stored(), std::nullopt);
    }
}

TEST_F(LegacyMove, AWholeSetMovesIntoTheProfileAndLeavesTheOtherKeys) {
    // The four snake_case keys become the camelCase record, with the spaces around the key kept.
    // "x" belongs to something else in the same file and has to survive.
    seed({{"api_key", " k "}, {"api_secret", "s"}, {"passphrase", "p"}, {"wallet_address", "0xLegacy"}, {"x", 1}});
    must(migrate());
    EXPECT_EQ(env.file(kLegacyStore), (nlohmann::json{{"x", 1}}));
    EXPECT_EQ(stored(), std::optional<std::string>(
                            R"({"apiKey":" k ","apiSecret":"s","passphrase":"p","walletAddress":"0xLegacy"})"));
    auto const loaded = must(load_profile_credentials(env.handle(), kProfile));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->wallet_address, "0xLegacy");
    // A second run finds nothing left to move.
    must(migrate());
    EXPECT_EQ(env.file(kLegacyStore), (nlohmann::json{{"x", 1}}));
}

TEST_F(LegacyMove, AFailedStoreLeavesTheFileAsTheOnlyCopy) {
    nlohmann::json const content{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}, {"wallet_address", "w"}};
    seed(content);
    // Only writes to the keyring fail; the other operations go on as usual. The migration
    // therefore gets as far as storing, and it may take the keys out of the file only after that
    // has succeeded.
    env.keyring().fault = [](test::KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == test::KeyringOp::Set) return "locked";
        return std::nullopt;
    };
    EXPECT_FALSE(migrate());
    EXPECT_EQ(env.file(kLegacyStore), content);
}

// The legacy files hold keys in clear: no setting reaches them.
TEST(PolymarketSettings, TheLegacyFilesAreNoSettings) {
    CommandHarness harness;
    for (std::string_view store : {"polymarket.json", "crypto-wallet.json"}) {
        // No such file was created in this test, so the refusal rests on the store's name and not
        // on what is found on disk.
        auto const got = harness.answer("get_setting", {{"store", store}, {"key", "api_key"}});
        EXPECT_EQ(
            got, "error: " + std::string(store) + " is kept by the backend and cannot be read or written as a setting");
        auto const put = harness.answer("set_setting", {{"store", store}, {"key", "api_key"}, {"value", "x"}});
        // Writing gets the very same text as reading, and the check after it shows that the
        // refused write did not create the file.
        EXPECT_EQ(put, got);
        EXPECT_FALSE(harness.env.file_exists(store));
    }
}

}  // namespace
}  // namespace tavro::polymarket
