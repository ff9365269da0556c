/*
 * Checks making UUIDs from a name or at random, and reading them from text. Accepted spellings
 * must all come out as one lower-case hyphenated form, and refused ones must give an exact
 * message. The narrower check for the hyphenated form and the nil test are held against the same
 * kinds of text.
 */
#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace {

TEST(Uuid, NameBasedMatchesTheKnownDnsVector) {
    // A version 5 UUID depends on nothing but its namespace and name, so the text can be fixed.
    // The version is the first digit of the third group, 5 in `568b`; the variant sits in the top
    // bits of the fourth, where the 9 of `95e1` begins with binary 10.
    auto id = tavro::uuid_v5(tavro::kUuidNamespaceDns, "www.example.com");
    EXPECT_EQ(id.to_string(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    EXPECT_EQ(id.version(), 5);
    EXPECT_TRUE(id.is_rfc_variant());
}

TEST(Uuid, RandomHasVersionFourAndTheRfcVariant) {
    auto a = tavro::uuid_v4();
    auto b = tavro::uuid_v4();
    EXPECT_EQ(a.version(), 4);
    EXPECT_TRUE(a.is_rfc_variant());
    // Two random UUIDs differ in practice, since 122 of their bits are random; equal ones would
    // point to a generator that repeats itself.
    EXPECT_NE(a, b);
    EXPECT_TRUE(tavro::is_hyphenated_uuid(a.to_string()));
}

class UuidFormTest : public testing::TestWithParam<std::string_view> {};

TEST_P(UuidFormTest, ReadsEveryUsualFormToTheSameCanonicalText) {
    auto canonical = tavro::canonical_uuid(GetParam());
    ASSERT_TRUE(canonical) << canonical.error().message;
    EXPECT_EQ(*canonical, "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

INSTANTIATE_TEST_SUITE_P(Forms, UuidFormTest,
                         testing::Values("67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                         "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"));

struct UuidRejectCase {
    std::string_view label;
    std::string_view text;
    std::string_view expected;
};

class UuidRejectTest : public testing::TestWithParam<UuidRejectCase> {};

TEST_P(UuidRejectTest, SaysWhy) {
    auto result = tavro::parse_uuid(GetParam().text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, GetParam().expected);
    // The yes-or-no check must refuse whatever the parser refuses.
    EXPECT_FALSE(tavro::is_uuid(GetParam().text));
}

// Characters are counted from 1 in the messages but groups from 0, so `z` is at 36 and the last
// group is group 4. Text without hyphens is measured against the 32-digit form. In the last row
// the 32 digits are all there, yet the first group has 7 instead of 8, and that is reported first.
INSTANTIATE_TEST_SUITE_P(
    Cases, UuidRejectTest,
    testing::Values(
        UuidRejectCase{"empty", "", "invalid length: expected length 32 for simple format, found 0"},
        UuidRejectCase{"short", "abc", "invalid length: expected length 32 for simple format, found 3"},
        UuidRejectCase{
            "bad_character", "67e55044-10b1-426f-9247-bb680e5fe0cz",
            "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` "
            "at 36"},
        UuidRejectCase{"too_few_groups", "67e55044-10b1426f9247bb680e5fe0c8",
                       "invalid group count: expected 5, found 2"},
        UuidRejectCase{"group_too_long", "67e55044-10b1-426f-9247-bb680e5fe0c80",
                       "invalid group length in group 4: expected 12, found 13"},
        UuidRejectCase{
            "padded_with_space", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
            "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` "
            "at 1"},
        UuidRejectCase{"hyphens_misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8",
                       "invalid group length in group 0: expected 8, found 7"}),
    [](auto const& info) { return std::string(info.param.label); });

// Letter case doesn't matter here but the layout does: the plain and braced forms are refused,
// though `canonical_uuid` reads both.
TEST(Uuid, HyphenatedCheckRefusesOtherForms) {
    EXPECT_TRUE(tavro::is_hyphenated_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"));
    EXPECT_FALSE(tavro::is_hyphenated_uuid("67e5504410b1426f9247bb680e5fe0c8"));
    EXPECT_FALSE(tavro::is_hyphenated_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
}

TEST(Uuid, NilIsRecognised) {
    auto nil = tavro::parse_uuid("00000000-0000-0000-0000-000000000000");
    // Nil is a valid UUID, so it has to parse; callers that don't want it must ask `is_nil`.
    ASSERT_TRUE(nil);
    EXPECT_TRUE(nil->is_nil());
    EXPECT_FALSE(tavro::kUuidNamespaceDns.is_nil());
}

}  // namespace
