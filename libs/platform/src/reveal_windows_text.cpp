// Explorer's command line for a folder, built so that the folder can only ever be its one argument.
#include "windows_text.hpp"

namespace platform::windows_text {

namespace {

bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Quotes one argument by the C runtime's rules: backslashes before the closing quote are doubled, so a folder
// ending in "\" does not escape the quote. The text itself holds no quote (checked by the caller).
std::u16string quoted(std::u16string_view text) {
    std::u16string out = u"\"";
    out += text;
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == u'\\') ++trailing;
    out.append(trailing, u'\\');
    out += u'"';
    return out;
}

}  // namespace

std::expected<std::u16string, std::string> explorer_command_line(std::u16string_view explorer,
                                                                 std::u16string_view folder) {
    for (char16_t c : folder) {
        if (c == u'"' || c < 0x20) {
            return std::unexpected(std::string("The folder path holds a character Windows does not allow"));
        }
    }
    std::u16string path(folder);
    for (auto& c : path) {
        if (c == u'/') c = u'\\';
    }
    const bool drive = path.size() >= 3 && is_letter(path[0]) && path[1] == u':' && path[2] == u'\\';
    const bool unc = path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\' && path[2] != u'\\';
    if (!drive && !unc) return std::unexpected(std::string("The folder path is not absolute"));
    return quoted(explorer) + u" " + quoted(path);
}

}  // namespace platform::windows_text
