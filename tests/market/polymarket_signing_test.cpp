// L2 signatures against answers pinned with Python's hmac module (SHA-256, URL-safe Base64).
#include "market/polymarket_signing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace tavro::polymarket {
namespace {

// URL-safe Base64 of "polymarket-test-secret-0123456789".
constexpr std::string_view kSigningSecret = "cG1exU2mrgnecR09FPL7EJQhO2YczR7rJPJaXZR3Kba8";
// 131 bytes (i * 7 + 3) mod 256: longer than the HMAC block, so hashed first.
constexpr std::string_view kLongSigningSecret =
    "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dzj6vH4_wYNFBsiKTA3PkVMU1phaG92fYSLkpmgp661vMPK0djf5u30-wIJEBceJSwzOkF"
    "IT1ZdZGtyeYCHjpWco6qxuL_GzdTb4unw9_4FDBMaISgvNj1ES1JZYGdudXyDipE=";

// Only the secret varies between tests. The key, passphrase and address are fixed because the
// headers carry them through unchanged, and the pinned test compares them literally.
StorePolymarketCredentialsRequest signing_credentials(std::string_view secret = kSigningSecret) {
    return {.api_key = Secret("key-1"),
            .api_secret = Secret(secret),
            .passphrase = Secret("pass-1"),
            .wallet_address = "0xabc"};
}

// The text fields are views onto string literals, so they stay valid for as long as gtest keeps
// the cases. now_ms is in milliseconds, while timestamp is the decimal text of whole seconds
// expected in the header.
struct SignCase {
    std::string_view label;
    std::string_view secret;
    std::int64_t now_ms;
    std::string_view method, path, body;
    std::string_view timestamp, signature;
};

class L2Signature : public testing::TestWithParam<SignCase> {};

// The clock stands still at now_ms, so the signature is reproducible. Milliseconds are cut, not
// rounded: 1'700'000'000'999 gives "1700000000", and rounding would give "1700000001" and a
// different signature.
TEST_P(L2Signature, MatchesThePinnedAnswer) {
    auto const& c = GetParam();
    ManualClock const clock(c.now_ms);
    auto const signed_values = build_l2_headers(signing_credentials(c.secret), std::string(c.method),
                                                std::string(c.path), std::string(c.body), clock);
    ASSERT_TRUE(signed_values) << signed_values.error().display();
    EXPECT_EQ(signed_values->poly_timestamp, c.timestamp);
    EXPECT_EQ(signed_values->poly_signature, c.signature);
    // An SHA-256 digest is 32 bytes, which Base64 turns into 11 groups of 4 characters, 44 with
    // the closing "=". A signature that lost its padding would be 43 long.
    EXPECT_EQ(signed_values->poly_signature.size(), 44u);
    EXPECT_EQ(signed_values->poly_address, "0xabc");
    EXPECT_EQ(signed_values->poly_api_key, "key-1");
    EXPECT_EQ(signed_values->poly_passphrase, "pass-1");
}

// Most cases change one input of "get" and pin a different signature. "get" against "GET" shows
// that the method is signed as given, without folding its case, and "query" that the query string
// is signed with the path. The labels become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Pinned, L2Signature,
    testing::Values(SignCase{"get", kSigningSecret, 1'700'000'000'999, "GET", "/orders", "", "1700000000",
                             "Wzk_iF8M_bgVaJepPpfGP9goHY-IMPx2sqf6LmY9-bI="},
                    SignCase{"lower_case_method", kSigningSecret, 1'700'000'000'000, "get", "/orders", "", "1700000000",
                             "yH6iX3-eswE4Qqu2n05DAEjABkIsJOS004qzYkfFxD8="},
                    SignCase{"one_second_later", kSigningSecret, 1'700'000'001'000, "GET", "/orders", "", "1700000001",
                             "pNytsM9uCi5QX4Gnti1Vg1_vCge1UPBd9stE1zc_xBY="},
                    SignCase{"body", kSigningSecret, 1'700'000'000'000, "POST", "/order", R"({"side":"BUY"})",
                             "1700000000", "xlxxKEYCZLfcvWnKYDGVBzt90fGrE71OoBYmZUkeoUc="},
                    SignCase{"query", kSigningSecret, 1'700'000'000'000, "GET", "/orders?market=abc&limit=5", "",
                             "1700000000", "Cbt3j4WaPokpO67M9ZYA7dfZI4Gj8qLnzFLGTdjLVRE="},
                    SignCase{"key_of_131_bytes", kLongSigningSecret, 1'700'000'000'000, "GET", "/orders", "",
                             "1700000000", "dAQmmCRtI37ujNNPQNQnnBM1kU5kvoekH4j7y3Z84h0="}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(L2Signing, AnAbsentBodyAndAnEmptyOneSignAlike) {
    ManualClock const clock(1'700'000'000'000);
    auto const from_empty = build_l2_headers(signing_credentials(), "GET", "/orders", "", clock);
    // This side is parsed, not signed: a request without "body" must read as the empty string that
    // the other side signs. The pinned answer equals that of the "get" case, whose clock is 999 ms
    // later but in the same second.
    auto const from_absent = read_value<SignPolymarketRequest>(nlohmann::json{{"method", "GET"}, {"path", "/orders"}});
    ASSERT_TRUE(from_empty && from_absent);
    EXPECT_EQ(from_absent->body, "");
    EXPECT_EQ(from_empty->poly_signature, "Wzk_iF8M_bgVaJepPpfGP9goHY-IMPx2sqf6LmY9-bI=");
}

TEST(L2Signing, ABadSecretFailsWithTheDecodersText) {
    ManualClock const clock(1'700'000'000'000);
    struct Case {
        std::string_view secret, error;
    };
    // Symbols are reported as character codes with offsets from zero: 43 is "+" and 47 is "/",
    // which the URL-safe alphabet replaces with "-" and "_". "Zm9vYg" lacks its "==". In "QR=="
    // the R stands for 17, binary 010001, whose low four bits belong to no byte and must be zero.
    Case const cases[] = {
        {"Zm9v+g==", "Signing failed: Failed to decode API secret: Invalid symbol 43, offset 4."},
        {"Zm9v/g==", "Signing failed: Failed to decode API secret: Invalid symbol 47, offset 4."},
        {"Zm9vYg", "Signing failed: Failed to decode API secret: Invalid padding"},
        {"QR==", "Signing failed: Failed to decode API secret: Invalid last symbol 82, offset 1."},
    };
    for (auto const& c : cases) {
        auto const failed = build_l2_headers(signing_credentials(c.secret), "GET", "/", "", clock);
        ASSERT_FALSE(failed) << c.secret;
        EXPECT_EQ(failed.error().display(), c.error);
    }
}

// A clock that says when it was read, and reads before the epoch.
class BeforeEpoch final : public Clock {
public:
    ~BeforeEpoch() override = default;
    std::int64_t now_ms() const override {
        ++reads;
        return -5'000;
    }
    // Mutable because now_ms() is const and the test holds the clock as const.
    mutable int reads = 0;
};

// The secret "+bad" would fail to decode by itself, so getting the time error proves the order.
// The count of one shows that a call takes a single reading, even when that reading is refused.
TEST(L2Signing, TheClockIsReadFirstSoItsFaultWinsOverABadSecret) {
    BeforeEpoch const clock;
    auto const failed = build_l2_headers(signing_credentials("+bad"), "GET", "/", "", clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(clock.reads, 1);
    EXPECT_EQ(failed.error().display(), "Signing failed: Time error: second time provided was later than self");
}

}  // namespace
}  // namespace tavro::polymarket
