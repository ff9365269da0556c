// The vault's blobs against independent implementations (npm's @noble/ciphers, @noble/hashes and
// tweetnacl, pinned in tests/vault/crypto-reference): ours open or verify there, theirs open here,
// the sealed-box nonces agree, and derive_key matches their Argon2id, whose own correctness the
// RFC 9106 vector shows first (four lanes and a secret, which libsodium's Argon2id cannot take).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/kdf.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/random.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

std::filesystem::path reference_dir() { return source_checkout_dir() / "tests" / "vault" / "crypto-reference"; }

std::string hex(ByteView bytes) { return hex_encode(bytes); }

// Runs the operations in the reference script and answers its results in order.
nlohmann::json reference(nlohmann::json const& operations) {
    SpawnOptions options;
    options.program = "node";
    options.args = {(reference_dir() / "reference.mjs").string()};
    options.working_directory = reference_dir();
    options.environment = Environment::current();
    auto ran = run_and_capture(std::move(options),
                               CaptureOptions{.input = operations.dump(), .time_limit = std::chrono::seconds(100)});
    if (!ran || !ran->status.success()) {
        ADD_FAILURE() << "the reference implementations did not run: "
                      << (ran ? ran->stderr_text : ran.error().message);
        return nlohmann::json::array();
    }
    return nlohmann::json::parse(ran->stdout_text);
}

class CryptoReference : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory(reference_dir() / "node_modules" / "tweetnacl"))
            << "the reference implementations are not installed: run scripts/bootstrap (npm ci in "
               "tests/vault/crypto-reference/)";
    }
};

TEST_F(CryptoReference, AeadBlobsOpenBothWays) {
    auto const key = VaultKey::random().value();
    auto const aad = concat(as_bytes(LABEL_ITEM_BODY), from_hex("00112233445566778899aabbccddeeff"));
    auto const plaintexts = {std::string(), std::string(kTestPlaintext), std::string(1000, 'x')};
    auto ops = nlohmann::json::array();
    std::vector<Bytes> ours;
    for (auto const& text : plaintexts) {
        ours.push_back(xchacha20_encrypt_with_aad(key.bytes(), as_bytes(text), aad).value());
        ByteView const blob = ours.back();
        ops.push_back({{"op", "xchacha_open"},
                       {"key", hex(key.bytes())},
                       {"nonce", hex(blob.subspan(2, 24))},
                       {"sealed", hex(blob.subspan(26))},
                       {"aad", hex(aad)}});
        std::array<std::uint8_t, 24> nonce{};
        fill_random(nonce).value();
        ops.push_back({{"op", "xchacha_seal"},
                       {"key", hex(key.bytes())},
                       {"nonce", hex(nonce)},
                       {"plaintext", hex(as_bytes(text))},
                       {"aad", hex(aad)}});
    }
    auto const results = reference(ops);
    ASSERT_EQ(results.size(), ops.size());
    std::size_t i = 0;
    for (auto const& text : plaintexts) {
        EXPECT_EQ(results[2 * i], hex(as_bytes(text)));
        Bytes theirs{1, 1};
        auto const nonce = from_hex(ops[2 * i + 1]["nonce"].get<std::string>());
        auto const sealed = from_hex(results[2 * i + 1].get<std::string>());
        theirs.insert(theirs.end(), nonce.begin(), nonce.end());
        theirs.insert(theirs.end(), sealed.begin(), sealed.end());
        auto const opened = xchacha20_decrypt_with_aad(key.bytes(), aad, theirs);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->view(), text);
        ++i;
    }
}

TEST_F(CryptoReference, SealedBoxesOpenBothWaysAndNoncesAgree) {
    auto const recipient = IdentityKemKeypair::from_private(IdentityKemPrivateKey::random().value());
    auto const ours = seal(recipient.public_key.bytes(), as_bytes(kTestPlaintext)).value();
    auto const results = reference(nlohmann::json::array({
        {{"op", "unseal"},
         {"private_key", hex(recipient.private_key.bytes())},
         {"sealed", hex(ByteView(ours).subspan(2))}},
        {{"op", "seal"},
         {"public_key", hex(recipient.public_key.bytes())},
         {"plaintext", hex(as_bytes(kTestPlaintext))}},
        {{"op", "nonce"},
         {"ephemeral", hex(ByteView(ours).subspan(2, 32))},
         {"recipient", hex(recipient.public_key.bytes())}},
        {{"op", "x25519_public"}, {"private_key", hex(recipient.private_key.bytes())}},
    }));
    ASSERT_EQ(results.size(), 4U);
    EXPECT_EQ(results[0], hex(as_bytes(kTestPlaintext)));
    Bytes theirs{1, 2};
    auto const body = from_hex(results[1].get<std::string>());
    theirs.insert(theirs.end(), body.begin(), body.end());
    auto const opened = unseal(recipient.private_key.bytes(), theirs);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), kTestPlaintext);
    auto const nonce = sealed_box_nonce(KeyView(ours.data() + 2, 32), recipient.public_key.bytes()).value();
    EXPECT_EQ(results[2], hex(nonce));
    EXPECT_EQ(results[3], hex(recipient.public_key.bytes()));
}

TEST_F(CryptoReference, SignaturesVerifyThereAndMatchTheirs) {
    auto const pair = IdentitySigningKeypair::generate().value();
    auto const message = as_bytes(kTestPlaintext);
    auto const blob = pair.sign(message).value();
    Bytes forged = blob;
    forged[10] ^= 1;
    auto const results = reference(nlohmann::json::array({
        {{"op", "verify"},
         {"public_key", hex(pair.public_key.bytes())},
         {"message", hex(message)},
         {"signature", hex(ByteView(blob).subspan(2))}},
        {{"op", "verify"},
         {"public_key", hex(pair.public_key.bytes())},
         {"message", hex(message)},
         {"signature", hex(ByteView(forged).subspan(2))}},
        {{"op", "sign"}, {"seed", hex(pair.private_key.bytes())}, {"message", hex(message)}},
        {{"op", "signing_public"}, {"seed", hex(pair.private_key.bytes())}},
    }));
    ASSERT_EQ(results.size(), 4U);
    EXPECT_EQ(results[0], true);
    EXPECT_EQ(results[1], false);
    EXPECT_EQ(results[2], hex(ByteView(blob).subspan(2)));
    EXPECT_EQ(results[3], hex(pair.public_key.bytes()));
}

TEST_F(CryptoReference, Argon2idMatchesTheRfcVectorThereAndDeriveKeyHere) {
    std::vector<KdfParams> profiles;
    for (auto const [memory, passes] :
         {std::pair{19'456U, 2U}, {32'768U, 2U}, {65'536U, 1U}, {65'536U, 2U}, {8U, 1U}}) {
        KdfParams params = default_kdf_params().value();
        params.memory_kib = memory;
        params.time_cost = passes;
        profiles.push_back(params);
    }
    auto ops = nlohmann::json::array();
    // RFC 9106 section 5.3.
    ops.push_back({{"op", "argon2id"},
                   {"password", hex(Bytes(32, 0x01))},
                   {"salt", hex(Bytes(16, 0x02))},
                   {"secret", hex(Bytes(8, 0x03))},
                   {"data", hex(Bytes(12, 0x04))},
                   {"t", 3},
                   {"m", 32},
                   {"p", 4},
                   {"length", 32}});
    for (auto const& params : profiles) {
        ops.push_back({{"op", "argon2id"},
                       {"password", hex(as_bytes(kTestPassword))},
                       {"salt", hex(params.salt)},
                       {"t", params.time_cost},
                       {"m", params.memory_kib},
                       {"p", 1},
                       {"length", 32}});
    }
    auto const results = reference(ops);
    ASSERT_EQ(results.size(), ops.size());
    EXPECT_EQ(results[0], "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        auto const derived = derive_key(kTestPassword, profiles[i]);
        ASSERT_TRUE(derived) << derived.error().message();
        EXPECT_EQ(results[i + 1], hex(derived->bytes())) << profiles[i].memory_kib << " KiB, " << profiles[i].time_cost;
    }
}

}  // namespace
}  // namespace tavro::vault
