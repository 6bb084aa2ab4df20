// UTF-8 (our strings) to and from UTF-16 (the Windows API's wide strings). Windows only.
#pragma once

#ifdef _WIN32

#include <expected>
#include <string>
#include <string_view>

namespace support {

// Invalid UTF-8 is refused with the system's error text, so no name or argument silently changes.
std::expected<std::wstring, std::string> to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);

}  // namespace support

#endif
