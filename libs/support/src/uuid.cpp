/*
 * Makes random UUIDs, prints them as lower-case hex and parses them back from text. The hyphenated
 * form is built from the plain one, and parsing reduces every accepted spelling to 32 digits
 * before converting them to 16 bytes.
 */
#include "support/uuid.hpp"

#include <stdexcept>

#include "random.hpp"

namespace support {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid u;
    if (!fill_random(u.bytes.data(), u.bytes.size())) throw std::runtime_error("no random source");
    // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10. The other 122 bits stay random.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::simple() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes) {
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0xF];
    }
    return out;
}

std::string Uuid::hyphenated() const {
    std::string s = simple();
    // Inserting from the right keeps the smaller offsets valid, so they can be plain digit counts.
    for (std::size_t at : {20u, 16u, 12u, 8u}) s.insert(at, 1, '-');
    return s;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    std::string_view s = text;
    // Both wrappers surround the 36-character hyphenated form: 9 + 36 = 45 and 36 + 2 = 38.
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
    else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    std::string digits;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Fails both for a missing hyphen and for one in the wrong place.
            if (dash_place != (s[i] == '-')) return std::unexpected("invalid group in UUID text at character " + std::to_string(i + 1));
            if (!dash_place) digits += s[i];
        }
    } else if (s.size() == 32) {
        digits = std::string(s);
    } else {
        return std::unexpected("invalid length for a UUID: " + std::to_string(text.size()) + " characters");
    }
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        // Either branch leaves exactly 32 characters, so these indexes stay in range; upper-case
        // digits are accepted.
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid character in UUID text"));
        u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

}  // namespace support
