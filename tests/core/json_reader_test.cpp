#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

#include "core/json.hpp"

namespace {

enum class Mode { ReadOnly, WorkspaceWrite, FullAccess };
enum class Side { Left, Right };

struct Endpoint {
    std::string name;
    std::uint16_t port = 0;
};

// The example record: a few lines per record, no TRY per field.
struct Example {
    std::string id;
    std::optional<std::uint32_t> count;
    Mode mode = Mode::ReadOnly;
    std::vector<Endpoint> endpoints;
    std::map<std::string, std::string> labels;
    std::optional<Side> side;
};

struct StrictPoint {
    std::int32_t x = 0;
};

}  // namespace

template <>
struct tavro::JsonEnum<Mode> {
    static constexpr std::array<std::pair<Mode, std::string_view>, 3> kTags{
        {{Mode::ReadOnly, "read-only"}, {Mode::WorkspaceWrite, "workspace-write"}, {Mode::FullAccess, "full-access"}}};
};
template <>
struct tavro::JsonEnum<Side> {
    static constexpr std::array<std::pair<Side, std::string_view>, 2> kTags{
        {{Side::Left, "left"}, {Side::Right, "right"}}};
};

template <>
struct tavro::JsonRead<Endpoint> {
    static Result<Endpoint> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Endpoint");
        Endpoint endpoint{.name = object.required<std::string>("name"), .port = object.required<std::uint16_t>("port")};
        return object.finish(std::move(endpoint));
    }
};

template <>
struct tavro::JsonRead<Example> {
    static Result<Example> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Example");
        Example example{.id = object.required<std::string>("id"),
                        .count = object.optional<std::uint32_t>("count"),
                        .mode = object.required<Mode>("mode"),
                        .endpoints = object.optional_or<std::vector<Endpoint>>("endpoints", {}),
                        .labels = object.optional_or<std::map<std::string, std::string>>("labels", {}),
                        .side = object.optional<Side>("side")};
        return object.finish(std::move(example));
    }
};

template <>
struct tavro::JsonRead<StrictPoint> {
    static Result<StrictPoint> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct StrictPoint", UnknownKeys::Deny);
        StrictPoint point{.x = object.required<std::int32_t>("x")};
        return object.finish(point);
    }
};

namespace {

using tavro::read_text;
using tavro::read_value;

// "ok" or the error message.
template <class T>
std::string reader_outcome(tavro::Result<T> const& result) {
    return result ? "ok" : result.error().message;
}

// Reads `text` as T either as a whole text (positions, duplicates) or as a value parsed beforehand.
enum class Source { Text, Value };
template <class T>
std::string read_as(std::string_view text, Source source) {
    if (source == Source::Text) return reader_outcome(read_text<T>(text));
    auto document = tavro::parse_strict(text);
    if (!document) return "parse failed: " + document.error().message;
    return reader_outcome(read_value<T>(document->root()));
}

struct MessageCase {
    std::string_view label;
    std::string_view input;
    std::function<std::string(std::string_view)> read;
    std::string_view expected;
};

template <class T>
std::function<std::string(std::string_view)> as_value() {
    return [](std::string_view text) { return read_as<T>(text, Source::Value); };
}
template <class T>
std::function<std::string(std::string_view)> as_text() {
    return [](std::string_view text) { return read_as<T>(text, Source::Text); };
}

class JsonReaderMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(JsonReaderMessageTest, GivesTheExpectedText) {
    auto const& c = GetParam();
    EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Integers, JsonReaderMessageTest,
    testing::Values(
        MessageCase{"u16_too_large", "70000", as_value<std::uint16_t>(),
                    "invalid value: integer `70000`, expected u16"},
        MessageCase{"u16_fraction", "1.5", as_value<std::uint16_t>(),
                    "invalid type: floating point `1.5`, expected u16"},
        MessageCase{"u16_whole_float", "8.0", as_value<std::uint16_t>(),
                    "invalid type: floating point `8.0`, expected u16"},
        MessageCase{"u16_string", "\"70000\"", as_value<std::uint16_t>(),
                    "invalid type: string \"70000\", expected u16"},
        MessageCase{"u16_max", "65535", as_value<std::uint16_t>(), "ok"},
        MessageCase{"u32_negative", "-1", as_value<std::uint32_t>(), "invalid value: integer `-1`, expected u32"},
        MessageCase{"u8_too_large", "256", as_value<std::uint8_t>(), "invalid value: integer `256`, expected u8"},
        MessageCase{"i8_min", "-128", as_value<std::int8_t>(), "ok"},
        MessageCase{"i8_below_min", "-129", as_value<std::int8_t>(), "invalid value: integer `-129`, expected i8"},
        MessageCase{"i32_null", "null", as_value<std::int32_t>(), "invalid type: null, expected i32"},
        MessageCase{"i64_above_max", "9223372036854775808", as_value<std::int64_t>(),
                    "invalid value: integer `9223372036854775808`, expected i64"},
        MessageCase{"u64_max", "18446744073709551615", as_value<std::uint64_t>(), "ok"},
        MessageCase{"u64_beyond_64_bits_is_a_float", "18446744073709551616", as_value<std::uint64_t>(),
                    "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        MessageCase{"f64_string", "\"5\"", as_value<double>(), "invalid type: string \"5\", expected f64"},
        MessageCase{"f64_integer", "5", as_value<double>(), "ok"}),
    [](auto const& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Types, JsonReaderMessageTest,
    testing::Values(
        MessageCase{"string_null", "null", as_value<std::string>(), "invalid type: null, expected a string"},
        MessageCase{"string_escaped_in_message", R"("a\"b\n")", as_value<bool>(),
                    R"(invalid type: string "a\"b\n", expected a boolean)"},
        MessageCase{"bool_integer", "5", as_value<bool>(), "invalid type: integer `5`, expected a boolean"},
        MessageCase{"bool_negative_integer", "-5", as_value<bool>(), "invalid type: integer `-5`, expected a boolean"},
        MessageCase{"string_bool", "true", as_value<std::string>(), "invalid type: boolean `true`, expected a string"},
        MessageCase{"sequence_map", "{}", as_value<std::vector<int>>(), "invalid type: map, expected a sequence"},
        MessageCase{"map_sequence", "[]", as_value<std::map<std::string, int>>(),
                    "invalid type: sequence, expected a map"},
        MessageCase{"record_string", "\"x\"", as_value<Example>(),
                    "invalid type: string \"x\", expected struct Example"},
        MessageCase{"large_float_shown_like_rust", "1e20", as_value<std::string>(),
                    "invalid type: floating point `1e20`, expected a string"},
        MessageCase{"small_float_shown_like_rust", "0.0000001", as_value<std::string>(),
                    "invalid type: floating point `1e-7`, expected a string"},
        MessageCase{"any_json_takes_null", "null", as_value<nlohmann::json>(), "ok"},
        MessageCase{"optional_takes_null", "null", as_value<std::optional<std::string>>(), "ok"},
        MessageCase{"optional_checks_present_value", "5", as_value<std::optional<std::string>>(),
                    "invalid type: integer `5`, expected a string"}),
    [](auto const& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Enums, JsonReaderMessageTest,
    testing::Values(MessageCase{"tag", "\"workspace-write\"", as_value<Mode>(), "ok"},
                    MessageCase{
                        "unknown_tag_three_names", "\"Read-Only\"", as_value<Mode>(),
                        "unknown variant `Read-Only`, expected one of `read-only`, `workspace-write`, `full-access`"},
                    MessageCase{"unknown_tag_two_names", "\"up\"", as_value<Side>(),
                                "unknown variant `up`, expected `left` or `right`"},
                    MessageCase{"one_member_object", R"({"left": null})", as_value<Side>(), "ok"},
                    MessageCase{"one_member_object_with_data", R"({"left": 1})", as_value<Side>(),
                                "invalid type: integer `1`, expected unit"},
                    MessageCase{"object_with_two_members", R"({"left": null, "right": null})", as_value<Side>(),
                                "invalid value: map, expected map with a single key"},
                    MessageCase{"number", "1", as_value<Side>(), "invalid type: integer `1`, expected string or map"}),
    [](auto const& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Records, JsonReaderMessageTest,
    testing::Values(
        MessageCase{"missing_field", R"({"mode": "read-only"})", as_value<Example>(), "missing field `id`"},
        MessageCase{"missing_field_named_in_declaration_order", R"({})", as_value<Example>(), "missing field `id`"},
        MessageCase{"required_null_is_a_type_error", R"({"id": null, "mode": "read-only"})", as_value<Example>(),
                    "invalid type: null, expected a string"},
        MessageCase{"type_error_wins_over_missing_field", R"({"count": "x"})", as_value<Example>(),
                    "invalid type: string \"x\", expected u32"},
        MessageCase{"nested_record_field",
                    R"({"id": "a", "mode": "read-only", "endpoints": [{"name": "n", "port": 70000}]})",
                    as_value<Example>(), "invalid value: integer `70000`, expected u16"},
        MessageCase{"nested_enum", R"({"id": "a", "mode": "all"})", as_value<Example>(),
                    "unknown variant `all`, expected one of `read-only`, `workspace-write`, `full-access`"},
        MessageCase{"unknown_keys_ignored", R"({"id": "a", "mode": "read-only", "extra": [1, 2]})", as_value<Example>(),
                    "ok"},
        MessageCase{"deny_unknown_keys", R"({"x": 1, "y": 2})", as_value<StrictPoint>(),
                    "unknown field `y`, expected `x`"},
        MessageCase{"deny_unknown_keys_still_reports_missing", R"({})", as_value<StrictPoint>(), "missing field `x`"},
        MessageCase{"array_form", R"(["n", 8787])", as_value<Endpoint>(), "ok"},
        MessageCase{"array_form_optional_fields_past_the_end", R"(["a", null, "read-only"])", as_value<Example>(),
                    "ok"},
        MessageCase{"array_form_too_short", R"(["n"])", as_value<Endpoint>(),
                    "invalid length 1, expected struct Endpoint with 2 elements"},
        MessageCase{"array_form_too_long", R"(["n", 1, 2])", as_value<Endpoint>(),
                    "invalid length 3, expected fewer elements in array"},
        MessageCase{"array_form_wrong_type_by_position", R"(["n", "x"])", as_value<Endpoint>(),
                    "invalid type: string \"x\", expected u16"}),
    [](auto const& info) { return std::string(info.param.label); });

// Reads of whole texts: the position is where the fault was met (line from 1, column in bytes).
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReaderMessageTest,
    testing::Values(
        MessageCase{"duplicate_field", R"({"id":"a","id":"b","mode":"read-only"})", as_text<Example>(),
                    "duplicate field `id` at line 1 column 14"},
        MessageCase{"duplicate_field_with_equal_values", R"({"id":"a","mode":"read-only","mode":"read-only"})",
                    as_text<Example>(), "duplicate field `mode` at line 1 column 35"},
        MessageCase{"duplicate_unknown_key_ignored", R"({"id":"a","x":1,"x":2,"mode":"read-only"})", as_text<Example>(),
                    "ok"},
        MessageCase{"duplicate_in_free_map_ignored", R"({"id":"a","mode":"read-only","labels":{"k":"1","k":"2"}})",
                    as_text<Example>(), "ok"},
        MessageCase{"duplicate_in_nested_record",
                    R"({"id":"a","mode":"read-only","endpoints":[{"name":"n","name":"m"}]})", as_text<Example>(),
                    "duplicate field `name` at line 1 column 60"},
        MessageCase{"duplicate_not_seen_in_value_reads", R"({"id":"a","id":"b","mode":"read-only"})",
                    as_value<Example>(), "ok"},
        MessageCase{"missing_field_after_the_object", R"({"mode":"read-only"})", as_text<Example>(),
                    "missing field `id` at line 1 column 20"},
        MessageCase{"type_error_after_the_value", "{\n  \"id\": \"a\",\n  \"count\": 1.5\n}", as_text<Example>(),
                    "invalid type: floating point `1.5`, expected u32 at line 3 column 14"},
        MessageCase{"nested_error_after_the_value",
                    R"({"id":"a","mode":"read-only","endpoints":[{"name":"n","port":1},{"name":"m","port":70000}]})",
                    as_text<Example>(), "invalid value: integer `70000`, expected u16 at line 1 column 88"},
        MessageCase{"unknown_variant", R"({"id":"a","mode":"bad"})", as_text<Example>(),
                    "unknown variant `bad`, expected one of `read-only`, `workspace-write`, `full-access` at line 1 "
                    "column 22"},
        MessageCase{"record_error_wins_over_trailing_characters", R"({"mode":"read-only"} x)", as_text<Example>(),
                    "missing field `id` at line 1 column 20"},
        MessageCase{"trailing_characters", R"({"id":"a","mode":"read-only"} x)", as_text<Example>(),
                    "trailing characters at line 1 column 31"},
        MessageCase{"trailing_white_space_is_fine", "{\"id\":\"a\",\"mode\":\"read-only\"}\n\t ", as_text<Example>(),
                    "ok"},
        MessageCase{"array_form_error_after_the_element", R"({"id":"a","mode":"read-only","endpoints":[["n",70000]]})",
                    as_text<Example>(), "invalid value: integer `70000`, expected u16 at line 1 column 52"},
        MessageCase{"syntax_error_on_a_later_line", "{\n  \"id\": \"a\",\n  \"mode\" \"read-only\"\n}",
                    as_text<Example>(), "expected `:` at line 3 column 10"}),
    [](auto const& info) { return std::string(info.param.label); });

struct SyntaxCase {
    std::string_view label;
    std::string input;
    std::string expected;
};

class JsonSyntaxTest : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxTest, RejectsWithPosition) {
    auto const& c = GetParam();
    auto result = tavro::parse_strict(c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().kind, tavro::ErrorKind::InvalidInput);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntaxTest,
    testing::Values(
        SyntaxCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"white_space_only", "  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"trailing_value", "{} {}", "trailing characters at line 1 column 4"},
        SyntaxCase{"trailing_comma_in_list", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"trailing_comma_in_object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"missing_member_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"key_not_a_string", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"unclosed_list", "[1,\n2", "EOF while parsing a list at line 2 column 1"},
        SyntaxCase{"unclosed_object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"unclosed_string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"leading_zero", "[01]", "invalid number at line 1 column 3"},
        SyntaxCase{"bare_minus", "-x", "invalid number at line 1 column 2"},
        SyntaxCase{"number_too_large", "1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"bad_literal", "trux", "expected ident at line 1 column 4"},
        SyntaxCase{"cut_literal", "tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"single_quotes", "'a'", "expected value at line 1 column 1"},
        SyntaxCase{"bad_escape", R"("\q")", "invalid escape at line 1 column 3"},
        SyntaxCase{"lone_surrogate", R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"raw_control_character", "\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"invalid_utf8", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"nesting_128_deep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(JsonParser, Accepts127LevelsOfNesting) {
    auto result = tavro::parse_strict(std::string(127, '[') + std::string(127, ']'));
    EXPECT_TRUE(result) << result.error().message;
}

TEST(JsonParser, KeepsTheThreeNumberKindsApart) {
    auto document = tavro::parse_strict(R"([5, -5, 1.5, -0, 18446744073709551616, 1e-400])");
    ASSERT_TRUE(document) << document.error().message;
    auto const& items = document->root();
    EXPECT_TRUE(items[0].is_number_unsigned());
    EXPECT_TRUE(items[1].is_number_integer() && !items[1].is_number_unsigned());
    EXPECT_TRUE(items[2].is_number_float());
    EXPECT_TRUE(items[3].is_number_float() && std::signbit(items[3].get<double>()));  // -0 keeps its sign
    EXPECT_TRUE(items[4].is_number_float());
    EXPECT_EQ(items[5].get<double>(), 0.0);  // underflow reads as zero
}

TEST(JsonParser, DecodesEscapesAndSurrogatePairs) {
    auto document = tavro::parse_strict(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->root().get<std::string>(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParser, KeepsTheLaterValueOfARepeatedKeyAndNotesIt) {
    auto document = tavro::parse_strict(R"({"k": 1, "inner": {"k": 2, "k": 3}})");
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->root()["inner"]["k"], 3);
    ASSERT_EQ(document->duplicate_keys().size(), 1u);
    EXPECT_EQ(document->duplicate_keys()[0].key, "k");
}

TEST(JsonReader, ReadsAWholeRecord) {
    auto example = read_text<Example>(R"({
        "id": "job-1", "count": 3, "mode": "full-access", "side": {"right": null},
        "endpoints": [{"name": "a", "port": 8787}, {"name": "b", "port": 0}],
        "labels": {"z": "last", "a": "first"}, "ignored": true
    })");
    ASSERT_TRUE(example) << example.error().message;
    EXPECT_EQ(example->id, "job-1");
    EXPECT_EQ(example->count, 3u);
    EXPECT_EQ(example->mode, Mode::FullAccess);
    EXPECT_EQ(example->side, Side::Right);
    ASSERT_EQ(example->endpoints.size(), 2u);
    EXPECT_EQ(example->endpoints[0].name, "a");
    EXPECT_EQ(example->endpoints[0].port, 8787);
    EXPECT_EQ(example->labels, (std::map<std::string, std::string>{{"a", "first"}, {"z", "last"}}));
}

TEST(JsonReader, TreatsAbsentAndNullOptionalFieldsAlike) {
    auto absent = read_text<Example>(R"({"id": "a", "mode": "read-only"})");
    auto null = read_text<Example>(R"({"id": "a", "mode": "read-only", "count": null, "side": null})");
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(absent->count, std::nullopt);
    EXPECT_EQ(null->count, std::nullopt);
    EXPECT_EQ(null->side, std::nullopt);
}

TEST(JsonReader, FreeMapKeepsTheLaterValueOfARepeatedKey) {
    auto example = read_text<Example>(R"({"id":"a","mode":"read-only","labels":{"k":"1","k":"2"}})");
    ASSERT_TRUE(example) << example.error().message;
    EXPECT_EQ(example->labels.at("k"), "2");
}

TEST(JsonReader, NamesEnumTags) {
    static_assert(tavro::json_tag(Mode::WorkspaceWrite) == "workspace-write");
    EXPECT_EQ(tavro::json_tag(Side::Left), "left");
}

}  // namespace
