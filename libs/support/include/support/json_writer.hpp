// The one JSON writer: compact and two-space pretty layouts, members in the order they were put in.
#pragma once

#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace support::json {

enum class Layout { compact, pretty };

// Compact: no whitespace at all. Pretty: two-space indent, "[]" and "{}" for empty containers, a single
// line feed between lines and none after the last one. Text is escaped as JSON requires and nothing more
// ("/" and non-ASCII characters are written as they are). A float that is not finite is written as null.
std::string write(const Value& value, Layout layout = Layout::compact);

// The shortest text that reads back as the same double, always with a point or an exponent:
// 1.0, 0.25, 1e20, 1.5e-7, -0.0.
std::string format_float(double v);

// The same digits as `format_float` laid out for a message: plain decimal digits, never an exponent, ".0"
// when the value is integral: 1.0, 100000000000000000000.0, 0.00000015, -0.0.
std::string format_float_plain(double v);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

}  // namespace support::json
