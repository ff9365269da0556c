/*
 * Pins the exact text the JSON writer produces in its compact, pretty and canonical forms. Single
 * tests cover key order and layout, while a table-driven suite sends one value per row through
 * write_json and compares the result byte for byte. A last test runs the other way round: it
 * parses a text with parse_strict and expects the writer to give it back unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/json.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tavro::JsonLayout;

TEST(JsonWriter, KeepsDeclaredOrderForOrderedValues) {
    ordered_json record;
    record["ts"] = "2024-01-01T00:00:00Z";
    record["profileId"] = "p";
    record["event"] = "e";
    record["detail"] = nullptr;
    EXPECT_EQ(tavro::write_json(record), R"({"ts":"2024-01-01T00:00:00Z","profileId":"p","event":"e","detail":null})");
}

// Plain json keeps object keys in a map sorted by byte value, so "B" (0x42) comes before "a"
// (0x61) although it was given last.
TEST(JsonWriter, SortsKeysOfPlainValues) {
    json value = json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}, "B": 0})");
    EXPECT_EQ(tavro::write_json(value), R"({"B":0,"a":{"c":3,"d":2},"b":1})");
}

TEST(JsonWriter, CanonicalTextSortsOrderedValuesAtEveryDepth) {
    // The unsorted object sits inside an array, so a sort that handled just the outer object would
    // leave z before a. The key "_" (0x5F) sorts ahead of the lower-case letters.
    ordered_json value = ordered_json::parse(R"({"skillSlug": "s", "argv": [{"z": 1, "a": 2}], "_": {}})");
    EXPECT_EQ(tavro::write_canonical(value), R"({"_":{},"argv":[{"a":2,"z":1}],"skillSlug":"s"})");
    // Conversion to plain json sorts the keys by itself; equal text shows that the canonical form
    // does not depend on which type held the value.
    EXPECT_EQ(tavro::write_canonical(json(value)), tavro::write_canonical(value));
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndKeepsEmptyContainersShort) {
    ordered_json value = ordered_json::parse(R"({"version": 1, "files": {"SKILL.md": "abc"}, "list": [], "map": {}})");
    EXPECT_EQ(tavro::write_json(value, JsonLayout::Pretty),
              "{\n"
              "  \"version\": 1,\n"
              "  \"files\": {\n"
              "    \"SKILL.md\": \"abc\"\n"
              "  },\n"
              "  \"list\": [],\n"
              "  \"map\": {}\n"
              "}");
}

// The label becomes the end of the test name, so it must be unique within its suite and use
// letters, digits and underscores.
struct WriteCase {
    std::string_view label;
    json value;
    std::string_view expected;
};

class JsonWriteValueTest : public testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriteValueTest, WritesCompactText) { EXPECT_EQ(tavro::write_json(GetParam().value), GetParam().expected); }

// The cut-off pair E2 82 yields a single U+FFFD (EF BF BD), but C0 AF yields two, one per byte.
// The literals break before b because a hex escape would otherwise take it in as another digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonWriteValueTest,
    testing::Values(WriteCase{"quote_and_backslash", json("a\"b\\c"), R"("a\"b\\c")"},
                    WriteCase{"short_escapes", json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
                    WriteCase{"other_controls_lower_hex", json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
                    WriteCase{"slash_and_unicode_raw", json("/\xC3\xA9\xF0\x9F\x98\x80\x7F"),
                              "\"/\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
                    WriteCase{"invalid_utf8_replaced",
                              json("a\xFF"
                                   "b\xE2\x82"),
                              "\"a\xEF\xBF\xBD"
                              "b\xEF\xBF\xBD\""},
                    WriteCase{"overlong_replaced_per_byte", json("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](auto const& info) { return std::string(info.param.label); });

// The switch to an exponent falls between 1e15 and 1e16 at the large end. JSON has no spelling for
// NaN or infinity, so both become null.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonWriteValueTest,
    testing::Values(WriteCase{"unsigned", json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
                    WriteCase{"signed", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
                    WriteCase{"whole_float", json(1.0), "1.0"}, WriteCase{"tenth", json(0.1), "0.1"},
                    WriteCase{"fraction", json(123.456), "123.456"},
                    WriteCase{"sixteen_digits_fixed", json(1e15), "1000000000000000.0"},
                    WriteCase{"large_exponent", json(1e16), "1e16"}, WriteCase{"large_mixed", json(1.5e300), "1.5e300"},
                    WriteCase{"small_fixed", json(0.0001), "0.0001"},
                    WriteCase{"small_exponent", json(1.5e-7), "1.5e-7"}, WriteCase{"negative_zero", json(-0.0), "-0.0"},
                    WriteCase{"nan_is_null", json(std::nan("")), "null"},
                    WriteCase{"infinity_is_null", json(std::numeric_limits<double>::infinity()), "null"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(JsonWriter, CompactTextOfAParsedTextRoundTrips) {
    std::string const text = R"({"a":[1,-2,1.5,true,null,"x\n"],"b":{"c":1e-7,"d":18446744073709551615}})";
    auto document = tavro::parse_strict(text);
    // Has to stop the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(tavro::write_json(document->root()), text);
}

}  // namespace
