// URLs as browsers read them (the WHATWG URL Standard), and application/x-www-form-urlencoded text.
//
// `parse_url` reads an absolute URL (no base): special schemes (http, https, ws, wss, ftp, file) and any other
// scheme; hosts as domains (IDNA through ICU's UTS #46, non-transitional), IPv4 with its shorthand forms
// (0x7f.1, 127.1, 2130706433), IPv6 with compression and embedded IPv4, opaque hosts; ports with defaults
// dropped; paths with "." and ".." segments resolved; query and fragment percent-encoded as the standard says.
// Validation errors that the standard lets pass are not reported; only failures are.
//
// All functions are pure and safe from any thread. Parsing is linear in the input's length.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::optional<std::string> host;  // serialized: "example.com", "1.2.3.4", "[::1]", "" (empty host)
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // An opaque path ("mailto:x") is one text; otherwise the list of segments.
    bool opaque_path = false;
    std::vector<std::string> path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool is_special() const;

    // The pieces as the standard's API names them.
    std::string href() const;        // the whole serialization
    std::string protocol() const;    // "https:"
    std::string hostname() const;    // host or ""
    std::string host_port() const;   // "host:port" or host
    std::string pathname() const;    // "/a/b", the opaque path, or ""
    std::string search() const;      // "?q" or "" (also for an empty query)
    std::string hash() const;        // "#f" or ""
    std::string origin() const;      // "https://example.com:8080", "null" for opaque origins
};

// Parses `input` (leading and trailing C0 controls and spaces removed, tabs and line breaks dropped).
// Errors: "invalid URL" with a short reason, e.g. "invalid URL: missing scheme", "invalid URL: invalid host".
std::expected<Url, std::string> parse_url(std::string_view input);

// The host parser alone (`special`: a special scheme's domain rules apply). Answers the serialized host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special);

// application/x-www-form-urlencoded: "&"-separated pairs, name and value split at the first "=", "+" as a
// blank, percent escapes decoded, bytes that are not UTF-8 replaced by U+FFFD; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Percent-decoding of bytes (a "%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view input);

}  // namespace support
