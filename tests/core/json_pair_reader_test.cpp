#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro {
namespace {

struct PairCase {
    std::string_view label;
    std::string_view text;
    std::string_view error;  // empty: read as ("m", 0.5)
};

void PrintTo(PairCase const& c, std::ostream* out) { *out << c.label; }

class PairReaderTest : public testing::TestWithParam<PairCase> {};

TEST_P(PairReaderTest, ReadsTwoElementArraysOnly) {
    auto const& c = GetParam();
    auto read = read_text<std::vector<std::pair<std::string, double>>>(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ((*read)[0], (std::pair<std::string, double>{"m", 0.5}));
        return;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairReaderTest,
    testing::Values(
        PairCase{"pair", R"([["m", 0.5]])", ""},
        PairCase{"empty", R"([[]])", "invalid length 0, expected a tuple of size 2 at line 1 column 3"},
        PairCase{"one", R"([["m"]])", "invalid length 1, expected a tuple of size 2 at line 1 column 6"},
        PairCase{"three", R"([["m", 0.5, 1]])",
                 "invalid length 3, expected fewer elements in array at line 1 column 14"},
        PairCase{"first_wrong", R"([[1, 0.5]])", "invalid type: integer `1`, expected a string at line 1 column 3"},
        PairCase{"second_wrong", R"([["m", "x"]])", "invalid type: string \"x\", expected f64 at line 1 column 10"},
        PairCase{"not_array", R"(["m"])", "invalid type: string \"m\", expected a tuple of size 2 at line 1 column 4"},
        PairCase{"null", R"([null])", "invalid type: null, expected a tuple of size 2 at line 1 column 5"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PairReader, ReadsFromAValueWithIntegersAsNumbers) {
    auto read = read_value<std::pair<std::string, double>>(nlohmann::json::parse(R"(["a", 1])"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->first, "a");
    EXPECT_EQ(read->second, 1.0);
}

}  // namespace
}  // namespace tavro
