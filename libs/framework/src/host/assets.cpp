/*
 * Turns a request path into a finished page response out of a read-only table of Brotli-compressed
 * files. serve_asset drives the steps in order: the path is resolved to a table key, the entry is
 * unpacked, the content type is read from the unpacked bytes or else the key, and an HTML file
 * also gets a policy extended with its script hashes. Lookups are binary searches, so the table's
 * entries and documents must be sorted by key. Nothing is cached, so each request unpacks its file
 * again.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace framework {

namespace {

// Needs `range` sorted ascending by key; in an unsorted one, existing items can be missed. The
// result points into the range itself and is valid only as long as that storage is.
template <class Range>
auto find_by_key(const Range& range, std::string_view key) -> decltype(&*range.begin()) {
    auto it = std::lower_bound(range.begin(), range.end(), key,
                               [](const auto& item, std::string_view k) { return item.key < k; });
    // lower_bound stops at the first item not less than the key, which may be a greater one, so
    // equality is checked too, after ruling out the end.
    if (it == range.end() || it->key != key) return nullptr;
    return &*it;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The second digit's index must be inside the text: "%41" passes with 0 + 2 < 3, while
        // "%4" fails and is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded output is not scanned again, so
                // "%2541" ends as "%41".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Only `text` is lowered, so `suffix` must be given in lower case; ".HTML" then matches ".html".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    return find_by_key(table.entries, key);
}

// The two layers keep two failures apart: nullopt means the key is not in the table, an inner
// error means the entry exists but could not be unpacked.
std::optional<std::expected<std::string, std::string>> asset_get(const AssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_asset(table, key);
    if (entry == nullptr) return std::nullopt;
    std::string plain(entry->plain_size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = plain.size();
    auto result = BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
    // Data longer than plain_size fails in the decoder, but shorter data succeeds, so the length
    // is compared as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->plain_size) {
        return std::unexpected("the stored page file " + std::string(key) + " is damaged");
    }
    return plain;
}

std::vector<CspHash> script_hashes(const AssetTable& table, std::string_view document_key) {
    std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
    if (const DocumentHashes* doc = find_by_key(table.documents, document_key)) {
        out.insert(out.end(), doc->hashes.begin(), doc->hashes.end());
    }
    return out;
}

// "/settings/" tries "/settings", "/settings.html" and "/settings/index.html" in that order. The
// final fallback is returned without a lookup, so the caller still has to handle its absence.
std::string resolve_asset_key(const AssetTable& table, std::string_view request_path) {
    std::string_view raw = request_path;
    // One trailing slash is cut before decoding, so an encoded one ("%2F") remains part of the
    // name.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
        if (find_asset(table, candidate) != nullptr) return candidate;
    }
    return "/index.html";
}

std::string asset_content_type(std::string_view key, std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    // The wasm signature needs its explicit length: it begins with a zero byte, so a plain literal
    // would become an empty view, which every file starts with.
    static constexpr std::array<Signature, 7> signatures{{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"wOF2", "font/woff2"},
        {"wOFF", "font/woff"},
        {std::string_view("\0asm", 4), "application/wasm"},
    }};
    for (const auto& s : signatures) {
        if (bytes.starts_with(s.magic)) return std::string(s.type);
    }
    // Bytes 4 to 7 hold the RIFF size and are skipped; the length check keeps substr(8, 4) in
    // range.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";

    struct Extension {
        std::string_view suffix;
        std::string_view type;
    };
    // Text types carry their charset: the built page is UTF-8 and its start document names none.
    static constexpr std::array<Extension, 12> extensions{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".webmanifest", "application/manifest+json"},
    }};
    for (const auto& e : extensions) {
        if (ends_with_ci(key, e.suffix)) return std::string(e.type);
    }
    return "application/octet-stream";
}

// Each script hash is added with a leading space, so `extra` can be appended directly to a
// directive; hashes of other kinds are left out.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
    std::string extra;
    for (const CspHash& h : hashes) {
        if (h.kind != HashKind::script) continue;
        extra += ' ';
        extra += h.value;
    }
    std::string out(policy);
    // An existing script-src directive gets the hashes at its end.
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find(';', start);
        if (end == std::string::npos) end = out.size();
        std::size_t first = out.find_first_not_of(' ', start);
        // The trailing space in the compared text keeps longer names such as "script-src-elem"
        // from matching.
        if (first != std::string::npos && first < end && out.compare(first, 11, "script-src ") == 0) {
            // Inserting after the last non-space character turns "script-src 'self' ; img-src *"
            // into "script-src 'self' 'sha256-x' ; img-src *".
            std::size_t last = out.find_last_not_of(' ', end - 1);
            out.insert(last + 1, extra);
            return out;
        }
        start = end + 1;
    }
    if (!out.empty()) out += "; ";
    out += "script-src 'self'" + extra;
    return out;
}

std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view policy) {
    AssetResponse response;
    response.key = resolve_asset_key(table, request_path);
    auto body = asset_get(table, response.key);
    // Any other key was found during resolving, so only a missing "/index.html" can end here.
    if (!body) return std::unexpected("the page has no start document");
    if (!*body) return std::unexpected(body->error());
    response.body = std::move(**body);
    response.content_type = asset_content_type(response.key, response.body);
    if (ends_with_ci(response.key, ".html")) {
        auto hashes = script_hashes(table, response.key);
        response.policy = policy_with_hashes(policy, hashes);
    }
    return response;
}

}  // namespace framework
