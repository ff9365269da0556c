#pragma once
// RFC 3339 time stamps <-> Unix time. Proleptic Gregorian calendar, years 0000-9999, leap seconds
// folded into the minute's last second (":60" reads as ":59" + 1 s, as chrono does).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

// An instant with nanoseconds, for texts that carry more than milliseconds.
struct UnixTime {
    std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0;  // 0..999'999'999
    std::int64_t to_ms() const;     // rounds towards negative infinity
    static UnixTime from_ms(std::int64_t ms);
    auto operator<=>(UnixTime const&) const = default;
};

enum class SubSecond {
    None,     // "2024-05-06T07:08:09Z" (the fraction is cut, not rounded)
    Millis,   // always three digits: "2024-05-06T07:08:09.120Z"
    Trimmed,  // only when not zero, trailing zeros dropped (up to nine digits): "...09.12Z"
};

// UTC with the suffix "Z".
std::string format_rfc3339(UnixTime time, SubSecond sub_second = SubSecond::Trimmed);
std::string format_rfc3339_ms(std::int64_t unix_ms, SubSecond sub_second = SubSecond::Trimmed);
// With a numeric offset ("+05:30", "-08:00"; zero written "+00:00"), wall time shifted by it.
std::string format_rfc3339_offset(UnixTime time, int offset_minutes, SubSecond sub_second = SubSecond::Trimmed);

// "YYYY-MM-DD" ("T" | "t" | " ") "hh:mm:ss" [ "." 1*digit ] ("Z" | "z" | ("+"|"-") "hh:mm").
// Digits beyond nine are read and dropped. Fails (InvalidInput) with chrono's texts:
// "premature end of input", "input contains invalid characters", "trailing input", "input is out of range".
Result<UnixTime> parse_rfc3339(std::string_view text);
Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The current time as RFC 3339 UTC, fraction trimmed (the `now_iso` of the records).
std::string now_rfc3339();

}  // namespace tavro
