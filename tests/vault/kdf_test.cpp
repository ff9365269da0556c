// Argon2id parameters: the accept-list and its order, Argon2's own limits in derive_key, and the JSON
// form (object and array, serde texts, strict Base64 salt).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "core/json.hpp"
#include "vault/crypto/kdf.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

// Checks three separate gates for key derivation parameters: the accept-list for stored ones, the
// limits met during derivation, and the JSON reader and writer. The cases are tables of a label,
// an input and an expected error text, where an empty text means success, and the label becomes
// the test's name. This helper starts from the defaults and changes only memory and time, so each
// call brings its own new salt and otherwise valid values. A case can then break one rule, or two
// at once to show which is reported first.
KdfParams params_with(std::uint32_t memory_kib, std::uint32_t time_cost) {
    KdfParams params = default_kdf_params().value();
    params.memory_kib = memory_kib;
    params.time_cost = time_cost;
    return params;
}

// The label is used as the name of the generated test, so it must be unique in its suite and
// contain only letters, digits and underscores.
struct AcceptCase {
    std::string_view label;
    KdfParams params;
    std::string_view error;  // empty: accepted
};

// Takes the parameters by value and returns the changed copy, so a table row can alter one field
// within a single expression.
KdfParams changed(KdfParams params, auto&& change) {
    change(params);
    return params;
}

class KdfAcceptList : public testing::TestWithParam<AcceptCase> {};

TEST_P(KdfAcceptList, AcceptsExactlyTheFourProfiles) {
    auto const& c = GetParam();
    // The profile is compared as a pair: 19,456 and 1 each occur in an accepted profile, but
    // 19,456 KiB with time cost 1 is refused.
    auto const checked = validate_stored_params(c.params);
    if (c.error.empty()) {
        EXPECT_TRUE(checked) << checked.error().message();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), CryptoErrorKind::Kdf);
    EXPECT_EQ(checked.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KdfAcceptList,
    testing::Values(
        AcceptCase{"m19456_t2", params_with(19'456, 2), ""}, AcceptCase{"m32768_t2", params_with(32'768, 2), ""},
        AcceptCase{"m65536_t1", params_with(65'536, 1), ""}, AcceptCase{"m65536_t2", params_with(65'536, 2), ""},
        AcceptCase{"m65536_t3", params_with(65'536, 3), "kdf failure: unsupported KDF memory/time profile"},
        AcceptCase{"m19456_t1", params_with(19'456, 1), "kdf failure: unsupported KDF memory/time profile"},
        AcceptCase{"m32768_t1", params_with(32'768, 1), "kdf failure: unsupported KDF memory/time profile"},
        AcceptCase{"m8_t2", params_with(8, 2), "kdf failure: unsupported KDF memory/time profile"},
        AcceptCase{"version_2_zero_salt",
                   changed(params_with(65'536, 2),
                           [](KdfParams& p) {
                               // Two faults at once: the version is reported, so it is checked
                               // before the salt's value.
                               p.version = 2;
                               p.salt.assign(16, 0);
                           }),
                   "kdf failure: unsupported KDF version"},
        AcceptCase{"two_lanes_15_byte_salt",
                   changed(params_with(65'536, 2),
                           [](KdfParams& p) {
                               // Two faults again: the lane count is reported before the short
                               // salt. In the salt_17_zero_profile row below, the salt's length is
                               // likewise reported before its zero bytes and before the bad memory
                               // and time pair.
                               p.parallelism = 2;
                               p.salt.resize(15);
                           }),
                   "kdf failure: unsupported KDF parallelism"},
        AcceptCase{"output_64", changed(params_with(65'536, 2), [](KdfParams& p) { p.output_len = 64; }),
                   "kdf failure: unsupported KDF output length"},
        AcceptCase{"salt_15", changed(params_with(65'536, 2), [](KdfParams& p) { p.salt.resize(15); }),
                   "kdf failure: unsupported KDF salt length"},
        AcceptCase{"salt_17_zero_profile", changed(params_with(1, 1), [](KdfParams& p) { p.salt.assign(17, 0); }),
                   "kdf failure: unsupported KDF salt length"},
        AcceptCase{"zero_salt", changed(params_with(65'536, 2), [](KdfParams& p) { p.salt.assign(16, 0); }),
                   "kdf failure: unsupported KDF salt value"},
        AcceptCase{"only_last_salt_byte",
                   changed(params_with(19'456, 2),
                           [](KdfParams& p) {
                               // One non-zero byte in the last place is enough to be accepted, so
                               // the zero test must look at all 16 bytes; stopping at 15 would
                               // refuse this salt.
                               p.salt.assign(16, 0);
                               p.salt[15] = 1;
                           }),
                   ""}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(KdfDefaults, AreTheNewAccountProfileWithAFreshSalt) {
    auto const a = default_kdf_params().value();
    auto const b = default_kdf_params().value();
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(a.algorithm, KdfAlgorithm::Argon2id);
    EXPECT_EQ(a.memory_kib, 65'536U);
    EXPECT_EQ(a.time_cost, 2U);
    EXPECT_EQ(a.parallelism, 1U);
    EXPECT_EQ(a.output_len, 32U);
    EXPECT_EQ(a.salt.size(), 16U);
    // Two calls must not share a salt, or equal passwords would derive equal keys.
    EXPECT_NE(a.salt, b.salt);
    // Ties the defaults to the accept-list: changing one without the other fails here.
    EXPECT_TRUE(validate_stored_params(a));
}

// The vault service tests' accounts: the cheapest profile the accept-list takes, and the defaults after.
TEST(KdfDefaults, TheTestsCheapestProfileIsAcceptedAndEndsWithTheSwitch) {
    // The switch stays on for later calls until it is turned off. It is turned off before the
    // first assertion, because a failed ASSERT leaves the test at once and would leave the cheap
    // profile on for the tests that follow.
    use_cheapest_kdf_profile_for_testing(true);
    auto const cheap = default_kdf_params();
    use_cheapest_kdf_profile_for_testing(false);
    ASSERT_TRUE(cheap);
    EXPECT_EQ(std::pair(cheap->memory_kib, cheap->time_cost), std::pair(19'456U, 2U));
    EXPECT_TRUE(validate_stored_params(*cheap));
    // Shows that the switch is really off again: the normal memory size is back.
    EXPECT_EQ(default_kdf_params()->memory_kib, 65'536U);
}

struct DeriveCase {
    std::string_view label;
    KdfParams params;
    std::string_view error;
};

class DeriveKeyLimits : public testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveKeyLimits, ChecksArgonsOwnLimitsOnly) {
    auto const& c = GetParam();
    // derive_key does not apply the accept-list. It derives a key with 8 KiB or with version 2,
    // both of which validate_stored_params refuses, so validating stored parameters is a separate
    // step.
    auto const derived = derive_key(kTestPassword, c.params);
    if (c.error.empty()) {
        ASSERT_TRUE(derived) << derived.error().message();
        // The key is as long as output_len asks, 16, 32 or 64 bytes in these cases.
        EXPECT_EQ(derived->size(), c.params.output_len);
        return;
    }
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().message(), c.error);
}

// Two error texts mark two stages. Argon2 itself needs 8 KiB for each lane, a time cost of at
// least 1 and 4 bytes of output, so 8 KiB with two lanes is invalid while 16 KiB with two lanes
// passes that stage. libsodium is stricter: one lane, a 16-byte salt and at least 16 bytes of
// output, so 16 KiB with two lanes, a salt of 8 or an output of 4 fails in the derivation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveKeyLimits,
    testing::Values(DeriveCase{"m7", params_with(7, 1), "kdf failure: invalid Argon2 parameters"},
                    DeriveCase{"m8", params_with(8, 1), ""},
                    DeriveCase{"m8_version_2_not_checked",
                               changed(params_with(8, 1), [](KdfParams& p) { p.version = 2; }), ""},
                    DeriveCase{"t0", params_with(8, 0), "kdf failure: invalid Argon2 parameters"},
                    DeriveCase{"output_3", changed(params_with(8, 1), [](KdfParams& p) { p.output_len = 3; }),
                               "kdf failure: invalid Argon2 parameters"},
                    DeriveCase{"lanes_0", changed(params_with(8, 1), [](KdfParams& p) { p.parallelism = 0; }),
                               "kdf failure: invalid Argon2 parameters"},
                    DeriveCase{"m8_two_lanes", changed(params_with(8, 1), [](KdfParams& p) { p.parallelism = 2; }),
                               "kdf failure: invalid Argon2 parameters"},
                    // Within Argon2's limits but past what libsodium's Argon2id takes.
                    DeriveCase{"m16_two_lanes", changed(params_with(16, 1), [](KdfParams& p) { p.parallelism = 2; }),
                               "kdf failure: argon2 derivation failed"},
                    DeriveCase{"salt_8", changed(params_with(8, 1), [](KdfParams& p) { p.salt.resize(8); }),
                               "kdf failure: argon2 derivation failed"},
                    DeriveCase{"output_4", changed(params_with(8, 1), [](KdfParams& p) { p.output_len = 4; }),
                               "kdf failure: argon2 derivation failed"},
                    DeriveCase{"output_16", changed(params_with(8, 1), [](KdfParams& p) { p.output_len = 16; }), ""},
                    DeriveCase{"output_64", changed(params_with(8, 1), [](KdfParams& p) { p.output_len = 64; }), ""}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(DeriveKey, DependsOnPasswordAndSaltOnly) {
    // One parameter set serves all the calls. Calling params_with again would bring a new salt,
    // and the two equal derivations would differ.
    auto const params = params_with(8, 1);
    auto const a = derive_key(kTestPassword, params);
    auto const b = derive_key(kTestPassword, params);
    auto const other_password = derive_key("another password", params);
    auto other_salt_params = params;
    // Flipping a single bit of the salt must already change the key.
    other_salt_params.salt[0] ^= 1;
    auto const other_salt = derive_key(kTestPassword, other_salt_params);
    ASSERT_TRUE(a && b && other_password && other_salt);
    EXPECT_EQ(a->view(), b->view());
    EXPECT_NE(a->view(), other_password->view());
    EXPECT_NE(a->view(), other_salt->view());
}

// 16 bytes are five groups of three and one byte left over, which makes 24 Base64 characters, the
// last two being padding.
constexpr std::string_view kSaltBase64 = "AAECAwQFBgcICQoLDA0ODw==";

struct JsonCase {
    std::string_view label;
    std::string_view text;
    std::string_view error;  // empty: reads to the 19,456 KiB profile with salt 00..0f
};

class KdfParamsJson : public testing::TestWithParam<JsonCase> {};

// Errors are compared with their line and column, so editing a case's JSON text, even its spacing,
// can move the expected position.
TEST_P(KdfParamsJson, ReadsLikeTheStoredRecord) {
    auto const& c = GetParam();
    auto const read = read_text<KdfParams>(c.text);
    if (!c.error.empty()) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
        return;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->version, 1);
    EXPECT_EQ(read->memory_kib, 19'456U);
    EXPECT_EQ(read->time_cost, 2U);
    EXPECT_EQ(read->parallelism, 1U);
    EXPECT_EQ(read->output_len, 32U);
    EXPECT_EQ(read->salt, from_hex("000102030405060708090a0b0c0d0e0f"));
}

// Object members may come in any order and unknown ones are skipped, while the array form goes by
// position and needs all seven elements. The column is where reading stopped: in version_too_wide,
// the 11 characters up to the colon and the three digits of 256 give 14. For salt_trailing_bits,
// the last symbol before the padding carries only two bits of data and its other four must be
// zero; w meets this and x, the next symbol, sets one of them. The 120 in the message is the
// character code of x, at offset 21 of the salt.
INSTANTIATE_TEST_SUITE_P(
    Cases, KdfParamsJson,
    testing::Values(
        JsonCase{
            "object",
            R"({"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
            ""},
        JsonCase{
            "any_order_unknown_ignored",
            R"({"salt":"AAECAwQFBgcICQoLDA0ODw==","extra":[1],"output_len":32,"parallelism":1,"time_cost":2,"memory_kib":19456,"algorithm":"argon2id","version":1})",
            ""},
        JsonCase{"array", R"([1,"argon2id",19456,2,1,32,"AAECAwQFBgcICQoLDA0ODw=="])", ""},
        JsonCase{"array_short", R"([1,"argon2id",19456])",
                 "invalid length 3, expected struct KdfParams with 7 elements at line 1 column 20"},
        JsonCase{
            "missing_salt",
            R"({"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32})",
            "missing field `salt` at line 1 column 101"},
        JsonCase{
            "duplicate_version",
            R"({"version":1,"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
            "duplicate field `version` at line 1 column 22"},
        JsonCase{
            "unknown_algorithm",
            R"({"version":1,"algorithm":"scrypt","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
            "unknown variant `scrypt`, expected `argon2id` at line 1 column 33"},
        JsonCase{
            "salt_not_string",
            R"({"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":[0,1]})",
            "invalid type: sequence, expected a string at line 1 column 113"},
        JsonCase{
            "salt_bad_padding",
            R"({"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODw"})",
            "Invalid padding at line 1 column 132"},
        JsonCase{
            "salt_trailing_bits",
            R"({"version":1,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODx=="})",
            "Invalid last symbol 120, offset 21. at line 1 column 134"},
        JsonCase{
            "version_too_wide",
            R"({"version":256,"algorithm":"argon2id","memory_kib":19456,"time_cost":2,"parallelism":1,"output_len":32,"salt":"AAECAwQFBgcICQoLDA0ODw=="})",
            "invalid value: integer `256`, expected u8 at line 1 column 14"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(KdfParamsJson, WritesDeclaredOrderAndReadsBack) {
    KdfParams params = params_with(32'768, 2);
    // A fixed salt replaces the fresh one, as the expected text has to be known in advance.
    params.salt = from_hex("000102030405060708090a0b0c0d0e0f");
    auto const json = kdf_params_json(params);
    EXPECT_EQ(
        json.dump(),
        std::string(
            R"({"version":1,"algorithm":"argon2id","memory_kib":32768,"time_cost":2,"parallelism":1,"output_len":32,"salt":")") +
            std::string(kSaltBase64) + "\"}");
    // Reading the written text back must give equal parameters in every field, so the writer and
    // the reader have to change together.
    auto const back = read_text<KdfParams>(json.dump());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, params);
}

}  // namespace
}  // namespace tavro::vault
