/*
 * Checks Base64 in three variants and hexadecimal, in both directions and with exact error texts.
 * Fixed vectors and rejection cases pin down the format, and round trips cover every byte value.
 * The encoder is then compared with a simple bit-by-bit implementation at many lengths, so that
 * any faster path that disagrees shows up. Appending is checked last, including that it keeps text
 * already present.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace {

using tavro::Base64Alphabet;

// One input with its padded standard form and its unpadded URL-safe form.
struct Base64Vector {
    std::string_view plain;
    std::string_view standard;
    std::string_view url_safe;
};

class Base64VectorTest : public testing::TestWithParam<Base64Vector> {};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
TEST_P(Base64VectorTest, EncodesAndDecodesBothAlphabets) {
    auto const& v = GetParam();
    EXPECT_EQ(tavro::base64_encode(v.plain), v.standard);
    EXPECT_EQ(tavro::base64_encode(v.plain, Base64Alphabet::UrlSafeNoPad), v.url_safe);
    auto standard = tavro::base64_decode_to_string(v.standard);
    ASSERT_TRUE(standard) << standard.error().message;
    EXPECT_EQ(*standard, v.plain);
    auto url_safe = tavro::base64_decode_to_string(v.url_safe, Base64Alphabet::UrlSafeNoPad);
    ASSERT_TRUE(url_safe) << url_safe.error().message;
    EXPECT_EQ(*url_safe, v.plain);
}

// The last vector has the bits 111110 111111 111110 111111, which are the values 62 and 63 twice.
// These are the only two symbols that differ between the alphabets, giving "+/+/" and "-_-_".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64VectorTest,
                         testing::Values(Base64Vector{"", "", ""}, Base64Vector{"f", "Zg==", "Zg"},
                                         Base64Vector{"fo", "Zm8=", "Zm8"}, Base64Vector{"foo", "Zm9v", "Zm9v"},
                                         Base64Vector{"foob", "Zm9vYg==", "Zm9vYg"},
                                         Base64Vector{"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                         Base64Vector{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                         Base64Vector{"\xFB\xFF\xBF", "+/+/", "-_-_"}));

// The expected text is compared in full, so it fixes the wording, the decimal code of the
// offending symbol and its zero-based offset.
struct RejectCase {
    std::string_view label;
    std::string_view text;
    Base64Alphabet alphabet;
    std::string_view expected;
};

class Base64RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(Base64RejectTest, RejectsWithReason) {
    auto const& c = GetParam();
    auto result = tavro::base64_decode(c.text, c.alphabet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
}

// Unused bits in the last symbol must be zero, so each byte string has one encoding only. In
// "Zh==" the h stands for 33, binary 100001; one byte needs just its top two bits, and the
// remaining 0001 is rejected. In "Zm9=" the 9 stands for 61, binary 111101, whose last two bits 01
// are left over. A lone fifth symbol as in "Zm9vY" carries 6 bits, too few for a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64RejectTest,
    testing::Values(
        RejectCase{"missing_padding", "Zg", Base64Alphabet::Standard, "Invalid padding"},
        RejectCase{"short_padding", "Zg=", Base64Alphabet::Standard, "Invalid padding"},
        RejectCase{"extra_padding", "Zm8==", Base64Alphabet::Standard, "Invalid padding"},
        RejectCase{"padding_inside", "Zg==Zg==", Base64Alphabet::Standard, "Invalid symbol 61, offset 2."},
        RejectCase{"space", "Zm 9v", Base64Alphabet::Standard, "Invalid symbol 32, offset 2."},
        RejectCase{"newline", "Zm9v\n", Base64Alphabet::Standard, "Invalid symbol 10, offset 4."},
        RejectCase{"url_safe_symbol_in_standard", "Zm9-", Base64Alphabet::Standard, "Invalid symbol 45, offset 3."},
        RejectCase{"lone_symbol", "Zm9vY", Base64Alphabet::UrlSafeNoPad, "Invalid input length."},
        RejectCase{"nonzero_unused_bits", "Zh==", Base64Alphabet::Standard, "Invalid last symbol 104, offset 1."},
        RejectCase{"nonzero_unused_bits_two_bytes", "Zm9=", Base64Alphabet::Standard,
                   "Invalid last symbol 57, offset 2."},
        RejectCase{"padding_in_no_pad", "Zg==", Base64Alphabet::UrlSafeNoPad, "Invalid symbol 61, offset 2."},
        RejectCase{"standard_symbol_in_url_safe", "+/8", Base64Alphabet::UrlSafeNoPad, "Invalid symbol 43, offset 0."},
        // The padded URL-safe form: canonical padding as in the standard one, and only its own symbols.
        RejectCase{"padded_url_safe_plus", "Zm9v+g==", Base64Alphabet::UrlSafe, "Invalid symbol 43, offset 4."},
        RejectCase{"padded_url_safe_slash", "Zm9v/g==", Base64Alphabet::UrlSafe, "Invalid symbol 47, offset 4."},
        RejectCase{"padded_url_safe_stripped", "Zm9vYg", Base64Alphabet::UrlSafe, "Invalid padding"},
        RejectCase{"padded_url_safe_short_padding", "Zm9vYg=", Base64Alphabet::UrlSafe, "Invalid padding"},
        RejectCase{"padded_url_safe_tail_bits", "QR==", Base64Alphabet::UrlSafe, "Invalid last symbol 82, offset 1."},
        RejectCase{"padded_url_safe_space", "Zm9v Zg==", Base64Alphabet::UrlSafe, "Invalid symbol 32, offset 4."}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(Base64, PaddedUrlSafeWritesAndNeedsItsPadding) {
    // The 16 bits split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60,
    // written as "-", "_" and "8"; one "=" completes the group of four.
    EXPECT_EQ(tavro::base64_encode(std::string_view("\xFB\xFF"), Base64Alphabet::UrlSafe), "-_8=");
    EXPECT_EQ(tavro::base64_encode(std::string_view("f"), Base64Alphabet::UrlSafe), "Zg==");
    auto decoded = tavro::base64_decode_to_string("-_8=", Base64Alphabet::UrlSafe);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, "\xFB\xFF");
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    // An int counter is needed, as an 8-bit one would wrap before reaching 256 and never end the
    // loop.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafeNoPad, Base64Alphabet::UrlSafe}) {
        // These lengths leave remainders 2, 0 and 1 when divided by three, so each form of the
        // final group is covered, and 256 includes every byte value.
        for (std::size_t length : {254u, 255u, 256u}) {
            auto plain = all.substr(0, length);
            auto decoded = tavro::base64_decode_to_string(tavro::base64_encode(plain, alphabet), alphabet);
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(*decoded, plain);
        }
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // The length is given explicitly because the text starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(tavro::hex_encode(std::string_view("\x00\xAB\xff", 3)), "00abff");
    auto decoded = tavro::hex_decode("DEADbeef");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (tavro::Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(Hex, RejectsOddLengthAndNonHexCharacters) {
    EXPECT_EQ(tavro::hex_decode("abc").error().message, "Odd number of digits");
    EXPECT_EQ(tavro::hex_decode("0g").error().message, "Invalid character 'g' at position 1");
    // A "0x" prefix gets no special treatment: the x is reported like any other character that is
    // not a hex digit.
    EXPECT_EQ(tavro::hex_decode("0x12").error().message, "Invalid character 'x' at position 1");
}

// Bit by bit, the slowest way there is: what every faster path of the encoder must agree with.
std::string reference_base64(std::string_view bytes, Base64Alphabet alphabet) {
    // Both URL-safe variants share one symbol table and differ only in the padding added at the
    // end.
    std::string_view const symbols = alphabet == Base64Alphabet::Standard
                                         ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                         : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t bits = 0;
    std::uint32_t value = 0;
    // Reading the bytes as unsigned matters: a negative char would be sign-extended and overwrite
    // the pending bits in `value` with ones.
    for (unsigned char byte : bytes) {
        // Old bits may fall off the top unharmed, since at most 4 pending bits plus the 8 new ones
        // are still needed.
        value = (value << 8) | byte;
        bits += 8;
        // For "f", binary 01100110, this emits 011001 = 25 as "Z" and leaves the two bits 10
        // pending.
        while (bits >= 6) {
            bits -= 6;
            out.push_back(symbols[(value >> bits) & 63]);
        }
    }
    // Fills the leftover bits with zeros on the right. The pending 10 of "f" becomes 100000 = 32,
    // written as "g", and padding then turns "Zg" into "Zg==".
    if (bits > 0) out.push_back(symbols[(value << (6 - bits)) & 63]);
    if (alphabet != Base64Alphabet::UrlSafeNoPad)
        while (out.size() % 4 != 0)
            out.push_back('=');
    return out;
}

// Every length around the encoder's 24-, 12- and 16-byte steps and its three-byte tail, the three
// remainders of a body large enough to go mostly through the widest step, and one starting off an
// aligned address, with every byte value present.
TEST(Base64Encode, AgreesWithTheReferenceAtEveryLengthAndInBothAlphabets) {
    std::string bytes(70'000, '\0');
    // A fixed seed makes the data the same on every run, so a failing length can be reproduced.
    // The arithmetic wraps modulo 2^32, which is well defined for unsigned values.
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245 + 12345;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very short
        // periods.
        byte = static_cast<char>(state >> 16);
    }
    std::vector<std::size_t> lengths(200);
    std::iota(lengths.begin(), lengths.end(), 0);
    // Each group of three lengths covers the remainders 0, 1 and 2, for example 65'535 = 3 *
    // 21'845 and the two lengths after it.
    for (std::size_t length : {65'535, 65'536, 65'537, 69'998, 69'999, 70'000})
        lengths.push_back(length);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafeNoPad, Base64Alphabet::UrlSafe}) {
        for (std::size_t length : lengths) {
            auto const plain = std::string_view(bytes).substr(0, length);
            ASSERT_EQ(tavro::base64_encode(plain, alphabet), reference_base64(plain, alphabet)) << length;
        }
        // 4'099 is 3 * 1'366 + 1, so this run also ends in a one-byte tail that needs padding
        // where the variant has it.
        auto const shifted = std::string_view(bytes).substr(5, 4'099);
        ASSERT_EQ(tavro::base64_encode(shifted, alphabet), reference_base64(shifted, alphabet));
    }
}

// Starts with a quote character to show that existing text is kept. The first piece has 34 bytes
// and so ends in padding; the second append must start a new group after it, giving two complete
// encodings side by side, not one encoding of the joined input.
TEST(Base64Encode, AppendsAfterWhatTheTextHolds) {
    std::string text = "\"";
    tavro::base64_append(text, "foobar-and-more-than-sixteen-bytes");
    tavro::base64_append(text, "f");
    EXPECT_EQ(text, "\"" + reference_base64("foobar-and-more-than-sixteen-bytes", Base64Alphabet::Standard) + "Zg==");
}

}  // namespace
