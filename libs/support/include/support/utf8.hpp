// UTF-8 text from bytes that may not be UTF-8 (window titles, program output, service answers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// One UTF-8 sequence decoded at a position: the code point and its length, or length 0 for an ill-formed
// sequence, with `bad` the length of its maximal well-formed prefix (at least 1), which one U+FFFD replaces.
struct Utf8Step {
    char32_t cp = 0;
    std::size_t len = 0;
    std::size_t bad = 1;
};

// Decodes the sequence starting at `i` (< s.size()).
Utf8Step decode_utf8(std::string_view s, std::size_t i);

// Appends the UTF-8 sequence of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The bytes as UTF-8 text: each ill-formed sequence becomes one U+FFFD; valid text comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace support
