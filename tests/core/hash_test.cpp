/*
 * Checks the hash helpers against answers that come from elsewhere: known digests for SHA-256, the
 * RFC 4231 vectors for HMAC and libsodium for SipHash-2-4. The incremental SHA-256 is held against
 * the one-shot form instead, and the byte comparison against hand-picked pairs. The parameterized
 * suites take their test names from each case's label, so labels must be unique within a suite and
 * use only letters, digits and underscores.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "core/encoding.hpp"
#include "core/hash.hpp"

namespace {

// The parentheses matter: braces would select the constructor that takes a list of characters.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(tavro::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tavro::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalEqualsOneShot) {
    // The zero byte is added as a char, because a literal converted to std::string stops at its
    // first zero. The whole is 3 + 1 + 6 = 10 bytes.
    std::string const whole = std::string("cmd") + '\0' + "ls -la";
    // The explicit length of 1 keeps the zero byte; without it the view would be empty and the
    // digests would differ.
    EXPECT_EQ(tavro::Sha256().update("cmd").update(std::string_view("\0", 1)).update("ls -la").finish_hex(),
              tavro::sha256_hex(whole));
}

// Key and data own their bytes because some are built at run time by repeat(), while the views
// point at literals, which live as long as the program.
struct HmacVector {
    std::string_view label;
    std::string key;
    std::string data;
    std::string_view mac;
};

class HmacSha256Test : public testing::TestWithParam<HmacVector> {};

TEST_P(HmacSha256Test, MatchesRfc4231) {
    EXPECT_EQ(tavro::hmac_sha256_hex(GetParam().key, GetParam().data), GetParam().mac);
}

std::string bytes_1_to_25() {
    std::string key;
    for (char c = 1; c <= 25; ++c)
        key.push_back(c);
    return key;
}

// SHA-256 works on 64-byte blocks, so the 131-byte keys take the path where HMAC hashes the key
// first, and the shorter keys take the one where it is padded.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacSha256Test,
    testing::Values(
        HmacVector{"case1", repeat('\x0b', 20), "Hi There",
                   "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacVector{"case2_short_key", "Jefe", "what do ya want for nothing?",
                   "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacVector{"case3", repeat('\xaa', 20), repeat('\xdd', 50),
                   "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacVector{"case4", bytes_1_to_25(), repeat('\xcd', 50),
                   "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacVector{"case6_key_longer_than_block", repeat('\xaa', 131),
                   "Test Using Larger Than Block-Size Key - Hash Key First",
                   "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacVector{"case7_long_key_and_data", repeat('\xaa', 131),
                   "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                   "to be hashed before being used by the HMAC algorithm.",
                   "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](auto const& info) { return std::string(info.param.label); });

struct CompareCase {
    std::string_view label;
    std::string_view a;
    std::string_view b;
    bool equal;
};

class ConstantTimeEqualTest : public testing::TestWithParam<CompareCase> {};

TEST_P(ConstantTimeEqualTest, ComparesLengthAndBytes) {
    EXPECT_EQ(tavro::constant_time_equal(GetParam().a, GetParam().b), GetParam().equal);
}

// "prefix" fails a comparison that stops at the shorter length, since "ab" matches the first two
// bytes of "abc".
INSTANTIATE_TEST_SUITE_P(Cases, ConstantTimeEqualTest,
                         testing::Values(CompareCase{"equal", "abc", "abc", true}, CompareCase{"empty", "", "", true},
                                         CompareCase{"last_byte_differs", "abc", "abd", false},
                                         CompareCase{"prefix", "abc", "ab", false}),
                         [](auto const& info) { return std::string(info.param.label); });

// SipHash-1-3 and -2-4 share one core; checking -2-4 against libsodium at every tail length checks
// the message schedule, the padding and the key setup that -1-3 uses too.
TEST(SipHash, CoreMatchesLibsodiumSipHash24AtEveryTailLength) {
    // sodium_init returns 0 the first time, 1 when already initialized and -1 on failure, so 1
    // must pass too.
    ASSERT_GE(sodium_init(), 0);
    unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
    for (unsigned i = 0; i < sizeof key; ++i)
        key[i] = static_cast<unsigned char>(i);
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::memcpy(&k0, key, 8);  // little-endian host, as the key bytes are read
    std::memcpy(&k1, key + 8, 8);
    std::vector<std::uint8_t> message;
    // Each pass hashes the bytes 0 to length - 1 and then appends one more. Lengths 0 to 63 meet
    // each remainder modulo 8 eight times, starting with the empty message.
    for (unsigned length = 0; length < 64; ++length) {
        unsigned char expected_bytes[crypto_shorthash_siphash24_BYTES];
        crypto_shorthash_siphash24(expected_bytes, message.data(), message.size(), key);
        std::uint64_t expected = 0;
        std::memcpy(&expected, expected_bytes, 8);
        EXPECT_EQ(tavro::siphash24(message, k0, k1), expected) << "length " << length;
        message.push_back(static_cast<std::uint8_t>(length));
    }
}

TEST(SipHash, DifferentKeysGiveDifferentHashes) {
    // The first call relies on the default key, which must differ from the pair 1, 0 for this
    // check to mean anything.
    EXPECT_NE(tavro::siphash13("abc\xff"), tavro::siphash13("abc\xff", 1, 0));
    EXPECT_NE(tavro::siphash13("abc\xff"), tavro::siphash13("abd\xff"));
}

}  // namespace
