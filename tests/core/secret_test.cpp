/*
 * Pins down the contract of the Secret type in two halves. The compile-time half rules out
 * formatting, implicit conversions and copies, so a breach stops the build; the run-time half
 * checks the bytes held, what moves and take() leave behind, and equality. expose() is the one way
 * these tests read the content back.
 */
#include "core/secret.hpp"

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

using tavro::Secret;
using namespace std::string_literals;

// The point of the type: it cannot reach a log line, an error text or a std::string by accident.
static_assert(!fmt::is_formattable<Secret>::value, "fmt::format(\"{}\", secret) must not compile");
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, char const*>);
static_assert(!std::is_convertible_v<std::string_view, Secret>, "making one is explicit");
// Duplicating takes an explicit clone(); moves must not throw, which lets containers such as
// std::vector relocate elements by moving.
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret> && std::is_nothrow_move_assignable_v<Secret>);

TEST(Secret, ExposesExactlyTheBytesItWasGiven) {
    // The s suffix keeps all seven bytes; a plain C string would end at the NUL after "tok".
    std::string const bytes = "tok\0en\xff"s;
    Secret secret(bytes);
    EXPECT_EQ(secret.expose(), bytes);
    EXPECT_EQ(secret.size(), bytes.size());
    // Different addresses show that the Secret holds its own buffer and does not point into the
    // caller's string.
    EXPECT_NE(static_cast<void const*>(secret.expose().data()), static_cast<void const*>(bytes.data()));

    Secret empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.expose(), "");
    EXPECT_TRUE(Secret("").empty());
}

TEST(Secret, MovingTransfersAndEmptiesTheSource) {
    Secret source("refresh-token");
    Secret target(std::move(source));
    EXPECT_EQ(target.expose(), "refresh-token");
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract

    Secret other("old");
    // Here the target already holds "old", so assignment has to replace existing content, not just
    // fill an empty object.
    other = std::move(target);
    EXPECT_EQ(other.expose(), "refresh-token");
    EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
}

// take() works on the caller's own string and leaves it empty, unlike the constructor used above,
// which leaves its argument alone.
TEST(Secret, TakeWipesThePlainString) {
    std::string plain = "a-rather-long-api-key-beyond-the-small-string-buffer";
    std::string const expected = plain;
    Secret secret = Secret::take(plain);
    EXPECT_EQ(secret.expose(), expected);
    EXPECT_TRUE(plain.empty());
}

TEST(Secret, CloneIsIndependent) {
    Secret original("key");
    Secret copy = original.clone();
    original = Secret("changed");
    EXPECT_EQ(copy.expose(), "key");
}

struct EqualityCase {
    std::string_view label;
    std::string left;
    std::string right;
    bool equal;
};

class SecretEqualityTest : public testing::TestWithParam<EqualityCase> {};

TEST_P(SecretEqualityTest, ComparesContent) {
    auto const& c = GetParam();
    EXPECT_EQ(Secret(c.left) == Secret(c.right), c.equal);
}

// Length counts as well as content: "sk-12" is a prefix of "sk-123" yet differs. The last row
// holds three bytes on each side that differ only after the NUL, so a comparison that stopped
// there would wrongly call them equal.
INSTANTIATE_TEST_SUITE_P(Cases, SecretEqualityTest,
                         testing::Values(EqualityCase{"same", "sk-123", "sk-123", true},
                                         EqualityCase{"last_byte_differs", "sk-123", "sk-124", false},
                                         EqualityCase{"first_byte_differs", "ak-123", "sk-123", false},
                                         EqualityCase{"prefix", "sk-12", "sk-123", false},
                                         EqualityCase{"both_empty", "", "", true},
                                         EqualityCase{"one_empty", "", "x", false},
                                         EqualityCase{"embedded_nul", "a\0b"s, "a\0c"s, false}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
