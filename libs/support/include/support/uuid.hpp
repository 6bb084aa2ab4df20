// UUIDs: version 4 generation and parsing of the usual textual forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random version 4 UUID (from the kernel's random source). Safe from any thread.
    static Uuid new_v4();

    // "67e55044-10b1-426f-9247-bb680e5fe0c8"
    std::string hyphenated() const;
    // "67e5504410b1426f9247bb680e5fe0c8"
    std::string simple() const;
    int version() const { return bytes[6] >> 4; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts the hyphenated form, 32 plain hex digits, the braced form "{…}" and "urn:uuid:…", hex digits in
// either case. Errors name what is wrong with the text.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace support
