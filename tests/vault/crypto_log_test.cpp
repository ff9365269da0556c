// What the vault cryptography suites print holds none of their fixed test key, plaintext or password,
// in any of the encodings the vault uses: the suites run again in a child whose whole output is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

constexpr std::string_view kSuites =
    "*BlobHeaderOrder*:SealedBox*:AeadBlob*:SignatureBlob*:VaultLabels*:*CryptoErrorTexts*:VaultRandom*:"
    "*KdfAcceptList*:KdfDefaults*:*DeriveKey*:*KdfParamsJson*:Identity*:SecretKeys*:AccountKeys*:AccountSetup*:"
    "RecoveryKey*:VaultKeyWrap*:ItemContentKeyWrap*:VaultAssociatedData*:VaultTexts*:ItemTags*:MembershipGrant*:"
    "ItemContentEncryption*:DecryptedItemContent*"
    // The cross-checks against the reference implementations are not the vault's suites; *DeriveKey*
    // would catch the Argon2 one, seconds of a node process hashing.
    "-CryptoReference.*";

TEST(VaultCryptoLog, SuiteOutputHoldsNoTestKeyPlaintextOrPassword) {
    SpawnOptions options;
    options.program = "/proc/self/exe";
    options.args = {"--gtest_filter=" + std::string(kSuites), "--gtest_color=no"};
    options.environment = Environment::current();
    auto ran =
        run_and_capture(std::move(options), CaptureOptions{.input = {}, .time_limit = std::chrono::seconds(100)});
    ASSERT_TRUE(ran) << ran.error().message;
    std::string const output = ran->stdout_text + ran->stderr_text;
    ASSERT_TRUE(ran->status.success()) << output;
    ASSERT_NE(output.find("[  PASSED  ]"), std::string::npos);
    ASSERT_NE(output.find("AccountKeys.UnlockFailuresInTheirSteps"), std::string::npos);

    auto const key = from_hex(kTestKeyHex);
    std::vector<std::string> forbidden{std::string(kTestKeyHex),      base64_encode(std::span<std::uint8_t const>(key)),
                                       std::string(kTestPlaintext),   hex_encode(kTestPlaintext),
                                       base64_encode(kTestPlaintext), std::string(kTestPassword),
                                       hex_encode(kTestPassword),     base64_encode(kTestPassword)};
    // Parts of them too: a cut dump still shows a key.
    forbidden.push_back(std::string(kTestKeyHex.substr(0, 16)));
    forbidden.push_back(std::string(kTestPlaintext.substr(0, 12)));
    for (auto const& text : forbidden)
        EXPECT_EQ(output.find(text), std::string::npos) << "the suites printed " << text.size() << " bytes of a secret";
}

}  // namespace
}  // namespace tavro::vault
