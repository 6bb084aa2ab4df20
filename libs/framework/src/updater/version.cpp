// Semantic versions: strict parsing (one "v" prefix allowed) and precedence.
#include <charconv>

#include "framework/updater.hpp"

namespace framework::updater {
namespace {

// Empty text is not a number, so callers need no separate test for it.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Takes the digits at the front and moves rest past them: "12.3" returns 12 and leaves ".3". On
// failure rest is left as it was, which lets the messages name the offending character.
std::expected<std::uint64_t, std::string> read_number(std::string_view& rest, const char* what) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) {
        if (rest.empty()) return std::unexpected(std::string("unexpected end of input while parsing ") + what);
        return std::unexpected(std::string("unexpected character '") + rest[0] + "' while parsing " + what);
    }
    // A lone "0" is valid, while "01" is refused, so each number has just one spelling.
    if (n > 1 && rest[0] == '0') return std::unexpected(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    // The range holds nothing but digits, so overflow is the one way this can fail:
    // 18446744073709551615 is read, and one more is refused.
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    if (ec != std::errc()) return std::unexpected(std::string("value of ") + what + " exceeds u64::MAX");
    (void)ptr;
    rest.remove_prefix(n);
    return value;
}

// Splits at dots: "alpha.1" gives "alpha" and "1". Empty text, a doubled dot and a dot at either
// end all produce an empty segment and are refused.
std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view part, bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = part.find('.', start);
        std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
        for (char c : id)
            if (!is_identifier_char(c))
                return std::unexpected(std::string("unexpected character '") + c + "' while parsing " + what);
        // Concerns purely numeric pre-release segments, since those are compared as numbers. "01"
        // is refused there, while "0a1" and the build segment "01" are fine.
        if (pre && id.size() > 1 && id[0] == '0' && is_digits(id))
            return std::unexpected(std::string("invalid leading zero in ") + what);
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric segments order among themselves by value and below those with letters or hyphens; the
// latter compare by character code, so upper case comes before lower case.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool an = is_digits(a), bn = is_digits(b);
    // "9" against "10" is decided by length, 1 below 2. Plain text order would put "10" first.
    if (an && bn) {
        // No leading zeros, so the longer number is the larger one; this also avoids overflow.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// Writes the normalised form, without the "v" that parse_version accepts: "v1.2.3-rc.1+5" comes
// back as "1.2.3-rc.1+5". verify_signature relies on this when it compares versions as text.
std::string Version::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
    return s;
}

// Reads from left to right, with rest holding what is still unread. Only one "v" is dropped, so
// "vv1.0.0" fails at the major number and "v" alone counts as empty.
std::expected<Version, std::string> parse_version(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    std::string_view rest = text;
    auto major = read_number(rest, "major version number");
    if (!major) return std::unexpected(major.error());
    if (rest.empty() || rest[0] != '.')
        return std::unexpected(rest.empty() ? std::string("unexpected end of input while parsing major version number")
                                            : std::string("unexpected character '") + rest[0] +
                                                  "' after major version number");
    rest.remove_prefix(1);
    auto minor = read_number(rest, "minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (rest.empty() || rest[0] != '.')
        return std::unexpected(rest.empty() ? std::string("unexpected end of input while parsing minor version number")
                                            : std::string("unexpected character '") + rest[0] +
                                                  "' after minor version number");
    rest.remove_prefix(1);
    auto patch = read_number(rest, "patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The pre-release part runs to the first "+", because a hyphen may occur inside either part:
    // "1.0.0-a-b+c-d" gives pre-release "a-b" and build "c-d". In "1.0.0+a-b" the next character
    // is "+", so this block is skipped.
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        std::size_t plus = rest.find('+');
        auto pre = read_identifiers(rest.substr(0, plus), true);
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
        // Keeps the "+" at the front of rest, since the next block recognises build metadata by
        // it.
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        // Everything left belongs to the build metadata. A second "+" is not an identifier
        // character, so read_identifiers refuses it.
        auto build = read_identifiers(rest, false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
        rest = {};
    }
    if (!rest.empty())
        return std::unexpected(std::string("unexpected character '") + rest[0] + "' after patch version number");
    return v;
}

// Build metadata is left out, so two versions can compare equal while their text() differs.
std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release orders before the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The first differing segment decides: alpha.1 comes before alpha.beta, a number before a
    // word. When one list is the start of the other, the shorter is lower, so alpha comes before
    // alpha.1.
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    return a.pre.size() <=> b.pre.size();
}

}  // namespace framework::updater
