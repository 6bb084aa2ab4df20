// UTC date-times: an instant with nanosecond resolution, written as RFC 3339 text ending in "Z".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support {

struct UtcDateTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    // Within the second; a leap second read as ":60" keeps second 59 and carries 1e9 more here.
    std::uint32_t nanos = 0;

    static UtcDateTime now();

    // Chronological order: seconds, then nanoseconds.
    friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// "2026-03-01T09:05:07Z", ".250Z", ".000123Z", ".123456700Z": the fraction is left out when zero, else 3, 6 or
// 9 digits, the shortest that is exact. Years outside 0..9999 carry their sign and at least four digits.
std::string format_rfc3339(const UtcDateTime& t);

// Lenient: "T", "t" or a space between date and time; any number of fraction digits (the first nine count);
// "Z", "z", "UTC" in any case, or a numeric offset such as "+02:00", converted to UTC.
// Errors: "input is out of range", "input contains invalid characters", "premature end of input",
// "trailing input" (and the other date-time texts the reader reports).
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// Civil date conversions, valid for the whole int64 day range used here.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace support
