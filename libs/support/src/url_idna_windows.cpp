// Domain to ASCII through the Windows IDN API (IdnToAscii), label by label: the URL rules keep empty labels,
// long labels and hyphens that the system's whole-name checks would refuse, and ASCII labels need only lower
// case (and, for "xn--" labels, a valid Punycode body).
#include <windows.h>

#include "support/utf16.hpp"
#include "url_internal.hpp"

namespace support {
namespace {

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected("invalid URL: " + std::string(why)); }

bool is_ascii(std::wstring_view label) {
    for (wchar_t c : label) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    auto wide = to_utf16(domain);
    if (!wide) return fail("invalid host");
    // The ideographic, full-width and half-width full stops end a label as "." does.
    for (auto& c : *wide) {
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = L'.';
    }
    std::string out;
    std::wstring_view rest(*wide);
    while (true) {
        const auto dot = rest.find(L'.');
        std::wstring label(rest.substr(0, dot));
        if (is_ascii(label)) {
            for (auto& c : label) {
                if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
            }
            if (label.starts_with(L"xn--")) {
                wchar_t decoded[256];
                if (IdnToUnicode(0, label.data(), static_cast<int>(label.size()), decoded, 256) <= 0)
                    return fail("invalid host");
            }
            out += to_utf8(label);
        } else {
            wchar_t ascii[256];
            const int n = IdnToAscii(0, label.data(), static_cast<int>(label.size()), ascii, 256);
            if (n <= 0) return fail("invalid host");
            out += to_utf8(std::wstring_view(ascii, static_cast<std::size_t>(n)));
        }
        if (dot == std::wstring_view::npos) break;
        out += '.';
        rest.remove_prefix(dot + 1);
    }
    if (out.empty()) return fail("invalid host");
    return out;
}

}  // namespace support
