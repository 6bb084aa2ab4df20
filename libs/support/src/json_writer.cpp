/*
 * Turns a Value tree into JSON text, and doubles into decimal text in two styles. write starts an
 * empty string and hands it to write_value, which walks the tree depth first and appends to that
 * one buffer, so nothing is inserted or rewritten later. Both float formatters take the shortest
 * round-trip digits and a power of ten and then place the decimal point themselves. Tree output
 * uses format_float, which switches to an exponent for very large or small values, while
 * format_float_plain spells out every zero.
 */
#include "support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/utf8.hpp"

namespace support::json {
namespace {

void write_string(std::string& out, std::string_view s) {
    // Bytes that are not UTF-8 (a window title, a name from another program) are written with U+FFFD in place
    // of each ill-formed sequence: what this writer emits is always text that a JSON reader accepts.
    if (!is_valid_utf8(s)) {
        // The decoded copy is valid UTF-8, so this recursion goes one level deep and then takes
        // the normal path.
        write_string(out, decode_utf8_lossy(s));
        return;
    }
    static const char* hex = "0123456789abcdef";
    out += '"';
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the test
    // for control characters and index hex out of range.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void newline(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The level is that of the line holding the opening bracket: elements are indented one level
// deeper and the closing bracket returns to it. Recursion goes as deep as the value is nested.
void write_value(std::string& out, const Value& v, Layout layout, int level) {
    const bool pretty = layout == Layout::pretty;
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        // Kept apart from the signed case because values above the int64_t maximum fit only the
        // unsigned type.
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no notation for infinity or NaN, so both become null.
            out += std::isfinite(d) ? format_float(d) : "null";
            return;
        }
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        // Binary data has no JSON form here; its content is dropped and null stands in its place.
        case Value::value_t::binary:
            out += "null";
            return;
        case Value::value_t::array: {
            // Empty containers stay on one line even in the pretty layout.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, level + 1);
                write_value(out, element, layout, level + 1);
            }
            if (pretty) newline(out, level);
            out += ']';
            return;
        }
        case Value::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, level + 1);
                // Keys get the same escaping and UTF-8 repair as string values.
                write_string(out, key);
                out += pretty ? ": " : ":";
                write_value(out, member, layout, level + 1);
            }
            if (pretty) newline(out, level);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string write(const Value& value, Layout layout) {
    std::string out;
    write_value(out, value, layout, 0);
    return out;
}

std::string format_float(double v) {
    if (!std::isfinite(v)) return "null";
    // Shortest round-trip digits, then laid out like the usual shortest-float printers do.
    char buf[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double, at most 24 characters, so the buffer cannot overflow.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    // The copy supplies the terminating NUL that atoi needs and a string_view lacks; atoi also
    // accepts the plus sign in "e+02".
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The sign is already written, so negative zero gives "-0.0".
    if (digits == "0") {
        out += "0.0";
        return out;
    }
    const int length = static_cast<int>(digits.size());
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    // For 123.45 the digits are 12345 and exp10 is 2, so k is -2 and kk is 3: the point goes after
    // the third digit.
    const int kk = length + k;            // 10^(kk-1) <= value < 10^kk
    // Whole numbers keep a ".0" so they still read as floats. 1e15 has kk 16 and is written out in
    // full; 1e16 has kk 17 and falls through to "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// Shortest round-trip digits of |v| without trailing zeros, and the power of ten of their last digit.
void shortest_digits(double v, std::string& digits, int& last_power) {
    char buf[64];
    // The sign is dropped here, so the caller has to write it.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    digits.clear();
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // 1500 arrives as 1.5e+03: digits 15, exponent 3, so the last digit stands for 10^2.
    last_power = exp10 - static_cast<int>(digits.size() - 1);
}

}  // namespace

std::string format_float_plain(double v) {
    if (!std::isfinite(v)) return "null";
    std::string digits;
    int k = 0;  // |v| = digits * 10^k
    shortest_digits(v, digits, k);
    // signbit, unlike a comparison with zero, also catches negative zero.
    std::string out = std::signbit(v) ? "-" : "";
    if (digits == "0") return out + "0.0";
    const int length = static_cast<int>(digits.size());
    if (k >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (length + k > 0) {
        out += digits.substr(0, static_cast<std::size_t>(length + k));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(length + k));
    } else {
        // 1e-7 has one digit and k -7, so six zeros come before it; 0.5 needs none.
        out += "0.";
        out.append(static_cast<std::size_t>(-(length + k)), '0');
        out += digits;
    }
    return out;
}

}  // namespace support::json
