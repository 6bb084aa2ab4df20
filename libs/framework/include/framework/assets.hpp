// The page's files, compiled into the program as Brotli streams, and how a request of the window finds one.
//
// The table itself is generated at build time (tools/asset-table) as constant data; nothing here reads the disk.
// A request path resolves to a stored key (with the start document as the last resort), is decompressed on each
// request, typed, and, for an HTML document, answered with the content security policy plus the script hashes.
//
// Errors: `asset_get` answers nullopt for an unknown key and an error text for a stream that does not decompress
// (which the generator never produces). Thread safety: everything here is a pure function of constant data; any
// thread may call it at any time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

enum class HashKind { script, style };

// One source hash for the policy, already in its policy form: "'sha256-<base64>'".
struct CspHash {
    HashKind kind;
    std::string_view value;
};

struct AssetEntry {
    std::string_view key;                   // absolute path from the page's root: "/index.html"
    std::span<const unsigned char> brotli;  // one complete Brotli stream
    std::size_t plain_size;                 // size of the decompressed file
};

// The hashes of one HTML document's own inline scripts.
struct DocumentHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

struct AssetTable {
    std::span<const AssetEntry> entries;          // sorted by key
    std::span<const CspHash> global_hashes;       // one per script file of the page
    std::span<const DocumentHashes> documents;    // sorted by key
};

// The stored entry of `key`, or null.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The decompressed file under `key`; nullopt when the key is not stored.
std::optional<std::expected<std::string, std::string>> asset_get(const AssetTable& table, std::string_view key);

// The global hashes followed by the document's own, when the table lists the document.
std::vector<CspHash> script_hashes(const AssetTable& table, std::string_view document_key);

// The stored key that answers a request path: drop one trailing "/", percent-decode, drop one leading "/"
// (empty means "index.html"); then try the path, the path + ".html", the path + "/index.html" and finally
// "/index.html". The answer is always a key of the table when the table holds "/index.html".
std::string resolve_asset_key(const AssetTable& table, std::string_view request_path);

// The content type of a file: from a recognisable signature of its bytes, else from the name's extension, else
// "application/octet-stream".
std::string asset_content_type(std::string_view key, std::string_view bytes);

// `policy` with a "script-src 'self' <hashes>" directive added (or the hashes appended to an existing one).
// Style hashes are left out on purpose: any hash in style-src would switch off its 'unsafe-inline'.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

struct AssetResponse {
    std::string key;
    std::string content_type;
    std::string body;
    std::optional<std::string> policy;  // set for HTML documents only
};

// Everything the scheme handler needs to answer `request_path`.
std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                      std::string_view policy);

}  // namespace framework
