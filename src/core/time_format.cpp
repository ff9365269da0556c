/*
 * Converts between Unix time and RFC 3339 text in both directions. Formatting runs through
 * format_wall, which turns a count of wall-clock seconds into date and time digits; its callers
 * shift by the offset beforehand and append the zone afterwards. Parsing walks a Cursor over the
 * text once from left to right, then checks ranges and subtracts the offset to reach UTC. Both
 * directions rely on seconds being floored, so that nanoseconds count forward from the second even
 * before 1970.
 */
#include "core/time_format.hpp"

#include <chrono>
#include <cstdio>

namespace tavro {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Division rounding down, where plain C++ division rounds towards zero. The correction applies
// only with a remainder and differing signs: -1 / 1000 gives 0, less 1 is -1, while -1000 / 1000
// stays -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Pads with zeros to at least `width`; a longer number is written in full, not cut. The longest
// 64-bit value takes 20 characters with its sign, so with the widths used here the buffer holds it
// and the length from snprintf is the length written.
void append_digits(std::string& out, std::int64_t value, int width) {
    char buffer[24];
    int const n = std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    out.append(buffer, static_cast<std::size_t>(n));
}

std::string format_wall(std::int64_t wall_seconds, std::uint32_t nanoseconds, SubSecond sub_second) {
    using namespace std::chrono;
    // Flooring keeps second_of_day in 0..86399 for times before 1970 as well: -1 gives day -1 and
    // second 86399, which is 1969-12-31T23:59:59.
    std::int64_t const days = floor_div(wall_seconds, kSecondsPerDay);
    std::int64_t const second_of_day = wall_seconds - days * kSecondsPerDay;
    year_month_day const date{sys_days{std::chrono::days{days}}};
    std::string out;
    out.reserve(32);
    append_digits(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    append_digits(out, second_of_day / 3600, 2);
    out.push_back(':');
    append_digits(out, second_of_day / 60 % 60, 2);
    out.push_back(':');
    append_digits(out, second_of_day % 60, 2);
    // SubSecond::None, and Trimmed with zero nanoseconds, match neither branch and write no point
    // at all.
    if (sub_second == SubSecond::Millis) {
        out.push_back('.');
        append_digits(out, nanoseconds / 1'000'000, 3);
    } else if (sub_second == SubSecond::Trimmed && nanoseconds != 0) {
        // All nine digits are written first, so zeros after the point survive: 5'000 ns becomes
        // "000005000" and then "000005". The non-zero test above guarantees a digit that stops the
        // loop before the string runs empty.
        std::string fraction;
        append_digits(fraction, nanoseconds, 9);
        while (fraction.back() == '0')
            fraction.pop_back();
        out.push_back('.');
        out += fraction;
    }
    return out;
}

Error time_error(char const* message) { return Error{message, ErrorKind::InvalidInput, std::nullopt}; }
Error too_short() { return time_error("premature end of input"); }
Error invalid() { return time_error("input contains invalid characters"); }
Error out_of_range() { return time_error("input is out of range"); }

// A forward-only reader over text it does not own. peek() does no bounds check, so at_end() has to
// be asked first; digits() and expect() do that themselves.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    void advance() { ++m_pos; }

    // Reads exactly `count` digits, with no sign or spaces accepted. On failure the position stays
    // at the offending character. The text running out is reported differently from a wrong
    // character.
    Result<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return fail(too_short());
            char const c = peek();
            if (c < '0' || c > '9') return fail(invalid());
            value = value * 10 + (c - '0');
            advance();
        }
        return value;
    }
    Result<void> expect(char c) {
        if (at_end()) return fail(too_short());
        if (peek() != c) return fail(invalid());
        advance();
        return {};
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

// Because nanoseconds are never negative, cutting them rounds down on both sides of 1970: seconds
// -1 with 999'999'999 ns gives -1000 + 999 = -1.
std::int64_t UnixTime::to_ms() const { return seconds * 1000 + nanoseconds / 1'000'000; }

UnixTime UnixTime::from_ms(std::int64_t ms) {
    // The floored second leaves a remainder of 0..999 ms, which the unsigned field can hold: -1 ms
    // becomes second -1 and 999'000'000 ns.
    std::int64_t const seconds = floor_div(ms, 1000);
    return UnixTime{seconds, static_cast<std::uint32_t>((ms - seconds * 1000) * 1'000'000)};
}

std::string format_rfc3339(UnixTime time, SubSecond sub_second) {
    return format_wall(time.seconds, time.nanoseconds, sub_second) + "Z";
}

std::string format_rfc3339_ms(std::int64_t unix_ms, SubSecond sub_second) {
    return format_rfc3339(UnixTime::from_ms(unix_ms), sub_second);
}

std::string format_rfc3339_offset(UnixTime time, int offset_minutes, SubSecond sub_second) {
    std::string out = format_wall(time.seconds + std::int64_t{offset_minutes} * 60, time.nanoseconds, sub_second);
    // The sign is written separately because the hours alone can lose it: -30 minutes has 0 whole
    // hours, yet must read "-00:30".
    int const magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out.push_back(offset_minutes < 0 ? '-' : '+');
    append_digits(out, magnitude / 60, 2);
    out.push_back(':');
    append_digits(out, magnitude % 60, 2);
    return out;
}

Result<UnixTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    Cursor in(text);
    // Syntax is read before the date and time ranges are checked, so "2024-13-01" fails as a
    // premature end, not as out of range.
    int const year = TRY(in.digits(4));
    TRY(in.expect('-'));
    int const month = TRY(in.digits(2));
    TRY(in.expect('-'));
    int const day = TRY(in.digits(2));
    if (in.at_end()) return fail(too_short());
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return fail(invalid());
    in.advance();
    int const hour = TRY(in.digits(2));
    TRY(in.expect(':'));
    int const minute = TRY(in.digits(2));
    TRY(in.expect(':'));
    int const second = TRY(in.digits(2));
    std::uint32_t nanoseconds = 0;
    if (!in.at_end() && in.peek() == '.') {
        in.advance();
        int count = 0;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            // Nine digits are at most 999'999'999, which fits 32 bits; later digits are still
            // consumed so that the zone is found behind them.
            if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            in.advance();
        }
        // A point needs at least one digit: "09." ends too early, while "09.Z" has an invalid
        // character.
        if (count == 0) return fail(in.at_end() ? too_short() : invalid());
        // Scales a short fraction up to nanoseconds: ".12" is read as 12 and multiplied by ten
        // seven times, giving 120'000'000.
        for (int i = count; i < 9; ++i)
            nanoseconds *= 10;
    }
    if (in.at_end()) return fail(too_short());
    int offset_minutes = 0;
    char const zone = in.peek();
    in.advance();
    if (zone == '+' || zone == '-') {
        int const offset_hours = TRY(in.digits(2));
        TRY(in.expect(':'));
        int const offset_rest = TRY(in.digits(2));
        if (offset_hours > 23 || offset_rest > 59) return fail(out_of_range());
        // "-08:30" gives -(480 + 30) = -510 minutes. The offset is subtracted further down, so a
        // zone behind UTC yields a later instant.
        offset_minutes = (offset_hours * 60 + offset_rest) * (zone == '-' ? -1 : 1);
    } else if (zone != 'Z' && zone != 'z') {
        return fail(invalid());
    }
    if (!in.at_end()) return fail(time_error("trailing input"));

    // Second 60 is accepted in any minute and simply carries over: 23:59:60 becomes 00:00:00 of
    // the next day.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return fail(out_of_range());
    year_month_day const date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Catches what depends on the month and year, such as day 0, 31 April or 29 February outside a
    // leap year.
    if (!date.ok()) return fail(out_of_range());
    std::int64_t const days = sys_days{date}.time_since_epoch().count();
    std::int64_t const seconds =
        days * kSecondsPerDay + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
    // An offset or a leap second can carry the instant past a four-digit UTC year, which no
    // stamp could write back.
    static std::int64_t const first =
        sys_days{std::chrono::year{0} / 1 / 1}.time_since_epoch().count() * kSecondsPerDay;
    static std::int64_t const end =
        sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch().count() * kSecondsPerDay;
    // The range is half open. "0000-01-01T00:00:00+01:00" lies one hour before `first` and
    // "9999-12-31T23:59:60Z" falls exactly on `end`, so both are refused.
    if (seconds < first || seconds >= end) return fail(out_of_range());
    return UnixTime{seconds, nanoseconds};
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
    auto time = TRY(parse_rfc3339(text));
    // Digits finer than a millisecond are cut here, so ".1239" counts as 123 ms.
    return time.to_ms();
}

std::string now_rfc3339() {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::int64_t const seconds = floor_div(nanoseconds, 1'000'000'000);
    return format_rfc3339(UnixTime{seconds, static_cast<std::uint32_t>(nanoseconds - seconds * 1'000'000'000)});
}

}  // namespace tavro
