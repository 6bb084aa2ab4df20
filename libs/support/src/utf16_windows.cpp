/*
 * Converts between UTF-8 and UTF-16 through the Windows calls, each direction asking for the size
 * first and then filling a buffer of that size. Malformed UTF-8 is an error with the system's
 * text, while the way back has no error channel and answers a failed size query with an empty
 * string.
 */
#include "support/utf16.hpp"

#include <windows.h>

#include <climits>

#include "support/files.hpp"

namespace support {

std::expected<std::wstring, std::string> to_utf16(std::string_view utf8) {
    // The system call treats a zero length as an error, so empty text is answered before it.
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > INT_MAX) return std::unexpected(os_error_text(ERROR_INVALID_PARAMETER));
    const int in = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (n <= 0) return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
        return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    const int in = static_cast<int>(utf16.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace support
