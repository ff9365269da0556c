#include "app/validation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

struct IdentityCase {
    std::string name;
    std::string suffix;
    bool validation;
};

class ValidationIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(ValidationIdentity, IsToldFromTheSuffixOfTheApplicationIdentifier) {
    auto const identifier = std::string(kAppIdentifier) + GetParam().suffix;
    EXPECT_EQ(is_validation_identifier(identifier), GetParam().validation);
}

INSTANTIATE_TEST_SUITE_P(
    Suffixes, ValidationIdentity,
    testing::Values(IdentityCase{"Plain", ".validation", true}, IdentityCase{"Slot", ".validation.slot7", true},
                    IdentityCase{"SlotWithLeadingZeros", ".validation.slot0042", true},
                    IdentityCase{"NormalIdentifier", "", false}, IdentityCase{"EmptySlot", ".validation.slot", false},
                    IdentityCase{"SlotThenLetter", ".validation.slot7a", false},
                    IdentityCase{"NegativeSlot", ".validation.slot-1", false},
                    IdentityCase{"OtherCase", ".Validation", false}, IdentityCase{"TrailingDot", ".validation.", false},
                    IdentityCase{"LongerWord", ".validations", false}),
    [](auto const& info) { return info.param.name; });

TEST(ValidationIdentity, NeedsTheApplicationIdentifierInFront) {
    EXPECT_FALSE(is_validation_identifier("com.example.other.validation"));
    EXPECT_FALSE(is_validation_identifier(".validation"));
}

}  // namespace
}  // namespace tavro
