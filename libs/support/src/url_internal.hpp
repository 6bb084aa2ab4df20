// Shared between the URL parser's two files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support {

// UTF-8 decoding as the Encoding Standard does it: each maximal ill-formed subpart becomes one U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);

// Bytes outside 0x20..0x7E percent-encoded.
std::string percent_encode_c0(std::string_view input);

// A domain (UTF-8) to its ASCII form (UTS #46, non-transitional, no hyphen or DNS-length checks), or
// "invalid URL: invalid host".
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain);

}  // namespace support
