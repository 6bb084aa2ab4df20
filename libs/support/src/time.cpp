/*
 * Converts between RFC 3339 text and an instant held as whole UTC seconds since 1970 plus
 * nanoseconds. Parsing consumes the text from left to right through a Scanner, checks the date and
 * time fields' ranges once nothing is left, then builds a day number and takes off the zone
 * offset. Formatting goes the other way: day number and second of the day first, then the civil
 * date. Both directions share one convention, that nanos of 1,000,000,000 or more mark a leap
 * second on top of second 59.
 */
#include "support/time.hpp"
#include "support/gcc_warnings.hpp"

#include <chrono>
#include <optional>

namespace support {
namespace {

constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view too_long = "trailing input";
constexpr std::string_view not_enough = "input is not enough for unique date and time";

constexpr std::int64_t min_year = -262143;
constexpr std::int64_t max_year = 262142;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The zeros go in front of the whole text, sign included, so callers pass a value that isn't
// negative: pad(7, 2) gives 07, and longer numbers stay whole.
std::string pad(std::int64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, since it indexes the table; the parser tests the month before it calls
    // this.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Scans the input the way a format-driven date parser does: numbers of bounded width, literals, optional
// whitespace; failures carry that parser's texts.
struct Scanner {
    std::string_view s;
    std::optional<std::string_view> failure;

    void skip_space() {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    }
    bool fail(std::string_view why) {
        if (!failure) failure = why;
        return false;
    }
    // 1..max_digits digits.
    bool number(std::size_t max_digits, std::int64_t& out) {
        // On failure neither s nor out changes. Digits beyond max_digits stay for the next read,
        // so a year of 20245 reads as 2024 and the literal '-' then fails on the 5.
        std::size_t n = 0;
        std::int64_t v = 0;
        while (n < s.size() && n < max_digits && is_digit(s[n])) {
            // Tested before multiplying, so v * 10 + 9 still fits in 64 bits; this matters for
            // signed years, whose digit count is unbounded.
            if (v > (INT64_MAX - 9) / 10) return fail(out_of_range);
            v = v * 10 + (s[n] - '0');
            ++n;
        }
        if (n == 0) return fail(s.empty() ? too_short : invalid);
        s.remove_prefix(n);
        out = v;
        return true;
    }
    bool literal(char c) {
        if (s.empty()) return fail(too_short);
        if (s.front() != c) return fail(invalid);
        s.remove_prefix(1);
        return true;
    }
    bool two_digits(std::int64_t& out) {
        if (s.size() < 2) return fail(too_short);
        if (!is_digit(s[0]) || !is_digit(s[1])) return fail(invalid);
        out = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        return true;
    }
};

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March so that the leap day comes last. For 1970-01-01, y is 1969,
    // era 4, yoe 369, doy 306 and doe 135080, which gives 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted to round down; this keeps yoe
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take the leap days out before dividing by 365. Day 0 has doe 135080, so
    // (135080 - 92 + 3 - 0) / 365 gives yoe 369; doy 306 then leads to mp 10, 1 January, and the
    // last line moves the year from 1969 to 1970.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

UtcDateTime UtcDateTime::now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Before 1970 the remainder can be negative; borrowing a second keeps nanos in 0 to
    // 999,999,999.
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return UtcDateTime{secs, static_cast<std::uint32_t>(rem)};
}

// Every line here joins literals and numbers into the text.
SUPPORT_STRING_CONCAT_BEGIN
std::string format_rfc3339(const UtcDateTime& t) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t sod = t.seconds % 86400;
    // Second -1 becomes day -1 with 86399 seconds, 1969-12-31T23:59:59, instead of a negative time
    // on day 0.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::uint32_t nanos = t.nanos;
    std::int64_t sec = sod % 60;
    if (nanos >= 1'000'000'000) {  // leap second
        nanos -= 1'000'000'000;
        sec += 1;
    }
    std::string out;
    if (y >= 0 && y <= 9999) {
        out = pad(y, 4);
    } else {
        out = (y < 0 ? "-" : "+") + pad(y < 0 ? -y : y, 4);
    }
    out += "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(sod / 3600, 2) + ":" + pad(sod / 60 % 60, 2) + ":" +
           pad(sec, 2);
    if (nanos != 0) {
        // The fraction has 3, 6 or 9 digits, the shortest of these that loses nothing: 500,000,000
        // prints .500 and 1,500 prints .000001500.
        if (nanos % 1'000'000 == 0) out += "." + pad(nanos / 1'000'000, 3);
        else if (nanos % 1000 == 0) out += "." + pad(nanos / 1000, 6);
        else out += "." + pad(nanos, 9);
    }
    out += "Z";
    return out;
}
SUPPORT_STRING_CONCAT_END

std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
    Scanner sc{text, std::nullopt};
    auto failed = [&]() { return std::unexpected(std::string(sc.failure.value_or(invalid))); };

    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    sc.skip_space();
    // A sign lifts the four-digit limit, which years outside 0 to 9999 need; format_rfc3339 writes
    // those with one.
    if (!sc.s.empty() && (sc.s.front() == '-' || sc.s.front() == '+')) {
        const bool negative = sc.s.front() == '-';
        sc.s.remove_prefix(1);
        if (!sc.number(SIZE_MAX, year)) return failed();
        if (negative) year = -year;
    } else if (!sc.number(4, year)) {
        return failed();
    }
    sc.skip_space();
    if (!sc.literal('-')) return failed();
    sc.skip_space();
    if (!sc.number(2, month)) return failed();
    sc.skip_space();
    if (!sc.literal('-')) return failed();
    sc.skip_space();
    if (!sc.number(2, day)) return failed();

    // Every field of the date and nothing after it: a whole date, but no instant.
    if (sc.s.empty()) return std::unexpected(std::string(not_enough));
    if (sc.s.front() != 'T' && sc.s.front() != 't' && sc.s.front() != ' ') return std::unexpected(std::string(invalid));
    sc.s.remove_prefix(1);

    sc.skip_space();
    if (!sc.number(2, hour)) return failed();
    sc.skip_space();
    if (!sc.literal(':')) return failed();
    sc.skip_space();
    if (!sc.number(2, minute)) return failed();
    sc.skip_space();
    if (!sc.literal(':')) return failed();
    sc.skip_space();
    if (!sc.number(2, second)) return failed();

    std::uint32_t nanos = 0;
    if (!sc.s.empty() && sc.s.front() == '.') {
        sc.s.remove_prefix(1);
        std::size_t n = 0;
        std::uint32_t v = 0;
        while (n < sc.s.size() && is_digit(sc.s[n])) {
            // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
            if (n < 9) v = v * 10 + static_cast<std::uint32_t>(sc.s[n] - '0');
            ++n;
        }
        if (n == 0) return std::unexpected(std::string(sc.s.empty() ? too_short : invalid));
        // .25 leaves v at 25, and seven factors of ten make it 250,000,000.
        for (std::size_t k = n; k < 9; ++k) v *= 10;
        nanos = v;
        sc.s.remove_prefix(n);
    }
    sc.skip_space();

    std::int64_t offset_seconds = 0;
    if (sc.s.size() >= 3 && (sc.s[0] | 0x20) == 'u' && (sc.s[1] | 0x20) == 't' && (sc.s[2] | 0x20) == 'c') {
        sc.s.remove_prefix(3);
    } else if (!sc.s.empty() && (sc.s.front() == 'Z' || sc.s.front() == 'z')) {
        sc.s.remove_prefix(1);
    } else {
        // A date and time without a zone ends where its offset should begin.
        if (sc.s.empty()) return std::unexpected(std::string(too_short));
        int sign;
        if (sc.s.front() == '+') {
            sign = 1;
            sc.s.remove_prefix(1);
        } else if (sc.s.front() == '-') {
            sign = -1;
            sc.s.remove_prefix(1);
        } else if (sc.s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
            sign = -1;
            sc.s.remove_prefix(3);
        } else {
            return std::unexpected(std::string(invalid));
        }
        std::int64_t oh = 0, om = 0;
        if (!sc.two_digits(oh)) return failed();
        if (!sc.s.empty() && (sc.s.front() == ':' || is_space(sc.s.front()))) sc.s.remove_prefix(1);
        if (!sc.two_digits(om)) return failed();
        if (om > 59) return std::unexpected(std::string(out_of_range));
        offset_seconds = sign * (oh * 3600 + om * 60);
    }
    sc.skip_space();
    if (!sc.s.empty()) return std::unexpected(std::string(too_long));

    // The month tests come first in the chain because days_in_month needs a month from 1 to 12.
    if (year < min_year || year > max_year || month < 1 || month > 12 || day < 1 ||
        day > static_cast<std::int64_t>(days_in_month(year, static_cast<unsigned>(month))) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::unexpected(std::string(out_of_range));
    }
    if (second == 60) {  // a leap second stays on second 59
        second = 59;
        // Offsets are whole minutes, so second 59 survives the subtraction below and
        // format_rfc3339 can print it as 60.
        nanos += 1'000'000'000;
    }
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second;
    // The offset is local time minus UTC: 12:00 at +02:00 is stored as 10:00.
    return UtcDateTime{local - offset_seconds, nanos};
}

}  // namespace support
