// UTF-8 <-> UTF-16 for the Win32 calls, whose text is UTF-16.
#include "support/utf8.hpp"
#include "windows_text.hpp"

namespace platform::windows_text {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; neither is checked here.
void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1D11E leaves 0xD11E: its upper ten bits give 0xD834, the lower ten 0xDD1E.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes UTF-16; an unpaired surrogate gives U+FFFD when lossy, else ends the decoding with false.
bool decode(std::u16string_view in, std::string& out, bool lossy) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        // The bound is tested before in[i + 1] is read, so a high surrogate ending the text counts
        // as unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (!lossy) return false;
            cp = 0xFFFD;
        }
        support::append_utf8(out, cp);
    }
    return true;
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto step = support::decode_utf8(utf8, i);
        append_utf16(out, step.len ? step.cp : U'\uFFFD');
        // A zero len marks an ill-formed sequence: its bad bytes are skipped together, for one
        // U+FFFD.
        i += step.len ? step.len : step.bad;
    }
    return out;
}

std::optional<std::string> from_utf16(std::u16string_view utf16) {
    std::string out;
    // On failure, out may hold the text before the unpaired surrogate; it is dropped.
    if (!decode(utf16, out, false)) return std::nullopt;
    return out;
}

std::string from_utf16_lossy(std::u16string_view utf16) {
    std::string out;
    // Lossy decoding never returns false, so the result is ignored.
    decode(utf16, out, true);
    return out;
}

}  // namespace platform::windows_text
