#include <gtest/gtest.h>

#include "support/time.hpp"

namespace {

using support::format_rfc3339;
using support::parse_rfc3339;
using support::UtcDateTime;

struct FormatCase {
    UtcDateTime t;
    const char* text;
};

TEST(Rfc3339, WritesTheShortestExactFractionAndSignedYearsBeyondFourDigits) {
    const std::int64_t base = 1772355907;  // 2026-03-01T09:05:07Z
    const FormatCase cases[] = {
        // The fraction: left out when zero, else the shortest of 3, 6 or 9 digits that is exact.
        {{base, 0}, "2026-03-01T09:05:07Z"},
        {{base, 120'000'000}, "2026-03-01T09:05:07.120Z"},
        {{base, 250'000'000}, "2026-03-01T09:05:07.250Z"},
        {{base, 123'000}, "2026-03-01T09:05:07.000123Z"},
        {{base, 123'456'700}, "2026-03-01T09:05:07.123456700Z"},
        {{base, 1}, "2026-03-01T09:05:07.000000001Z"},
        // The year: four digits from 0 to 9999, else its sign and at least four digits.
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
        {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
        {{253402300799, 0}, "9999-12-31T23:59:59Z"},
        {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text) << c.t.seconds << "." << c.t.nanos;
}

struct ParseCase {
    const char* text;
    const char* utc;  // written back, or the error
};

TEST(Rfc3339, ReadsLenientlyAndConvertsToUtc) {
    const ParseCase ok[] = {
        {"2026-03-01 10:00:00+02:00", "2026-03-01T08:00:00Z"},
        {"2026-03-01t10:00:00z", "2026-03-01T10:00:00Z"},
        {"2026-03-01T10:00:00 UTC", "2026-03-01T10:00:00Z"},
        {"2026-03-01T10:00:00utc", "2026-03-01T10:00:00Z"},
        {"2026-03-01T00:30:00-01:30", "2026-03-01T02:00:00Z"},
        {"2026-03-01T10:00:00.1234567891234Z", "2026-03-01T10:00:00.123456789Z"},
        {"2026-03-01T10:00:00.5+00:00", "2026-03-01T10:00:00.500Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2026-01-01T00:00:00+01:00", "2025-12-31T23:00:00Z"},
    };
    for (const auto& c : ok) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
    }
}

TEST(Rfc3339, RefusesWithTheDateTimeTexts) {
    const ParseCase bad[] = {
        {"", "premature end of input"},
        // A text that holds every field of the date and then stops is not enough; one cut before a field it
        // still needs, the zone of a date and time included, ends prematurely.
        {"2026-03-01", "input is not enough for unique date and time"},
        {" 2026-03-01", "input is not enough for unique date and time"},
        {"2026-03-01T10:00:00", "premature end of input"},
        {"2026-03-01T10:00:00.5", "premature end of input"},
        {"2026-03-01 10:00:00  ", "premature end of input"},
        {"2026-03", "premature end of input"},
        {"2026-03-", "premature end of input"},
        {"2026-03-01T", "premature end of input"},
        {"2026-03-01 ", "premature end of input"},
        {"2026-03-01T10:00", "premature end of input"},
        {"2026-03-01T10:0", "premature end of input"},
        {"2026-03-01T10:00:00.", "premature end of input"},
        {"2026-03-01T10:00:00+02", "premature end of input"},
        {"2026-03-01T10:00:00+02:", "premature end of input"},
        {"yesterday", "input contains invalid characters"},
        {"2026/03/01T10:00:00Z", "input contains invalid characters"},
        {"2026-03-01X10:00:00Z", "input contains invalid characters"},
        {"2026-03-01T10:00:00Zjunk", "trailing input"},
        {"2026-13-01T10:00:00Z", "input is out of range"},
        {"2025-02-29T10:00:00Z", "input is out of range"},
        {"2026-03-01T24:00:00Z", "input is out of range"},
        {"2026-03-01T10:60:00Z", "input is out of range"},
        {"2026-03-01T10:00:00+01:60", "input is out of range"},
        {"2026-03-01T10:00:00.Z", "input contains invalid characters"},
    };
    for (const auto& c : bad) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error(), c.utc) << c.text;
    }
}

TEST(Rfc3339, OrderIsChronological) {
    const auto a = parse_rfc3339("2026-03-01T10:00:00.000000001Z").value();
    const auto b = parse_rfc3339("2026-03-01T10:00:00.5Z").value();
    const auto c = parse_rfc3339("2026-03-01T11:00:00+01:00").value();
    EXPECT_LT(a, b);
    EXPECT_LT(c, b);
}

TEST(Rfc3339, NowRoundTrips) {
    const auto now = UtcDateTime::now();
    EXPECT_EQ(parse_rfc3339(format_rfc3339(now)).value(), now);
}

}  // namespace
