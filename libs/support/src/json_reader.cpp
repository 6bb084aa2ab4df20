#include "support/json_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace support::json {
namespace {

constexpr int max_depth = 128;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name given twice keeps its first place and its last value, as the ordered map's own insert would.
void keep_last_of_repeated(Value::object_t& members) {
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto at = [&](std::size_t i) { return std::next(members.begin(), static_cast<std::ptrdiff_t>(i)); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = at(a)->first.compare(at(b)->first);
        return c < 0 || (c == 0 && a < b);
    });
    std::vector<bool> dropped;
    for (std::size_t start = 0, end = 1; start < order.size(); start = end++) {
        while (end < order.size() && at(order[end])->first == at(order[start])->first) ++end;
        if (end - start == 1) continue;
        if (dropped.empty()) dropped.resize(members.size());
        at(order[start])->second = std::move(at(order[end - 1])->second);
        for (std::size_t k = start + 1; k < end; ++k) dropped[order[k]] = true;
    }
    if (dropped.empty()) return;
    Value::object_t kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!dropped[i]) kept.emplace_back(at(i)->first, std::move(at(i)->second));
    }
    members = std::move(kept);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::signed_int:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::floating:
            break;
    }
    return "floating point `" + format_float_plain(n.f) + "`";
}

std::string describe_string(std::string_view s) {
    // Written the way a debug view quotes text: escapes for quotes, backslashes and control characters.
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

std::string describe_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return describe_number({Number::Kind::unsigned_int, v.get<std::uint64_t>(), 0, 0});
        case Value::value_t::number_integer:
            return describe_number({Number::Kind::signed_int, 0, v.get<std::int64_t>(), 0});
        case Value::value_t::number_float: return describe_number({Number::Kind::floating, 0, 0, v.get<double>()});
        case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "null";
    }
}

void value_fail(std::string message) { throw ReadFailure{std::move(message)}; }

void value_invalid_type(const Value& v, std::string_view expected) {
    value_fail("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

Reader::Reader(std::string_view text) : text_(text), depth_left_(max_depth + 1) {}

Reader::Pos Reader::position_at(std::size_t index) const {
    Pos p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

void Reader::error(std::string message) const {
    const auto p = position_at(index_);
    throw ReadFailure{std::move(message), true, p.line, p.column};
}

void Reader::peek_error(std::string message) const {
    const auto p = position_at(std::min(index_ + 1, text_.size()));
    throw ReadFailure{std::move(message), true, p.line, p.column};
}

void Reader::fail(std::string message) const { error(std::move(message)); }

void Reader::fail_at_next(std::string message) const { peek_error(std::move(message)); }

void Reader::fail_unpositioned(std::string message) const { throw ReadFailure{std::move(message)}; }

void Reader::end_enum_object() {
    const auto c = skip_whitespace();
    if (!c) error("EOF while parsing an object");
    // Only looked at, not read: the position is that of the last byte read, not of what follows it.
    if (*c != '}') error("expected value");
    eat();
    leave();
}

void Reader::place(ReadFailure& failure) const {
    if (failure.positioned) return;
    const auto p = position_at(index_);
    failure.positioned = true;
    failure.line = p.line;
    failure.column = p.column;
}

std::optional<unsigned char> Reader::peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
}

unsigned char Reader::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> Reader::skip_whitespace() {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++index_;
        } else {
            return static_cast<unsigned char>(c);
        }
    }
    return std::nullopt;
}

char Reader::peek_kind() { return static_cast<char>(skip_whitespace().value_or(0)); }

void Reader::enter() {
    if (--depth_left_ == 0) {
        ++depth_left_;
        peek_error("recursion limit exceeded");
    }
}

void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        const auto c = peek();
        if (!c) error("EOF while parsing a value");
        eat();
        if (*c != static_cast<unsigned char>(expected)) error("expected ident");
    }
}

Number Reader::finish_float(std::size_t start) {
    const std::string token(text_.substr(start, index_ - start));
    errno = 0;
    const double v = std::strtod(token.c_str(), nullptr);
    if (std::isinf(v)) error("number out of range");
    return Number{Number::Kind::floating, 0, 0, v};
}

// Reads the rest of a number after its optional minus sign (already consumed).
Number Reader::parse_integer(bool positive) {
    const std::size_t start = positive ? index_ : index_ - 1;
    const auto first = peek();
    if (!first) error("EOF while parsing a value");
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        if (is_digit(peek_or_null())) peek_error("invalid number");
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (is_digit(peek_or_null())) {
            const std::uint64_t digit = peek_or_null() - '0';
            if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        error("invalid number");
    }
    bool is_float = overflow;
    if (peek_or_null() == '.') {
        eat();
        if (!is_digit(peek_or_null())) peek_error("invalid number");
        while (is_digit(peek_or_null())) eat();
        is_float = true;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        eat();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        const auto c = peek();
        if (!c) error("EOF while parsing a value");
        eat();
        if (!is_digit(*c)) error("invalid number");
        while (is_digit(peek_or_null())) eat();
        is_float = true;
    }
    if (is_float) return finish_float(start);
    if (positive) return Number{Number::Kind::unsigned_int, significand, 0, 0};
    // "-0" and magnitudes beyond the signed range are floating-point values.
    if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Number{Number::Kind::floating, 0, 0, -static_cast<double>(significand)};
    }
    return Number{Number::Kind::signed_int, 0, static_cast<std::int64_t>(0 - significand), 0};
}

Number Reader::read_number_token() {
    if (peek_or_null() == '-') {
        eat();
        return parse_integer(false);
    }
    return parse_integer(true);
}

std::uint16_t Reader::decode_hex_escape() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        error("EOF while parsing a string");
    }
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
        if (h < 0) {
            index_ += static_cast<std::size_t>(k) + 1;  // reported at the digit that is not one
            error("invalid escape");
        }
        v = v * 16 + h;
    }
    index_ += 4;
    return static_cast<std::uint16_t>(v);
}

void Reader::parse_escape(std::string& out) {
    const auto c = peek();
    if (!c) error("EOF while parsing a string");
    eat();
    switch (*c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: error("invalid escape");
    }
    const std::uint16_t n1 = decode_hex_escape();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return;
    }
    for (char expected : std::string_view("\\u")) {
        const auto next = peek();
        if (!next) error("EOF while parsing a string");
        eat();
        if (*next != static_cast<unsigned char>(expected)) error("unexpected end of hex escape");
    }
    const std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// After the opening quote.
std::string Reader::parse_string_body() {
    std::string out;
    bool raw_checked = true;
    while (true) {
        const auto c = peek();
        if (!c) error("EOF while parsing a string");
        if (*c == '"') {
            eat();
            if (!raw_checked && !is_valid_utf8(out)) error("invalid unicode code point");
            return out;
        }
        if (*c == '\\') {
            eat();
            parse_escape(out);
            continue;
        }
        if (*c < 0x20) {
            eat();
            error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (*c >= 0x80) raw_checked = false;
        out += static_cast<char>(*c);
        eat();
    }
}

void Reader::fail_invalid_type(std::string_view expected) {
    const auto c = skip_whitespace();
    std::string met;
    switch (c.value_or(0)) {
        case 'n': eat(); parse_ident("ull"); met = "null"; break;
        case 't': eat(); parse_ident("rue"); met = "boolean `true`"; break;
        case 'f': eat(); parse_ident("alse"); met = "boolean `false`"; break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            met = describe_number(read_number_token());
            break;
        case '"': eat(); met = describe_string(parse_string_body()); break;
        case '[': met = "sequence"; break;
        case '{': met = "map"; break;
        default:
            if (!c) peek_error("EOF while parsing a value");
            peek_error("expected value");
    }
    error("invalid type: " + met + ", expected " + std::string(expected));
}

std::string Reader::read_string(std::string_view expected) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '"') fail_invalid_type(expected);
    eat();
    return parse_string_body();
}

bool Reader::read_bool(std::string_view expected) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (*c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type(expected);
}

std::uint64_t Reader::read_unsigned(std::string_view expected, std::uint64_t max) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
    const Number n = read_number_token();
    if (n.kind == Number::Kind::floating) error("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    if (n.kind == Number::Kind::signed_int || n.u > max) {
        error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
    }
    return n.u;
}

std::int64_t Reader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
    const Number n = read_number_token();
    if (n.kind == Number::Kind::floating) error("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    if (n.kind == Number::Kind::unsigned_int) {
        if (n.u > static_cast<std::uint64_t>(max)) {
            error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
        }
        return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) error("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
    return n.i;
}

double Reader::read_float(std::string_view expected) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
    const Number n = read_number_token();
    switch (n.kind) {
        case Number::Kind::unsigned_int: return static_cast<double>(n.u);
        case Number::Kind::signed_int: return static_cast<double>(n.i);
        case Number::Kind::floating: break;
    }
    return n.f;
}

bool Reader::read_null_if_present() {
    if (skip_whitespace() != std::optional<unsigned char>('n')) return false;
    eat();
    parse_ident("ull");
    return true;
}

void Reader::begin_sequence(std::string_view expected) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '[') fail_invalid_type(expected);
    enter();
    eat();
}

// Moves to the next element or member: answers the byte that starts it, or nothing at the closer.
std::optional<unsigned char> Reader::next_in_container(bool& first, char closer) {
    const bool list = closer == ']';
    auto c = skip_whitespace();
    if (!c) peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
    if (*c == static_cast<unsigned char>(closer)) return std::nullopt;
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        first = false;
    } else {
        peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    if (!c) peek_error("EOF while parsing a value");
    if (*c == static_cast<unsigned char>(closer)) peek_error("trailing comma");
    return c;
}

bool Reader::next_element(bool& first) { return next_in_container(first, ']').has_value(); }

void Reader::end_sequence() {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a list");
    if (*c == ']') {
        eat();
        leave();
        return;
    }
    if (*c == ',') {
        eat();
        if (skip_whitespace() == std::optional<unsigned char>(']')) peek_error("trailing comma");
    }
    peek_error("trailing characters");
}

void Reader::begin_object(std::string_view expected) {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (*c != '{') fail_invalid_type(expected);
    enter();
    eat();
}

std::optional<std::string> Reader::next_key(bool& first) {
    const auto c = next_in_container(first, '}');
    if (!c) return std::nullopt;
    if (*c != '"') peek_error("key must be a string");
    eat();
    return parse_string_body();
}

void Reader::begin_member_value() {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing an object");
    if (*c != ':') peek_error("expected `:`");
    eat();
}

void Reader::end_object() {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing an object");
    if (*c == '}') {
        eat();
        leave();
        return;
    }
    if (*c == ',') peek_error("trailing comma");
    peek_error("trailing characters");
}

void Reader::settle_after_failure(char closer) {
    // A failure found by the caller between begin and end still lets the reader take its closing step; the
    // failure then reports the position after it.
    try {
        if (closer == ']') end_sequence();
        else end_object();
    } catch (const ReadFailure&) {
    }
}

Value Reader::read_any() {
    const auto c = skip_whitespace();
    if (!c) peek_error("EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); parse_ident("ull"); return Value(nullptr);
        case 't': eat(); parse_ident("rue"); return Value(true);
        case 'f': eat(); parse_ident("alse"); return Value(false);
        case '"': eat(); return Value(parse_string_body());
        case '[': {
            begin_sequence("any value");
            Value out = Value::array();
            bool first = true;
            try {
                while (next_element(first)) out.push_back(read_any());
            } catch (ReadFailure& f) {
                settle_after_failure(']');
                place(f);
                throw;
            }
            end_sequence();
            return out;
        }
        case '{': {
            begin_object("any value");
            Value out = Value::object();
            // The ordered map finds a key by walking its members, so members are appended as they come and a
            // repeated name is settled once at the end, through a sort: a large object stays n log n, whatever
            // names a sender picks.
            auto& members = out.get_ref<Value::object_t&>();
            bool first = true;
            try {
                while (auto key = next_key(first)) {
                    begin_member_value();
                    Value member = read_any();
                    members.emplace_back(std::move(*key), std::move(member));
                }
            } catch (ReadFailure& f) {
                settle_after_failure('}');
                place(f);
                throw;
            }
            end_object();
            keep_last_of_repeated(members);
            return out;
        }
        default:
            break;
    }
    if (*c == '-' || is_digit(*c)) {
        const Number n = read_number_token();
        switch (n.kind) {
            case Number::Kind::unsigned_int: return Value(n.u);
            case Number::Kind::signed_int: return Value(n.i);
            case Number::Kind::floating: return Value(n.f);
        }
    }
    peek_error("expected value");
}

void Reader::skip_value() { (void)read_any(); }

void Reader::finish() {
    if (skip_whitespace()) peek_error("trailing characters");
}

}  // namespace support::json
