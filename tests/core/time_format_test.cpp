/*
 * Pins down how instants become RFC 3339 text and back, both in whole milliseconds and in seconds
 * with nanoseconds. One table sends the same row through the formatter and the parser, so its
 * texts must be exactly what the formatter writes. Two more tables feed the parser alone: one
 * holds looser spellings that it accepts, the other refused input with the message expected for
 * it. The last test closes the loop on the current time, whose text can't be known in advance.
 */
#include <gtest/gtest.h>

#include "core/time_format.hpp"

namespace {

using tavro::SubSecond;

// `label` becomes part of the test's name, so it must be unique within its suite and hold just
// letters, digits and underscores.
struct RoundTrip {
    std::string_view label;
    std::int64_t ms;
    std::string_view text;
};

class Rfc3339RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(Rfc3339RoundTripTest, FormatsAndReadsBack) {
    auto const& c = GetParam();
    EXPECT_EQ(tavro::format_rfc3339_ms(c.ms), c.text);
    auto parsed = tavro::parse_rfc3339_ms(c.text);
    // Reading `*parsed` from a failed result is undefined, so a failure has to stop the test here.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.ms);
}

// -1 ms must round down to second -1 with 999 ms left over, which is 23:59:59.999 of the day
// before; rounding towards zero would leave a negative fraction. The year 2000 is divisible by
// 400, so it keeps its 29 February.
INSTANTIATE_TEST_SUITE_P(Instants, Rfc3339RoundTripTest,
                         testing::Values(RoundTrip{"epoch", 0, "1970-01-01T00:00:00Z"},
                                         RoundTrip{"millis", 1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
                                         RoundTrip{"trailing_zeros_dropped", 1'700'000'000'120,
                                                   "2023-11-14T22:13:20.12Z"},
                                         RoundTrip{"before_epoch", -1, "1969-12-31T23:59:59.999Z"},
                                         RoundTrip{"leap_day", 951'782'400'000, "2000-02-29T00:00:00Z"},
                                         RoundTrip{"year_9999", 253'402'300'799'000, "9999-12-31T23:59:59Z"}),
                         [](auto const& info) { return std::string(info.param.label); });

// 120 ms tells the modes apart: no fraction, a fixed `.120`, or `.12` with the trailing zero
// dropped, which is also what the offset form gives when no mode is passed.
TEST(Rfc3339, FormatsTheFractionAsAsked) {
    auto const time = tavro::UnixTime::from_ms(1'700'000'000'120);
    EXPECT_EQ(tavro::format_rfc3339(time, SubSecond::None), "2023-11-14T22:13:20Z");
    EXPECT_EQ(tavro::format_rfc3339(time, SubSecond::Millis), "2023-11-14T22:13:20.120Z");
    EXPECT_EQ(tavro::format_rfc3339(tavro::UnixTime{0, 1}, SubSecond::Trimmed), "1970-01-01T00:00:00.000000001Z");
    // The offset is in minutes and moves the printed clock, not the instant: 22:13:20 plus 330
    // minutes is 03:43:20 on the next day.
    EXPECT_EQ(tavro::format_rfc3339_offset(time, 330), "2023-11-15T03:43:20.12+05:30");
    EXPECT_EQ(tavro::format_rfc3339_offset(time, -480, SubSecond::None), "2023-11-14T14:13:20-08:00");
}

struct ParseCase {
    std::string_view label;
    std::string_view text;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};

class Rfc3339ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339ParseTest, ReadsTheInstant) {
    auto parsed = tavro::parse_rfc3339(GetParam().text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->seconds, GetParam().seconds);
    EXPECT_EQ(parsed->nanoseconds, GetParam().nanoseconds);
}

// The offset is taken away to reach UTC: 23:13:20.5+01:00 is 22:13:20.5Z. A tenth fraction digit
// is cut, not rounded, or the result would end in 790. Second 60 runs on into the next minute, so
// the leap second equals 2017-01-01T00:00:00Z. Midnight at the start of year 0 with -00:01 is 60
// seconds after the first instant, hence still in range.
INSTANTIATE_TEST_SUITE_P(
    Forms, Rfc3339ParseTest,
    testing::Values(ParseCase{"positive_offset", "2023-11-14T23:13:20.5+01:00", 1'700'000'000, 500'000'000},
                    ParseCase{"negative_offset", "2023-11-14T14:13:20-08:00", 1'700'000'000, 0},
                    ParseCase{"lower_case_separators", "2023-11-14t22:13:20z", 1'700'000'000, 0},
                    ParseCase{"space_separator", "2023-11-14 22:13:20Z", 1'700'000'000, 0},
                    ParseCase{"nanoseconds", "2023-11-14T22:13:20.123456789Z", 1'700'000'000, 123'456'789},
                    ParseCase{"digits_beyond_nine_dropped", "2023-11-14T22:13:20.1234567899Z", 1'700'000'000,
                              123'456'789},
                    ParseCase{"leap_second", "2016-12-31T23:59:60Z", 1'483'228'800, 0},
                    ParseCase{"first_instant", "0000-01-01T00:00:00Z", -62'167'219'200, 0},
                    ParseCase{"offset_into_year_zero", "0000-01-01T00:00:00-00:01", -62'167'219'140, 0},
                    ParseCase{"last_instant", "9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999}),
    [](auto const& info) { return std::string(info.param.label); });

struct RejectCase {
    std::string_view label;
    std::string_view text;
    std::string_view expected;
};

class Rfc3339RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(Rfc3339RejectTest, SaysWhy) {
    auto parsed = tavro::parse_rfc3339(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, GetParam().expected);
}

// The range rule looks at the instant in UTC, not at the fields as written: 23:30:00-00:30 on the
// last day is midnight of year 10000, although each field is valid by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339RejectTest,
    testing::Values(RejectCase{"empty", "", "premature end of input"},
                    RejectCase{"no_zone", "2023-11-14T22:13:20", "premature end of input"},
                    RejectCase{"date_only", "2023-11-14", "premature end of input"},
                    RejectCase{"slashes", "2023/11/14T22:13:20Z", "input contains invalid characters"},
                    RejectCase{"offset_without_colon", "2023-11-14T22:13:20+0100", "input contains invalid characters"},
                    RejectCase{"empty_fraction", "2023-11-14T22:13:20.Z", "input contains invalid characters"},
                    RejectCase{"trailing", "2023-11-14T22:13:20Zx", "trailing input"},
                    RejectCase{"month_13", "2023-13-01T00:00:00Z", "input is out of range"},
                    RejectCase{"february_29_of_common_year", "2023-02-29T00:00:00Z", "input is out of range"},
                    RejectCase{"hour_24", "2023-11-14T24:00:00Z", "input is out of range"},
                    // Instants that would need a five-digit or negative UTC year to be written back.
                    RejectCase{"leap_second_past_year_9999", "9999-12-31T23:59:60Z", "input is out of range"},
                    RejectCase{"offset_before_year_zero", "0000-01-01T00:00:00+00:01", "input is out of range"},
                    RejectCase{"offset_past_year_9999", "9999-12-31T23:30:00-00:30", "input is out of range"}),
    [](auto const& info) { return std::string(info.param.label); });

// The bound is the 2023 instant used above, so the machine's clock must be set later than that.
TEST(Rfc3339, NowReadsBack) {
    auto parsed = tavro::parse_rfc3339(tavro::now_rfc3339());
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_GT(parsed->seconds, 1'700'000'000);
}

}  // namespace
