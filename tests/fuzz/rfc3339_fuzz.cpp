// The RFC 3339 parser on arbitrary text: it takes exactly the stamps a plain reference reader of the
// grammar takes (fields checked, days counted by the civil-date formula, the offset subtracted), at
// the same instant; a refusal is one of its four texts. An accepted stamp formats back to a text that
// reads as the same instant, in UTC and with any offset (a "-00:mm" one included), and the
// millisecond reader agrees.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/time_format.hpp"
#include "fuzz_check.hpp"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known era formula).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its year and shifts no later month.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is lowered by 399 first to round down:
    // 0000-01-01 becomes year -1, era -1, with 399 left as the year of the era.
    std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
    auto const of_era = static_cast<unsigned>(year - era * 400);
    // March is month 0 here, and 153 days per five months gives the uneven month lengths. For
    // 1970-01-01, of_year is 306 and of_cycle 135080; with 4 eras of 146097 days that makes
    // 719468, which the last line takes back to 0.
    unsigned const of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned const of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + static_cast<std::int64_t>(of_cycle) - 719468;
}

// The month must already be 1 to 12, since it indexes the table.
unsigned days_in_month(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A cursor over the text. A failed digits() may leave it partway through a field, so the caller
// gives up at once; a failed take() doesn't move it, so optional parts can be tried.
struct Reader {
    std::string_view text;
    std::size_t at = 0;
    std::optional<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
            value = value * 10 + (text[at] - '0');
        }
        return value;
    }
    bool take(std::string_view any) {
        if (at >= text.size() || any.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    }
};

std::optional<tavro::UnixTime> reference(std::string_view text) {
    Reader in{text};
    auto const year = in.digits(4);
    if (!year || !in.take("-")) return std::nullopt;
    auto const month = in.digits(2);
    if (!month || !in.take("-")) return std::nullopt;
    auto const day = in.digits(2);
    if (!day || !in.take("Tt ")) return std::nullopt;
    auto const hour = in.digits(2);
    if (!hour || !in.take(":")) return std::nullopt;
    auto const minute = in.digits(2);
    if (!minute || !in.take(":")) return std::nullopt;
    auto const second = in.digits(2);
    if (!second) return std::nullopt;
    std::uint32_t nanoseconds = 0;
    if (in.take(".")) {
        int count = 0;
        std::uint32_t scale = 100'000'000;
        // Digits after the ninth are consumed but dropped, not rounded: ".5" is 500000000 ns, and
        // a tenth digit changes nothing.
        while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') {
            if (count < 9) nanoseconds += static_cast<std::uint32_t>(text[in.at] - '0') * scale;
            scale /= 10;
            ++count;
            ++in.at;
        }
        // A point needs at least one digit after it.
        if (count == 0) return std::nullopt;
    }
    int offset = 0;
    if (in.at < text.size() && (text[in.at] == '+' || text[in.at] == '-')) {
        bool const west = text[in.at] == '-';
        ++in.at;
        auto const hours = in.digits(2);
        if (!hours || !in.take(":")) return std::nullopt;
        auto const minutes = in.digits(2);
        if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        offset = (*hours * 60 + *minutes) * (west ? -1 : 1);
    } else if (!in.take("Zz")) {
        return std::nullopt;
    }
    if (in.at != text.size()) return std::nullopt;
    // The month is checked before days_in_month uses it. Second 60 is taken in any minute and
    // counts as second 0 of the next one.
    if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // Local time minus offset: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600.
    std::int64_t const seconds =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
        *minute * 60 + *second - std::int64_t{offset} * 60;
    // The range applies to the UTC instant, so valid fields can still be refused:
    // 0000-01-01T00:00:00+00:01 falls before year 0, and 9999-12-31T23:59:60Z reaches year 10000.
    if (seconds < days_from_civil(0, 1, 1) * 86400 || seconds >= days_from_civil(10000, 1, 1) * 86400)
        return std::nullopt;
    return tavro::UnixTime{seconds, nanoseconds};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const parsed = tavro::parse_rfc3339(text);
    auto const ms = tavro::parse_rfc3339_ms(text);
    FUZZ_CHECK(ms.has_value() == parsed.has_value(), text);
    auto const expected = reference(text);
    FUZZ_CHECK(parsed.has_value() == expected.has_value(), text);
    if (!parsed) {
        auto const& message = parsed.error().message;
        FUZZ_CHECK(parsed.error().kind == tavro::ErrorKind::InvalidInput, message);
        FUZZ_CHECK(message == "premature end of input" || message == "input contains invalid characters" ||
                       message == "trailing input" || message == "input is out of range",
                   message);
        return 0;
    }
    FUZZ_CHECK(*parsed == *expected, text);
    FUZZ_CHECK(parsed->nanoseconds < 1'000'000'000, text);
    FUZZ_CHECK(*ms == parsed->to_ms(), text);

    auto const written = tavro::format_rfc3339(*parsed);
    auto again = tavro::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(*again == *parsed, written);

    // Written with an offset, the wall time moves and the instant stays, when the wall year still
    // has four digits.
    static std::int64_t const first = days_from_civil(0, 1, 2) * 86400;
    // Each bound leaves a whole day to spare, more than the largest offset of 1439 minutes.
    static std::int64_t const last = days_from_civil(9999, 12, 31) * 86400;
    if (parsed->seconds >= first && parsed->seconds < last) {
        // The remainder, 0 to 2878, is made signed before the subtraction, giving -1439 to 1439.
        int const chosen = static_cast<int>(std::hash<std::string_view>{}(text) % 2879) - 1439;
        // Offsets -1 and -59 have a zero hour, so only the sign tells them from +00:01 and +00:59;
        // -60 and -61 lie just past that case, and 1439 either way is the 23:59 limit.
        for (int const offset : {chosen, -1, -59, -60, -61, 1, 0, 330, -1439, 1439}) {
            auto const shifted = tavro::format_rfc3339_offset(*parsed, offset);
            auto const read = tavro::parse_rfc3339(shifted);
            FUZZ_CHECK(read && *read == *parsed, shifted);
        }
    }

    // Only milliseconds are compared, as finer digits are not written.
    auto const millis = tavro::format_rfc3339(*parsed, tavro::SubSecond::Millis);
    auto const from_millis = tavro::parse_rfc3339_ms(millis);
    FUZZ_CHECK(from_millis.has_value() && *from_millis == *ms, millis);
    return 0;
}
