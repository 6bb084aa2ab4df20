// Locale-independent lower-casing on Linux: ICU's full case mapping in the root locale.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "meeting/start.hpp"

namespace meeting {

std::string lowercase(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace meeting
