/*
 * Small helpers built on one validating function show how TRY and ASSIGN_OR_RETURN unwrap a Result
 * or return early with its error, and the tests read the outcome from the caller's side.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavro {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) return fail(ErrorKind::InvalidInput, "not positive");
    return value;
}

Result<int> doubled(int value) {
    // For 4 this yields 4 and the function returns 8; for -1 it returns here, with kind and
    // message unchanged.
    auto checked = TRY(parse_positive(value));
    return checked * 2;
}

Result<void> check_only(int value) {
    TRY(parse_positive(value));
    return {};
}

// A unique_ptr cannot be copied, so this compiles only if the Result can be built and returned by
// moving.
Result<std::unique_ptr<int>> boxed(int value) {
    ASSIGN_OR_RETURN(int checked, parse_positive(value));
    return std::make_unique<int>(checked);
}

TEST(Result, TryYieldsTheValueAndPropagatesTheError) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto failed = doubled(-1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "not positive");
    EXPECT_EQ(failed.error().kind, ErrorKind::InvalidInput);
}

TEST(Result, TryWorksOnVoidResults) {
    EXPECT_TRUE(check_only(1));
    EXPECT_FALSE(check_only(0));
}

TEST(Result, AssignOrReturnMovesMoveOnlyValues) {
    auto value = boxed(3);
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, 3);
    EXPECT_EQ(boxed(0).error().message, "not positive");
}

TEST(Result, FailWithCodeKeepsTheCode) {
    Result<int> failed = fail_with_code(ErrorKind::NotFound, "result_not_found", "No retained result");
    EXPECT_EQ(failed.error().code, "result_not_found");
    EXPECT_STREQ(error_kind_name(failed.error().kind), "not_found");
}

}  // namespace
}  // namespace tavro
