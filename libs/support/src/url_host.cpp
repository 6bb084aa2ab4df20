// The URL parser's hosts: IPv6 in brackets, opaque hosts of other schemes, and domains of special schemes
// (IDNA, then IPv4 when the domain ends in a number).
#include <array>
#include <cstdint>
#include <optional>

#include "support/url.hpp"
#include "url_internal.hpp"
#include "support/gcc_warnings.hpp"

namespace support {

namespace {

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected("invalid URL: " + std::string(why)); }

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// The check for special schemes, run by parse_host after percent-decoding and IDNA. A '%' still
// present then makes the domain invalid, whereas an opaque host may keep its escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// ---- IPv6 ----------------------------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index just after the zero piece that "::" itself takes up, so "::" stands for at least one
    // zero: in "1::2" the 1 is piece 0, piece 1 stays zero and this becomes 2.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end gives -1, which no byte can equal, so the look-ahead below needs no
    // bounds checks of its own.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("invalid IPv6 address");
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Eight pieces are already stored, so further input would index beyond the array.
        if (piece == 8) return fail("invalid IPv6 address");
        // The colon after a piece is consumed further down, so one found here is the second half
        // of "::". Only one such gap is allowed, because two would leave their lengths ambiguous.
        if (at(p) == ':') {
            if (compress) return fail("invalid IPv6 address");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // Four hex digits at most keep the value within 16 bits. A fifth digit ends up in the last
        // branch below and fails.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail("invalid IPv6 address");
            // The digits were read as hex but belong to a dotted IPv4 tail, so step back and read
            // them again as decimal. The tail fills two pieces, hence it may start no later than
            // piece 6.
            p -= length;
            if (piece > 6) return fail("invalid IPv6 address");
            unsigned numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return fail("invalid IPv6 address");
                }
                if (at(p) == -1 || at(p) < '0' || at(p) > '9') return fail("invalid IPv6 address");
                while (at(p) >= '0' && at(p) <= '9') {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    // A zero may only stand alone: "0" is accepted, "01" is refused at its second
                    // digit.
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return fail("invalid IPv6 address");
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return fail("invalid IPv6 address");
                    ++p;
                }
                // Two decimal numbers share a piece: 192 then 168 gives 0xC0, then 0xC0 * 0x100 +
                // 168 = 0xC0A8. The index moves on after the second and fourth numbers only.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail("invalid IPv6 address");
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", has no piece after it. "1::" passes here,
            // since its second colon is still to be read.
            if (at(p) == -1) return fail("invalid IPv6 address");
        } else if (at(p) != -1) {
            return fail("invalid IPv6 address");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // The pieces read after "::" move to the end of the address, last one first, and zeros
        // take their place. For "1::2", piece is 3 and compress 2, so one swap exchanges
        // address[2] with address[7], giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("invalid IPv6 address");
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison below leaves out a lone zero and keeps the earlier of
    // two equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr const char* hex = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". At the front there is none, and both are written.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = a[i];
        // The body runs at least once, so a zero piece outside the compressed run still prints
        // "0".
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------------------------

// A part's value, saturated above 2^32 (any such value fails anyway). None when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    // The prefix picks the radix: "0x10" is 16, "010" is 8 and "08" is no number. A bare "0x" has
    // no digits left and counts as 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        const int d = hex_value(ch);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        // Clamping at each digit keeps the next product within 64 bits, so a very long number
        // cannot wrap round to a small one that would pass.
        if (value > (std::uint64_t{1} << 32)) value = (std::uint64_t{1} << 32) + 1;
    }
    return value;
}

// The result has at least one part, even for an empty string, so callers may use back() directly.
// Empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, as parse_ipv4 does too; the two must agree on which part is
    // last.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto v = parse_ipv4_number(part);
        if (!v) return fail("invalid IPv4 address");
        numbers.push_back(*v);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    }
    // The last number fills all the bytes that the earlier ones leave, so its limit is 256 to the
    // power of 5 minus the count. For "1.2" that is 2^24, and the sum 2 + (1 << 24) prints as
    // 1.0.0.2.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

}  // namespace

// Brackets are tested before the scheme kind, so IPv6 works for both. An opaque host is checked
// and escaped but never decoded, and may be empty; a special one is decoded first, and
// domain_to_ascii refuses an empty result.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        SUPPORT_STRING_CONCAT_BEGIN
        return "[" + serialize_ipv6(*address) + "]";
        SUPPORT_STRING_CONCAT_END
    }
    if (!special) {
        for (char ch : input) {
            if (forbidden_host(static_cast<unsigned char>(ch))) return fail("invalid host");
        }
        return percent_encode_c0(input);
    }
    const std::string domain = utf8_decode_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    // This has to follow the decoding, which can produce delimiters: "a%2Fb" has become "a/b" by
    // now and is refused.
    for (char ch : *ascii) {
        if (forbidden_domain(static_cast<unsigned char>(ch))) return fail("invalid host");
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace support
