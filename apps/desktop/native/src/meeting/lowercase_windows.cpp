// Locale-independent lower-casing on Windows: the system's own case mapping in the invariant locale.
#include <windows.h>

#include "meeting/start.hpp"
#include "support/utf16.hpp"

namespace meeting {

std::string lowercase(std::string_view text) {
    // Titles come from the system as UTF-16 and are never invalid; text that cannot be converted stays as it is.
    auto wide = support::to_utf16(text);
    if (!wide || wide->empty()) return std::string(text);
    const int length = static_cast<int>(wide->size());
    const int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide->c_str(), length, nullptr, 0,
                                     nullptr, nullptr, 0);
    if (needed <= 0) return std::string(text);
    std::wstring lower(static_cast<std::size_t>(needed), L'\0');
    const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide->c_str(), length, lower.data(),
                                      needed, nullptr, nullptr, 0);
    if (written <= 0) return std::string(text);
    lower.resize(static_cast<std::size_t>(written));
    return support::to_utf8(lower);
}

}  // namespace meeting
