/*
 * Turns the desktop's monitors and windows into sources the page can offer, and turns a chosen
 * source's id back into a rectangle. capture_capabilities passes the platform's answers to
 * build_capabilities, which writes handle, position and size into each id with make_id.
 * parse_capture_source later splits that text and reads the numbers with parse_decimal, so writer
 * and reader must agree on the order of the fields. The text helpers work on UTF-8 bytes, and
 * trim_white_space decides which window titles count as blank.
 */
#include "lib/capture.hpp"

#include <charconv>
#include <limits>

#include "platform/system.hpp"

namespace lib {
namespace {

// An optional sign, then ASCII digits and nothing else; "-" only where allowed. Range-checked.
template <class Int>
bool parse_decimal(std::string_view text, bool allow_minus, Int& out) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        if (text[0] == '-') {
            // For widths and heights even "-0" is refused, while a leading "+" is accepted.
            if (!allow_minus) return false;
            negative = true;
        }
        text.remove_prefix(1);
    }
    // Catches an empty field as well as a lone sign.
    if (text.empty()) return false;
    std::uint64_t magnitude = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(ch - '0');
        // Tested after every digit, so the product above starts from at most 2^33 and cannot
        // overflow 64 bits, however long the text is.
        if (magnitude > (std::uint64_t{1} << 33)) return false;  // beyond every 32-bit range already
    }
    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
        return false;
    out = static_cast<Int>(value);
    return true;
}

// For example, "monitor", handle 1, x -1920, y 0 and size 1920 by 1080 give
// "monitor:1:-1920:0:1920:1080": six fields, the number parse_capture_source insists on.
std::string make_id(std::string_view kind, std::uint32_t handle, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h) {
    std::string id(kind);
    for (const std::string& part : {std::to_string(handle), std::to_string(x), std::to_string(y), std::to_string(w),
                                    std::to_string(h)}) {
        id += ':';
        id += part;
    }
    return id;
}

}  // namespace

namespace {

// Bytes of the Unicode white-space character at the front of `s`, or 0.
size_t white_space_at(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    // U+2000 to U+200A share their first two bytes and differ only in the third, 0x80 to 0x8A.
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) <= 0x8A) return 3;
    return 0;
}

// A stray continuation byte or an invalid lead counts as one byte, so a scan over malformed text
// still moves forward.
size_t code_point_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

}  // namespace

// One forward pass: `end` moves only past characters that are not white space, so inner spaces
// stay and trailing ones fall away. " a b " gives first 1 and end 4, hence "a b". The result is a
// view into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view s) {
    size_t first = std::string_view::npos, end = 0, i = 0;
    while (i < s.size()) {
        if (size_t n = white_space_at(s.substr(i))) {
            i += n;
            continue;
        }
        // A last character cut short would otherwise carry `i` and `end` past the text.
        size_t n = std::min(code_point_length(static_cast<unsigned char>(s[i])), s.size() - i);
        if (first == std::string_view::npos) first = i;
        i += n;
        end = i;
    }
    if (first == std::string_view::npos) return s.substr(0, 0);
    return s.substr(first, end - first);
}

size_t count_scalar_values(std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// Empty fields are kept, so a trailing colon makes a seventh field and the id is refused. The
// handle, fields[1], is not checked, and a width or height of zero passes.
std::expected<CaptureRect, std::string> parse_capture_source(std::string_view id) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t colon = id.find(':', start);
        fields.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() != 6 || (fields[0] != "monitor" && fields[0] != "window"))
        return std::unexpected(std::string("Invalid capture source"));
    CaptureRect r;
    if (!parse_decimal(fields[2], true, r.x)) return std::unexpected(std::string("Invalid monitor x"));
    if (!parse_decimal(fields[3], true, r.y)) return std::unexpected(std::string("Invalid monitor y"));
    if (!parse_decimal(fields[4], false, r.width)) return std::unexpected(std::string("Invalid monitor width"));
    if (!parse_decimal(fields[5], false, r.height)) return std::unexpected(std::string("Invalid monitor height"));
    return r;
}

std::expected<CaptureCapabilities, std::string> build_capabilities(
    std::string_view platform_name, const std::expected<std::vector<platform::MonitorInfo>, std::string>& monitors,
    const std::expected<std::vector<platform::WindowInfo>, std::string>& windows) {
    if (!monitors) return std::unexpected(monitors.error());
    CaptureCapabilities caps;
    caps.platform = std::string(platform_name);
    if (platform_name == "windows") caps.permissionGuidance.push_back(windows_permission_guidance);
    for (const auto& m : *monitors)
        caps.sources.push_back({make_id("monitor", m.handle, m.x, m.y, m.width, m.height), m.name,
                                CaptureSourceKind::MONITOR});
    if (windows) {
        for (const auto& w : *windows) {
            // The title is trimmed only for this test; the source keeps it as the system gave it.
            if (w.minimized || trim_white_space(w.title).empty()) continue;
            caps.sources.push_back({make_id("window", w.handle, w.x, w.y, w.width, w.height), w.title,
                                    CaptureSourceKind::WINDOW});
        }
    }
    return caps;
}

std::expected<CaptureCapabilities, std::string> capture_capabilities() {
    return build_capabilities(platform::system_name(), platform::list_monitors(), platform::list_windows());
}

}  // namespace lib
