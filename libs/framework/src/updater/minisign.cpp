// minisign signatures, checked with libsodium.
//
// Public-key file: "untrusted comment: ..." then base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file: "untrusted comment: ...", base64 of algorithm ("ED" prehashed with BLAKE2b-512, legacy "Ed")
// + key id (8) + signature (64), "trusted comment: <text>", base64 of the global signature (64) over the
// signature bytes followed by the trusted comment's text.
#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

#include "framework/updater.hpp"

namespace framework::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// libsodium has to be initialised before its other functions are used, so verify_signature calls
// this first. The once flag lets several threads verify at the same time without racing on it.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing here could be trusted
    });
}

// Decodes strictly: no characters are skipped, so a stray space or line break makes the whole text
// invalid. Empty text decodes to an empty string, which callers rule out through their line and
// size checks.
std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra three leave room for an incomplete last
    // group. A 56-character line gets a 45-byte buffer for its 42 bytes, and the resize below cuts
    // it to the real length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // When given an end pointer, libsodium reports success even if it stopped at a foreign
    // character. Comparing that pointer with the end of the text is what rejects trailing data.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits into lines, dropping one trailing "\r" from each and one final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into the given text, so the decoded file must outlive them; both callers
    // keep it in a local for that reason.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Text ending in a line break leaves start equal to the size, which ends the loop without
    // adding an empty line. Blank lines in the middle are kept, so the fixed line positions used
    // by callers still hold.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A key id written the way minisign shows it, so it can be compared with a key file's comment: the 8 bytes as
// one little-endian number in upper-case hexadecimal, without leading zeros.
std::string key_id_text(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    // Walks from the last byte to the first, because the last one is the most significant. Bytes
    // 2A 01 followed by six zeros become "000000000000012A" and then "12A".
    for (std::size_t i = id.size(); i-- > 0;) {
        auto b = static_cast<unsigned char>(id[i]);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    const auto first = s.find_first_not_of('0');
    // An id of nothing but zeros has no first digit to start from, so it is shown as a single "0".
    return first == std::string::npos ? "0" : s.substr(first);
}

// Both fields hold raw bytes rather than text. The id must pass through key_id_text before it goes
// into a message.
struct PublicKey {
    std::string key_id;   // 8 bytes
    std::string key;      // 32 bytes
};

// Two layers of base64 are undone: the argument encodes the entire key file, and the second line
// of that file encodes the key itself. Lines after the second are ignored.
std::expected<PublicKey, std::string> read_public_key(std::string_view b64) {
    auto file = decode_base64(b64);
    if (!file) return std::unexpected(std::string("The updater public key is not valid base64."));
    auto lines = split_lines(*file);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("The updater public key is not a minisign public key."));
    auto raw = decode_base64(lines[1]);
    // 42 is 2 + 8 + 32, the algorithm, id and key. The size is checked before the fixed offsets
    // below are used, so each slice has its full length.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("The updater public key is not a minisign Ed25519 public key."));
    return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

}  // namespace

// Splits the comment at spaces and tabs and returns the first field that starts with the prefix:
// "timestamp:5 version:1.2.3" gives "1.2.3". A bare "version:" gives an empty string, not nullopt,
// and then fails in parse_version.
std::optional<std::string> signed_version_field(std::string_view trusted_comment) {
    constexpr std::string_view prefix = "version:";
    std::size_t i = 0;
    while (i < trusted_comment.size()) {
        while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < trusted_comment.size() && trusted_comment[j] != ' ' && trusted_comment[j] != '\t') ++j;
        std::string_view field = trusted_comment.substr(i, j - i);
        if (field.starts_with(prefix)) return std::string(field.substr(prefix.size()));
        i = j;
    }
    return std::nullopt;
}

// Works from format to key id to data signature to comment signature, and looks at the signed
// version last. Each step returns its own message, and the empty result at the end is reached only
// when all of them passed.
std::expected<void, std::string> verify_signature(std::string_view public_key_b64, std::string_view signature_b64,
                                                  std::string_view data,
                                                  const std::optional<Version>& required_version) {
    init_sodium();
    auto pk = read_public_key(public_key_b64);
    if (!pk) return std::unexpected(pk.error());

    auto file = decode_base64(signature_b64);
    if (!file)
        return std::unexpected(std::string(
            "The update signature could not be decoded as base64. The signature must be the content of the "
            "release's `.minisig` signature file, given as a string."));
    auto lines = split_lines(*file);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("The update signature is not a minisign signature file."));
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 is 2 + 8 + 64: algorithm, key id and signature. The global signature has no header, so it
    // is 64 bytes alone.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("The update signature is not a minisign signature file."));

    const std::string algorithm = sig->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return std::unexpected("Unsupported signature algorithm " + algorithm);
    // Comparing ids first turns a wrong key into a message that names both ids. A match proves
    // nothing yet; the checks with the key itself decide.
    const std::string key_id = sig->substr(2, 8);
    if (key_id != pk->key_id)
        return std::unexpected("The update was signed with key id " + key_id_text(key_id) +
                               ", but the configured public key has key id " + key_id_text(pk->key_id) + ".");

    const auto* key = reinterpret_cast<const unsigned char*>(pk->key.data());
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int ok;
    if (algorithm == "ED") {
        // The digest must have the full 64 bytes. BLAKE2b mixes the output length into its result,
        // so a shorter buffer would give a different digest and not a prefix of this one. The null
        // key with length 0 selects the unkeyed hash.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key);
    } else {
        ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key);
    }
    if (ok != 0) return std::unexpected(std::string("Signature verification failed"));

    // split_lines has already removed the line ending, so exactly the comment's text enters the
    // signed bytes. A leftover "\r" would make the check fail.
    const std::string_view comment = lines[2].substr(trusted_prefix.size());
    // Signing the 64 signature bytes together with the comment ties the two: a comment taken from
    // another release's signature file fails here, although it was signed with the same key.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key) != 0)
        return std::unexpected(std::string("Comment signature verification failed"));

    // The trusted comment is only trusted now that its own signature checked out.
    if (required_version) {
        auto field = signed_version_field(comment);
        if (!field)
            return std::unexpected(std::string(
                "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
                "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
        auto signed_version = parse_version(*field);
        // Compares the normalised text, so a field "v1.2.3" matches 1.2.3. Build metadata counts
        // here, unlike in compare_versions: 1.2.3+a and 1.2.3+b are different releases.
        if (!signed_version || signed_version->text() != required_version->text())
            return std::unexpected("The update was signed for version " + *field +
                                   " but the update endpoint announced version " + required_version->text() +
                                   ". The endpoint response may have been tampered with to force installing a "
                                   "different release.");
    }
    return {};
}

}  // namespace framework::updater
