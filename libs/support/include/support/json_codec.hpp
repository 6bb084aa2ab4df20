// Codecs: how each C++ type is read from the streaming reader and written as a value tree.
// Records and enumerations get theirs from their declarations (see json.hpp); other types specialise
// `Codec<T>` with `static T read(Reader&)` and `static Value write(const T&)`.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace support::json {

// Converts C++ values to and from JSON through one Codec per type, chosen at compile time. `read`
// consumes text from a streaming Reader, `from` takes an already parsed Value, and `write` builds
// a Value. Containers and records call the codec of each element or member, so a nested structure
// is walked by recursion, with the Reader's position as the shared state of a read. Record and
// Enum declarations supply the names and members that the generic codecs loop over. Failures
// travel as exceptions, and a failed read passes through each open container, which settles the
// reader before the caller turns the failure into text.
struct WriteFailure {
    std::string message;
};

// Only declared here, so using a type that has no codec is a compile error rather than a silent
// default. A specialisation must be visible before the first use of its type.
template <class T>
struct Codec;

template <class T>
struct Record;  // specialise with `name` and `fields`

template <class T>
struct Enum;  // specialise with `names`

// Record<T> has no general definition, so for an undeclared type these expressions are invalid and
// the concept is simply false. The declaration must come before the concept is first tested for
// that type.
template <class T>
concept IsRecord = requires {
    Record<T>::name;
    Record<T>::fields;
};

template <class T>
concept IsEnum = std::is_enum_v<T> && requires { Enum<T>::names; };

// Matches the bare type only: a reference or a const optional counts as false, so callers strip
// those qualifiers first.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One member of a record: its written name, the struct member, whether it may be absent, and whether an
// empty optional is left out of the written object (and out of the array form) rather than written as null.
template <class Owner, class T>
struct Field {
    // A view, not a copy: the characters must outlive the field, as a string literal's do.
    std::string_view name;
    T Owner::*member;
    // Governs the object form only. The array form still demands an element for such a member
    // unless `omitted_when_empty` is set.
    bool may_be_absent = is_optional<T>::value;
    bool omitted_when_empty = false;

    // Returns a changed copy, so it can be chained inside a constexpr declaration. An absent
    // member keeps the value its struct's own initialiser gives, because reading starts from `T
    // out{}`.
    constexpr Field defaulted() const {
        Field f = *this;
        f.may_be_absent = true;
        return f;
    }

    // For a member added to a record after its first version: a record without it is written byte for byte
    // as before, and its array form keeps the earlier members only. Such members come last.
    constexpr Field omitted_when_absent() const
        requires is_optional<T>::value
    {
        Field f = *this;
        f.may_be_absent = true;
        f.omitted_when_empty = true;
        return f;
    }
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*member) {
    // The two flags are left to their default initialisers, so an optional member may be absent
    // without further marking.
    return Field<Owner, T>{name, member};
}

// ---- scalars ---------------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static std::string read(Reader& r) { return r.read_string(expected); }
    static std::string from(const Value& v) {
        // This call is relied on not to return: the `get` below it is meant only for a value
        // already known to be a string. The other codecs use it the same way.
        if (!v.is_string()) value_invalid_type(v, expected);
        return v.get<std::string>();
    }
    static Value write(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool read(Reader& r) { return r.read_bool(expected); }
    static bool from(const Value& v) {
        if (!v.is_boolean()) value_invalid_type(v, expected);
        return v.get<bool>();
    }
    static Value write(bool v) { return Value(v); }
};

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    // Used in messages only; the accepted range comes from `std::numeric_limits<T>`, not from this
    // name.
    static constexpr std::string_view expected = [] {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else return "i64";
    }();
    static T read(Reader& r) {
        if constexpr (std::is_unsigned_v<T>) {
            // The limits of T go to the reader with the request, because the cast keeps the number
            // unchanged only when it lies within them.
            return static_cast<T>(r.read_unsigned(expected, std::numeric_limits<T>::max()));
        } else {
            return static_cast<T>(r.read_signed(expected, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        }
    }
    static T from(const Value& v) {
        // A number held as floating point is refused even when it is whole, so 3.0 does not pass
        // for the integer 3.
        if (v.is_number_float() || !v.is_number()) value_invalid_type(v, expected);
        // The tree holds unsigned and signed numbers apart, and each is compared in its own 64-bit
        // type so that nothing wraps before the test. For a u8, 300 fails as 300 <= 255 is false;
        // for a u32, -1 fails the `>= 0` test; for an i8, -129 fails `in_range`.
        const bool fits = v.is_number_unsigned()
                              ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                              : (std::is_signed_v<T> || v.get<std::int64_t>() >= 0) &&
                                    std::in_range<T>(v.get<std::int64_t>());
        if (!fits) value_fail("invalid value: " + describe_value(v) + ", expected " + std::string(expected));
        return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>()) : static_cast<T>(v.get<std::int64_t>());
    }
    static Value write(T v) {
        // Widened with its signedness kept, so values up to 2^64 - 1 survive and `from` later
        // takes its unsigned branch for them.
        if constexpr (std::is_unsigned_v<T>) return Value(static_cast<std::uint64_t>(v));
        else return Value(static_cast<std::int64_t>(v));
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static double read(Reader& r) { return r.read_float(expected); }
    static double from(const Value& v) {
        // Integers are welcome here, unlike floats in the integer codec: 3 becomes 3.0. Beyond
        // 2^53 a whole number may be rounded to the nearest double.
        if (!v.is_number()) value_invalid_type(v, expected);
        return v.get<double>();
    }
    static Value write(double v) { return Value(v); }
};

// A file-system path: text, taken verbatim (on Windows, UTF-16 paths are held as UTF-8 text).
template <>
struct Codec<std::filesystem::path> {
    static constexpr std::string_view expected = "path string";
    static std::filesystem::path read(Reader& r) { return from_text(r.read_string(expected)); }
    static std::filesystem::path from(const Value& v) {
        if (!v.is_string()) value_invalid_type(v, expected);
        return from_text(v.get<std::string>());
    }
#ifdef _WIN32
    static std::filesystem::path from_text(const std::string& s) {
        // Going through `u8string` makes the path constructor read the bytes as UTF-8; a plain
        // `std::string` would be taken in the system's narrow encoding.
        return std::filesystem::path(std::u8string(s.begin(), s.end()));
    }
    static Value write(const std::filesystem::path& p) {
        std::string text;
        try {
            // Windows names may hold unpaired surrogates, which have no UTF-8 form. The conversion
            // may throw for them, and that becomes a WriteFailure, the type `to_value` catches.
            const std::u8string u8 = p.u8string();
            text.assign(u8.begin(), u8.end());
        } catch (const std::exception&) {
            throw WriteFailure{"path contains invalid UTF-8 characters"};
        }
        // Covers a conversion that returned malformed bytes instead of throwing.
        if (!is_valid_utf8(text)) throw WriteFailure{"path contains invalid UTF-8 characters"};
        return Value(text);
    }
#else
    static std::filesystem::path from_text(std::string s) { return std::filesystem::path(std::move(s)); }
    static Value write(const std::filesystem::path& p) {
        // A POSIX file name may be any bytes but '/' and NUL, while JSON text must be Unicode. A
        // name with a lone 0xFF byte therefore fails here instead of being written altered.
        if (!is_valid_utf8(p.native())) throw WriteFailure{"path contains invalid UTF-8 characters"};
        return Value(p.native());
    }
#endif
};

template <>
struct Codec<UtcDateTime> {
    static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
    static UtcDateTime read(Reader& r) {
        auto parsed = parse_rfc3339(r.read_string(expected));
        // The string has been consumed by now, so the text is well-formed JSON and only its
        // content is refused. The dereference below depends on `fail` not returning.
        if (!parsed) r.fail(parsed.error());
        return *parsed;
    }
    static UtcDateTime from(const Value& v) {
        if (!v.is_string()) value_invalid_type(v, expected);
        auto parsed = parse_rfc3339(v.get<std::string>());
        if (!parsed) value_fail(parsed.error());
        return *parsed;
    }
    static Value write(const UtcDateTime& t) { return Value(format_rfc3339(t)); }
};

// Any JSON value, kept as a tree.
template <>
struct Codec<Value> {
    static Value read(Reader& r) { return r.read_any(); }
    static Value from(const Value& v) { return v; }
    static Value write(const Value& v) { return v; }
};

// ---- containers ------------------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(Reader& r) {
        // A null is consumed here; anything else is left for the codec of T. An explicit null thus
        // gives the same empty optional as an absent member.
        if (r.read_null_if_present()) return std::nullopt;
        return Codec<T>::read(r);
    }
    static std::optional<T> from(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return Codec<T>::from(v);
    }
    // Null stands for empty, so a T that itself writes as null comes back as an empty optional.
    static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static std::vector<T> read(Reader& r) {
        r.begin_sequence(expected);
        std::vector<T> out;
        // The loop never changes this itself: `next_element` uses it to tell the first element
        // from later ones.
        bool first = true;
        try {
            while (r.next_element(first)) out.push_back(Codec<T>::read(r));
        } catch (ReadFailure& f) {
            // Each enclosing container repeats these steps with its own closing character as the
            // failure passes outward, innermost first. The bare `throw` passes on the same object,
            // so what `place` stores in it reaches `from_text`.
            r.settle_after_failure(']');
            r.place(f);
            throw;
        }
        // Outside the try block, so a failure in closing this array is settled by the containers
        // around it, not by this one.
        r.end_sequence();
        return out;
    }
    static std::vector<T> from(const Value& v) {
        if (!v.is_array()) value_invalid_type(v, expected);
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(Codec<T>::from(e));
        return out;
    }
    static Value write(const std::vector<T>& v) {
        // An explicit array, so that an empty vector is written as [] and not as null.
        Value out = Value::array();
        for (const auto& e : v) out.push_back(Codec<T>::write(e));
        return out;
    }
};

// ---- enumerations ----------------------------------------------------------------------------------------

template <class E>
std::string enum_expected_list() {
    const auto& names = Enum<E>::names;
    // One name gives "`A`", two give "`A` or `B`", and three give "one of `A`, `B`, `C`".
    std::string out = names.size() > 2 ? "one of " : "";
    bool first = true;
    for (auto n : names) {
        if (!first) out += names.size() == 2 ? " or " : ", ";
        first = false;
        out += "`";
        out += n;
        out += "`";
    }
    return out;
}

template <class E>
constexpr std::string_view enum_name(E e) {
    // The enumerators must count up from 0 in the order of `names`, and the value must be below
    // its size, since the index is not checked.
    return Enum<E>::names[static_cast<std::size_t>(e)];
}

template <class E>
std::optional<E> enum_from_name(std::string_view s) {
    const auto& names = Enum<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // An exact, case-sensitive comparison. The position found is the enumerator's value, which
        // makes this the inverse of `enum_name`.
        if (names[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <IsEnum E>
struct Codec<E> {
    // Shared by both written forms: the name is the whole value in one and the member's key in the
    // other.
    static E variant(Reader& r) {
        const std::string s = r.read_string("variant identifier");
        if (auto e = enum_from_name<E>(s)) return *e;
        r.fail("unknown variant `" + s + "`, expected " + enum_expected_list<E>());
    }
    // A string holding the name, or an object with exactly that one member and a null value.
    static E read(Reader& r) {
        // Peeking leaves the character in place, so the string or object reader chosen below still
        // meets its own opening mark. A kind of 0 means the text has ended.
        const char k = r.peek_kind();
        if (k == '"') return variant(r);
        if (k != '{') r.fail_at_next(k == 0 ? "EOF while parsing a value" : "expected value");
        r.begin_object("enum");
        // The calls follow the text {"READY": null} from left to right. The name is resolved
        // before the value is looked at, so an unknown name is reported even when its value is
        // wrong too.
        const E e = variant(r);
        r.begin_member_value();
        if (!r.read_null_if_present()) r.fail_invalid_type("unit");
        r.end_enum_object();
        return e;
    }
    // From a value tree: the name as a string, or a map with exactly one key whose value is null.
    static E from(const Value& v) {
        std::string name;
        // Stays null for the string form, so the check for a null payload below applies to the
        // object form alone.
        const Value* inner = nullptr;
        if (v.is_string()) {
            name = v.get<std::string>();
        } else if (v.is_object()) {
            // Besides refusing two or more keys, this keeps `begin()` from being dereferenced on
            // an empty object.
            if (v.size() != 1) value_fail("invalid value: map, expected map with a single key");
            name = v.begin().key();
            inner = &v.begin().value();
        } else {
            value_invalid_type(v, "string or map");
        }
        const auto e = enum_from_name<E>(name);
        if (!e) value_fail("unknown variant `" + name + "`, expected " + enum_expected_list<E>());
        if (inner && !inner->is_null()) value_invalid_type(*inner, "unit");
        return *e;
    }
    static Value write(E e) { return Value(std::string(enum_name(e))); }
};

// ---- records ---------------------------------------------------------------------------------------------

template <class T>
constexpr Duplicates record_duplicates() {
    // A record that says nothing about duplicates gets the strict rule.
    if constexpr (requires { Record<T>::duplicates; }) return Record<T>::duplicates;
    else return Duplicates::refuse;
}

template <IsRecord T>
struct Codec<T> {
    // Counts every declared member, including those left out of the array form, since it sizes the
    // `seen` tables that are indexed by declared position.
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
    // The array form holds every member but those left out when empty.
    static constexpr std::size_t array_count = std::apply(
        [](const auto&... f) { return (std::size_t{0} + ... + (f.omitted_when_empty ? 0 : 1)); }, Record<T>::fields);

    static std::string expected() { return "struct " + std::string(Record<T>::name); }

    static T read(Reader& r) {
        const char k = r.peek_kind();
        if (k == '[') return read_array(r);
        if (k == '{') return read_object(r);
        r.fail_invalid_type(expected());
    }

    static T read_array(Reader& r) {
        r.begin_sequence(expected());
        // Value-initialised, so members that the input leaves out hold their struct defaults.
        T out{};
        bool first = true;
        // Elements read so far, for the message: [7] for a record of three members stops at the
        // second one with "invalid length 1".
        std::size_t n = 0;
        try {
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            // Takes no element from the input and leaves the optional empty. The
                            // `return` ends only this member's lambda; the fold goes on with the
                            // next member, in declared order.
                            if (f.omitted_when_empty) return;
                            if (!r.next_element(first)) {
                                r.fail_unpositioned("invalid length " + std::to_string(n) + ", expected " + expected() +
                                                    " with " + std::to_string(array_count) +
                                                    (array_count == 1 ? " element" : " elements"));
                            }
                            out.*(f.member) = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::read(r);
                            ++n;
                        }(),
                        ...);
                },
                Record<T>::fields);
        } catch (ReadFailure& f) {
            r.settle_after_failure(']');
            r.place(f);
            throw;
        }
        // Reached once every expected member has its element, so a surplus element is met here and
        // not in the fold.
        r.end_sequence();
        return out;
    }

    static T read_object(Reader& r) {
        r.begin_object(expected());
        T out{};
        // Indexed by declared position; serves both the duplicate check and the search for missing
        // members.
        std::array<bool, count> seen{};
        bool first = true;
        try {
            while (auto key = r.next_key(first)) {
                bool matched = false;
                std::size_t index = 0;
                std::apply(
                    [&](const auto&... f) {
                        (
                            [&] {
                                // Must advance before the early return below, or later members
                                // would be given the wrong position in `seen`.
                                const std::size_t i = index++;
                                // Once a member has taken the key, the rest are passed over, so
                                // the value is read from the text only once.
                                if (matched || f.name != *key) return;
                                matched = true;
                                // Refused before the second value is read. Under `last_wins` the
                                // later value overwrites the earlier: {"etag":"a","etag":"b"}
                                // leaves "b".
                                if (seen[i] && record_duplicates<T>() == Duplicates::refuse) {
                                    r.fail_unpositioned("duplicate field `" + std::string(f.name) + "`");
                                }
                                seen[i] = true;
                                r.begin_member_value();
                                out.*(f.member) = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::read(r);
                            }(),
                            ...);
                    },
                    Record<T>::fields);
                if (!matched) {
                    r.begin_member_value();
                    // The value of an unknown member still has to be consumed, or `next_key` would
                    // start in the middle of it.
                    r.skip_value();
                }
            }
            // Runs after the last key, since members may come in any order, but still inside the
            // try so that the failure is settled and placed like the others. With two members
            // missing, the one declared first is named.
            std::size_t index = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            const std::size_t i = index++;
                            if (!seen[i] && !f.may_be_absent) {
                                r.fail_unpositioned("missing field `" + std::string(f.name) + "`");
                            }
                        }(),
                        ...);
                },
                Record<T>::fields);
        } catch (ReadFailure& f) {
            r.settle_after_failure('}');
            r.place(f);
            throw;
        }
        r.end_object();
        return out;
    }

    // From a value tree: the array form, or an object whose members are visited in byte order of their names
    // (as a sorted map holds them), so the first failure is the same whatever order the sender used.
    static T from(const Value& v) {
        T out{};
        if (v.is_array()) {
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            if (f.omitted_when_empty) return;
                            // `i` counts the elements used, not the declared members, as members
                            // omitted when empty take no slot.
                            if (i >= v.size()) {
                                value_fail("invalid length " + std::to_string(v.size()) + ", expected " + expected() +
                                           " with " + std::to_string(array_count) +
                                           (array_count == 1 ? " element" : " elements"));
                            }
                            out.*(f.member) = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::from(v[i]);
                            ++i;
                        }(),
                        ...);
                },
                Record<T>::fields);
            // Tested after the elements were converted, so a bad element is reported before a
            // surplus one. With an `array_count` of 3, five elements give "invalid length 5".
            if (v.size() > array_count) {
                value_fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
            }
            return out;
        }
        if (!v.is_object()) value_invalid_type(v, expected());
        // Pointers to the names inside `v`, which spares copying them; they hold because `v` is
        // not changed here.
        std::vector<const std::string*> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
        // `std::string` compares characters as unsigned bytes, so "Z" sorts before "a" and
        // non-ASCII names come after ASCII ones.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        std::array<bool, count> seen{};
        for (const std::string* key : keys) {
            std::size_t index = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            const std::size_t i = index++;
                            // A name that fits no member passes through the whole fold without
                            // effect, which is how unknown members are ignored.
                            if (f.name != *key) return;
                            seen[i] = true;
                            out.*(f.member) =
                                Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::from(v.at(*key));
                        }(),
                        ...);
                },
                Record<T>::fields);
        }
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const std::size_t i = index++;
                        // Comes after all present members were converted, so a malformed member is
                        // reported ahead of a missing one.
                        if (!seen[i] && !f.may_be_absent) value_fail("missing field `" + std::string(f.name) + "`");
                    }(),
                    ...);
            },
            Record<T>::fields);
        return out;
    }

    static Value write(const T& v) {
        // An explicit object, so that a record whose members are all left out is written as {} and
        // not as null.
        Value out = Value::object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                        // Decided at compile time because the emptiness test below would not
                        // compile for members such as a `std::string`. An empty optional without
                        // the omit flag goes on and is written as null.
                        if constexpr (is_optional<M>::value) {
                            if (f.omitted_when_empty && !(v.*(f.member))) return;
                        }
                        out[std::string(f.name)] = Codec<M>::write(v.*(f.member));
                    }(),
                    ...);
            },
            Record<T>::fields);
        return out;
    }
};

}  // namespace support::json
