/*
 * Reads a call sent as two texts: headers as percent-encoded name=value pairs joined by "&", and a
 * body in base64. One test checks the decoded result, the other the refusals and the size limits.
 */
#include "shell/raw_call.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace tavro::shell {
namespace {

TEST(RawCall, ReadsEncodedHeadersInOrderAndTheBase64Body) {
    // Pairs are split before decoding, so %26 and %3D end up as "&" and "=" inside the value.
    auto call = read_raw_call("x-file-name=a%26b%3Dc%20%C3%A9.png&x-profile-id=p1&x-empty=", "AQID");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->headers,
              (RawHeaders{{"x-file-name", "a&b=c \xC3\xA9.png"}, {"x-profile-id", "p1"}, {"x-empty", ""}}));
    EXPECT_EQ(call->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    // Empty texts are a valid call with no headers and no bytes.
    auto empty = read_raw_call("", "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->headers.empty());
    EXPECT_TRUE(empty->bytes.empty());
}

TEST(RawCall, RefusesMalformedTextAndTooMuch) {
    // A name may not be empty, nor may a pair; space and "+" must be encoded.
    for (auto const* headers : {"x", "=v", "a=b&", "a=%zz", "a=%4", "a=b c", "a=b+c", "&a=b"}) {
        auto call = read_raw_call(headers, "");
        ASSERT_FALSE(call) << headers;
        EXPECT_EQ(call.error().message, "the desktop bridge received a malformed call") << headers;
    }
    EXPECT_FALSE(read_raw_call("", "not base64!"));

    std::string many;
    // "<=" makes one pair more than the limit.
    for (std::size_t i = 0; i <= kMaxRawHeaders; ++i)
        many += (i == 0 ? "" : "&") + std::string("h=") + std::to_string(i);
    EXPECT_FALSE(read_raw_call(many, ""));
    EXPECT_FALSE(read_raw_call(std::string(kMaxRawHeaderText + 1, 'a'), ""));

    std::string const largest = base64_encode(std::string(kMaxRawBodyBytes, 'x'));
    EXPECT_TRUE(read_raw_call("", largest));
    // Three more bytes add exactly one base64 group, whatever the padding.
    auto over = read_raw_call("", base64_encode(std::string(kMaxRawBodyBytes + 3, 'x')));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "The file is too large to send to Desktop.");
}

}  // namespace
}  // namespace tavro::shell
