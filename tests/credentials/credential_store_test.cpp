// The credential store's read, store and delete steps against an in-memory keyring and real
// store files: what reaches the keyring, the index and the plaintext files, and the messages.
#include "credentials/credential_store.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/credential_descriptors.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using test::CredentialApp;
using test::exposed;
using test::KeyringOp;
using testing::ElementsAre;
using testing::IsEmpty;

// Checks first how descriptors name a secret, then how read, store and remove use them on the
// keyring, the index file and the old plaintext files. A descriptor carries the keyring account,
// the label used in messages, the plaintext location and the index entry, and the later tests pass
// it to each operation. A store writes the keyring, reads the value back and only then lists it in
// the index; a read of a listed secret goes to the keyring, and a read with legacy fallback can
// first move a plaintext value there. Failures are injected at single steps to show what each one
// leaves behind.
constexpr std::string_view kProfile = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
// Expected last part of the account for provider id "openai", both with and without a profile. The
// next constant is the one for " openai" with a leading space.
constexpr std::string_view kStoreOpenAiDigest = "7d3194f79e645c42e4396dda38be04766810ec6a00d00aced3ffc2a0a1f1a9ef";
constexpr std::string_view kSpacedOpenAiDigest = "8653e1c2093332c2e61cf4e4a57fed0cdbe7afc15ffa5e0360fa90fe6e624579";

// Joins two to four pieces. The defaults are empty views and add nothing, so callers can leave out
// the last two.
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    return std::string(a) + std::string(b) + std::string(c) + std::string(d);
}

// Builds the complete expected text, for example "OS credential store could not verify profile
// refresh token: " followed by the detail and the fixed advice. Tests compare it whole, so a
// change to the wording in the store must be made here too.
std::string keyring_message(std::string_view verb, std::string_view label, std::string_view detail) {
    return cat("OS credential store could not ", verb, " ", label) + ": " + std::string(detail) +
           ". Unlock or configure the platform credential store and retry; Tavro will not fall back to plaintext "
           "storage";
}

// Unwraps at once, which relies on kProfile being a valid UUID. Tests of refused ids call
// CredentialDescriptor::profile themselves.
CredentialDescriptor profile_slot(ProfileCredentialKind kind) {
    return CredentialDescriptor::profile(kProfile, kind).value();
}

// ---- Descriptors ----

struct DescriptorCase {
    // Becomes the test's name suffix, so it must be unique within the suite and use only letters,
    // digits and underscores.
    std::string_view name;
    // Called inside the test, so a descriptor that cannot be made shows up as a failure of its own
    // case.
    std::function<Result<CredentialDescriptor>()> make;
    // Filled by position: account, label, plaintext file, key in that file, index category, index
    // entry, legacy fallback. A swap of two neighbouring texts would still compile.
    CredentialDescriptor expected;
};

class DescriptorTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorTest, NamesTheSecret) {
    auto made = GetParam().make();
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, GetParam().expected);
}

// The cases fix the stored names, which existing keyring entries and index files depend on:
// changing one would make secrets already saved unreachable. For fixed kinds the index entry
// equals the account. For providers the account ends in a digest, while the index keeps the
// readable id, such as the profile id followed by ":openai", so that providers can be listed from
// it. Slots without a profile allow the legacy fallback; slots with one do not.
INSTANTIATE_TEST_SUITE_P(
    Accounts, DescriptorTest,
    testing::Values(
        DescriptorCase{"profile_access_token",
                       [] { return CredentialDescriptor::profile(kProfile, ProfileCredentialKind::AccessToken); },
                       {cat("tavro.auth.access-token.", kProfile), "profile access token", "", "",
                        "profile_fixed_credentials", cat("tavro.auth.access-token.", kProfile), LegacyFallback::No}},
        DescriptorCase{
            "profile_mcp_refresh_token",
            [] { return CredentialDescriptor::profile(kProfile, ProfileCredentialKind::McpRefreshToken); },
            {cat("tavro.mcp-oauth.refresh-token.", kProfile), "profile MCP OAuth refresh token", "", "",
             "profile_fixed_credentials", cat("tavro.mcp-oauth.refresh-token.", kProfile), LegacyFallback::No}},
        DescriptorCase{"profile_less_session_id",
                       [] { return Result<CredentialDescriptor>(CredentialDescriptor::user_session_id()); },
                       {"tavro.auth.session-id.v1", "Tavro user session id", "auth.json", "user_session_id",
                        "fixed_credentials", "tavro.auth.session-id.v1", LegacyFallback::Yes}},
        DescriptorCase{
            "profile_less_mcp_access_token",
            [] { return Result<CredentialDescriptor>(legacy_descriptor(ProfileCredentialKind::McpAccessToken)); },
            {"tavro.mcp-oauth.access-token.v1", "MCP OAuth access token", "mcp-oauth.json", "mcp_access_token",
             "fixed_credentials", "tavro.mcp-oauth.access-token.v1", LegacyFallback::Yes}},
        DescriptorCase{
            "profile_provider_api_key",
            [] { return CredentialDescriptor::profile_provider(kProfile, "openai", ProviderSecret::ApiKey); },
            {cat("tavro.provider-api-key.v2.", kProfile, ".", kStoreOpenAiDigest), "provider API key", "", "",
             "provider_api_keys", cat(kProfile, ":openai"), LegacyFallback::No}},
        DescriptorCase{
            "provider_id_is_not_trimmed",
            [] { return CredentialDescriptor::profile_provider(kProfile, " openai", ProviderSecret::OAuth); },
            {cat("tavro.provider-oauth.v2.", kProfile, ".", kSpacedOpenAiDigest), "provider OAuth credentials", "", "",
             "provider_oauth", cat(kProfile, ": openai"), LegacyFallback::No}},
        DescriptorCase{"provider_id_with_colon",
                       [] { return CredentialDescriptor::profile_provider(kProfile, "a:b", ProviderSecret::ApiKey); },
                       {cat("tavro.provider-api-key.v2.", kProfile,
                            ".6783a31eabf68ccc0660f935c0826282bdd2241f3a80a9f2d10d59aea9ebb5d8"),
                        "provider API key", "", "", "provider_api_keys", cat(kProfile, ":a:b"), LegacyFallback::No}},
        DescriptorCase{
            "profile_less_provider_key",
            [] { return Result<CredentialDescriptor>(legacy_provider_descriptor("openai", ProviderSecret::ApiKey)); },
            {cat("tavro.provider-api-key.v1.", kStoreOpenAiDigest), "provider API key", "providers.json", "openai",
             "provider_api_keys", "openai", LegacyFallback::Yes}},
        DescriptorCase{
            "upper_case_profile_is_another_account",
            [] {
                // An upper-case UUID is valid but is not folded to lower case. The same id in
                // another case therefore names a different account, and callers must keep to one
                // spelling.
                return CredentialDescriptor::profile("0B6F2B8E-2F43-4C1E-9D0A-6F1C7E1A2B3C",
                                                     ProfileCredentialKind::ApiKey);
            },
            {"tavro.api-key.0B6F2B8E-2F43-4C1E-9D0A-6F1C7E1A2B3C", "profile Tavro API key", "", "",
             "profile_fixed_credentials", "tavro.api-key.0B6F2B8E-2F43-4C1E-9D0A-6F1C7E1A2B3C", LegacyFallback::No}}),
    [](auto const& info) { return std::string(info.param.name); });

// The parameter is a profile id that must be refused.
class ProfileIdRefusalTest : public testing::TestWithParam<std::string_view> {};

TEST_P(ProfileIdRefusalTest, RefusesWhatIsNotAHyphenatedUuid) {
    // Goes through all kinds, and then a provider secret below, because each of these builds its
    // account from the profile id and has to check it.
    for (auto kind : kProfileCredentialKinds) {
        auto made = CredentialDescriptor::profile(GetParam(), kind);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, "profile id must be a UUID");
    }
    auto provider = CredentialDescriptor::profile_provider(GetParam(), "openai", ProviderSecret::ApiKey);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().message, "profile id must be a UUID");
}

// Only the hyphenated form counts: the same id without hyphens, in braces or after a space is
// refused. Nothing is trimmed or rewritten to make an id fit.
INSTANTIATE_TEST_SUITE_P(Ids, ProfileIdRefusalTest,
                         testing::Values("", "   ", "abc", "0b6f2b8e2f434c1e9d0a6f1c7e1a2b3c",
                                         "{0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c}",
                                         " 0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c"));

TEST(ProtectedSetting, MapsExactlyTheFourSecretKeys) {
    EXPECT_EQ(protected_setting("auth.json", "tavro_api_key"), ProtectedSetting::ApiKey);
    EXPECT_EQ(protected_setting("auth.json", "tavro_skill_api_key"), ProtectedSetting::SkillApiKey);
    EXPECT_EQ(protected_setting("mcp-oauth.json", "mcp_access_token"), ProtectedSetting::McpAccessToken);
    EXPECT_EQ(protected_setting("mcp-oauth.json", "mcp_refresh_token"), ProtectedSetting::McpRefreshToken);
    // File name and key are both compared with case, so "Auth.json" finds nothing.
    EXPECT_EQ(protected_setting("Auth.json", "tavro_api_key"), std::nullopt);
    EXPECT_EQ(protected_setting("auth.json", "TAVRO_API_KEY"), std::nullopt);
    // A key can hold a secret and still not be a protected setting: the store moves "token" out of
    // auth.json on a read, yet there is no setting for it.
    EXPECT_EQ(protected_setting("auth.json", "token"), std::nullopt);
    // The key is right but belongs to the other file. Only the pair of file and key decides.
    EXPECT_EQ(protected_setting("mcp-oauth.json", "tavro_api_key"), std::nullopt);
    EXPECT_EQ(profile_kind(ProtectedSetting::ApiKey), ProfileCredentialKind::ApiKey);
    EXPECT_EQ(profile_kind(ProtectedSetting::McpRefreshToken), ProfileCredentialKind::McpRefreshToken);
}

// ---- Read, store, delete ----

class CredentialStoreTest : public testing::Test {
protected:
    AppHandle& app() { return env.handle(); }
    CredentialApp env;
};

TEST_F(CredentialStoreTest, ReadsAnUnlistedSecretWithoutTouchingTheKeyringOrAnyFile) {
    auto read = credential_store::read(app(), profile_slot(ProfileCredentialKind::AccessToken));
    ASSERT_TRUE(read) << read.error().message;
    // An absent secret is a successful read with no value, not an error. Callers have to tell the
    // two apart.
    EXPECT_FALSE(read->has_value());
    // The index is asked first, and an unlisted profile secret ends there. This spares a keyring
    // call, which on a locked keyring could fail.
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
    EXPECT_EQ(env.writer().writes(), 0);
}

TEST_F(CredentialStoreTest, StoresAValueWithItsSpacesAndListsItInTheIndex) {
    auto const slot = profile_slot(ProfileCredentialKind::ApiKey);
    ASSERT_TRUE(credential_store::store(app(), slot, Secret(" key ")));
    EXPECT_EQ(env.keyring().value(slot.account), " key ");
    EXPECT_THAT(env.index("profile_fixed_credentials"), ElementsAre(slot.account));
    env.restart();
    // A profile secret missing from the index reads as absent, so getting the value here shows
    // that the index entry outlived the restart along with the keyring value.
    EXPECT_EQ(exposed(credential_store::read(app(), slot)), " key ");
}

// Inherits the fixture through CredentialStoreTest and adds only the parameter interface, since
// TestWithParam would bring in testing::Test a second time.
class BlankValueTest : public CredentialStoreTest, public testing::WithParamInterface<std::string_view> {};

TEST_P(BlankValueTest, IsRefusedWithTheLabelAndChangesNothing) {
    auto stored = credential_store::store(app(), profile_slot(ProfileCredentialKind::AccessToken), Secret(GetParam()));
    ASSERT_FALSE(stored);
    // The label from the descriptor leads the message, so the user can tell which secret was
    // refused.
    EXPECT_EQ(stored.error().message, "profile access token must not be empty");
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
    EXPECT_EQ(env.writer().writes(), 0);
}

// The last value is the ideographic space, so the blank check has to know Unicode white space and
// not just the ASCII characters.
INSTANTIATE_TEST_SUITE_P(Values, BlankValueTest, testing::Values("", "   ", "\t\n", "\u3000"));

TEST_F(CredentialStoreTest, FailsAWriteWhoseReadBackDiffersAndLeavesItUnlisted) {
    // The write itself succeeds; what comes back afterwards differs. Without the comparison the
    // store would report success for a secret nobody can read again.
    env.keyring().garble_reads_after_set = true;
    auto const slot = profile_slot(ProfileCredentialKind::RefreshToken);
    auto stored = credential_store::store(app(), slot, Secret("refresh-1"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, keyring_message("verify", "profile refresh token",
                                                      "the value read back did not match the value written"));
    // The index mark comes after the check, so a value that failed it is never listed.
    EXPECT_THAT(env.index("profile_fixed_credentials"), IsEmpty());
    // Clears the calls of the failed store. The read that follows must then make none, because the
    // slot is not in the index.
    env.keyring().clear_calls();
    auto read = credential_store::read(app(), slot);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
}

TEST_F(CredentialStoreTest, DropsAStaleIndexEntryAndAnEmptiedCategory) {
    auto const slot = profile_slot(ProfileCredentialKind::AccessToken);
    auto const other = profile_slot(ProfileCredentialKind::RefreshToken);
    ASSERT_TRUE(credential_store::store(app(), slot, Secret("a")));
    ASSERT_TRUE(credential_store::store(app(), other, Secret("r")));
    env.keyring().erase(slot.account);  // removed outside the application

    // The slot is listed but the keyring has no value, so the read answers with nothing and
    // removes that one entry. The other slot stays listed.
    EXPECT_EQ(exposed(credential_store::read(app(), slot)), std::nullopt);
    EXPECT_THAT(env.index("profile_fixed_credentials"), ElementsAre(other.account));

    env.keyring().erase(other.account);
    EXPECT_EQ(exposed(credential_store::read(app(), other)), std::nullopt);
    // The second read removes the last entry, and the category key goes with it.
    EXPECT_FALSE(env.file(credential_store::kMetadataStore).contains("profile_fixed_credentials"));
}

TEST_F(CredentialStoreTest, MovesAPlaintextTokenIntoTheKeyringOnItsFirstRead) {
    // The key "theme" stands for settings that share the file with the token and must survive the
    // move.
    env.seed_file("auth.json", {{"token", "legacy-access"}, {"theme", "dark"}});
    auto const slot = legacy_descriptor(ProfileCredentialKind::AccessToken);

    EXPECT_EQ(exposed(credential_store::read(app(), slot)), "legacy-access");
    // After one read the value is in the keyring and listed in the index, and only its own key has
    // left auth.json.
    EXPECT_EQ(env.keyring().value("tavro.auth.access-token.v1"), "legacy-access");
    EXPECT_THAT(env.index("fixed_credentials"), ElementsAre("tavro.auth.access-token.v1"));
    EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"theme", "dark"}}));

    // Remembered so that the second read can be shown to write nothing: the move happens once, and
    // afterwards a read costs a single keyring Get.
    int const writes = env.writer().writes();
    env.keyring().clear_calls();
    EXPECT_EQ(exposed(credential_store::read(app(), slot)), "legacy-access");
    EXPECT_EQ(env.writer().writes(), writes);
    ASSERT_EQ(env.keyring().calls().size(), 1u);
    EXPECT_EQ(env.keyring().calls()[0].op, KeyringOp::Get);
}

TEST_F(CredentialStoreTest, RemovesALeftoverPlaintextCopyOfAStoredSecret) {
    auto const slot = legacy_descriptor(ProfileCredentialKind::RefreshToken);
    ASSERT_TRUE(credential_store::store(app(), slot, Secret("kept")));
    // Seeded after the store, so it is the read that has to remove this copy.
    env.seed_file("auth.json", {{"refresh_token", "older"}});

    // The keyring value wins over the plaintext one. If "older" were moved instead, it would
    // overwrite the newer secret.
    EXPECT_EQ(exposed(credential_store::read(app(), slot)), "kept");
    EXPECT_FALSE(env.file("auth.json").contains("refresh_token"));
}

// One content of the "token" key and what a read does with it. An empty error means the read
// succeeds and is compared with the value in read; otherwise only the error text is compared.
struct PlaintextCase {
    std::string_view name;
    nlohmann::json value;
    std::optional<std::string> read;  // what the read answers
    std::string_view error;           // or the error it fails with
    // True where the file must be left exactly as it was.
    bool plaintext_stays;
};

class PlaintextValueTest : public CredentialStoreTest, public testing::WithParamInterface<PlaintextCase> {};

TEST_P(PlaintextValueTest, IsMovedDroppedOrPreserved) {
    auto const& c = GetParam();
    env.seed_file("auth.json", {{"token", c.value}});
    // Raw text, not parsed JSON, so that even rewriting the file with the same content in another
    // layout would be noticed.
    auto const before = env.file_text("auth.json");
    auto read = credential_store::read(app(), legacy_descriptor(ProfileCredentialKind::AccessToken));
    if (!c.error.empty()) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    } else {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(exposed(read), c.read);
    }
    EXPECT_EQ(env.file("auth.json").contains("token"), c.plaintext_stays);
    if (c.plaintext_stays) {
        EXPECT_EQ(env.file_text("auth.json"), before);
    }
}

// Text is moved, and white space alone is dropped as if there were no secret. A number such as 5
// or an object is neither moved nor deleted: the read fails and the file stays, because removing
// it could lose something that cannot be interpreted.
INSTANTIATE_TEST_SUITE_P(
    Values, PlaintextValueTest,
    testing::Values(PlaintextCase{"text_is_moved", "tok", "tok", "", false},
                    PlaintextCase{"white_space_is_dropped", "  \t", std::nullopt, "", false},
                    PlaintextCase{"number_is_preserved", 5, std::nullopt,
                                  "legacy credential value has an unexpected format; it was preserved", true},
                    PlaintextCase{"object_is_preserved", nlohmann::json{{"a", 1}}, std::nullopt,
                                  "legacy credential value has an unexpected format; it was preserved", true}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(CredentialStoreTest, KeepsThePlaintextWhenTheKeyringRefusesToStoreIt) {
    env.seed_file("auth.json", {{"token", "legacy-access"}});
    env.keyring().fault = [](KeyringOp op, std::string const&) -> std::optional<std::string> {
        // Fails the write into the keyring, the first step of the move that changes anything.
        if (op == KeyringOp::Set) return "Cannot create an item in a locked collection";
        return std::nullopt;
    };
    auto read = credential_store::read(app(), legacy_descriptor(ProfileCredentialKind::AccessToken));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message,
              keyring_message("store", "Tavro access token", "Cannot create an item in a locked collection"));
    // The plaintext may be removed only once the keyring holds the value. In the other order, this
    // failure would lose the only copy.
    EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"token", "legacy-access"}}));
    // No index entry was made either, not even the file for it, so a later read can try the move
    // again.
    EXPECT_FALSE(env.file_exists(credential_store::kMetadataStore));
}

// Pairs the keyring operation that fails with the store call that meets it. Both are needed, as a
// failing Get is reported as "read" or as "verify" depending on the call.
struct KeyringFaultCase {
    std::string_view name;
    KeyringOp failing;
    std::function<Result<void>(AppHandle&, CredentialDescriptor const&)> operation;
    std::string_view verb;
};

class KeyringFaultTest : public CredentialStoreTest, public testing::WithParamInterface<KeyringFaultCase> {};

TEST_P(KeyringFaultTest, IsReportedWithItsVerbAndNothingIsWrittenInClear) {
    auto const slot = profile_slot(ProfileCredentialKind::SkillApiKey);
    // Runs before the fault is set. The slot must be listed, since a read of an unlisted one would
    // return without reaching the failing Get.
    ASSERT_TRUE(credential_store::store(app(), slot, Secret("skill-secret")));
    env.keyring().fault = [&](KeyringOp op, std::string const&) -> std::optional<std::string> {
        if (op == GetParam().failing) return "org.freedesktop.Secret.Error.IsLocked";
        return std::nullopt;
    };
    auto result = GetParam().operation(app(), slot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              keyring_message(GetParam().verb, "profile Tavro skill API key", "org.freedesktop.Secret.Error.IsLocked"));
    // Looks through the files in the data directory for the secret's text, so a fallback to
    // plaintext would be caught under any file name there.
    for (auto const& entry : std::filesystem::directory_iterator(env.paths().data_dir())) {
        EXPECT_EQ(env.file_text(entry.path().filename().string()).find("skill-secret"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KeyringFaultTest,
    testing::Values(KeyringFaultCase{"read", KeyringOp::Get,
                                     [](AppHandle& app, CredentialDescriptor const& d) -> Result<void> {
                                         // The value read is of no interest, only the error. TRY
                                         // passes that on, and the empty return fits read into the
                                         // common Result<void> signature.
                                         TRY(credential_store::read(app, d));
                                         return {};
                                     },
                                     "read"},
                    KeyringFaultCase{"store", KeyringOp::Set,
                                     [](AppHandle& app, CredentialDescriptor const& d) {
                                         return credential_store::store(app, d, Secret("skill-secret"));
                                     },
                                     "store"},
                    KeyringFaultCase{"verify", KeyringOp::Get,
                                     [](AppHandle& app, CredentialDescriptor const& d) {
                                         // The same call as in the store case, but here the Set
                                         // goes through and the Get that reads the value back
                                         // fails, so the message says "verify".
                                         return credential_store::store(app, d, Secret("skill-secret"));
                                     },
                                     "verify"},
                    KeyringFaultCase{
                        "delete", KeyringOp::Remove,
                        [](AppHandle& app, CredentialDescriptor const& d) { return credential_store::remove(app, d); },
                        "delete"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(CredentialStoreTest, DeletesWhatExistsNowhereWithoutWritingAFile) {
    // Deleting a secret that is in neither the keyring, the index nor a file succeeds, so callers
    // need not check first and may repeat a deletion.
    ASSERT_TRUE(credential_store::remove(app(), legacy_descriptor(ProfileCredentialKind::AccessToken)));
    EXPECT_EQ(env.writer().writes(), 0);
}

TEST_F(CredentialStoreTest, DeletesThePlaintextTheEntryAndTheIndexEntry) {
    auto const slot = legacy_descriptor(ProfileCredentialKind::ApiKey);
    ASSERT_TRUE(credential_store::store(app(), slot, Secret("k1")));
    // Puts an old plaintext copy beside the stored secret. If the deletion left it there, the next
    // read would move "k0" into the keyring and the secret would be back.
    env.seed_file("auth.json", {{"tavro_api_key", "k0"}, {"theme", "dark"}});
    ASSERT_TRUE(credential_store::remove(app(), slot));
    EXPECT_EQ(env.keyring().value(slot.account), std::nullopt);
    EXPECT_THAT(env.index("fixed_credentials"), IsEmpty());
    // Only the secret's key is taken out; the rest of the file stays.
    EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"theme", "dark"}}));
}

TEST_F(CredentialStoreTest, LeavesNoKeyringEntryWhenTheIndexCannotBeSaved) {
    // Just one write fails, which is the index save, as a profile slot has no plaintext file to
    // update. The second store below can then succeed.
    env.writer().failing_writes = 1;
    auto const slot = profile_slot(ProfileCredentialKind::AccessToken);
    auto stored = credential_store::store(app(), slot, Secret("a1"));
    ASSERT_FALSE(stored);
    EXPECT_THAT(stored.error().message, testing::StartsWith("failed to persist non-secret credential metadata: "));
    EXPECT_THAT(stored.error().message, testing::HasSubstr("No space left on device"));
    // The keyring write had already succeeded and is taken back. Otherwise a secret would remain
    // that no read could find, because the index does not list it.
    EXPECT_EQ(env.keyring().value(slot.account), std::nullopt);
    EXPECT_EQ(env.file(credential_store::kMetadataStore), nlohmann::json::object());
    // Memory was rolled back too: the next store starts from a clean index.
    ASSERT_TRUE(credential_store::store(app(), slot, Secret("a2")));
    // Exactly one entry shows that the failed attempt left no duplicate behind.
    EXPECT_THAT(env.index("profile_fixed_credentials"), ElementsAre(slot.account));
}

TEST_F(CredentialStoreTest, RefusesEveryOperationOnACategoryThatIsNotAListOfTexts) {
    // The inner braces make a JSON object with the key "not", where the index expects a list of
    // texts.
    env.seed_file(credential_store::kMetadataStore, {{"provider_api_keys", {{"not", "a list"}}}});
    auto const slot = CredentialDescriptor::profile_provider(kProfile, "openai", ProviderSecret::ApiKey).value();
    std::string const invalid = "credential metadata is invalid; no secret was read";
    auto read = credential_store::read(app(), slot);
    auto stored = credential_store::store(app(), slot, Secret("k"));
    auto removed = credential_store::remove(app(), slot);
    ASSERT_FALSE(read);
    // An unreadable category is an error and not an empty one. Treating it as empty would report
    // stored secrets as absent, and the next save could overwrite the list.
    EXPECT_EQ(read.error().message, invalid);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, invalid);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, invalid);
    // Other categories are unaffected.
    EXPECT_TRUE(credential_store::store(app(), profile_slot(ProfileCredentialKind::AccessToken), Secret("a")));
}

TEST_F(CredentialStoreTest, FailsEveryOperationWhenTheStateWasNeverCreated) {
    // Takes away the state the store works with, so each of the three operations has to look for
    // it and report its absence with the same message.
    env.drop_state();
    std::string const message = "OS credential store is not initialized; restart Tavro Desktop and retry";
    auto const slot = profile_slot(ProfileCredentialKind::AccessToken);
    EXPECT_EQ(credential_store::read(app(), slot).error().message, message);
    EXPECT_EQ(credential_store::store(app(), slot, Secret("a")).error().message, message);
    EXPECT_EQ(credential_store::remove(app(), slot).error().message, message);
}

// The guard is destroyed while an exception unwinds, so its holder may have changed the keyring
// but not the index, or the reverse. From then on the store refuses to work on data that might be
// half changed.
TEST_F(CredentialStoreTest, StaysUnavailableAfterAHolderOfTheLockEndedAbnormally) {
    auto* state = env.states().get<CredentialStoreState>().value();
    EXPECT_THROW(
        {
            auto guard = credential_store::mutation_guard(*state);
            ASSERT_TRUE(guard);
            throw std::runtime_error("holder failed halfway");
        },
        std::runtime_error);
    std::string const message = "OS credential store mutation lock is unavailable; restart and retry";
    auto const slot = profile_slot(ProfileCredentialKind::AccessToken);
    // Two rounds show that a refused call does not make the lock usable again; the message asks
    // for a restart.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(credential_store::read(app(), slot).error().message, message);
        EXPECT_EQ(credential_store::store(app(), slot, Secret("a")).error().message, message);
        EXPECT_EQ(credential_store::remove(app(), slot).error().message, message);
    }
    // The lock is checked before the keyring is touched, so none of the six refused calls reached
    // it.
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
}

}  // namespace
