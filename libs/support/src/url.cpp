// The URL parser's state machine, its serialization, and form-urlencoded text. Hosts are in url_host.cpp.
//
// The input is walked byte by byte once (UTF-8 sequences never contain ASCII bytes, so every decision the
// standard makes on ASCII code points can be made on bytes, and every non-ASCII byte is percent-encoded).
// "Going back" in a state only ever re-reads the current byte or a buffer just collected, so the walk stays
// linear.
#include "support/url.hpp"

#include <array>

#include "url_internal.hpp"

namespace support {

namespace {

// ---- percent-encode sets ----------------------------------------------------------------------------------

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// This set and those after it build on the C0 set. '%' is in none of them, so an escape already
// present in the input passes through as it is instead of turning into %25.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
    // The standard has since added "^"; browsers and Node do not encode it yet, and neither do we.
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

template <class Set>
void append_encoded(std::string& out, unsigned char c, Set in_set) {
    static constexpr const char* hex = "0123456789ABCDEF";
    if (in_set(c)) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char to_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Folds only the first argument, so the second must already be in lower case.
bool equals_lower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    }
    return true;
}

// The path buffer keeps escapes undecoded, so a dot written as %2e or %2E has to be recognized
// here; otherwise /a/%2e%2e would not climb a level.
bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// The prefix is for errors found in this file; parse_url hands on those of parse_host unchanged.
std::unexpected<std::string> fail(std::string_view why) { return std::unexpected("invalid URL: " + std::string(why)); }

// There is no state for relative references because parse_url takes no base: input that does not
// open with a scheme and a colon ends in "missing scheme".
enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

}  // namespace

// ---- UTF-8 ---------------------------------------------------------------------------------------------------

std::string utf8_decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length and the allowed range of the second byte, as the Encoding Standard's decoder has them; a
        // bad byte ends the sequence before it (the maximal subpart becomes one U+FFFD).
        std::size_t need = 0;
        // The narrowed ranges for the second byte shut out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4). Later bytes use the full 80
        // to BF range.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Continuation bytes out of place, C0, C1 and F5 to FF cannot start a sequence, so
            // each is replaced on its own.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= bytes.size()) {
                ok = false;
                break;
            }
            const auto d = static_cast<unsigned char>(bytes[j]);
            const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (d < l || d > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // On failure j stands on the offending byte, which is then read afresh: E2 82 41 gives one
        // U+FFFD followed by A. j is at least i + 1, so the loop always moves forward.
        i = j;
    }
    return out;
}

std::string percent_decode(std::string_view input) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so "%4" and "%zz" come out
        // unchanged. Decoding is a single pass: %2541 becomes %41, not A. The result may hold
        // bytes that are not valid UTF-8.
        if (input[i] == '%' && i + 2 < input.size() && hex(input[i + 1]) >= 0 && hex(input[i + 2]) >= 0) {
            out += static_cast<char>(hex(input[i + 1]) * 16 + hex(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::string percent_encode_c0(std::string_view input) {
    std::string out;
    for (char ch : input) append_encoded(out, static_cast<unsigned char>(ch), in_c0_control_set);
    return out;
}

// ---- the state machine ---------------------------------------------------------------------------------------

bool Url::is_special() const { return special_scheme(scheme); }

// Each round hands one byte to the current state, and a last round with eof lets that state flush
// its buffer. A state that wants its successor to see the same byte steps pointer back by one,
// which the loop's increment undoes. The first failure ends the parse, so no partly filled Url is
// returned.
std::expected<Url, std::string> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go; what is not UTF-8
    // becomes U+FFFD, as a browser's string would hold it.
    // (Decoding comes first: a tab inside a broken sequence must not join its halves into a character.)
    const std::string decoded = utf8_decode_lossy(raw);
    std::string_view trimmed = decoded;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    std::string input;
    input.reserve(trimmed.size());
    for (char ch : trimmed) {
        if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
    }

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    // These flags belong to the authority and host states: whether an '@' has been passed, whether
    // a ':' is inside an IPv6 literal, and whether the user name has ended.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();
    constexpr int eof = -1;

    for (std::size_t pointer = 0;; ++pointer) {
        // c is an int so that eof stays distinct from byte 0xFF. uc is 0xFF at the end as well, so
        // a branch that stores uc must have ruled out eof first.
        const int c = pointer < n ? static_cast<unsigned char>(input[pointer]) : eof;
        const auto uc = static_cast<unsigned char>(c);
        // pointer equals n in the end round, where substr(pointer + 1) would throw; the test gives
        // an empty view instead.
        const std::string_view remaining =
            pointer + 1 <= n ? std::string_view(input).substr(pointer + 1) : std::string_view();
        switch (state) {
            case State::scheme_start:
                if (c != eof && is_alpha(uc)) {
                    buffer += to_lower(uc);
                    state = State::scheme;
                } else {
                    return fail("missing scheme");
                }
                break;
            case State::scheme:
                if (c != eof && (is_alpha(uc) || is_digit(uc) || c == '+' || c == '-' || c == '.')) {
                    buffer += to_lower(uc);
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has unspecified contents, and the following states start
                    // collecting in this same buffer.
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (!remaining.empty() && remaining.front() == '/') {
                        state = State::path_or_authority;
                        ++pointer;
                    } else {
                        url.opaque_path = true;
                        // The opaque_path state appends to path[0], so that element must exist
                        // even when nothing follows the colon.
                        url.path.assign(1, std::string());
                        state = State::opaque_path;
                    }
                } else {
                    return fail("missing scheme");
                }
                break;
            case State::special_authority_slashes:
                if (c == '/' && !remaining.empty() && remaining.front() == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++pointer;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --pointer;
                }
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;
            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;
            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates user name from password and is dropped; later
                        // ones are data. u:p:q@h gives user name u and password p%3Aq.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                       in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("missing host");
                    pointer -= buffer.size() + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(uc);
                }
                break;
            case State::host:
                // The colons in [::1]:80 are part of the address until the closing bracket; the
                // one after it starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("missing host");
                    auto host = parse_host(buffer, url.is_special());
                    if (!host) return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    --pointer;
                    if (url.is_special() && buffer.empty()) return fail("missing host");
                    auto host = parse_host(buffer, url.is_special());
                    if (!host) return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(uc);
                }
                break;
            case State::port:
                if (c != eof && is_digit(uc)) {
                    buffer += static_cast<char>(uc);
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            // Tested after each digit so that value stays small however long the
                            // run is; leading zeros do no harm, and 00080 is 80.
                            if (value > 65535) return fail("invalid port");
                        }
                        if (default_port(url.scheme) == value) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return fail("invalid port");
                }
                break;
            case State::file:
                url.scheme = "file";
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;
            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;
            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The delimiter is read again by the next state, whichever of the three
                    // branches picks it.
                    --pointer;
                    if (windows_drive_letter(buffer)) {
                        // The drive letter is the path's first segment, not a host: the path state goes on
                        // with the buffer as it is.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::unexpected(host.error());
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(uc);
                }
                break;
            case State::path_start:
                if (url.is_special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --pointer;
                }
                break;
            case State::path: {
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                if (c == eof || slash || c == '?' || c == '#') {
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        // A ".." that ends the path leaves an empty segment behind to keep the
                        // trailing slash: /a/b/.. becomes /a/. With a slash after it, the next
                        // segment supplies that, so /a/b/../c becomes /a/c.
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        // A final "." works the same way, /a/. becoming /a/; a "." before a slash
                        // adds nothing.
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    // Bytes are encoded as they enter the buffer, so finished segments are pushed
                    // without another pass.
                    append_encoded(buffer, uc, in_path_set);
                }
                break;
            }
            case State::opaque_path:
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    // An opaque path uses the smallest set, so a space inside mailto:a b stays a
                    // space.
                    append_encoded(url.path[0], uc, in_c0_control_set);
                }
                break;
            case State::query:
                if (c == eof || c == '#') {
                    const bool special = url.is_special();
                    // The query is gathered raw and encoded here in one go, with the set chosen by
                    // the scheme.
                    for (char b : buffer) {
                        if (special) append_encoded(*url.query, static_cast<unsigned char>(b), in_special_query_set);
                        else append_encoded(*url.query, static_cast<unsigned char>(b), in_query_set);
                    }
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(uc);
                }
                break;
            case State::fragment:
                // '#' is not in the fragment set, so after x#b#c the fragment is b#c.
                if (c != eof) append_encoded(*url.fragment, uc, in_fragment_set);
                break;
        }
        // A state that steps back at the end reads the end once more, in its new state.
        if (c == eof && pointer >= n) break;
    }
    return url;
}

// ---- serialization ---------------------------------------------------------------------------------------------

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(""); }
std::string Url::host_port() const {
    if (!host) return "";
    // Tests whether a port is present, not its value, so port 0 is still written.
    return port ? *host + ":" + std::to_string(*port) : *host;
}
std::string Url::pathname() const {
    // An opaque path has no leading slash; the loop below puts one before each segment, and an
    // empty path gives an empty string.
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // file is special but not in this list, so its origin is the text "null", as for non-special
    // schemes. Credentials and path are left out.
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        return scheme + "://" + host_port();
    }
    return "null";
}

// ---- form-urlencoded ----------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        // Plus signs become spaces before the escapes are decoded, so that an escaped plus
        // survives: a%2Bb+c gives "a+b c". UTF-8 repair comes last because the escapes can produce
        // broken sequences.
        std::string plus(s);
        for (char& ch : plus) {
            if (ch == '+') ch = ' ';
        }
        return utf8_decode_lossy(percent_decode(plus));
    };
    std::size_t start = 0;
    // The last piece sets end to the input's size and start one past it, which stops the loop.
    // Empty input makes one round and yields no pairs.
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view piece = input.substr(start, end - start);
        // Empty pieces, as between the two separators of a&&b, are skipped rather than stored as
        // empty pairs.
        if (!piece.empty()) {
            // Only the first '=' splits: a=b=c is "a" with "b=c", "a" alone gets an empty value,
            // and "=b" an empty name.
            const std::size_t eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(decode(name), decode(value));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace support
