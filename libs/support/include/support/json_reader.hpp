// The strict streaming JSON reader behind every record, file and command argument.
//
// It reads one value at a time straight from the text, so a failure is reported at the byte where reading
// stopped ("missing field `id` at line 3 column 1"). Record codecs (json_codec.hpp) drive it; most code uses
// the functions of json.hpp instead.
//
// Failures inside the reader are thrown as `ReadFailure` and turned into values at the public entry points;
// nothing escapes them. A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support::json {

// The value tree: keeps member order, and keeps unsigned, signed and floating numbers apart.
using Value = nlohmann::ordered_json;

// How a member given twice in an object is treated when reading.
enum class Duplicates { refuse, last_wins };

struct ReadFailure {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

// A number as met in the text: the parser keeps the three kinds apart.
struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// "integer `5`", "floating point `1.0`", "boolean `true`", "string \"x\"", "null", "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// The same descriptions for a value of the tree.
std::string describe_value(const Value& v);

// Reading from a value tree (command arguments, service answers): failures carry no position.
[[noreturn]] void value_fail(std::string message);
[[noreturn]] void value_invalid_type(const Value& v, std::string_view expected);

class Reader {
public:
    explicit Reader(std::string_view text);

    // Scalars. Each one skips leading whitespace and, given any other kind of value, fails with
    // "invalid type: <what was met>, expected <expected>".
    std::string read_string(std::string_view expected);
    bool read_bool(std::string_view expected);
    // An integer within [min, max] (as signed) or [0, max] (unsigned); outside it "invalid value".
    std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
    std::int64_t read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
    double read_float(std::string_view expected);
    // Reads null when it comes next and answers true; answers false, consuming nothing, otherwise.
    bool read_null_if_present();
    // Any value, as a tree. Objects keep the last value of a repeated member.
    Value read_any();
    // Skips one value of any kind.
    void skip_value();

    // Sequences: `begin_sequence` consumes "[" (or fails with invalid type), `next_element` answers whether
    // another element follows (`first` is the caller's flag, true before the first element), `end_sequence`
    // consumes "]". A failure raised between begin and end that
    // carries no position yet gets the position after the end's own reading (as a caller sees it).
    void begin_sequence(std::string_view expected);
    bool next_element(bool& first);
    void end_sequence();

    // Objects, likewise; `next_key` reads the next member's name, `begin_member_value` its ":".
    void begin_object(std::string_view expected);
    std::optional<std::string> next_key(bool& first);
    void begin_member_value();
    void end_object();

    // What comes next after whitespace: '{', '[', '"', … or 0 at the end of the text.
    char peek_kind();

    // Only whitespace may follow the value.
    void finish();

    [[noreturn]] void fail(std::string message) const;  // positioned where reading stopped
    [[noreturn]] void fail_at_next(std::string message) const;  // positioned including the next byte
    // Positioned later, by the enclosing sequence or object once it has taken its closing step.
    [[noreturn]] void fail_unpositioned(std::string message) const;
    // After the value of an enumeration's object form: its closing brace.
    void end_enum_object();
    [[noreturn]] void fail_invalid_type(std::string_view expected);  // describes the next value
    // Gives an unpositioned failure the position where reading stopped.
    void place(ReadFailure& failure) const;
    // After a failure inside a sequence or an object: the reader's own closing step, for its position.
    void settle_after_failure(char closer);

    // Nesting levels still allowed.
    int depth_left() const { return depth_left_; }

private:
    struct Pos { std::size_t line, column; };
    Pos position_at(std::size_t index) const;
    [[noreturn]] void error(std::string message) const;       // position: bytes read so far
    [[noreturn]] void peek_error(std::string message) const;  // position: including the next byte

    std::optional<unsigned char> skip_whitespace();
    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    void eat() { ++index_; }
    void parse_ident(std::string_view rest);
    Number parse_integer(bool positive);
    Number finish_float(std::size_t start);
    std::string parse_string_body();
    void parse_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    Number read_number_token();
    std::optional<unsigned char> next_in_container(bool& first, char closer);
    void enter();
    void leave() { ++depth_left_; }

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_left_;
};

}  // namespace support::json
