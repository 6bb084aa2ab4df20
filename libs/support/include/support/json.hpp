// The JSON module: every record, file and command argument of the program is read and written here.
//
// A record is declared once, beside its struct, and both directions follow from the declaration:
//
//     struct UploadedPart { std::uint32_t partNumber = 0; std::string etag; std::string checksumSha256; };
//
//     template <> struct support::json::Record<UploadedPart> {
//         static constexpr std::string_view name = "UploadedPart";
//         static constexpr auto fields = std::make_tuple(
//             field("partNumber", &UploadedPart::partNumber),
//             field("etag", &UploadedPart::etag),
//             field("checksumSha256", &UploadedPart::checksumSha256));
//     };
//
// Reading follows the declaration: members in any order; unknown members skipped; a repeated member refused
// ("duplicate field `etag`") unless the record says `static constexpr Duplicates duplicates =
// Duplicates::last_wins;`; required members checked in declared order at the closing brace ("missing field
// `etag`"); `std::optional` members (and `field(...).defaulted()` ones) may be absent; the array form with
// every member in declared order ("invalid length 2, expected struct UploadedPart with 3 elements").
// Writing puts every member in declared order, an absent optional as null.
//
// Enumerations are declared with their written names, in order:
//
//     template <> struct support::json::Enum<ProjectStatus> {
//         static constexpr std::array<std::string_view, 6> names = {"RECORDING", ...};
//     };
//
// and are read from the string or from the object form {"READY": null}.
//
// All functions are safe from any thread; they share no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/json_codec.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace support::json {

// Reads a whole text as one T. Failures read "<message> at line L column C".
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    Reader reader(text);
    try {
        T value = Codec<T>::read(reader);
        reader.finish();
        return value;
    } catch (ReadFailure& f) {
        reader.place(f);
        return std::unexpected(f.message + " at line " + std::to_string(f.line) + " column " + std::to_string(f.column));
    }
}

// Reads an already parsed value (a command argument, a service answer) as T. Failures carry no position.
// Differences from reading text, as a value tree has no order of its own and no repeated members: object
// members are visited in byte order of their names, an enumeration of the wrong kind is "expected string or
// map", and an array form with too many values is "invalid length N, expected fewer elements in array".
template <class T>
std::expected<T, std::string> from_value(const Value& value) {
    try {
        return Codec<T>::from(value);
    } catch (ReadFailure& f) {
        return std::unexpected(f.message);
    }
}

// Parses any JSON text into a value tree. A member given twice keeps its last value.
std::expected<Value, std::string> parse(std::string_view text);

// T as a value tree. Fails only where a member cannot be written as text
// ("path contains invalid UTF-8 characters").
template <class T>
std::expected<Value, std::string> to_value(const T& value) {
    try {
        return Codec<T>::write(value);
    } catch (WriteFailure& f) {
        return std::unexpected(f.message);
    }
}

// T as JSON text in the given layout.
template <class T>
std::expected<std::string, std::string> to_text(const T& value, Layout layout = Layout::compact) {
    auto v = to_value(value);
    if (!v) return std::unexpected(v.error());
    return write(*v, layout);
}

}  // namespace support::json
