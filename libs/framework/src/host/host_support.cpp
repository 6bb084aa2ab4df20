// The GTK-free parts of the host: origins, deep-link arguments, shortcut texts and the desktop entry.
#include "framework/host.hpp"

#include <algorithm>
#include <cctype>

#include <X11/X.h>

#include "support/url.hpp"
#include "support/gcc_warnings.hpp"

namespace framework {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Quoting of one Exec argument in a desktop entry: reserved characters force double quotes, inside which `"`, `` ` ``,
// `$` and `\` are escaped; "%" is doubled (field codes). The entry's own string escaping then doubles backslashes.
std::string exec_argument(const std::string& arg) {
    bool quote = arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") != std::string::npos;
    std::string out;
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out = "\"" + out + "\"";
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

}  // namespace

std::string asset_origin(std::string_view scheme) { return std::string(scheme) + "://localhost"; }

std::optional<std::string> deep_link(std::string_view text, const std::vector<std::string>& schemes) {
    // Launchers and command lines pass a link as the user wrote it, blanks, tabs and line breaks included: the
    // URL parser decides, as it does for every other link, and the link goes on in the form it writes back.
    auto url = support::parse_url(text);
    if (!url) return std::nullopt;
    const bool ours =
        std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return url->scheme == lower(s); });
    if (!ours) return std::nullopt;
    return url->href();
}

std::optional<std::string> start_link_from_args(const std::vector<std::string>& args,
                                                const std::vector<std::string>& schemes) {
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--automation") rest.push_back(args[i]);
    }
    if (rest.size() != 1) return std::nullopt;
    return deep_link(rest[0], schemes);
}

std::expected<ParsedShortcut, std::string> parse_shortcut(std::string_view text) {
    ParsedShortcut out;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        std::string part = lower(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        bool last = plus == std::string_view::npos;
        if (!last) {
            if (part == "commandorcontrol" || part == "cmdorctrl" || part == "control" || part == "ctrl") {
                out.modifiers |= ControlMask;
            } else if (part == "shift") {
                out.modifiers |= ShiftMask;
            } else if (part == "alt" || part == "option") {
                out.modifiers |= Mod1Mask;
            } else if (part == "super" || part == "meta") {
                out.modifiers |= Mod4Mask;
            } else {
                return std::unexpected("unknown modifier `" + std::string(text.substr(start, plus - start)) +
                                       "` in shortcut " + std::string(text));
            }
            start = plus + 1;
            continue;
        }
        bool plain = part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]));
        bool function_key = part.size() >= 2 && part.size() <= 3 && part[0] == 'f' &&
                            std::all_of(part.begin() + 1, part.end(), [](char c) { return std::isdigit(c); });
        if (!plain && !function_key) {
            return std::unexpected("unknown key `" + std::string(text.substr(start)) + "` in shortcut " +
                                   std::string(text));
        }
        SUPPORT_STRING_CONCAT_BEGIN
        out.key = function_key ? "F" + part.substr(1) : part;
        SUPPORT_STRING_CONCAT_END
        return out;
    }
}

std::string deep_link_desktop_entry(std::string_view product_name, const std::string& executable,
                                    const std::vector<std::string>& schemes) {
    std::string mime;
    for (const auto& s : schemes) mime += "x-scheme-handler/" + lower(s) + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(product_name) + "\n"
           "Exec=" + exec_argument(executable) + " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" + mime + "\n";
}

}  // namespace framework
